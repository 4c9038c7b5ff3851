#!/usr/bin/python3
"""A connection has a moment to send its request, even at the connection cap. While 700 clients
without credentials connect, send nothing and reconnect as fast as the node closes them, a fresh
connection whose authenticated call follows 0.05 to 0.5 s after the connect is answered every
time, and a connection that asks REST for something and 0.8 s later, within the second it has for
its next request, sends an authenticated call on the same connection is answered both."""
import base64
import re
import resource
import socket
import time

import feature_http_connection_cap as cap
from feature_http_connection_cap import CAP, Flood
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled

# Clients that reconnect as fast as the node closes them reach the oldest connection within a few
# hundred accepts, well before a head sent a moment after the connect.
FLOOD_CLIENTS = 700
FLOOD_RECONNECTS_PER_SECOND = 6000
DELAYS = (0.05, 0.2, 0.5)
TRIES = 4
# The second counts from the answer's end: a call sent a whole second after the request meets it
# as soon as a sleep under load wakes a little late.
REST_THEN_CALL_AFTER = 0.8
REST_THEN_CALL_TRIES = 5
BODY = b'{"jsonrpc": "2.0", "id": 1, "method": "getblockcount", "params": []}'


def call_request(auth):
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(BODY)}\r\n\r\n").encode() + BODY


def read_one_answer(s):
    """One answer on s, by its Content-Length; what was read when the node closed first."""
    answer = b""
    while True:
        head, sep, body = answer.partition(b"\r\n\r\n")
        if sep:
            match = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
            if match and len(body) >= int(match.group(1)):
                return answer
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return answer
        answer += chunk


class HTTPRequestGraceTest(FunctionalTest):
    def run_test(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4 * CAP:
            raise TestFailure(f"the descriptor limit {hard} is too low for a cap of {CAP}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
        node = self.add_node(["-debug=http", "-rest"])
        node.start_and_wait()
        with open(node.cookie_path, encoding="utf-8") as f:
            auth = base64.b64encode(f.read().strip().encode()).decode()
        request = call_request(auth)
        mark = node.log_mark()
        cap.CLIENTS = FLOOD_CLIENTS
        cap.RECONNECTS_PER_SECOND = FLOOD_RECONNECTS_PER_SECOND
        flood = Flood(node.rpc_port, trickle=False)
        failures = []
        try:
            # The flood fills the slots and the node makes room for it before the tries start.
            deadline = time.monotonic() + scaled(30)
            while "to make room" not in node.log_since(mark):
                if time.monotonic() > deadline:
                    raise TestFailure("the flood never reached the cap")
                time.sleep(0.1)
            for delay in DELAYS:
                for _ in range(TRIES):
                    with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(15)) as s:
                        time.sleep(delay)
                        try:
                            s.sendall(request)
                            answer = read_one_answer(s)
                        except OSError as e:
                            answer = repr(e).encode()
                    if b'"result":' not in answer:
                        failures.append(f"a call {delay} s after the connect: {answer[:120]!r}")
            for _ in range(REST_THEN_CALL_TRIES):
                with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(15)) as s:
                    s.sendall(b"GET /rest/chaininfo.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    sent = time.monotonic()
                    rest = read_one_answer(s)
                    if not rest.startswith(b"HTTP/1.1 200 OK"):
                        failures.append(f"the REST request: {rest[:120]!r}")
                        continue
                    time.sleep(max(0.0, sent + REST_THEN_CALL_AFTER - time.monotonic()))
                    try:
                        s.sendall(request)
                        answer = read_one_answer(s)
                    except OSError as e:
                        answer = repr(e).encode()
                    if b'"result":' not in answer:
                        failures.append(f"a call {REST_THEN_CALL_AFTER} s after a REST request: {answer[:120]!r}")
        finally:
            flood.stop()
        self.log(f"{flood.connects} connections made by the flood, {flood.closed_by_node} closed by the node; "
                 f"{len(failures)} of {len(DELAYS) * TRIES + REST_THEN_CALL_TRIES} tries failed")
        if failures:
            raise TestFailure("; ".join(failures))
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    HTTPRequestGraceTest().main()
