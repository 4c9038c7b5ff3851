#!/usr/bin/python3
"""Independent implementation of the ZLTE envelope pieces with python3-cryptography, for test_zeltar.

Commands (hex in, hex out on one line):
  ecdh PRIV PUB                      -> raw x coordinate of PRIV x PUB
  open-v1 PRIV ENVELOPE              -> plaintext of a version-1 envelope
  seal-v1 PUB PLAINTEXT              -> a version-1 envelope for the one recipient PUB
  wrap-v2 ECDH KEM EPHEMERAL ID CT   -> wrap key, space, wrap nonce
"""
import hashlib
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

CURVE = ec.SECP256K1()


def private_key(raw):
    return ec.derive_private_key(int.from_bytes(raw, "big"), CURVE)


def compressed(pub):
    return pub.public_bytes(Encoding.X962, PublicFormat.CompressedPoint)


def ecdh(priv, pub_bytes):
    pub = ec.EllipticCurvePublicKey.from_encoded_point(CURVE, pub_bytes)
    return priv.exchange(ec.ECDH(), pub)


def hkdf32(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def wrap_v1(secret, info):
    return hkdf32(secret, b"zeltar-ipfs-wrap-v1", info), hkdf32(secret, b"zeltar-ipfs-nonce-v1", info)[:12]


def open_v1(priv, env):
    assert env[:5] == b"ZLTE\x01"
    n = env[5]
    own_id = hashlib.sha256(compressed(priv.public_key())).digest()
    tail = 6 + 92 * n
    eph = env[tail:tail + 33]
    for i in range(n):
        entry = env[6 + 92 * i:6 + 92 * (i + 1)]
        if entry[:32] != own_id:
            continue
        key, _ = wrap_v1(ecdh(priv, eph), eph + own_id)
        dek = ChaCha20Poly1305(key).decrypt(entry[32:44], entry[44:92], None)
        return ChaCha20Poly1305(dek).decrypt(env[tail + 33:tail + 45], env[tail + 45:], None)
    raise SystemExit("not a recipient")


def seal_v1(pub_bytes, plaintext):
    eph = ec.generate_private_key(CURVE)
    eph_pub = compressed(eph.public_key())
    rid = hashlib.sha256(pub_bytes).digest()
    key, nonce = wrap_v1(ecdh(eph, pub_bytes), eph_pub + rid)
    dek = os.urandom(32)
    content_nonce = os.urandom(12)
    entry = rid + nonce + ChaCha20Poly1305(key).encrypt(nonce, dek, None)
    return b"ZLTE\x01\x01" + entry + eph_pub + content_nonce + ChaCha20Poly1305(dek).encrypt(content_nonce, plaintext, None)


def wrap_v2(ecdh_secret, kem_secret, eph, rid, ct):
    ikm = ecdh_secret + kem_secret
    info = eph + rid + hashlib.sha256(ct).digest()
    return hkdf32(ikm, b"zeltar-zlte-v2-wrap", info), hkdf32(ikm, b"zeltar-zlte-v2-nonce", info)[:12]


def main():
    cmd, args = sys.argv[1], [bytes.fromhex(a) for a in sys.argv[2:]]
    if cmd == "ecdh":
        print(ecdh(private_key(args[0]), args[1]).hex())
    elif cmd == "open-v1":
        print(open_v1(private_key(args[0]), args[1]).hex())
    elif cmd == "seal-v1":
        print(seal_v1(args[0], args[1]).hex())
    elif cmd == "wrap-v2":
        key, nonce = wrap_v2(*args)
        print(key.hex(), nonce.hex())
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
