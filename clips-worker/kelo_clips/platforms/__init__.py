"""Clients of the platforms that clips are published to."""
