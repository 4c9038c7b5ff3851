#!/usr/bin/python3
"""A data directory that fills up during an import: the node gives up with a fatal error, and its
shutdown still closes every store, writes "Shutdown done", removes its PID file and exits with 1
instead of aborting. The directory is a small tmpfs mounted for the test (skipped when mounting is
not permitted); the debug log lives outside it, so the shutdown can be read."""
import os
import subprocess
import threading
import time

from test_framework.block_writer import ChainBuilder, genesis_hash_from_log
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, wait_until

# Start-up wants 50 MiB free and the first block file takes a 16 MiB chunk.
TMPFS_MIB = 100
BLOCKS = 600
OUTPUTS_PER_BLOCK = 300
# A small cache flushes during the import, so the disk is also met by flushes, not only by the block files.
CACHE_ARGS = ["-dbcache=4", "-maxmempool=5"]
CHAIN_ARGS = ["-testminerregistryheight=1000000"]


def wide_chain(genesis_hash):
    """Blocks whose coinbases each make many coins, so a small cache overflows."""
    chain = ChainBuilder(genesis_hash, expected_blocks=BLOCKS)
    for height in range(1, BLOCKS + 1):
        outputs = [(0, bytes([38]) + height.to_bytes(4, "little") + i.to_bytes(4, "little") + bytes(30)) for i in range(OUTPUTS_PER_BLOCK)]
        chain.next_block(extra_outputs=outputs)
    return chain


class DiskFiller:
    """Keeps a file system full: writes until ENOSPC, then tops up what the node frees."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "filler")
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.full = threading.Event()

    def run(self):
        with open(self.path, "ab", buffering=0) as f:
            while not self.stopped.is_set():
                for size in (1 << 20, 4096, 1):
                    try:
                        while f.write(bytes(size)):
                            pass
                    except OSError:
                        pass
                self.full.set()
                self.stopped.wait(0.05)

    def start(self):
        self.thread.start()

    def stop(self):
        self.stopped.set()
        self.thread.join()


class FullDiskShutdownTest(FunctionalTest):
    def run_test(self):
        mount_point = os.path.join(self.tmpdir, "tmpfs")
        os.makedirs(mount_point)
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={TMPFS_MIB}m", "tmpfs", mount_point], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            self.log(f"skipped: mounting a tmpfs is not permitted here ({result.stdout.strip()})")
            return
        try:
            self.fill_during_import(mount_point)
        finally:
            for node in self.nodes:
                if node.process is not None and node.process.poll() is None:
                    node.process.kill()
                    node.process.wait()
            subprocess.run(["umount", mount_point], check=False)
            if os.path.ismount(mount_point):
                subprocess.run(["umount", "-l", mount_point], check=False)

    def fill_during_import(self, mount_point):
        log_path = os.path.join(self.tmpdir, "debug.log")
        node = self.add_node(CHAIN_ARGS + CACHE_ARGS + [f"-debuglogfile={log_path}"], name="tmpfs/node")

        def log_text():
            with open(log_path, encoding="utf-8", errors="replace") as f:
                return f.read()

        node.start_and_wait()
        chain = wide_chain(genesis_hash_from_log(log_text()))
        block_file = os.path.join(self.tmpdir, "blocks.dat")
        chain.write_file(block_file)
        assert_equal(node.stop()[0], 0)

        mark = len(log_text())
        node.start([f"-loadblock={block_file}"])
        wait_until(lambda: "Importing blocks file" in log_text()[mark:], 60, "the import's start")
        filler = DiskFiller(mount_point)
        filler.start()
        try:
            filler.full.wait(30)
            # The first write that needs space ("Disk space is too low!" for the undo file, or a
            # flush) fails and asks for a shutdown; should the import finish first, a stop asks.
            deadline = time.monotonic() + 120
            while node.process.poll() is None and time.monotonic() < deadline:
                if "initload thread exit" in log_text()[mark:]:
                    try:
                        node.rpc("stop")
                    except Exception:
                        pass
                    break
                time.sleep(0.05)
            code = node.wait_for_exit(120)
        finally:
            filler.stop()
        log = log_text()[mark:]
        self.log(f"exit code {code} after filling the disk")
        assert_equal(code, 1, "exit code")
        assert_in("No space left on device", log)
        assert_in("Failed to sync the", log)
        for name in ("iso20022schema", "isoidreg", "iso20022msg", "zltsiteidx", "ipfslinks", "minerregistry"):
            assert_in(f"Closing the {name} store", log)
        assert_equal(log.rstrip("\n").endswith("Shutdown done"), True, "last line")
        assert_equal(os.path.exists(node.pid_path), False, "PID file removed")
        assert_not_in("Sanitizer", node.stderr)


if __name__ == "__main__":
    FullDiskShutdownTest().main()
