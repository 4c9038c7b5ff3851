#!/usr/bin/python3
"""Files the user names, set up the way operators set them up: importmempool, loadtxoutset and
zeltar-cli -rpccookiefile read through a symbolic link; -debuglogfile takes /dev/null, /dev/stdout
as a pipe or closed (then nothing, not the lock file, takes its place) and a FIFO a collector reads, and refuses a FIFO nobody reads (at once) and another
user's file, saying why; a PID file and a cookie an init script prepared for the service user in a
directory it may not write are written in place and emptied at the stop, left alone by a second
start naming them, while a link, a FIFO,
another user's file or a hard link there is still refused, and so is a cookie other users may read; a link at settings.json is refused
with its reason and -settings names the file elsewhere; a pad store whose file cannot be written
is answered as such. Every start and stop is bounded in time."""
import os
import select
import shutil
import stat
import subprocess
import threading
import time

from test_framework.node import TestNode
from test_framework.test_case import SERVICE_GID, SERVICE_UID, FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, scaled, wait_until

# Another user of the machine (www-data): opens the file given, says so, and once told reads it.
READER_UID = 33
READ_LATER = "import sys; f = open(sys.argv[1]); print('opened', flush=True); sys.stdin.readline(); print(f.read(), end='')"
CID = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"
MAGIC_TEXT = ("Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are "
              "using an outdated snapshot format.")


class FifoReader:
    """Reads a FIFO from before the node opens it until told to stop, as a log collector does."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.data = b""
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                try:
                    self.data += os.read(self.fd, 65536)
                except BlockingIOError:
                    pass
            # Before the writer comes and after it goes, the FIFO reads as ended: poll gently.
            if ready and not self.data:
                time.sleep(0.05)

    def text(self):
        return self.data.decode("utf-8", errors="replace")

    def close(self):
        self.done.set()
        self.thread.join(scaled(10))
        os.close(self.fd)


class UserNamedFilesTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        node.wait_for_mempool_load()
        node.generate(1)
        self.elsewhere = os.path.join(self.tmpdir, "elsewhere")
        os.makedirs(self.elsewhere)
        self.test_reads_through_links(node)
        self.test_unwritable_pad_store(node)
        assert_equal(node.stop()[0], 0)
        self.test_debug_log_targets(node)
        self.test_settings_elsewhere(node)
        self.test_prepared_files()

    def test_reads_through_links(self, node):
        # importmempool: the saved pool copied elsewhere, named through a link.
        saved = node.rpc("savemempool")["filename"]
        pool = os.path.join(self.elsewhere, "pool.dat")
        shutil.copyfile(saved, pool)
        os.symlink(pool, os.path.join(self.elsewhere, "pool-link.dat"))
        assert_equal(node.rpc("importmempool", [os.path.join(self.elsewhere, "pool-link.dat")]), {})
        os.mkfifo(os.path.join(self.elsewhere, "pool.fifo"))
        assert_equal(node.rpc_error("importmempool", [os.path.join(self.elsewhere, "pool.fifo")]),
                     (-1, "Unable to import mempool file, see debug log for details."))

        # loadtxoutset: the file behind the link is read (and found to be no snapshot).
        with open(os.path.join(self.elsewhere, "text.dat"), "wb") as f:
            f.write(b"this is a text file and no snapshot, long enough for a whole metadata record")
        link = os.path.join(self.elsewhere, "snapshot-link.dat")
        os.symlink(os.path.join(self.elsewhere, "text.dat"), link)
        assert_equal(node.rpc_error("loadtxoutset", [link]), (-22, f"Unable to parse metadata: {MAGIC_TEXT}: iostream error"))
        assert_equal(node.rpc_error("loadtxoutset", [self.elsewhere]), (-8, f"Couldn't open file {self.elsewhere} for reading. It is a directory."))

        # zeltar-cli -rpccookiefile: the node's cookie named through a link.
        cookie_link = os.path.join(self.elsewhere, "cookie-link")
        os.symlink(node.cookie_path, cookie_link)
        code, out, err = node.cli(f"-rpccookiefile={cookie_link}", "getblockcount")
        assert_equal((code, out, err), (0, "1\n", ""), "zeltar-cli through a link to the cookie")
        self.log("importmempool, loadtxoutset and zeltar-cli -rpccookiefile read through a link")

    def test_unwritable_pad_store(self, node):
        pads = os.path.join(node.net_dir, "ipfs_pads.dat")
        aside = pads + ".aside"
        if os.path.lexists(pads):
            os.rename(pads, aside)
        os.mkdir(pads)
        not_written = (-20, "The pad could not be saved: the local pad store's file could not be written (it is a directory).")
        txid = "11" * 32
        for method in ("storeipfslinkencrypted", "buildipfscommitencrypted", "buildipfspertxcommit"):
            assert_equal(node.rpc_error(method, [txid, CID]), not_written, method)
        os.rmdir(pads)
        if os.path.lexists(aside):
            os.rename(aside, pads)
        node.rpc("buildipfspertxcommit", [txid, CID])
        assert_equal(node.rpc_error("buildipfscommitencrypted", [txid, CID]), (-8, "A pad already exists for this txid in the local store."))
        self.log("an unwritable pad store is answered as such, not as a pad already held")

    def test_debug_log_targets(self, node):
        # A character device: no shrink, no refusal.
        node.start_and_wait(["-debuglogfile=/dev/null", "-shrinkdebugfile=1"])
        assert_equal(node.stop()[0], 0)
        assert_equal(stat.S_ISCHR(os.stat("/dev/null").st_mode), True, "/dev/null after the run")

        # /dev/stdout with standard output a pipe, as under a supervisor.
        process = subprocess.Popen(node.args(["-debuglogfile=/dev/stdout"]), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        piped = []
        reader = threading.Thread(target=lambda: piped.append(process.stdout.read()), daemon=True)
        reader.start()
        node.process, node.start_time = process, time.monotonic()
        try:
            node.wait_for_rpc()
            assert_equal(node.rpc("stop"), "Zeltar Core stopping")
            assert_equal(process.wait(scaled(30)), 0, "exit code with the log on a pipe")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            node.process = None
        reader.join(scaled(10))
        assert_in("Shutdown done", piped[0].decode("utf-8", errors="replace"), "the log on standard output")

        # /dev/stdout with standard output closed: nothing the node opens takes its place (the data
        # directory's lock would, and get the log).
        lock = os.path.join(node.net_dir, ".lock")
        node.start_and_wait(["-debuglogfile=/dev/stdout"], preexec_fn=lambda: os.close(1))
        assert_equal(os.readlink(f"/proc/{node.process.pid}/fd/1"), "/dev/null", "standard output of a node started without one")
        assert_equal(node.stop()[0], 0)
        assert_equal(os.path.getsize(lock), 0, "the lock file after a run with standard output closed")

        # A FIFO a collector reads.
        fifo = os.path.join(self.elsewhere, "collector.fifo")
        os.mkfifo(fifo)
        collector = FifoReader(fifo)
        try:
            node.start_and_wait([f"-debuglogfile={fifo}"])
            assert_equal(node.stop()[0], 0)
            wait_until(lambda: "Shutdown done" in collector.text(), 10, "the log through the FIFO")
        finally:
            collector.close()
        assert_equal(stat.S_ISFIFO(os.lstat(fifo).st_mode), True, "the FIFO after the run")

        # The same FIFO with nobody reading: refused at once, with the reason.
        started = time.monotonic()
        code, _, err = node.run_to_exit([f"-debuglogfile={fifo}"], timeout=20)
        assert_equal(code, 1, "a FIFO without a reader")
        assert_in(f"Error: Could not open debug log file {fifo}: it is a FIFO without a reader", err)
        self.log(f"a FIFO without a reader refused in {time.monotonic() - started:.1f} s")

        if os.geteuid() != 0:
            self.log("another user's log file case skipped: only root can give a file away")
        else:
            theirs = os.path.join(self.elsewhere, "theirs.log")
            with open(theirs, "w", encoding="utf-8") as f:
                f.write("their lines\n")
            os.chown(theirs, SERVICE_UID, SERVICE_GID)
            code, _, err = node.run_to_exit([f"-debuglogfile={theirs}"], timeout=20)
            assert_equal(code, 1, "another user's log file")
            assert_in(f"Error: Could not open debug log file {theirs}: it belongs to another user", err)
            with open(theirs, encoding="utf-8") as f:
                assert_equal(f.read(), "their lines\n", "another user's log file is left as it was")
        self.log("-debuglogfile takes /dev/null, a pipe and a FIFO with a reader; refusals name their reason")

    def test_settings_elsewhere(self, node):
        """A link at settings.json is refused with its reason; the file named with -settings is used there."""
        settings = os.path.join(node.net_dir, "settings.json")
        kept = os.path.join(self.elsewhere, "settings.json")
        os.rename(settings, kept)
        os.symlink(kept, settings)
        code, _, err = node.run_to_exit(timeout=20)
        assert_equal(code, 1, "a link at settings.json")
        assert_in(f"Error: Settings file could not be read:\n- Unable to read settings file {settings}: it is a symbolic link", err)
        os.remove(settings)
        node.start_and_wait([f"-settings={kept}"])
        assert_equal(node.rpc("createwallet", {"wallet_name": "w", "load_on_startup": True})["name"], "w")
        assert_equal(node.stop()[0], 0)
        with open(kept, encoding="utf-8") as f:
            assert_in('"wallet"', f.read(), "the settings stored in the file -settings names")
        assert_equal(os.path.lexists(settings), False, "nothing made at the default name")
        self.log("a linked settings file is refused with its reason; -settings=<path> names it")

    def test_prepared_files(self):
        if os.geteuid() != 0:
            self.log("prepared PID file and cookie skipped: making a directory the node may not write needs another user, and only root can switch")
            return
        service = self.service_node("service")
        if service is None:
            self.log("prepared PID file and cookie skipped: a folder above the test's is closed to other users")
            return
        node, as_service = service

        # As sysvinit or OpenRC leave them: `install -o zeltar /dev/null /run/zeltard.pid` in root's 0755 folder.
        run = os.path.join(self.tmpdir, "run")
        os.mkdir(run, 0o755)
        pid_path = os.path.join(run, "zeltard.pid")
        cookie_path = os.path.join(run, "zeltard.cookie")

        def prepare(path, mode=0o644):
            self.remove(path)
            with open(path, "w", encoding="utf-8"):
                pass
            os.chown(path, SERVICE_UID, SERVICE_GID)
            os.chmod(path, mode)
            return os.lstat(path).st_ino

        class ServiceNode(type(node)):
            pass
        ServiceNode.cookie_path = property(lambda self: cookie_path)
        node.__class__ = ServiceNode
        args = [f"-pid={pid_path}", f"-rpccookiefile={cookie_path}"]

        # A cookie file others may read is refused: one of them may have opened it already (here
        # www-data, uid 33, before the start), and no change of mode takes that descriptor back.
        prepare(pid_path)
        prepare(cookie_path, 0o755)
        reader = subprocess.Popen(["/usr/bin/python3", "-c", READ_LATER, cookie_path], user=READER_UID, group=READER_UID, extra_groups=[],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert_equal(reader.stdout.readline(), "opened\n", "the other user's early descriptor")
        mark = node.log_mark()
        code, _, err = node.run_to_exit(args, timeout=20, **as_service)
        refusal = (f"Unable to open cookie authentication file {cookie_path} for writing: it is readable by other users, who may hold it "
                   f"open; remove it and make it again: install -m 0600 -o nobody /dev/null '{cookie_path}'")
        assert_equal(code, 1, "a prepared cookie others may read")
        assert_in(f"Error: Unable to start HTTP server. See debug log for details. {refusal}\n", err)
        assert_in(refusal, node.log_since(mark))
        out, _ = reader.communicate("\n", timeout=20)
        assert_equal(out, "", "read through the early descriptor")
        assert_equal(stat.S_IMODE(os.lstat(cookie_path).st_mode), 0o755, "the refused cookie's mode")
        # The same for a file its owner may write but not read, which the node cannot open to judge.
        prepare(cookie_path, 0o244)
        reader = subprocess.Popen(["/usr/bin/python3", "-c", READ_LATER, cookie_path], user=READER_UID, group=READER_UID, extra_groups=[],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert_equal(reader.stdout.readline(), "opened\n", "the other user's early descriptor of a write-only file")
        code, _, err = node.run_to_exit(args, timeout=20, **as_service)
        assert_equal(code, 1, "a prepared cookie others may read, its owner not")
        assert_in(f"Error: Unable to start HTTP server. See debug log for details. {refusal}\n", err)
        out, _ = reader.communicate("\n", timeout=20)
        assert_equal(out, "", "read through the early descriptor of a write-only file")
        # Owner-only before the start, no one else can open it at all.
        pid_inode, cookie_inode = prepare(pid_path), prepare(cookie_path, 0o600)
        early = subprocess.run(["/usr/bin/python3", "-c", READ_LATER, cookie_path], user=READER_UID, group=READER_UID, extra_groups=[],
                               input="\n", capture_output=True, text=True, timeout=20)
        assert_in("PermissionError", early.stderr)
        node.start_and_wait(args, **as_service)
        with open(pid_path, encoding="utf-8") as f:
            assert_equal(f.read(), f"{node.process.pid}\n", "the prepared PID file")
        with open(cookie_path, encoding="utf-8") as f:
            assert_equal(f.read().startswith("__cookie__:"), True, "the prepared cookie")
        assert_equal(os.lstat(pid_path).st_ino, pid_inode, "the PID file is written in place")
        assert_equal(os.lstat(cookie_path).st_ino, cookie_inode, "the cookie is written in place")
        assert_equal(stat.S_IMODE(os.lstat(pid_path).st_mode), 0o644, "the PID file keeps the script's mode")
        assert_equal(stat.S_IMODE(os.lstat(cookie_path).st_mode), 0o600, "the cookie is owner-only")
        code, out, _ = node.cli(f"-rpccookiefile={cookie_path}", "getblockcount")
        assert_equal((code, out), (0, "0\n"), "zeltar-cli with the prepared cookie")

        # A second start, on the same data directory or on another one naming the same files, leaves
        # the running node's number and cookie as they are, also when it ends.
        twin = TestNode(node.binary, node.datadir)
        other = self.add_node(name="service-other")
        os.chown(other.datadir, SERVICE_UID, SERVICE_GID)
        for what, second, reason in (
            ("the same data directory", twin, "Cannot obtain a lock on directory"),
            ("another data directory", other, f"Error: Unable to create the PID file '{pid_path}': another process is using it"),
        ):
            with open(cookie_path, encoding="utf-8") as f:
                cookie = f.read()
            code, _, err = second.run_to_exit(args, timeout=20, **as_service)
            assert_equal(code, 1, what)
            assert_in(reason, err, what)
            with open(pid_path, encoding="utf-8") as f:
                assert_equal(f.read(), f"{node.process.pid}\n", f"the running node's PID file after a start on {what}")
            with open(cookie_path, encoding="utf-8") as f:
                assert_equal(f.read(), cookie, f"the running node's cookie after a start on {what}")
        assert_equal(node.cli(f"-rpccookiefile={cookie_path}", "getblockcount")[0], 0)
        assert_equal(node.stop()[0], 0)
        # Not removed (the script's, in a folder the node may not write), but emptied: no stale number, no stale secret.
        for path, inode in ((pid_path, pid_inode), (cookie_path, cookie_inode)):
            st = os.lstat(path)
            assert_equal((stat.S_ISREG(st.st_mode), st.st_ino, st.st_size), (True, inode, 0), f"{path} after the stop")
        self.log("a PID file and a cookie an init script prepared are written in place and emptied at the stop")

        # What must still be refused in that folder, left as it was.
        other = os.path.join(self.tmpdir, "services-other-file")
        with open(other, "w", encoding="utf-8") as f:
            f.write("kept\n")
        os.chown(other, SERVICE_UID, SERVICE_GID)
        os.chmod(other, 0o600)

        def fifo(path):
            os.mkfifo(path)
            os.chown(path, SERVICE_UID, SERVICE_GID)

        def roots_file(path):
            with open(path, "w", encoding="utf-8") as f:
                f.write("root's\n")

        cases = [
            ("link", lambda path: os.symlink(other, path), "it is a symbolic link"),
            ("FIFO", fifo, "it is not a regular file"),
            ("another user's file", roots_file, "it belongs to another user"),
            ("hard link", lambda path: os.link(other, path), "it has more than one hard link"),
        ]
        for what, plant, reason in cases:
            prepare(cookie_path, 0o600)
            self.remove(pid_path)
            plant(pid_path)
            before = os.lstat(pid_path)
            code, _, err = node.run_to_exit(args, timeout=20, **as_service)
            assert_equal(code, 1, what)
            assert_in(f"Error: Unable to create the PID file '{pid_path}': {reason}", err, what)
            after = os.lstat(pid_path)
            assert_equal((after.st_mode, after.st_ino, after.st_size), (before.st_mode, before.st_ino, before.st_size), what)
        with open(other, encoding="utf-8") as f:
            assert_equal(f.read(), "kept\n", "the file behind the link and the hard link")

        # The cookie likewise: a hard link to another file of the user's ends the start, naming it.
        prepare(pid_path)
        self.remove(cookie_path)
        os.link(other, cookie_path)
        mark = node.log_mark()
        code, _, err = node.run_to_exit(args, timeout=20, **as_service)
        assert_equal(code, 1, "a hard link at the cookie")
        assert_in(f"Unable to open cookie authentication file {cookie_path} for writing: it has more than one hard link", node.log_since(mark))
        with open(other, encoding="utf-8") as f:
            assert_equal(f.read(), "kept\n", "the cookie's other name")
        self.log("a link, a FIFO, another user's file and a hard link in the prepared folder are still refused")

    @staticmethod
    def remove(path):
        if os.path.lexists(path):
            os.remove(path)


if __name__ == "__main__":
    UserNamedFilesTest().main()
