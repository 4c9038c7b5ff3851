#!/usr/bin/python3
"""A link, a FIFO, a directory and a device node at each file the node keeps, before the start and
while it runs: a start that needs the file ends within seconds naming it; an optional file is
skipped with a line; a file written at the stop or by a call is refused and the thing left as it
was; no link's target is written (the debug log follows its link by design); `stop` ends the node
each time. The names earlier versions wrote their temporary files through (mempool.dat.new,
peers.XXXX, debug.log.shrink, ...) are no longer used: things planted there stay untouched while
every file is still written, and what a killed write left under a temporary name of the node's is
removed at the next start. Every start and stop is bounded in time; a node that overruns is
killed and the test fails."""
import hashlib
import os
import stat

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, temporaries_in, temporary_name_for

START_WITHIN = 20
STOP_WITHIN = 20

LINK, FIFO, DIRECTORY, DEVICE = "link", "FIFO", "directory", "device node"
REASONS = {LINK: "it is a symbolic link", FIFO: "it is not a regular file", DIRECTORY: "it is a directory",
           DEVICE: "it is not a regular file"}
PRECIOUS = bytes((i * 7) % 256 for i in range(1400))
# The lock file's refusal names what is there instead; the debug log's, a FIFO without its reader.
LOCK_KINDS = {LINK: "a symbolic link", DIRECTORY: "a directory", FIFO: "a FIFO", DEVICE: "a character device"}
DEBUG_LOG_REASONS = {DIRECTORY: REASONS[DIRECTORY], FIFO: "it is a FIFO without a reader"}

# Files read at the start that it cannot do without: (path in the network directory, the text that
# names it, from the path and the reason). The text is looked for in standard error and the log.
REQUIRED = [
    ("peers.dat", lambda path, reason, kind: f"Invalid or corrupt peers.dat ({reason})"),
    ("settings.json", lambda path, reason, kind: f"Unable to read settings file {path}: {reason}"),
    ("zeltard.pid", lambda path, reason, kind: f"Unable to create the PID file '{path}': {reason}"),
    ("blocks/xor.dat", lambda path, reason, kind: f"Unable to read XOR key file {path}: {reason}"),
    ("ipfs_pads.dat", lambda path, reason, kind: f"failed its checks (load error: cannot open {path}: {reason})"),
    (".cookie", lambda path, reason, kind: f"Unable to start HTTP server. See debug log for details. Unable to open cookie authentication file {path} for writing: {reason}"),
    (".lock", lambda path, reason, kind: f"Cannot lock directory '{os.path.dirname(path)}': '{path}' is {LOCK_KINDS[kind]}, where a regular file is expected."),
    # A FIFO nobody reads and a directory; the operator's link and device are taken (below, and
    # in feature_user_named_files).
    ("debug.log", lambda path, reason, kind: f"Could not open debug log file {path}: {DEBUG_LOG_REASONS[kind]}"),
]
# Files read at the start that may be missing: the line that tells it was skipped.
OPTIONAL = [
    ("banlist.json", lambda path, reason: f"Cannot load banlist {path}: Unable to read settings file {path}: {reason}"),
    ("fee_estimates.dat", lambda path, reason: f"Fee estimation file {path} not read: {reason}. Continue anyway."),
    ("anchors.dat", lambda path, reason: f'Failed to delete "{path}": {reason}'),
    ("mempool.dat", lambda path, reason: f"Failed to open mempool file {path}: {reason}. Continuing anyway."),
]
# Files the node writes while it runs or at the stop.
WRITTEN = ["peers.dat", "anchors.dat", "banlist.json", "fee_estimates.dat", "mempool.dat"]
# The names earlier versions wrote through, and a sample of the 16-bit names of peers.dat and anchors.dat.
OLD_TEMPORARIES = ["mempool.dat.new", "fee_estimates.dat.new", "settings.json.tmp", "banlist.json.tmp", ".cookie.tmp",
                   "debug.log.shrink", "utxo.dat.incomplete"] + [f"{p}.{n:04x}" for p in ("peers", "anchors") for n in range(0, 0x10000, 0x1111)]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class FileKindsTest(FunctionalTest):
    def run_test(self):
        self.target = os.path.join(self.tmpdir, "precious")
        with open(self.target, "wb") as f:
            f.write(PRECIOUS)
        self.kinds = [LINK, FIFO, DIRECTORY]
        probe = os.path.join(self.tmpdir, "probe")
        try:
            os.mknod(probe, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            os.remove(probe)
            self.kinds.append(DEVICE)
        except OSError as e:
            self.log(f"device node cases skipped: mknod failed ({e})")

        node = self.add_node()
        self.node = node
        self.start(node)
        node.generate(2)
        node.rpc("setban", ["10.1.0.0/16", "add"])
        self.stop(node)
        self.test_required_before_start()
        self.test_optional_before_start()
        self.test_written_while_running()
        self.test_old_temporary_names()
        assert_equal(digest(self.target), hashlib.sha256(PRECIOUS).hexdigest(), "the links' target")

    # Each start and stop is bounded; an overrun kills the node and fails the test. savemempool
    # refuses until the start's own pool load has ended, so every start waits for that.
    def start(self, node, extra_args=None):
        node.start_and_wait(extra_args)
        node.wait_for_mempool_load()

    def stop(self, node):
        try:
            code, seconds = node.stop(timeout=STOP_WITHIN)
        except TestFailure:
            if node.process is not None:
                node.kill()
            raise
        assert_equal(code, 0, "exit code of the stop")
        return seconds

    def plant(self, kind, path):
        if kind == LINK:
            os.symlink(self.target, path)
        elif kind == FIFO:
            os.mkfifo(path)
        elif kind == DIRECTORY:
            os.mkdir(path)
            with open(os.path.join(path, "inside"), "wb") as f:
                f.write(b"kept")
        else:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        return self.identity(path)

    @staticmethod
    def log_if_a_file(node):
        """The debug log, unless something else is planted there (reading a FIFO would wait)."""
        path = node.debug_log_path
        return node.log_text() if os.path.lexists(path) and stat.S_ISREG(os.lstat(path).st_mode) else ""

    @staticmethod
    def identity(path):
        st = os.lstat(path)
        return stat.S_IFMT(st.st_mode), st.st_ino, st.st_dev

    @staticmethod
    def remove(path):
        if os.path.isdir(path) and not os.path.islink(path):
            for name in os.listdir(path):
                os.remove(os.path.join(path, name))
            os.rmdir(path)
        elif os.path.lexists(path):
            os.remove(path)

    def set_aside(self, path):
        aside = path + ".aside"
        if os.path.lexists(path):
            os.rename(path, aside)
        return aside

    def put_back(self, path, aside):
        self.remove(path)
        if os.path.lexists(aside):
            os.rename(aside, path)

    def test_required_before_start(self):
        node = self.node
        for name, text in REQUIRED:
            path = os.path.join(node.net_dir, name)
            for kind in self.kinds:
                # The debug log follows its link and takes a device by the operator's choice: tested below.
                if name == "debug.log" and kind in (LINK, DEVICE):
                    continue
                aside = self.set_aside(path)
                planted = self.plant(kind, path)
                code, out, err = node.run_to_exit(timeout=START_WITHIN)
                assert_equal(code, 1, f"exit code, {kind} at {name}")
                assert_in(text(path, REASONS[kind], kind), err + self.log_if_a_file(node), f"{kind} at {name}")
                assert_equal(self.identity(path), planted, f"the {kind} at {name} is left as it was")
                assert_equal(temporaries_in(node.net_dir), [], f"temporaries after the {kind} at {name}")
                self.put_back(path, aside)
            self.log(f"{name}: the start ends naming it")

        # The operator's link at debug.log is the log's place: followed, nothing else.
        path = node.debug_log_path
        elsewhere = os.path.join(self.tmpdir, "elsewhere.log")
        aside = self.set_aside(path)
        os.symlink(elsewhere, path)
        self.start(node)
        self.stop(node)
        assert_equal(os.path.islink(path), True, "the link at debug.log")
        with open(elsewhere, encoding="utf-8", errors="replace") as f:
            assert_in("Shutdown done", f.read(), "the log written through the link")
        self.put_back(path, aside)

    def test_optional_before_start(self):
        node = self.node
        for kind in self.kinds:
            planted = {}
            asides = {}
            for name, _ in OPTIONAL:
                path = os.path.join(node.net_dir, name)
                asides[name] = self.set_aside(path)
                planted[name] = self.plant(kind, path)
            mark = node.log_mark()
            self.start(node)
            node.wait_for_log("initload thread exit", mark, timeout=START_WITHIN)
            log = node.log_since(mark)
            for name, text in OPTIONAL:
                assert_in(text(os.path.join(node.net_dir, name), REASONS[kind]), log, f"{kind} at {name}")
            # Written at the stop (or by a call): refused with the reason, and the thing stays.
            assert_equal(node.rpc_error("savemempool"), (-1, f"Unable to dump mempool to disk: {REASONS[kind]}"))
            self.stop(node)
            for name, _ in OPTIONAL:
                path = os.path.join(node.net_dir, name)
                assert_equal(self.identity(path), planted[name], f"the {kind} at {name} after the stop")
                self.put_back(path, asides[name])
            assert_equal(temporaries_in(node.net_dir), [], f"temporaries after the {kind}s")
            self.log(f"{kind} at every optional file: skipped at the start, kept at the stop")

    def test_written_while_running(self):
        node = self.node
        for kind in self.kinds:
            self.start(node)
            planted = {}
            for name in WRITTEN:
                path = os.path.join(node.net_dir, name)
                self.remove(path)
                planted[name] = self.plant(kind, path)
            assert_equal(node.rpc_error("savemempool"), (-1, f"Unable to dump mempool to disk: {REASONS[kind]}"))
            utxo = os.path.join(node.net_dir, "utxo.dat")
            if kind != FIFO:  # a FIFO there receives the dump: the call's own feature
                utxo_planted = self.plant(kind, utxo)
                assert_equal(node.rpc_error("dumptxoutset", ["utxo.dat", "latest"]),
                             (-8, f"{utxo} already exists. If you are sure this is what you want, move it out of the way first"))
                assert_equal(self.identity(utxo), utxo_planted, f"the {kind} at utxo.dat")
                self.remove(utxo)
            node.rpc("setban", ["10.2.0.0/16", "add"])
            self.stop(node)
            for name in WRITTEN:
                path = os.path.join(node.net_dir, name)
                assert_equal(self.identity(path), planted[name], f"the {kind} at {name} after the stop")
                self.remove(path)
            assert_equal(temporaries_in(node.net_dir), [], f"temporaries after the {kind}s")
            self.log(f"{kind} at every written file while running: refused, the stop ends the node")

    def test_old_temporary_names(self):
        node = self.node
        planted = {}
        for i, name in enumerate(OLD_TEMPORARIES):
            kind = self.kinds[i % len(self.kinds)]
            planted[name] = self.plant(kind, os.path.join(node.net_dir, name))
        # What killed writes left: removed at the start, a foreign name's kept.
        left = [temporary_name_for(name, 0x0123456789ABCDEF) for name in ("peers.dat", "mempool.dat", "settings.json")]
        foreign = temporary_name_for("someone-else.dat", 0xFEDCBA9876543210)
        for name in left + [foreign]:
            with open(os.path.join(node.net_dir, name), "wb") as f:
                f.write(b"left by a kill")
        # A log above the shrinking threshold, so the start shrinks it.
        with open(node.debug_log_path, "ab") as f:
            f.write(b"x" * 11_500_000 + b"\n")
        self.start(node, ["-shrinkdebugfile=1"])
        node.rpc("savemempool")
        node.rpc("dumptxoutset", ["utxo.dat", "latest"])
        self.stop(node)
        for name in OLD_TEMPORARIES:
            assert_equal(self.identity(os.path.join(node.net_dir, name)), planted[name], f"the thing at {name}")
        for name in ("peers.dat", "anchors.dat", "banlist.json", "fee_estimates.dat", "mempool.dat", "settings.json", "utxo.dat",
                     "debug.log"):
            path = os.path.join(node.net_dir, name)
            assert_equal(stat.S_ISREG(os.lstat(path).st_mode), True, f"{name} written as a file of its own")
        assert_equal(os.path.getsize(node.debug_log_path) < 11_000_000, True, "the debug log shrunk")
        assert_equal(temporaries_in(node.net_dir), [foreign], "temporaries left")
        os.remove(os.path.join(node.net_dir, foreign))
        self.log(f"things at {len(OLD_TEMPORARIES)} old temporary names: untouched, every file written; a killed run's temporaries removed")


if __name__ == "__main__":
    FileKindsTest().main()
