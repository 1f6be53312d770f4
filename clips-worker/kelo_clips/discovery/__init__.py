"""Source discovery: scans for public videos and their import."""
