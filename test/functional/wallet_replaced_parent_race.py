#!/usr/bin/python3
"""Wallet payments racing replacements sent from outside the wallet, on a regtest node. One client
alternates send and sendtoaddress from a wallet of four coins, so payments chain on their own
unconfirmed change, while another bumps the newest payment with psbtbumpfee, walletprocesspsbt and
sendrawtransaction: a payment can be built on the change of a parent the pool has just replaced.
Then bumpfee of a payment racing sendrawtransaction of a PSBT bump of the same payment. In every
round, with its own seed: every acknowledged txid entered the pool (it is there, or the pool's log
shows a replacement taking it out), and every refused payment or bumpfee is -26."""
import random
import re
import threading
import time

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, run_together, scaled

RPC_VERIFY_REJECTED = -26
CHAIN_ROUNDS = 4
CHAIN_CALLS = 30
BUMP_ROUNDS = 24
REPLACED = re.compile(r"replacing mempool tx ([0-9a-f]{64})")


class WalletReplacedParentRaceTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcthreads=8", "-fallbackfee=0.0002", "-debug=mempool"])
        self.node = node
        node.start_and_wait()
        node.rpc("createwallet", ["miner"])
        node.rpc("createwallet", ["w"])
        node.generate(103, node.rpc("getnewaddress", wallet="miner"))
        self.destination = node.rpc("getnewaddress", wallet="miner")
        self.fund(4)
        refused = sum(self.chain_round(seed) for seed in range(CHAIN_ROUNDS))
        self.log(f"{refused} payments refused as built on a replaced parent in {CHAIN_ROUNDS} rounds")
        outcomes = [self.bump_round(seed) for seed in range(BUMP_ROUNDS)]
        self.log(f"bumpfee against a raw bump: {outcomes.count('bumpfee')} bumpfee acknowledged, "
                 f"{outcomes.count('refused')} refused, {outcomes.count('both')} both in turn")

    def fund(self, count):
        self.node.rpc("sendmany", ["", {self.node.rpc("getnewaddress", wallet="w"): 1 for _ in range(count)}], wallet="miner")
        self.node.generate(1)

    def call(self, method, params, wallet=None):
        return self.node.rpc(method, params, timeout=scaled(60), wallet=wallet)

    def replaced_in_log(self):
        return set(REPLACED.findall(self.node.log_text()))

    def check_acknowledged(self, acknowledged, what):
        """Each acknowledged txid is in the pool, or the pool replaced it (or took it along) later."""
        self.node.rpc("syncwithvalidationinterfacequeue")
        pool = set(self.node.rpc("getrawmempool"))
        missing = [txid for txid in acknowledged if txid not in pool and txid not in self.replaced_in_log()]
        assert_equal(missing, [], f"{what}: acknowledged transactions the pool never held")

    def chain_round(self, seed):
        rng = random.Random(seed)
        payments = []  # acknowledged payment txids, newest last
        refusals = []
        raw_acknowledged = []
        done = threading.Event()
        lock = threading.Lock()

        def payer():
            try:
                for call in range(CHAIN_CALLS):
                    try:
                        if (seed + call) % 2:
                            txid = self.call("send", [{self.destination: 0.01}], wallet="w")["txid"]
                        else:
                            txid = self.call("sendtoaddress", [self.destination, 0.01], wallet="w")
                        with lock:
                            payments.append(txid)
                    except RPCError as e:
                        refusals.append((e.code, e.message))
            finally:
                done.set()

        def bumper():
            bumped = set()
            while not done.is_set():
                with lock:
                    newest = payments[-1] if payments else None
                if newest is None or newest in bumped:
                    time.sleep(0.001)
                    continue
                bumped.add(newest)
                time.sleep(rng.uniform(0, 0.01))
                try:
                    psbt = self.call("psbtbumpfee", [newest], wallet="w")["psbt"]
                    signed = self.call("walletprocesspsbt", [psbt], wallet="w")
                    raw_acknowledged.append(self.call("sendrawtransaction", [signed["hex"]]))
                except RPCError:
                    pass  # a payment already spent or replaced: the bumper's own loss

        started = time.monotonic()
        failures = run_together([payer, bumper], started + scaled(60))
        if failures:
            raise TestFailure(f"chain round {seed}: {failures[0]}")
        assert_equal([r for r in refusals if r[0] != RPC_VERIFY_REJECTED], [], f"chain round {seed}: every refusal is -26")
        self.check_acknowledged(payments + raw_acknowledged, f"chain round {seed}")
        self.log(f"chain round {seed}: {len(payments)} payments, {len(refusals)} refused, {len(raw_acknowledged)} raw bumps, "
                 f"{time.monotonic() - started:.1f} s")
        self.node.generate(1)
        return len(refusals)

    def bump_round(self, seed):
        rng = random.Random(1000 + seed)
        original = self.call("sendtoaddress", [self.destination, 0.01], wallet="w")
        psbt = self.call("psbtbumpfee", [original], wallet="w")["psbt"]
        raw = self.call("walletprocesspsbt", [psbt], wallet="w")["hex"]
        answers = {}
        delay = rng.uniform(0, 0.03)

        def bump():
            try:
                answers["bumpfee"] = self.call("bumpfee", [original], wallet="w")["txid"]
            except RPCError as e:
                answers["bumpfee"] = e

        def send_raw():
            time.sleep(delay)
            try:
                answers["raw"] = self.call("sendrawtransaction", [raw])
            except RPCError as e:
                answers["raw"] = e

        failures = run_together([bump, send_raw], time.monotonic() + scaled(60))
        if failures:
            raise TestFailure(f"bump round {seed}: {failures[0]}")
        bumped = answers["bumpfee"]
        if isinstance(bumped, RPCError):
            assert_equal(bumped.code, RPC_VERIFY_REJECTED, f"bump round {seed}: a refused bumpfee ({bumped.message})")
            outcome = "refused"
        else:
            self.check_acknowledged([bumped], f"bump round {seed}")
            outcome = "bumpfee" if isinstance(answers["raw"], RPCError) else "both"
        if not isinstance(answers["raw"], RPCError):
            self.check_acknowledged([answers["raw"]], f"bump round {seed}")
        self.node.generate(1)
        return outcome


if __name__ == "__main__":
    WalletReplacedParentRaceTest().main()
