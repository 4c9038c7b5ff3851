#!/usr/bin/python3
"""Directory locks: a second node on a locked data or blocks directory, and a lock file that
cannot be opened."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal


class LocksTest(FunctionalTest):
    def run_test(self):
        first = self.add_node()
        first.start_and_wait()

        second = self.add_node(name="second")
        second.datadir = first.datadir
        code, _, err = second.run_to_exit()
        assert_equal(code, 1, "second node on the data directory")
        assert_equal(err, f"Error: Cannot obtain a lock on directory {first.net_dir}. Zeltar Core is probably already running.\n")
        assert_equal(first.rpc("uptime") >= 0, True, "first node still serves")

        blocks_user = self.add_node(extra_args=[f"-blocksdir={first.datadir}"], name="blocks_user")
        code, _, err = blocks_user.run_to_exit()
        assert_equal(code, 1, "second node on the blocks directory")
        blocks_dir = os.path.join(first.net_dir, "blocks")
        assert_equal(err, f"Error: Cannot obtain a lock on directory {blocks_dir}. Zeltar Core is probably already running.\n")
        assert_equal(first.stop()[0], 0)

        # A directory at the lock file's name: the directory itself is writable, so the entry is named.
        blocked = self.add_node(name="blocked")
        os.makedirs(os.path.join(blocked.net_dir, ".lock"))
        code, _, err = blocked.run_to_exit()
        assert_equal(code, 1, "unopenable lock file")
        lock = os.path.join(blocked.net_dir, ".lock")
        assert_equal(err, f"Error: Cannot lock directory '{blocked.net_dir}': '{lock}' is a directory, where a regular file is expected.\n")


if __name__ == "__main__":
    LocksTest().main()
