#!/usr/bin/python3
"""A caller with credentials is not kept behind idle connections. While 2,000, 4,500 and then 8,000
clients without credentials hold connections open and send nothing (reconnecting when the node
closes them), far more than the node's 512 slots and its listen queue, then while 700 reconnect at
every close, and while 2,000 each send the first byte of a head and nothing more, a fresh
authenticated getblockcount is answered within 2 s at every sample (they waited 2.5 to 12 s
before; beside the one-byte senders most were closed unanswered). The node's descriptors stay
within its bound: it never holds more than its cap and the few newcomers it judges beyond it."""
import base64
import os
import re
import resource
import selectors
import socket
import statistics
import time

import feature_http_connection_cap as cap
from feature_http_connection_cap import CAP, Flood
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled, timed_getblockcount

ROUNDS = ((2000, 2000, False), (4500, 4500, False), (8000, 8000, False), (700, 6000, False), (2000, 4000, True))
SAMPLES = 12
ANSWERED_WITHIN = 2.0
# What the node holds beyond its cap while it judges newcomers' heads, and a margin for its own files.
BEYOND_CAP = 64
OWN_DESCRIPTORS = 200


class OneByteFlood(Flood):
    """Each connection sends the first byte of a head once it is made, and nothing more."""

    def open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(1)
        try:
            s.connect(("127.0.0.1", self.port))
            s.send(b"P")
        except OSError:
            s.close()
            return False
        s.setblocking(False)
        self.connects += 1
        self.selector.register(s, selectors.EVENT_READ, {"sent": 1})
        return True


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class HTTPIdleFloodTest(FunctionalTest):
    def run_test(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 12000:
            raise TestFailure(f"the descriptor limit {hard} is too low for a flood of 8,000 connections")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
        node = self.add_node(["-debug=http"])
        mark = node.log_mark()
        node.start_and_wait()
        match = re.search(r"Holding at most (\d+) HTTP connections open at a time", node.log_since(mark))
        assert_equal(int(match.group(1)), CAP, "connection cap")
        with open(node.cookie_path, encoding="utf-8") as f:
            auth = base64.b64encode(f.read().strip().encode()).decode()
        for clients, per_second, one_byte in ROUNDS:
            cap.CLIENTS = clients
            cap.RECONNECTS_PER_SECOND = per_second
            mark = node.log_mark()
            flood = (OneByteFlood if one_byte else Flood)(node.rpc_port, trickle=False)
            times = []
            most_descriptors = 0
            try:
                # The flood has opened all its connections before the samples start.
                deadline = time.monotonic() + scaled(30)
                while flood.connects < clients or "connections are open" not in node.log_since(mark):
                    if time.monotonic() > deadline:
                        raise TestFailure(f"the flood of {clients} made {flood.connects} connections only")
                    time.sleep(0.1)
                for _ in range(SAMPLES):
                    seconds, _ = timed_getblockcount(node.rpc_port, auth, scaled(ANSWERED_WITHIN) + 10)
                    times.append(seconds)
                    most_descriptors = max(most_descriptors, open_descriptors(node.process.pid))
                    time.sleep(0.2)
            finally:
                flood.stop()
            self.log(f"{clients} clients sending {'one byte' if one_byte else 'nothing'}, reconnecting up to {per_second}/s: calls with credentials answered in "
                     f"{statistics.median(times):.3f} s median, {max(times):.3f} s at most; {flood.connects} connections made, "
                     f"{flood.closed_by_node} closed by the node; at most {most_descriptors} descriptors open in the node")
            if max(times) > scaled(ANSWERED_WITHIN):
                raise TestFailure(f"with {clients} idle clients a call with credentials took {max(times):.2f} s")
            if most_descriptors > CAP + BEYOND_CAP + OWN_DESCRIPTORS:
                raise TestFailure(f"the node held {most_descriptors} descriptors")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    HTTPIdleFloodTest().main()
