#!/usr/bin/python3
"""Coins that arrive while an encrypted wallet is locked with positions left out (they wait for the
unlock to be checked) are found by the unlock itself, without rescanblockchain: loaded by
loadwallet and at the start, over a restart while still locked, and for an earlier build's file
(its hardened range without stored blocks) as for this build's file with a damaged parent key."""
import os
import re
import sqlite3
import threading
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled
from test_framework.wallet_file import flip_chain_codes, kind_prefix

PASSPHRASE = "unlock"
LEFT_OUT = "left out of the wallet's scripts"
# Enough for the unlock's scan to be under way, seen and aborted, before it reaches the payment.
BLOCKS_BEFORE_PAYMENT = 3000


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
        node = self.node_with_miner(["-keypool=10", "-fallbackfee=0.0001", "-testminerregistryheight=1000000"])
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

    def unlock_while_watching(self, name, abort):
        """walletpassphrase on a thread; getwalletinfo answers while its scan runs and shows it
        scanning (then abortrescan when asked); the log of the unlock."""
        node = self.node
        mark = node.log_mark()
        answer = {}
        unlock = threading.Thread(target=lambda: answer.update(result=node.call("walletpassphrase", [PASSPHRASE, 600], wallet=name)))
        unlock.start()
        try:
            deadline = time.monotonic() + scaled(60)
            # Each call waits for its answer: the loop is paced by the node, bounded by the deadline.
            while not node.rpc("getwalletinfo", wallet=name)["scanning"]:
                assert unlock.is_alive(), "the unlock answered before getwalletinfo saw its scan"
                assert time.monotonic() < deadline, "getwalletinfo never showed the unlock's scan"
            if abort:
                assert_equal(node.rpc("abortrescan", wallet=name), True)
        finally:
            unlock.join()
        assert_equal(answer, {"result": None})
        return node.log_since(mark)

    def aborted_scan(self):
        """The unlock's scan runs without the wallet's lock: getwalletinfo shows it scanning. Stopped
        by abortrescan (the GUI's cancel) it leaves the blocks to the next unlock, which finds them all."""
        node = self.node
        self.log("the unlock's scan watched and aborted midway, then run whole")
        addresses = self.prepare("aborted", "parent", "")
        # The scan starts two hours before the load's block, so from the chain's start here: these
        # blocks before the payment make it long enough to be seen and aborted before it.
        node.generate(BLOCKS_BEFORE_PAYMENT)
        warnings = node.rpc("loadwallet", ["aborted"]).get("warnings", [])
        assert any(LEFT_OUT in w for w in warnings), warnings
        node.rpc("sendtoaddress", [addresses[1], 2], wallet="miner")
        paid_at = node.rpc("getblockcount") + 1
        node.generate(1)

        log = self.unlock_while_watching("aborted", abort=True)
        scanned = re.search(r"RescanFromTime: Rescanning last (\d+) blocks", log)
        assert scanned and int(scanned.group(1)) > BLOCKS_BEFORE_PAYMENT, log
        aborted_at = re.search(r"Rescan aborted at block (\d+)", log)
        assert aborted_at, log
        assert "did not finish: they are scanned again at the next unlock" in log, log
        # Where the abort landed is read from the log, not assumed: before the payment it is not found yet.
        found_before = int(aborted_at.group(1)) > paid_at
        self.log(f"aborted at block {aborted_at.group(1)}, the payment in {paid_at}")
        assert_equal(node.rpc("getbalance", wallet="aborted"), 3 if found_before else 1)

        node.rpc("walletlock", wallet="aborted")
        log = self.unlock_while_watching("aborted", abort=False)
        assert "Scanning again the blocks that passed while positions were left out" in log, log
        assert "Rescan completed" in log, log
        assert_equal(node.rpc("getbalance", wallet="aborted"), 3)
        # Through now: neither the next unlock nor the next load scans them again.
        node.rpc("walletlock", wallet="aborted")
        mark = node.log_mark()
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet="aborted")
        assert "Scanning again" not in node.log_since(mark)
        node.rpc("unloadwallet", ["aborted"])
        assert_equal(node.rpc("loadwallet", ["aborted"]).get("warnings", []), [])
        assert_equal(node.rpc("getbalance", wallet="aborted"), 3)
        node.rpc("unloadwallet", ["aborted"])

if __name__ == "__main__":
    WalletUnlockRescanTest().main()
