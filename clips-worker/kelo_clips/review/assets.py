"""Studio files of the publishing review."""

ASSETS = {"post-assistant.js": "text/javascript"}
