#!/usr/bin/python3
"""SIGTERM at random moments of the first start on an empty directory, among them the chain-state
load and the wait for the first tip: every run ends within 10 s with exit code 0 and "Shutdown
done"."""
import random
import signal
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, wait_until

RUNS = 20
LATEST_SIGNAL_SECONDS = 2.0


def blocks_sigterm(pid):
    """Whether the process's main thread has SIGTERM blocked (the node then takes it by sigwait)."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
    except FileNotFoundError:
        pass
    return False


class ShutdownDuringStartupTest(FunctionalTest):
    def run_test(self):
        rng = random.Random()
        before_done = 0
        for run in range(RUNS):
            node = self.add_node(name=f"run{run}")
            delay = rng.uniform(0, LATEST_SIGNAL_SECONDS)
            node.start()
            # Before the mask is set the default action would end the process: the moment counts from
            # the spawn, but the signal waits for the mask.
            wait_until(lambda: blocks_sigterm(node.process.pid) or node.process.poll() is not None, 10, "the signal mask")
            time.sleep(max(0.0, node.start_time + delay - time.monotonic()))
            sent = time.monotonic()
            node.send_signal(signal.SIGTERM)
            code = node.wait_for_exit(timeout=10)
            ended = time.monotonic() - sent
            log = node.log_text()
            assert_equal(code, 0, f"exit code after SIGTERM at {delay:.3f} s")
            assert_in("Shutdown done", log, f"SIGTERM at {delay:.3f} s")
            if "init message: Done loading" not in log:
                before_done += 1
            self.log(f"run {run}: SIGTERM {delay:.3f} s after spawn, exit {ended:.3f} s later")
        self.log(f"{before_done} of {RUNS} signals ended start-up before \"Done loading\"")


if __name__ == "__main__":
    ShutdownDuringStartupTest().main()
