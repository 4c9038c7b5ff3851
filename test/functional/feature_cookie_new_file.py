#!/usr/bin/python3
"""The cookie never goes into a file another process may hold open. Run as root, the node as the
service user (uid 65534), another user (www-data, uid 33) opening a prepared cookie before the
start and keeping the descriptor:
- in a folder the node may write, the prepared file is replaced by a new owner-only file: the start
  goes on and the early descriptor reads nothing of the new cookie;
- in a folder it may not write, the start is refused, telling the operator to remove the file and
  make it again with install (never to change its mode); done as told, the start goes on and the
  early descriptor reads nothing of the new cookie;
- in either folder, a prepared cookie of root's is refused as another user's before any word about
  its mode, and left as it was.
Skipped, saying so, when not run as root."""
import os
import shlex
import stat
import subprocess

from test_framework.test_case import SERVICE_GID, SERVICE_UID, FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

READER_UID = 33
# Opens the file given, says so, and once told reads what the descriptor shows then.
READ_LATER = "import sys; f = open(sys.argv[1]); print('opened', flush=True); sys.stdin.readline(); print(f.read(), end='')"
START_WITHIN = 20
HTTP_ERROR = "Error: Unable to start HTTP server. See debug log for details. "


class CookieNewFileTest(FunctionalTest):
    def run_test(self):
        if os.geteuid() != 0:
            self.log("skipped: the service user and the other user who holds the cookie open need root to switch to")
            return
        service = self.service_node("service")
        if service is None:
            self.log("skipped: a folder above the test's is closed to other users")
            return
        self.node, self.as_service = service
        # The service user's own folder, and root's 0755 folder as an init script leaves /run.
        writable = os.path.join(self.tmpdir, "own")
        os.mkdir(writable, 0o755)
        os.chown(writable, SERVICE_UID, SERVICE_GID)
        # Named so that its advice works only as a quoted shell word.
        prepared = os.path.join(self.tmpdir, "my run's dir")
        os.mkdir(prepared, 0o755)

        self.test_writable_folder(os.path.join(writable, "zeltard.cookie"))
        self.test_prepared_folder(os.path.join(prepared, "zeltard.cookie"))
        for folder in (writable, prepared):
            self.test_roots_cookie(os.path.join(folder, "zeltard.cookie"))

    def use_cookie(self, cookie_path):
        node = self.node

        class CookieAt(type(node)):
            pass
        CookieAt.cookie_path = property(lambda self: cookie_path)
        node.__class__ = CookieAt
        return [f"-rpccookiefile={cookie_path}"]

    @staticmethod
    def prepare(path, mode, uid=SERVICE_UID):
        if os.path.lexists(path):
            os.remove(path)
        with open(path, "w", encoding="utf-8"):
            pass
        os.chown(path, uid, uid)
        os.chmod(path, mode)

    @staticmethod
    def early_reader(path):
        reader = subprocess.Popen(["/usr/bin/python3", "-c", READ_LATER, path], user=READER_UID, group=READER_UID, extra_groups=[],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert_equal(reader.stdout.readline(), "opened\n", "the other user's early descriptor")
        return reader

    def start_and_check(self, args, cookie_path, reader, what):
        """A start that takes the cookie: zeltar-cli answers with it, the early descriptor shows nothing of it."""
        node = self.node
        node.start_and_wait(args, **self.as_service)
        with open(cookie_path, encoding="utf-8") as f:
            cookie = f.read()
        assert_equal(cookie.startswith("__cookie__:"), True, f"the cookie {what}")
        st = os.lstat(cookie_path)
        assert_equal((st.st_uid, stat.S_IMODE(st.st_mode)), (SERVICE_UID, 0o600), f"the cookie's owner and mode {what}")
        code, out, _ = node.cli(f"-rpccookiefile={cookie_path}", "getblockcount")
        assert_equal((code, out), (0, "0\n"), f"zeltar-cli with the cookie {what}")
        out, _ = reader.communicate("\n", timeout=START_WITHIN)
        assert_equal(out, "", f"what the early descriptor reads {what}")
        assert_not_in(cookie.split(":", 1)[1], out)
        assert_equal(node.stop()[0], 0)
        return st.st_ino

    def test_writable_folder(self, cookie_path):
        args = self.use_cookie(cookie_path)
        # The mode the old advice left, and one others may read: both replaced, never written into.
        for chmod_after_open in (False, True):
            self.prepare(cookie_path, 0o755)
            inode = os.lstat(cookie_path).st_ino
            reader = self.early_reader(cookie_path)
            if chmod_after_open:
                # Opened while it was readable, then changed as an operator might.
                os.chmod(cookie_path, 0o600)
            what = "over a prepared file in the node's folder" + (", made 0600 after the other user opened it" if chmod_after_open else "")
            made = self.start_and_check(args, cookie_path, reader, what)
            assert made != inode, "the cookie is a new file"
            assert_equal(os.path.lexists(cookie_path), False, "the made cookie is removed at the stop")
        self.log("in a folder the node may write, a prepared cookie is replaced by a new file")

    def test_prepared_folder(self, cookie_path):
        node = self.node
        args = self.use_cookie(cookie_path)
        self.prepare(cookie_path, 0o755)
        reader = self.early_reader(cookie_path)
        mark = node.log_mark()
        code, _, err = node.run_to_exit(args, timeout=START_WITHIN, **self.as_service)
        quoted = "'" + cookie_path.replace("'", "'\"'\"'") + "'"
        install = f"install -m 0600 -o nobody /dev/null {quoted}"
        refusal = (f"Unable to open cookie authentication file {cookie_path} for writing: it is readable by other users, "
                   f"who may hold it open; remove it and make it again: {install}")
        assert_equal(code, 1, "a prepared cookie others may read, in a folder the node may not write")
        assert_in(f"{HTTP_ERROR}{refusal}\n", err)
        assert_in(refusal, node.log_since(mark))
        assert_not_in("chmod", err)
        assert_equal(stat.S_IMODE(os.lstat(cookie_path).st_mode), 0o755, "the refused cookie's mode")
        # Done as the refusal says: removed, then made again.
        os.remove(cookie_path)
        subprocess.run(shlex.split(refusal.split("make it again: ", 1)[1]), check=True, timeout=START_WITHIN)
        inode = os.lstat(cookie_path).st_ino
        assert_equal(self.start_and_check(args, cookie_path, reader, "in the file made again in a folder the node may not write"), inode)
        st = os.lstat(cookie_path)
        assert_equal((st.st_ino, st.st_size), (inode, 0), "the prepared cookie after the stop: written in place, emptied")
        self.log("in a folder the node may not write, a prepared cookie others may read is refused with how to make it again")

    def test_roots_cookie(self, cookie_path):
        node = self.node
        args = self.use_cookie(cookie_path)
        for mode in (0o644, 0o600):
            self.prepare(cookie_path, mode, uid=0)
            with open(cookie_path, "w", encoding="utf-8") as f:
                f.write("root's\n")
            before = os.lstat(cookie_path)
            code, _, err = node.run_to_exit(args, timeout=START_WITHIN, **self.as_service)
            what = f"root's {mode:04o} cookie in {os.path.dirname(cookie_path)}"
            assert_equal(code, 1, what)
            assert_in(f"{HTTP_ERROR}Unable to open cookie authentication file {cookie_path} for writing: it belongs to another user\n", err, what)
            after = os.lstat(cookie_path)
            assert_equal((after.st_ino, after.st_uid, after.st_mode), (before.st_ino, before.st_uid, before.st_mode), what)
            with open(cookie_path, encoding="utf-8") as f:
                assert_equal(f.read(), "root's\n", what)
        os.remove(cookie_path)
        self.log(f"root's prepared cookie in {os.path.dirname(cookie_path)} is refused as another user's")


if __name__ == "__main__":
    CookieNewFileTest().main()
