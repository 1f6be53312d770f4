"""Studio files of the assistant actions and drafts."""

ASSETS = {"didodizezeza.js": "text/javascript"}
