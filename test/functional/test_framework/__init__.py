"""Drives real zeltard processes for the functional tests (Python standard library only)."""
