"""Reads and changes of a wallet file that a test makes while no node writes it."""
import sqlite3


def integrity(path):
    """SQLite's integrity_check of the file at path, read-only: "ok" for a whole file."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()


def kind_prefix(kind):
    """The start of the key of every record of kind (bytes)."""
    return bytes([len(kind)]) + kind


def records_of(db, kind):
    """Every (key, value) of kind in the open database db."""
    prefix = kind_prefix(kind)
    return [(bytes(k), bytes(v)) for k, v in db.execute("SELECT key, value FROM main") if bytes(k).startswith(prefix)]


def flip_chain_codes(path, kind):
    """Changes a bit of the chain code of every record of kind that has no position; how many."""
    db = sqlite3.connect(path)
    try:
        found = [(k, v) for k, v in records_of(db, kind) if len(k) == len(kind_prefix(kind)) + 32 + 4]
        for key, value in found:
            damaged = bytearray(value)
            # A length byte, then depth, fingerprint and child number before the chain code.
            damaged[1 + 9 + 5] ^= 0x01
            db.execute("UPDATE main SET value = ? WHERE key = ?", (bytes(damaged), key))
        db.commit()
        return len(found)
    finally:
        db.close()
