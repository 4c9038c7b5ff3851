#!/usr/bin/python3
"""What clients send costs the node little: a head sent a byte at a time takes little CPU however
long it is, and is refused once longer than the server takes; 40 REST clients without credentials
that pipeline 30 MB bodies behind answers they never read leave the node's memory within 100 MB
while a client with credentials still gets its body read and answered."""
import base64
import os
import socket
import threading
import time

from test_framework.p2p_addr_inv import resident_kb
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, memory_figures_meaningful, scaled

# Node CPU seconds a head sent a byte at a time may take; looking through it again at each byte
# took a second and more.
HEAD_CPU_SECONDS = 0.5
# A byte every this many seconds: slow enough that the node reads each one on its own.
BYTE_PACE = 40e-6
REST_CLIENTS = 40
BODY = 30_000_000
GROWTH_LIMIT_KB = 100 * 1024
FLOOD_SECONDS = 4
ANSWERED_WITHIN = 5.0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_line(s):
    s.settimeout(scaled(30))
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except ConnectionError:
        pass
    return data.split(b"\r\n")[0].decode()


def send_byte_by_byte(s, data):
    for i in range(len(data)):
        try:
            s.send(data[i:i + 1])
        except OSError:  # the server refused the head and closed
            return
        until = time.perf_counter() + BYTE_PACE
        while time.perf_counter() < until:
            pass


def json_body(size):
    """A call of uptime padded to size bytes."""
    opening = b'{"method":"uptime","id":1,"pad":"'
    return opening + b"p" * (size - len(opening) - 2) + b'"}'


class Flood:
    """Clients that each send a small request, then requests with large bodies back to back, and never read."""

    def __init__(self, node, clients, path, headers, body):
        self.port = node.rpc_port
        self.done = threading.Event()
        small = json_body(100)
        self.first = b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: %d\r\n\r\n%s" % (path, headers, len(small), small)
        self.head = b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: %d\r\n\r\n" % (path, headers, len(body))
        self.body = body
        self.threads = [threading.Thread(target=self.client) for _ in range(clients)]
        for t in self.threads:
            t.start()

    def push(self, s, data):
        view = memoryview(data)
        while view and not self.done.is_set():
            try:
                view = view[s.send(view[:1 << 16]):]
            except socket.timeout:
                continue
            except OSError:
                return False
        return not view

    def client(self):
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            s.settimeout(0.2)
            if not self.push(s, self.first):
                return
            while self.push(s, self.head) and self.push(s, self.body):
                pass

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join()


class HTTPClientInputTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest"])
        node.start_and_wait()
        with open(node.cookie_path, encoding="utf-8") as f:
            self.auth = b"Authorization: Basic %s\r\n" % base64.b64encode(f.read().strip().encode())
        self.head_byte_by_byte(node)
        self.rest_flood(node)
        assert_equal(node.stop()[0], 0)

    def head_byte_by_byte(self, node):
        pid = node.process.pid
        request_line = b"GET /rest/chaininfo.json HTTP/1.1\r\n"
        # Short lines, which weigh most against their measure: one just within what the server
        # takes (8192 bytes of lines without their ends), and 32 KiB of them, far beyond.
        within = request_line + b"a:b\r\n" * ((8192 - len(request_line) + 2) // 3) + b"\r\n"
        beyond = request_line + b"a:\r\n" * 8192 + b"\r\n"
        for name, head, status in (("within the limit", within, "HTTP/1.1 200 OK"), ("32 KiB", beyond, "HTTP/1.1 400 Bad Request")):
            self.log(f"a head {name} ({len(head)} bytes) sent a byte at a time")
            before = cpu_seconds(pid)
            with socket.create_connection(("127.0.0.1", node.rpc_port)) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                send_byte_by_byte(s, head)
                assert_equal(status_line(s), status, name)
            spent = cpu_seconds(pid) - before
            self.log(f"{spent:.2f} node CPU seconds")
            # A sanitizer build spends far more on every byte.
            if memory_figures_meaningful() and spent > scaled(HEAD_CPU_SECONDS):
                raise TestFailure(f"a head {name} sent a byte at a time took {spent:.2f} CPU seconds")

    def rest_flood(self, node):
        self.log(f"{REST_CLIENTS} REST clients without credentials pipelining {BODY:,}-byte bodies, never reading")
        pid = node.process.pid
        before_kb = resident_kb(pid)
        flood = Flood(node, REST_CLIENTS, b"/rest/chaininfo.json", b"", b"b" * BODY)
        peak_kb = before_kb
        slowest = 0.0
        large = json_body(4_000_000)
        ends = time.monotonic() + FLOOD_SECONDS
        try:
            while time.monotonic() < ends:
                # A client with credentials gets its own large body read meanwhile.
                started = time.monotonic()
                with socket.create_connection(("127.0.0.1", node.rpc_port)) as s:
                    s.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n%sContent-Length: %d\r\n\r\n" % (self.auth, len(large)) + large)
                    assert_equal(status_line(s), "HTTP/1.1 200 OK")
                slowest = max(slowest, time.monotonic() - started)
                peak_kb = max(peak_kb, resident_kb(pid))
        finally:
            flood.stop()
        self.log(f"resident memory {before_kb // 1024} MiB before, at most {peak_kb // 1024} MiB during; "
                 f"a 4 MB call with credentials answered within {slowest:.2f} s")
        if memory_figures_meaningful() and peak_kb - before_kb > GROWTH_LIMIT_KB:
            raise TestFailure(f"resident memory grew by {(peak_kb - before_kb) // 1024} MiB")
        if slowest > scaled(ANSWERED_WITHIN):
            raise TestFailure(f"a call with credentials took {slowest:.2f} s")


if __name__ == "__main__":
    HTTPClientInputTest().main()
