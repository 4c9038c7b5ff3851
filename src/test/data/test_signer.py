#!/usr/bin/python3
"""A signing device for the wallet tests, spoken to as the "-signer" program: it answers
"enumerate", "getdescriptors --account <n>", "displayaddress --desc <descriptor>" and
"signtx <Base64 PSBT>" on standard input
(with --stdin). It holds one fixed regtest key and signs the P2WPKH inputs that key owns.

The test chooses its answers through the environment:
  ZELTAR_TEST_SIGNER_LOG      a file; every call appends one JSON line (argument words, standard input)
  ZELTAR_TEST_SIGNER_DEVICES  "0", "1" (default) or "2" devices to report
  ZELTAR_TEST_SIGNER_DISPLAY  "echo" (default): {"address": ADDRESS}; "error": an "error" member beside
                              the same "address"; "number": "address" is a number; "missing": no "address"
  ZELTAR_TEST_SIGNER_ERROR    the text of that "error" member
  ZELTAR_TEST_SIGNER_ADDRESS  the address text that "echo" and "error" report
  ZELTAR_TEST_SIGNER_SIGN     "sign" (default); "fail": an "error" member instead of a PSBT; "unsigned": the
                              PSBT handed back as it came, as a device that signed nothing
  ZELTAR_TEST_SIGNER_DESCRIPTORS  a file whose text is the "getdescriptors" answer, as it stands
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

# The device's key; the tests derive its public key and fingerprint from the same bytes.
PRIVATE_KEY = bytes.fromhex("4f3b3128ce2254e32d2791043b399e37a7d0b55abe07f557e3248abdd13a4ae3")

# secp256k1
P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        slope = 3 * a[0] * a[0] * pow(2 * a[1], -1, P) % P
    else:
        slope = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (slope * slope - a[0] - b[0]) % P
    return (x, (slope * (a[0] - x) - a[1]) % P)


def point_mul(k, point):
    result = None
    while k:
        if k & 1:
            result = point_add(result, point)
        point = point_add(point, point)
        k >>= 1
    return result


def compressed_pubkey(secret):
    x, y = point_mul(int.from_bytes(secret, "big"), G)
    return bytes([2 + (y & 1)]) + x.to_bytes(32, "big")


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def der_signature(secret, digest):
    d = int.from_bytes(secret, "big")
    z = int.from_bytes(digest, "big")
    counter = 0
    while True:
        # Deterministic nonce from the key and the digest; a test device needs no more.
        k = int.from_bytes(hmac.new(secret, digest + bytes([counter]), hashlib.sha256).digest(), "big") % N
        counter += 1
        if k == 0:
            continue
        r = point_mul(k, G)[0] % N
        s = pow(k, -1, N) * (z + r * d) % N
        if r == 0 or s == 0:
            continue
        s = min(s, N - s)
        break

    def integer(value):
        body = value.to_bytes(33, "big").lstrip(b"\x00")
        if body[0] & 0x80:
            body = b"\x00" + body
        return b"\x02" + bytes([len(body)]) + body

    body = integer(r) + integer(s)
    return b"\x30" + bytes([len(body)]) + body


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def compact(self):
        first = self.take(1)[0]
        if first < 0xfd:
            return first
        return int.from_bytes(self.take({0xfd: 2, 0xfe: 4, 0xff: 8}[first]), "little")

    def sized(self):
        return self.take(self.compact())


def compact(n):
    if n < 0xfd:
        return bytes([n])
    if n <= 0xffff:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xffffffff:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def sized(data):
    return compact(len(data)) + data


def read_map(reader):
    entries = []
    while True:
        key = reader.sized()
        if not key:
            return entries
        entries.append((key, reader.sized()))


def write_map(entries):
    return b"".join(sized(key) + sized(value) for key, value in entries) + b"\x00"


def parse_unsigned_tx(raw):
    reader = Reader(raw)
    tx = {"version": reader.take(4), "inputs": [], "outputs": []}
    for _ in range(reader.compact()):
        outpoint = reader.take(36)
        reader.sized()
        tx["inputs"].append({"outpoint": outpoint, "sequence": reader.take(4)})
    for _ in range(reader.compact()):
        value = reader.take(8)
        tx["outputs"].append(value + sized(reader.sized()))
    tx["locktime"] = reader.take(4)
    return tx


def witness_v0_sighash(tx, index, script_code, amount, hash_type):
    prevouts = sha256d(b"".join(i["outpoint"] for i in tx["inputs"]))
    sequences = sha256d(b"".join(i["sequence"] for i in tx["inputs"]))
    outputs = sha256d(b"".join(tx["outputs"]))
    this = tx["inputs"][index]
    preimage = (tx["version"] + prevouts + sequences + this["outpoint"] + sized(script_code) + amount +
                this["sequence"] + outputs + tx["locktime"] + struct.pack("<I", hash_type))
    return sha256d(preimage)


def sign_psbt(text):
    data = base64.b64decode(text, validate=True)
    if data[:5] != b"psbt\xff":
        raise ValueError("not a PSBT")
    reader = Reader(data)
    reader.take(5)
    global_map = read_map(reader)
    tx = parse_unsigned_tx(next(value for key, value in global_map if key == b"\x00"))
    inputs = [read_map(reader) for _ in tx["inputs"]]
    rest = data[reader.pos:]

    pubkey = compressed_pubkey(PRIVATE_KEY)
    own_script = b"\x00\x14" + hash160(pubkey)
    for index, entries in enumerate(inputs):
        fields = dict(entries)
        if b"\x07" in fields or b"\x08" in fields or b"\x02" + pubkey in fields:
            continue
        utxo = fields.get(b"\x01")
        if utxo is None:
            continue
        utxo_reader = Reader(utxo)
        amount = utxo_reader.take(8)
        if utxo_reader.sized() != own_script:
            continue
        hash_type = struct.unpack("<I", fields[b"\x03"])[0] if b"\x03" in fields else 1
        script_code = b"\x76\xa9\x14" + hash160(pubkey) + b"\x88\xac"
        digest = witness_v0_sighash(tx, index, script_code, amount, hash_type)
        entries.append((b"\x02" + pubkey, der_signature(PRIVATE_KEY, digest) + bytes([hash_type])))

    signed = data[:5] + write_map(global_map) + b"".join(write_map(entries) for entries in inputs) + rest
    return base64.b64encode(signed).decode()


def main():
    words = sys.argv[1:]
    stdin = sys.stdin.read() if "--stdin" in words else ""
    log = os.environ.get("ZELTAR_TEST_SIGNER_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"argv": words, "stdin": stdin}) + "\n")

    fingerprint = hash160(compressed_pubkey(PRIVATE_KEY))[:4].hex()
    if "enumerate" in words:
        count = int(os.environ.get("ZELTAR_TEST_SIGNER_DEVICES", "1"))
        devices = [{"fingerprint": fingerprint, "model": "zeltar test signer"},
                   {"fingerprint": "00000002", "model": "zeltar test signer"}][:count]
        print(json.dumps(devices))
    elif "getdescriptors" in words:
        path = os.environ.get("ZELTAR_TEST_SIGNER_DESCRIPTORS")
        if path:
            with open(path, encoding="utf-8") as f:
                sys.stdout.write(f.read())
        else:
            print(json.dumps({"error": "no descriptors on the device"}))
    elif "displayaddress" in words:
        mode = os.environ.get("ZELTAR_TEST_SIGNER_DISPLAY", "echo")
        address = os.environ.get("ZELTAR_TEST_SIGNER_ADDRESS", "")
        if mode == "error":
            error = os.environ.get("ZELTAR_TEST_SIGNER_ERROR", "address rejected on the device")
            print(json.dumps({"error": error, "address": address}))
        elif mode == "number":
            print(json.dumps({"address": 42}))
        elif mode == "missing":
            print(json.dumps({}))
        else:
            print(json.dumps({"address": address}))
    elif stdin.startswith("signtx "):
        mode = os.environ.get("ZELTAR_TEST_SIGNER_SIGN", "sign")
        if mode == "fail":
            print(json.dumps({"error": "signing declined on the device"}))
        elif mode == "unsigned":
            print(json.dumps({"psbt": stdin[len("signtx "):].strip()}))
        else:
            print(json.dumps({"psbt": sign_psbt(stdin[len("signtx "):].strip())}))
    else:
        print(json.dumps({"error": "unknown command"}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
