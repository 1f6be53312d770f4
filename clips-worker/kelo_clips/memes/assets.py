"""Studio files of the meme studio."""

ASSETS = {"memes.js": "text/javascript"}
