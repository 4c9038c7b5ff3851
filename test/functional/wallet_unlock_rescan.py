#!/usr/bin/python3
"""Coins that arrive while an encrypted wallet is locked with positions left out (they wait for the
unlock to be checked) are found by the unlock itself, without rescanblockchain: loaded by
loadwallet and at the start, over a restart while still locked, and for an earlier build's file
(its hardened range without stored blocks) as for this build's file with a damaged parent key."""
import os
import re
import sqlite3
import threading

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_file import flip_chain_codes, kind_prefix

PASSPHRASE = "unlock"
LEFT_OUT = "left out of the wallet's scripts"


def drop_stored_blocks(path):
    """The file as an earlier build wrote it: no stored blocks of the positions' scripts."""
    db = sqlite3.connect(path)
    try:
        prefix = kind_prefix(b"walletdescriptorscripts")
        deleted = db.execute("DELETE FROM main WHERE substr(key, 1, ?) = ?", (len(prefix), prefix)).rowcount
        db.commit()
        return deleted
    finally:
        db.close()


class WalletUnlockRescanTest(FunctionalTest):
    def run_test(self):
        node = self.node_with_miner(["-keypool=10", "-fallbackfee=0.0001"])
        self.xprv = re.search(r"[a-z]prv[1-9A-HJ-NP-Za-km-z]+",
                              node.rpc("listdescriptors", [True], wallet="miner")["descriptors"][0]["desc"]).group(0)

        for damage in ("earlier build", "parent"):
            for descriptor in ("/{}h/*h", "/{}h/3") if damage == "earlier build" else ("",):
                for startup in (False, True):
                    # A hardened step of its own for each wallet, so that none holds another's coins.
                    self.locked_payments(damage, descriptor.format(12 + 2 * startup + ("*" not in descriptor)), startup)
        self.aborted_scan()

    def prepare(self, name, damage, descriptor):
        """The wallet, encrypted and damaged, unloaded: its addresses handed out, and what they hold."""
        node = self.node
        if damage == "earlier build":
            node.rpc("createwallet", [name, False, True])
            desc = f"wpkh({self.xprv}{descriptor})"
            desc += "#" + node.rpc("getdescriptorinfo", [desc])["checksum"]
            request = {"desc": desc, "timestamp": "now"}
            if "*" in descriptor:
                request.update({"range": [0, 9], "active": True})
            else:
                addresses = node.rpc("deriveaddresses", [desc]) * 3
            result = node.rpc("importdescriptors", [[request]], wallet=name)
            assert result[0]["success"], result
            if "*" in descriptor:
                addresses = [node.rpc("getnewaddress", ["", "bech32"], wallet=name) for _ in range(3)]
        else:
            node.rpc("createwallet", [name])
            addresses = [node.rpc("getnewaddress", ["", "bech32"], wallet=name) for _ in range(3)]
        node.rpc("sendtoaddress", [addresses[0], 1], wallet="miner")
        node.generate(1)
        node.rpc("encryptwallet", [PASSPHRASE], wallet=name)
        node.rpc("unloadwallet", [name])
        path = os.path.join(self.wallet_dir, name, "wallet.dat")
        if damage == "earlier build":
            assert drop_stored_blocks(path) > 0
        else:
            assert flip_chain_codes(path, b"walletdescriptorcache") > 0
        return addresses

    def locked_payments(self, damage, descriptor, startup):
        node = self.node
        name = f"{damage.replace(' ', '-')}{descriptor.replace('/', '-').replace('*', 'x')}-{'startup' if startup else 'loaded'}"
        self.log(f"{name}: paid while locked with positions left out")
        addresses = self.prepare(name, damage, descriptor)
        if startup:
            assert_equal(node.stop()[0], 0)
            mark = node.log_mark()
            node.start_and_wait(["-wallet=miner", f"-wallet={name}"])
            assert LEFT_OUT in node.log_since(mark)
        else:
            warnings = node.rpc("loadwallet", [name]).get("warnings", [])
            assert any(LEFT_OUT in w for w in warnings), warnings
        assert_equal(node.rpc("getbalance", wallet=name), 0)
        node.rpc("sendtoaddress", [addresses[1], 2], wallet="miner")
        node.generate(1)
        if startup:
            # Still locked over a restart: the blocks that passed are read again all the same.
            assert_equal(node.stop()[0], 0)
            node.start_and_wait(["-wallet=miner", f"-wallet={name}"])
        node.rpc("sendtoaddress", [addresses[2], 3], wallet="miner")
        node.generate(1)
        expected = 6
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet=name)
        assert_equal(node.rpc("getbalance", wallet=name), expected)
        node.generate(1)
        assert_equal(node.rpc("getbalance", wallet=name), expected)
        node.rpc("unloadwallet", [name])
        assert_equal(node.rpc("loadwallet", [name]).get("warnings", []), [])
        assert_equal(node.rpc("getbalance", wallet=name), expected)
        node.rpc("unloadwallet", [name])
        if startup:
            assert_equal(node.stop()[0], 0)
            node.start_and_wait(["-wallet=miner"])

    def aborted_scan(self):
        """The unlock's scan stopped by abortrescan (the GUI's cancel) leaves the blocks to the next unlock."""
        node = self.node
        self.log("the unlock's scan aborted midway")
        addresses = self.prepare("aborted", "parent", "")
        warnings = node.rpc("loadwallet", ["aborted"]).get("warnings", [])
        assert any(LEFT_OUT in w for w in warnings), warnings
        node.rpc("sendtoaddress", [addresses[1], 2], wallet="miner")
        node.generate(1)
        paid_at = node.rpc("getblockcount")
        # Enough blocks after the payment for the scan to be under way while abortrescan is sent.
        node.generate(700)
        mark = node.log_mark()
        answer = {}
        unlock = threading.Thread(target=lambda: answer.update(result=node.call("walletpassphrase", [PASSPHRASE, 600], wallet="aborted")))
        unlock.start()
        while unlock.is_alive():
            node.rpc("abortrescan", wallet="aborted")
        unlock.join()
        assert_equal(answer, {"result": None})
        aborted_at = re.search(r"Rescan aborted at block (\d+)", node.log_since(mark))
        assert aborted_at and int(aborted_at.group(1)) < paid_at, "the scan passed the payment before an abort reached it"
        assert_equal(node.rpc("getbalance", wallet="aborted"), 1)
        node.rpc("walletlock", wallet="aborted")
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet="aborted")
        assert_equal(node.rpc("getbalance", wallet="aborted"), 3)
        node.rpc("unloadwallet", ["aborted"])
        node.rpc("loadwallet", ["aborted"])
        assert_equal(node.rpc("getbalance", wallet="aborted"), 3)
        node.rpc("unloadwallet", ["aborted"])


if __name__ == "__main__":
    WalletUnlockRescanTest().main()
