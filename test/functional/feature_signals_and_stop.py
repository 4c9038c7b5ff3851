#!/usr/bin/python3
"""Orderly shutdown by the stop RPC and by SIGTERM, SIGINT and SIGHUP; an ignored SIGHUP; signals
at random moments of start-up; a second signal during shutdown; the signal mask of children."""
import os
import random
import signal
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, wait_until


SIGHUP_BIT = 1 << (signal.SIGHUP - 1)


def signal_bits(pid, field):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(f"{field}:"):
                return int(line.split()[1], 16)
    raise AssertionError(f"no {field} in /proc/{pid}/status")


class SignalsTest(FunctionalTest):
    def check_orderly(self, node, mark, code):
        assert_equal(code, 0, "exit code")
        log = node.log_since(mark)
        assert_in("Shutdown in progress...", log)
        assert_equal(log.count("Shutdown done"), 1, "Shutdown done once")
        assert_equal(os.path.exists(node.cookie_path), False, ".cookie after shutdown")
        assert_equal(os.path.exists(node.pid_path), False, "PID file after shutdown")

    def run_test(self):
        node = self.add_node()
        mark = node.log_mark()
        node.start_and_wait()
        code, _ = node.stop()
        self.check_orderly(node, mark, code)

        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            mark = node.log_mark()
            node.start_and_wait()
            node.send_signal(sig)
            self.check_orderly(node, mark, node.wait_for_exit())

        # A supervisor that ignores SIGHUP for its children keeps the node running through it.
        node.start_and_wait(preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        # Ignored and not blocked, the kernel drops the signal as it is sent: nothing to wait for.
        assert_equal(signal_bits(node.process.pid, "SigIgn") & SIGHUP_BIT, SIGHUP_BIT, "SIGHUP ignored")
        assert_equal(signal_bits(node.process.pid, "SigBlk") & SIGHUP_BIT, 0, "SIGHUP not blocked")
        node.send_signal(signal.SIGHUP)
        assert_equal(node.process.poll(), None, "running after an ignored SIGHUP")
        assert_equal(node.rpc("uptime") >= 0, True)
        mark = node.log_mark()
        self.check_orderly(node, mark, node.stop()[0])

        # Ends within 10 s wherever the signal lands; before the signal thread exists the default
        # action ends the process.
        rng = random.Random()
        for _ in range(20):
            delay = rng.uniform(0, 0.5)
            node.start()
            time.sleep(delay)
            node.send_signal(signal.SIGTERM)
            code = node.wait_for_exit(timeout=10)
            assert_equal(code in (0, -signal.SIGTERM), True, f"exit code {code} after SIGTERM at {delay:.3f} s")

        mark = node.log_mark()
        node.start_and_wait(["-shutdownnotify=sleep 1"])
        node.send_signal(signal.SIGTERM)
        # The notify command holds the shutdown for a second: the next signals land inside it.
        node.wait_for_log("Shutdown in progress...", mark)
        node.send_signal(signal.SIGTERM)
        node.send_signal(signal.SIGINT)
        self.check_orderly(node, mark, node.wait_for_exit())

        status = os.path.join(self.tmpdir, "child_status")
        node.start_and_wait([f"-startupnotify=grep SigBlk /proc/self/status > '{status}'"])
        wait_until(lambda: os.path.exists(status) and os.path.getsize(status) > 0, what="the -startupnotify command")
        with open(status, encoding="utf-8") as f:
            assert_equal(f.read().split(), ["SigBlk:", "0000000000000000"], "signal mask of a notify command")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    SignalsTest().main()
