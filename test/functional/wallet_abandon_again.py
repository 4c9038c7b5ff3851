#!/usr/bin/python3
"""A payment given up with abandontransaction and made again by the same call is offered again and
carries the new call's notes, whatever notes the first call left: on a node that never broadcasts,
and on one restarted without broadcasting or its saved pool after the first payment was pooled."""
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal
from test_framework.wallet_coins import FALLBACK

# Each round is usually the very transaction given up before: only the anti-fee-sniping lock time,
# now and then drawn lower, tells two of them apart.
ROUNDS = 6


class WalletAbandonAgainTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(FALLBACK + ["-walletbroadcast=0"], name="n")
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        self.destination = node.rpc("getnewaddress", wallet="w")
        # The wallet's only coin is a coinbase of 50 ZLT.
        node.generate(1, node.rpc("getnewaddress", wallet="w"))
        node.generate(100)
        assert_equal(node.rpc("getbalance", wallet="w"), 50, "one mature coinbase")

        cases = [
            ("with notes", ["a comment", "to someone"], ["a comment", "to someone"]),
            ("without notes", [None, None], [None, None]),
            ("notes, then none", ["a comment", "to someone"], [None, None]),
            ("none, then notes", [None, None], ["again", "someone else"]),
        ]
        for name, first, again in cases:
            self.log(f"never broadcast: {name}")
            self.made_again(node, first, again)

        self.log("restarted without broadcasting or the saved pool")
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(["-walletbroadcast=1", "-wallet=w"])
        pooled = node.rpc("sendtoaddress", [self.destination, 50, "a comment", "to someone", True], wallet="w")
        assert_equal(node.rpc("getrawmempool"), [pooled], "pooled before the restart")
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(["-walletbroadcast=0", "-persistmempool=0", "-wallet=w"])
        assert_equal(node.rpc("getrawmempool"), [], "no pool after the restart")
        node.rpc("abandontransaction", [pooled], wallet="w")
        self.made_again(node, ["a comment", "to someone"], ["a comment", "to someone"], given_up=pooled)
        assert_equal(node.stop()[0], 0)

    def send(self, node, notes):
        return node.rpc("sendtoaddress", [self.destination, 50] + notes + [True], wallet="w")

    def made_again(self, node, first, again, given_up=None):
        """Rounds of the same call after abandoning the last payment; at least one round makes the
        transaction given up before, and every round's record is live and holds its call's notes."""
        last = given_up or self.send(node, first)
        repeated = 0
        for _ in range(ROUNDS):
            if given_up is None:
                node.rpc("abandontransaction", [last], wallet="w")
            given_up = None
            txid = self.send(node, again)
            repeated += txid == last
            record = node.rpc("gettransaction", [txid], wallet="w")
            assert_equal(record.get("comment"), again[0], "the new call's comment")
            assert_equal(record.get("to"), again[1], "the new call's addressee")
            if record.get("abandoned"):
                raise TestFailure(f"{txid} made again is still abandoned")
            assert_equal(node.rpc("getbalance", wallet="w"), 0, "the coin spent by the new payment")
            last = txid
        if repeated == 0:
            raise TestFailure("no round made the abandoned transaction again")
        node.rpc("abandontransaction", [last], wallet="w")
        assert_equal(node.rpc("getbalance", wallet="w"), 50, "the coin free again")


if __name__ == "__main__":
    WalletAbandonAgainTest().main()
