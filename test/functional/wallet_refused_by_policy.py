#!/usr/bin/python3
"""A payment the node's own pool refuses by its standardness rules (here a null-data output larger
than -datacarriersize allows) is answered -26 with the pool's reason, whichever call made it
(createsiteanchortx, send with a data output, bumpfee of a payment made before the rule), and its
record is abandoned: the coin pays sendtoaddress and sendmany at once, and no later block or start
offers the refused record to the node. A payment pooled before the rule and offered by a start
under it is given up the same way. createsiteanchortx's broadcast_status says whether the node took
the anchor."""
from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, wait_until
from test_framework.wallet_coins import FALLBACK, zlettins

RPC_VERIFY_REJECTED = -26
CID = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"
POLICY = ["-datacarriersize=10", "-persistmempool=0"]
WALLETS = ["-wallet=w", "-wallet=a", "-wallet=b"]


class WalletRefusedByPolicyTest(FunctionalTest):
    def run_test(self):
        self.node = self.add_node(FALLBACK, name="n")
        node = self.node
        node.start_and_wait()
        for name in ("w", "a", "b"):
            node.rpc("createwallet", [name])
        node.generate(110, node.rpc("getnewaddress", wallet="w"))
        self.sink = node.rpc("getnewaddress", wallet="w")
        node.rpc("sendtoaddress", [node.rpc("getnewaddress", wallet="a"), 2], wallet="w")
        node.rpc("sendtoaddress", [node.rpc("getnewaddress", wallet="b"), 2], wallet="w")
        node.generate(1)
        node.rpc("syncwithvalidationinterfacequeue")

        self.log("before the rule: a payment with a data output is pooled")
        original = self.send_with_data("b")["txid"]
        assert_equal(original in node.rpc("getrawmempool"), True, "the original pooled")
        assert_equal(node.stop()[0], 0)

        mark = node.log_mark()
        node.start_and_wait(POLICY + WALLETS)
        # Offered by the start, the original is refused by the rule like a new payment, and given up.
        wait_until(lambda: f"{original} refused by the node's own policy (datacarrier): abandoned" in node.log_since(mark), 30,
                   "the original given up at the start")
        mark = node.log_mark()
        refused = {}
        self.log("createsiteanchortx and send with a data output")
        refused["createsiteanchortx"] = self.refused("a", lambda: node.rpc("createsiteanchortx", [CID], wallet="a"))
        self.assert_coin_free("a", 2, "after the refused anchor")
        refused["send"] = self.refused("a", lambda: self.send_with_data("a"))
        self.assert_coin_free("a", 2, "after the refused send")
        # Coins locked for a payment that is never made are free again.
        refused["send locking"] = self.refused("a", lambda: self.send_with_data("a", {"lock_unspents": True}))
        assert_equal(node.rpc("listlockunspent", wallet="a"), [], "no coin locked after the refused send")
        self.assert_coin_free("a", 2, "after the refused send that locked its coins")

        self.log("bumpfee of the payment made before the rule")
        refused["bumpfee"] = self.refused("b", lambda: node.rpc("bumpfee", [original], wallet="b"))
        record = node.rpc("gettransaction", [original], wallet="b")
        assert_equal(([d["abandoned"] for d in record["details"]], record.get("replaced_by_txid")),
                     ([True] * len(record["details"]), None), "the original stays given up, replaced by nothing")

        self.log("the freed coin pays sendtoaddress, then sendmany")
        paid = node.rpc("sendtoaddress", [self.sink, 0.5], wallet="a")
        assert_equal(paid in node.rpc("getrawmempool"), True, "sendtoaddress pooled")
        node.generate(1)
        paid = node.rpc("sendmany", ["", {self.sink: 0.5}], wallet="a")
        assert_equal(paid in node.rpc("getrawmempool"), True, "sendmany pooled")
        log = node.log_since(mark)
        for form, (wallet, txid) in refused.items():
            assert_equal(log.count(f"Submitting wtx {txid}"), 1, f"{form}'s record submitted once, at its commit")

        # Asked again, a bump is now and then the very transaction refused before: refused the same
        # way, not an internal error.
        for _ in range(8):
            try:
                answer = node.rpc("bumpfee", [original], wallet="b")
                raise TestFailure(f"a bump the pool refuses answered {answer}")
            except RPCError as e:
                assert_equal((e.code, e.message), (RPC_VERIFY_REJECTED, "datacarrier"), "the bump asked again refused")

        self.log("no later block or start offers a refused record again")
        node.generate(2)
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal(node.stop()[0], 0)
        mark = node.log_mark()
        node.start_and_wait(WALLETS)
        # The pool saved before the rule holds the original, given up by the wallet: mined, it is
        # the wallet's again.
        wait_until(lambda: original in node.rpc("getrawmempool"), 30, "the original pooled again under the old rule")
        node.generate(2)
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal(node.rpc("gettransaction", [original], wallet="b")["confirmations"], 2, "the original mined")
        self.assert_given_up(refused, node.log_since(mark))

        self.log("broadcast_status: true once pooled, false when the wallet does not broadcast")
        pooled = node.rpc("createsiteanchortx", [CID], wallet="a")
        assert_equal((pooled["broadcast_status"], pooled["txid"] in node.rpc("getrawmempool")), (True, True), "anchor pooled")
        node.generate(1)
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(["-walletbroadcast=0"] + WALLETS)
        kept = node.rpc("createsiteanchortx", [CID], wallet="a")
        assert_equal((kept["broadcast_status"], kept["txid"] in node.rpc("getrawmempool")), (False, False), "anchor not broadcast")
        assert_equal(node.stop()[0], 0)

    def send_with_data(self, wallet, options=None):
        node = self.node
        outputs = [{"data": "ab" * 80}, {node.rpc("getnewaddress", wallet=wallet): 1}]
        return node.rpc("send", {"outputs": outputs, "fee_rate": 5, "options": options or {}}, wallet=wallet)

    def refused(self, wallet, call):
        """The call's -26 with the pool's reason; the refused record's txid, found among the abandoned."""
        node = self.node
        before = {t["txid"] for t in node.rpc("listtransactions", ["*", 1000], wallet=wallet) if t.get("abandoned")}
        try:
            answer = call()
            raise TestFailure(f"a payment the pool refuses answered {answer}")
        except RPCError as e:
            assert_equal((e.code, e.message), (RPC_VERIFY_REJECTED, "datacarrier"), "the refusal")
        after = {t["txid"] for t in node.rpc("listtransactions", ["*", 1000], wallet=wallet) if t.get("abandoned")}
        new = after - before
        assert_equal(len(new), 1, "one record abandoned")
        txid = new.pop()
        assert_equal(txid in node.rpc("getrawmempool"), False, "the refused record is not pooled")
        return wallet, txid

    def assert_coin_free(self, wallet, amount, when):
        node = self.node
        trusted = zlettins(node.rpc("getbalances", wallet=wallet)["mine"]["trusted"])
        spendable = sum(zlettins(c["amount"]) for c in node.rpc("listunspent", wallet=wallet))
        assert_equal((trusted, spendable), (zlettins(amount), zlettins(amount)), f"{wallet}'s coin free {when}")

    def assert_given_up(self, refused, log):
        node = self.node
        pool = node.rpc("getrawmempool")
        for form, (wallet, txid) in refused.items():
            record = node.rpc("gettransaction", [txid], wallet=wallet)
            assert_equal((record["confirmations"], [d["abandoned"] for d in record["details"]], txid in pool),
                         (0, [True] * len(record["details"]), False), f"{form}'s refused record stays given up")
            assert_equal(f"Submitting wtx {txid}" in log, False, f"{form}'s refused record submitted again")


if __name__ == "__main__":
    WalletRefusedByPolicyTest().main()
