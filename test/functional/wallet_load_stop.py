#!/usr/bin/python3
"""stop while loadwallet reads a wallet of 160,000 stored positions: the node exits cleanly within
10 s, saying the load stopped, without changing a record of the wallet; the next start loads it
whole (its last position is the wallet's own, its descriptors and key pool as before)."""
import os
import sqlite3
import threading
import time

from test_framework.node import HTTPStatusError, RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in

KEYPOOL = 20000
# One core makes the load last seconds, so that stop comes while it runs.
ONE_CPU = max(os.sched_getaffinity(0))


def records(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return sorted(db.execute("SELECT key, value FROM main"))
    finally:
        db.close()


class WalletLoadStopTest(FunctionalTest):
    def run_test(self):
        node = self.add_node([f"-keypool={KEYPOOL}"])
        node.start_and_wait()
        node.rpc("createwallet", ["big"], timeout=600)
        receiving = [d["desc"] for d in node.rpc("listdescriptors", wallet="big")["descriptors"]
                     if d["active"] and not d["internal"] and d["desc"].startswith("tr(")][0]
        last = node.rpc("deriveaddresses", [receiving, [KEYPOOL - 1, KEYPOOL - 1]])[0]
        descriptors = node.rpc("listdescriptors", wallet="big")
        info = node.rpc("getwalletinfo", wallet="big")
        node.rpc("unloadwallet", ["big"])
        wallet_file = os.path.join(node.net_dir, "wallets", "big", "wallet.dat")
        stored = records(wallet_file)

        assert_equal(node.stop()[0], 0)
        node.start_and_wait(preexec_fn=lambda: os.sched_setaffinity(0, {ONE_CPU}))
        outcome = {}

        def load():
            try:
                outcome["answer"] = node.call("loadwallet", ["big"], timeout=300)
            except (ConnectionError, OSError, HTTPStatusError, RPCError) as e:
                outcome["error"] = e

        mark = node.log_mark()
        loader = threading.Thread(target=load)
        loader.start()
        node.wait_for_log("[big] Last client version", mark, timeout=60)
        started = time.monotonic()
        assert_equal(node.rpc("stop"), "Zeltar Core stopping")
        assert_equal(node.wait_for_exit(timeout=60), 0)
        took = time.monotonic() - started
        if took > 10:
            raise TestFailure(f"exit took {took:.1f} s")
        loader.join(timeout=30)
        if loader.is_alive():
            raise TestFailure("the loadwallet call never ended")
        if "answer" in outcome:
            raise TestFailure(f"the load ended before stop: {outcome['answer']}")
        log = node.log_since(mark)
        assert_in("[big] Loading stopped: the node is shutting down", log)
        assert "Wallet completed loading" not in log, log
        if records(wallet_file) != stored:
            raise TestFailure("the stopped load changed the wallet's records")

        node.start_and_wait()
        node.rpc("loadwallet", ["big"], timeout=300)
        assert_equal(node.rpc("getaddressinfo", [last], wallet="big")["ismine"], True)
        assert_equal(node.rpc("listdescriptors", wallet="big"), descriptors)
        assert_equal(node.rpc("getwalletinfo", wallet="big")["keypoolsize"], info["keypoolsize"])
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    WalletLoadStopTest().main()
