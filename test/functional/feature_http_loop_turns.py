#!/usr/bin/python3
"""The loop's own work goes on beside callers with credentials, whose reads and answers come first.
While 16 kept-alive callers (each in a process of its own, 16 calls sent at a time) call
getblockcount back to back on a node with 16 workers, a fresh caller with credentials is answered
within 2 s, a client without credentials that sends half a head is closed at its deadline
(-rpcservertimeout=2), every REST answer to a kept-alive client comes within 2 s, and stop ends the
node within 10 s: the accept, the timers and the loop's queued events, at the later turn, are not
starved."""
import base64
import multiprocessing
import socket
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled, timed_getblockcount

CALLERS = 16
ANSWERED_WITHIN = 2.0
DEADLINE = 2
PIPELINED = 16
CALL_BODY = b'{"jsonrpc":"2.0","id":1,"method":"getblockcount","params":[]}'


def read_answer(s, data):
    """Reads one whole answer (by its Content-Length) off socket s into bytearray data; its status."""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length_at = data.find(b"Content-Length: ", 0, head_end)
            length = int(data[length_at + 16:data.index(b"\r\n", length_at)])
            if len(data) >= head_end + 4 + length:
                status = bytes(data[9:12])
                del data[:head_end + 4 + length]
                return status
        chunk = s.recv(65536)
        if not chunk:
            raise TestFailure("the node closed the connection")
        data += chunk


def caller(port, call, done, counts, i):
    """One of the flood's callers, in a process of its own: calls back to back until done."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            data = bytearray()
            while not done.is_set():
                s.sendall(call * PIPELINED)
                for _ in range(PIPELINED):
                    read_answer(s, data)
                counts[i] += PIPELINED
    except (OSError, TestFailure):
        pass  # the stop closes them


class HTTPLoopTurnsTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest", "-rpcthreads=16", f"-rpcservertimeout={DEADLINE}"])
        node.start_and_wait()
        with open(node.cookie_path, encoding="utf-8") as f:
            auth = base64.b64encode(f.read().strip().encode()).decode()
        call = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
                f"Content-Length: {len(CALL_BODY)}\r\n\r\n").encode() + CALL_BODY
        port = node.rpc_port
        done = multiprocessing.Event()
        counts = multiprocessing.Array("l", CALLERS)
        flood = [multiprocessing.Process(target=caller, args=(port, call, done, counts, i)) for i in range(CALLERS)]
        for t in flood:
            t.start()
        try:
            deadline = time.monotonic() + scaled(30)
            while min(counts[:]) < 20:
                if time.monotonic() > deadline:
                    raise TestFailure(f"the callers made {counts[:]} calls")
                time.sleep(0.05)

            took = max(timed_getblockcount(port, auth, scaled(30))[0] for _ in range(3))
            self.log(f"a fresh caller answered within {took:.2f} s beside the flood")
            if took > ANSWERED_WITHIN:
                raise TestFailure(f"a fresh caller was answered after {took:.2f} s")

            with socket.create_connection(("127.0.0.1", port), timeout=scaled(30)) as s:
                started = time.monotonic()
                s.sendall(b"GET /rest/chaininfo.json HTTP/1.1\r\nHo")
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
                closed = time.monotonic() - started
            self.log(f"half a head closed after {closed:.2f} s beside the flood")
            if closed > DEADLINE + ANSWERED_WITHIN:
                raise TestFailure(f"half a head was closed after {closed:.2f} s")

            with socket.create_connection(("127.0.0.1", port), timeout=scaled(30)) as s:
                data = bytearray()
                slowest = 0.0
                asked = 0
                until = time.monotonic() + 2
                while time.monotonic() < until:
                    started = time.monotonic()
                    s.sendall(b"GET /rest/chaininfo.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    assert_equal(read_answer(s, data), b"200", "a REST answer")
                    slowest = max(slowest, time.monotonic() - started)
                    asked += 1
            self.log(f"{asked} REST answers in 2 s beside the flood, the slowest in {slowest:.2f} s")
            if slowest > ANSWERED_WITHIN:
                raise TestFailure(f"a REST answer came after {slowest:.2f} s")

            code, seconds = node.stop(timeout=scaled(30))
            self.log(f"stopped in {seconds:.2f} s beside the flood")
            assert_equal(code, 0)
            if seconds > 10:
                raise TestFailure(f"the stop took {seconds:.2f} s")
        finally:
            done.set()
            for t in flood:
                t.join()
        self.log(f"{sum(counts[:])} calls by the flood")


if __name__ == "__main__":
    HTTPLoopTurnsTest().main()
