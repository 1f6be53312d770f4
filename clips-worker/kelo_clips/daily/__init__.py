"""Daily clips: the day's batch, found and approved."""
