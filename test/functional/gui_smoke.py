#!/usr/bin/python3
"""The whole GUI program on regtest under the offscreen platform: the GUI test binary's --guimain
mode runs the real program with the scenario "smoke", which drives it through its widgets and the
node window's console only (two wallets made through File > Create Wallet…, 101 blocks mined to
the first, 1 ZLT paid to the second and confirmed) and ends it through File > Exit. Here: every step
passed, exit status 0, "Shutdown done" in debug.log and no process of the run left.

--zeltar-qt names test_zeltar-qt here (default: beside zeltard, under qt/test)."""
import os

from test_framework.node import TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, processes_naming


class GuiMainNode(TestNode):
    """The program inside the GUI test binary; the scenario comes right after the mode."""

    def args(self, extra_args=None):
        words = super().args(extra_args)
        return [words[0], "--guimain", "--scenario=smoke"] + words[1:]


class GuiSmokeTest(FunctionalTest):
    def run_test(self):
        binary = self.qt_binary or os.path.join(os.path.dirname(self.binary), "qt", "test", "test_zeltar-qt")
        datadir = os.path.join(self.tmpdir, "gui")
        node = GuiMainNode(binary, datadir, ["-debug=qt", "-fallbackfee=0.0002"])
        self.nodes.append(node)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=self.tmpdir, XDG_CONFIG_HOME=os.path.join(self.tmpdir, ".config"))
        node.start(env=env)
        code = node.wait_for_exit(timeout=600)
        steps = [line for line in node.stderr.splitlines() if line.startswith("smoke: ")]
        for line in steps:
            self.log(line)
        assert_in("smoke: all steps passed; File > E&xit", "\n".join(steps))
        assert_equal(code, 0, "exit status after File > Exit")
        assert_in("Shutdown done", node.log_text())
        assert_equal(processes_naming(datadir), [], "processes of the run left")


if __name__ == "__main__":
    GuiSmokeTest().main()
