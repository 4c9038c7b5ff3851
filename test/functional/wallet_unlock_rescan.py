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

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled
from test_framework.wallet_file import flip_chain_codes, kind_prefix

PASSPHRASE = "unlock"
LEFT_OUT = "left out of the wallet's scripts"
UNLOCKED_BUT = "Error: the wallet is unlocked, but coins may be missing from it. "
NOT_FINISHED = ("The scan of the blocks that passed while addresses could not be derived did not finish; "
                "they are scanned again at the next unlock.")
# Enough for the unlock's scan to be under way and seen while getwalletinfo and abortrescan are called.
BLOCKS_BEFORE_PAYMENT = 20000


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

        def unlock_call():
            try:
                answer["result"] = node.call("walletpassphrase", [PASSPHRASE, 600], wallet=name)
            except RPCError as e:
                answer["error"] = (e.code, e.message)
        unlock = threading.Thread(target=unlock_call)
        unlock.start()
        try:
            deadline = time.monotonic() + scaled(60)
            # Each call waits for its answer: the loop is paced by the node, bounded by the deadline.
            while not node.rpc("getwalletinfo", wallet=name)["scanning"]:
                assert unlock.is_alive(), "the unlock answered before getwalletinfo saw its scan"
                assert time.monotonic() < deadline, "getwalletinfo never showed the unlock's scan"
            # Asked again until the unlock answers: a request before the scan's first block is cleared
            # by its start.
            while abort and unlock.is_alive():
                node.rpc("abortrescan", wallet=name)
                assert time.monotonic() < deadline, "the unlock's scan did not stop"
        finally:
            unlock.join()
        log = node.log_since(mark)
        # A scan that did not finish is no plain success: the wallet is unlocked, and says what is left.
        assert_equal(answer, {"error": (-4, UNLOCKED_BUT + NOT_FINISHED)} if "did not finish" in log else {"result": None})
        return log

    def aborted_scan(self):
        """The unlock's scan runs without the wallet's lock: getwalletinfo shows it scanning. Stopped
        by abortrescan (the GUI's cancel) it leaves the blocks to the next unlock, which finds them all."""
        node = self.node
        self.log("the unlock's scan watched and aborted midway, then run whole")
        # The scan starts from the block the wallet last stored: these blocks after it and before
        # the payment make it long enough to be seen and aborted before it.
        prepared = [self.prepare(f"aborted-{attempt}", "parent", "") for attempt in range(3)]
        for _ in range(BLOCKS_BEFORE_PAYMENT // 1000):
            node.generate(1000)
        for attempt, addresses in enumerate(prepared):
            name = f"aborted-{attempt}"
            warnings = node.rpc("loadwallet", [name], timeout=120).get("warnings", [])
            assert any(LEFT_OUT in w for w in warnings), warnings
            node.rpc("sendtoaddress", [addresses[1], 2], wallet="miner")
            paid_at = node.rpc("getblockcount") + 1
            node.generate(1)
            # The wallet has passed the payment's block, locked: only the unlock's scan can find it.
            node.rpc("syncwithvalidationinterfacequeue")

            log = self.unlock_while_watching(name, abort=True)
            scanned = re.search(r"passed while positions were left out, from block (\d+)", log)
            assert scanned and paid_at - int(scanned.group(1)) > BLOCKS_BEFORE_PAYMENT, log
            if "did not finish: they are scanned again at the next unlock" in log:
                break
            # The request met the scan after its last check: it was through, and nothing is left to scan.
            assert "Rescan completed" in log, log
            assert_equal(node.rpc("getbalance", wallet=name), 3)
            self.log("the abort came after the scan's last check; again with a new wallet")
            node.rpc("unloadwallet", [name])
        else:
            raise AssertionError("no abort reached an unlock's scan before its end")
        # Where it stopped is read from the log, not assumed: before the payment's block the payment is
        # not found yet; no stop logged means the request met the scan past its last block.
        aborted_at = re.search(r"Rescan aborted at block (\d+)", log)
        found = not aborted_at or int(aborted_at.group(1)) > paid_at
        self.log(f"the scan stopped at block {aborted_at.group(1) if aborted_at else 'past the tip'}, the payment in {paid_at}")
        assert_equal(node.rpc("getbalance", wallet=name), 3 if found else 1)

        node.rpc("walletlock", wallet=name)
        log = self.unlock_while_watching(name, abort=False)
        assert "Scanning again the blocks that passed while positions were left out" in log, log
        assert "Rescan completed" in log, log
        assert_equal(node.rpc("getbalance", wallet=name), 3)
        # Through now: neither the next unlock nor the next load scans them again.
        node.rpc("walletlock", wallet=name)
        mark = node.log_mark()
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet=name)
        assert "Scanning again" not in node.log_since(mark)
        node.rpc("unloadwallet", [name])
        assert_equal(node.rpc("loadwallet", [name]).get("warnings", []), [])
        assert_equal(node.rpc("getbalance", wallet=name), 3)
        node.rpc("unloadwallet", [name])

if __name__ == "__main__":
    WalletUnlockRescanTest().main()
