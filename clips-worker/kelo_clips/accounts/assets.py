"""Studio files of the account connections and their guide."""

ASSETS = {
    "connections.js": "text/javascript",
    "connection-guide.html": "text/html",
    "connection-guide.mp4": "video/mp4",
    "guide-cover.png": "image/png",
}
