#!/usr/bin/python3
"""The output-script group on a regtest node: validateaddress on every address kind and on texts
that are no address, createmultisig's addresses, errors, size limits and forced legacy form,
getdescriptorinfo, deriveaddresses with and without ranges (extended keys of the published key
derivation vectors, re-encoded for the test networks), the range rules, and the help texts."""
import hashlib
import os

from test_framework.bech32 import REGTEST_HRP, encode_witness_address
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

METHODS = ["validateaddress", "createmultisig", "deriveaddresses", "getdescriptorinfo"]
HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "rpc_output_script_help")

G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
G2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5"
G_UNCOMPRESSED = ("0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                  "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8")
G_P2WPKH = "ztrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kwwjp8g"
G_P2PKH = "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r"
MULTISIG_P2SH = "2MtycqikMJfc1GfzPar2xBzBMqmfHSdGF9s"
MULTISIG_P2WSH = "ztrt1qnwvyc7aw8m7acw3lpgs0lqdlaz0drls8luf72cs5nmn9f0kcghdscdju72"
MULTISIG_REDEEM = "5221" + G + "21" + G2 + "52ae"
UNCOMPRESSED_WARNING = "Unable to make chosen address type, please ensure no uncompressed public keys are present."

# Vector 2 of the published key derivation vectors: the master key, and the public key of m/0.
VECTOR2_XPUB = "xpub661MyMwAqRbcFW31YEwpkMuc5THy2PSt5bDMsktWQcFF8syAmRUapSCGu8ED9W6oDMSgv6Zz8idoc4a6mr8BDzTJY47LJhkJ8UB7WEGuduB"
VECTOR2_XPRV = "xprv9s21ZrQH143K31xYSDQpPDxsXRTUcvj2iNHm5NUtrGiGG5e2DtALGdso3pGz6ssrdK4PFmM8NSpSBHNqPqm55Qn3LqFtT2emdEXVYsCzC2U"
VECTOR2_M0_XPUB = "xpub69H7F5d8KSRgmmdJg2KhpAK8SR3DjMwAdkxj3ZuxV27CprR9LgpeyGmXUbC6wb7ERfvrnKZjXoUmmDznezpbZb7ap6r1D3tgFxHmwMkQTPH"
TEST_PUBLIC_VERSION = bytes.fromhex("043587cf")
TEST_PRIVATE_VERSION = bytes.fromhex("04358394")

BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def base58check_decode(text):
    number = 0
    for char in text:
        number = number * 58 + BASE58.index(char)
    raw = number.to_bytes((number.bit_length() + 7) // 8, "big")
    raw = b"\0" * (len(text) - len(text.lstrip("1"))) + raw
    payload, check = raw[:-4], raw[-4:]
    assert_equal(hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4], check, f"check of {text}")
    return payload


def base58check_encode(payload):
    raw = payload + hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4]
    number = int.from_bytes(raw, "big")
    text = ""
    while number:
        number, digit = divmod(number, 58)
        text = BASE58[digit] + text
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + text


def with_version(extended_key, version):
    return base58check_encode(version + base58check_decode(extended_key)[4:])


def p2wpkh_address(pubkey):
    key_hash = hashlib.new("ripemd160", hashlib.sha256(pubkey).digest()).digest()
    return encode_witness_address(REGTEST_HRP, 0, key_hash)


# The curve's parameters, for public keys k*G of small k.
FIELD_P = 2**256 - 2**32 - 977
GENERATOR = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
             0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def point_add(a, b):
    if a is None:
        return b
    if a == b:
        slope = 3 * a[0] * a[0] * pow(2 * a[1], -1, FIELD_P)
    else:
        slope = (b[1] - a[1]) * pow(b[0] - a[0], -1, FIELD_P)
    x = (slope * slope - a[0] - b[0]) % FIELD_P
    return x, (slope * (a[0] - x) - a[1]) % FIELD_P


def point_multiple(k, compressed):
    """The public key k*G as hex (k small and positive)."""
    point, addend = None, GENERATOR
    while k:
        if k & 1:
            point = point_add(point, addend)
        addend, k = point_add(addend, addend), k >> 1
    x, y = (value.to_bytes(32, "big") for value in point)
    return (bytes([2 + (point[1] & 1)]) + x if compressed else b"\x04" + x + y).hex()


TPUB = with_version(VECTOR2_XPUB, TEST_PUBLIC_VERSION)
TPRV = with_version(VECTOR2_XPRV, TEST_PRIVATE_VERSION)


class RpcOutputScriptTest(FunctionalTest):
    def run_test(self):
        # -rpcdoccheck: every answer must also fit the method's documented result.
        node = self.add_node(["-rpcdoccheck"])
        node.start_and_wait()
        self.node = node
        self.test_registration_and_help()
        self.test_validateaddress()
        self.test_createmultisig()
        self.test_multisig_sizes()
        self.test_getdescriptorinfo()
        self.test_deriveaddresses_unranged()
        self.test_deriveaddresses_ranged()
        self.test_ranges()
        self.test_client_conversions()
        assert_equal(node.stop()[0], 0)

    def error(self, method, params):
        return self.node.rpc_error(method, params)

    def with_checksum(self, descriptor):
        return descriptor + "#" + self.node.rpc("getdescriptorinfo", [descriptor])["checksum"]

    def test_registration_and_help(self):
        listing = self.node.rpc("help")
        section = listing[listing.index("== Util ==\n"):].split("\n\n")[0].splitlines()[1:]
        listed = [line.split(" ")[0] for line in section]
        assert_equal([name for name in listed if name in METHODS], sorted(METHODS))
        for method in METHODS:
            with open(os.path.join(HELP_DIR, f"{method}.txt"), encoding="utf-8") as f:
                expected = f.read()
            assert_equal(self.node.rpc("help", [method]), expected, f"help {method}")

    def test_validateaddress(self):
        program32 = "9b984c7bae3efddc3a3f0a20ff81bfe89ed1fe07ff13e562149ee654bed845db"
        taproot = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
        taproot_address = "ztrt1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqr9tst9"
        p2wpkh = {"isvalid": True, "address": G_P2WPKH, "scriptPubKey": "0014751e76e8199196d454941c45d1b3a323f1433bd6",
                  "isscript": False, "iswitness": True, "witness_version": 0,
                  "witness_program": "751e76e8199196d454941c45d1b3a323f1433bd6"}
        cases = [
            (G_P2WPKH, p2wpkh),
            (G_P2PKH, {"isvalid": True, "address": G_P2PKH, "scriptPubKey": "76a914751e76e8199196d454941c45d1b3a323f1433bd688ac",
                       "isscript": False, "iswitness": False}),
            (MULTISIG_P2SH, {"isvalid": True, "address": MULTISIG_P2SH, "scriptPubKey": "a91412fcac201d73f5b5dba0f1f22c40f02da17bb4a487",
                             "isscript": True, "iswitness": False}),
            (MULTISIG_P2WSH, {"isvalid": True, "address": MULTISIG_P2WSH, "scriptPubKey": "0020" + program32,
                              "isscript": True, "iswitness": True, "witness_version": 0, "witness_program": program32}),
            (taproot_address, {"isvalid": True, "address": taproot_address, "scriptPubKey": "5120" + taproot,
                               "isscript": True, "iswitness": True, "witness_version": 1, "witness_program": taproot}),
            ("ztrt1pfees9safpl", {"isvalid": True, "address": "ztrt1pfees9safpl", "scriptPubKey": "51024e73",
                                  "isscript": True, "iswitness": True}),
            ("ztrt1zw50q8v464k", {"isvalid": True, "address": "ztrt1zw50q8v464k", "scriptPubKey": "5202751e",
                                  "iswitness": True, "witness_version": 2, "witness_program": "751e"}),
            # Re-encoded from the destination, not echoed.
            (G_P2WPKH.upper(), p2wpkh),
        ]
        for address, expected in cases:
            result = self.node.rpc("validateaddress", [address])
            assert_equal(list(result.items()), list(expected.items()), f"validateaddress {address}")

        main_network = encode_witness_address("zt", 0, bytes.fromhex("751e76e8199196d454941c45d1b3a323f1433bd6"))
        changed_at = 20
        changed = G_P2WPKH[:changed_at] + ("q" if G_P2WPKH[changed_at] != "q" else "p") + G_P2WPKH[changed_at + 1:]
        for address in ("", main_network, changed):
            result = self.node.rpc("validateaddress", [address])
            assert_equal(list(result.keys()), ["isvalid", "error_locations", "error"], f"members for {address!r}")
            assert_equal(result["isvalid"], False)
            assert_equal(isinstance(result["error"], str) and result["error"] != "", True, f"error text for {address!r}")
        assert_equal(self.node.rpc("validateaddress", [main_network])["error_locations"], [])
        changed_result = self.node.rpc("validateaddress", [changed])
        assert_equal(changed_result["error"], "Invalid Bech32 checksum")
        assert_in(changed_at, changed_result["error_locations"])

    def test_createmultisig(self):
        keys = [G, G2]
        legacy = self.node.rpc("createmultisig", [2, keys])
        assert_equal(list(legacy.items()), [("address", MULTISIG_P2SH), ("redeemScript", MULTISIG_REDEEM),
                                            ("descriptor", f"sh(multi(2,{G},{G2}))#lew70nes")])
        assert_equal(self.node.rpc("createmultisig", [2, keys, "legacy"]), legacy)
        assert_equal(self.node.rpc("createmultisig", [2, keys, "bech32"]),
                     {"address": MULTISIG_P2WSH, "redeemScript": MULTISIG_REDEEM, "descriptor": f"wsh(multi(2,{G},{G2}))#e7d75zev"})
        assert_equal(self.node.rpc("createmultisig", [2, keys, "p2sh-segwit"]),
                     {"address": "2N6vG8VCbxnqyukVoMnFXo8z19q6jCJiChQ", "redeemScript": MULTISIG_REDEEM,
                      "descriptor": f"sh(wsh(multi(2,{G},{G2})))#40p7errt"})

        short_key = "02" + "11" * 31
        off_curve = "02" + "00" * 32
        errors = [
            ([0, keys], (-8, "a multisignature address must require at least one key to redeem")),
            ([-1, keys], (-8, "a multisignature address must require at least one key to redeem")),
            ([1, []], (-8, "not enough keys supplied (got 0 keys, but need at least 1 to redeem)")),
            ([1, [G] * 21], (-8, "Number of keys involved in the multisignature address creation > 20\nReduce the number")),
            ([1, ["zz"]], (-5, 'Pubkey "zz" must be a hex string')),
            ([1, [short_key]], (-5, f'Pubkey "{short_key}" must have a length of either 33 or 65 bytes')),
            ([1, [off_curve]], (-5, f'Pubkey "{off_curve}" must be cryptographically valid.')),
            ([1, keys, "Bech32"], (-5, "Unknown address type 'Bech32'")),
            ([1, keys, "bech32m"], (-5, "createmultisig cannot create bech32m multisig addresses")),
            # Keys first, then the address type, then the multisig checks.
            ([1, ["zz"], "Bech32"], (-5, 'Pubkey "zz" must be a hex string')),
            ([0, keys, "Bech32"], (-5, "Unknown address type 'Bech32'")),
            ([1.5, keys], (-1, "JSON integer out of range")),
        ]
        for params, expected in errors:
            assert_equal(self.error("createmultisig", params), expected, f"createmultisig {params}")

    def test_getdescriptorinfo(self):
        assert_equal(list(self.node.rpc("getdescriptorinfo", ["raw(51)"]).items()),
                     [("descriptor", "raw(51)#8lvh9jxk"), ("checksum", "8lvh9jxk"), ("isrange", False), ("issolvable", False),
                      ("hasprivatekeys", False)])
        private = self.node.rpc("getdescriptorinfo", ["wpkh(cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA)"])
        assert_equal(private, {"descriptor": f"wpkh({G})#ucxz0gak", "checksum": "4wpu93nd", "isrange": False, "issolvable": True,
                               "hasprivatekeys": True})
        # A checksum the text carries is checked, and the reported one is that of the text.
        assert_equal(self.node.rpc("getdescriptorinfo", ["raw(51)#8lvh9jxk"])["checksum"], "8lvh9jxk")
        assert_equal(self.error("getdescriptorinfo", ["raw(51)#aaaaaaaa"]),
                     (-5, "Provided checksum 'aaaaaaaa' does not match computed checksum '8lvh9jxk'"))

        multipath = self.node.rpc("getdescriptorinfo", [f"wpkh({TPUB}/<0;1>/*)"])
        assert_equal(list(multipath.keys()), ["descriptor", "multipath_expansion", "checksum", "isrange", "issolvable", "hasprivatekeys"])
        expansions = multipath["multipath_expansion"]
        assert_equal(len(expansions), 2)
        assert_equal(expansions[0], multipath["descriptor"])
        assert_equal([text.split("#")[0] for text in expansions], [f"wpkh({TPUB}/0/*)", f"wpkh({TPUB}/1/*)"])
        assert_equal((multipath["isrange"], multipath["issolvable"], multipath["hasprivatekeys"]), (True, True, False))

    def test_deriveaddresses_unranged(self):
        assert_equal(self.node.rpc("deriveaddresses", [f"wpkh({G})#ucxz0gak"]), [G_P2WPKH])
        assert_equal(self.error("deriveaddresses", [f"wpkh({G})"]), (-5, "Missing checksum"))
        assert_equal(self.error("deriveaddresses", [f"wpkh({G})#ucxz0gak", None]),
                     (-8, "Range should not be specified for an un-ranged descriptor"))
        assert_equal(self.error("deriveaddresses", [f"wpkh({G})#ucxz0gak", 2]),
                     (-8, "Range should not be specified for an un-ranged descriptor"))
        # The bare-key output of combo() has no address and is left out.
        assert_equal(self.node.rpc("deriveaddresses", [f"combo({G})#lq9sf04s"]),
                     [G_P2PKH, G_P2WPKH, "2NAUYAHhujozruyzpsFRP63mbrdaU5wnEpN"])
        assert_equal(self.error("deriveaddresses", [f"pk({G})#gn28ywm7"]), (-5, "Descriptor does not have a corresponding address"))

    def test_deriveaddresses_ranged(self):
        ranged = self.with_checksum(f"wpkh({TPUB}/0/*)")
        three = self.node.rpc("deriveaddresses", [ranged, 2])
        children = [self.node.rpc("deriveaddresses", [self.with_checksum(f"wpkh({TPUB}/0/{i})")])[0] for i in range(3)]
        assert_equal(three, children)
        assert_equal(len(set(three)), 3)
        assert_equal(self.node.rpc("deriveaddresses", [ranged, [1, 1]]), [children[1]])
        assert_equal(self.node.rpc("deriveaddresses", [ranged, None]), [children[0]])
        assert_equal(self.error("deriveaddresses", [ranged]), (-8, "Range must be specified for a ranged descriptor"))

        # Position 0 below the master is its child m/0, whose key the published vector gives.
        m0_pubkey = base58check_decode(VECTOR2_M0_XPUB)[-33:]
        assert_equal(self.node.rpc("deriveaddresses", [self.with_checksum(f"wpkh({TPUB}/*)"), [0, 0]]), [p2wpkh_address(m0_pubkey)])

        multipath = self.with_checksum(f"wpkh({TPUB}/<0;1>/*)")
        second = [self.node.rpc("deriveaddresses", [self.with_checksum(f"wpkh({TPUB}/1/{i})")])[0] for i in range(3)]
        assert_equal(self.node.rpc("deriveaddresses", [multipath, [0, 2]]), [children, second])

        hardened_public = self.with_checksum(f"wpkh({TPUB}/0h/*)")
        assert_equal(self.error("deriveaddresses", [hardened_public, 1]), (-5, "Cannot derive script without private keys"))
        hardened_private = self.with_checksum(f"wpkh({TPRV}/0h/*)")
        from_private = self.node.rpc("deriveaddresses", [hardened_private, 1])
        assert_equal(len(from_private), 2)
        assert_equal(from_private[0], self.node.rpc("deriveaddresses", [self.with_checksum(f"wpkh({TPRV}/0h/0)")])[0])

    def test_multisig_sizes(self):
        assert_equal((point_multiple(1, True), point_multiple(2, True), point_multiple(1, False)), (G, G2, G_UNCOMPRESSED))
        compressed = [point_multiple(k, compressed=True) for k in range(1, 21)]
        uncompressed = [point_multiple(k, compressed=False) for k in range(1, 9)]
        # 34 bytes a compressed key and 66 an uncompressed one, plus 3: the legacy limit is 520.
        fifteen = self.node.rpc("createmultisig", [1, compressed[:15]])
        assert_equal((len(fifteen["redeemScript"]) // 2, fifteen["address"][0], "warnings" in fifteen), (513, "2", False))
        assert_equal(self.error("createmultisig", [1, compressed[:16]]), (-8, "redeemScript exceeds size limit: 547 > 520"))
        for count in (16, 20):
            result = self.node.rpc("createmultisig", [1, compressed[:count], "bech32"])
            assert_equal((result["address"][:len(REGTEST_HRP) + 2], "warnings" in result), (REGTEST_HRP + "1q", False), f"{count} keys")
        assert_equal(len(self.node.rpc("createmultisig", [1, uncompressed[:7]])["redeemScript"]) // 2, 465)
        # Uncompressed keys force the legacy form, so its limit holds whatever type was asked.
        for address_type in ("legacy", "p2sh-segwit", "bech32"):
            assert_equal(self.error("createmultisig", [1, uncompressed, address_type]), (-8, "redeemScript exceeds size limit: 531 > 520"))

        forced = self.node.rpc("createmultisig", [1, [G_UNCOMPRESSED], "bech32"])
        legacy = self.node.rpc("createmultisig", [1, [G_UNCOMPRESSED]])
        assert_equal(forced["address"], legacy["address"])
        assert_equal(forced["address"][0], "2")
        assert_equal(forced["descriptor"], legacy["descriptor"])
        assert_equal(forced["descriptor"].startswith(f"sh(multi(1,{G_UNCOMPRESSED}))#"), True)
        assert_equal(forced["warnings"], [UNCOMPRESSED_WARNING])
        assert_equal("warnings" in legacy, False)
        # Duplicate keys are accepted, also when every one must sign.
        assert_equal(self.node.rpc("createmultisig", [2, [G, G]])["redeemScript"], "5221" + G + "21" + G + "52ae")

    def test_ranges(self):
        ranged = self.with_checksum(f"wpkh({TPUB}/0/*)")
        cases = [
            ([2, 1], (-8, "Range specified as [begin,end] must not have begin after end")),
            ([-1, 5], (-8, "Range should be greater or equal than 0")),
            (-1, (-8, "End of range is too high")),
            (2147483648, (-8, "End of range is too high")),
            ([0, 1000000], (-8, "Range is too large")),
            ([1, 2, 3], (-8, "Range must be specified as end or as [begin,end]")),
            ("x", (-8, "Range must be specified as end or as [begin,end]")),
        ]
        for range_value, expected in cases:
            assert_equal(self.error("deriveaddresses", [ranged, range_value]), expected, f"range {range_value}")
        # A million positions are accepted: below a public key a hardened step then fails at the first.
        hardened = self.with_checksum(f"wpkh({TPUB}/0h/*)")
        assert_equal(self.error("deriveaddresses", [hardened, [0, 999999]]), (-5, "Cannot derive script without private keys"))
        # The range is read before the descriptor.
        assert_equal(self.error("deriveaddresses", ["wpkh(nonsense)", [2, 1]]),
                     (-8, "Range specified as [begin,end] must not have begin after end"))
        assert_equal(self.node.rpc("deriveaddresses", [ranged, [2147483646, 2147483647]])[1],
                     self.node.rpc("deriveaddresses", [self.with_checksum(f"wpkh({TPUB}/0/2147483647)")])[0])

    def test_client_conversions(self):
        code, out, err = self.node.cli("deriveaddresses", self.with_checksum(f"wpkh({TPUB}/0/*)"), "[0,1]")
        assert_equal((code, err), (0, ""))
        assert_equal(len([line for line in out.splitlines() if REGTEST_HRP in line]), 2)
        code, out, err = self.node.cli("createmultisig", "2", f'["{G}","{G2}"]')
        assert_equal((code, err), (0, ""))
        assert_in(MULTISIG_P2SH, out)


if __name__ == "__main__":
    RpcOutputScriptTest().main()
