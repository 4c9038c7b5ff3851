#!/usr/bin/python3
"""Funding from unconfirmed change under small mempool chain limits: with equal ancestor and
descendant limits of 1 and 3 to 8, some rungs of the coin-selection ladder carry the same filter.
A wallet holding only unconfirmed change funds a PSBT of 60 repeatedly under each limit, as it does
under the default limits: every call succeeds, with distinct inputs that cover the payment."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until
from test_framework.wallet_coins import FALLBACK, zlettins

CALLS = 12
COINS = 4
LIMITS = [None, 1, 3, 4, 5, 6, 7, 8]


class WalletSelectionChainLimitsTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        self.args = FALLBACK + [f"-walletdir={wallet_dir}"]
        node = self.node = self.add_node(self.args)
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["c"])
        node.generate(110, node.rpc("getnewaddress", wallet="w"))

        # Four confirmed coins of 30, each spent alone with change of about 25: the wallet then holds
        # only unconfirmed change, each change coin one transaction deep in the pool.
        for _ in range(COINS):
            node.rpc("sendtoaddress", [node.rpc("getnewaddress", wallet="c"), 30], wallet="w")
        node.generate(1)
        outside = node.rpc("getnewaddress", wallet="w")
        self.change_txids = []
        for coin in node.rpc("listunspent", wallet="c"):
            sent = node.rpc("send", {"outputs": {outside: 5}, "inputs": [{"txid": coin["txid"], "vout": coin["vout"]}],
                                     "add_inputs": False, "fee_rate": 2}, wallet="c")
            self.change_txids.append(sent["txid"])
        self.check_only_unconfirmed_change()

        for limit in LIMITS:
            if limit is not None:
                assert_equal(node.stop()[0], 0, "exit code")
                node.start_and_wait(["-wallet=c", "-wallet=w", f"-limitancestorcount={limit}", f"-limitdescendantcount={limit}"])
                wait_until(lambda: sorted(node.rpc("getrawmempool")) == sorted(self.change_txids), what="the change back in the pool")
            self.log(f"funding from unconfirmed change, limits {limit or 'by default'}")
            self.fund_repeatedly()

    def check_only_unconfirmed_change(self):
        coins = self.node.rpc("listunspent", [0], wallet="c")
        assert_equal(len(coins), COINS)
        assert_equal({coin["confirmations"] for coin in coins}, {0}, "only unconfirmed coins")
        assert_equal({coin["txid"] for coin in coins}, set(self.change_txids), "only change")

    def fund_repeatedly(self):
        node = self.node
        payee = node.rpc("getnewaddress", wallet="w")
        for _ in range(CALLS):
            funded = node.rpc("walletcreatefundedpsbt", [[], [{payee: 60}]], wallet="c")
            tx = node.rpc("decodepsbt", [funded["psbt"]])["tx"]
            inputs = [(vin["txid"], vin["vout"]) for vin in tx["vin"]]
            assert_equal(len(set(inputs)), len(inputs), "no input twice")
            assert_equal({txid for txid, _ in inputs} <= set(self.change_txids), True, "inputs are the change")
            paid = sum(zlettins(vout["value"]) for vout in tx["vout"])
            assert_equal(paid + zlettins(funded["fee"]), self.input_total(inputs), "inputs pay outputs and fee")
        self.check_only_unconfirmed_change()

    def input_total(self, inputs):
        total = 0
        for txid, vout in inputs:
            total += zlettins(self.node.rpc("getrawtransaction", [txid, True])["vout"][vout]["value"])
        return total


if __name__ == "__main__":
    WalletSelectionChainLimitsTest().main()
