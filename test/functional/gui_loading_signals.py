#!/usr/bin/python3
"""A shutdown signal while zeltar-qt's node loads is never lost: the real program under the
offscreen platform, with "Do you want to rebuild the databases now?" up (blocks/index/CURRENT
removed) or the warning of -wallet=nothere up, ends within 10 s of SIGTERM or SIGINT. The question
closes with Abort, so nothing is rebuilt and the start ends as failed (status 1); the warning
closes as acknowledged and the node, asked to stop while it loaded, ends with status 0. OK clicked
just after a signal (the GUI test binary's scenario "rebuild_yes_after_signal") rebuilds nothing:
the pending request wins and the program ends with status 0."""
import os
import signal
import subprocess

from gui_startup_signals import GuiStartupSignalsTest, read
from test_framework.util import assert_equal, assert_in, scaled, wait_until

# Seconds, before the time-out factor, from the signal to the program's end.
END_AFTER_SIGNAL = 10


class GuiLoadingSignalsTest(GuiStartupSignalsTest):
    def run_gui(self, name, node, extra_args, shown, sig, exit_code):
        """zeltar-qt on the node's data directory, signalled once the box is up."""
        process, stderr_path = self.start_gui(name, node.args(extra_args)[1:], os.path.join(self.tmpdir, f"home-{name}"))
        self.end_by_signal(name, process, stderr_path, lambda: shown in read(stderr_path), exit_code, sig, END_AFTER_SIGNAL)

    def yes_after_signal(self, node):
        """The GUI test binary's scenario signals the process while the question is up, then answers OK."""
        binary = os.path.join(os.path.dirname(self.binary), "qt", "test", "test_zeltar-qt")
        home = os.path.join(self.tmpdir, "home-yes")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        mark = node.log_mark()
        words = node.args()
        finished = subprocess.run([binary, "--guimain", "--scenario=rebuild_yes_after_signal"] + words[1:], env=env,
                                  capture_output=True, text=True, timeout=scaled(60))
        assert_equal(finished.returncode, 0, f"exit status after OK; {finished.stderr}")
        assert_in("rebuild_yes_after_signal: signal taken; answering OK", finished.stderr)
        assert_in("Shutdown requested. Exiting.", node.log_since(mark))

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

        # OK clicked just after the signal: the request that was pending wins over the yes.
        os.remove(current)
        self.yes_after_signal(node)
        assert not os.path.exists(current), "the block index was rebuilt after the signal"
        node.start_and_wait(["-reindex"])
        wait_until(lambda: node.call("getblockcount") == 3, 60, "the reindex")
        assert_equal(node.stop()[0], 0)

        for sig in (signal.SIGTERM, signal.SIGINT):
            self.run_gui(f"missing wallet, {signal.Signals(sig).name}", node, ["-wallet=nothere"],
                         "Warning: Skipping -wallet path that doesn't exist", sig, 0)


if __name__ == "__main__":
    GuiLoadingSignalsTest().main()
