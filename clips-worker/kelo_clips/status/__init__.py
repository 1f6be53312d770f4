"""The worker's status and whether a restart would interrupt work."""
