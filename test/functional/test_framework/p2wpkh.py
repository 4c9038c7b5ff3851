"""Pay-to-witness-public-key-hash outputs of fixed test keys, and spends of them signed for real.

Signing is secp256k1 ECDSA in plain Python: a fixed-base table of 16^i * j * G makes one signature
64 mixed Jacobian additions, fast enough to sign a chain of tens of thousands of inputs. Nonces are
derived from the key and the digest (distinct per message, repeatable per run), signatures are
DER with low S, and the digest is the witness version 0 signature hash with SIGHASH_ALL.
These keys are public test material: never use them for anything of value.
"""
import hashlib
import struct

from .block_writer import OP_0, Transaction, compact_size, sha256d

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)
SIGHASH_ALL = 1


def _affine_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0]:
        if (a[1] + b[1]) % P == 0:
            return None
        slope = 3 * a[0] * a[0] * pow(2 * a[1], -1, P) % P
    else:
        slope = (b[1] - a[1]) * pow(b[0] - a[0], -1, P) % P
    x = (slope * slope - a[0] - b[0]) % P
    return x, (slope * (a[0] - x) - a[1]) % P


def _build_table():
    table, base = [], G
    for _ in range(64):
        row, point = [None], None
        for _ in range(15):
            point = _affine_add(point, base)
            row.append(point)
        table.append(row)
        for _ in range(4):
            base = _affine_add(base, base)
    return table


_TABLE = _build_table()


def _add_mixed(jacobian, affine):
    """Jacobian point plus affine point; falls back to affine arithmetic for doubling or infinity."""
    x1, y1, z1 = jacobian
    z1z1 = z1 * z1 % P
    h = (affine[0] * z1z1 - x1) % P
    r = (affine[1] * z1 * z1z1 - y1) % P
    if h == 0:
        return _to_jacobian(_affine_add(_to_affine(jacobian), affine))
    hh = h * h % P
    hhh = h * hh % P
    v = x1 * hh % P
    x3 = (r * r - hhh - 2 * v) % P
    return x3, (r * (v - x3) - y1 * hhh) % P, z1 * h % P


def _to_jacobian(point):
    return None if point is None else (point[0], point[1], 1)


def _to_affine(jacobian):
    x, y, z = jacobian
    z_inv = pow(z, -1, P)
    z_inv2 = z_inv * z_inv % P
    return x * z_inv2 % P, y * z_inv2 * z_inv % P


def base_multiply(k):
    """k * G (0 < k < N) as an affine point."""
    total = None
    for i in range(64):
        point = _TABLE[i][(k >> (4 * i)) & 15]
        if point is None:
            continue
        total = _to_jacobian(point) if total is None else _add_mixed(total, point)
        if total is None:
            raise ValueError("the sum passed through infinity")
    return _to_affine(total)


def _der_integer(value):
    data = value.to_bytes((value.bit_length() + 8) // 8, "big")  # a leading zero keeps it positive
    return b"\x02" + bytes([len(data)]) + data


def hash160(data):
    return hashlib.new("ripemd160", hashlib.sha256(data).digest()).digest()


class TestKey:
    """A fixed secret, its compressed public key and its P2WPKH output script."""

    def __init__(self, secret):
        if not 0 < secret < N:
            raise ValueError("the secret is not a valid scalar")
        self.secret = secret
        x, y = base_multiply(secret)
        self.pubkey = bytes([2 + (y & 1)]) + x.to_bytes(32, "big")
        self.key_hash = hash160(self.pubkey)
        self.script = bytes([OP_0, 20]) + self.key_hash
        # The script code a version 0 witness signs for a key-hash program.
        self.script_code = bytes([0x76, 0xA9, 20]) + self.key_hash + bytes([0x88, 0xAC])

    def sign_digest(self, digest):
        """DER signature (low S) of a 32-byte digest."""
        z = int.from_bytes(digest, "big")
        counter = 0
        while True:
            seed = self.secret.to_bytes(32, "big") + digest + counter.to_bytes(4, "little")
            k = int.from_bytes(hashlib.sha256(seed).digest(), "big") % N
            counter += 1
            if k == 0:
                continue
            r = base_multiply(k)[0] % N
            s = pow(k, -1, N) * (z + r * self.secret) % N
            if r == 0 or s == 0:
                continue
            s = min(s, N - s)
            body = _der_integer(r) + _der_integer(s)
            return b"\x30" + bytes([len(body)]) + body


def test_key(index):
    """The index-th fixed test key."""
    return TestKey(int.from_bytes(hashlib.sha256(b"zeltar test key %d" % index).digest(), "big") % N)


def witness_v0_digest(tx, index, script_code, amount, hash_type=SIGHASH_ALL):
    """The version 0 witness signature hash of input index (SIGHASH_ALL only)."""
    if hash_type != SIGHASH_ALL:
        raise ValueError("only SIGHASH_ALL is built here")
    prevouts = b"".join(txid + struct.pack("<I", n) for txid, n, _, _ in tx.inputs)
    sequences = b"".join(struct.pack("<I", sequence) for _, _, _, sequence in tx.inputs)
    outputs = b"".join(struct.pack("<q", value) + compact_size(len(script)) + script for value, script in tx.outputs)
    txid, n, _, sequence = tx.inputs[index]
    preimage = (struct.pack("<i", tx.version) + sha256d(prevouts) + sha256d(sequences) + txid + struct.pack("<I", n) +
                compact_size(len(script_code)) + script_code + struct.pack("<q", amount) + struct.pack("<I", sequence) +
                sha256d(outputs) + struct.pack("<I", tx.locktime) + struct.pack("<I", hash_type))
    return sha256d(preimage)


def signed_spend(coins, outputs):
    """Spends coins (txid in stored order, index, value, TestKey) to outputs (value, script), every input signed."""
    tx = Transaction([(txid, n, b"", 0xFFFFFFFF) for txid, n, _, _ in coins], list(outputs))
    for i, (_, _, value, key) in enumerate(coins):
        signature = key.sign_digest(witness_v0_digest(tx, i, key.script_code, value))
        tx.witnesses[i] = [signature + bytes([SIGHASH_ALL]), key.pubkey]
    return tx
