#!/usr/bin/python3
# Prints the digests of the empty element that the five hashing opcodes must push, pinned in
# src/test/script/interpreter_eval_tests.cpp, computed with Python's hashlib.
# Run: /usr/bin/python3 contrib/testgen/script_hash_opcodes.py
import hashlib

empty = b""
sha256 = hashlib.sha256(empty).digest()
print("OP_RIPEMD160", hashlib.new("ripemd160", empty).hexdigest())
print("OP_SHA1     ", hashlib.sha1(empty).hexdigest())
print("OP_SHA256   ", sha256.hex())
print("OP_HASH160  ", hashlib.new("ripemd160", sha256).hexdigest())
print("OP_HASH256  ", hashlib.sha256(sha256).hexdigest())
