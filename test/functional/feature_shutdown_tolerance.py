#!/usr/bin/python3
"""Start-ups that fail at different steps still run the shutdown and end with exit code 1; the
-shutdownnotify commands all finish before the shutdown goes on."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, occupy_loopback_port


class ShutdownToleranceTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        # Before the PID file step the debug log is not open yet, so only the exit shows.
        for args, error in ((["-daemon"], "-daemon is not supported on this operating system"),
                            (["-pid=/dev/full"], "Unable to create the PID file '/dev/full'")):
            code, _, err = node.run_to_exit(args)
            assert_equal(code, 1, str(args))
            assert_in(f"Error: {error}", err)

        holder = self.add_node(name="holder")
        holder.datadir = node.datadir
        holder.start_and_wait()
        code, _, err = node.run_to_exit()
        assert_equal(code, 1, "locked data directory")
        assert_in("Error: Cannot obtain a lock on directory", err)
        assert_equal(holder.stop()[0], 0)

        holders = occupy_loopback_port(node.rpc_port)
        mark = node.log_mark()
        try:
            code, _, err = node.run_to_exit()
        finally:
            for s in holders:
                s.close()
        assert_equal(code, 1, "RPC port taken")
        assert_in("Shutdown done", node.log_since(mark))
        assert_equal(os.path.exists(node.pid_path), False, "PID file after a failed start")

        first = os.path.join(self.tmpdir, "first_done")
        second = os.path.join(self.tmpdir, "second_done")
        mark = node.log_mark()
        node.start_and_wait([f"-shutdownnotify=sleep 0.5; touch '{first}'", f"-shutdownnotify=touch '{second}'"])
        assert_equal(node.stop()[0], 0)
        assert_equal(os.path.exists(first) and os.path.exists(second), True, "both notify commands finished")
        assert_in("Shutdown done", node.log_since(mark))
        # "Shutdown done" is the log's last write: the slower command had finished before it.
        log_end = os.path.getmtime(node.debug_log_path)
        assert_equal(os.path.getmtime(first) <= log_end, True, "first command before Shutdown done")


if __name__ == "__main__":
    ShutdownToleranceTest().main()
