"""Video tools, transcripts and captions."""
