"""The publishing queue: postings, their delivery and the clips they hold."""
