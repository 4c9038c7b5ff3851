#!/usr/bin/python3
"""The main job: a node killed with SIGKILL starts again on the same directory; also reports how
long a start up to the first RPC answer and a stop take."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled

# Reported figures are for this machine; only a gross slowdown fails the test.
LIMIT_SECONDS = 5.0


class RestartAfterKillTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        old_pid = node.process.pid
        with open(node.cookie_path, encoding="utf-8") as f:
            old_cookie = f.read()
        assert_equal(node.kill(), -9, "killed")
        assert_equal(os.path.exists(node.pid_path) and os.path.exists(node.cookie_path), True, "stale files stay after SIGKILL")

        start_seconds = node.start_and_wait()
        with open(node.pid_path, encoding="utf-8") as f:
            assert_equal(f.read(), f"{node.process.pid}\n", "PID file replaced")
        assert_equal(node.process.pid != old_pid, True)
        with open(node.cookie_path, encoding="utf-8") as f:
            assert_equal(f.read() != old_cookie, True, "cookie replaced")
        code, stop_seconds = node.stop()
        assert_equal(code, 0, "exit code after the restart")
        self.log(f"spawn to first RPC answer {start_seconds:.3f} s, stop to exit {stop_seconds:.3f} s")
        limit = scaled(LIMIT_SECONDS)
        if start_seconds > limit or stop_seconds > limit:
            raise TestFailure(f"start {start_seconds:.3f} s or stop {stop_seconds:.3f} s above {limit:g} s")


if __name__ == "__main__":
    RestartAfterKillTest().main()
