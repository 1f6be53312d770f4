"""Proposed post copy and posting times, and the worker's creative requests."""
