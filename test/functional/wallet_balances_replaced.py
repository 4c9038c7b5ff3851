#!/usr/bin/python3
"""getbalances right after loadwallet of a wallet holding many replacements of one payment. The
pool was emptied by a restart, so the load offers every replacement again, in order, and the pool
takes each in place of the one before: the notices of their departure are still queued when the
load answers. The balances read at once must be those read after the queue drained, the payment
counted once, never once per replacement."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_coins import FALLBACK

# Enough that the queue of departures is still long when the load answers (the fault showed the
# sum of 300 replacements' change on every run).
REPLACEMENTS = 300
ROUNDS = 2


class WalletBalancesReplacedTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        self.args = FALLBACK + [f"-walletdir={wallet_dir}", "-persistmempool=0"]
        node = self.node = self.add_node(self.args)
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["other"])
        node.generate(101, node.rpc("getnewaddress", wallet="w"))

        txid = node.rpc("send", {"outputs": {node.rpc("getnewaddress", wallet="other"): 1}, "fee_rate": 1}, wallet="w")["txid"]
        self.log(f"{REPLACEMENTS} replacements of one payment")
        for _ in range(REPLACEMENTS):
            txid = node.rpc("bumpfee", [txid], wallet="w")["txid"]
        assert_equal(node.rpc("getrawmempool"), [txid])
        node.rpc("syncwithvalidationinterfacequeue")
        settled = node.rpc("getbalances", wallet="w")["mine"]
        # One coinbase of 50 spent, its change back: the payment and its fee counted once.
        assert 48 < settled["trusted"] + settled["untrusted_pending"] < 50, settled

        for round in range(ROUNDS):
            self.log(f"round {round + 1}: the pool emptied by a restart, the wallet loaded again")
            assert_equal(node.stop()[0], 0, "exit code")
            node.start_and_wait()
            assert_equal(node.rpc("getrawmempool"), [])
            node.rpc("loadwallet", ["w"])
            at_once = node.rpc("getbalances", wallet="w")["mine"]
            assert_equal(at_once, settled)
            assert_equal(node.rpc("getrawmempool"), [txid])
            node.rpc("syncwithvalidationinterfacequeue")
            assert_equal(node.rpc("getbalances", wallet="w")["mine"], settled)


if __name__ == "__main__":
    WalletBalancesReplacedTest().main()
