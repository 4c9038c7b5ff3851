#!/usr/bin/python3
"""A payment a block held, handed back by a roll-back to a pool whose own rules refuse it (a data
output above -datacarriersize, a rule set after it was mined): the network has mined it and may
mine it again, so neither the paying wallet nor the paid one gives it up when it is offered again,
and its coin stays spent. Mined again, it is confirmed in both."""
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until
from test_framework.wallet_coins import FALLBACK, zlettins


class WalletRefusalOfAMinedPaymentTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(FALLBACK, name="n")
        node.start_and_wait()
        for name in ("w", "a"):
            node.rpc("createwallet", [name])
        # The paying wallet's only coin is a coinbase.
        node.generate(1, node.rpc("getnewaddress", wallet="a"))
        node.generate(100)
        outputs = [{"data": "ab" * 80}, {node.rpc("getnewaddress", wallet="w"): 1}]
        txid = node.rpc("send", {"outputs": outputs, "fee_rate": 5, "subtract_fee_from_outputs": [1]}, wallet="a")["txid"]
        block = node.generate(1)[0]
        assert_equal(node.stop()[0], 0)

        node.start_and_wait(["-wallet=w", "-wallet=a", "-datacarriersize=10"])
        mark = node.log_mark()
        node.rpc("invalidateblock", [block])
        rival = node.generate(1)[0]
        for wallet in ("a", "w"):
            wait_until(lambda: f"[{wallet}] Submitting wtx {txid}" in node.log_since(mark), 30, f"the payment offered again by {wallet}")
        assert_equal(txid in node.rpc("getrawmempool"), False, "refused by the pool")
        for wallet in ("a", "w"):
            record = node.rpc("gettransaction", [txid], wallet=wallet)
            assert_equal(({d["abandoned"] for d in record["details"]}, record["confirmations"]), ({False}, 0), f"kept by {wallet}")
        assert_equal(zlettins(node.rpc("getbalances", wallet="a")["mine"]["trusted"]), 0, "the paid coin stays spent")
        assert_equal(node.rpc("listunspent", wallet="a"), [], "nothing to spend twice")

        node.rpc("reconsiderblock", [block])
        node.rpc("invalidateblock", [rival])
        node.generate(1)
        node.rpc("syncwithvalidationinterfacequeue")
        for wallet in ("a", "w"):
            assert_equal(node.rpc("gettransaction", [txid], wallet=wallet)["confirmations"], 2, f"mined again for {wallet}")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    WalletRefusalOfAMinedPaymentTest().main()
