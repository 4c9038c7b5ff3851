#!/usr/bin/python3
"""A stop ends a -loadblock import that is still looking for its next record: an endless source
(/dev/zero) and a large sparse file without a record in it. The stop comes once the scan has read a
good stretch; the node exits within a few seconds, and the import ends where the stop found it
instead of scanning on to the file's end. A FIFO is read as its bytes arrive: without a writer a
stop (by RPC or SIGTERM) still ends the node within seconds, and a writer that keeps the pipe open
and sends one block at a time has each imported as it comes."""
import os
import signal
import struct
import threading

from test_framework.block_writer import REGTEST_MESSAGE_START, ChainBuilder, genesis_hash_from_log
from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, scaled, wait_until

SPARSE_SIZE = 2 << 30
# Read by the scan before the stop: well past the import's start, well before the sparse file's end.
SCANNED_BEFORE_STOP = 64 << 20
STOP_WITHIN = 5


def bytes_read(pid):
    with open(f"/proc/{pid}/io", encoding="ascii") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("no rchar in /proc/<pid>/io")


class LoadblockStopTest(FunctionalTest):
    def run_test(self):
        sparse = os.path.join(self.tmpdir, "sparse.dat")
        with open(sparse, "wb") as f:
            f.truncate(SPARSE_SIZE)
        for source in ("/dev/zero", sparse):
            node = self.add_node()
            mark = node.log_mark()
            node.start_and_wait([f"-loadblock={source}"])
            node.wait_for_log(f"Importing blocks file {source}...", mark)
            start = bytes_read(node.process.pid)
            wait_until(lambda: bytes_read(node.process.pid) - start >= SCANNED_BEFORE_STOP, 30, f"{source} being scanned")
            code, seconds = node.stop(timeout=STOP_WITHIN)
            assert_equal(code, 0, f"exit code, {source}")
            log = node.log_since(mark)
            assert_in("Interrupt requested. Exit block importing.", log, source)
            if "Loaded 0 blocks from external file" in log:
                raise TestFailure(f"{source}: the scan went on to the end after the stop")
            self.log(f"{source}: exited {seconds:.2f} s after the stop")
        self.test_fifo_without_writer()
        self.test_fifo_written_slowly()

    def fifo(self, name):
        path = os.path.join(self.tmpdir, name)
        os.mkfifo(path)
        return path

    def test_fifo_without_writer(self):
        fifo = self.fifo("nobody.fifo")
        node = self.add_node()
        for how in ("stop", "SIGTERM"):
            mark = node.log_mark()
            node.start_and_wait([f"-loadblock={fifo}"])
            node.wait_for_log(f"Importing blocks file {fifo}...", mark)
            if how == "stop":
                code, seconds = node.stop(timeout=STOP_WITHIN)
            else:
                node.send_signal(signal.SIGTERM)
                code = node.wait_for_exit(STOP_WITHIN)
            assert_equal(code, 0, f"exit code after {how}, no writer")
            assert_in("Interrupt requested. Exit block importing.", node.log_since(mark), how)
            self.log(f"FIFO without a writer: {how} ended the node")

    def test_fifo_written_slowly(self):
        fifo = self.fifo("slow.fifo")
        node = self.add_node()
        node.start_and_wait()
        chain = ChainBuilder(genesis_hash_from_log(node.log_text()), expected_blocks=10)
        blocks = chain.extend(3)
        assert_equal(node.stop()[0], 0)

        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={fifo}"])
        # Opened once the node reads it, and kept open: the import must not wait for more.
        opened = []
        opener = threading.Thread(target=lambda: opened.append(open(fifo, "wb", buffering=0)))
        opener.start()
        opener.join(scaled(30))
        assert opened, "the node never opened the FIFO for reading"
        writer = opened[0]
        try:
            for block in [chain.genesis] + blocks:
                raw = block.serialize()
                writer.write(REGTEST_MESSAGE_START + struct.pack("<I", len(raw)) + raw)
                # Stored as soon as its record is in: the import does not wait for a full buffer or the end.
                wait_until(lambda: self.known(node, block.hash_hex()), 30, f"block {block.hash_hex()} stored")
            code, seconds = node.stop(timeout=STOP_WITHIN)
            assert_equal(code, 0, "exit code, writer still connected")
            assert_in("Interrupt requested. Exit block importing.", node.log_since(mark))
            self.log(f"FIFO written block by block: 3 blocks stored as they came, stop in {seconds:.2f} s")
        finally:
            writer.close()
        # The stored blocks make the chain at the next start.
        node.start_and_wait()
        wait_until(lambda: node.rpc("getblockcount") == 3, 30, "the imported blocks on the active chain")
        assert_equal(node.stop()[0], 0)

    @staticmethod
    def known(node, block_hash):
        try:
            node.rpc("getblockheader", [block_hash])
            return True
        except RPCError:
            return False


if __name__ == "__main__":
    LoadblockStopTest().main()
