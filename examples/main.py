"""Main job: builds on the installed package (filled in with the entry point)."""
import vorn_kt

print("vorn_kt", vorn_kt.__version__)
