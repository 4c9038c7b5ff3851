#!/usr/bin/python3
"""A click-to-pay link that zeltar-qt answered "taken" reaches a send page or the program's last word.
The real program inside the GUI test binary (scenarios "stop_sendconfirmation", "reset_with_link"
and "answered_boxes") and the real zeltar-qt run on regtest:
- a link a second start hands over while the send confirmation is open waits for the send to end
  (the log says so, not "shown"); a `stop` then names it on standard error and in the log;
- a link that comes while Options > Reset Options asks, answered Yes, is named in the last word,
  after the command line's link that was on the send page;
- a start that ends at an error (its P2P port taken, a wallet file refused) names its links in a box
  that is on screen until it is answered, every box there running its own event loop;
- a second start on the same data directory through a bind mount finds the running program and
  is done at once (needs root for `mount --bind`; skipped with a message otherwise).

--zeltar-qt names the real program; the GUI test binary is taken from beside zeltard, under qt/test."""
import os
import socket
import subprocess
import time

from gui_payment_uri import ScenarioNode, offscreen_environment
from test_framework.node import TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, wait_until

WALLET = "payer"
LAST_WORD = "ended before these payment URIs were paid from a send page"


class GuiPaymentUriUnsentTest(FunctionalTest):
    def run_test(self):
        if not self.qt_binary:
            raise AssertionError("this test needs --zeltar-qt")
        self.gui_binary = os.path.join(os.path.dirname(self.binary), "qt", "test", "test_zeltar-qt")
        if not os.path.exists(self.gui_binary):
            raise AssertionError(f"this test needs the GUI test binary at {self.gui_binary}")
        self.env, _ = offscreen_environment(self.tmpdir)
        self.datadir = os.path.join(self.tmpdir, "gui")
        maker = TestNode(self.binary, self.datadir)
        self.nodes.append(maker)
        maker.start_and_wait()
        maker.rpc("createwallet", [WALLET])
        mine = maker.rpc("getnewaddress", wallet=WALLET)
        maker.generate(101, mine)
        self.addresses = [maker.rpc("getnewaddress", wallet=WALLET) for _ in range(5)]
        assert_equal(maker.stop()[0], 0)
        self.nodes.remove(maker)

        self.queued_at_stop(self.addresses[0])
        self.during_reset(self.addresses[1])
        self.failed_start_box(self.addresses[2], self.addresses[3])
        self.through_bind_mount(self.addresses[4])

    def link(self, address, amount=1):
        return f"zeltar:{address}?amount={amount}"

    def scenario(self, name, args, **popen_kwargs):
        node = ScenarioNode(self.gui_binary, self.datadir, name, os.path.join(self.tmpdir, f"{name}-{len(self.nodes)}.stderr"), args)
        self.nodes.append(node)
        return node

    def hand_over(self, datadir, link):
        second = TestNode(self.qt_binary, datadir, ["-debug=qt"])
        began = time.monotonic()
        code, _, err = second.run_to_exit([link], timeout=60, env=self.env)
        took = time.monotonic() - began
        self.log(f"second start done in {took:.1f} s, exit status {code}")
        assert_equal(code, 0, f"second start: {err}")
        return took

    def queued_at_stop(self, address):
        self.log("a link queued behind the send confirmation is named when `stop` ends the program")
        first = self.scenario("stop_sendconfirmation", ["-server", f"-wallet={WALLET}", "-fallbackfee=0.0002", "-debug=qt"])
        first.start(env=self.env)
        first.wait_for_report("open ", 120)
        link = self.link(address)
        self.hand_over(self.datadir, link)
        first.wait_for_log(f"Payment URIs: a payment to {address} waits for the send under way to end", timeout=30)
        assert f"a payment to {address} shown in the send page" not in first.log_text()
        assert_equal(first.call("stop"), "Zeltar Core stopping")
        assert_equal(first.wait_for_exit(60), 0, first.error_text())
        assert_in(LAST_WORD, first.stderr)
        assert_in(link, first.stderr)
        assert_in(link, first.log_text())
        self.nodes.remove(first)

    def during_reset(self, address):
        self.log("a link that comes while Reset Options asks, answered Yes, is named in the last word")
        on_page, during = self.link(address, 2), self.link(address, 6)
        first = self.scenario("reset_with_link", [f"-wallet={WALLET}", "-debug=qt"])
        first.start([on_page], env=dict(self.env, ZELTAR_TEST_LINK=during))
        assert_equal(first.wait_for_exit(120), 0, first.error_text())
        assert_in("link taken during the question; Yes", "\n".join(first.reports()))
        assert_in(f"Payment URIs: a payment to {address} shown in the send page", first.log_text())
        said = first.stderr
        assert_in(LAST_WORD, said)
        # Both, in the order they came.
        assert 0 <= said.index(on_page) < said.index(during), said
        self.nodes.remove(first)

    def failed_start_box(self, own, handed):
        self.log("a start that ends at an error names its links in a box that is really shown")
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        try:
            first = self.scenario("answered_boxes", ["-debug=qt", f"-port={port}", f"-bind=127.0.0.1:{port}"])
            first.start([self.link(own, 3)], env=self.env)
            assert_equal(first.wait_for_exit(120), 1, first.error_text())
        finally:
            blocker.close()
        shown = [line for line in first.stderr.splitlines() if line.startswith("shown messagebox") and LAST_WORD in line]
        assert_equal(len(shown), 1, first.stderr)
        assert_in(self.link(own, 3), shown[0])
        self.nodes.remove(first)

        refused = os.path.join(self.tmpdir, "refused")
        wallet_dir = os.path.join(refused, "regtest", "wallets", "bad")
        os.makedirs(wallet_dir, mode=0o700)
        for d in (refused, os.path.join(refused, "regtest"), os.path.join(refused, "regtest", "wallets"), wallet_dir):
            os.chmod(d, 0o700)
        with open(os.path.join(wallet_dir, "wallet.dat"), "wb") as f:
            f.write(b"not a wallet" * 1000)
        first = ScenarioNode(self.gui_binary, refused, "answered_boxes", os.path.join(self.tmpdir, "refused.stderr"), ["-debug=qt", "-wallet=bad"])
        self.nodes.append(first)
        first.start([self.link(handed, 4)], env=self.env)
        assert_equal(first.wait_for_exit(120), 1, first.error_text())
        shown = [line for line in first.stderr.splitlines() if line.startswith("shown messagebox") and LAST_WORD in line]
        assert_equal(len(shown), 1, first.stderr)
        assert_in(self.link(handed, 4), shown[0])
        self.nodes.remove(first)

    def through_bind_mount(self, address):
        self.log("a second start through a bind mount of the data directory finds the running program")
        mounted = os.path.join(self.tmpdir, "mounted")
        os.makedirs(mounted)
        done = subprocess.run(["mount", "--bind", self.datadir, mounted], capture_output=True, text=True)
        if done.returncode != 0:
            self.log(f"skipped: mount --bind needs root ({done.stderr.strip()})")
            return
        try:
            first = TestNode(self.qt_binary, self.datadir, ["-server=1", f"-wallet={WALLET}", "-debug=qt"])
            self.nodes.append(first)
            first.start(env=self.env)
            first.wait_for_rpc(120)
            took = self.hand_over(mounted, self.link(address, 5))
            # Well short of the 120 s a start waits for a program that did not take its link.
            assert took < 60, took
            wait_until(lambda: f"Payment URIs: a payment to {address} shown in the send page" in first.log_text(), 30, "the link on the send page")
            assert_equal(first.stop()[0], 0)
            self.nodes.remove(first)
        finally:
            subprocess.run(["umount", mounted], check=False)


if __name__ == "__main__":
    GuiPaymentUriUnsentTest().main()
