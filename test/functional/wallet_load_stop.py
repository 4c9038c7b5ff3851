#!/usr/bin/python3
"""A stop while a large wallet loads: loaded at the start (-wallet) and cut by SIGTERM, or loaded
by loadwallet and cut by the stop call, at random moments of its load. The node ends within
seconds with exit code 0 and reports no error about the wallet, and the next start loads the
wallet whole: the same descriptors, ranges and key pool as before, its last position its own.
Last, a load made to last on one core, stopped once it has begun: the node says so, loadwallet
answers that the load stopped because the node is shutting down, and the wallet's records are as
they were."""
import os
import random
import sqlite3
import threading
import time

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, scaled

# Eight descriptors of this many positions: a load long enough for a signal to land inside it.
KEYPOOL = 20000
STARTUP_ROUNDS = 8
RPC_ROUNDS = 6
STOP_WITHIN = 15


def records(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return sorted(db.execute("SELECT key, value FROM main"))
    finally:
        db.close()


class WalletLoadStopTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        self.node = self.add_node([f"-walletdir={wallet_dir}", f"-keypool={KEYPOOL}"])
        node = self.node
        node.start_and_wait()
        node.rpc("createwallet", ["big"], timeout=300)
        receiving = [d["desc"] for d in node.rpc("listdescriptors", wallet="big")["descriptors"]
                     if d["active"] and not d["internal"] and d["desc"].startswith("tr(")][0]
        # Owned only when the load expanded the range to its end.
        self.last = node.rpc("deriveaddresses", [receiving, [KEYPOOL - 1, KEYPOOL - 1]])[0]
        node.rpc("unloadwallet", ["big"])
        started = time.monotonic()
        node.rpc("loadwallet", ["big"], timeout=300)
        load_seconds = time.monotonic() - started
        self.reference = self.contents()
        node.rpc("unloadwallet", ["big"])
        assert_equal(node.stop()[0], 0)
        start_seconds = node.start_and_wait(["-wallet=big"])
        assert_equal(node.stop()[0], 0)

        rng = random.Random()
        seed = rng.randrange(1 << 32)
        self.log(f"a load takes {load_seconds:.2f} s, a start with it {start_seconds:.2f} s; seed {seed}")
        rng.seed(seed)
        stopped_loads = 0
        for round_number in range(STARTUP_ROUNDS):
            mark = node.log_mark()
            node.start(["-wallet=big"])
            # Signals are handled from before the wallets are verified on; the load comes later.
            node.wait_for_log("Verifying wallet(s)", mark)
            time.sleep(max(0.0, node.start_time + rng.uniform(0, start_seconds) - time.monotonic()))
            stopped_loads += self.cut(lambda: node.send_signal(15), mark)
        for round_number in range(RPC_ROUNDS):
            node.start_and_wait()
            mark = node.log_mark()
            loading = threading.Thread(target=lambda: self.answer_ignored("loadwallet", ["big"]))
            loading.start()
            time.sleep(rng.uniform(0, load_seconds))
            stopped_loads += self.cut(lambda: self.answer_ignored("stop", []), mark)
            loading.join(scaled(30))
        self.log(f"{stopped_loads} of {STARTUP_ROUNDS + RPC_ROUNDS} stops landed inside a load")

        wallet_file = os.path.join(wallet_dir, "big", "wallet.dat")
        stored = records(wallet_file)
        node.start_and_wait(preexec_fn=lambda: os.sched_setaffinity(0, {max(os.sched_getaffinity(0))}))
        mark = node.log_mark()
        answers = []
        loading = threading.Thread(target=lambda: answers.append(self.answer("loadwallet", ["big"])))
        loading.start()
        node.wait_for_log("[big] Last client version", mark)
        assert_equal(self.cut(lambda: self.answer_ignored("stop", []), mark, records_of=wallet_file), 1)
        loading.join(scaled(30))
        assert_equal(self.stopped_records, stored)
        # The caller learns what the log says, not that the file failed to load.
        assert_equal(answers, [(-4, "Loading stopped: the node is shutting down")])

    def answer(self, method, params):
        """The result, or (code, message) of an error."""
        try:
            return self.node.call(method, params, timeout=120)
        except RPCError as e:
            return e.code, e.message

    def answer_ignored(self, method, params):
        try:
            self.node.call(method, params, timeout=120)
        except Exception:  # a stop cuts the answer off
            pass

    def cut(self, stop, mark, records_of=None):
        """Stops the node, checks its exit and the wallet's next load; 1 when the stop cut a load.
        With records_of, that file's records as the stop left them go to self.stopped_records."""
        node = self.node
        started = time.monotonic()
        stop()
        code = node.wait_for_exit(STOP_WITHIN)
        seconds = time.monotonic() - started
        assert_equal(code, 0, f"exit code of a stop {seconds:.2f} s long")
        assert seconds < scaled(STOP_WITHIN), seconds
        assert_not_in("Error", node.stderr)
        cut_short = "Loading stopped: the node is shutting down" in node.log_since(mark)
        if records_of:
            assert_in("[big] Loading stopped: the node is shutting down", node.log_since(mark))
            self.stopped_records = records(records_of)
        node.start_and_wait()
        if "big" not in node.rpc("listwallets"):
            node.rpc("loadwallet", ["big"], timeout=300)
        assert_equal(self.contents(), self.reference)
        assert_equal(node.rpc("getaddressinfo", [self.last], wallet="big")["ismine"], True)
        node.rpc("unloadwallet", ["big"])
        assert_equal(node.stop()[0], 0)
        node.stderr = ""
        return int(cut_short)

    def contents(self):
        """Its descriptors with their ranges and next positions, and the key pool's sizes."""
        node = self.node
        descriptors = node.rpc("listdescriptors", wallet="big")["descriptors"]
        info = node.rpc("getwalletinfo", wallet="big")
        return descriptors, info["keypoolsize"], info.get("keypoolsize_hd_internal")


if __name__ == "__main__":
    WalletLoadStopTest().main()
