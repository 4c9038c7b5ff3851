#!/usr/bin/python3
"""A wallet restored from a backup made before its first block catches up with the chain in a scan
that commits each block's records together with the progress it saves. Killed with SIGKILL at
moments of that scan, the wallet loads again, scans on from the best block it stored and holds every
record and the balance of the wallet it was copied from, as a restore that was not killed does.

Restored instead into a node at height 0 that then syncs the chain, the copy catches up from the
block notifications, whose commits wait for later blocks' while more are queued. Such a wallet
answers its balances as of the block it names; a backup made during the catch-up holds every record
up to at least the block the wallet had processed when it was asked; and killed at moments of the
sync, the node starts again, the wallet scans on from the best block it stored, and once synced it
holds what the wallet it was copied from holds and hands out no address it handed out before the kill."""
import os
import random
import re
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

        self.source = node
        self.totals = self.totals_by_height(node)
        tip = node.rpc("getblockcount")
        self.catch_up("follower_ref", kill_height=None)
        for run in range(KILLS):
            self.catch_up(f"follower{run}", kill_height=rng.randrange(1, tip))

    def holdings(self, node, wallet):
        """(every record's txid and its block, the balances) as the wallet answers them."""
        records = sorted((tx["txid"], tx.get("blockhash"), tx["category"], tx["amount"])
                         for tx in node.rpc("listtransactions", ["*", 100000, 0, True], wallet=wallet))
        balances = node.rpc("getbalances", wallet=wallet)["mine"]
        return records, balances

    def totals_by_height(self, node):
        """What the wallet holds (all its balances together) once it has processed each height."""
        change = {}
        for entry in node.rpc("listtransactions", ["*", 100000, 0, True], wallet="w"):
            delta = round(entry["amount"] + entry.get("fee", 0) * (entry["category"] == "send"), 8)
            change[entry["blockheight"]] = round(change.get(entry["blockheight"], 0) + delta, 8)
        totals, total = [], 0
        for height in range(node.rpc("getblockcount") + 1):
            total = round(total + change.get(height, 0), 8)
            totals.append(total)
        return totals

    def check_answers_as_of_its_block(self, node):
        """One answer names the block it is as of: what it tells is what the wallet held there."""
        answer = node.rpc("getbalances", wallet="copy")
        mine = answer["mine"]
        held = round(mine["trusted"] + mine["untrusted_pending"] + mine["immature"], 8)
        assert_equal(held, self.totals[answer["lastprocessedblock"]["height"]])
        return answer["lastprocessedblock"]["height"]

    def catch_up(self, name, kill_height):
        """A fresh node holding the copy at height 0 syncs from the source; killed once its chain
        reaches kill_height, unless that is None."""
        node = self.add_node(CHAIN_ARGS + ["-connect=0", "-debug=walletdb"], name=name)
        node.start_and_wait()
        assert_equal(node.rpc("restorewallet", ["copy", self.backup, True])["name"], "copy")
        tip = self.source.rpc("getblockcount")
        started = time.monotonic()
        mark = node.log_mark()
        node.rpc("addnode", [f"127.0.0.1:{self.source.p2p_port}", "onetry"])
        if kill_height is None:
            # Answers during the catch-up, and a backup taken in it that is whole on its own.
            heights = []
            backup = None
            while node.rpc("getblockcount") < tip or not heights or heights[-1] < tip:
                assert time.monotonic() < started + SCAN_TIMEOUT, "the catch-up did not end"
                heights.append(self.check_answers_as_of_its_block(node))
                if heights[-1] >= tip // 2 and backup is None:
                    processed = node.rpc("getwalletinfo", wallet="copy")["lastprocessedblock"]["height"]
                    backup = os.path.join(self.tmpdir, "mid_catch_up.bak")
                    node.rpc("backupwallet", [backup], wallet="copy")
                    self.log(f"backed up with block {processed} of {tip} processed")
            node.rpc("syncwithvalidationinterfacequeue")
            self.log(f"balances as of heights {heights[:3]} … {heights[-3:]} ({len(heights)} answers)")
            assert "One commit for the writes of" in node.log_since(mark)
            assert_equal(self.holdings(node, "copy"), self.expected)
            # Restored, the backup scans from a block no earlier than the one processed before it was asked.
            restore_mark = node.log_mark()
            assert_equal(node.rpc("restorewallet", ["from_backup", backup], timeout=SCAN_TIMEOUT)["name"], "from_backup")
            rescan = re.search(r"\[from_backup\] Rescanning last \d+ blocks \(from block (\d+)\)", node.log_since(restore_mark))
            if rescan:
                assert int(rescan.group(1)) >= processed, (rescan.group(1), processed)
            assert_equal(self.holdings(node, "from_backup"), self.expected)
            node.stop()
            return
        # Addresses asked for while the wallet catches up commit what waits; none is handed out again.
        handed_out = set()

        def hand_out():
            handed_out.add(node.rpc("getnewaddress", wallet="copy"))
            handed_out.add(node.rpc("getrawchangeaddress", wallet="copy"))
            return node.rpc("getblockcount") >= kill_height
        wait_until(hand_out, SCAN_TIMEOUT, "the sync up to the kill")
        assert_equal(node.kill(), -9)
        killed_at = node.log_tip(mark)
        node.start_and_wait()
        self.check_answers_as_of_its_block(node)
        node.rpc("addnode", [f"127.0.0.1:{self.source.p2p_port}", "onetry"])
        wait_until(lambda: node.rpc("getblockcount") == tip, SCAN_TIMEOUT, "the sync after the kill")
        node.rpc("syncwithvalidationinterfacequeue")
        self.log(f"{name}: killed at {killed_at[1] if killed_at else 0} of {tip}, {len(handed_out)} addresses handed out before")
        assert_equal(self.holdings(node, "copy"), self.expected)
        for _ in range(3):
            for method in ("getnewaddress", "getrawchangeaddress"):
                address = node.rpc(method, wallet="copy")
                assert address not in handed_out, (method, address)
                handed_out.add(address)
        node.stop()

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
