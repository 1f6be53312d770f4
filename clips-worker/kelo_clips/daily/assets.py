"""Studio files of the daily clips."""

ASSETS = {"daily.js": "text/javascript"}
