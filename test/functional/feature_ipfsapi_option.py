#!/usr/bin/python3
"""-ipfsapi at start-up: every value that is not <host>:<port> ends the start with an error naming
it, an empty value means "not configured", and an IPv6 host in brackets reaches a listener on ::1."""
import http.server
import json
import socket
import threading

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

NOT_CONFIGURED = "IPFS client not configured. Use -ipfsapi=<host>:<port>."


class VersionAnswer(http.server.BaseHTTPRequestHandler):
    """Answers the client's version call as a daemon does; the test is about the address it reaches."""

    def do_POST(self):
        body = json.dumps({"Version": "0.0.0-loopback"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class IPv6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


class IpfsApiOptionTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        for value in ["node1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:5001x", "127.0.0.1: 5001",
                      "http://127.0.0.1:5001", "127.0.0.1:5001/api/v0", "::1", "::1:5001", "[::1]", "[127.0.0.1]:5001"]:
            code, _, err = node.run_to_exit([f"-ipfsapi={value}"])
            assert_equal(code, 1, f"exit code for {value!r}")
            assert_equal(err, f"Error: Invalid -ipfsapi value '{value}': expected <host>:<port>, such as 127.0.0.1:5001 or [::1]:5001\n",
                         f"standard error for {value!r}")

        node.start_and_wait(["-ipfsapi="])
        assert_equal(node.rpc("getipfsstatus")["error"], NOT_CONFIGURED, "empty -ipfsapi")
        assert_equal(node.stop()[0], 0)

        try:
            server = IPv6Server(("::1", 0), VersionAnswer)
        except OSError as e:
            self.log(f"skipped the [::1] case: no IPv6 loopback here ({e})")
            return
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            port = server.server_address[1]
            node.start_and_wait([f"-ipfsapi=[::1]:{port}"])
            status = node.rpc("getipfsstatus")
            assert_equal(status, {"host": "::1", "port": port, "connected": True, "version": "0.0.0-loopback", "error": ""})
            assert_equal(node.stop()[0], 0)
        finally:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    IpfsApiOptionTest().main()
