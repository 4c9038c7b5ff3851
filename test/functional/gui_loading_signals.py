#!/usr/bin/python3
"""A shutdown signal while zeltar-qt's node loads is never lost: the real program under the
offscreen platform, with "Do you want to rebuild the databases now?" up (blocks/index/CURRENT
removed) or the warning of -wallet=nothere up, ends within 10 s of SIGTERM or SIGINT. The question
closes with Abort, so nothing is rebuilt and the start ends as failed (status 1); the warning
closes as acknowledged and the node, asked to stop while it loaded, ends with status 0."""
import os
import signal
import subprocess

from test_framework.node import TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled, timed_out, wait_until

# Seconds, before the time-out factor, from the signal to the program's end.
END_AFTER_SIGNAL = 10


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class GuiLoadingSignalsTest(FunctionalTest):
    def run_gui(self, name, node, extra_args, shown, sig, exit_code):
        """Starts zeltar-qt on the node's data directory, waits until the box is up, signals it."""
        home = os.path.join(self.tmpdir, f"home-{name}")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        stderr_path = os.path.join(self.tmpdir, f"{name}.stderr")
        with open(stderr_path, "w") as stderr:
            process = subprocess.Popen([self.qt_binary] + node.args(extra_args)[1:], env=env, stdout=subprocess.DEVNULL, stderr=stderr)
        try:
            wait_until(lambda: process.poll() is not None or shown in read(stderr_path), 60, f"{name}: its box")
            assert process.poll() is None, f"{name}: ended by itself with {process.returncode}: {read(stderr_path)}"
            process.send_signal(sig)
            deadline = scaled(END_AFTER_SIGNAL)
            try:
                code = process.wait(timeout=deadline)
            except subprocess.TimeoutExpired:
                raise timed_out(deadline, f"{name}: zeltar-qt to end after the signal") from None
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        assert_equal(code, exit_code, f"{name}: exit status; {read(stderr_path)}")

    def run_test(self):
        if not self.qt_binary:
            raise AssertionError("this test needs --zeltar-qt")
        node = self.add_node(name="loading")
        node.start_and_wait()
        node.generate(3)
        assert_equal(node.stop()[0], 0)

        current = os.path.join(node.net_dir, "blocks", "index", "CURRENT")
        for sig in (signal.SIGTERM, signal.SIGINT):
            os.remove(current)
            self.run_gui(f"rebuild question, {signal.Signals(sig).name}", node, [], "Please restart with -reindex", sig, 1)
            assert not os.path.exists(current), "the block index was rebuilt after the signal"
            # A start with -reindex mends it for the next round.
            node.start_and_wait(["-reindex"])
            wait_until(lambda: node.call("getblockcount") == 3, 60, "the reindex")
            assert_equal(node.stop()[0], 0)

        for sig in (signal.SIGTERM, signal.SIGINT):
            self.run_gui(f"missing wallet, {signal.Signals(sig).name}", node, ["-wallet=nothere"],
                         "Warning: Skipping -wallet path that doesn't exist", sig, 0)


if __name__ == "__main__":
    GuiLoadingSignalsTest().main()
