"""A stopped node's own block files read and cut from outside, as a crash may leave them: the bytes
unmasked with the blocks directory's key (blocks/xor.dat, applied by file offset), the records
(message start, 32-bit little-endian size, block) of the unbroken run from the file's start."""
import glob
import os
import struct

from .block_writer import REGTEST_MESSAGE_START
from .util import TestFailure


def last_block_file(blocks_dir):
    return sorted(glob.glob(os.path.join(blocks_dir, "blk*.dat")))[-1]


def unmasked(blocks_dir, path):
    with open(os.path.join(blocks_dir, "xor.dat"), "rb") as f:
        key = f.read()
    with open(path, "rb") as f:
        data = f.read()
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


def records(data, message_start=REGTEST_MESSAGE_START):
    """(offset, block size) of each record from the start up to the first bytes that are none."""
    found, pos = [], 0
    while data[pos:pos + 4] == message_start and pos + 8 <= len(data):
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        found.append((pos, size))
        pos += 8 + size
    return found


def cut_file(path, length):
    with open(path, "r+b") as f:
        f.truncate(length)


def keep_records(blocks_dir, path, count):
    """Cuts the file after its first count records: what a power cut leaves of writes never synced."""
    found = records(unmasked(blocks_dir, path))
    if len(found) < count:
        raise TestFailure(f"{path} holds {len(found)} records, not {count}")
    offset, size = found[count - 1]
    cut_file(path, offset + 8 + size)
