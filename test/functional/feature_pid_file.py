#!/usr/bin/python3
"""The PID file: its content and removal, -nopid, unwritable places, a link at its path, and a
file removed while the node runs."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in


class PidFileTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        with open(node.pid_path, encoding="utf-8") as f:
            assert_equal(f.read(), f"{node.process.pid}\n")
        assert_equal(os.stat(node.pid_path).st_mode & 0o777, 0o600, "PID file mode")
        assert_equal(node.stop()[0], 0)
        assert_equal(os.path.exists(node.pid_path), False, "PID file after stop")

        mark = node.log_mark()
        node.start_and_wait(["-nopid"])
        assert_equal(os.path.exists(node.pid_path), False, "PID file with -nopid")
        assert_equal(node.stop()[0], 0)
        assert_not_in("PID file", node.log_since(mark))

        # A full disk shows only when writing; it must not pass for a written PID file.
        code, _, err = node.run_to_exit(["-pid=/dev/full"])
        assert_equal(code, 1, "-pid=/dev/full")
        assert_in("Error: Unable to create the PID file '/dev/full': No space left on device", err)
        assert_equal(os.path.exists("/dev/full"), True, "the device is left alone")

        missing = os.path.join(self.tmpdir, "missing", "zeltard.pid")
        code, _, err = node.run_to_exit([f"-pid={missing}"])
        assert_equal(code, 1, "PID file in a missing directory")
        assert_in(f"Error: Unable to create the PID file '{missing}': No such file or directory", err)

        # A link at the PID path (a planted one in a shared directory, say) ends the start; its
        # target, existing or not, is never written.
        precious = bytes(i * 7 % 256 for i in range(1400))
        existing = os.path.join(self.tmpdir, "precious")
        with open(existing, "wb") as f:
            f.write(precious)
        dangling = os.path.join(self.tmpdir, "not-there")
        for target in (existing, dangling):
            os.symlink(target, node.pid_path)
            code, _, err = node.run_to_exit()
            assert_equal(code, 1, f"link to {target} at the PID path")
            assert_in(f"Error: Unable to create the PID file '{node.pid_path}': it is a symbolic link", err)
            assert_equal(os.path.islink(node.pid_path), True, "the link is left alone")
            os.remove(node.pid_path)
        with open(existing, "rb") as f:
            assert_equal(f.read(), precious, "the link's target")
        assert_equal(os.path.lexists(dangling), False, "the dangling link's target")

        mark = node.log_mark()
        node.start_and_wait()
        os.remove(node.pid_path)
        assert_equal(node.stop()[0], 0)
        assert_in(f"Unable to remove PID file ({node.pid_path}): ", node.log_since(mark))


if __name__ == "__main__":
    PidFileTest().main()
