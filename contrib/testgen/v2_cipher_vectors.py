#!/usr/bin/python3
"""Known answers for the encrypted transport's packet cipher, made independently of the node.

Writes src/test/data/v2_cipher_known_answers.txt: for the regtest and the main message starts, two
fixed private keys with fixed key-encoding entropy, the ElligatorSwift encodings, the session id,
both garbage terminators and the initiator's first three packets (version packet over a garbage,
a decoy, a "ping"), and the responder's first packet.

The encodings and the shared secret come from the system libsecp256k1 (0.6 or later, through
ctypes); HKDF is RFC 5869 over Python's hmac; ChaCha20 and ChaCha20-Poly1305 are RFC 8439 written
out below, with the rekeying rules of the node's forward-secure ciphers (every 224 messages).

Run from the top of the tree:  /usr/bin/python3 contrib/testgen/v2_cipher_vectors.py
"""

import ctypes
import hashlib
import hmac
import struct

SALT_TEXT = b"zeltar_v2_shared_secret"
REKEY_INTERVAL = 224
NETWORKS = [("regtest", bytes(b"ZLRT")), ("main", bytes([0xF9, 0xB4, 0xB4, 0xD9]))]
INITIATOR_KEY = bytes.fromhex("a1" * 31 + "01")
RESPONDER_KEY = bytes.fromhex("b2" * 31 + "02")
INITIATOR_ENTROPY = bytes(range(32))
RESPONDER_ENTROPY = bytes(range(100, 132))
GARBAGE = bytes(range(7, 7 + 37))
DECOY_CONTENTS = bytes.fromhex("deadbeef")
PING_CONTENTS = bytes([18]) + bytes(range(8))
RESPONDER_CONTENTS = bytes([19]) + bytes(range(8))


# --- RFC 8439 ---------------------------------------------------------------------------------

def rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)


def chacha20_block(key, counter, nonce12):
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    state += list(struct.unpack("<8I", key)) + [counter] + list(struct.unpack("<3I", nonce12))
    s = state[:]
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13); quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12); quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)
    return struct.pack("<16I", *[(x + y) & 0xFFFFFFFF for x, y in zip(s, state)])


def chacha20_stream(key, nonce12, first_block, length):
    out = b""
    block = first_block
    while len(out) < length:
        out += chacha20_block(key, block, nonce12)
        block += 1
    return out[:length]


def poly1305(key, msg):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        n = int.from_bytes(msg[i:i + 16] + b"\x01", "little")
        acc = ((acc + n) * r) % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, "little")


def pad16(b):
    return b"\x00" * (-len(b) % 16)


def aead_encrypt(key, nonce12, aad, plain):
    otk = chacha20_block(key, 0, nonce12)[:32]
    cipher = bytes(a ^ b for a, b in zip(plain, chacha20_stream(key, nonce12, 1, len(plain))))
    mac = aad + pad16(aad) + cipher + pad16(cipher) + struct.pack("<QQ", len(aad), len(cipher))
    return cipher + poly1305(otk, mac)


# --- the forward-secure ciphers ----------------------------------------------------------------

class LengthCipher:
    """ChaCha20 keystream across calls; every REKEY_INTERVAL calls the next 32 bytes are the key."""

    def __init__(self, key):
        self.key, self.rekeys, self.calls, self.pos = key, 0, 0, 0

    def keystream(self, n):
        nonce = struct.pack("<IQ", 0, self.rekeys)
        start_block, offset = divmod(self.pos, 64)
        data = chacha20_stream(self.key, nonce, start_block, offset + n)[offset:]
        self.pos += n
        return data

    def crypt(self, data):
        out = bytes(a ^ b for a, b in zip(data, self.keystream(len(data))))
        self.calls += 1
        if self.calls == REKEY_INTERVAL:
            self.key = self.keystream(32)
            self.rekeys += 1
            self.calls, self.pos = 0, 0
        return out


class PacketCipher:
    """RFC 8439 AEAD with nonce (packet counter, rekey counter); rekeys from block 1 of nonce (2^32-1, rekeys)."""

    def __init__(self, key):
        self.key, self.packets, self.rekeys = key, 0, 0

    def encrypt(self, aad, plain):
        out = aead_encrypt(self.key, struct.pack("<IQ", self.packets, self.rekeys), aad, plain)
        self.packets += 1
        if self.packets == REKEY_INTERVAL:
            self.key = chacha20_stream(self.key, struct.pack("<IQ", 0xFFFFFFFF, self.rekeys), 1, 32)
            self.rekeys += 1
            self.packets = 0
        return out


def seal(length_cipher, packet_cipher, contents, aad, decoy):
    length = length_cipher.crypt(len(contents).to_bytes(3, "little"))
    header = bytes([0x80 if decoy else 0])
    return length + packet_cipher.encrypt(aad, header + contents)


# --- RFC 5869 and the key exchange --------------------------------------------------------------

def hkdf_expand32(prk, info):
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def load_secp256k1():
    lib = ctypes.CDLL("libsecp256k1.so.6")
    lib.secp256k1_context_create.restype = ctypes.c_void_p
    lib.secp256k1_context_create.argtypes = [ctypes.c_uint]
    lib.secp256k1_ellswift_create.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.secp256k1_ellswift_xdh.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                           ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
    return lib


def self_test():
    """RFC 8439 section 2.8.2, so a slip in the cipher above cannot pass unnoticed."""
    key = bytes(range(0x80, 0xA0))
    nonce = bytes.fromhex("070000004041424344454647")
    aad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
    plain = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
             b"sunscreen would be it.")
    assert aead_encrypt(key, nonce, aad, plain)[-16:].hex() == "1ae10b594f09e26a7e902ecbd0600691"


def main():
    self_test()
    lib = load_secp256k1()
    ctx = lib.secp256k1_context_create(1)  # SECP256K1_CONTEXT_NONE
    hash_fn = ctypes.c_void_p.in_dll(lib, "secp256k1_ellswift_xdh_hash_function_bip324")

    def ellswift(seckey, entropy):
        out = ctypes.create_string_buffer(64)
        assert lib.secp256k1_ellswift_create(ctx, out, seckey, entropy) == 1
        return out.raw

    def xdh(ell_initiator, ell_responder, seckey, party):
        out = ctypes.create_string_buffer(32)
        assert lib.secp256k1_ellswift_xdh(ctx, out, ell_initiator, ell_responder, seckey, party, hash_fn, None) == 1
        return out.raw

    ell_i = ellswift(INITIATOR_KEY, INITIATOR_ENTROPY)
    ell_r = ellswift(RESPONDER_KEY, RESPONDER_ENTROPY)
    secret = xdh(ell_i, ell_r, INITIATOR_KEY, 0)
    assert secret == xdh(ell_i, ell_r, RESPONDER_KEY, 1)

    lines = ["# Made by contrib/testgen/v2_cipher_vectors.py; one 'network name hex' per line.",
             "all initiator_key " + INITIATOR_KEY.hex(),
             "all responder_key " + RESPONDER_KEY.hex(),
             "all initiator_entropy " + INITIATOR_ENTROPY.hex(),
             "all responder_entropy " + RESPONDER_ENTROPY.hex(),
             "all initiator_ellswift " + ell_i.hex(),
             "all responder_ellswift " + ell_r.hex(),
             "all garbage " + GARBAGE.hex(),
             "all decoy_contents " + DECOY_CONTENTS.hex(),
             "all ping_contents " + PING_CONTENTS.hex(),
             "all responder_contents " + RESPONDER_CONTENTS.hex()]
    for name, magic in NETWORKS:
        prk = hmac.new(SALT_TEXT + magic, secret, hashlib.sha256).digest()
        okm = {label: hkdf_expand32(prk, label.encode()) for label in
               ["initiator_L", "initiator_P", "responder_L", "responder_P", "garbage_terminators", "session_id"]}
        i_l, i_p = LengthCipher(okm["initiator_L"]), PacketCipher(okm["initiator_P"])
        r_l, r_p = LengthCipher(okm["responder_L"]), PacketCipher(okm["responder_P"])
        lines += [f"{name} session_id " + okm["session_id"].hex(),
                  f"{name} initiator_terminator " + okm["garbage_terminators"][:16].hex(),
                  f"{name} responder_terminator " + okm["garbage_terminators"][16:].hex(),
                  f"{name} initiator_packet_1 " + seal(i_l, i_p, b"", GARBAGE, False).hex(),
                  f"{name} initiator_packet_2 " + seal(i_l, i_p, DECOY_CONTENTS, b"", True).hex(),
                  f"{name} initiator_packet_3 " + seal(i_l, i_p, PING_CONTENTS, b"", False).hex(),
                  f"{name} responder_packet_1 " + seal(r_l, r_p, RESPONDER_CONTENTS, b"", False).hex()]
        # Past the rekey of every cipher: the initiator's packet 300 of empty contents.
        for _ in range(3, 299):
            seal(i_l, i_p, b"", b"", False)
        lines.append(f"{name} initiator_packet_300 " + seal(i_l, i_p, b"", b"", False).hex())
    with open("src/test/data/v2_cipher_known_answers.txt", "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
