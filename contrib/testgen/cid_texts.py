#!/usr/bin/python3
# Prints the CID texts that src/test/ipfscid_tests.cpp checks, made with Python's own base64 and
# hashlib and the shared base58 encoder (base58text.py): the CIDv0 and CIDv1 (dag-pb) of one
# sha2-256 digest, and the raw-codec CIDv1 of SHA-256("hello") in base32, hex and base58.
import base64
import hashlib

from base58text import encode as base58


def base32(data: bytes) -> str:
    return base64.b32encode(data).decode().lower().rstrip("=")


digest = bytes.fromhex("9d6c2be50f706953479ab9df2ce3edca90b68053c00b3004b7f0accbe1e8eedf")
print(base58(bytes([0x12, 0x20]) + digest))
print("b" + base32(bytes([0x01, 0x70, 0x12, 0x20]) + digest))
raw = bytes([0x01, 0x55, 0x12, 0x20]) + hashlib.sha256(b"hello").digest()
print("b" + base32(raw))
print("f" + raw.hex())
print("z" + base58(raw))
# The same bytes in multibase forms the node refuses: base64 ('m') and base64url ('u').
print("m" + base64.b64encode(raw).decode().rstrip("="))
print("u" + base64.urlsafe_b64encode(raw).decode().rstrip("="))
