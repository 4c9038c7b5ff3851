#!/usr/bin/python3
"""Writes a rollback journal beside an SQLite database file that holds no page records and ends
with a super-journal name, as SQLite's documented journal format lays it out (the file format
page, "The Rollback Journal"): a header of eight magic bytes d9 d5 05 f9 20 a1 63 d7, the record
count (0), a checksum nonce, the database's size in pages at the transaction's start, the sector
size and the page size (all big-endian 32-bit), padded with zeros to the sector size; then the
super-journal record: the locking page's number (4 bytes), the name, its length (4 bytes), the sum
of its bytes as signed chars (4 bytes) and the eight magic bytes again. SQLite treats such a
journal beside an unlocked, non-empty database as hot, and its roll-back probes the named file,
reads it as a super-journal and removes it when no child journal in it names this one.

Run: /usr/bin/python3 contrib/testgen/super_journal.py DATA_FILE NAMED_FILE
(writes DATA_FILE-journal; standard library only). The functional test wallet_super_journal.py
imports write_journal()."""
import os
import struct
import sys

MAGIC = bytes.fromhex("d9d505f920a163d7")
SECTOR_SIZE = 512
PENDING_BYTE = 0x40000000


def page_size_of(data_file):
    with open(data_file, "rb") as f:
        header = f.read(100)
    if len(header) < 100 or not header.startswith(b"SQLite format 3\0"):
        raise ValueError(f"{data_file} is no SQLite database")
    (size,) = struct.unpack(">H", header[16:18])
    return 65536 if size == 1 else size


def journal_bytes(data_file, named):
    page_size = page_size_of(data_file)
    pages = os.path.getsize(data_file) // page_size
    # The nonce only seeds the page records' checksums, and there are none.
    header = MAGIC + struct.pack(">IIIII", 0, 0, pages, SECTOR_SIZE, page_size)
    name = os.fsencode(named)
    checksum = sum(b - 256 if b >= 128 else b for b in name) & 0xFFFFFFFF
    record = struct.pack(">I", PENDING_BYTE // page_size + 1) + name + struct.pack(">II", len(name), checksum) + MAGIC
    return header.ljust(SECTOR_SIZE, b"\0") + record


def write_journal(data_file, named):
    """Writes data_file's journal naming named; returns its path."""
    journal = data_file + "-journal"
    with open(journal, "wb") as f:
        f.write(journal_bytes(data_file, named))
    return journal


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print(write_journal(sys.argv[1], sys.argv[2]))
