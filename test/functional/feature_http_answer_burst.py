#!/usr/bin/python3
"""Small answers do not make the node forget how large REST answers can be. After a block's JSON
answer of about 11 MB, a small answer and a quiet spell, 16 clients without credentials ask for
that block at once and read nothing: the node's resident memory grows by less than 100 MB, as it
makes such answers one at a time, and a call with credentials is answered within a second."""
import base64
import socket
import threading
import time

from feature_http_rest_answers import HTTPRestAnswersTest
from test_framework.p2p_addr_inv import resident_kb
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, memory_figures_meaningful, scaled, timed_getblockcount, wait_until

CLIENTS = 16
# Longer than any spell after which the node would take the next answer to be as small as the last.
QUIET_SECONDS = 12
GROWTH_LIMIT_KB = 100 * 1024
ANSWERED_WITHIN = 1.0


class HTTPAnswerBurstTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest", "-debug=http"])
        node.start_and_wait()
        with open(node.cookie_path, encoding="utf-8") as f:
            auth = base64.b64encode(f.read().strip().encode()).decode()
        maker = HTTPRestAnswersTest()
        path = maker.large_block(node)
        size = len(maker.rest_get(node, path))
        self.log(f"the block's JSON answer is {size / 1e6:.1f} MB")
        maker.rest_get(node, "/rest/chaininfo.json")
        time.sleep(QUIET_SECONDS)  # the quiet spell itself, not a wait for anything

        pid = node.process.pid
        before_kb = resident_kb(pid)
        peak_kb = [before_kb]
        done = threading.Event()

        def sample():
            while not done.wait(0.02):
                peak_kb[0] = max(peak_kb[0], resident_kb(pid))

        sampler = threading.Thread(target=sample)
        sampler.start()
        mark = node.log_mark()
        clients = []
        slowest = 0.0
        try:
            for _ in range(CLIENTS):
                s = socket.create_connection(("127.0.0.1", node.rpc_port))
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                clients.append(s)
            wait_until(lambda: node.log_since(mark).count(f"Received a GET request for {path} ") == CLIENTS, 30, "their requests")
            # Long enough for every answer the budget lets be made to be made.
            ends = time.monotonic() + 5
            while time.monotonic() < ends:
                slowest = max(slowest, timed_getblockcount(node.rpc_port, auth, scaled(ANSWERED_WITHIN) + 10)[0])
                time.sleep(0.2)
        finally:
            done.set()
            sampler.join()
            for s in clients:
                s.close()
        growth_kb = peak_kb[0] - before_kb
        self.log(f"resident memory {before_kb // 1024} MiB before, at most {peak_kb[0] // 1024} MiB during; "
                 f"the slowest call with credentials took {slowest:.2f} s")
        if memory_figures_meaningful() and growth_kb > GROWTH_LIMIT_KB:
            raise TestFailure(f"resident memory grew by {growth_kb // 1024} MiB")
        if slowest > scaled(ANSWERED_WITHIN):
            raise TestFailure(f"a call with credentials took {slowest:.2f} s")
        assert_stopped = node.stop()[0]
        if assert_stopped != 0:
            raise TestFailure(f"the node stopped with {assert_stopped}")


if __name__ == "__main__":
    HTTPAnswerBurstTest().main()
