#!/usr/bin/python3
"""A coinbase whose block a longer rival chain replaced for good: once the node has caught up, the
payments spending it are abandoned and the other coins they spent are offered again, for a wallet
that followed the reorganisation (w), for a copy of it sharing its coins that was loaded only
afterwards (w_later), and for copies restored on nodes that never saw the block: C, synced from the
rival, and D, at height 0 in its initial download, which decides nothing until it has synced. Then a payment the user gives up while its coinbase's block is out of the chain
stays given up when the block returns, while its sibling goes back into the pool."""
import os

from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until
from test_framework.wallet_coins import FALLBACK, confirmed_total, zlettins

DEADLINE = 60


class WalletLostCoinbaseTest(FunctionalTest):
    def run_test(self):
        a = self.add_node(FALLBACK, name="a")
        b = self.add_node(FALLBACK, name="b")
        a.start_and_wait()
        b.start_and_wait()
        a.rpc("createwallet", ["w"])
        self.address = a.rpc("getnewaddress", wallet="w")
        a.generate(101, self.address)
        b.rpc("addnode", [f"127.0.0.1:{a.p2p_port}", "onetry"])
        wait_until(lambda: b.rpc("getblockcount") == 101, DEADLINE, "B has the shared blocks")
        b.rpc("setnetworkactive", [False])
        wait_until(lambda: a.rpc("getconnectioncount") == 0, DEADLINE, "A and B apart")

        self.log("A mines on alone and pays from a coinbase of its own branch and one of the shared blocks")
        a.generate(101, self.address)
        self.shared = {"txid": self.coinbase(a, 1), "vout": 0}
        lost = {"txid": self.coinbase(a, 102), "vout": 0}
        payment = a.rpc("send", {"outputs": {OP_TRUE_ADDRESS: 60}, "options": {"inputs": [self.shared, lost], "add_inputs": False}},
                        wallet="w")["txid"]
        change = next(o["n"] for o in a.rpc("getrawtransaction", [payment, True])["vout"] if o["scriptPubKey"].get("address") != OP_TRUE_ADDRESS)
        child = a.rpc("send", {"outputs": {OP_TRUE_ADDRESS: 1}, "options": {"inputs": [{"txid": payment, "vout": change}], "add_inputs": False}},
                      wallet="w")["txid"]
        self.payments = [payment, child]
        backup = os.path.join(self.tmpdir, "w.bak")
        a.rpc("backupwallet", [backup], wallet="w")
        a.rpc("restorewallet", ["w_later", backup])
        a.rpc("unloadwallet", ["w_later"])

        self.log("a longer rival chain replaces A's branch")
        b.generate(220)
        b.rpc("setnetworkactive", [True])
        a.rpc("addnode", [f"127.0.0.1:{b.p2p_port}", "onetry"])
        wait_until(lambda: a.rpc("getbestblockhash") == b.rpc("getbestblockhash"), DEADLINE, "A on the rival chain")
        self.assert_given_up(a, "w", "followed the reorganisation")
        a.rpc("loadwallet", ["w_later"])
        self.assert_given_up(a, "w_later", "loaded after the reorganisation")

        self.log("restored on a node that synced from the rival only")
        c = self.add_node(FALLBACK, name="c")
        c.start_and_wait([f"-connect=127.0.0.1:{b.p2p_port}"])
        wait_until(lambda: c.rpc("getbestblockhash") == b.rpc("getbestblockhash"), DEADLINE, "C synced")
        c.rpc("restorewallet", ["wc", backup])
        self.assert_given_up(c, "wc", "restored on C")
        assert_equal(c.stop()[0], 0)

        self.log("restored on a node at height 0, which then syncs from the rival")
        d = self.add_node(FALLBACK, name="d")
        d.start_and_wait([f"-connect=127.0.0.1:{b.p2p_port}", "-networkactive=0"])
        d.rpc("restorewallet", ["wd", backup])
        d.rpc("mockscheduler", [61])
        d.rpc("syncwithvalidationinterfacequeue")
        assert_equal([self.abandoned(d, "wd", t) for t in self.payments], [False] * len(self.payments), "nothing decided in the initial download")
        d.rpc("setnetworkactive", [True])
        wait_until(lambda: d.rpc("getbestblockhash") == b.rpc("getbestblockhash"), DEADLINE, "D synced")
        self.assert_given_up(d, "wd", "restored on D before its sync")
        assert_equal(d.stop()[0], 0)
        assert_equal(b.stop()[0], 0)

        self.log("given up by the user while the coinbase's block is out of the chain")
        # The copy would offer the payment again, rightly: it was never given up there.
        a.rpc("unloadwallet", ["w_later"])
        a.generate(102, self.address)
        # The first two of them, both mature.
        height = a.rpc("getblockcount") - 101
        kept, chosen = [a.rpc("send", {"outputs": {OP_TRUE_ADDRESS: 1}, "options": {"inputs": [{"txid": self.coinbase(a, h), "vout": 0}],
                                                                                       "add_inputs": False}}, wallet="w")["txid"]
                        for h in (height, height + 1)]
        block = a.rpc("getblockhash", [height])
        a.rpc("invalidateblock", [block])
        a.rpc("syncwithvalidationinterfacequeue")
        for txid in (kept, chosen):
            assert_equal(self.abandoned(a, "w", txid), True, f"{txid} given up with its coinbase")
        a.rpc("abandontransaction", [chosen], wallet="w")
        a.rpc("reconsiderblock", [block])
        wait_until(lambda: kept in a.rpc("getrawmempool"), DEADLINE, "the other payment back in the pool")
        a.rpc("syncwithvalidationinterfacequeue")
        assert_equal((self.abandoned(a, "w", chosen), chosen in a.rpc("getrawmempool")), (True, False), "the user's choice holds")
        assert_equal(self.abandoned(a, "w", kept), False, "the other payment is live")
        assert_equal(a.stop()[0], 0)

    @staticmethod
    def coinbase(node, height):
        return node.rpc("getblock", [node.rpc("getblockhash", [height])])["tx"][0]

    @staticmethod
    def abandoned(node, wallet, txid):
        details = node.rpc("gettransaction", [txid], wallet=wallet)["details"]
        assert_equal(len({d["abandoned"] for d in details}), 1, f"{txid}: one state")
        return details[0]["abandoned"]

    def assert_given_up(self, node, wallet, when):
        # The pass for a wallet loaded off its coinbase's chain runs every minute.
        wait_until(lambda: node.rpc("mockscheduler", [61]) is None and all(self.abandoned(node, wallet, t) for t in self.payments), DEADLINE,
                   f"{when}: the payments given up")
        pool = node.rpc("getrawmempool")
        assert_equal([t in pool for t in self.payments], [False] * len(self.payments), f"{when}: out of the pool")
        offered = [(u["txid"], u["vout"]) for u in node.rpc("listunspent", wallet=wallet)]
        assert_equal((self.shared["txid"], self.shared["vout"]) in offered, True, f"{when}: the shared coin offered again")
        mine = node.rpc("getbalances", wallet=wallet)["mine"]
        assert_equal(zlettins(mine["trusted"]) + zlettins(mine["immature"]) + zlettins(mine["untrusted_pending"]), confirmed_total(node, wallet),
                     f"{when}: balance against the coins")


if __name__ == "__main__":
    WalletLostCoinbaseTest().main()
