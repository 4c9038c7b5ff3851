#!/usr/bin/python3
"""A HEAD answer carries no body. On one kept-alive connection, HEAD and then GET of each of a few
REST paths (one answered 200, one 404, one 400): each HEAD gets the head the GET gets, its
Content-Length included, and no body, so the GET's answer that follows is read whole and in its
place. HEAD of the JSON-RPC endpoint is refused 405, with its length and no body, and the connection
closed.

A HEAD request is framed by its length like any other: one that announces a body (a Content-Length
or a Transfer-Encoding), alone or pipelined behind a GET, is refused 400 and its connection closed,
so the bytes of that body are never taken for a request of their own (a GET smuggled in it is not
answered, and three stray bytes do not turn the GET after them into a 501)."""
import re
import socket

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled


def read_answer(s, pending, has_body):
    """One answer from s after pending bytes: its status line, its headers and its body (read by
    Content-Length when has_body); and what was read beyond it."""
    while b"\r\n\r\n" not in pending:
        chunk = s.recv(65536)
        if not chunk:
            raise TestFailure(f"the node closed the connection after {pending!r}")
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    length = int(headers.get("content-length", "-1"))
    if length < 0:
        raise TestFailure(f"an answer without Content-Length: {head!r}")
    if not has_body:
        return lines[0], headers, b"", rest
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise TestFailure("the node closed the connection inside a body")
        rest += chunk
    return lines[0], headers, rest[:length], rest[length:]


class HTTPHeadAnswersTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-rest"])
        node.start_and_wait()
        node.generate(1)
        paths = (("/rest/chaininfo.json", 200), ("/rest/block/" + "00" * 32 + ".json", 404),
                 ("/rest/headers/nothing.json", 400))
        with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30)) as s:
            pending = b""
            for path, status in paths:
                request = f" {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
                s.sendall(b"HEAD" + request + b"GET" + request)
                head_status, head_headers, _, pending = read_answer(s, pending, has_body=False)
                get_status, get_headers, body, pending = read_answer(s, pending, has_body=True)
                self.log(f"HEAD {path}: {head_status}, Content-Length {head_headers['content-length']}; GET: {len(body)} bytes")
                assert_equal(int(re.match(r"HTTP/1\.1 (\d+)", head_status).group(1)), status, f"HEAD {path}")
                assert_equal(get_status, head_status, f"GET {path} after HEAD")
                assert_equal(int(head_headers["content-length"]), len(body), f"HEAD {path}'s Content-Length")
                assert_equal(head_headers.get("content-type"), get_headers.get("content-type"), f"HEAD {path}'s Content-Type")
                if status == 200 and not body.startswith(b'{"chain":'):
                    raise TestFailure(f"GET {path} after HEAD read {body[:80]!r}")
            # Nothing is left over on the connection: the HEAD bodies were never sent.
            s.settimeout(0.5)
            try:
                extra = s.recv(1)
            except socket.timeout:
                extra = b""
            assert_equal(pending + extra, b"", "bytes after the last answer")
        with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30)) as s:
            s.sendall(b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            status, headers, _, pending = read_answer(s, b"", has_body=False)
            assert_equal(status, "HTTP/1.1 405 Method Not Allowed", "HEAD /")
            if int(headers["content-length"]) == 0:
                raise TestFailure("HEAD / was answered without the length of its refusal")
            while chunk := s.recv(65536):
                pending += chunk
            assert_equal(pending, b"", "bytes after HEAD /'s answer")
        self.head_with_body(node)
        assert_equal(node.stop()[0], 0)

    def head_with_body(self, node):
        smuggled = b"GET /rest/blockhashbyheight/0.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        after = b"GET /rest/chaininfo.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

        def head(fields):
            return b"HEAD /rest/chaininfo.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + b"\r\n"

        cases = (
            ("a GET smuggled in its body", b"", head(b"Content-Length: %d\r\n" % len(smuggled)) + smuggled),
            ("three bytes of body, then a GET", b"", head(b"Content-Length: 3\r\n") + b"abc" + after),
            ("a chunked body holding a GET", b"", head(b"Transfer-Encoding: chunked\r\n") + b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n"),
            ("pipelined behind a GET, a GET smuggled in its body", after, head(b"Content-Length: %d\r\n" % len(smuggled)) + smuggled),
        )
        for name, before, request in cases:
            with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30)) as s:
                s.sendall(before + request)
                pending = b""
                if before:
                    status, _, body, pending = read_answer(s, pending, has_body=True)
                    assert_equal(status, "HTTP/1.1 200 OK", f"{name}: the GET before")
                status, _, _, pending = read_answer(s, pending, has_body=False)
                while chunk := s.recv(65536):
                    pending += chunk
                self.log(f"HEAD with {name}: {status}, then {len(pending)} bytes and the close")
                assert_equal(status, "HTTP/1.1 400 Bad Request", f"HEAD with {name}")
                assert_equal(pending, b"", f"bytes after the refusal of HEAD with {name}")


if __name__ == "__main__":
    HTTPHeadAnswersTest().main()
