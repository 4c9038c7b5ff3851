#!/usr/bin/python3
"""Large RPC answers and the node's resident memory: a wallet whose full listtransactions answer
is several megabytes, listed 25 times by 12 clients at once, first against one RPC thread and then
against twelve. Each worker takes memory for such an answer while it is built and sent; with
twelve workers the node must end within 150 MiB of its one-worker figure rather than keep a peak
per worker."""
import json
import threading
import time

from test_framework.mempool_util import mature_coins, spend
from test_framework.block_writer import p2wsh_anyone_can_spend_script
from test_framework.p2p_addr_inv import resident_kb
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, memory_figures_meaningful, wait_until

# Outputs to the wallet's own addresses, each a listing entry: TRANSACTIONS x OUTPUTS entries.
TRANSACTIONS = 6
OUTPUTS = 2000
ADDRESSES = 40
OUTPUT_VALUE = 10_000
FEE = 200_000
LISTINGS = 25
CLIENTS = 12
SLACK_KB = 150 * 1024


class LargeAnswerMemoryTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-fallbackfee=0.0002"])
        self.node = node
        node.start_and_wait(["-rpcthreads=1"])
        node.rpc("createwallet", ["w"])
        self.fill_wallet()
        node.stop()

        node.start_and_wait(["-rpcthreads=1", "-wallet=w"])
        one_thread_kb, size = self.listings()
        one_thread_peak_kb = resident_kb(node.process.pid, "VmHWM")
        node.stop()

        node.start_and_wait([f"-rpcthreads={CLIENTS}", "-wallet=w"])
        limit_kb = one_thread_kb + SLACK_KB
        self.listings()
        peak_kb = resident_kb(node.process.pid, "VmHWM")
        last = [0]

        def within_limit():
            last[0] = resident_kb(node.process.pid)
            return last[0] < limit_kb

        if memory_figures_meaningful():
            # The last answers are freed once sent; the bound holds from then on.
            try:
                wait_until(within_limit, timeout=20, what=f"resident memory below {limit_kb // 1024} MiB with {CLIENTS} RPC threads")
            except TestFailure as e:
                raise TestFailure(f"{e}: {last[0] // 1024} MiB, against {one_thread_kb // 1024} MiB with one") from None
        else:
            within_limit()
        self.log(f"answer of about {size / 1e6:.1f} MB; after {LISTINGS} listings: {one_thread_kb // 1024} MiB with one RPC thread, "
                 f"{last[0] // 1024} MiB with {CLIENTS}; peak {one_thread_peak_kb // 1024} and {peak_kb // 1024} MiB")
        node.stop()

    def fill_wallet(self):
        node = self.node
        coins = mature_coins(node, TRANSACTIONS)
        scripts = [bytes.fromhex(node.rpc("getaddressinfo", [node.rpc("getnewaddress", wallet="w")], wallet="w")["scriptPubKey"])
                   for _ in range(ADDRESSES)]
        for coin in coins:
            outputs = [(OUTPUT_VALUE, scripts[i % ADDRESSES]) for i in range(OUTPUTS)]
            outputs.append((coin[3] - OUTPUTS * OUTPUT_VALUE - FEE, p2wsh_anyone_can_spend_script()))
            tx = spend(coin, outputs=outputs)
            assert_equal(node.rpc("sendrawtransaction", [tx.hex()]), tx.txid_hex())
        node.generate(1)
        tip = node.rpc("getbestblockhash")
        wait_until(lambda: node.rpc("getwalletinfo", wallet="w")["lastprocessedblock"]["hash"] == tip, 60, "wallet at the tip")

    def listings(self):
        """LISTINGS full listings from CLIENTS clients at once; the resident KiB after them and the answer's size."""
        node = self.node
        remaining = list(range(LISTINGS))
        lock = threading.Lock()
        failures, sizes, entries_seen = [], set(), []

        def client():
            try:
                while True:
                    with lock:
                        if not remaining:
                            return
                        remaining.pop()
                    entries = node.rpc("listtransactions", ["*", 100000], timeout=120.0, wallet="w")
                    with lock:
                        sizes.add(len(entries))
                        entries_seen[:1] = [entries]
            except Exception as e:  # reported below, from the main thread
                failures.append(repr(e))

        started = time.monotonic()
        threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if failures:
            raise TestFailure(f"{len(failures)} clients failed, first: {failures[0]}")
        assert_equal(sizes, {TRANSACTIONS * OUTPUTS}, "every listing has every entry")
        self.log(f"{LISTINGS} listings took {time.monotonic() - started:.1f} s")
        return resident_kb(node.process.pid), len(json.dumps(entries_seen[0], separators=(",", ":")))


if __name__ == "__main__":
    LargeAnswerMemoryTest().main()
