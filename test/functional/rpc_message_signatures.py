#!/usr/bin/python3
"""verifymessage and signmessagewithprivkey on a regtest node: registration and help texts, the
sign-and-verify round trip over both address kinds of one key, the verification outcomes, the
refused keys, the framework's argument checks and named arguments, and that the key of a signing
call appears in neither the reply nor the debug log."""
import base64
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_not_in

METHODS = ["verifymessage", "signmessagewithprivkey"]
HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "rpc_message_signatures_help")

# Secret 1, compressed: its test-network key text, its main-network one and its two addresses.
TEST_WIF = "cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA"
MAIN_WIF = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn"
P2PKH = "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r"
P2WPKH = "ztrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kwwjp8g"
SECRET_HEX = "00" * 31 + "01"
# Secret 2, compressed, on the test networks.
OTHER_WIF = "cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87K7XCyj5v"
P2SH = "2MtycqikMJfc1GfzPar2xBzBMqmfHSdGF9s"
TAPROOT = "ztrt1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqr9tst9"


class RpcMessageSignaturesTest(FunctionalTest):
    def run_test(self):
        # -rpcdoccheck: every answer must also fit the documented result; -debug=rpc for the log check.
        node = self.add_node(["-rpcdoccheck", "-debug=rpc"])
        node.start_and_wait()
        self.node = node
        self.test_registration_and_help()
        signature = self.test_round_trip()
        self.test_verification_outcomes(signature)
        self.test_refused_keys()
        self.test_framework_checks(signature)
        assert_equal(node.stop()[0], 0)
        # After the stop the log is complete: no trace of the key of any call above.
        log = node.log_text()
        for secret in (TEST_WIF, MAIN_WIF, OTHER_WIF, SECRET_HEX):
            assert_not_in(secret, log, "debug.log")

    def test_registration_and_help(self):
        listing = self.node.rpc("help")
        section = listing[listing.index("== Util ==\n"):].split("\n\n")[0].splitlines()[1:]
        listed = [line.split(" ")[0] for line in section]
        assert_equal([name for name in listed if name in METHODS], sorted(METHODS))
        for method in METHODS:
            with open(os.path.join(HELP_DIR, f"{method}.txt"), encoding="utf-8") as f:
                expected = f.read()
            assert_equal(self.node.rpc("help", [method]), expected, f"help {method}")

    def test_round_trip(self):
        signature = self.node.rpc("signmessagewithprivkey", [TEST_WIF, "hello"])
        assert_equal(len(signature), 88)
        assert_equal(len(base64.b64decode(signature, validate=True)), 65)
        # Deterministic signing: the same key and text give the same signature.
        assert_equal(self.node.rpc("signmessagewithprivkey", [TEST_WIF, "hello"]), signature)
        assert_not_in(SECRET_HEX, signature)
        for address in (P2PKH, P2WPKH):
            assert_equal(self.node.rpc("verifymessage", [address, signature, "hello"]), True, f"hello for {address}")
            assert_equal(self.node.rpc("verifymessage", [address, signature, "hello!"]), False, f"hello! for {address}")

        empty = self.node.rpc("signmessagewithprivkey", [TEST_WIF, ""])
        assert_equal(len(empty), 88)
        assert_equal(empty != signature, True, "the empty message has its own signature")
        assert_equal(self.node.rpc("verifymessage", [P2PKH, empty, ""]), True)
        assert_equal(self.node.rpc("verifymessage", [P2PKH, empty, "hello"]), False)
        return signature

    def test_verification_outcomes(self, signature):
        other_signature = self.node.rpc("signmessagewithprivkey", [OTHER_WIF, "hello"])
        zero_bytes = base64.b64encode(b"\0" * 65).decode()
        cases = [
            (["nonsense", signature, "hello"], (-5, "Invalid address")),
            # The address kind is refused before the signature is looked at.
            ([P2SH, signature, "hello"], (-3, "Address does not refer to key")),
            ([P2SH, "!!!", "hello"], (-3, "Address does not refer to key")),
            ([TAPROOT, signature, "hello"], (-3, "Address does not refer to key")),
            ([TAPROOT, zero_bytes, "hello"], (-3, "Address does not refer to key")),
            ([P2PKH, "!!!", "hello"], (-3, "Malformed base64 encoding")),
            ([P2PKH, zero_bytes, "hello"], False),
            ([P2WPKH, zero_bytes, "hello"], False),
            ([P2PKH, other_signature, "hello"], False),
            ([P2WPKH, other_signature, "hello"], False),
        ]
        for params, expected in cases:
            got = self.node.rpc_error("verifymessage", params) if isinstance(expected, tuple) else \
                self.node.rpc("verifymessage", params)
            assert_equal(got, expected, f"verifymessage {params[0]} {params[1][:8]}")

    def test_refused_keys(self):
        for text in (P2PKH, SECRET_HEX, MAIN_WIF, "", TEST_WIF[:-1]):
            assert_equal(self.node.rpc_error("signmessagewithprivkey", [text, "hello"]), (-5, "Invalid private key"),
                         f"key text {text!r}")

    def test_framework_checks(self, signature):
        with open(os.path.join(HELP_DIR, "verifymessage.txt"), encoding="utf-8") as f:
            help_text = f.read()
        assert_equal(self.node.rpc_error("verifymessage", [P2PKH, signature]), (-1, help_text))
        code, message = self.node.rpc_error("verifymessage", [P2PKH, signature, 5])
        assert_equal((code, message.startswith("Wrong type passed:\n")), (-3, True), message)
        code, message = self.node.rpc_error("signmessagewithprivkey", [TEST_WIF, None])
        assert_equal((code, message.startswith("Wrong type passed:\n")), (-3, True), message)

        named = {"message": "hello", "signature": signature, "address": P2WPKH}
        assert_equal(self.node.rpc("verifymessage", named), True)
        assert_equal(self.node.rpc("verifymessage", dict(named, message="hello!")), False)
        assert_equal(self.node.rpc("signmessagewithprivkey", {"message": "hello", "privkey": TEST_WIF}), signature)


if __name__ == "__main__":
    RpcMessageSignaturesTest().main()
