#!/usr/bin/python3
"""A payment the node refuses when the wallet commits it (-26: a rival spend of its coin is already
in the pool) is never made later, whether it came from send or from bumpfee: it stays abandoned when
a block confirms the rival, when that block is disconnected and the rival returns to the pool, and
after a kill and a start without the pool; no pass offers it to the node again."""
from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, wait_until
from test_framework.wallet_coins import FALLBACK, confirmed_total, pay_new_addresses, zlettins

RPC_VERIFY_REJECTED = -26


class WalletRefusedPaymentStaysTest(FunctionalTest):
    def run_test(self):
        self.node = self.add_node(FALLBACK, name="n")
        node = self.node
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["other"])
        node.generate(110, node.rpc("getnewaddress", wallet="w"))
        self.destination = node.rpc("getnewaddress", wallet="w")
        send_coin, bump_coin = [{"txid": c["txid"], "vout": c["vout"]} for c in pay_new_addresses(node, "other", [1, 1])]
        node.generate(1)

        self.log("send: a cheaper spend of a coin a pooled payment spends")
        rival_of_send = self.send(send_coin, 50)["txid"]
        refused_send = self.refused_txid(lambda: self.send(send_coin, 10))

        self.log("bumpfee: a rival replaced the original in the pool first")
        original = self.send(bump_coin, 2)["txid"]
        rival_of_bump = self.outbid(original)
        refused_bump = self.refused_txid(lambda: node.rpc("bumpfee", [original], wallet="other"))

        refused = {"send": refused_send, "bumpfee": refused_bump}
        rivals = [rival_of_send, rival_of_bump]
        assert_equal(sorted(node.rpc("getrawmempool")), sorted(rivals), "the pool keeps the rivals")
        self.assert_given_up(refused, "after the refusal")

        self.log("a block confirms the rivals, then leaves the chain")
        block = node.generate(1)[0]
        self.assert_given_up(refused, "the rivals confirmed")
        mark = node.log_mark()
        node.rpc("invalidateblock", [block])
        wait_until(lambda: sorted(node.rpc("getrawmempool")) == sorted(rivals), 30, "the rivals back in the pool")
        node.rpc("syncwithvalidationinterfacequeue")
        self.assert_given_up(refused, "the rivals' block disconnected")
        self.assert_never_submitted(refused, node.log_since(mark), "after the disconnection")

        self.log("a kill, and a start without the pool")
        # The disconnection is written, so the start does not connect the block again.
        node.rpc("gettxoutsetinfo", ["none"])
        assert_equal(node.kill(), -9, "killed")
        mark = node.log_mark()
        node.start_and_wait(["-wallet=w", "-wallet=other"])
        wait_until(lambda: sorted(node.rpc("getrawmempool")) == sorted(rivals), 30, "the wallet offers the rivals again")
        node.rpc("syncwithvalidationinterfacequeue")
        self.assert_given_up(refused, "after the restart")
        self.assert_never_submitted(refused, node.log_since(mark), "at the start")

        # Another payout than the disconnected block's, which is marked invalid.
        node.generate(1, self.destination)
        node.rpc("syncwithvalidationinterfacequeue")
        self.assert_given_up(refused, "the rivals confirmed again")
        mine = node.rpc("getbalances", wallet="other")["mine"]
        assert_equal(zlettins(mine["trusted"]) + zlettins(mine["untrusted_pending"]), confirmed_total(node, "other"), "balance against the coins")
        assert_equal(node.stop()[0], 0)

    def send(self, coin, fee_rate):
        return self.node.rpc("send", {"outputs": {self.destination: 0.1}, "fee_rate": fee_rate,
                                      "options": {"inputs": [coin], "add_inputs": False}}, wallet="other")

    def outbid(self, txid):
        """A spend of the transaction's inputs that pays far more and replaces it in the pool."""
        node = self.node
        tx = node.rpc("getrawtransaction", [txid, True])
        inputs = [{"txid": v["txid"], "vout": v["vout"]} for v in tx["vin"]]
        value = 0
        for v in tx["vin"]:
            parent = node.rpc("decoderawtransaction", [node.rpc("gettransaction", [v["txid"]], wallet="other")["hex"]])
            value += zlettins(parent["vout"][v["vout"]]["value"])
        raw = node.rpc("createrawtransaction", [inputs, {self.destination: (value - 100_000) / 100_000_000}])
        signed = node.rpc("signrawtransactionwithwallet", [raw], wallet="other")
        assert_equal(signed["complete"], True, "rival signed")
        rival = node.rpc("sendrawtransaction", [signed["hex"]])
        assert_equal(txid in node.rpc("getrawmempool"), False, "the rival replaced the original")
        return rival

    def refused_txid(self, call):
        try:
            answer = call()
            raise TestFailure(f"a payment outbid by a pooled rival answered {answer}")
        except RPCError as e:
            code, message = e.code, e.message
        assert_equal(code, RPC_VERIFY_REJECTED, f"refusal code ({message})")
        assert message.startswith("insufficient fee, rejecting replacement "), message
        return message.split()[4].rstrip(",")

    def assert_given_up(self, refused, when):
        node = self.node
        pool = node.rpc("getrawmempool")
        for form, txid in refused.items():
            record = node.rpc("gettransaction", [txid], wallet="other")
            assert_equal((record["confirmations"], [d["abandoned"] for d in record["details"]], txid in pool),
                         (0, [True] * len(record["details"]), False), f"{form}'s refused record {when}")

    def assert_never_submitted(self, refused, log, when):
        for form, txid in refused.items():
            assert_equal(f"Submitting wtx {txid}" in log, False, f"{form}'s refused record submitted {when}")


if __name__ == "__main__":
    WalletRefusedPaymentStaysTest().main()
