#!/usr/bin/python3
"""REST clients that read a large answer slowly are never cut off. A block of 8 x 2,000 outputs
makes a JSON answer of about 6 MB; a client that asks for it and never reads (with a small receive
window, so that it shows within seconds that it takes nothing) comes first, then
three clients ask at once and each reads 5 kB/s for a while, then as fast as it can. Each of the
three gets its whole answer, while the client that reads nothing is closed before its answer is
whole, and a call with credentials is answered within a second meanwhile."""
import base64
import socket
import threading
import time

import feature_http_rest_answers as answers
from feature_http_rest_answers import HTTPRestAnswersTest, connect_small_window, wait_until_logged
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled, timed_getblockcount

TRANSACTIONS = 8
READERS = 3
SLOW_RATE = 5000
# Longer than a client with a full default window may take nothing before it counts as not reading.
SLOW_SECONDS = 22
ANSWERED_WITHIN = 1.0


def read_answer(s, slow_until):
    """Head and body of the answer on s: SLOW_RATE bytes a second until slow_until, then at once."""
    answer = b""
    while True:
        slow = time.monotonic() < slow_until
        chunk = s.recv(SLOW_RATE // 10 if slow else 1 << 20)
        if not chunk:
            break
        answer += chunk
        if slow:
            time.sleep(0.1)
    head, _, body = answer.partition(b"\r\n\r\n")
    return head, body


def content_length(head):
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    return None


class HTTPSlowReadersTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest", "-debug=http"])
        node.start_and_wait()
        with open(node.cookie_path, encoding="utf-8") as f:
            auth = base64.b64encode(f.read().strip().encode()).decode()
        maker = HTTPRestAnswersTest()
        # Fewer transactions than that test's: a block of about 6 MB of JSON.
        answers.TRANSACTIONS = TRANSACTIONS
        path = maker.large_block(node)
        size = len(maker.rest_get(node, path))
        self.log(f"the block's JSON answer is {size / 1e6:.1f} MB")
        request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()

        never = connect_small_window(node.rpc_port)
        never.sendall(request)
        wait_until_logged(node, never, "the request of the client that never reads")
        results = [None] * READERS
        slow_until = time.monotonic() + SLOW_SECONDS

        def reader(i):
            with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(120)) as s:
                s.sendall(request)
                results[i] = read_answer(s, slow_until)

        threads = [threading.Thread(target=reader, args=(i,)) for i in range(READERS)]
        for t in threads:
            t.start()
        slowest = 0.0
        while any(t.is_alive() for t in threads):
            slowest = max(slowest, timed_getblockcount(node.rpc_port, auth, scaled(ANSWERED_WITHIN) + 10)[0])
            time.sleep(0.5)
        for t in threads:
            t.join()
        for i, (head, body) in enumerate(results):
            if not head.startswith(b"HTTP/1.1 200 OK"):
                raise TestFailure(f"slow reader {i} was answered {head[:200]!r}")
            assert_equal(content_length(head), size, f"slow reader {i}'s Content-Length")
            assert_equal(len(body), size, f"the bytes slow reader {i} got")
        self.log(f"{READERS} slow readers got the whole answer; the slowest call with credentials took {slowest:.2f} s")
        if slowest > scaled(ANSWERED_WITHIN):
            raise TestFailure(f"a call with credentials took {slowest:.2f} s")

        # By now the client that never read was closed while the others waited.
        never.settimeout(scaled(30))
        got = 0
        try:
            while chunk := never.recv(1 << 20):
                got += len(chunk)
        except ConnectionResetError:
            pass
        never.close()
        self.log(f"the client that never read was closed having been sent {got} bytes")
        if got >= size:
            raise TestFailure("the client that never read was sent its whole answer")
        if "took nothing of their answers" not in node.log_text():
            raise TestFailure("the node never closed a client for taking nothing")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    HTTPSlowReadersTest().main()
