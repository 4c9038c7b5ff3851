#!/usr/bin/python3
"""A miner's wallet loaded while the chain is being rebuilt never calls its intact file damaged: 100
loads beside a loop of invalidateblock and reconsiderblock on its last block, then loads during a
-reindex, answer no "Error reading ... Rescanning wallet." warning and start no full rescan beside the
roll-backs, where every load succeeds (a scan the chain moved under goes again from the fork); once the
chain is still, the wallet's balance is the chain's count of its coins."""
import time

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.tip_rollbacks import rolling_back_the_tip
from test_framework.util import TestFailure, assert_equal, scaled, wait_until
from test_framework.wallet_coins import FALLBACK, confirmed_total, zlettins

LOADS = 100
MINED = 400
BLOCKS = 990
DAMAGED = "Transaction data may be missing or incorrect"


class WalletLoadDuringRebuildTest(FunctionalTest):
    def run_test(self):
        node = self.node = self.add_node(FALLBACK, name="n")
        node.start_and_wait()
        node.rpc("createwallet", ["M"])
        node.generate(MINED, node.rpc("getnewaddress", wallet="M"))
        node.rpc("syncwithvalidationinterfacequeue")

        self.log(f"{LOADS} loads beside invalidateblock and reconsiderblock")
        mark = node.log_mark()
        outcomes = {}
        deadline = time.monotonic() + scaled(240)
        with rolling_back_the_tip(node):
            for _ in range(LOADS):
                if time.monotonic() > deadline:
                    raise TestFailure(f"{sum(outcomes.values())} loads within the deadline")
                self.load_once(outcomes)
        self.log(f"loads: {outcomes}")
        # A scan a roll-back moved the chain under goes again from the fork.
        assert_equal(outcomes, {"loaded": LOADS}, "every load beside the roll-backs")
        self.assert_intact(mark, "beside the roll-backs", chain_whole=True)
        self.assert_balance()

        self.log("loads during -reindex")
        # Past the wallet's own blocks the node's default payout, below the height from which blocks
        # must pay an approved miner: a longer reindex to load during.
        node.generate(BLOCKS - MINED)
        node.rpc("syncwithvalidationinterfacequeue")
        node.rpc("unloadwallet", ["M"])
        assert_equal(node.stop()[0], 0)
        node.start(["-reindex"])
        node.wait_for_rpc()
        mark = node.log_mark()
        outcomes = {}
        deadline = time.monotonic() + scaled(240)
        while node.rpc("getblockchaininfo")["blocks"] < BLOCKS or not outcomes:
            if time.monotonic() > deadline:
                raise TestFailure("the reindex did not end within the deadline")
            self.load_once(outcomes)
        self.log(f"loads: {outcomes}")
        self.assert_intact(mark, "during the reindex")
        node.rpc("syncwithvalidationinterfacequeue")
        self.assert_balance()
        assert_equal(node.stop()[0], 0)

    def load_once(self, outcomes):
        node = self.node
        if "M" in node.rpc("listwallets"):
            node.rpc("unloadwallet", ["M"])
        try:
            answer = node.rpc("loadwallet", ["M"], timeout=scaled(60))
        except RPCError as e:
            # A scan the chain moved under is given up; the file is unchanged by it.
            outcomes[e.message] = outcomes.get(e.message, 0) + 1
            assert_equal(node.rpc("listwallets"), [], "nothing left of a failed load")
            return
        for warning in answer.get("warnings", []):
            if DAMAGED in warning:
                raise TestFailure(f"an intact file called damaged: {warning}")
        outcomes["loaded"] = outcomes.get("loaded", 0) + 1

    def assert_intact(self, mark, when, chain_whole=False):
        log = self.node.log_since(mark)
        assert_equal(DAMAGED in log, False, f"no damage warning {when}")
        assert_equal("stored as inactive is in the chain" in log, False, f"no coinbase taken for damaged {when}")
        # During a reindex the stored best block's fork with the chain may well be the first block.
        if chain_whole:
            assert_equal("(from block 0)" in log, False, f"no full rescan {when}")

    def assert_balance(self):
        node = self.node
        if "M" not in node.rpc("listwallets"):
            wait_until(lambda: self.loaded(), 60, "a load once the chain is still")
        node.rpc("syncwithvalidationinterfacequeue")
        mine = node.rpc("getbalances", wallet="M")["mine"]
        total = zlettins(mine["trusted"]) + zlettins(mine["immature"]) + zlettins(mine["untrusted_pending"])
        assert_equal(total, confirmed_total(node, "M"), "the balance against the chain")

    def loaded(self):
        try:
            self.node.rpc("loadwallet", ["M"])
            return True
        except RPCError:
            return False


if __name__ == "__main__":
    WalletLoadDuringRebuildTest().main()
