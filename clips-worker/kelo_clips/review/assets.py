"""Studio files of the publishing review."""

ASSETS = {"post-assistant.js": "text/javascript", "review-choices.js": "text/javascript"}
