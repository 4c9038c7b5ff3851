#!/usr/bin/python3
"""A zeltar-qt start that ends before its window names the click-to-pay links it was given, on
standard error, whatever ended it: a command line it cannot parse, a data directory that does not
exist, a setting of the wrong kind in settings.json. Each error's box is ended by SIGTERM, as a
user's close would (exit status 1). Under -disablewallet the last word says that wallets are
disabled instead of asking to open the links once the program runs.

--zeltar-qt names the real program."""
import os
import signal
import subprocess

from gui_payment_uri import offscreen_environment
from gui_startup_signals import read
from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.node import OFFLINE_ARGS
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, free_port, scaled, timed_out, wait_until

LAST_WORD = "ended before these payment URIs were paid from a send page"
DISABLED = "Payment URIs cannot be shown while wallets are disabled (-disablewallet)"


class GuiPaymentUriEarlyTest(FunctionalTest):
    def run_test(self):
        if not self.qt_binary:
            raise AssertionError("this test needs --zeltar-qt")
        self.env, _ = offscreen_environment(self.tmpdir)
        wrong_kind = os.path.join(self.tmpdir, "wrong-kind")
        os.makedirs(os.path.join(wrong_kind, "regtest"))
        with open(os.path.join(wrong_kind, "regtest", "settings.json"), "w") as f:
            f.write('{"lang": {"x": 1}}')
        missing = os.path.join(self.tmpdir, "missing")
        cases = [
            ("unknown option", ["-regtest", "-bogus"], "Error parsing command line arguments", LAST_WORD),
            ("missing data directory", self.node_args(missing), "Error:", LAST_WORD),
            ("setting of the wrong kind", self.node_args(wrong_kind), 'Could not read setting "lang"', LAST_WORD),
            ("wallets disabled", self.node_args(missing) + ["-disablewallet"], "Error:", DISABLED),
        ]
        for number, (name, args, error, last_word) in enumerate(cases):
            link = f"zeltar:{OP_TRUE_ADDRESS}?amount={number + 1}"
            said = self.ended_at_its_box(name, args + [link], error)
            assert_in(link, said)
            assert_in(last_word, said)
            assert not os.path.exists(missing), "the missing data directory was made"

    def node_args(self, datadir):
        return ["-regtest", f"-datadir={datadir}", f"-rpcport={free_port()}", f"-port={free_port()}", "-listen=0",
                "-printtoconsole=0"] + list(OFFLINE_ARGS)

    def ended_at_its_box(self, name, args, error):
        """Starts zeltar-qt, waits for its error on standard error, ends its box by SIGTERM; returns standard error."""
        stderr_path = os.path.join(self.tmpdir, f"{name.replace(' ', '-')}.stderr")
        with open(stderr_path, "w") as stderr:
            process = subprocess.Popen([self.qt_binary] + args, env=self.env, stdout=subprocess.DEVNULL, stderr=stderr)
        try:
            wait_until(lambda: process.poll() is not None or error in read(stderr_path), 60, f"{name}: its error")
            assert process.poll() is None, f"{name}: ended by itself with {process.returncode}: {read(stderr_path)}"
            process.send_signal(signal.SIGTERM)
            deadline = scaled(10)
            try:
                code = process.wait(timeout=deadline)
            except subprocess.TimeoutExpired:
                raise timed_out(deadline, f"{name}: zeltar-qt to end after SIGTERM") from None
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        said = read(stderr_path)
        assert_equal(code, 1, f"{name}: exit status; {said}")
        self.log(f"{name}: ended with status 1, its link named")
        return said


if __name__ == "__main__":
    GuiPaymentUriEarlyTest().main()
