#!/usr/bin/python3
"""Addresses, labels and the key pools of SQLite wallets on a regtest node: getnewaddress and
getrawchangeaddress with their types and refusals, setlabel and the purposes it writes, the label
listings, keypoolrefill's sizes, refusals and their order on an encrypted, locked wallet, and what
getaddressinfo tells of own, change and foreign addresses; two help texts against checked-in ones."""
import os
import threading

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_not_in, scaled

HERE = os.path.dirname(os.path.abspath(__file__))
HELP_DIR = os.path.join(HERE, "data", "wallet_addresses_help")

NO_KEYS = (-4, "Error: This wallet has no available keys")
# The output script of each type: its leading bytes and its length in hex digits.
TYPES = {"legacy": ("76a914", 50), "p2sh-segwit": ("a914", 46), "bech32": ("0014", 44), "bech32m": ("5120", 68)}
BAD_PURPOSE = (-8, "Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'.")


class WalletAddressesTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.node = self.add_node(["-rpcdoccheck", f"-walletdir={self.wallet_dir}", "-keypool=10"])
        self.node.start_and_wait()
        self.node.rpc("createwallet", ["w"])
        self.node.rpc("createwallet", ["other"])
        self.test_new_addresses()
        self.test_change_addresses()
        self.test_walletless_refusals()
        self.test_labels()
        self.test_keypoolrefill()
        self.test_address_info()
        self.test_help()

    def kind(self, address):
        """The output type of the address, from its output script."""
        script = self.node.rpc("validateaddress", [address])["scriptPubKey"]
        return next(name for name, (prefix, size) in TYPES.items() if script.startswith(prefix) and len(script) == size)

    def test_new_addresses(self):
        node = self.node
        address = node.rpc("getnewaddress", wallet="w")
        assert_equal(self.kind(address), "bech32")
        assert_equal(node.rpc("getaddressesbylabel", [""], wallet="w"), {address: {"purpose": "receive"}})
        for name in ("legacy", "p2sh-segwit", "bech32m"):
            assert_equal(self.kind(node.rpc("getnewaddress", ["", name], wallet="w")), name)
        for name in ("unknown", "BECH32"):
            assert_equal(node.rpc_error("getnewaddress", ["", name], wallet="w"), (-5, f"Unknown address type '{name}'"))
        assert_equal(node.rpc_error("getnewaddress", ["*"], wallet="w"), (-11, "Invalid label name"))

    def test_change_addresses(self):
        node = self.node
        before = node.rpc("listlabels", wallet="w")
        change = node.rpc("getrawchangeaddress", wallet="w")
        assert_equal(self.kind(change), "bech32")
        assert_equal(self.kind(node.rpc("getrawchangeaddress", ["legacy"], wallet="w")), "legacy")
        assert_equal(node.rpc_error("getrawchangeaddress", ["BECH32"], wallet="w"), (-5, "Unknown address type 'BECH32'"))
        assert_equal(node.rpc("listlabels", wallet="w"), before)
        for label in before:
            assert_not_in(change, node.rpc("getaddressesbylabel", [label], wallet="w"))

        # -changetype moves the default of change only.
        node.stop()
        node.start_and_wait(["-changetype=bech32m"])
        node.rpc("loadwallet", ["w"])
        assert_equal(self.kind(node.rpc("getrawchangeaddress", wallet="w")), "bech32m")
        assert_equal(self.kind(node.rpc("getnewaddress", wallet="w")), "bech32")
        node.rpc("loadwallet", ["other"])

    def test_walletless_refusals(self):
        node = self.node
        node.rpc("createwallet", {"wallet_name": "blank", "blank": True})
        node.rpc("createwallet", {"wallet_name": "watch", "disable_private_keys": True})
        for name in ("blank", "watch"):
            # The refusal comes before the label is read.
            assert_equal(node.rpc_error("getnewaddress", ["*"], wallet=name), NO_KEYS)
            assert_equal(node.rpc_error("getrawchangeaddress", wallet=name), NO_KEYS)

    def test_labels(self):
        node = self.node
        own = node.rpc("getnewaddress", ["first"], wallet="w")
        foreign = node.rpc("getnewaddress", wallet="other")
        assert_equal(node.rpc("setlabel", [foreign, "friend"], wallet="w"), None)
        assert_equal(node.rpc("getaddressesbylabel", ["friend"], wallet="w"), {foreign: {"purpose": "send"}})
        assert_equal(node.rpc("setlabel", [own, "mine"], wallet="w"), None)
        assert_equal(node.rpc("getaddressesbylabel", ["mine"], wallet="w"), {own: {"purpose": "receive"}})
        assert_equal(node.rpc_error("getaddressesbylabel", ["first"], wallet="w"), (-11, "No addresses with label first"))
        # A second label replaces the first.
        node.rpc("setlabel", [foreign, "mine"], wallet="w")
        assert_equal(node.rpc("getaddressesbylabel", ["mine"], wallet="w"), {own: {"purpose": "receive"}, foreign: {"purpose": "send"}})
        assert_equal(node.rpc_error("getaddressesbylabel", ["friend"], wallet="w"), (-11, "No addresses with label friend"))

        pubkey = "02" + "11" * 32
        for text in (pubkey, "x"):
            assert_equal(node.rpc_error("setlabel", [text, "l"], wallet="w"), (-5, "Invalid Zeltar address"))
        assert_equal(node.rpc_error("setlabel", [own, "*"], wallet="w"), (-11, "Invalid label name"))
        assert_equal(node.rpc_error("getaddressesbylabel", ["nope"], wallet="w"), (-11, "No addresses with label nope"))

        node.rpc("setlabel", [foreign, "b"], wallet="w")
        node.rpc("setlabel", [node.rpc("getnewaddress", wallet="other"), "B"], wallet="w")
        node.rpc("getnewaddress", ["é"], wallet="w")
        labels = node.rpc("listlabels", wallet="w")
        assert_equal(labels, sorted(labels, key=lambda label: label.encode()))
        assert_equal(len(labels), len(set(labels)))
        assert_equal(labels, ["", "B", "b", "mine", "é"])
        assert_equal(node.rpc("listlabels", [""], wallet="w"), labels)
        assert_equal(node.rpc("listlabels", ["send"], wallet="w"), ["B", "b"])
        assert_equal(node.rpc("listlabels", ["receive"], wallet="w"), ["", "mine", "é"])
        assert_equal(node.rpc("listlabels", ["refund"], wallet="w"), [])
        assert_equal(node.rpc_error("listlabels", ["Send"], wallet="w"), BAD_PURPOSE)

        # The empty label with no entry: the message ends in the blank.
        node.rpc("createwallet", ["fresh"])
        assert_equal(node.rpc_error("getaddressesbylabel", [""], wallet="fresh"), (-11, "No addresses with label "))
        assert_equal(node.rpc("listlabels", wallet="fresh"), [])

    def info(self, wallet):
        info = self.node.rpc("getwalletinfo", wallet=wallet)
        return info["keypoolsize"], info["keypoolsize_hd_internal"]

    def test_keypoolrefill(self):
        node = self.node
        node.rpc("createwallet", ["k"])
        assert_equal(self.info("k"), (40, 40))
        assert_equal(node.rpc("keypoolrefill", wallet="k"), None)
        assert_equal(self.info("k"), (40, 40))
        assert_equal(node.rpc("keypoolrefill", [50], wallet="k"), None)
        assert_equal(self.info("k"), (200, 200))
        assert_equal(node.rpc_error("keypoolrefill", [-1], wallet="k"), (-8, "Invalid parameter, expected valid size."))

        node.rpc("createwallet", {"wallet_name": "locked", "passphrase": "pass phrase"})
        assert_equal(node.rpc_error("keypoolrefill", [-1], wallet="locked"), (-8, "Invalid parameter, expected valid size."))
        assert_equal(node.rpc_error("keypoolrefill", [10], wallet="locked"),
                     (-13, "Error: Please enter the wallet passphrase with walletpassphrase first."))

        # A pool of a million keys or more would hold the wallet for hours.
        for size in (1_000_000, 21_000_001, 2_147_483_647):
            assert_equal(node.rpc_error("keypoolrefill", [size], wallet="k"), (-8, "Invalid parameter, expected valid size."))
        # The largest pool passes the size check: the locked wallet is what refuses it.
        assert_equal(node.rpc_error("keypoolrefill", [999_999], wallet="locked"),
                     (-13, "Error: Please enter the wallet passphrase with walletpassphrase first."))
        self.test_stop_during_top_up()
        # As an option, such a pool ends the start, before any wallet would refuse it.
        code, _, err = node.run_to_exit(["-keypool=1000000"])
        assert_equal((code, err), (1, "Error: -keypool must be at most 999999\n"))

        # The default pool of 1000 per manager, raised to 5000 for the four types.
        node.start_and_wait(["-keypool=1000"])
        node.rpc("createwallet", ["big"])
        assert_equal(self.info("big"), (4000, 4000))
        assert_equal(node.rpc("keypoolrefill", [5000], wallet="big"), None)
        assert_equal(self.info("big"), (20000, 20000))
        node.rpc("loadwallet", ["w"])
        node.rpc("loadwallet", ["other"])

    def test_stop_during_top_up(self):
        """A stop while keypoolrefill derives the largest pool ends the node; the call comes back."""
        node = self.node
        node.stop()
        node.start_and_wait(["-debug=rpc"])
        node.rpc("createwallet", ["long"])
        mark = node.log_mark()
        answer = []

        def refill():
            try:
                answer.append(node.call("keypoolrefill", [999_999], timeout=120.0, wallet="long"))
            except Exception as e:  # the answer to a call cut off by the stop
                answer.append(e)

        thread = threading.Thread(target=refill)
        thread.start()
        node.wait_for_log("ThreadRPCServer method=keypoolrefill", mark)
        assert_equal(node.rpc("stop"), "Zeltar Core stopping")
        assert_equal(node.wait_for_exit(60.0), 0)
        thread.join(scaled(30.0))
        assert not thread.is_alive(), "keypoolrefill came back"
        assert_equal(len(answer), 1)

    def test_address_info(self):
        node = self.node
        address = node.rpc("getnewaddress", ["", "bech32"], wallet="w")
        info = node.rpc("getaddressinfo", [address], wallet="w")
        assert_equal(list(info), ["address", "scriptPubKey", "ismine", "solvable", "desc", "parent_desc", "iswatchonly", "isscript",
                                  "iswitness", "witness_version", "witness_program", "pubkey", "ischange", "timestamp", "hdkeypath",
                                  "hdseedid", "hdmasterfingerprint", "labels"])
        assert_equal((info["address"], info["ismine"], info["solvable"], info["iswatchonly"]), (address, True, True, False))
        assert_equal((info["isscript"], info["iswitness"], info["witness_version"], info["ischange"]), (False, True, 0, False))
        assert_equal((len(info["witness_program"]), len(info["pubkey"]), len(info["hdmasterfingerprint"])), (40, 66, 8))
        assert_equal(info["labels"], [""])
        assert_equal(info["parent_desc"].startswith("wpkh([" + info["hdmasterfingerprint"] + "/84h/1h/0h]"), True)
        assert_equal(info["parent_desc"][-9], "#")
        assert_equal(info["hdkeypath"][:len("m/84h/1h/0h/0/")], "m/84h/1h/0h/0/")
        assert_equal(info["desc"].startswith("wpkh([" + info["hdmasterfingerprint"] + "/84h/1h/0h/0/"), True)

        legacy = node.rpc("getaddressinfo", [node.rpc("getnewaddress", ["", "legacy"], wallet="w")], wallet="w")
        assert_equal((legacy["iscompressed"], len(legacy["pubkey"]), legacy["hdkeypath"][:len("m/44h/")]), (True, 66, "m/44h/"))

        wrapped = node.rpc("getaddressinfo", [node.rpc("getnewaddress", ["", "p2sh-segwit"], wallet="w")], wallet="w")
        assert_equal((wrapped["script"], len(wrapped["hex"]), wrapped["isscript"]), ("witness_v0_keyhash", 44, True))
        embedded = wrapped["embedded"]
        assert_equal(wrapped["pubkey"], embedded["pubkey"])
        assert_equal(list(embedded), ["isscript", "iswitness", "witness_version", "witness_program", "pubkey", "address", "scriptPubKey"])
        assert_equal((embedded["isscript"], embedded["iswitness"], embedded["witness_version"]), (False, True, 0))
        assert_equal(embedded["scriptPubKey"], wrapped["hex"])
        assert_equal(self.kind(embedded["address"]), "bech32")

        taproot = node.rpc("getaddressinfo", [node.rpc("getnewaddress", ["", "bech32m"], wallet="w")], wallet="w")
        assert_equal((taproot["witness_version"], taproot["ismine"]), (1, True))
        assert_not_in("pubkey", taproot)

        change = node.rpc("getaddressinfo", [node.rpc("getrawchangeaddress", wallet="w")], wallet="w")
        assert_equal((change["ischange"], change["labels"], change["hdkeypath"][:len("m/84h/1h/0h/1/")]), (True, [], "m/84h/1h/0h/1/"))

        foreign_address = node.rpc("getnewaddress", wallet="other")
        foreign = node.rpc("getaddressinfo", [foreign_address], wallet="w")
        assert_equal(foreign, {"address": foreign_address, "scriptPubKey": foreign["scriptPubKey"], "ismine": False, "solvable": False,
                               "iswatchonly": False, "isscript": False, "iswitness": True, "witness_version": 0,
                               "witness_program": foreign["witness_program"], "ischange": False, "labels": []})
        # Another accepted form comes back in the normal one.
        assert_equal(node.rpc("getaddressinfo", [foreign_address.upper()], wallet="w")["address"], foreign_address)
        assert_equal(node.rpc_error("getaddressinfo", ["x"], wallet="w"), (-5, "Invalid checksum or length of Base58 address (P2PKH or P2SH)"))
        assert_equal(node.rpc_error("getaddressinfo", [foreign_address.upper()[:-1] + "q"], wallet="w"), (-5, "Invalid character or mixed case"))

    def test_help(self):
        for method in ("keypoolrefill", "getaddressinfo"):
            with open(os.path.join(HELP_DIR, f"{method}.txt"), encoding="utf-8") as f:
                assert_equal(self.node.rpc("help", [method]), f.read(), f"help {method}")


if __name__ == "__main__":
    WalletAddressesTest().main()
