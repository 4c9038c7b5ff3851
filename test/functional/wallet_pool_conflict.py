#!/usr/bin/python3
"""A payment the pool refuses for a coin a pooled transaction already spends is answered -26 with
the pool's reason and left abandoned in the wallet; the same coin named again with a fee that
outbids the pooled spend replaces it. A payment refused for a lock time above the tip is still
answered with its txid, stays in the wallet and enters the pool once the lock time is reached."""
from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, wait_until
from test_framework.wallet_coins import pay_new_addresses, start_funded_node

RPC_VERIFY_REJECTED = -26


class WalletPoolConflictTest(FunctionalTest):
    def run_test(self):
        node = start_funded_node(self)
        self.node = node
        self.destination = node.rpc("getnewaddress", wallet="w")
        self.coins = [{"txid": c["txid"], "vout": c["vout"]} for c in pay_new_addresses(node, "other", [1, 1])]
        node.generate(1)

        self.test_refused_replacement()
        self.test_lock_time_not_reached()

    def send(self, coin, fee_rate, **options):
        return self.node.rpc("send", {"outputs": {self.destination: 0.1}, "fee_rate": fee_rate,
                                      "options": {"inputs": [coin], "add_inputs": False, **options}}, wallet="other")

    def test_refused_replacement(self):
        """A coin named for a payment may be one a pooled transaction spends: the caller may mean
        to replace it. (sendall refuses such a coin up front; its commit is the one of send.)"""
        node = self.node
        coin = self.coins.pop()
        pooled = self.send(coin, 50)["txid"]
        assert_in(pooled, node.rpc("getrawmempool"), "the first spend")
        try:
            answer = self.send(coin, 10)
            raise TestFailure(f"a cheaper spend of a pooled coin answered {answer}")
        except RPCError as e:
            code, message = e.code, e.message
        assert_equal(code, RPC_VERIFY_REJECTED, "code of the refused payment")
        assert_equal(message.startswith("insufficient fee, rejecting replacement "), True, f"the pool's reason, {message!r}")
        refused = message.split()[4].rstrip(",")
        node.rpc("syncwithvalidationinterfacequeue")
        record = node.rpc("gettransaction", [refused], wallet="other")
        assert_equal(record["confirmations"], 0, "refused record")
        assert_equal([entry["abandoned"] for entry in record["details"]], [True], "refused record abandoned")
        assert_equal(node.rpc("getrawmempool"), [pooled], "the pool keeps the first spend")

        dearer = self.send(coin, 200)["txid"]
        assert_equal(node.rpc("getrawmempool"), [dearer], "an outbidding spend replaces it")
        node.generate(1)
        assert_equal(node.rpc("gettransaction", [dearer], wallet="other")["confirmations"], 1, "the replacement confirms")

    def test_lock_time_not_reached(self):
        node = self.node
        height = node.rpc("getblockcount")
        txid = self.send(self.coins.pop(), 10, locktime=height + 3)["txid"]
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal(node.rpc("getrawmempool"), [], "a lock time above the tip keeps it out of the pool")
        record = node.rpc("gettransaction", [txid], wallet="other")
        assert_equal([entry["abandoned"] for entry in record["details"]], [False], "kept for later")
        # Offered again at each block: in the pool once the next block may hold it.
        node.generate(2)
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal(node.rpc("getrawmempool"), [], "one block short of its lock time")
        node.generate(1)
        wait_until(lambda: txid in node.rpc("getrawmempool"), 30, "the payment in the pool once its lock time passes")


if __name__ == "__main__":
    WalletPoolConflictTest().main()
