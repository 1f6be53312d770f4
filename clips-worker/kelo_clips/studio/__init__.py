"""The studio page and its files."""
