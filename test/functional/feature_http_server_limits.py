#!/usr/bin/python3
"""The RPC server against slow, idle and ambiguous clients: a request must arrive whole within
-rpcservertimeout; connections over the cap wait in the backlog while a connected client is served;
out of descriptors, accepting pauses without spinning and says so once; a body length framed two
ways is refused with 400."""
import base64
import http.client
import json
import os
import re
import resource
import select
import socket
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, wait_until

ACCEPT_FAILURE = "HTTP server cannot accept a connection: Too many open files"


def listen_backlog(port):
    """Connections waiting in the accept queue of the IPv4 socket listening on port."""
    with open("/proc/net/tcp", encoding="ascii") as f:
        next(f)
        for line in f:
            fields = line.split()
            # State 0A is LISTEN; for a listening socket the receive queue is its accept queue.
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, the 14th and 15th fields of the line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def closed_within(s, seconds):
    """Whether the peer closes the socket within the time (what it sends first is skipped)."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            return False
        try:
            if not s.recv(4096):
                return True
        except ConnectionError:  # a reset or an abort closes it as well
            return True


class RPCClient:
    """One kept-alive connection that stays inside the cap."""

    def __init__(self, node):
        with open(node.cookie_path, encoding="utf-8") as f:
            self.auth = base64.b64encode(f.read().strip().encode()).decode()
        self.connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30)

    def call(self, method):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": []})
        self.connection.request("POST", "/", body, {"Authorization": f"Basic {self.auth}"})
        return json.loads(self.connection.getresponse().read())["result"]

    def raw(self, headers, body):
        """Sends a request with the given framing headers on a connection of its own; status line and whether it closed."""
        s = socket.create_connection(("127.0.0.1", self.connection.port), timeout=30)
        s.sendall((f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {self.auth}\r\n{headers}\r\n").encode() + body)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        status = data.split(b"\r\n")[0].decode()
        closed = closed_within(s, 10)
        s.close()
        return status, closed


class HTTPServerLimitsTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-debug=http"])
        node.start_and_wait(["-rpcservertimeout=3"])
        client = RPCClient(node)

        self.log("a client sending a header byte a second is closed at the deadline")
        s = socket.create_connection(("127.0.0.1", node.rpc_port))
        started = time.monotonic()
        closed = False
        for byte in b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: aaaaaaaaaaaaaaaaaaaaaaaa":
            try:
                s.send(bytes([byte]))
            except OSError:
                closed = True
                break
            # Each byte comes within libevent's own time-out, which would start again with it.
            if closed_within(s, 1.0):
                closed = True
                break
        elapsed = time.monotonic() - started
        s.close()
        assert_equal(closed, True, "closed by the server")
        if not 2.5 <= elapsed < 5.5:
            raise TestFailure(f"closed after {elapsed:.2f} s, the deadline being 3 s")
        assert_equal(client.call("uptime") >= 0, True)

        self.log("a body length framed two ways is refused")
        body = b'{"method":"uptime","id":1}'
        for headers, payload in (
                (f"Content-Length: {len(body)}\r\nContent-Length: {len(body) + 40}\r\n", body),
                (f"Content-Length: {len(body)}\r\nTransfer-Encoding: chunked\r\n", b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))):
            assert_equal(client.raw(headers, payload), ("HTTP/1.1 400 Bad Request", True), headers)
        # Either framing alone is served.
        assert_equal(client.raw(f"Content-Length: {len(body)}\r\n", body)[0], "HTTP/1.1 200 OK")
        assert_equal(client.raw("Transfer-Encoding: chunked\r\n", b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))[0], "HTTP/1.1 200 OK")
        assert_equal(node.stop()[0], 0)

        # Started with a quarter of 256 descriptors for HTTP connections: a cap of 64.
        mark = node.log_mark()
        node.start_and_wait(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256)))
        match = re.search(r"Holding at most (\d+) HTTP connections open at a time", node.log_since(mark))
        cap = int(match.group(1))
        assert_equal(cap, 64, "connection cap")
        client = RPCClient(node)
        assert_equal(client.call("uptime") >= 0, True)
        pid = node.process.pid
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))

        self.log("connections over the cap wait in the backlog while a connected client is served")
        idle = [socket.create_connection(("127.0.0.1", node.rpc_port)) for _ in range(cap - 1 + 5)]
        wait_until(lambda: listen_backlog(node.rpc_port) == 5, 10, "five connections in the backlog")
        assert_equal(client.call("uptime") >= 0, True)
        waiting = idle[-1]
        for s in idle[:5]:
            s.close()
        wait_until(lambda: listen_backlog(node.rpc_port) == 0, 10, "the backlog taken in")
        waiting.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert_in(b"HTTP/1.1 405", waiting.recv(4096))
        for s in idle[5:]:
            s.close()
        wait_until(lambda: len(os.listdir(f"/proc/{pid}/fd")) <= descriptors, 10, "the node's connections closed")

        self.log("out of descriptors, accepting pauses without spinning and logs once")
        used = [int(fd) for fd in os.listdir(f"/proc/{pid}/fd")]
        limit = max(used) + 1
        mark = node.log_mark()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, 256))
        # The free numbers below the limit go to the first connections; the rest fail to be accepted.
        idle = [socket.create_connection(("127.0.0.1", node.rpc_port)) for _ in range(limit - len(used) + 3)]
        node.wait_for_log(ACCEPT_FAILURE, mark, timeout=10)
        before = cpu_seconds(pid)
        # A measuring window, not a wait for an event: a loop retrying at once burns all of it.
        time.sleep(5)
        spent = cpu_seconds(pid) - before
        self.log(f"{spent:.2f} CPU seconds in 5 s while out of descriptors")
        if spent > 1.0:
            raise TestFailure(f"{spent:.2f} CPU seconds in 5 s")
        assert_equal(node.log_since(mark).count(ACCEPT_FAILURE), 1, "accept failures logged")
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (256, 256))
        wait_until(lambda: listen_backlog(node.rpc_port) == 0, 10, "the backlog taken in")
        for s in idle:
            s.close()
        assert_equal(node.rpc("uptime") >= 0, True)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    HTTPServerLimitsTest().main()
