#!/usr/bin/python3
"""A payment the node's own rules refuse at its commit (a data output above -datacarriersize) and
a kill between the commit's record and its abandonment: after the restart the wallet offers the
record once, the pool refuses it ("datacarrier") and the record is given up as refused, its coin
free, never offered again. The kill lands at the abandonment under gdb; without gdb the same record
is left by a node that does not broadcast, offered by the next start under the rule."""
import shutil
import subprocess

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled, wait_until
from test_framework.wallet_coins import FALLBACK, zlettins

POLICY = FALLBACK + ["-datacarriersize=10"]
REFUSAL = "refused by the node's own policy (datacarrier): abandoned"


class WalletRefusalAfterKillTest(FunctionalTest):
    def run_test(self):
        node = self.node = self.add_node(POLICY, name="n")
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        node.rpc("createwallet", ["a"])
        node.generate(101, node.rpc("getnewaddress", wallet="w"))
        node.rpc("sendtoaddress", [node.rpc("getnewaddress", wallet="a"), 2], wallet="w")
        node.generate(1)
        node.rpc("syncwithvalidationinterfacequeue")
        self.assert_coin_free("before the payment")

        if shutil.which("gdb"):
            self.log("the node killed at the refused commit's abandonment")
            txid = self.killed_at_abandonment()
        else:
            self.log("gdb is not installed: the record left unabandoned by a node that does not broadcast")
            txid = self.left_by_a_node_without_broadcast()

        mark = node.log_mark()
        node.start_and_wait(["-wallet=w", "-wallet=a"])
        # The start offers the pending records once the node can broadcast, and so does a block.
        node.generate(1)
        wait_until(lambda: f"{txid} {REFUSAL}" in node.log_since(mark), 30, "the refused resubmission given up")
        record = node.rpc("gettransaction", [txid], wallet="a")
        assert_equal([d["abandoned"] for d in record["details"]], [True] * len(record["details"]), "the record abandoned")
        assert_equal(txid in node.rpc("getrawmempool"), False, "not pooled")
        self.assert_coin_free("after the restart")

        node.generate(2)
        node.rpc("syncwithvalidationinterfacequeue")
        assert_equal(node.log_since(mark).count(f"Submitting wtx {txid}"), 1, "offered once after the restart")
        paid = node.rpc("sendtoaddress", [node.rpc("getnewaddress", wallet="w"), 1], wallet="a")
        assert_equal(paid in node.rpc("getrawmempool"), True, "the freed coin pays")
        assert_equal(node.stop()[0], 0)

    def send_with_data(self):
        node = self.node
        outputs = [{"data": "ab" * 80}, {node.rpc("getnewaddress", wallet="a"): 1}]
        return node.rpc("send", {"outputs": outputs, "fee_rate": 5}, wallet="a")

    def killed_at_abandonment(self):
        """The send under gdb, which kills the node when the refused record's abandonment begins;
        the txid of the record the commit wrote."""
        node = self.node
        node.rpc("gettxoutsetinfo", ["none"])
        before = self.records()
        gdb = subprocess.Popen(["gdb", "-q", "-nx", "-batch", "-p", str(node.process.pid),
                                "-ex", "set pagination off", "-ex", "break wallet::CWallet::AbandonTransaction",
                                "-ex", "continue", "-ex", "signal SIGKILL"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            # The node stops while gdb attaches; the breakpoint is set once it runs on.
            wait_until(lambda: gdb.poll() is not None or self.attached(), 120, "gdb to attach")
            try:
                answer = self.send_with_data()
                raise TestFailure(f"send answered {answer} instead of dying")
            except (ConnectionError, OSError):
                pass
            output, _ = gdb.communicate(timeout=scaled(120))
        finally:
            if gdb.poll() is None:
                gdb.kill()
                gdb.wait()
        code = node.wait_for_exit()
        if code != -9:
            raise TestFailure(f"the node ended with {code}, gdb said: {output[-600:]}")
        if "hit Breakpoint 1" not in output:
            raise TestFailure(f"gdb did not stop at the abandonment: {output[-600:]}")
        # The record is read from the file by a start that does not broadcast, so nothing is offered.
        node.start_and_wait(["-wallet=a", "-walletbroadcast=0"])
        new = self.records() - before
        assert_equal(len(new), 1, "the commit's record on disk")
        txid = new.pop()
        assert_equal(node.rpc("gettransaction", [txid], wallet="a")["details"][0]["abandoned"], False, "not abandoned")
        assert_equal(node.stop()[0], 0)
        return txid

    def left_by_a_node_without_broadcast(self):
        node = self.node
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(["-wallet=w", "-wallet=a", "-walletbroadcast=0"])
        txid = self.send_with_data()["txid"]
        assert_equal(node.stop()[0], 0)
        return txid

    def attached(self):
        with open(f"/proc/{self.node.process.pid}/status", encoding="ascii") as f:
            if "TracerPid:\t0\n" in f.read():
                return False
        # Attached: the node answers again once gdb has set its breakpoint and continued.
        try:
            self.node.call("getblockcount", timeout=1)
            return True
        except Exception:
            return False

    def records(self):
        return {t["txid"] for t in self.node.rpc("listtransactions", ["*", 1000], wallet="a")}

    def assert_coin_free(self, when):
        node = self.node
        trusted = zlettins(node.rpc("getbalances", wallet="a")["mine"]["trusted"])
        spendable = sum(zlettins(c["amount"]) for c in node.rpc("listunspent", wallet="a"))
        assert_equal((trusted, spendable), (zlettins(2), zlettins(2)), f"the coin free {when}")


if __name__ == "__main__":
    WalletRefusalAfterKillTest().main()
