"""Protected secrets: the format shared with the desktop program and the desktop's OpenAI key."""
