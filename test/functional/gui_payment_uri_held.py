#!/usr/bin/python3
"""A click-to-pay URI handed to a running zeltar-qt that has nowhere to show it yet is kept, and the
user is told where it is. The real zeltar-qt runs with the RPC server:
- with no wallet loaded, a second start's URI is taken (the second start exits 0 at once), the
  program says it waits for a wallet, and the URI reaches the send page of the wallet opened next;
  one that waits when the program stops is named in its last word;
- a start that fails (its P2P port is taken) names the URIs it held, its own and one a second start
  handed to it while its error box was up, on standard error and in the log;
- a start with -disablewallet says that it cannot show its URI, also when it fails before its window.

--zeltar-qt names the real program."""
import os
import signal
import socket
import time

from gui_payment_uri import offscreen_environment
from test_framework.node import TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, wait_until

WAITS = "waits for a wallet to be opened"
LAST_WORD = "ended before these payment URIs were paid from a send page"


def shown(node, address):
    return f"Payment URIs: a payment to {address} shown in the send page" in node.log_text()


class GuiPaymentUriHeldTest(FunctionalTest):
    def run_test(self):
        if not self.qt_binary:
            raise AssertionError("this test needs --zeltar-qt")
        self.env, _ = offscreen_environment(self.tmpdir)
        maker = TestNode(self.binary, os.path.join(self.tmpdir, "maker"))
        self.nodes.append(maker)
        maker.start_and_wait()
        maker.rpc("createwallet", ["m"])
        self.addresses = [maker.rpc("getnewaddress", wallet="m") for _ in range(4)]
        assert_equal(maker.stop()[0], 0)
        self.nodes.remove(maker)

        self.no_wallet_yet(os.path.join(self.tmpdir, "nowallet"))
        self.stopped_waiting(os.path.join(self.tmpdir, "stopped"))
        self.failed_start(os.path.join(self.tmpdir, "failed"))
        self.wallets_disabled(os.path.join(self.tmpdir, "disabled"))

    def second_start(self, datadir, address):
        """A second start with one URI; it must be done at once, well short of its wait for a stopping program."""
        second = TestNode(self.qt_binary, datadir, ["-debug=qt"])
        began = time.monotonic()
        code, _, err = second.run_to_exit([f"zeltar:{address}?amount=2"], timeout=30, env=self.env)
        self.log(f"second start done in {time.monotonic() - began:.1f} s, exit status {code}")
        return code, err

    def no_wallet_yet(self, datadir):
        self.log("no wallet loaded: the URI waits for one, then reaches its send page")
        first = TestNode(self.qt_binary, datadir, ["-server=1", "-debug=qt"])
        self.nodes.append(first)
        first.start(env=self.env)
        first.wait_for_rpc(120)
        assert_equal(first.rpc("listwallets"), [])
        address = self.addresses[0]
        code, err = self.second_start(datadir, address)
        assert_equal(code, 0, f"second start: {err}")
        first.wait_for_log(f"Payment URIs: a payment to {address} {WAITS}", timeout=30)
        assert not shown(first, address)
        first.rpc("createwallet", ["later"])
        wait_until(lambda: shown(first, address), 60, "the URI on the new wallet's send page")
        # The notice box is open; a stop closes it like any other.
        assert_equal(first.stop()[0], 0)
        self.nodes.remove(first)

    def stopped_waiting(self, datadir):
        self.log("a stop while a URI waits for a wallet names it in the last word")
        first = TestNode(self.qt_binary, datadir, ["-server=1", "-debug=qt"])
        self.nodes.append(first)
        first.start(env=self.env)
        first.wait_for_rpc(120)
        address = self.addresses[1]
        code, err = self.second_start(datadir, address)
        assert_equal(code, 0, f"second start: {err}")
        first.wait_for_log(f"Payment URIs: a payment to {address} {WAITS}", timeout=30)
        assert_equal(first.stop()[0], 0)
        # Named as a URI again (its address in capitals, as in a QR code).
        assert_in(f"zeltar:{address}", first.stderr.lower())
        assert_in(f"zeltar:{address}", first.log_text().lower())
        assert_in(LAST_WORD, first.stderr)
        self.nodes.remove(first)

    def failed_start(self, datadir):
        self.log("a start that fails names the URIs it held")
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        own, handed = self.addresses[1], self.addresses[2]
        first = TestNode(self.qt_binary, datadir, ["-debug=qt", f"-port={port}", f"-bind=127.0.0.1:{port}"])
        self.nodes.append(first)
        try:
            first.start([f"zeltar:{own}?amount=1"], env=self.env)
            # The bind error's box holds the start: the program still listens for URIs meanwhile.
            wait_until(lambda: "Unable to bind" in first.log_text(), 120, "the bind error")
            code, err = self.second_start(datadir, handed)
            assert_equal(code, 0, f"second start: {err}")
            # A signal at the box ends the start without a further box.
            first.process.send_signal(signal.SIGTERM)
            first.wait_for_exit(60)
        finally:
            blocker.close()
        said = first.stderr
        for address in (own, handed):
            assert_in(address, said)
            assert_in(address, first.log_text())
        assert_in(LAST_WORD, said)
        self.nodes.remove(first)

    def wallets_disabled(self, datadir):
        self.log("-disablewallet: the URI is not dropped without a word")
        address = self.addresses[3]
        first = TestNode(self.qt_binary, datadir, ["-server=1", "-debug=qt", "-disablewallet"])
        self.nodes.append(first)
        first.start([f"zeltar:{address}?amount=1"], env=self.env)
        first.wait_for_rpc(120)
        first.wait_for_log(f"Payment URIs: not shown, wallets are disabled: zeltar:{address}?amount=1", timeout=30)
        first.wait_for_log("Payment URIs cannot be shown while wallets are disabled", timeout=60)
        assert_equal(first.stop()[0], 0)
        self.nodes.remove(first)

        self.log("-disablewallet and a start that fails: the URI is named in its last word")
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen(1)
        port = blocker.getsockname()[1]
        first = TestNode(self.qt_binary, datadir, ["-debug=qt", "-disablewallet", f"-port={port}", f"-bind=127.0.0.1:{port}"])
        self.nodes.append(first)
        try:
            first.start([f"zeltar:{address}?amount=3"], env=self.env)
            wait_until(lambda: "Unable to bind" in first.log_text(), 120, "the bind error")
            first.process.send_signal(signal.SIGTERM)
            first.wait_for_exit(60)
        finally:
            blocker.close()
        assert_in(f"zeltar:{address}?amount=3", first.stderr)
        # Not the generic word: no send page could have shown it.
        assert_in("Payment URIs cannot be shown while wallets are disabled (-disablewallet)", first.stderr)
        assert LAST_WORD not in first.stderr, first.stderr
        self.nodes.remove(first)


if __name__ == "__main__":
    GuiPaymentUriHeldTest().main()
