"""Building blocks of every domain: database, settings, errors, loops, request guard, uploads, outside services."""
