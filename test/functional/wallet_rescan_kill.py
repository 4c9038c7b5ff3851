#!/usr/bin/python3
"""A wallet restored from a backup made before its first block catches up with the chain in a scan
that commits each block's records together with the progress it saves. Killed with SIGKILL at
moments of that scan, the wallet loads again, scans on from the best block it stored and holds every
record and the balance of the wallet it was copied from, as a restore that was not killed does."""
import os
import random
import threading
import time

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until

CHAIN_ARGS = ["-testminerregistryheight=1000000", "-fallbackfee=0.0001"]
MINED = 220
PAYMENTS = 120
KILLS = 4
SCAN_TIMEOUT = 120.0


class RescanKillTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(CHAIN_ARGS)
        node.start_and_wait()
        node.rpc("createwallet", {"wallet_name": "w", "load_on_startup": True})
        self.backup = os.path.join(self.tmpdir, "w.bak")
        node.rpc("backupwallet", [self.backup], wallet="w")
        # Coinbases and payments to itself in many blocks: records the restored copy must find again.
        payout = node.rpc("getnewaddress", wallet="w")
        node.rpc("generatetoaddress", [MINED, payout], timeout=SCAN_TIMEOUT)
        for index in range(PAYMENTS):
            node.rpc("sendtoaddress", [node.rpc("getnewaddress", wallet="w"), 0.01], wallet="w")
            if index % 10 == 9:
                node.rpc("generatetoaddress", [1, payout])
        node.rpc("generatetoaddress", [1, payout])
        self.expected = self.holdings(node, "w")
        assert_equal(len(self.expected[0]) >= MINED + PAYMENTS, True)

        scan_seconds = self.restore(node, "reference")
        self.log(f"a restore of {len(self.expected[0])} records scans in {scan_seconds:.3f} s")
        rng = random.Random()
        killed_inside = 0
        for run in range(KILLS):
            killed_inside += self.kill_during_restore(node, f"copy{run}", rng.uniform(0, scan_seconds))
        self.log(f"{killed_inside} of {KILLS} kills fell inside the scan")

    def holdings(self, node, wallet):
        """(every record's txid and its block, the balances) as the wallet answers them."""
        records = sorted((tx["txid"], tx.get("blockhash"), tx["category"], tx["amount"])
                         for tx in node.rpc("listtransactions", ["*", 100000, 0, True], wallet=wallet))
        balances = node.rpc("getbalances", wallet=wallet)["mine"]
        return records, balances

    def scan_lines(self, node, name, mark):
        log = node.log_since(mark)
        return f"[{name}] Rescan started" in log, f"[{name}] Rescan completed" in log

    def restore(self, node, name):
        """A restore that is not killed; returns the seconds its scan took."""
        started = time.monotonic()
        mark = node.log_mark()
        assert_equal(node.rpc("restorewallet", [name, self.backup], timeout=SCAN_TIMEOUT), {"name": name})
        assert_equal(self.scan_lines(node, name, mark), (True, True))
        assert_equal(self.holdings(node, name), self.expected)
        node.rpc("unloadwallet", [name])
        return time.monotonic() - started

    def kill_during_restore(self, node, name, moment):
        mark = node.log_mark()
        outcome = []

        def call():
            try:
                outcome.append(node.rpc("restorewallet", [name, self.backup], timeout=SCAN_TIMEOUT))
            except (RPCError, OSError, ConnectionError) as e:
                outcome.append(e)
        caller = threading.Thread(target=call)
        caller.start()
        wait_until(lambda: self.scan_lines(node, name, mark)[0] or outcome, SCAN_TIMEOUT, "the restore's scan")
        time.sleep(moment)
        assert_equal(node.kill(), -9)
        caller.join()
        inside = not self.scan_lines(node, name, mark)[1]

        node.start_and_wait()
        mark = node.log_mark()
        assert_equal(node.rpc("loadwallet", [name], timeout=SCAN_TIMEOUT)["name"], name)
        assert_equal(self.holdings(node, name), self.expected)
        node.rpc("unloadwallet", [name])
        # The wallet it was copied from answers as before.
        assert_equal(self.holdings(node, "w"), self.expected)
        return inside


if __name__ == "__main__":
    RescanKillTest().main()
