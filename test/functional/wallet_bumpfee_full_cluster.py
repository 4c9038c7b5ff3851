#!/usr/bin/python3
"""A fee bump in a cluster already at the pool's count limit: the replacement takes the place of
what it replaces, so the wallet's own cluster check must count it that way, as the pool does.
A cluster of 64 by default (a payment with 62 outputs each spent by a child, and one spent by the
payment to bump), then the last of three chained payments under -limitclustercount=3: bumpfee and
psbtbumpfee both build the replacement, the pool takes it and drops the original, the cluster keeps
its size, and a payment that only adds to the full cluster is still refused."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_coins import FALLBACK

CHILDREN = 62
REFUSED = "too many unconfirmed transactions in cluster"


class WalletBumpFeeFullClusterTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        self.args = FALLBACK + [f"-walletdir={wallet_dir}"]
        node = self.node = self.add_node(self.args)
        node.start_and_wait()
        for name in ("w", "p", "other"):
            node.rpc("createwallet", [name])
        node.generate(110, node.rpc("getnewaddress", wallet="w"))
        node.rpc("sendtoaddress", [node.rpc("getnewaddress", wallet="p"), 20], wallet="w")
        node.generate(1)
        self.test_default_limit()

        node.generate(1)
        assert_equal(node.rpc("getrawmempool"), [])
        assert_equal(node.stop()[0], 0, "exit code")
        node.start_and_wait(["-wallet=w", "-wallet=p", "-wallet=other", "-limitclustercount=3"])
        self.test_chain_of_three()

    def outside(self):
        return self.node.rpc("getnewaddress", wallet="other")

    def spend_only(self, wallet, txid, vout, amount):
        sent = self.node.rpc("send", {"outputs": {self.outside(): amount}, "inputs": [{"txid": txid, "vout": vout}],
                                      "add_inputs": False, "fee_rate": 2}, wallet=wallet)
        return sent["txid"]

    def change_of(self, txid, wallet):
        tx = self.node.rpc("getrawtransaction", [txid, True])
        return next(o["n"] for o in tx["vout"] if self.node.rpc("getaddressinfo", [o["scriptPubKey"]["address"]], wallet=wallet)["ismine"])

    def cluster_size(self, txid):
        return self.node.rpc("getmempoolcluster", [txid])["txcount"]

    def bump_both_ways(self, wallet, txid, cluster):
        """psbtbumpfee builds the replacement without committing it; bumpfee commits it in place of txid."""
        node = self.node
        result = node.rpc("psbtbumpfee", [txid], wallet=wallet)
        assert_equal(result["errors"], [])
        assert_equal(txid in node.rpc("getrawmempool"), True)
        result = node.rpc("bumpfee", [txid], wallet=wallet)
        assert_equal(result["errors"], [])
        pool = node.rpc("getrawmempool")
        assert_equal((result["txid"] in pool, txid in pool), (True, False))
        assert_equal(self.cluster_size(result["txid"]), cluster)
        return result["txid"]

    def test_default_limit(self):
        node = self.node
        self.log("bumping the 64th payment of a cluster at the default limit")
        w_address = node.rpc("getnewaddress", wallet="w")
        outputs = [{node.rpc("getnewaddress", wallet="p"): 0.1} for _ in range(CHILDREN)] + [{w_address: 5}]
        parent = node.rpc("send", {"outputs": outputs, "fee_rate": 2}, wallet="p")["txid"]
        parent_tx = node.rpc("getrawtransaction", [parent, True])
        for out in parent_tx["vout"]:
            address = out["scriptPubKey"]["address"]
            if address == w_address:
                to_w = out["n"]
            elif node.rpc("getaddressinfo", [address], wallet="p")["ismine"] and out["value"] == 0.1:
                self.spend_only("p", parent, out["n"], 0.05)
        payment = self.spend_only("w", parent, to_w, 1)
        assert_equal(self.cluster_size(payment), 64)
        replacement = self.bump_both_ways("w", payment, 64)

        # The full cluster still refuses a payment that only adds to it.
        change = self.change_of(replacement, "w")
        assert_equal(node.rpc_error("send", {"outputs": {self.outside(): 1}, "inputs": [{"txid": replacement, "vout": change}],
                                             "add_inputs": False, "fee_rate": 2}, wallet="w"), (-4, REFUSED))

    def test_chain_of_three(self):
        node = self.node
        self.log("bumping the last of three chained payments under -limitclustercount=3")
        coin = next(c for c in node.rpc("listunspent", wallet="p") if c["amount"] > 1)
        first = self.spend_only("p", coin["txid"], coin["vout"], 1)
        second = self.spend_only("p", first, self.change_of(first, "p"), 1)
        third = self.spend_only("p", second, self.change_of(second, "p"), 1)
        assert_equal(self.cluster_size(third), 3)
        replacement = self.bump_both_ways("p", third, 3)
        assert_equal(node.rpc_error("send", {"outputs": {self.outside(): 1}, "inputs": [{"txid": replacement, "vout": self.change_of(replacement, "p")}],
                                             "add_inputs": False, "fee_rate": 2}, wallet="p"), (-4, REFUSED))


if __name__ == "__main__":
    WalletBumpFeeFullClusterTest().main()
