#!/usr/bin/env python3
"""Prints the inclusion proof of transactions 2 and 5 of a made-up block of seven, in hex.

The block is the one the proof tests build: transaction i (0 to 6) has version 2, one input
spending output i of the transaction whose id is 32 bytes of value i + 1 (empty scriptSig,
sequence 0xffffffff), one output of (i + 1) * 1000 units paying OP_TRUE, lock time 0. The header
has version 4, a previous hash of 32 bytes 0x11, the block's merkle root, time 1700000000, bits
0x207fffff and nonce 7. The proof is the header, the transaction count, the hashes where the
depth-first walk stops, and the walk's flag bits packed least significant bit first.

Run: python3 contrib/testgen/txoutproof_golden.py (standard library only).
"""
import hashlib
import struct

TX_COUNT = 7
MATCHED = {2, 5}


def hash256(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def transaction(i):
    out = struct.pack("<I", 2)
    out += compact_size(1) + bytes([i + 1]) * 32 + struct.pack("<I", i) + compact_size(0) + struct.pack("<I", 0xFFFFFFFF)
    out += compact_size(1) + struct.pack("<q", (i + 1) * 1000) + compact_size(1) + b"\x51"
    out += struct.pack("<I", 0)
    return out


def tree_width(height):
    return (TX_COUNT + (1 << height) - 1) >> height


def node_hash(height, pos, txids):
    if height == 0:
        return txids[pos]
    left = node_hash(height - 1, pos * 2, txids)
    # A missing right child repeats the left one.
    right = node_hash(height - 1, pos * 2 + 1, txids) if pos * 2 + 1 < tree_width(height - 1) else left
    return hash256(left + right)


def build(height, pos, txids, bits, hashes):
    parent_of_match = any(pos << height <= i < (pos + 1) << height for i in MATCHED)
    bits.append(parent_of_match)
    if height == 0 or not parent_of_match:
        hashes.append(node_hash(height, pos, txids))
        return
    build(height - 1, pos * 2, txids, bits, hashes)
    if pos * 2 + 1 < tree_width(height - 1):
        build(height - 1, pos * 2 + 1, txids, bits, hashes)


def main():
    txids = [hash256(transaction(i)) for i in range(TX_COUNT)]
    height = 0
    while tree_width(height) > 1:
        height += 1
    root = node_hash(height, 0, txids)
    header = struct.pack("<i", 4) + b"\x11" * 32 + root + struct.pack("<III", 1700000000, 0x207FFFFF, 7)
    bits, hashes = [], []
    build(height, 0, txids, bits, hashes)
    flags = bytearray((len(bits) + 7) // 8)
    for i, bit in enumerate(bits):
        if bit:
            flags[i // 8] |= 1 << (i % 8)
    proof = header + struct.pack("<I", TX_COUNT) + compact_size(len(hashes)) + b"".join(hashes) + compact_size(len(flags)) + bytes(flags)
    print(proof.hex())
    for i in sorted(MATCHED):
        print(txids[i][::-1].hex())


if __name__ == "__main__":
    main()
