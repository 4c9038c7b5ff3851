#!/usr/bin/python3
# Prints the short-identifier keys of transaction reconciliation for the salt pairs used in
# src/test/node/txreconciliation_tests.cpp, with hashlib only: SHA-256 over SHA-256("Tx Relay
# Salting") twice, then the smaller and the larger salt as 8 bytes little-endian; the keys are the
# first two 8-byte little-endian words of the digest. Run: /usr/bin/python3 txreconciliation_salts.py
import hashlib
import struct

TAG = hashlib.sha256(b"Tx Relay Salting").digest()

for a, b in [(1, 2), (0x0123456789abcdef, 0xfedcba9876543210)]:
    digest = hashlib.sha256(TAG + TAG + struct.pack("<QQ", min(a, b), max(a, b))).digest()
    k0, k1 = struct.unpack("<QQ", digest[:16])
    print(f"{a:#018x} {b:#018x} -> salt_k0 {k0:#018x} salt_k1 {k1:#018x}")
