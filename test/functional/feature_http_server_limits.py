#!/usr/bin/python3
"""The RPC server against slow, idle, ambiguous and unauthenticated clients: a request must arrive
whole within -rpcservertimeout; a connection over the cap closes the oldest idle one while a
connected client with credentials is served; out of descriptors, accepting pauses without
spinning and says so once; a body length framed two ways is refused with 400; 64 clients without credentials that pipeline and never
read and 64 that send 30 MB bodies slowly leave the node's memory within 100 MB while a client
with credentials is answered throughout; with -rpcservertimeout=0 or -1 a client holding an unread
8 MB answer does not hold up the stop."""
import base64
import http.client
import json
import os
import re
import resource
import select
import socket
import threading
import time

from test_framework.p2p_addr_inv import resident_kb
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, memory_figures_meaningful, scaled, wait_until

ACCEPT_FAILURE = "HTTP server cannot accept a connection: Too many open files"
# Clients of each kind without credentials, the body each announces, and what they may make the node hold.
UNAUTHENTICATED = 64
ANNOUNCED_BODY = 30_000_000
GROWTH_LIMIT_KB = 100 * 1024
FLOOD_SECONDS = 6
# A client with credentials is answered within this throughout.
ANSWERED_WITHIN = 2.0
# The stop must end the node within this even with every time-out off.
STOP_WITHIN = 10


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

    def timed_call(self, method):
        started = time.monotonic()
        self.call(method)
        return time.monotonic() - started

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

        self.log("over the cap, a newcomer closes the oldest idle connection; a connected client with credentials is served")
        idle = [socket.create_connection(("127.0.0.1", node.rpc_port)) for _ in range(cap - 1 + 5)]
        waiting = idle[-1]
        waiting.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert_in(b"HTTP/1.1 405", waiting.recv(4096))
        for s in idle[:5]:
            assert_equal(closed_within(s, 10), True, "an old idle connection closed")
        assert_equal(listen_backlog(node.rpc_port), 0)
        assert_equal(client.call("uptime") >= 0, True)
        for s in idle:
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

        node.start_and_wait()
        self.unauthenticated_flood(node)
        assert_equal(node.stop()[0], 0)

        for timeout in ("0", "-1"):
            self.stop_with_an_unread_answer(node, timeout)

    def unauthenticated_flood(self, node):
        self.log(f"{UNAUTHENTICATED} clients without credentials pipelining and {UNAUTHENTICATED} sending {ANNOUNCED_BODY:,}-byte bodies slowly")
        pid = node.process.pid
        client = RPCClient(node)
        assert_equal(client.call("uptime") >= 0, True)
        before_kb = resident_kb(pid)
        done = threading.Event()
        small = b'{"method":"uptime","id":1}'
        request = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(small) + small
        large_head = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % ANNOUNCED_BODY
        chunk = b"b" * (1 << 16)

        def push(s, data):
            """Sends until the server closes or the flood ends; whether all of it went."""
            view = memoryview(data)
            while view and not done.is_set():
                try:
                    view = view[s.send(view):]
                except socket.timeout:
                    continue
                except OSError:
                    return False
            return not view

        def pipelining():
            # Requests back to back and one with a large body behind them; nothing is ever read.
            with socket.create_connection(("127.0.0.1", node.rpc_port)) as s:
                s.settimeout(0.2)
                if push(s, request * 50 + large_head):
                    for _ in range(ANNOUNCED_BODY // len(chunk)):
                        if not push(s, chunk):
                            break

        def slow_body():
            # A large body a piece at a time, its end never sent.
            with socket.create_connection(("127.0.0.1", node.rpc_port)) as s:
                s.settimeout(0.2)
                if push(s, large_head):
                    for _ in range(ANNOUNCED_BODY // len(chunk) - 1):
                        if done.wait(0.02) or not push(s, chunk):
                            break

        threads = [threading.Thread(target=kind) for kind in (pipelining, slow_body) for _ in range(UNAUTHENTICATED)]
        for t in threads:
            t.start()
        peak_kb = before_kb
        slowest = 0.0
        calls = 0
        ends = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < ends:
            slowest = max(slowest, client.timed_call("uptime"))
            calls += 1
            peak_kb = max(peak_kb, resident_kb(pid))
            time.sleep(0.02)
        done.set()
        for t in threads:
            t.join()
        self.log(f"resident memory {before_kb // 1024} MiB before, at most {peak_kb // 1024} MiB during; "
                 f"{calls} calls of the client with credentials, the slowest answered in {slowest * 1000:.0f} ms")
        if memory_figures_meaningful() and peak_kb - before_kb > GROWTH_LIMIT_KB:
            raise TestFailure(f"resident memory grew by {(peak_kb - before_kb) // 1024} MiB")
        if slowest > scaled(ANSWERED_WITHIN):
            raise TestFailure(f"a call of the client with credentials took {slowest:.2f} s")
        assert_equal(client.call("uptime") >= 0, True)

    def stop_with_an_unread_answer(self, node, timeout):
        node.start_and_wait([f"-rpcservertimeout={timeout}"])
        client = RPCClient(node)
        body = json.dumps({"method": "echo", "params": ["e" * 8_000_000], "id": 1}).encode()
        with socket.create_connection(("127.0.0.1", node.rpc_port)) as s:
            s.sendall(f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {client.auth}\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            # The answer has begun to arrive; the rest waits for a read that never comes.
            if not select.select([s], [], [], scaled(30))[0]:
                raise TestFailure("no answer began")
            code, seconds = node.stop(timeout=STOP_WITHIN)
        self.log(f"-rpcservertimeout={timeout}: the stop ended the node in {seconds:.1f} s with an 8 MB answer unread")
        assert_equal(code, 0)
        if seconds > scaled(STOP_WITHIN):
            raise TestFailure(f"the stop took {seconds:.1f} s")


if __name__ == "__main__":
    HTTPServerLimitsTest().main()
