#!/usr/bin/python3
"""zeltar-qt under the offscreen platform: an in-process regtest node starts behind the window, and
zeltar-cli stop ends the program through the GUI's shutdown poll with exit status 0. SIGTERM, the
way a desktop session ends it, does the same, whichever of the program's threads it reaches.
-version and -help print their text and end by themselves, so a script's call never waits."""
import os
import signal
import subprocess

from test_framework.node import TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, scaled


class GuiStartupTest(FunctionalTest):
    def run_test(self):
        if not self.qt_binary:
            raise AssertionError("this test needs --zeltar-qt")
        node = TestNode(self.qt_binary, os.path.join(self.tmpdir, "gui"), ["-server", "-debug=qt"])
        node.cli_binary = self.cli_binary
        self.nodes.append(node)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=self.tmpdir, XDG_CONFIG_HOME=os.path.join(self.tmpdir, ".config"))
        for option, part in [("-version", "Copyright (C) "), ("-help", "Usage: zeltar-qt [options] [URI]")]:
            finished = subprocess.run([self.qt_binary, option], env=env, capture_output=True, text=True, timeout=scaled(60))
            assert_equal(finished.returncode, 0, f"zeltar-qt {option}")
            assert finished.stdout.startswith("Zeltar Core version "), finished.stdout
            assert_in(part, finished.stdout)

        node.start_and_wait(env=env)
        node.wait_for_log("GUI: requestInitialize: Requesting initialize")
        node.wait_for_log("GUI: initializeResult: Initialization result: true")

        code, out, err = node.cli("stop")
        assert_equal(code, 0, f"zeltar-cli stop: {err}")
        assert_in("Zeltar Core stopping", out)
        assert_equal(node.wait_for_exit(), 0, "zeltar-qt exit status")
        log = node.log_text()
        assert_in("GUI: requestShutdown: Requesting shutdown", log)
        assert_equal(log.count("Shutdown done"), 1, "Shutdown done once")

        # The toolkit's own threads exist long before the node's signal handling is set up.
        mark = node.log_mark()
        node.start_and_wait(env=env)
        node.wait_for_log("GUI: initializeResult: Initialization result: true", mark=mark)
        node.send_signal(signal.SIGTERM)
        assert_equal(node.wait_for_exit(), 0, "zeltar-qt exit status after SIGTERM")
        log = node.log_since(mark)
        assert_in("GUI: requestShutdown: Requesting shutdown", log)
        assert_equal(log.count("Shutdown done"), 1, "Shutdown done once after SIGTERM")


if __name__ == "__main__":
    GuiStartupTest().main()
