#!/usr/bin/python3
"""Output scripts of one descriptor per class at positions 0 and 1, computed here from the script
layouts with our own curve arithmetic, hashlib and hmac (nothing of the C++ code). The extended keys
are the published KEP 32 test chains of src/test/data/kep32-derivation.json. Writes
src/test/data/descriptor_scripts.h.

Run: /usr/bin/python3 contrib/testgen/descriptor_scripts.py > src/test/data/descriptor_scripts.h
"""
import hashlib
import hmac
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import base58text  # noqa: E402

P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = 3 * a[0] * a[0] * pow(2 * a[1], P - 2, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], P - 2, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return x, (lam * (a[0] - x) - a[1]) % P


def mul(k, pt):
    result = None
    while k:
        if k & 1:
            result = add(result, pt)
        pt = add(pt, pt)
        k >>= 1
    return result


def lift(data):
    x = int.from_bytes(data[1:33], "big")
    y = pow((x**3 + 7) % P, (P + 1) // 4, P)
    if y % 2 != data[0] % 2:
        y = P - y
    return x, y


def ser(pt):
    return bytes([2 + (pt[1] & 1)]) + pt[0].to_bytes(32, "big")


def sha256(b):
    return hashlib.sha256(b).digest()


def hash160(b):
    return hashlib.new("ripemd160", sha256(b)).digest()


def tagged(tag, data):
    t = sha256(tag.encode())
    return sha256(t + t + data)


def decode_xpub(text):
    number = 0
    for ch in text:
        number = number * 58 + base58text.ALPHABET.index(ch)
    raw = number.to_bytes(82, "big")
    assert sha256(sha256(raw[:-4]))[:4] == raw[-4:]
    return raw[13:45], raw[45:78]  # chain code, key


def derive(xpub, path):
    chain, key = xpub
    for index in path:
        i = hmac.new(chain, key + index.to_bytes(4, "big"), hashlib.sha512).digest()
        key = ser(add(mul(int.from_bytes(i[:32], "big"), G), lift(key)))
        chain = i[32:]
    return key


def push(b):
    return bytes([len(b)]) + b


def num(n):
    return bytes([0x50 + n]) if 1 <= n <= 16 else push(bytes([n]))


def p2pkh(k):
    return b"\x76\xa9\x14" + hash160(k) + b"\x88\xac"


def p2wpkh(k):
    return b"\x00\x14" + hash160(k)


def p2sh(s):
    return b"\xa9\x14" + hash160(s) + b"\x87"


def p2wsh(s):
    return b"\x00\x20" + sha256(s)


def multisig(k, keys):
    return num(k) + b"".join(push(key) for key in keys) + num(len(keys)) + b"\xae"


def multi_a(k, keys):
    body = b"".join(push(key[1:]) + (b"\xac" if i == 0 else b"\xba") for i, key in enumerate(keys))
    return body + num(k) + b"\x9c"


def leaf_hash(script):
    return tagged("TapLeaf", b"\xc0" + bytes([len(script)]) + script)


def branch(a, b):
    return tagged("TapBranch", min(a, b) + max(a, b))


def p2tr(internal, root=None):
    x = internal[1:]
    tweak = tagged("TapTweak", x + (root or b""))
    q = add(lift(b"\x02" + x), mul(int.from_bytes(tweak, "big"), G))
    return b"\x51\x20" + q[0].to_bytes(32, "big")


def musig_aggregate(keys):
    keys = sorted(keys)
    agg_list = tagged("KeyAgg list", b"".join(keys))
    second = next((k for k in keys if k != keys[0]), None)
    total = None
    for k in keys:
        coeff = 1 if k == second else int.from_bytes(tagged("KeyAgg coefficient", agg_list + k), "big") % N
        total = add(total, mul(coeff, lift(k)))
    return ser(total)


def base58check(payload):
    return base58text.encode(payload + sha256(sha256(payload))[:4])


def main():
    data = json.loads((pathlib.Path(__file__).parents[2] / "src/test/data/kep32-derivation.json").read_text())
    texts = {f'{v["vector"]}:{step["path"]}': step["ext_pub"] for v in data["vectors"] for step in v["chains"]}
    A, B, C = texts["1:m"], texts["2:m"], texts["3:m"]
    xa, xb, xc = decode_xpub(A), decode_xpub(B), decode_xpub(C)

    def a(pos, branch_step=0):
        return derive(xa, [branch_step, pos])

    def b(pos):
        return derive(xb, [0, pos])

    def c(pos):
        return derive(xc, [0, pos])

    fixed = derive(xc, [7])
    address = base58check(b"\x00" + hash160(fixed))
    rows = [
        # text, alternative, written form (None: the text itself), scripts at a position
        (f"pk({A}/0/*)", 0, None, lambda p: [push(a(p)) + b"\xac"]),
        (f"pkh([d34db33f/44h/0h/0h]{A}/0/*)", 0, None, lambda p: [p2pkh(a(p))]),
        (f"wpkh({A}/0/*)", 0, None, lambda p: [p2wpkh(a(p))]),
        (f"sh(wpkh({A}/0/*))", 0, None, lambda p: [p2sh(p2wpkh(a(p)))]),
        (f"wsh(pkh({A}/0/*))", 0, None, lambda p: [p2wsh(p2pkh(a(p)))]),
        (f"combo({A}/0/*)", 0, None, lambda p: [push(a(p)) + b"\xac", p2pkh(a(p)), p2wpkh(a(p)), p2sh(p2wpkh(a(p)))]),
        ("raw(deadbeef)", 0, None, lambda p: [bytes.fromhex("deadbeef")]),
        (f"addr({address})", 0, None, lambda p: [p2pkh(fixed)]),
        (f"multi(1,{A}/0/*,{B}/0/*)", 0, None, lambda p: [multisig(1, [a(p), b(p)])]),
        (f"sh(sortedmulti(2,{A}/0/*,{B}/0/*,{C}/0/*))", 0, None, lambda p: [p2sh(multisig(2, sorted([a(p), b(p), c(p)])))]),
        (f"tr({A}/0/*)", 0, None, lambda p: [p2tr(a(p))]),
        (f"tr({C}/0/*,{{pk({A}/0/*),pk({B}/0/*)}})", 0, None,
         lambda p: [p2tr(c(p), branch(leaf_hash(push(a(p)[1:]) + b"\xac"), leaf_hash(push(b(p)[1:]) + b"\xac")))]),
        (f"tr({C}/0/*,multi_a(1,{A}/0/*,{B}/0/*))", 0, None, lambda p: [p2tr(c(p), leaf_hash(multi_a(1, [a(p), b(p)])))]),
        (f"tr({C}/0/*,sortedmulti_a(2,{B}/0/*,{A}/0/*))", 0, None,
         lambda p: [p2tr(c(p), leaf_hash(multi_a(2, sorted([a(p), b(p)], key=lambda k: k[1:]))))]),
        (f"rawtr({A}/0/*)", 0, None, lambda p: [b"\x51\x20" + a(p)[1:]]),
        (f"wpkh({A}/<0;1>/*)", 1, f"wpkh({A}/1/*)", lambda p: [p2wpkh(a(p, 1))]),
        (f"wsh(multi(1,{A}/<0;1>/*,{B}/0/*))", 1, f"wsh(multi(1,{A}/1/*,{B}/0/*))", lambda p: [p2wsh(multisig(1, [a(p, 1), b(p)]))]),
        (f"tr(musig({A}/0/*,{B}/0/*))", 0, None, lambda p: [p2tr(musig_aggregate([a(p), b(p)]))]),
    ]
    print("// Made by contrib/testgen/descriptor_scripts.py; do not edit.")
    print("#ifndef ZELTAR_TEST_DATA_DESCRIPTOR_SCRIPTS_H\n#define ZELTAR_TEST_DATA_DESCRIPTOR_SCRIPTS_H\n")
    print("#include <cstddef>\n")
    print("struct DescriptorScriptsCase {\n    const char* text;\n    size_t alternative;\n    const char* written;")
    print("    /** Space-separated hex scripts at positions 0 and 1. */\n    const char* scripts[2];\n};\n")
    print("inline constexpr DescriptorScriptsCase DESCRIPTOR_SCRIPTS[] = {")
    for text, alternative, written, scripts in rows:
        at = [" ".join(s.hex() for s in scripts(p)) for p in (0, 1)]
        print(f'    {{"{text}", {alternative}, "{written or text}", {{"{at[0]}", "{at[1]}"}}}},')
    print("};\n\n#endif // ZELTAR_TEST_DATA_DESCRIPTOR_SCRIPTS_H")


main()
