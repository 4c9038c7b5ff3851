#!/usr/bin/python3
"""A busy miner's wallet restored on a node that has not synced does not slow the sync. The miner
pays 20 times in each of 150 blocks and backs its wallet up. Control: a fresh node syncs from the
miner. Then another fresh node, at height 0 with its network off, restores the backup and syncs:
each payment is offered to its node at most once, for the whole sync, and the log stays small."""
import os
import time

from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled, wait_until
from test_framework.wallet_coins import FALLBACK

BLOCKS = 150
PAYMENTS_PER_BLOCK = 20
LOG_LIMIT = 1_000_000


class WalletRestoreBusyMinerTest(FunctionalTest):
    def run_test(self):
        miner = self.add_node(FALLBACK, name="m")
        miner.start_and_wait()
        miner.rpc("createwallet", ["w"])
        miner.generate(110, miner.rpc("getnewaddress", wallet="w"))
        payout = miner.rpc("getnewaddress", wallet="w")
        for _ in range(BLOCKS):
            for _ in range(PAYMENTS_PER_BLOCK):
                miner.rpc("sendtoaddress", [OP_TRUE_ADDRESS, 0.001], wallet="w")
            miner.generate(1, payout)
        backup = os.path.join(self.tmpdir, "w.bak")
        miner.rpc("backupwallet", [backup], wallet="w")
        self.tip = miner.rpc("getblockcount")
        self.connect = f"-connect=127.0.0.1:{miner.p2p_port}"

        control, control_log = self.sync("control", restore=None)
        restored, restored_log = self.sync("restored", restore=backup)
        self.log(f"sync: control {control:.2f} s, with the restored wallet {restored:.2f} s ({restored / control:.1f}x); "
                 f"logs {control_log} and {restored_log} bytes; {self.submissions} submissions")
        assert restored_log < LOG_LIMIT, f"the log of the sync with the restored wallet: {restored_log} bytes"
        records = BLOCKS * PAYMENTS_PER_BLOCK
        # Once at the restore, when the node has none of their inputs, and never again.
        assert self.submissions <= records, f"{self.submissions} submissions of {records} records"
        # Loose: the figures above are the measure; this catches a sync slowed many times over.
        assert restored < max(3 * control, control + scaled(10)), f"{restored:.2f} s against {control:.2f} s"
        assert_equal(miner.stop()[0], 0)

    def sync(self, name, restore):
        node = self.add_node(FALLBACK, name=name)
        node.start_and_wait([self.connect, "-networkactive=0"])
        assert_equal(node.rpc("getblockcount"), 0, f"{name} starts at height 0")
        if restore:
            node.rpc("restorewallet", ["w", restore])
        since = time.monotonic()
        node.rpc("setnetworkactive", [True])
        wait_until(lambda: node.rpc("getblockcount") == self.tip, 120, f"{name} synced")
        self.log(f"{name}: the node's blocks synced in {time.monotonic() - since:.2f} s")
        if restore:
            node.rpc("syncwithvalidationinterfacequeue")
            wait_until(lambda: node.rpc("getwalletinfo", wallet="w")["lastprocessedblock"]["height"] == self.tip, 60, "the wallet synced")
        seconds = time.monotonic() - since
        if restore:
            self.submissions = node.log_text().count("Submitting wtx ")
            unconfirmed = [t for t in node.rpc("listtransactions", ["*", 100000], wallet="w") if t["confirmations"] < 1]
            assert_equal(unconfirmed, [], "every payment confirmed")
        assert_equal(node.stop()[0], 0)
        return seconds, os.path.getsize(node.debug_log_path)


if __name__ == "__main__":
    WalletRestoreBusyMinerTest().main()
