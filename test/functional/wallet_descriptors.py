#!/usr/bin/python3
"""The descriptor methods of SQLite wallets on a regtest node: importdescriptors with its ranges,
timestamps, per-request refusals, multipath and activation rules and its rescan; listdescriptors in
public and private form; gethdkeys; and createwalletdescriptor adding the default descriptors of one
output type from a held key, kept across a reload."""
import os
import re
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

LOCKED = (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")
NO_RANGE = "Range not given, using default keypool range"
SOME_KEYS = "Not all private keys provided. Some wallet functionality may return unexpected errors"
UNKNOWN_KEY = "Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'"


class WalletDescriptorsTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        # The default key-pool size: a new wallet's ranges end at 999.
        self.node = self.add_node(["-rpcdoccheck", f"-walletdir={self.wallet_dir}"])
        self.node.start_and_wait()
        node = self.node
        for name in ("src", "src2", "def"):
            node.rpc("createwallet", [name])
        node.rpc("createwallet", {"wallet_name": "blank", "blank": True})
        node.rpc("createwallet", {"wallet_name": "watch", "disable_private_keys": True})
        node.rpc("createwallet", {"wallet_name": "enc", "passphrase": "pass phrase"})
        self.xprv, self.xpub = self.master("src")
        self.xprv2, self.xpub2 = self.master("src2")

        self.test_new_wallet_listing()
        self.test_new_wallet_hdkeys()
        self.test_ranges_and_timestamps()
        self.test_refusals()
        self.test_multipath_and_activation()
        self.test_rescan()
        self.test_listing_of_imports()
        self.test_hdkeys_of_imports()
        self.test_createwalletdescriptor()
        self.test_rescan_of_pruned_blocks()

    def desc(self, text):
        """The text with its checksum."""
        return text + "#" + self.node.rpc("getdescriptorinfo", [text])["checksum"]

    def master(self, wallet):
        """The master key of a new wallet, private and public, from its listings."""
        private = [entry["desc"] for entry in self.node.rpc("listdescriptors", [True], wallet=wallet)["descriptors"]]
        xprv = re.match(r"pkh\((\w+)/", private[0]).group(1)
        keys = self.node.rpc("gethdkeys", wallet=wallet)
        assert_equal(len(keys), 1)
        return xprv, keys[0]["xpub"]

    def listed(self, wallet, private=False):
        return self.node.rpc("listdescriptors", [private], wallet=wallet)["descriptors"]

    def entry(self, wallet, fragment):
        """The one listed entry whose text holds the fragment."""
        found = [entry for entry in self.listed(wallet) if fragment in entry["desc"]]
        assert_equal(len(found), 1, fragment)
        return found[0]

    def import_(self, wallet, requests):
        return self.node.rpc("importdescriptors", [requests], wallet=wallet)

    def test_new_wallet_listing(self):
        node = self.node
        assert_equal(node.rpc("listdescriptors", wallet="blank"), {"wallet_name": "blank", "descriptors": []})

        listing = self.listed("src")
        assert_equal(len(listing), 8)
        texts = [entry["desc"] for entry in listing]
        assert_equal(texts, sorted(texts, key=lambda text: text.encode()))
        assert_equal([text.split("(")[0] for text in texts], ["pkh"] * 2 + ["sh"] * 2 + ["tr"] * 2 + ["wpkh"] * 2)
        for entry in listing:
            assert_equal(list(entry), ["desc", "timestamp", "active", "internal", "range", "next", "next_index"])
            assert_equal((entry["active"], entry["range"], entry["next"]), (True, [0, 999], entry["next_index"]))
        assert_equal(sorted(entry["internal"] for entry in listing), [False] * 4 + [True] * 4)

        private = self.listed("src", private=True)
        assert_equal(len(private), 8)
        for entry in private:
            assert_in(self.xprv, entry["desc"])

        assert_equal(node.rpc_error("listdescriptors", [True], wallet="watch"), (-4, "Can't get private descriptor string for watch-only wallets"))
        assert_equal(node.rpc_error("listdescriptors", [True], wallet="enc"), LOCKED)
        assert_equal(len(self.listed("enc")), 8)

    def test_new_wallet_hdkeys(self):
        node = self.node
        assert_equal(node.rpc("gethdkeys", wallet="blank"), [])
        keys = node.rpc("gethdkeys", wallet="src")
        assert_equal(len(keys), 1)
        assert_equal(list(keys[0]), ["xpub", "has_private", "descriptors"])
        assert_equal(keys[0]["has_private"], True)
        assert_equal(keys[0]["descriptors"], [{"desc": entry["desc"], "active": True} for entry in self.listed("src")])

        private = node.rpc("gethdkeys", {"private": True}, wallet="src")
        assert_equal(list(private[0]), ["xpub", "has_private", "xprv", "descriptors"])
        # The listed private key's public side is the listed public key.
        assert_equal(private[0]["xprv"], self.xprv)
        assert_equal(node.rpc("getdescriptorinfo", [f"pkh({self.xprv})"])["descriptor"], self.desc(f"pkh({self.xpub})"))
        assert_equal(node.rpc("gethdkeys", [{"private": True}], wallet="src"), private)

        assert_equal(node.rpc_error("gethdkeys", {"private": True}, wallet="enc"), LOCKED)
        assert_equal(len(node.rpc("gethdkeys", wallet="enc")), 1)

    def test_ranges_and_timestamps(self):
        node = self.node
        node.rpc("createwallet", {"wallet_name": "imp", "blank": True})
        mark = node.log_mark()
        assert_equal(self.import_("imp", []), [])
        assert_not_in("RescanFromTime", node.log_since(mark))

        ranged = self.desc(f"wpkh({self.xprv}/1/*)")
        assert_equal(self.import_("imp", [{"desc": ranged, "timestamp": 0}]), [{"success": True, "warnings": [NO_RANGE]}])
        assert_in("[imp] RescanFromTime: Rescanning last", node.log_since(mark))
        entry = self.entry("imp", "/1/*")
        assert_equal((entry["range"], entry["next"], entry["next_index"], entry["timestamp"]), ([0, 999], 0, 0, 1))
        assert_not_in("internal", entry)

        two_five = self.desc(f"wpkh({self.xprv}/2/*)")
        assert_equal(self.import_("imp", [{"desc": two_five, "range": [2, 5], "timestamp": -5}]), [{"success": True}])
        entry = self.entry("imp", "/2/*")
        assert_equal((entry["range"][0], entry["next"], entry["next_index"], entry["timestamp"]), (2, 2, 2, 1))

        out_of_range = [{"success": False, "error": {"code": -8, "message": "next_index is out of range"}}]
        three = self.desc(f"wpkh({self.xprv}/3/*)")
        # The range's end is inclusive, the next index must lie before end + 1.
        assert_equal(self.import_("imp", [{"desc": three, "range": [2, 5], "next_index": 6, "timestamp": 0}]), out_of_range)
        assert_equal(self.import_("imp", [{"desc": three, "range": [2, 5], "next_index": 1, "timestamp": 0}]), out_of_range)
        assert_equal(self.import_("imp", [{"desc": three, "range": [2, 5], "next_index": 2, "timestamp": 0}]), [{"success": True}])
        assert_equal(self.entry("imp", "/3/*")["next_index"], 2)

        tip = node.rpc("getblockheader", [node.rpc("getbestblockhash")])
        now = self.desc(f"wpkh({self.xprv}/4/*)")
        self.import_("imp", [{"desc": now, "timestamp": "now"}])
        assert_equal(self.entry("imp", "/4/*")["timestamp"], tip["mediantime"])

        before = self.listed("imp")
        for text in ("Now", "NOW"):
            assert_equal(node.rpc_error("importdescriptors", [[{"desc": now, "timestamp": text}]], wallet="imp"),
                         (-3, 'Expected number or "now" timestamp value for key. got type string'))
        assert_equal(node.rpc_error("importdescriptors", [[{"desc": now, "timestamp": None}]], wallet="imp"),
                     (-3, 'Expected number or "now" timestamp value for key. got type null'))
        assert_equal(self.listed("imp"), before)

        # The call ends at the second request; the first stays imported.
        first = self.desc(f"wpkh({self.xprv}/5/*)")
        assert_equal(node.rpc_error("importdescriptors", [[{"desc": first, "timestamp": 0}, {"desc": self.desc(f"wpkh({self.xprv}/6/*)")}]], wallet="imp"),
                     (-3, "Missing required timestamp field for key"))
        assert_equal(self.entry("imp", "/5/*")["timestamp"], 1)
        assert_equal([entry for entry in self.listed("imp") if "/6/*" in entry["desc"]], [])

    def test_refusals(self):
        node = self.node
        xprv, xpub = self.xprv, self.xpub
        single = self.desc(f"wpkh({xprv}/9)")
        multipath = self.desc(f"wpkh({xprv}/<10;11>/*)")
        cases = [
            ({"timestamp": 0}, None, (-8, "Descriptor not found.")),
            ({"desc": f"wpkh({xprv}/12/*)", "timestamp": 0}, None, (-5, "Missing checksum")),
            ({"desc": multipath, "internal": False, "timestamp": 0}, None, (-5, "Cannot have multipath descriptor while also specifying 'internal'")),
            ({"desc": single, "range": 5, "timestamp": 0}, None, (-8, "Range should not be specified for an un-ranged descriptor")),
            ({"desc": single, "active": True, "timestamp": 0}, None, (-8, "Active descriptors must be ranged")),
            ({"desc": multipath, "label": "l", "timestamp": 0}, [NO_RANGE], (-8, "Multipath descriptors should not have a label")),
            ({"desc": self.desc(f"wpkh({xprv}/13/*)"), "label": "l", "timestamp": 0}, [NO_RANGE], (-8, "Ranged descriptors should not have a label")),
            ({"desc": single, "internal": True, "label": "l", "timestamp": 0}, None, (-8, "Internal addresses should not have a label")),
            ({"desc": single, "label": "*", "timestamp": 0}, None, (-11, "Invalid label name")),
            ({"desc": self.desc(f"combo({xprv}/14/*)"), "active": True, "timestamp": 0}, [NO_RANGE], (-4, "Combo descriptors cannot be set to active")),
            ({"desc": self.desc(f"wpkh({xpub}/15/*)"), "timestamp": 0}, [NO_RANGE],
             (-4, "Cannot import descriptor without private keys to a wallet with private keys enabled")),
            # The last index 2^31 - 1 would need a stored end past 32 bits.
            ({"desc": self.desc(f"wpkh({xprv}/19/*)"), "range": [2147483647, 2147483647], "timestamp": 0}, None, (-8, "End of range is too high")),
            # A warning raised before the failure stays in the failed result.
            ({"desc": self.desc(f"wpkh({xprv}/16/*)"), "next_index": 5000, "timestamp": 0}, [NO_RANGE], (-8, "next_index is out of range")),
        ]
        requests = [request for request, _, _ in cases] + [{"desc": single, "label": "fine", "timestamp": 0}]
        results = self.import_("imp", requests)
        assert_equal(len(results), len(requests))
        for (request, warnings, (code, message)), result in zip(cases, results):
            expected = {"success": False, "error": {"code": code, "message": message}}
            if warnings:
                expected["warnings"] = warnings
            assert_equal(result, expected, str(request))
        assert_equal(results[-1], {"success": True})
        assert_equal(len(node.rpc("getaddressesbylabel", ["fine"], wallet="imp")), 1)

        watched = self.import_("watch", [
            {"desc": self.desc(f"wpkh({xprv}/17/*)"), "timestamp": 0},
            {"desc": self.desc(f"wpkh({xpub}/0h/*)"), "timestamp": 0},
            {"desc": self.desc(f"wpkh({self.xpub2}/18/*)"), "timestamp": 0},
        ])
        assert_equal(watched[0], {"success": False, "warnings": [NO_RANGE], "error": {
            "code": -4, "message": "Cannot import private keys to a wallet with private keys disabled"}})
        assert_equal(watched[1], {"success": False, "warnings": [NO_RANGE], "error": {
            "code": -4, "message": "Cannot expand descriptor. Probably because of hardened derivations without private keys provided"}})
        assert_equal(watched[2], {"success": True, "warnings": [NO_RANGE]})

    def test_multipath_and_activation(self):
        node = self.node
        node.rpc("createwallet", {"wallet_name": "multi", "blank": True})
        multipath = self.desc(f"wpkh({self.xprv}/<20;21>/*)")
        assert_equal(self.import_("multi", [{"desc": multipath, "range": [0, 9], "active": True, "timestamp": 100}]), [{"success": True}])
        receive, change = self.entry("multi", "/20/*"), self.entry("multi", "/21/*")
        # The end is where the active managers' top-up leaves it, the same for both.
        assert_equal(receive["range"], change["range"])
        for entry, internal in ((receive, False), (change, True)):
            assert_equal((entry["active"], entry["internal"], entry["range"][0], entry["timestamp"]), (True, internal, 0, 100))
        address = node.rpc("getnewaddress", wallet="multi")
        assert_equal(node.rpc("getaddressinfo", [address], wallet="multi")["parent_desc"], receive["desc"])

        # Active: getnewaddress of its type derives from it.
        taproot = self.desc(f"tr({self.xprv}/86h/1h/0h/22/*)")
        assert_equal(self.import_("def", [{"desc": taproot, "active": True, "timestamp": "now"}]), [{"success": True, "warnings": [NO_RANGE]}])
        imported = self.entry("def", "/22/*")
        assert_equal((imported["active"], imported["internal"]), (True, False))
        address = node.rpc("getnewaddress", ["", "bech32m"], wallet="def")
        assert_equal(node.rpc("getaddressinfo", [address], wallet="def")["parent_desc"], imported["desc"])

        # Not active: the default one of its type stays active.
        wpkh = self.desc(f"wpkh({self.xprv}/23/*)")
        assert_equal(self.import_("def", [{"desc": wpkh, "active": False, "timestamp": "now"}]), [{"success": True, "warnings": [NO_RANGE]}])
        assert_equal(self.entry("def", "/23/*")["active"], False)
        address = node.rpc("getnewaddress", ["", "bech32"], wallet="def")
        parent = node.rpc("getaddressinfo", [address], wallet="def")["parent_desc"]
        assert_equal(self.entry("def", parent)["active"], True)
        assert_in("/84h/1h/0h]", parent)

        # One of the two keys private.
        half = self.desc(f"wsh(multi(1,{self.xprv}/24/*,{self.xpub2}/24/*))")
        assert_equal(self.import_("multi", [{"desc": half, "timestamp": "now"}]), [{"success": True, "warnings": [NO_RANGE, SOME_KEYS]}])

    def test_rescan(self):
        node = self.node
        paid = self.desc(f"wpkh({self.xprv2}/30)")
        address = node.rpc("deriveaddresses", [paid])[0]
        # The paying blocks lie far enough before the last block's median time for "now" to skip them.
        start = int(time.time())
        node.rpc("setmocktime", [start])
        node.generate(110, address)
        node.rpc("setmocktime", [start + 20000])
        node.generate(11)

        for name, timestamp, count in (("scan0", 0, 110), ("scannow", "now", 0)):
            node.rpc("createwallet", {"wallet_name": name, "blank": True})
            assert_equal(self.import_(name, [{"desc": paid, "timestamp": timestamp}]), [{"success": True}])
            assert_equal(node.rpc("getwalletinfo", wallet=name)["txcount"], count)

        # Nothing imported, nothing scanned.
        node.rpc("createwallet", {"wallet_name": "scanfail", "blank": True})
        mark = node.log_mark()
        failed = self.import_("scanfail", [{"desc": f"wpkh({self.xprv2}/31)", "timestamp": 0}, {"timestamp": 0}])
        assert_equal([result["success"] for result in failed], [False, False])
        assert_not_in("RescanFromTime", node.log_since(mark))
        assert_equal(node.rpc("getwalletinfo", wallet="scanfail")["txcount"], 0)

        assert_equal(node.rpc_error("importdescriptors", [[]], wallet="enc"), LOCKED)

    def test_listing_of_imports(self):
        unranged = self.entry("imp", "/9)")
        assert_equal(list(unranged), ["desc", "timestamp", "active"])
        assert_equal(unranged["active"], False)
        # Inactive and ranged: no "internal".
        assert_equal(list(self.entry("imp", "/1/*")), ["desc", "timestamp", "active", "range", "next", "next_index"])

    def test_hdkeys_of_imports(self):
        node = self.node
        for options in (None, {"private": True}):
            keys = node.rpc("gethdkeys", options, wallet="watch")
            assert_equal([(list(key), key["xpub"], key["has_private"]) for key in keys],
                         [(["xpub", "has_private", "descriptors"], self.xpub2, False)])

        # "def" has its own key and, through the inactive import, the key of "src".
        everything = node.rpc("gethdkeys", wallet="def")
        assert_equal(len(everything), 2)
        active = node.rpc("gethdkeys", {"active_only": True}, wallet="def")
        assert_equal(len(active), 2)
        # Its own taproot receiving descriptor was replaced by the import.
        assert_equal(sorted(len(key["descriptors"]) for key in active), [1, 7])
        for key in active:
            assert_equal({desc["active"] for desc in key["descriptors"]}, {True})
        src_key = next(key for key in everything if key["xpub"] == self.xpub)
        assert_equal([desc["active"] for desc in src_key["descriptors"]], [True, False])

        # A key that only inactive descriptors use is left out.
        node.rpc("createwallet", {"wallet_name": "inactive", "blank": True})
        self.import_("inactive", [{"desc": self.desc(f"wpkh({self.xprv}/40/*)"), "timestamp": "now"},
                                  {"desc": self.desc(f"wpkh({self.xprv2}/41/*)"), "active": True, "timestamp": "now"}])
        assert_equal([key["xpub"] for key in node.rpc("gethdkeys", {"active_only": True}, wallet="inactive")], [self.xpub2])
        assert_equal(len(node.rpc("gethdkeys", wallet="inactive")), 2)

        # The same key in a default and an imported descriptor: one entry listing both.
        self.import_("src", [{"desc": self.desc(f"wpkh({self.xprv}/42/*)"), "timestamp": "now"}])
        keys = node.rpc("gethdkeys", wallet="src")
        assert_equal(len(keys), 1)
        assert_equal(len(keys[0]["descriptors"]), 9)
        texts = [desc["desc"] for desc in keys[0]["descriptors"]]
        assert_equal(texts, sorted(texts, key=lambda text: text.encode()))

    def test_createwalletdescriptor(self):
        node = self.node
        assert_equal(node.rpc_error("createwalletdescriptor", ["bech32m"], wallet="src"), (-4, "Descriptor already exists"))
        assert_equal(node.rpc_error("createwalletdescriptor", ["unknown"], wallet="src"), (-5, "Unknown address type 'unknown'"))
        assert_equal(node.rpc_error("createwalletdescriptor", ["bech32m", {"hdkey": self.xprv}], wallet="src"),
                     (-5, "Unable to parse HD key. Please provide a valid xpub"))
        # The HD key argument may hold a private key (as above): the message names it instead of quoting it.
        assert_equal(node.rpc_error("createwalletdescriptor", ["bech32m", {"hdkey": self.xpub2}], wallet="watch"),
                     (-5, "Private key for <argument 2 (options.hdkey), hidden> is not known"))
        assert_equal(node.rpc_error("createwalletdescriptor", ["bech32m"], wallet="blank"), (-5, UNKNOWN_KEY))
        # "def" has active descriptors on its own key and on the key of "src".
        assert_equal(node.rpc_error("createwalletdescriptor", ["bech32m"], wallet="def"), (-5, UNKNOWN_KEY))
        assert_equal(node.rpc_error("createwalletdescriptor", ["bech32m"], wallet="enc"), LOCKED)

        # Only the wpkh descriptors of the key of "src2": taproot comes as "src2" has it.
        node.rpc("createwallet", {"wallet_name": "wpkhonly", "blank": True})
        assert_equal(self.import_("wpkhonly", [
            {"desc": self.desc(f"wpkh({self.xprv2}/84h/1h/0h/0/*)"), "active": True, "timestamp": "now"},
            {"desc": self.desc(f"wpkh({self.xprv2}/84h/1h/0h/1/*)"), "active": True, "internal": True, "timestamp": "now"},
        ]), [{"success": True, "warnings": [NO_RANGE]}] * 2)
        created = node.rpc("createwalletdescriptor", ["bech32m"], wallet="wpkhonly")
        src2 = {entry["desc"]: entry for entry in self.listed("src2")}
        taproot = sorted((text for text in src2 if text.startswith("tr(")), key=lambda text: src2[text]["internal"])
        assert_equal(created, {"descs": taproot})
        assert_in("/86h/1h/0h]", taproot[0])
        assert_in("/0/*)#", taproot[0])
        assert_in("/1/*)#", taproot[1])
        for text, internal in zip(taproot, (False, True)):
            entry = self.entry("wpkhonly", text)
            assert_equal((entry["active"], entry["internal"]), (True, internal))
        assert_equal(node.rpc_error("createwalletdescriptor", ["bech32m"], wallet="wpkhonly"), (-4, "Descriptor already exists"))

        # One branch only.
        created = node.rpc("createwalletdescriptor", ["legacy", {"internal": False}], wallet="wpkhonly")
        assert_equal(created, {"descs": [next(text for text in src2 if text.startswith("pkh(") and not src2[text]["internal"])]})
        created = node.rpc("createwalletdescriptor", {"type": "p2sh-segwit", "internal": True}, wallet="wpkhonly")
        assert_equal(len(created["descs"]), 1)
        assert_equal(self.entry("wpkhonly", created["descs"][0])["internal"], True)
        # Only the internal exists, and only the internal is asked for.
        assert_equal(node.rpc_error("createwalletdescriptor", ["p2sh-segwit", {"internal": True}], wallet="wpkhonly"), (-4, "Descriptor already exists"))

        before = self.listed("wpkhonly")
        assert_equal(len(before), 6)
        node.rpc("unloadwallet", ["wpkhonly"])
        node.rpc("loadwallet", ["wpkhonly"])
        assert_equal(self.listed("wpkhonly"), before)
        address = node.rpc("getnewaddress", ["", "bech32m"], wallet="wpkhonly")
        assert_equal(node.rpc("getaddressinfo", [address], wallet="wpkhonly")["parent_desc"], taproot[0])

    def test_rescan_of_pruned_blocks(self):
        """A rescan that meets pruned blocks fails the requests of earlier times, with the pruning text."""
        node = self.add_node(["-rpcdoccheck", "-prune=1", "-fastprune"])
        node.start_and_wait()
        # Small block files of a few hundred blocks each; the last 288 blocks are always kept.
        node.generate(600)
        assert_equal(node.rpc("pruneblockchain", [600]) > 0, True)
        node.rpc("createwallet", {"wallet_name": "p", "blank": True})
        results = node.rpc("importdescriptors", [[{"desc": self.desc(f"wpkh({self.xprv2}/50)"), "timestamp": 0},
                                                   {"desc": self.desc(f"wpkh({self.xprv2}/51)"), "timestamp": 4000000000}]], wallet="p")
        # Made after every block: the failed read cannot concern it.
        assert_equal(results[1], {"success": True})
        assert_equal((results[0]["success"], results[0]["error"]["code"], list(results[0])), (False, -1, ["success", "error"]))
        message = results[0]["error"]["message"]
        assert_equal(re.fullmatch(
            r"Rescan failed for descriptor with timestamp 0\. There was an error reading a block from time \d+, which is after or within "
            r"7200 seconds of key creation, and could contain transactions pertaining to the desc\. As a result, transactions and coins "
            r"using this desc may not appear in the wallet\. This error could be caused by pruning or data corruption \(see zeltard log "
            r"for details\) and could be dealt with by downloading and rescanning the relevant blocks \(see -reindex option and "
            r"rescanblockchain RPC\)\.", message) is not None, True, message)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    WalletDescriptorsTest().main()
