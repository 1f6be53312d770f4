"""Studio files of the page itself."""

ASSETS = {
    "studio.js": "text/javascript",
    "studio.css": "text/css",
    "creative.css": "text/css",
    "icon.svg": "image/svg+xml",
    "favicon.ico": "image/x-icon",
}
