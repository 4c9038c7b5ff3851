#!/usr/bin/python3
"""Wallet payments racing blocks that spend their coins before the wallet has heard of the blocks,
on regtest nodes. Three races, each over several seeds, each round bounded in time:
- four clients pay with sendtoaddress, send and sendmany from a wallet of twelve coins while two
  clients fund, sign and sendrawtransaction the same wallet's coins and mine a block at once;
- the same wallet open on two relaying nodes, the second paying and mining its own payments at once;
- a reorganisation that double-spends the confirmed parent of a payment while it is made.
Every acknowledged txid entered the pool (the node's published pool acceptances name it), and in
the first race it confirms with the next block; a payment refused for a spent coin is -26. Last,
bumpfee of a payment that a block mines a moment before answers -4 with the mined text, never
that an input is already spent."""
import random
import re
import time

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, free_port, run_together, scaled, wait_until

RPC_VERIFY_REJECTED = -26
RPC_WALLET_ERROR = -4
RPC_WALLET_INSUFFICIENT_FUNDS = -6
# Refusals a payment may meet here besides -26: coins all spent or pending, chains too long.
WALLET_REFUSALS = (RPC_WALLET_ERROR, RPC_WALLET_INSUFFICIENT_FUNDS)
MINED_TEXT = "Transaction has been mined, or is conflicted with a mined transaction"
ACCEPTED = re.compile(r"Publish hashtx mempool acceptance ([0-9a-f]{64})")

RAW_ROUNDS = 6
RAW_PAYMENT_CALLS = 50
RAW_CYCLES = 25
TWO_NODE_ROUNDS = 3
TWO_NODE_CALLS = 30
REORG_ROUNDS = 10
BUMP_ROUNDS = 12


def node_args():
    # The pool's acceptances, published and logged, are the record of what entered it.
    return ["-rpcthreads=16", "-fallbackfee=0.0002", "-debug=zmq", f"-zmqpubsequence=tcp://127.0.0.1:{free_port()}"]


class WalletMinedCoinRaceTest(FunctionalTest):
    def run_test(self):
        self.node = self.add_node(node_args())
        self.node.start_and_wait()
        node = self.node
        node.rpc("createwallet", ["miner"])
        node.generate(110, node.rpc("getnewaddress", wallet="miner"))
        self.destination = node.rpc("getnewaddress", wallet="miner")

        self.test_raw_transactions_and_blocks()
        self.test_wallet_open_on_two_nodes()
        self.test_reorganisation_double_spending_a_parent()
        self.test_bumpfee_of_a_payment_just_mined()

    # What the records say

    def call(self, node, method, params, wallet=None):
        return node.rpc(method, params, timeout=scaled(60), wallet=wallet)

    def fund(self, wallet, count, value=1):
        node = self.node
        self.call(node, "sendmany", ["", {self.call(node, "getnewaddress", [], wallet=wallet): value for _ in range(count)}], wallet="miner")
        node.generate(1)

    def entered_pool(self, node):
        node.rpc("syncwithvalidationinterfacequeue")
        return set(ACCEPTED.findall(node.log_text()))

    def check_acknowledged(self, node, acknowledged, what, wallet="w"):
        """Each entered the pool, or is in the chain: the same payment made by another copy of the wallet."""
        missing = sorted(set(acknowledged) - self.entered_pool(node))
        missing = [txid for txid in missing if self.call(node, "gettransaction", [txid], wallet=wallet)["confirmations"] < 1]
        assert_equal(missing, [], f"{what}: acknowledged transactions that never entered the pool")

    def check_refusals(self, refusals, what):
        odd = [r for r in refusals if r[0] != RPC_VERIFY_REJECTED and r[0] not in WALLET_REFUSALS]
        assert_equal(odd, [], f"{what}: refusals of other kinds")
        spent = [r for r in refusals if r[0] != RPC_VERIFY_REJECTED and "missingorspent" in r[1]]
        assert_equal(spent, [], f"{what}: a spent coin refused other than -26")

    def pay(self, node, rng, wallet="w"):
        """One payment of 0.01 by a method the seed picks: its txid."""
        kind = rng.choice(("sendtoaddress", "send", "sendmany"))
        if kind == "sendtoaddress":
            return self.call(node, "sendtoaddress", [self.destination, 0.01], wallet=wallet)
        if kind == "send":
            return self.call(node, "send", [{self.destination: 0.01}], wallet=wallet)["txid"]
        return self.call(node, "sendmany", ["", {self.destination: 0.01}], wallet=wallet)

    def payment_client(self, node, seed, calls, acknowledged, refusals):
        rng = random.Random(seed)
        for _ in range(calls):
            try:
                acknowledged.append(self.pay(node, rng))
            except RPCError as e:
                refusals.append((e.code, e.message))
            time.sleep(rng.uniform(0, 0.003))

    # The races

    def test_raw_transactions_and_blocks(self):
        node = self.node
        node.rpc("createwallet", ["w"])
        # Enough for every round's payments, on twelve coins.
        self.fund("w", 12, value=3)
        for seed in range(RAW_ROUNDS):
            acknowledged, refusals, raw = [], [], []

            def raw_client(index):
                rng = random.Random(1000 * seed + index)
                for _ in range(RAW_CYCLES):
                    unfunded = self.call(node, "createrawtransaction", [[], {self.destination: 0.01}])
                    try:
                        funded = self.call(node, "fundrawtransaction", [unfunded], wallet="w")["hex"]
                        signed = self.call(node, "signrawtransactionwithwallet", [funded], wallet="w")["hex"]
                        raw.append(self.call(node, "sendrawtransaction", [signed]))
                    except RPCError:
                        pass  # every coin pending, or one a payment took first: the raw client's own loss
                    time.sleep(rng.uniform(0, 0.002))
                    node.generate(1)

            bodies = [lambda i=i: self.payment_client(node, 100 * seed + i, RAW_PAYMENT_CALLS, acknowledged, refusals) for i in range(4)]
            bodies += [lambda i=i: raw_client(i) for i in range(2)]
            started = time.monotonic()
            failures = run_together(bodies, started + scaled(120))
            if failures:
                raise TestFailure(f"raw round {seed}: {failures[0]}")
            self.check_refusals(refusals, f"raw round {seed}")
            self.check_acknowledged(node, acknowledged + raw, f"raw round {seed}")
            node.generate(1)
            node.rpc("syncwithvalidationinterfacequeue")
            unconfirmed = [txid for txid in acknowledged if self.call(node, "gettransaction", [txid], wallet="w")["confirmations"] < 1]
            assert_equal(unconfirmed, [], f"raw round {seed}: acknowledged payments the next block left out")
            self.log(f"raw round {seed}: {len(acknowledged)} payments acknowledged, all confirmed; "
                     f"{sum(1 for r in refusals if r[0] == RPC_VERIFY_REJECTED)} refused -26, {len(refusals)} refused in all, "
                     f"{len(raw)} raw transactions, {time.monotonic() - started:.1f} s")

    def test_wallet_open_on_two_nodes(self):
        node = self.node
        node.rpc("createwallet", ["shared"])
        self.fund("shared", 12)
        backup = f"{self.tmpdir}/shared.bak"
        node.rpc("backupwallet", [backup], wallet="shared")
        second = self.add_node(node_args() + [f"-connect=127.0.0.1:{node.p2p_port}"])
        second.start_and_wait()
        wait_until(lambda: second.rpc("getblockcount") == node.rpc("getblockcount"), scaled(60), "the second node's chain")
        second.rpc("restorewallet", ["shared", backup])
        for seed in range(TWO_NODE_ROUNDS):
            acknowledged, refusals, own = [], [], []

            def first_node_client(index):
                rng = random.Random(200 * seed + index)
                for _ in range(TWO_NODE_CALLS):
                    try:
                        acknowledged.append(self.pay(node, rng, wallet="shared"))
                    except RPCError as e:
                        refusals.append((e.code, e.message))
                    time.sleep(rng.uniform(0, 0.003))

            def mining_client():
                rng = random.Random(300 * seed)
                for _ in range(TWO_NODE_CALLS // 2):
                    try:
                        own.append(self.call(second, "sendtoaddress", [self.destination, 0.01], wallet="shared"))
                    except RPCError as e:
                        if e.code != RPC_VERIFY_REJECTED and e.code not in WALLET_REFUSALS:
                            raise
                    second.generate(1)
                    time.sleep(rng.uniform(0, 0.01))

            bodies = [lambda i=i: first_node_client(i) for i in range(4)] + [mining_client]
            started = time.monotonic()
            failures = run_together(bodies, started + scaled(120))
            if failures:
                raise TestFailure(f"two-node round {seed}: {failures[0]}")
            self.check_refusals(refusals, f"two-node round {seed}")
            self.check_acknowledged(node, acknowledged, f"two-node round {seed}, first node", wallet="shared")
            self.check_acknowledged(second, own, f"two-node round {seed}, second node", wallet="shared")
            node.generate(1)
            wait_until(lambda: second.rpc("getbestblockhash") == node.rpc("getbestblockhash"), scaled(60), "both nodes at one tip")
            self.log(f"two-node round {seed}: {len(acknowledged)} payments acknowledged on the first node, "
                     f"{sum(1 for r in refusals if r[0] == RPC_VERIFY_REJECTED)} refused -26; {len(own)} mined on the second, "
                     f"{time.monotonic() - started:.1f} s")
        second.rpc("unloadwallet", ["shared"])
        node.rpc("unloadwallet", ["shared"])
        assert_equal(second.stop()[0], 0)

    def test_reorganisation_double_spending_a_parent(self):
        """A rival node, fed the blocks by hand, holds a copy of the wallet: it undoes the block of
        the payment's parent and mines a dearer spend of the parent's coins instead."""
        node = self.node
        node.rpc("createwallet", ["r"])
        self.fund("r", 1)
        backup = f"{self.tmpdir}/r.bak"
        node.rpc("backupwallet", [backup], wallet="r")
        rival = self.add_node(node_args())
        rival.start_and_wait()
        self.ship_blocks(node, rival)
        rival.rpc("restorewallet", ["r", backup])
        outcomes = {"acknowledged": 0, "refused": 0, "after": 0}
        for seed in range(REORG_ROUNDS):
            rng = random.Random(400 + seed)
            # Every coin of the wallet into one: the payment must spend this parent's output.
            address = self.call(node, "getnewaddress", [], wallet="r")
            parent = self.call(node, "sendall", [[address]], wallet="r")["txid"]
            block = node.generate(1)[0]
            self.ship_blocks(node, rival)
            rival.rpc("syncwithvalidationinterfacequeue")
            rival.rpc("invalidateblock", [block])
            rival.rpc("syncwithvalidationinterfacequeue")
            decoded = node.rpc("decoderawtransaction", [node.rpc("gettransaction", [parent], wallet="r")["hex"]])
            inputs = [{"txid": vin["txid"], "vout": vin["vout"]} for vin in decoded["vin"]]
            outputs = {self.call(rival, "getnewaddress", [], wallet="r"): round(float(decoded["vout"][0]["value"]) - 0.0001, 8)}
            unsigned = rival.rpc("createrawtransaction", [inputs, outputs])
            signed = self.call(rival, "signrawtransactionwithwallet", [unsigned], wallet="r")["hex"]
            replacement = rival.rpc("sendrawtransaction", [signed])
            fork = rival.generate(2)
            hexes = [rival.rpc("getblock", [h, 0]) for h in fork]
            delay = rng.uniform(0, 0.01)
            answers = {}

            def payer():
                try:
                    answers["payment"] = self.call(node, "sendtoaddress", [self.destination, 0.1], wallet="r")
                except RPCError as e:
                    answers["payment"] = e

            def reorganiser():
                time.sleep(delay)
                for hex_block in hexes:
                    node.rpc("submitblock", [hex_block])

            failures = run_together([payer, reorganiser], time.monotonic() + scaled(60))
            if failures:
                raise TestFailure(f"reorg round {seed}: {failures[0]}")
            assert_equal(node.rpc("getbestblockhash"), fork[-1], f"reorg round {seed}: the rival's chain")
            payment = answers["payment"]
            if isinstance(payment, RPCError):
                assert_equal(payment.code, RPC_VERIFY_REJECTED, f"reorg round {seed}: refused payment ({payment.message})")
                outcomes["refused"] += 1
            else:
                self.check_acknowledged(node, [payment], f"reorg round {seed}", wallet="r")
                raw = node.rpc("gettransaction", [payment], wallet="r")["hex"]
                spent = {vin["txid"] for vin in node.rpc("decoderawtransaction", [raw])["vin"]}
                outcomes["after" if replacement in spent else "acknowledged"] += 1
            node.generate(1)
            self.ship_blocks(node, rival)
        self.log(f"reorganisation, {REORG_ROUNDS} rounds: {outcomes['acknowledged']} payments made before it, "
                 f"{outcomes['after']} after it from the replacement, {outcomes['refused']} refused -26")
        assert_equal(rival.stop()[0], 0)

    def ship_blocks(self, source, target):
        """Feeds target every block of source's active chain it lacks, in order."""
        height = target.rpc("getblockcount")
        while height < source.rpc("getblockcount") and source.rpc("getblockhash", [height]) != target.rpc("getblockhash", [height]):
            height -= 1
        for h in range(height + 1, source.rpc("getblockcount") + 1):
            target.rpc("submitblock", [source.rpc("getblock", [source.rpc("getblockhash", [h]), 0])])
        assert_equal(target.rpc("getbestblockhash"), source.rpc("getbestblockhash"), "shipped chain")

    def test_bumpfee_of_a_payment_just_mined(self):
        node = self.node
        outcomes = {"bumped": 0, "mined": 0}
        for seed in range(BUMP_ROUNDS):
            rng = random.Random(500 + seed)
            original = self.call(node, "sendtoaddress", [self.destination, 0.01], wallet="w")
            delay = rng.uniform(0, 0.01)
            answers = {}

            def bump():
                try:
                    answers["bump"] = self.call(node, "bumpfee", [original], wallet="w")["txid"]
                except RPCError as e:
                    answers["bump"] = e

            def mine():
                time.sleep(delay)
                node.generate(1)

            failures = run_together([bump, mine], time.monotonic() + scaled(60))
            if failures:
                raise TestFailure(f"bump round {seed}: {failures[0]}")
            bumped = answers["bump"]
            if isinstance(bumped, RPCError):
                assert_equal((bumped.code, bumped.message), (RPC_WALLET_ERROR, MINED_TEXT), f"bump round {seed}")
                outcomes["mined"] += 1
            else:
                self.check_acknowledged(node, [bumped], f"bump round {seed}")
                outcomes["bumped"] += 1
            node.generate(1)
        self.log(f"bumpfee racing the block of its original, {BUMP_ROUNDS} rounds: {outcomes['bumped']} bumped, "
                 f"{outcomes['mined']} answered as mined")


if __name__ == "__main__":
    WalletMinedCoinRaceTest().main()
