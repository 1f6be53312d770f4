"""Studio files of source discovery."""

ASSETS = {"discovery.js": "text/javascript"}
