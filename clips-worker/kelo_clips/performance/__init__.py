"""Channel measurements and edits of published videos."""
