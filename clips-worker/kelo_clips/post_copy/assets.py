"""Studio files of the post copy assistant."""

ASSETS = {"post-assistant.js": "text/javascript"}
