"""The meme studio."""
