#!/usr/bin/python3
"""zeltar-qt with a payment URI: the first start comes up with its URI, and a second start with a
URI on the same data directory hands it to the running instance over the local socket and exits 0
at once, without starting a node of its own; the first instance goes on and stops cleanly."""
import os

from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.node import TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, wait_until


class GuiPaymentUriTest(FunctionalTest):
    def run_test(self):
        if not self.qt_binary:
            raise AssertionError("this test needs --zeltar-qt")
        datadir = os.path.join(self.tmpdir, "gui")
        sockets = os.path.join(self.tmpdir, "sockets")
        os.makedirs(sockets)
        # The single-instance socket lives in the temporary folder: one of the test's own.
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=self.tmpdir, TMPDIR=sockets,
                   XDG_CONFIG_HOME=os.path.join(self.tmpdir, ".config"))

        first = TestNode(self.qt_binary, datadir, ["-server", "-debug=qt"])
        first.cli_binary = self.cli_binary
        self.nodes.append(first)
        first.start_and_wait([f"zeltar:{OP_TRUE_ADDRESS}?amount=1"], env=env)
        first.wait_for_log("GUI: initializeResult: Initialization result: true")
        wait_until(lambda: any(name.startswith("ZeltarQt") for name in os.listdir(sockets)), 30, "the single-instance socket")
        socket_files = sorted(os.listdir(sockets))

        mark = first.log_mark()
        second = TestNode(self.qt_binary, datadir, ["-debug=qt"])
        code, out, err = second.run_to_exit([f"zeltar:{OP_TRUE_ADDRESS}?amount=2"], env=env)
        assert_equal(code, 0, f"second zeltar-qt: {err}")
        # It never got as far as a node of its own: nothing in the shared log is its.
        assert "Using data directory" not in first.log_since(mark)
        assert_equal(sorted(os.listdir(sockets)), socket_files)

        # The first instance took the string and goes on.
        first.rpc("uptime")
        code, out, err = first.cli("stop")
        assert_equal(code, 0, f"zeltar-cli stop: {err}")
        assert_equal(first.wait_for_exit(), 0, "zeltar-qt exit status")
        # Its socket went with it.
        assert_equal([name for name in os.listdir(sockets) if name.startswith("ZeltarQt")], [])


if __name__ == "__main__":
    GuiPaymentUriTest().main()
