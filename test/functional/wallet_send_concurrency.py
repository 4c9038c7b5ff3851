#!/usr/bin/python3
"""Concurrent payments on one wallet of a regtest node. Eight clients paying at once with send from
a wallet of a hundred confirmed coins: every payment acknowledged is in the pool and confirms in the
next block; none spends a coin another acknowledged payment spends. Then the wallet's payments
beside raw transactions the same wallet funds and signs, sent by sendrawtransaction: a raw
transaction can enter the pool between a payment's funding and its commit, with the same coin.
Every acknowledged transaction, raw or not, is in the pool; every refusal is -26, and a refused
payment is left abandoned in the wallet."""
import time

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, run_together, scaled

CLIENTS = 8
CALLS = 40
CROSS_COINS = 20
CROSS_CALLS = 30
CROSS_ROUNDS = 3
RPC_VERIFY_REJECTED = -26


class WalletSendConcurrencyTest(FunctionalTest):
    def run_test(self):
        # Every payment here pays the same fee for the same size, so no one replaces another.
        node = self.add_node(["-rpcthreads=16", "-fallbackfee=0.0002"])
        self.node = node
        node.start_and_wait()
        node.rpc("createwallet", ["miner"])
        node.rpc("createwallet", ["w"])
        node.generate(103, node.rpc("getnewaddress", wallet="miner"))
        self.destination = node.rpc("getnewaddress", wallet="miner")
        self.test_sends()
        self.test_sends_beside_raw_transactions()

    def fund(self, wallet, count):
        coins = {self.node.rpc("getnewaddress", wallet=wallet): 1 for _ in range(count)}
        self.node.rpc("sendmany", ["", coins], wallet="miner")
        self.node.generate(1)
        assert_equal(len(self.node.rpc("listunspent", wallet=wallet)), count)

    def test_sends(self):
        node = self.node
        self.fund("w", 100)
        self.log(f"{CLIENTS} clients, {CALLS} send calls each, at once")
        results = [[] for _ in range(CLIENTS)]

        def client(index):
            for _ in range(CALLS):
                results[index].append(node.rpc("send", {"outputs": {self.destination: 0.01}}, timeout=120.0, wallet="w"))

        started = time.monotonic()
        failures = run_together([lambda i=i: client(i) for i in range(CLIENTS)], started + scaled(120))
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

    def test_sends_beside_raw_transactions(self):
        node = self.node
        node.rpc("createwallet", ["x"])
        self.fund("x", CROSS_COINS)
        # The refused payments of the rounds before: conflicted by the block holding their rivals.
        self.abandoned = set()
        refused_payments = 0
        for round_number in range(CROSS_ROUNDS):
            refused_payments += self.cross_path_round(round_number)
        self.log(f"{refused_payments} wallet payments refused as pool conflicts in {CROSS_ROUNDS} rounds")

    def cross_path_round(self, round_number):
        """Half the clients fund, sign and send raw transactions, half alternate send and
        sendtoaddress; the number of payments refused."""
        node = self.node
        acknowledged = []
        refused = []

        def answer(kind, call):
            try:
                acknowledged.append((kind, call()))
            except RPCError as e:
                refused.append((kind, e.code, e.message))

        def raw_client():
            for _ in range(CROSS_CALLS):
                unfunded = node.rpc("createrawtransaction", [[], {self.destination: 0.01}])
                funded = node.rpc("fundrawtransaction", [unfunded], timeout=120.0, wallet="x")["hex"]
                signed = node.rpc("signrawtransactionwithwallet", [funded], timeout=120.0, wallet="x")
                assert_equal(signed["complete"], True, "signed raw transaction")
                answer("sendrawtransaction", lambda: node.rpc("sendrawtransaction", [signed["hex"]], timeout=120.0))

        def payment_client(index):
            for call in range(CROSS_CALLS):
                if (index + call) % 2:
                    answer("send", lambda: node.rpc("send", {"outputs": {self.destination: 0.01}}, timeout=120.0, wallet="x")["txid"])
                else:
                    answer("sendtoaddress", lambda: node.rpc("sendtoaddress", [self.destination, 0.01], timeout=120.0, wallet="x"))

        half = CLIENTS // 2
        bodies = [raw_client for _ in range(half)] + [lambda i=i: payment_client(i) for i in range(half)]
        started = time.monotonic()
        failures = run_together(bodies, started + scaled(120))
        if failures:
            raise TestFailure(f"round {round_number}: {len(failures)} clients failed, first: {failures[0]}")
        assert_equal(len(acknowledged) + len(refused), CLIENTS * CROSS_CALLS, "every call answered")
        assert_equal([r for r in refused if r[1] != RPC_VERIFY_REJECTED], [], "every refusal is -26")
        payments_refused = sum(1 for kind, _, _ in refused if kind != "sendrawtransaction")
        self.log(f"round {round_number}: {len(acknowledged)} acknowledged, {payments_refused} payments and "
                 f"{len(refused) - payments_refused} raw transactions refused, {time.monotonic() - started:.1f} s")

        txids = {txid for _, txid in acknowledged}
        assert_equal(len(txids), len(acknowledged), "every acknowledgement is its own transaction")
        pool = set(node.rpc("getrawmempool"))
        assert_equal(txids - pool, set(), f"round {round_number}: every acknowledged transaction is in the pool")
        # Beside the pooled ones, the wallet's new records are exactly the refused payments, abandoned
        # (a block holding their rivals marks them conflicted, so this is looked at before the block).
        node.rpc("syncwithvalidationinterfacequeue")
        records = {entry["txid"]: entry for entry in node.rpc("listtransactions", ["*", 100000], wallet="x") if entry["category"] == "send"}
        left = {txid: entry for txid, entry in records.items() if entry["confirmations"] == 0 and txid not in pool and txid not in self.abandoned}
        assert_equal(len(left), payments_refused, f"round {round_number}: records outside the pool are the refused payments")
        assert_equal([txid for txid, entry in left.items() if not entry["abandoned"]], [], f"round {round_number}: refused payments abandoned")
        self.abandoned |= set(left)
        block = node.generate(1)[0]
        assert_equal(txids - set(node.rpc("getblock", [block])["tx"]), set(), f"round {round_number}: every acknowledged one confirms")
        return payments_refused


if __name__ == "__main__":
    WalletSendConcurrencyTest().main()
