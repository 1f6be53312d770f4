"""Studio files of the page itself."""

ASSETS = {
    "studio.js": "text/javascript",
    "dom.js": "text/javascript",
    "api.js": "text/javascript",
    "page.js": "text/javascript",
    "library.js": "text/javascript",
    "queue.js": "text/javascript",
    "tokens.css": "text/css",
    "studio.css": "text/css",
    "creative.css": "text/css",
    "icon.svg": "image/svg+xml",
    "favicon.ico": "image/x-icon",
}
