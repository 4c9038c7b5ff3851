#!/usr/bin/python3
# Prints the MuSig2 nonce keys pinned in src/test/musig_tests.cpp, computed with hashlib alone:
# SHA-256 of length byte, aggregate key, length byte, participant key, then the 32 sighash bytes
# as stored. Run: /usr/bin/python3 contrib/testgen/musig_nonce_key.py
import hashlib

AGGREGATE = bytes.fromhex("02F9308A019258C31049344F85F89D5229B531C845836F99B08601F113BCE036F9")
PARTICIPANT = bytes.fromhex("03DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659")
# The generator, uncompressed.
PARTICIPANT_65 = bytes.fromhex(
    "0479BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"
    "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8")
SIGHASH = bytes(range(32))


def nonce_key(aggregate, participant, sighash):
    data = bytes([len(aggregate)]) + aggregate + bytes([len(participant)]) + participant + sighash
    return hashlib.sha256(data).hexdigest()


print("compressed participant  ", nonce_key(AGGREGATE, PARTICIPANT, SIGHASH))
print("uncompressed participant", nonce_key(AGGREGATE, PARTICIPANT_65, SIGHASH))
# A key whose first byte names no encoding adds a zero length and no bytes.
print("invalid participant     ", nonce_key(AGGREGATE, b"", SIGHASH))
