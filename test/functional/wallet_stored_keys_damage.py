#!/usr/bin/python3
"""A wallet file whose stored position scripts were changed while the node was stopped: a changed
byte, or another wallet's valid key put in their place, at funded handed-out positions of every
descriptor type (receiving and change), of an imported multisig and of a hardened range, and at the
next receiving and change positions, and in each parent key; and at a position of a locked wallet's
hardened range, which is left out until the wallet is unlocked. After each, the load names the repaired descriptor and
positions, the balance is whole, the true addresses are the wallet's and the substituted ones are
not, new addresses and payments work, and the next load finds nothing to repair. Last, a file
without the stored blocks, as an earlier build wrote it: the load derives them with its progress."""
import os
import re
import sqlite3

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in
from test_framework.wallet_file import flip_chain_codes, records_of

TYPES = ["legacy", "p2sh-segwit", "bech32", "bech32m"]
KIND = b"walletdescriptorscripts"
CACHE_KIND = b"walletdescriptorcache"
PASSPHRASE = "stored keys"


def script_payload(script_hex):
    """The bytes of a standard output script that its stored block keeps."""
    script = bytes.fromhex(script_hex)
    if script[:3] == b"\x76\xa9\x14":
        return script[3:23]
    if script[:2] == b"\xa9\x14":
        return script[2:22]
    return script[2:]


def replace_payload(path, old, new):
    """Puts new where old is in the stored blocks; returns how many blocks held it."""
    db = sqlite3.connect(path)
    try:
        changed = 0
        for key, value in records_of(db, KIND):
            if old in value:
                db.execute("UPDATE main SET value = ? WHERE key = ?", (value.replace(old, new), key))
                changed += 1
        db.commit()
        return changed
    finally:
        db.close()


class WalletStoredKeysDamageTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        node = self.node = self.add_node([f"-walletdir={self.wallet_dir}", "-keypool=20", "-fallbackfee=0.0001"])
        node.start_and_wait()
        node.rpc("createwallet", ["miner"])
        node.generate(110, address=node.rpc("getnewaddress", wallet="miner"))
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["other"])
        xprv = [d["desc"] for d in node.rpc("listdescriptors", [True], wallet="other")["descriptors"]][0]
        xprv = re.search(r"[a-z]prv[1-9A-HJ-NP-Za-km-z]+", xprv).group(0)
        imports = [{"desc": self.checksum(f"wsh(multi(1,{xprv}/7/*,{xprv}/8/*))"), "range": [0, 20], "timestamp": "now"},
                   {"desc": self.checksum(f"wpkh({xprv}/9h/*h)"), "range": [0, 20], "timestamp": "now"},
                   # A range that begins inside its first stored block, left as it is.
                   {"desc": self.checksum(f"pkh({xprv}/12/*)"), "range": [5, 30], "timestamp": "now"}]
        results = node.rpc("importdescriptors", [imports], wallet="w")
        assert all(r["success"] for r in results), results

        # Position 1 of each receiving and change descriptor, and of both imports, is funded.
        funded = []
        for kind in TYPES:
            for method in ("getnewaddress", "getrawchangeaddress"):
                params = ["", kind] if method == "getnewaddress" else [kind]
                node.rpc(method, params, wallet="w")
                funded.append(node.rpc(method, params, wallet="w"))
        for imported in imports[:2]:
            funded.append(node.rpc("deriveaddresses", [imported["desc"], [1, 1]])[0])
        for address in funded:
            node.rpc("sendtoaddress", [address, 1], wallet="miner")
        node.generate(1)
        balance = node.rpc("getbalance", wallet="w")
        assert_equal(balance, len(funded))
        # The next receiving and change positions, which the next address and the next payment take.
        upcoming = []
        for kind in TYPES:
            for descriptor in node.rpc("listdescriptors", wallet="w")["descriptors"]:
                if descriptor.get("active") and self.type_of(descriptor["desc"]) == kind:
                    upcoming.append(node.rpc("deriveaddresses", [descriptor["desc"], [2, 2]])[0])
        others = {kind: node.rpc("getnewaddress", ["", kind], wallet="other") for kind in TYPES}

        # A changed byte in each place.
        targets = funded + upcoming
        self.damage(targets, lambda payload, address: payload[:-1] + bytes([payload[-1] ^ 1]))
        balance = self.check_repaired(targets, balance, substituted=[])

        # Another wallet's valid key (its script) in place of each funded receiving position.
        receiving = funded[0:8:2]
        substitutes = [others[kind] for kind in TYPES]
        pairs = dict(zip(receiving, substitutes))
        self.damage(receiving, lambda payload, address: script_payload(self.script(pairs[address])))
        balance = self.check_repaired(receiving, balance, substituted=substitutes)

        # A changed byte in each parent key, for which the file holds no position's key: each is
        # derived again from the descriptor's own key.
        node.rpc("unloadwallet", ["w"])
        assert_equal(flip_chain_codes(os.path.join(self.wallet_dir, "w", "wallet.dat"), CACHE_KIND), 11)
        balance = self.check_repaired(funded, balance, substituted=[], warning="parent key")

        self.encrypted_hardened_range(xprv)
        self.earlier_build_file(balance)

    def earlier_build_file(self, balance):
        """A file as an earlier build wrote it, without the stored blocks: the load derives them,
        reports its progress every tenth, warns of nothing and writes them."""
        node = self.node
        node.rpc("unloadwallet", ["w"])
        path = os.path.join(self.wallet_dir, "w", "wallet.dat")
        db = sqlite3.connect(path)
        try:
            stored = len(records_of(db, KIND))
            assert stored > 0
            db.execute("DELETE FROM main WHERE substr(key, 1, ?) = ?", (len(KIND) + 1, bytes([len(KIND)]) + KIND))
            db.commit()
        finally:
            db.close()
        mark = node.log_mark()
        assert_equal(node.rpc("loadwallet", ["w"]).get("warnings", []), [])
        log = node.log_since(mark)
        for percent in range(10, 101, 10):
            assert_equal(log.count(f"[w] Deriving the keys the wallet file lacks: {percent}%"), 1)
        assert_equal(node.rpc("getbalance", wallet="w"), balance)
        node.rpc("unloadwallet", ["w"])
        db = sqlite3.connect(path)
        try:
            assert_equal(len(records_of(db, KIND)), stored)
        finally:
            db.close()
        node.rpc("loadwallet", ["w"])

    def encrypted_hardened_range(self, xprv):
        """A locked wallet's hardened range, whose stored keys only its private keys can check: the
        damaged position is left out until the wallet is unlocked, then derived again."""
        node = self.node
        node.rpc("createwallet", ["locked"])
        desc = self.checksum(f"wpkh({xprv}/11h/*h)")
        assert node.rpc("importdescriptors", [[{"desc": desc, "range": [0, 20], "timestamp": "now"}]], wallet="locked")[0]["success"]
        address = node.rpc("deriveaddresses", [desc, [1, 1]])[0]
        node.rpc("sendtoaddress", [address, 2], wallet="miner")
        node.generate(1)
        node.rpc("encryptwallet", [PASSPHRASE], wallet="locked")
        payload = script_payload(self.script(address))
        node.rpc("unloadwallet", ["locked"])
        path = os.path.join(self.wallet_dir, "locked", "wallet.dat")
        assert_equal(replace_payload(path, payload, payload[:-1] + bytes([payload[-1] ^ 1])), 1)
        warnings = node.rpc("loadwallet", ["locked"]).get("warnings", [])
        assert any("at positions 1 did not match" in w and "once the wallet is unlocked" in w for w in warnings), warnings
        assert_equal(node.rpc("getaddressinfo", [address], wallet="locked")["ismine"], False)
        node.rpc("walletpassphrase", [PASSPHRASE, 60], wallet="locked")
        assert_equal(node.rpc("getaddressinfo", [address], wallet="locked")["ismine"], True)
        assert_equal(node.rpc("getbalance", wallet="locked"), 2)
        node.rpc("walletlock", wallet="locked")
        node.rpc("unloadwallet", ["locked"])
        assert_equal(node.rpc("loadwallet", ["locked"]).get("warnings", []), [])
        assert_equal(node.rpc("getaddressinfo", [address], wallet="locked")["ismine"], True)
        assert_equal(node.rpc("getbalance", wallet="locked"), 2)

    def checksum(self, desc):
        return desc + "#" + self.node.rpc("getdescriptorinfo", [desc])["checksum"]

    @staticmethod
    def type_of(desc):
        return {"pkh": "legacy", "sh": "p2sh-segwit", "wpkh": "bech32", "tr": "bech32m"}[desc[:desc.index("(")]]

    def script(self, address):
        return self.node.rpc("validateaddress", [address])["scriptPubKey"]

    def damage(self, addresses, change):
        node = self.node
        payloads = {address: script_payload(self.script(address)) for address in addresses}
        node.rpc("unloadwallet", ["w"])
        path = os.path.join(self.wallet_dir, "w", "wallet.dat")
        for address, payload in payloads.items():
            assert_equal(replace_payload(path, payload, change(payload, address)), 1)

    def check_repaired(self, addresses, balance, substituted, warning="did not match what they were derived from"):
        node = self.node
        warnings = node.rpc("loadwallet", ["w"]).get("warnings", [])
        assert any(warning in text for text in warnings), warnings
        assert_equal(node.rpc("getbalance", wallet="w"), balance)
        for address in addresses:
            assert_equal(node.rpc("getaddressinfo", [address], wallet="w")["ismine"], True)
        for address in substituted:
            assert_equal(node.rpc("getaddressinfo", [address], wallet="w")["ismine"], False)
        for kind in TYPES:
            node.rpc("getnewaddress", ["", kind], wallet="w")
        txid = node.rpc("sendtoaddress", [node.rpc("getnewaddress", wallet="miner"), 0.5], wallet="w")
        node.generate(1)
        assert_equal(node.rpc("gettransaction", [txid], wallet="w")["confirmations"], 1)
        balance_after = node.rpc("getbalance", wallet="w")
        # The repair was written: the next load finds nothing to repair.
        node.rpc("unloadwallet", ["w"])
        assert_equal(node.rpc("loadwallet", ["w"]).get("warnings", []), [])
        assert_equal(node.rpc("getbalance", wallet="w"), balance_after)
        for address in addresses:
            assert_in(node.rpc("getaddressinfo", [address], wallet="w")["ismine"], [True])
        return balance_after


if __name__ == "__main__":
    WalletStoredKeysDamageTest().main()
