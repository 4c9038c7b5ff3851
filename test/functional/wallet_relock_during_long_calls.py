#!/usr/bin/python3
"""A long call on one wallet never stalls the others. An encrypted wallet's importdescriptors
rescans a long chain; its relock falls due meanwhile, and the block mined next still reaches the
other wallet at once: its getbalance answers while the import runs. walletpassphrase during a
rescanblockchain unlocks without waiting for the scan. Each scan is ended by abortrescan."""
import threading
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled, wait_until

PASSPHRASE = "long call"
# Each block's coinbase pays the imported descriptor, so a scan stores a transaction per block:
# it outlasts the checks made during it by far, and abortrescan ends it.
BLOCKS = 2500
# An answer this late means the call waited for the scan.
PROMPT_SECONDS = 5


class WalletRelockDuringLongCallsTest(FunctionalTest):
    def run_test(self):
        # Past the registry height generated blocks would need an approved miner.
        self.node = self.add_node(["-keypool=10", f"-testminerregistryheight={BLOCKS + 100}"])
        node = self.node
        node.start_and_wait()
        node.rpc("createwallet", ["source"])
        self.descriptor = next(d["desc"] for d in node.rpc("listdescriptors", [True], wallet="source")["descriptors"]
                               if d["active"] and not d["internal"] and d["desc"].startswith("wpkh("))
        address = node.rpc("getnewaddress", ["", "bech32"], wallet="source")
        # Unloaded, so that mining is quick: no wallet stores the payments until a scan finds them.
        node.rpc("unloadwallet", ["source"])
        node.generate(BLOCKS, address, timeout=300)
        node.rpc("createwallet", {"wallet_name": "enc", "passphrase": PASSPHRASE})
        node.rpc("createwallet", ["other"])
        self.test_relock_during_an_import()
        self.test_unlock_during_a_rescan()
        assert_equal(node.stop()[0], 0)

    def start_scan(self, method, params):
        """Runs the call on its own connection; returns its thread and answer list once it scans."""
        node = self.node
        answers = []

        def run():
            try:
                answers.append(node.call(method, params, wallet="enc", timeout=600))
            except Exception as e:
                answers.append(e)
        mark = node.log_mark()
        caller = threading.Thread(target=run)
        caller.start()
        wait_until(lambda: answers or "[enc] Rescan started from block" in node.log_since(mark), 60, f"{method}'s scan under way")
        if answers:
            raise TestFailure(f"{method} answered before its scan was seen: {answers}")
        return caller, answers

    def prompt(self, what, action):
        """Runs action, which must answer within PROMPT_SECONDS while the scan still runs."""
        started = time.monotonic()
        result = action()
        elapsed = time.monotonic() - started
        if elapsed > scaled(PROMPT_SECONDS):
            raise TestFailure(f"{what} took {elapsed:.1f} s")
        if not self.node.rpc("getwalletinfo", wallet="enc")["scanning"]:
            raise TestFailure(f"the scan had ended when {what} answered after {elapsed:.1f} s: it waited for the scan")
        self.log(f"{what}: {elapsed:.2f} s during the scan")
        return result

    def end_scan(self, caller, answers):
        assert_equal(self.node.rpc("abortrescan", wallet="enc"), True)
        caller.join(scaled(60))
        if caller.is_alive():
            raise TestFailure("the scan did not end after abortrescan")
        return answers[0]

    def test_relock_during_an_import(self):
        self.log("a relock due during importdescriptors leaves the other wallet's notifications flowing")
        node = self.node
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet="enc")
        caller, answers = self.start_scan("importdescriptors", [[{"desc": self.descriptor, "timestamp": 0, "range": [0, 20]}]])
        # Due at once: the relock task runs on the scheduler thread before the block's notifications.
        node.rpc("walletpassphrase", [PASSPHRASE, 0], wallet="enc")
        node.generate(1)
        self.prompt("the other wallet's getbalance after a block", lambda: node.rpc("getbalance", wallet="other"))
        answer = self.end_scan(caller, answers)
        assert_equal((answer.code, answer.message), (-1, "Rescan aborted by user."))
        # Once the call is done, the relock still due locks the wallet.
        wait_until(lambda: node.rpc("getwalletinfo", wallet="enc")["unlocked_until"] == 0, 30, "the relock after the import")
        assert_equal(node.rpc_error("signmessage", [node.rpc("getnewaddress", ["", "legacy"], wallet="enc"), "x"], wallet="enc")[0], -13)

    def test_unlock_during_a_rescan(self):
        self.log("walletpassphrase during rescanblockchain unlocks without waiting for the scan")
        node = self.node
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet="enc")
        caller, answers = self.start_scan("rescanblockchain", [])
        before = time.time()
        self.prompt("walletpassphrase", lambda: node.rpc("walletpassphrase", [PASSPHRASE, 1200], wallet="enc"))
        assert node.rpc("getwalletinfo", wallet="enc")["unlocked_until"] >= int(before) + 1200
        answer = self.end_scan(caller, answers)
        assert_equal((answer.code, answer.message), (-1, "Rescan aborted."))
        node.rpc("walletlock", wallet="enc")


if __name__ == "__main__":
    WalletRelockDuringLongCallsTest().main()
