#!/usr/bin/python3
"""A miner's wallet loaded and unloaded over and over while another thread takes the top blocks off
the chain and puts them back: the disconnections queued before a load read the tip reach the new
wallet too. After each round the wallet holds every coinbase the chain holds, none of them given up,
and its balance is the coin set's total on its descriptors; so after a reload and a restart."""
import time

from test_framework.test_case import FunctionalTest
from test_framework.tip_rollbacks import rolling_back_the_tip
from test_framework.util import TestFailure, assert_equal, scaled
from test_framework.wallet_coins import FALLBACK, confirmed_total, zlettins

# The first catch-up reads this many blocks, the later ones a round's worth: long enough for
# roll-backs to queue disconnections while a load reads the tip. All of them below the height from
# which blocks must pay an approved miner.
FIRST_BLOCKS = 600
ROUND_BLOCKS = 40
ROUNDS = 8
LOADS = 12
DEPTH = 30
INTERNAL_ERROR = "Internal bug detected"


class WalletLoadBesideRollbacksTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(FALLBACK, name="n")
        node.start_and_wait()
        node.rpc("createwallet", ["M"])
        address = node.rpc("getnewaddress", wallet="M")
        node.rpc("unloadwallet", ["M"])
        node.generate(FIRST_BLOCKS, address)
        mark = node.log_mark()
        deadline = time.monotonic() + scaled(150)
        for round in range(ROUNDS):
            if round:
                node.generate(ROUND_BLOCKS, address)
            with rolling_back_the_tip(node, depth=DEPTH) as rollbacks:
                for _ in range(LOADS):
                    if time.monotonic() > deadline:
                        raise TestFailure(f"round {round} past the deadline")
                    node.rpc("loadwallet", ["M"], timeout=scaled(60))
                    node.rpc("unloadwallet", ["M"])
            self.log(f"round {round}: {len(rollbacks)} roll-backs beside {LOADS} loads")
            node.rpc("loadwallet", ["M"])
            self.assert_every_coinbase_held(node, f"round {round}")
            node.rpc("unloadwallet", ["M"])
        node.rpc("loadwallet", ["M"])
        self.assert_every_coinbase_held(node, "reloaded")
        assert_equal(INTERNAL_ERROR in node.log_since(mark), False, "no internal error beside the roll-backs")
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(["-wallet=M"])
        self.assert_every_coinbase_held(node, "restarted")
        assert_equal(node.stop()[0], 0)

    @staticmethod
    def assert_every_coinbase_held(node, when):
        node.rpc("syncwithvalidationinterfacequeue")
        listed = node.rpc("listtransactions", ["*", 100000, 0, True], wallet="M")
        given_up = [t["txid"] for t in listed if t.get("abandoned") and node.rpc("gettxout", [t["txid"], 0]) is not None]
        assert_equal(given_up, [], f"{when}: no coinbase of the chain given up")
        mine = node.rpc("getbalances", wallet="M")["mine"]
        total = sum(zlettins(mine[k]) for k in ("trusted", "untrusted_pending", "immature"))
        assert_equal(total, confirmed_total(node, "M"), f"{when}: the balance against the coins")


if __name__ == "__main__":
    WalletLoadBesideRollbacksTest().main()
