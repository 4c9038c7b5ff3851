#!/usr/bin/python3
"""A payment whose parent a block disconnection puts back in the pool while the payment is built,
on a regtest node: the wallet pays itself 9 ZLT at 1 zlet/vB as P, P is mined in block X, and a
5 ZLT payment at 50 zlet/vB (sendtoaddress, or send without a lock time), or a sendall of P's coin
without a lock time, starts while invalidateblock X runs. In every round, with its own seed and
bounded in time: when the payment spends P's coin and entered the pool after P came back, P and
the payment together pay at least 50 zlet/vB; whenever it enters, it pays at least that for what
it brings along, and it confirms. The disconnection starts at a random point of the time the
payment's method took last.
The wallet's thousands of small coins make the build take long enough for the block to leave in it."""
import random
import re
import time

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, free_port, run_together, scaled

ROUNDS = 12
SMALL_COINS = 2000
ASKED_RATE = 50  # zlet/vB
KINDS = ("sendtoaddress", "send", "sendall")
ACCEPTED = "Publish hashtx mempool acceptance {}"


def zlettins(amount):
    return round(float(amount) * 100_000_000)


class WalletReorgParentFeeTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcthreads=8", "-fallbackfee=0.0002", "-debug=zmq", f"-zmqpubsequence=tcp://127.0.0.1:{free_port()}"])
        self.node = node
        node.start_and_wait()
        node.rpc("createwallet", ["miner"])
        node.generate(110, node.rpc("getnewaddress", wallet="miner"))
        node.rpc("createwallet", ["f"])
        self.destination = node.rpc("getnewaddress", wallet="miner")
        # Addresses of the wallet's receiving descriptors, all within its key pool.
        descriptors = [d["desc"] for d in node.rpc("listdescriptors", wallet="f")["descriptors"]
                       if not d["internal"] and d["desc"].startswith(("wpkh(", "tr("))]
        addresses = [a for desc in descriptors for a in node.rpc("deriveaddresses", [desc, [0, SMALL_COINS // len(descriptors) - 1]])]
        for at in range(0, len(addresses), 500):
            node.rpc("sendmany", ["", {a: 0.001 for a in addresses[at:at + 500]}], timeout=scaled(120), wallet="miner")
        node.generate(1)
        assert_equal(len(node.rpc("listunspent", wallet="f")), SMALL_COINS, "small coins")
        started = time.monotonic()
        node.rpc("sendtoaddress", {"address": self.destination, "amount": 0.001, "fee_rate": ASKED_RATE}, timeout=scaled(120), wallet="f")
        self.build_time = time.monotonic() - started
        self.log(f"a payment from {SMALL_COINS} small coins takes {self.build_time * 1000:.0f} ms")
        self.durations = {kind: self.build_time for kind in KINDS}
        node.generate(1)

        outcomes = {"after": 0, "before": 0, "pending": 0, "other coin": 0, "refused": 0}
        for seed in range(ROUNDS):
            outcomes[self.round(seed)] += 1
        self.log(f"{ROUNDS} rounds: {outcomes['after']} payments made after P came back, all with the package at "
                 f"{ASKED_RATE} zlet/vB or above; {outcomes['before']} before; {outcomes['pending']} taken after the next block; "
                 f"{outcomes['other coin']} from another coin; {outcomes['refused']} refused")

    def call(self, method, params, wallet=None):
        return self.node.rpc(method, params, timeout=scaled(120), wallet=wallet)

    def mine(self):
        """One block, to a fresh address: the block after a disconnection must not be the one disconnected."""
        return self.node.generate(1, self.call("getnewaddress", [], wallet="miner"))

    def round(self, seed):
        node = self.node
        rng = random.Random(seed)
        address = self.call("getnewaddress", [], wallet="f")
        funding = self.call("sendtoaddress", [address, 10], wallet="miner")
        self.mine()
        vout = next(o["n"] for o in self.call("decoderawtransaction", [self.call("gettransaction", [funding], wallet="f")["hex"]])["vout"]
                    if o["scriptPubKey"].get("address") == address)
        parent_address = self.call("getnewaddress", [], wallet="f")
        parent = self.call("send", {"outputs": {parent_address: 9}, "fee_rate": 1,
                                    "options": {"inputs": [{"txid": funding, "vout": vout}], "add_inputs": False}}, wallet="f")["txid"]
        parent_vout = next(o["n"] for o in self.call("decoderawtransaction", [self.call("gettransaction", [parent], wallet="f")["hex"]])["vout"]
                           if o["scriptPubKey"].get("address") == parent_address)
        block = self.mine()[0]
        node.rpc("syncwithvalidationinterfacequeue")
        mark = node.log_mark()
        kind = KINDS[seed % len(KINDS)]
        delay = rng.uniform(0, self.durations[kind])
        answers = {}

        def pay():
            # send and sendall without a lock time from the wallet's tip, which a disconnection can
            # leave above the node's; sendall sweeps P's coin alone.
            started = time.monotonic()
            try:
                if kind == "send":
                    answers["payment"] = self.call("send", {"outputs": {self.destination: 5}, "fee_rate": ASKED_RATE,
                                                            "options": {"locktime": 0}}, wallet="f")["txid"]
                elif kind == "sendall":
                    answers["payment"] = self.call("sendall", {"recipients": [self.destination], "fee_rate": ASKED_RATE,
                                                               "options": {"inputs": [{"txid": parent, "vout": parent_vout}], "locktime": 0}},
                                                   wallet="f")["txid"]
                else:
                    answers["payment"] = self.call("sendtoaddress", {"address": self.destination, "amount": 5, "fee_rate": ASKED_RATE}, wallet="f")
            except RPCError as e:
                answers["payment"] = e
            self.durations[kind] = time.monotonic() - started

        def disconnect():
            time.sleep(delay)
            node.rpc("invalidateblock", [block])

        failures = run_together([pay, disconnect], time.monotonic() + scaled(120))
        if failures:
            raise TestFailure(f"round {seed}: {failures[0]}")
        node.rpc("syncwithvalidationinterfacequeue")
        payment = answers["payment"]
        if isinstance(payment, RPCError):
            self.log(f"round {seed}: refused, {payment.code}: {payment.message}")
            self.mine()
            return "refused"
        log = node.log_since(mark)
        back, entered = log.rfind(ACCEPTED.format(parent)), log.find(ACCEPTED.format(payment))
        assert_equal(back >= 0, True, f"round {seed}: P back in the pool")
        spent = {vin["txid"] for vin in self.call("decoderawtransaction", [self.call("gettransaction", [payment], wallet="f")["hex"]])["vin"]}
        if entered < 0:
            # Its lock time, from the tip the wallet knew, is above the node's: the pool takes it
            # after the next block, which confirms P.
            outcome = "pending"
        elif parent not in spent:
            outcome = "other coin"
        elif entered < back:
            outcome = "before"
        else:
            entry = self.call("getmempoolentry", [payment])
            package_rate = zlettins(entry["fees"]["ancestor"]) / entry["ancestorsize"]
            assert package_rate >= ASKED_RATE, f"round {seed}: P and the payment together at {package_rate:.2f} zlet/vB"
            outcome = "after"
        self.mine()
        node.rpc("syncwithvalidationinterfacequeue")
        if payment in self.call("getrawmempool", []):
            entry = self.call("getmempoolentry", [payment])
            own_rate = zlettins(entry["fees"]["ancestor"]) / entry["ancestorsize"]
            assert own_rate >= ASKED_RATE, f"round {seed}: the payment after the next block at {own_rate:.2f} zlet/vB"
            self.mine()
        assert self.call("gettransaction", [payment], wallet="f")["confirmations"] >= 1, f"round {seed}: the payment confirms"
        self.log(f"round {seed}: {kind} {outcome}, invalidateblock {delay * 1000:.0f} ms in")
        return outcome


if __name__ == "__main__":
    WalletReorgParentFeeTest().main()
