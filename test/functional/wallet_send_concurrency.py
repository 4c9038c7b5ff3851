#!/usr/bin/python3
"""Concurrent send calls on one wallet of a regtest node: eight clients paying at once from a wallet
of a hundred confirmed coins. Every payment acknowledged is in the pool and confirms in the next
block; none spends a coin another acknowledged payment spends."""
import threading
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal

CLIENTS = 8
CALLS = 40


class WalletSendConcurrencyTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcthreads=16", "-fallbackfee=0.0002"])
        self.node = node
        node.start_and_wait()
        node.rpc("createwallet", ["miner"])
        node.rpc("createwallet", ["w"])
        node.generate(103, node.rpc("getnewaddress", wallet="miner"))
        coins = {node.rpc("getnewaddress", wallet="w"): 1 for _ in range(100)}
        node.rpc("sendmany", ["", coins], wallet="miner")
        node.generate(1)
        assert_equal(len(node.rpc("listunspent", wallet="w")), 100)

        self.log(f"{CLIENTS} clients, {CALLS} send calls each, at once")
        destination = node.rpc("getnewaddress", wallet="miner")
        results = [[] for _ in range(CLIENTS)]
        failures = []
        start = threading.Barrier(CLIENTS)

        def client(index):
            try:
                start.wait()
                for _ in range(CALLS):
                    results[index].append(node.rpc("send", {"outputs": {destination: 0.01}}, timeout=120.0, wallet="w"))
            except Exception as e:  # reported below, from the main thread
                failures.append(repr(e))

        started = time.monotonic()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.log(f"{CLIENTS * CALLS} sends took {time.monotonic() - started:.1f} s")
        if failures:
            raise TestFailure(f"{len(failures)} clients failed, first: {failures[0]}")

        answers = [answer for client_results in results for answer in client_results]
        assert_equal(len(answers), CLIENTS * CALLS)
        assert_equal(all(answer["complete"] for answer in answers), True)
        txids = {answer["txid"] for answer in answers}
        assert_equal(len(txids), CLIENTS * CALLS, "every payment is its own transaction")
        pool = set(node.rpc("getrawmempool"))
        assert_equal(txids - pool, set(), "every acknowledged payment is in the pool")
        spent = [(vin["txid"], vin["vout"]) for txid in txids for vin in node.rpc("getrawtransaction", [txid, True])["vin"]]
        assert_equal(len(spent), len(set(spent)), "no coin is spent twice")
        block = node.generate(1)[0]
        assert_equal(txids - set(node.rpc("getblock", [block])["tx"]), set(), "every payment confirms in the next block")


if __name__ == "__main__":
    WalletSendConcurrencyTest().main()
