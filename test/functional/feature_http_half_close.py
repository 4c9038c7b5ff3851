#!/usr/bin/python3
"""A client that finishes sending once its request is out (a half-close, as nc -N does) still
gets the whole answer, over HTTP/1.1 and HTTP/1.0: an echo of 17 kB and of 2 MB, large wallet
listings and a batch whose members outlast the server's checks on its client arrive byte for byte
as a client that keeps its connection open gets them. A client that sends its next request before
it reads (pipelining on one kept-alive connection: an echo of N characters and at once a second
echo with an N-byte body, 2, 8 and 20 MB) gets both answers whole within seconds, also when it
half-closes after the pair. 1,000 and 5,000 small requests sent at once on one connection are
answered in order, half-closed or not. An answer of 2 or 20 MB followed on the same connection by a request
whose 100 MB body is over the limit arrives whole, and then the 413, in every round."""
import base64
import json
import socket
import threading
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled

BLOCKS = 300
# A stalled pair waits for the server's 30 s time-out; a working one takes a second or two.
PIPELINE_WITHIN = 10
OVERSIZED_BODY = 100_000_000
OVERSIZED_ROUNDS = 6


def split_reply(data, what):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise TestFailure(f"{what}: no complete reply head in {len(data)} bytes")
    lines = head.split(b"\r\n")
    lengths = [int(line.split(b":", 1)[1]) for line in lines[1:] if line.lower().startswith(b"content-length:")]
    return lines[0], lengths, body


class HalfCloseTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        with open(node.cookie_path, encoding="utf-8") as f:
            self.auth = base64.b64encode(f.read().strip().encode()).decode()
        self.port = node.rpc_port
        node.rpc("createwallet", ["w"])
        node.generate(BLOCKS, address=node.rpc("getnewaddress", wallet="w"))

        cases = [
            ("an echo of 17,000 characters", "/", {"method": "echo", "params": ["x" * 17_000], "id": 1}),
            ("an echo of 2 MB", "/", {"method": "echo", "params": ["y" * 2_000_000], "id": 1}),
            ("a listing of every transaction", "/wallet/w", {"method": "listtransactions", "params": ["*", BLOCKS], "id": 1}),
            ("a listing of every coin", "/wallet/w", {"method": "listunspent", "params": [0], "id": 1}),
            # Each member waits 300 ms for a block that does not come.
            ("a batch of slow members", "/", [{"method": "waitfornewblock", "params": [300], "id": i} for i in range(3)]),
        ]
        for version in ("HTTP/1.1", "HTTP/1.0"):
            for name, path, request in cases:
                what = f"{version}, {name}"
                body = json.dumps(request).encode()
                status, lengths, whole = split_reply(self.exchange(version, path, body, half_close=False), what)
                assert_equal(status, f"{version} 200 OK".encode(), what)
                half_status, half_lengths, half = split_reply(self.exchange(version, path, body, half_close=True), what)
                assert_equal(half_status, status, what)
                assert_equal(half_lengths, lengths, what)
                if lengths:
                    assert_equal(len(half), lengths[0], f"{what}: body bytes against Content-Length")
                if half != whole:
                    raise TestFailure(f"{what}: {len(half)} bytes to the half-closed client, {len(whole)} to the open one")
                answer = json.loads(half)
                if isinstance(request, list):
                    assert_equal(len(answer), len(request), f"{what}: members answered")
                self.log(f"{what}: {len(half)} bytes whole")

        for size, half_close in ((2_000_000, False), (8_000_000, False), (20_000_000, False), (2_000_000, True)):
            self.check_pipelined_pair(size, half_close)
        for count, half_close in ((1000, False), (5000, True)):
            self.check_many_pipelined(count, half_close)
        for size in (2_000_000, 20_000_000):
            self.check_answer_before_oversized_body(size)

    def check_many_pipelined(self, count, half_close):
        what = f"{count:,} pipelined calls{', half-closed' if half_close else ''}"
        requests = b"".join(self.request_head("HTTP/1.1", "/", body) + body for body in
                            (json.dumps({"method": "echo", "params": [str(i)], "id": i}).encode() for i in range(count)))
        s = socket.create_connection(("127.0.0.1", self.port), timeout=scaled(2 * PIPELINE_WITHIN))
        writer = threading.Thread(target=lambda: (s.sendall(requests), half_close and s.shutdown(socket.SHUT_WR)))
        writer.start()
        data = b""
        answers = []
        try:
            while len(answers) < count:
                piece = s.recv(1 << 16)
                if not piece:
                    raise TestFailure(f"{what}: closed after {len(answers)} answers")
                data += piece
                while b"\r\n\r\n" in data:
                    status, lengths, rest = split_reply(data, what)
                    if len(rest) < lengths[0]:
                        break
                    assert_equal(status, b"HTTP/1.1 200 OK", what)
                    answers.append(json.loads(rest[:lengths[0]]))
                    data = rest[lengths[0]:]
        finally:
            writer.join()
            s.close()
        assert_equal([(a["id"], a["result"]) for a in answers], [(i, [str(i)]) for i in range(count)], what)
        self.log(f"{what}: answered in order")

    def check_answer_before_oversized_body(self, size):
        """The answer to an echo of size bytes, then a request announcing a body over the limit,
        sent while the client reads: the answer arrives whole, then the 413, then the close."""
        first = json.dumps({"method": "echo", "params": ["a" * size], "id": 1}).encode()
        _, _, expected = split_reply(self.exchange("HTTP/1.1", "/", first, half_close=False), "the answer alone")
        oversized = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {self.auth}\r\n"
                     f"Content-Length: {OVERSIZED_BODY}\r\n\r\n").encode()
        chunk = b"z" * (1 << 20)
        for round_ in range(1, OVERSIZED_ROUNDS + 1):
            what = f"an answer of {size:,} bytes before a {OVERSIZED_BODY:,}-byte body, round {round_}"
            s = socket.create_connection(("127.0.0.1", self.port), timeout=scaled(2 * PIPELINE_WITHIN))

            def send():
                try:
                    s.sendall(self.request_head("HTTP/1.1", "/", first) + first + oversized)
                    for _ in range(OVERSIZED_BODY // len(chunk)):
                        s.sendall(chunk)
                except OSError:
                    pass  # the server closes once the 413 is out

            writer = threading.Thread(target=send)
            writer.start()
            data = b""
            try:
                while True:
                    piece = s.recv(1 << 20)
                    if not piece:
                        break
                    data += piece
            except ConnectionResetError:
                pass  # after everything was sent: what arrived before the reset counts
            except socket.timeout:
                raise TestFailure(f"{what}: no close after {len(data)} bytes") from None
            finally:
                writer.join()
                s.close()
            status, lengths, rest = split_reply(data, what)
            assert_equal(status, b"HTTP/1.1 200 OK", what)
            if rest[:lengths[0]] != expected:
                raise TestFailure(f"{what}: {min(len(rest), lengths[0])} of {len(expected)} answer bytes arrived")
            refusal, _, _ = split_reply(rest[lengths[0]:], f"{what}: after the answer")
            assert_equal(refusal, b"HTTP/1.1 413 Request Entity Too Large", what)
        self.log(f"an answer of {size:,} bytes before a {OVERSIZED_BODY:,}-byte body: whole, then the 413, in {OVERSIZED_ROUNDS} rounds")

    def check_pipelined_pair(self, size, half_close):
        what = f"a pipelined pair of {size:,} bytes each way{', half-closed' if half_close else ''}"
        first = json.dumps({"method": "echo", "params": ["p" * size], "id": 1}).encode()
        second = json.dumps({"method": "echo", "params": [""], "id": 2}).encode()
        second = json.dumps({"method": "echo", "params": ["q" * (size - len(second))], "id": 2}).encode()
        assert_equal(len(second), size, f"{what}: second body")
        expected = [split_reply(self.exchange("HTTP/1.1", "/", body, half_close=False), what) for body in (first, second)]
        s = socket.create_connection(("127.0.0.1", self.port), timeout=scaled(2 * PIPELINE_WITHIN))
        started = time.monotonic()
        sent = False
        data = b""
        replies = []
        try:
            s.sendall(self.request_head("HTTP/1.1", "/", first) + first + self.request_head("HTTP/1.1", "/", second) + second)
            sent = True
            if half_close:
                s.shutdown(socket.SHUT_WR)
            while len(replies) < 2:
                chunk = s.recv(1 << 20)
                if not chunk:
                    raise TestFailure(f"{what}: closed after {len(replies)} replies and {len(data)} bytes")
                data += chunk
                while len(replies) < 2 and b"\r\n\r\n" in data:
                    status, lengths, rest = split_reply(data, what)
                    if not lengths or len(rest) < lengths[0]:
                        break
                    replies.append((status, lengths, rest[:lengths[0]]))
                    data = rest[lengths[0]:]
        except socket.timeout:
            raise TestFailure(f"{what}: stalled {'reading' if sent else 'sending'}, {len(replies)} replies whole") from None
        finally:
            s.close()
        seconds = time.monotonic() - started
        for n, ((status, lengths, body), (want_status, want_lengths, want_body)) in enumerate(zip(replies, expected), 1):
            assert_equal((status, lengths), (want_status, want_lengths), f"{what}: reply {n}")
            if body != want_body:
                raise TestFailure(f"{what}: reply {n} differs from the one to a request alone")
        assert_equal(data, b"", f"{what}: bytes after the second reply")
        if seconds > scaled(PIPELINE_WITHIN):
            raise TestFailure(f"{what}: {seconds:.1f} s")
        self.log(f"{what}: both replies whole in {seconds:.2f} s")

    def request_head(self, version, path, body):
        return (f"POST {path} {version}\r\nHost: 127.0.0.1\r\nAuthorization: Basic {self.auth}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()

    def exchange(self, version, path, body, half_close):
        """One request on a connection of its own; everything read until the reply is complete
        (its length read) or, half-closed or HTTP/1.0, until the server closes."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=scaled(60))
        try:
            s.sendall(self.request_head(version, path, body) + body)
            if half_close:
                s.shutdown(socket.SHUT_WR)
            read_to_close = half_close or version == "HTTP/1.0"
            data = b""
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
                if not read_to_close and b"\r\n\r\n" in data:
                    _, lengths, got = split_reply(data, path)
                    if lengths and len(got) >= lengths[0]:
                        break
            return data
        finally:
            s.close()


if __name__ == "__main__":
    HalfCloseTest().main()
