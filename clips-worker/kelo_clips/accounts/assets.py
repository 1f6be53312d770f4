"""Studio files of the account connections and their guide."""

ASSETS = {
    "connections.js": "text/javascript",
    "connection-guide.html": "text/html",
    "connection-guide.mp4": "video/mp4",
    "guide-cover.png": "image/png",
    "callback.js": "text/javascript",
    "platform-guide.js": "text/javascript",
    "guide-youtube.html": "text/html",
    "guide-instagram.html": "text/html",
    "guide-facebook.html": "text/html",
    "guide-tiktok.html": "text/html",
}
