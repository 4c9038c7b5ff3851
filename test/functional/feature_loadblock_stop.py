#!/usr/bin/python3
"""A stop ends a -loadblock import that is still looking for its next record: an endless source
(/dev/zero) and a large sparse file without a record in it. The stop comes once the scan has read a
good stretch; the node exits within a few seconds, and the import ends where the stop found it
instead of scanning on to the file's end."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, wait_until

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


if __name__ == "__main__":
    LoadblockStopTest().main()
