"""Clip jobs, from one long video to captioned vertical clips, and the library of finished clips."""
