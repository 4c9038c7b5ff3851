#!/usr/bin/python3
"""The PID file: its content and removal, -nopid, unwritable places, a link, FIFO, directory,
device, another user's file or a hard link at its path, and a file removed or replaced while the
node runs."""
import os
import stat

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

        # A device is no PID file: never written, never removed.
        for device in ("/dev/full", "/dev/null"):
            code, _, err = node.run_to_exit([f"-pid={device}"], timeout=20)
            assert_equal(code, 1, f"-pid={device}")
            assert_in(f"Error: Unable to create the PID file '{device}': it is not a regular file", err)
            assert_equal(stat.S_ISCHR(os.stat(device).st_mode), True, f"{device} is left alone")
        self.test_things_at_the_path(node)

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

        # Replaced while the node runs (by another process's file): the stop leaves that file.
        mark = node.log_mark()
        node.start_and_wait()
        other = os.path.join(self.tmpdir, "other.pid")
        with open(other, "w", encoding="utf-8") as f:
            f.write("4588\n")
        os.replace(other, node.pid_path)
        assert_equal(node.stop()[0], 0)
        with open(node.pid_path, encoding="utf-8") as f:
            assert_equal(f.read(), "4588\n", "the other process's PID file")
        assert_in(f"Unable to remove PID file ({node.pid_path}): it is not the file this process made", node.log_since(mark))
        os.remove(node.pid_path)

    def test_things_at_the_path(self, node):
        """What may sit at -pid in a shared folder: the start ends within seconds, naming it, and
        leaves it as it was; a hard link's other name keeps its contents."""
        shared = os.path.join(self.tmpdir, "shared")
        os.makedirs(shared)
        path = os.path.join(shared, "zeltard.pid")

        def device():
            try:
                os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
                return True
            except OSError as e:
                self.log(f"device node case skipped: mknod failed ({e})")
                return False

        def another_users_file():
            with open(path, "w", encoding="utf-8") as f:
                f.write("theirs\n")
            if os.geteuid() != 0:
                self.log("another user's file case skipped: only root can give a file away")
                return False
            os.chown(path, 65534, 65534)
            return True

        cases = [
            ("FIFO", lambda: os.mkfifo(path) or True, "it is not a regular file"),
            ("directory", lambda: os.mkdir(path) or True, "it is a directory"),
            ("device node", device, "it is not a regular file"),
            ("another user's file", another_users_file, "it belongs to another user"),
        ]
        for what, plant, reason in cases:
            if not plant():
                self.remove(path)
                continue
            before = os.lstat(path)
            code, _, err = node.run_to_exit([f"-pid={path}"], timeout=20)
            assert_equal(code, 1, what)
            assert_in(f"Error: Unable to create the PID file '{path}': {reason}", err)
            after = os.lstat(path)
            assert_equal((after.st_mode, after.st_ino, after.st_uid, after.st_size), (before.st_mode, before.st_ino, before.st_uid, before.st_size), what)
            assert_equal([n for n in os.listdir(shared) if n != "zeltard.pid"], [], f"{what}: nothing else left in the folder")
            self.remove(path)

        # A hard link to another file of this user: the PID file takes the name, the other name
        # keeps its contents, and the stop removes only the file this run made.
        kept = os.path.join(shared, "kept")
        with open(kept, "w", encoding="utf-8") as f:
            f.write("kept contents\n")
        os.link(kept, path)
        node.start_and_wait([f"-pid={path}"])
        with open(path, encoding="utf-8") as f:
            assert_equal(f.read(), f"{node.process.pid}\n")
        assert_equal(node.stop()[0], 0)
        assert_equal(os.path.lexists(path), False, "the PID file this run made")
        with open(kept, encoding="utf-8") as f:
            assert_equal(f.read(), "kept contents\n", "the hard link's other name")

    @staticmethod
    def remove(path):
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.remove(path)


if __name__ == "__main__":
    PidFileTest().main()
