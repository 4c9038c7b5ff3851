#!/usr/bin/python3
"""zeltar-cli's HTTP call: the wire request, the answers it reads, connection failures and -rpcwait."""
import base64
import os
import subprocess
import time

from test_framework.cli import run_cli
from test_framework.fake_rpc_server import FakeRpcServer
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, free_port, wait_until

OK_REPLY = '{"result": "00ff", "error": null, "id": 1}'
ADVICE = ("Make sure the zeltard server is running and that you are connecting to the correct RPC port.\n"
          'Use "zeltar-cli -help" for more info.\n')
WARMUP_REPLY = '{"result": null, "error": {"code": -28, "message": "Loading block index..."}, "id": 1}'


def basic(text):
    return "Basic " + base64.b64encode(text.encode()).decode()


class CliHttpTest(FunctionalTest):
    def run_test(self):
        self.datadir = os.path.join(self.tmpdir, "data")
        os.makedirs(os.path.join(self.datadir, "regtest"))
        self.cookie = os.path.join(self.datadir, "regtest", ".cookie")
        self.conf_path = os.path.join(self.datadir, "zeltar.conf")
        self.wire_request()
        self.http_answers()
        self.connection_failures()
        self.rpcwait()

    def cli(self, port, *args, input=None, timeout=60.0):
        return run_cli(self.cli_binary, ["-regtest", f"-datadir={self.datadir}", f"-rpcport={port}"] + list(args),
                       input=input, timeout=timeout)

    def wire_request(self):
        self.log("the wire request")
        with open(self.cookie, "w", encoding="utf-8") as f:
            f.write("__cookie__:abc\nsecond line\n")
        with FakeRpcServer([(200, OK_REPLY)]) as server:
            assert_equal(self.cli(server.port, "getblockhash", "0"), (0, "00ff\n", ""))
            self.cli(server.port, "-rpcuser=u", "-rpcpassword=p", "getblockhash", "0")
            os.remove(self.cookie)
            self.cli(server.port, "getblockhash", "0")
            assert_equal(len(server.requests), 3)
            first = server.requests[0]
            assert_equal((first.method, first.path), ("POST", "/"))
            ours = [(k, v) for k, v in first.headers if k in ("Host", "Connection", "Content-Type", "Authorization")]
            assert_equal(ours, [("Host", "127.0.0.1"), ("Connection", "close"), ("Content-Type", "application/json"),
                                ("Authorization", basic("__cookie__:abc"))])
            assert_equal(first.body, '{"method":"getblockhash","params":[0],"id":1,"jsonrpc":"2.0"}\n')
            assert_equal(server.requests[1].header("Authorization"), basic("u:p"))
            # The server's parser drops the blank after "Basic"; nothing follows it.
            assert_equal(server.requests[2].header("Authorization").strip(), "Basic")

    def http_answers(self):
        self.log("HTTP answers")
        reasons = [
            (["-norpccookiefile"], None, "Cookie file was disabled via -norpccookiefile and no rpcpassword was specified."),
            ([], None, "Failed to read cookie file and no rpcpassword was specified."),
            ([], "__cookie__:wrong", "Cookie file credentials were invalid and no rpcpassword was specified."),
            (["-rpcpassword=p"], "__cookie__:unused", "Incorrect rpcuser or rpcpassword were specified."),
        ]
        with FakeRpcServer([(401, "")]) as server:
            for args, cookie, reason in reasons:
                if cookie is None:
                    if os.path.exists(self.cookie):
                        os.remove(self.cookie)
                else:
                    with open(self.cookie, "w", encoding="utf-8") as f:
                        f.write(cookie + "\n")
                code, out, err = self.cli(server.port, *args, "getblockcount")
                assert_equal((code, out), (1, ""))
                assert_equal(err, f"error: Authorization failed: {reason} Configuration file: ({self.conf_path})\n")
        cases = [
            ((503, "warming"), 1, "error: Server response: warming\n"),
            ((403, "no"), 1, "error: server returned HTTP error 403\n"),
            ((404, '{"result": null, "error": {"code": -32601, "message": "Method not found"}, "id": 1}'), 89,
             "error code: -32601\nerror message:\nMethod not found\n"),
            ((500, '{"result": null, "error": {"code": -8, "message": "bad"}, "id": 1}'), 8, "error code: -8\nerror message:\nbad\n"),
            ((200, ""), 1, "error: no response from server\n"),
            ((200, "x"), 1, "error: couldn't parse reply from server\n"),
            ((200, "{}"), 1, "error: expected reply to have result, error and id properties\n"),
        ]
        for answer, want_code, want_err in cases:
            with FakeRpcServer([answer]) as server:
                code, out, err = self.cli(server.port, "-rpcpassword=p", "getblockcount")
                assert_equal((code, out, err), (want_code, "", want_err), f"HTTP {answer[0]} {answer[1][:10]!r}")

    def connection_failures(self):
        self.log("connection failures")
        port = free_port()
        code, out, err = self.cli(port, "-rpcpassword=p", "getblockcount")
        assert_equal(code, 1)
        assert err.startswith(f"error: timeout on transient error: Could not connect to the server 127.0.0.1:{port}\n"), err
        assert err.endswith("\n\n" + ADVICE), err
        with FakeRpcServer([None]) as server:
            started = time.monotonic()
            code, out, err = self.cli(server.port, "-rpcpassword=p", "-rpcclienttimeout=1", "getblockcount")
            assert_equal(code, 1)
            assert_in(f'Could not connect to the server 127.0.0.1:{server.port} (error code 0 - "timeout reached")\n', err)
            assert time.monotonic() - started < 30
        # Once the call went out it may have run: a waiting client does not send it again.
        def close_unanswered(request):
            raise ConnectionAbortedError("closed without an answer")

        for answer, error in [(None, "no answer from the node within -rpcclienttimeout after the call was sent; it may have run"),
                              (close_unanswered, "the connection to the node broke after the call was sent; it may have run")]:
            with FakeRpcServer([answer]) as server:
                code, out, err = self.cli(server.port, "-rpcpassword=p", "-rpcwait", "-rpcclienttimeout=1", "getblockcount")
                assert_equal((code, out, err), (1, "", f"error: {error}\n"))
                assert_equal(len(server.requests), 1)
        started = time.monotonic()
        code, out, err = self.cli(port, "-rpcpassword=p", "-rpcwait", "-rpcwaittimeout=3", "getblockcount")
        elapsed = time.monotonic() - started
        assert_equal(code, 1)
        assert err.startswith(f"error: timeout on transient error: Could not connect to the server 127.0.0.1:{port}"), err
        assert 3 <= elapsed <= 10, elapsed

    def rpcwait(self):
        self.log("-rpcwait")
        answers = [(200, WARMUP_REPLY), (200, WARMUP_REPLY), (200, '{"result": 5, "error": null, "id": 1}')]
        with FakeRpcServer(answers) as server:
            assert_equal(self.cli(server.port, "-rpcpassword=p", "-rpcwait", "getblockcount"), (0, "5\n", ""))
            assert_equal(len(server.requests), 3)
        with FakeRpcServer(answers) as server:
            code, out, err = self.cli(server.port, "-rpcpassword=p", "getblockcount")
            assert_equal((code, out, err), (28, "", "error code: -28\nerror message:\nLoading block index...\n"))
            assert_equal(len(server.requests), 1)

        # A starting node may answer before its cookie is written: a waiting call reads it again.
        if os.path.exists(self.cookie):
            os.remove(self.cookie)

        def cookie_written_late(request):
            if request.header("Authorization").strip() == "Basic":
                with open(self.cookie, "w", encoding="utf-8") as f:
                    f.write("__cookie__:late\n")
                return (401, "")
            return (200, '{"result": 5, "error": null, "id": 1}')

        with FakeRpcServer([cookie_written_late]) as server:
            assert_equal(self.cli(server.port, "-rpcwait", "-rpcwaittimeout=20", "getblockcount"), (0, "5\n", ""))
            assert_equal([r.header("Authorization") for r in server.requests][1:], [basic("__cookie__:late")])
        os.remove(self.cookie)
        with FakeRpcServer([cookie_written_late]) as server:
            code, out, err = self.cli(server.port, "getblockcount")
            assert_equal(code, 1)
            assert err.startswith("error: Authorization failed: Failed to read cookie file and no rpcpassword was specified."), err
        # Credentials that were read and refused are not a start-up gap: no retry.
        with FakeRpcServer([(401, "")]) as server:
            code, out, err = self.cli(server.port, "-rpcwait", "-rpcwaittimeout=20", "getblockcount")
            assert_equal(code, 1)
            assert err.startswith("error: Authorization failed: Cookie file credentials were invalid"), err
            assert_equal(len(server.requests), 1)
        os.remove(self.cookie)

        # A waiting call hides its password from the process list; the node comes up after it started.
        node = self.add_node()
        waiting = subprocess.Popen([self.cli_binary, "-regtest", f"-datadir={node.datadir}", f"-rpcport={node.rpc_port}",
                                    "-rpcwait", "-rpcpassword=s3cret", "-rpcuser=u", "uptime"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        cmdline_path = f"/proc/{waiting.pid}/cmdline"

        def password_hidden():
            with open(cmdline_path, "rb") as f:
                words = f.read().split(b"\0")
            return b"-rpcpassword=xxxxxx" in words

        wait_until(password_hidden, 10, "the password overwritten in the command line")
        with open(cmdline_path, "rb") as f:
            assert b"s3cret" not in f.read()
        assert waiting.poll() is None
        node.start(["-rpcuser=u", "-rpcpassword=s3cret"])
        out, err = waiting.communicate(timeout=60)
        assert_equal((waiting.returncode, err), (0, ""))
        assert out.strip().isdigit(), out
        assert_equal(node.cli("-rpcuser=u", "-rpcpassword=s3cret", "stop")[0], 0)
        node.wait_for_exit()


if __name__ == "__main__":
    CliHttpTest().main()
