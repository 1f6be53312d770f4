"""The publishing review: packages prepared for every connected platform, their
exports, and their submission to the publishing queue."""
