"""Reads of a wallet file that a test makes while no node writes it."""
import sqlite3


def integrity(path):
    """SQLite's integrity_check of the file at path, read-only: "ok" for a whole file."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()
