"""Assistant actions and publishing drafts."""
