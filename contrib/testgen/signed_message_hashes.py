#!/usr/bin/python3
# Prints the signed-message hashes (double SHA-256 of the CompactSize-framed prefix and message, in
# storage order) and the tagged hashes of empty data of the four primed taproot hashers, pinned in
# src/test/common/signmessage_tests.cpp and src/test/script/tagged_hashers_tests.cpp; Python's hashlib.
# Run: /usr/bin/python3 contrib/testgen/signed_message_hashes.py
import hashlib


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + n.to_bytes(2, "little")
    if n <= 0xFFFFFFFF:
        return b"\xfe" + n.to_bytes(4, "little")
    return b"\xff" + n.to_bytes(8, "little")


prefix = b"Zeltar Signed Message:\n"
for name, message in [("empty", b""), ("hello", b"hello"), ("253 x a", b"a" * 253), ("65536 x a", b"a" * 65536)]:
    data = compact_size(len(prefix)) + prefix + compact_size(len(message)) + message
    print(name, hashlib.sha256(hashlib.sha256(data).digest()).hexdigest())

for tag in ["TapSighash", "TapLeaf", "TapBranch", "TapTweak"]:
    tag_hash = hashlib.sha256(tag.encode()).digest()
    print(tag, hashlib.sha256(tag_hash + tag_hash).hexdigest())
