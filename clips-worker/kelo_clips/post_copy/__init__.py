"""Post copy: suggested titles, descriptions and posting times."""
