#!/usr/bin/python3
"""Imported ranges that do not begin at 0. Ranges starting at 0, 500, 1,023, 1,024 and 5,000, of
public and of hardened derivation, in a plain and in an encrypted wallet: three loads find nothing
damaged and the balances are whole, locked and unlocked. Ranges far from 0, up to the last position:
the import costs what the range holds, and the positions below the start are never the wallet's.
The wallet's own active descriptor imported again with a wider range keeps the next index it reached."""
import os
import re
import sqlite3

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

PASSPHRASE = "ranges"
STARTS = [0, 500, 1023, 1024, 5000]


class WalletDescriptorRangesTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        node = self.node = self.add_node([f"-walletdir={self.wallet_dir}", "-fallbackfee=0.0001"])
        node.start_and_wait()
        node.rpc("createwallet", ["miner"])
        node.generate(110, address=node.rpc("getnewaddress", wallet="miner"))
        node.rpc("createwallet", ["source"])
        desc = node.rpc("listdescriptors", [True], wallet="source")["descriptors"][0]["desc"]
        self.xprv = re.search(r"[a-z]prv[1-9A-HJ-NP-Za-km-z]+", desc).group(0)

        for encrypted in (False, True):
            self.ranges_over_loads(encrypted)
        self.far_ranges()
        self.next_index_past_the_end()
        self.reimport_keeps_next_index()

    def ranges_over_loads(self, encrypted):
        """Each range active, so that every load tops it up, in its own output slot."""
        node = self.node
        slots = [("pkh", False), ("sh(wpkh", False), ("wpkh", False), ("tr", False), ("wpkh", True)]
        for hardened in (False, True):
            name = f"{'encrypted' if encrypted else 'plain'}-{'hardened' if hardened else 'public'}"
            node.rpc("createwallet", [name, False, True])
            imports, funded = [], []
            for i, (start, (kind, internal)) in enumerate(zip(STARTS, slots)):
                step = (100 if encrypted else 20) + (10 if hardened else 0) + i
                path = f"{step}h/*h" if hardened else f"{step}/*"
                desc = self.checksum(f"{kind}({self.xprv}/{path}){')' if kind.startswith('sh(') else ''}")
                imports.append({"desc": desc, "range": [start, start + 100], "active": True, "internal": internal, "timestamp": "now"})
                funded.append(node.rpc("deriveaddresses", [desc, [start + 1, start + 1]])[0])
            results = node.rpc("importdescriptors", [imports], wallet=name)
            assert all(r["success"] for r in results), results
            for address in funded:
                node.rpc("sendtoaddress", [address, 0.1], wallet="miner")
            node.generate(1)
            balance = node.rpc("getbalance", wallet=name)
            assert_equal(float(balance), 0.1 * len(funded))
            if encrypted:
                node.rpc("encryptwallet", [PASSPHRASE], wallet=name)
            for load in range(3):
                node.rpc("unloadwallet", [name])
                assert_equal(node.rpc("loadwallet", [name]).get("warnings", []), [], f"{name} load {load + 1}")
                assert_equal(node.rpc("getbalance", wallet=name), balance)
                for address in funded:
                    assert_equal(node.rpc("getaddressinfo", [address], wallet=name)["ismine"], True)
                if encrypted:
                    node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet=name)
                    assert_equal(node.rpc("getbalance", wallet=name), balance)
                    node.rpc("walletlock", wallet=name)

    def far_ranges(self):
        node = self.node
        node.rpc("createwallet", ["far", False, True])
        for step, start, end in [(40, 200000, 200010), (41, 2147483000, 2147483646)]:
            desc = self.checksum(f"wpkh({self.xprv}/{step}/*)")
            # A range of a few hundred positions takes a moment whatever its start.
            result = node.rpc("importdescriptors", [[{"desc": desc, "range": [start, end], "timestamp": "now"}]], wallet="far", timeout=3)
            assert result[0]["success"], result
            below = node.rpc("deriveaddresses", [desc, [0, 0]]) + node.rpc("deriveaddresses", [desc, [start - 1, start - 1]])
            inside = node.rpc("deriveaddresses", [desc, [start, start]]) + node.rpc("deriveaddresses", [desc, [end, end]])
            for reload in (False, True):
                if reload:
                    node.rpc("unloadwallet", ["far"])
                    assert_equal(node.rpc("loadwallet", ["far"]).get("warnings", []), [])
                for address in below:
                    assert_equal(node.rpc("getaddressinfo", [address], wallet="far")["ismine"], False)
                for address in inside:
                    assert_equal(node.rpc("getaddressinfo", [address], wallet="far")["ismine"], True)
        # An active range at the last positions hands out its own addresses and then runs out.
        desc = self.checksum(f"wpkh({self.xprv}/42/*)")
        result = node.rpc("importdescriptors", [[{"desc": desc, "range": [2147483640, 2147483646], "active": True, "timestamp": "now"}]],
                          wallet="far", timeout=3)
        assert result[0]["success"], result
        expected = node.rpc("deriveaddresses", [desc, [2147483640, 2147483646]])
        assert_equal([node.rpc("getnewaddress", wallet="far") for _ in expected], expected)
        code, message = node.rpc_error("getnewaddress", wallet="far")
        assert "Keypool ran out" in message, (code, message)

    def next_index_past_the_end(self):
        """A descriptor record whose next index was changed far past its range's end: the load is
        refused with the reason at once instead of deriving every position up to it."""
        node = self.node
        node.rpc("createwallet", ["next"])
        node.rpc("unloadwallet", ["next"])
        db = sqlite3.connect(os.path.join(self.wallet_dir, "next", "wallet.dat"))
        try:
            prefix = bytes([len(b"walletdescriptor")]) + b"walletdescriptor"
            key, value = next((bytes(k), bytes(v)) for k, v in db.execute("SELECT key, value FROM main")
                              if bytes(k).startswith(prefix) and len(k) == len(prefix) + 32)
            # The record ends with the next index, the range's start and its end.
            damaged = value[:-12] + (1 << 30).to_bytes(4, "little") + value[-8:]
            db.execute("UPDATE main SET value = ? WHERE key = ?", (damaged, key))
            db.commit()
        finally:
            db.close()
        code, message = node.rpc_error("loadwallet", ["next"])
        assert_equal(code, -4)
        assert "Wallet corrupted" in message, message
        assert "next" not in node.rpc("listwallets")

    def reimport_keeps_next_index(self):
        """The wallet's own active descriptor imported again with a wider range: without a next index
        the one already reached stays, so no address handed out is handed out again; a next index
        given is taken as given."""
        node = self.node
        node.rpc("createwallet", ["again"])
        own = next(d for d in node.rpc("listdescriptors", [True], wallet="again")["descriptors"]
                   if d["desc"].startswith("wpkh(") and not d["internal"])
        handed_out = [node.rpc("getnewaddress", ["", "bech32"], wallet="again") for _ in range(4)]
        for start, end in [(0, own["range"][1] + 50), (0, own["range"][1] + 100)]:
            entry = {"desc": own["desc"], "range": [start, end], "active": True, "internal": False, "timestamp": "now"}
            result = node.rpc("importdescriptors", [[entry]], wallet="again")
            assert result[0]["success"], result
            listed = next(d for d in node.rpc("listdescriptors", wallet="again")["descriptors"]
                          if d["desc"].startswith("wpkh(") and not d["internal"])
            assert_equal((listed["next_index"], listed["range"]), (len(handed_out), [start, end]))
            fresh = node.rpc("getnewaddress", ["", "bech32"], wallet="again")
            assert fresh not in handed_out, (fresh, handed_out)
            handed_out.append(fresh)
        entry = {"desc": own["desc"], "range": [0, own["range"][1] + 100], "active": True, "internal": False, "timestamp": "now",
                 "next_index": 2}
        assert node.rpc("importdescriptors", [[entry]], wallet="again")[0]["success"]
        assert_equal(node.rpc("getnewaddress", ["", "bech32"], wallet="again"), handed_out[2])

    def checksum(self, desc):
        return desc + "#" + self.node.rpc("getdescriptorinfo", [desc])["checksum"]


if __name__ == "__main__":
    WalletDescriptorRangesTest().main()
