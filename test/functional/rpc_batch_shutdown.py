#!/usr/bin/python3
"""A long JSON-RPC batch does not hold off a stop (the members left are answered -9), and it ends
once its client has gone (its connection reset: an orderly end of input may be a client that has
only finished sending)."""
import base64
import json
import socket
import struct
import threading
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, wait_until

# Each member builds the whole help text: the batch runs for minutes unless something ends it.
MEMBERS = 100_000


def batch_body():
    return json.dumps([{"method": "help", "id": i} for i in range(MEMBERS)]).encode()


def send_batch(node):
    """Posts the batch on a connection of its own and returns the socket, without reading."""
    with open(node.cookie_path, encoding="utf-8") as f:
        auth = base64.b64encode(f.read().strip().encode()).decode()
    body = batch_body()
    head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    s = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=60)
    s.sendall(head + body)
    return s


def read_all(s, into):
    """Reads until the server closes the connection or its reply is complete."""
    data = b""
    while True:
        try:
            chunk = s.recv(1 << 16)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep:
            length = [int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
            if length and len(body) >= length[0]:
                break
    into.append(data)


def batch_running(node):
    return any(c["method"] == "help" for c in node.rpc("getrpcinfo")["active_commands"])


class BatchShutdownTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rpcthreads=2"])
        node.start_and_wait()

        self.log("a batch whose client has gone")
        client = send_batch(node)
        wait_until(lambda: batch_running(node), 30, "the batch running")
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        started = time.monotonic()
        wait_until(lambda: not batch_running(node), 5, "the batch ending after its client left")
        self.log(f"the batch ended {time.monotonic() - started:.2f} s after its client left")

        self.log("a stop during a long batch")
        client = send_batch(node)
        reply = []
        reader = threading.Thread(target=read_all, args=(client, reply))
        reader.start()
        wait_until(lambda: batch_running(node), 30, "the batch running")
        started = time.monotonic()
        assert_equal(node.rpc("stop"), "Zeltar Core stopping")
        # Far below the minutes the batch would run, and room for a sanitized build on a busy machine.
        code = node.wait_for_exit(timeout=15)
        self.log(f"exited {time.monotonic() - started:.2f} s after the stop")
        assert_equal(code, 0, "exit code")
        reader.join(10)
        client.close()
        head, _, body = reply[0].partition(b"\r\n\r\n")
        assert_equal(head.split(b"\r\n")[0], b"HTTP/1.1 200 OK", "status line")
        answers = json.loads(body)
        assert_equal(len(answers), MEMBERS, "every member answered")
        errors = [a["error"] for a in answers if a["error"] is not None]
        if not errors or len(errors) == MEMBERS:
            raise TestFailure(f"{len(errors)} of {MEMBERS} members answered with an error")
        assert_equal({(e["code"], e["message"]) for e in errors}, {(-9, "Shutting down")}, "answers after the stop")
        assert_equal(answers[0]["error"], None, "the first member ran")

if __name__ == "__main__":
    BatchShutdownTest().main()
