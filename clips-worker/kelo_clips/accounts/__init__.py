"""Platform accounts: connection settings, sign-ins and what the status reports of them."""
