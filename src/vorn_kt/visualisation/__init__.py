"""Chart specifications of vorn_kt."""
