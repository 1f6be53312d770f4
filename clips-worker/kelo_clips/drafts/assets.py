"""Studio files of the assistant actions and drafts."""

ASSETS = {"assistant.js": "text/javascript"}
