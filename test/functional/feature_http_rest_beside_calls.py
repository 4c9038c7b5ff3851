#!/usr/bin/python3
"""REST clients keep their answers beside a caller with credentials. With -rpcworkqueue=32, a caller
calls getblockcount every 20 ms on a kept-alive connection while 40 kept-alive REST clients ask 10
times each for the JSON of 200 headers: answers without credentials are made one at a time after
each call, but those waiting for that are never refused, and every one is answered 200. (Were
they made in parallel, at most 40 - 15 would wait for a worker, within the queue's depth; made one
at a time, 39 wait.)"""
import base64
import selectors
import socket
import threading
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled

CLIENTS = 40
ASKS = 10
CALL_INTERVAL = 0.02
CALL_BODY = b'{"jsonrpc":"2.0","id":1,"method":"getblockcount","params":[]}'


def take_answers(data):
    """Takes each whole answer off the front of the bytearray data by its Content-Length; yields its status."""
    while (head_end := data.find(b"\r\n\r\n")) >= 0:
        length_at = data.find(b"Content-Length: ", 0, head_end)
        length = int(data[length_at + 16:data.index(b"\r\n", length_at)])
        if len(data) < head_end + 4 + length:
            return
        status = bytes(data[9:12])
        del data[:head_end + 4 + length]
        yield status


class HTTPRestBesideCallsTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest", "-rpcworkqueue=32"])
        node.start_and_wait()
        first = node.generate(200)[0]
        with open(node.cookie_path, encoding="utf-8") as f:
            auth = base64.b64encode(f.read().strip().encode()).decode()
        rest = f"GET /rest/headers/{first}.json?count=200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        call = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
                f"Content-Length: {len(CALL_BODY)}\r\n\r\n").encode() + CALL_BODY

        done = threading.Event()
        calls = []

        def caller():
            with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30)) as s:
                data = bytearray()
                while not done.is_set():
                    s.sendall(call)
                    while not (statuses := list(take_answers(data))):
                        chunk = s.recv(65536)
                        if not chunk:
                            raise TestFailure("the node closed the caller's connection")
                        data += chunk
                    calls.extend(statuses)
                    done.wait(CALL_INTERVAL)

        calling = threading.Thread(target=caller)
        calling.start()
        statuses = []
        try:
            selector = selectors.DefaultSelector()
            for _ in range(CLIENTS):
                s = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30))
                s.setblocking(False)
                selector.register(s, selectors.EVENT_READ, {"data": bytearray(), "asked": 1})
            for key in selector.get_map().values():
                key.fileobj.sendall(rest)
            deadline = time.monotonic() + scaled(60)
            while len(statuses) < CLIENTS * ASKS:
                if time.monotonic() > deadline:
                    raise TestFailure(f"{len(statuses)} of {CLIENTS * ASKS} REST answers within the time")
                for key, _ in selector.select(timeout=0.1):
                    chunk = key.fileobj.recv(1 << 20)
                    if not chunk:
                        raise TestFailure(f"the node closed a REST client's connection after {len(statuses)} answers")
                    state = key.data
                    state["data"] += chunk
                    for status in take_answers(state["data"]):
                        statuses.append(status)
                        if state["asked"] < ASKS:
                            state["asked"] += 1
                            key.fileobj.sendall(rest)
            for key in list(selector.get_map().values()):
                key.fileobj.close()
            selector.close()
        finally:
            done.set()
            calling.join()
        refused = statuses.count(b"503")
        self.log(f"{len(statuses)} REST answers beside {len(calls)} calls with credentials: {refused} refused")
        assert_equal(refused, 0, "REST requests refused beside the calls")
        assert_equal(set(statuses), {b"200"}, "REST answers")
        assert_equal(set(calls), {b"200"}, "answers to the calls with credentials")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    HTTPRestBesideCallsTest().main()
