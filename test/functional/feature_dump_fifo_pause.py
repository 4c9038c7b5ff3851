#!/usr/bin/python3
"""A dump into a FIFO whose reader pauses holds only the dump's own thread: while the reader stops
reading just before the end (the dump's last bytes waiting in its close), block reads, block
writes, chain queries and a wallet's unload all answer at once."""
import fcntl
import os
import threading
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled, wait_until

PAUSE_SECONDS = 30
# Far below the pause: an answer that waited for the dump would take the whole pause.
ANSWER_SECONDS = 2.0
F_SETPIPE_SZ = 1031
PIPE_BYTES = 4096


class DumpFifoPauseTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        node.rpc("createwallet", ["w"])
        node.generate(150, node.rpc("getnewaddress", wallet="w"))
        # The size of the dump at this tip, taken into a regular file first.
        plain = os.path.join(self.tmpdir, "plain.dat")
        node.rpc("dumptxoutset", [plain, "latest"], timeout=120)
        size = os.path.getsize(plain)
        assert size > 2 * PIPE_BYTES, size

        fifo = os.path.join(self.tmpdir, "utxo.fifo")
        os.mkfifo(fifo)
        got = bytearray()
        paused = threading.Event()
        resume = threading.Event()

        def reader():
            with open(fifo, "rb", buffering=0) as f:
                fcntl.fcntl(f.fileno(), F_SETPIPE_SZ, PIPE_BYTES)
                # Everything but what no longer fits the pipe: the writer then waits in its last write.
                while len(got) < size - PIPE_BYTES - 1:
                    chunk = f.read(min(4096, size - PIPE_BYTES - 1 - len(got)))
                    if not chunk:
                        return
                    got.extend(chunk)
                paused.set()
                resume.wait(PAUSE_SECONDS)
                while chunk := f.read(65536):
                    got.extend(chunk)

        dump_answer = {}

        def dump():
            dump_answer["result"] = node.rpc("dumptxoutset", [fifo, "latest"], timeout=PAUSE_SECONDS + 60)

        reading = threading.Thread(target=reader)
        reading.start()
        dumping = threading.Thread(target=dump)
        dumping.start()
        try:
            wait_until(paused.is_set, 60, "the reader's pause")
            # The dump has written what the pipe takes and waits in its final write.
            time.sleep(0.5)
            assert dumping.is_alive(), "the dump ended before the pause"
            tip = node.rpc("getbestblockhash")
            calls = [
                ("getblock", [tip, 2], None),
                ("getblockcount", [], None),
                ("generatetoaddress", [1, node.rpc("getnewaddress", wallet="w")], None),
                ("getblock", [tip, 0], None),
                ("unloadwallet", ["w"], None),
            ]
            for method, params, wallet in calls:
                started = time.monotonic()
                node.rpc(method, params, timeout=PAUSE_SECONDS + 10, wallet=wallet)
                elapsed = time.monotonic() - started
                self.log(f"{method} answered in {elapsed:.3f} s during the pause")
                assert elapsed < scaled(ANSWER_SECONDS), f"{method} took {elapsed:.2f} s"
            assert dumping.is_alive(), "the pause ended before the calls"
        finally:
            resume.set()
            reading.join()
            dumping.join()
        assert_equal(len(got), size)
        assert_equal(dump_answer["result"]["path"], fifo)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    DumpFifoPauseTest().main()
