"""The clips worker: one folder per domain; `app.create_app` builds the web application."""
