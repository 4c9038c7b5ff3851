#!/usr/bin/python3
"""zeltar-cli running one command: printed results and errors, standard-input secrets, -generate."""
import base64
import json
import os
import pty
import select
import signal
import subprocess
import termios
import time

from test_framework.cli import run_cli
from test_framework.fake_rpc_server import FakeRpcServer
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, assert_not_in

ADDRESS = "zrt1qexampleaddress"
ADDRESS_REPLY = json.dumps({"result": ADDRESS, "error": None, "id": 1})
BLOCKS_REPLY = json.dumps({"result": ["11" * 32], "error": None, "id": 1})
NULL_REPLY = '{"result": null, "error": null, "id": 1}'


def reply_error(code, message):
    return json.dumps({"result": None, "error": {"code": code, "message": message}, "id": 1})


def sent(request):
    body = json.loads(request.body)
    return body["method"], body["params"]


class CliExecutionTest(FunctionalTest):
    def run_test(self):
        self.datadir = os.path.join(self.tmpdir, "data")
        os.makedirs(self.datadir)
        self.against_node()
        self.against_fake_server()
        self.standard_input()
        self.terminal_prompt()
        self.generate()

    def cli(self, port, *args, input=None, **kwargs):
        return run_cli(self.cli_binary, ["-regtest", f"-datadir={self.datadir}", f"-rpcport={port}"] + list(args),
                       input=input, **kwargs)

    def against_node(self):
        self.log("commands against zeltard")
        node = self.add_node()
        node.start_and_wait()
        code, out, err = node.cli("getrpcinfo")
        assert_equal((code, err), (0, ""))
        assert_equal(out, json.dumps(json.loads(out), indent=2) + "\n")
        code, out, err = node.cli("help", "uptime")
        assert_equal(code, 0)
        assert out.startswith("uptime\n\nReturns the total uptime of the server."), out
        assert_equal(node.cli("nosuchmethod"), (89, "", "error code: -32601\nerror message:\nMethod not found\n"))
        assert_equal(node.cli("-rpcwait"), (1, "", "error: too few parameters (need at least command)\n"))
        assert_equal(node.cli("-getinfo", "-generate"), (1, "", "error: Only one of -generate, -getinfo may be specified.\n"))
        # -generate asks a wallet for its address: with none loaded the server's refusal is printed like any error.
        assert_equal(node.cli("-generate"), (18, "", "error code: -18\nerror message:\nNo wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. (Note: A default wallet is no longer automatically created)\n"))

        command = [node.cli_binary, "-regtest", f"-datadir={node.datadir}", f"-rpcport={node.rpc_port}", "getrpcinfo"]
        with open("/dev/full", "w") as full:
            result = subprocess.run(command, stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
        assert_equal((result.returncode, result.stderr), (1, "error: writing the result failed: No space left on device\n"))
        # A reader that has gone away: exit 1, no message. The pipe's read end is closed before the
        # client starts, so its write never finds a reader, however the two processes are scheduled.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = subprocess.run(command, stdout=write_end, stderr=subprocess.PIPE, text=True, timeout=60)
        finally:
            os.close(write_end)
        assert_equal((result.returncode, result.stderr), (1, ""))
        node.stop()

    def against_fake_server(self):
        self.log("results of a scripted server")
        with FakeRpcServer([(200, NULL_REPLY)]) as server:
            assert_equal(self.cli(server.port, "-rpcpassword=p", "getblockhash", "-1"), (0, "", ""))
            assert_equal(sent(server.requests[0]), ("getblockhash", [-1]))

    def standard_input(self):
        self.log("standard input")
        with FakeRpcServer([(200, NULL_REPLY)]) as server:
            assert_equal(self.cli(server.port, "-stdinrpcpass", "-stdin", "echo", input="P\na\nb\n"), (0, "", ""))
            request = server.requests[-1]
            assert_equal(request.header("Authorization"), "Basic " + base64.b64encode(b":P").decode())
            assert_equal(sent(request), ("echo", ["a", "b"]))

            assert_equal(self.cli(server.port, "-rpcpassword=p", "-stdinwalletpassphrase", "walletpassphrase", "60", input="S\n"),
                         (0, "", ""))
            assert_equal(sent(server.requests[-1]), ("walletpassphrase", ["S", 60]))
            # Named, the whole line is the passphrase even when it looks like name=value.
            assert_equal(self.cli(server.port, "-rpcpassword=p", "-named", "-stdinwalletpassphrase", "walletpassphrase", "timeout=60",
                                  input="timeout=9\n"), (0, "", ""))
            assert_equal(sent(server.requests[-1]), ("walletpassphrase", {"passphrase": "timeout=9", "timeout": 60}))
            assert_equal(self.cli(server.port, "-rpcpassword=p", "-named", "-stdinwalletpassphrase", "walletpassphrasechange",
                                  "newpassphrase=n", input="o=ld\n"), (0, "", ""))
            assert_equal(sent(server.requests[-1]), ("walletpassphrasechange", {"newpassphrase": "n", "oldpassphrase": "o=ld"}))
            count = len(server.requests)

            # Refused before anything is read: the open, silent pipe would block a read.
            refused = subprocess.Popen([self.cli_binary, "-regtest", f"-datadir={self.datadir}", f"-rpcport={server.port}",
                                        "-rpcpassword=p", "-stdinwalletpassphrase", "walletlock"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                assert_equal(refused.wait(timeout=30), 1)
            finally:
                refused.stdin.close()
            assert_equal(refused.stderr.read(), "error: -stdinwalletpassphrase is only applicable for walletpassphrase(change)\n")

            assert_equal(self.cli(server.port, "-stdinrpcpass", "echo", input=""),
                         (1, "", "error: -stdinrpcpass specified but failed to read from standard input\n"))
            assert_equal(self.cli(server.port, "-rpcpassword=p", "-stdinwalletpassphrase", "walletpassphrase", "1", input=""),
                         (1, "", "error: -stdinwalletpassphrase specified but failed to read from standard input\n"))
            assert_equal(len(server.requests), count, "refusals send nothing")

    def terminal_prompt(self):
        self.log("password prompt on a terminal")
        with FakeRpcServer([(200, '{"result": "done", "error": null, "id": 1}')]) as server:
            for interrupt in (False, True):
                master, slave = pty.openpty()
                try:
                    before = termios.tcgetattr(slave)
                    assert before[3] & termios.ECHO
                    process = subprocess.Popen([self.cli_binary, "-regtest", f"-datadir={self.datadir}", f"-rpcport={server.port}",
                                                "-stdinrpcpass", "echo"],
                                               stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    prompt = b""
                    deadline = time.monotonic() + 30
                    while not prompt.endswith(b"RPC password> "):
                        if time.monotonic() > deadline:
                            raise TestFailure(f"no prompt: {prompt!r}")
                        if select.select([process.stderr], [], [], 0.1)[0]:
                            prompt += os.read(process.stderr.fileno(), 100)
                    assert_equal(prompt, b"RPC password> ")
                    assert not termios.tcgetattr(slave)[3] & termios.ECHO, "echo off at the prompt"
                    if interrupt:
                        process.send_signal(signal.SIGINT)
                        assert_equal(process.wait(timeout=30), -signal.SIGINT)
                    else:
                        os.write(master, b"typedsecret\n")
                        out, err = process.communicate(timeout=30)
                        assert_equal((process.returncode, out, err), (0, b"\ndone\n", b""))
                        echoed = os.read(master, 1000) if select.select([master], [], [], 0.2)[0] else b""
                        assert_not_in(b"typedsecret", echoed)
                        assert_equal(server.requests[-1].header("Authorization"), "Basic " + base64.b64encode(b":typedsecret").decode())
                    assert_equal(termios.tcgetattr(slave), before, "terminal mode restored")
                finally:
                    if process.poll() is None:
                        process.kill()
                    process.stdout.close()
                    process.stderr.close()
                    os.close(master)
                    os.close(slave)

    def generate(self):
        self.log("-generate")
        cases = [
            ([], [1, ADDRESS]),
            (["5", "100"], [5, ADDRESS, 100]),
            (["-named", "-generate", "3"], [3, ADDRESS]),
        ]
        for extra, params in cases:
            with FakeRpcServer([(200, ADDRESS_REPLY), (200, BLOCKS_REPLY)]) as server:
                args = extra if extra[:1] == ["-named"] else ["-generate"] + extra
                code, out, err = self.cli(server.port, "-rpcpassword=p", *args)
                assert_equal((code, err), (0, ""), f"{extra}")
                assert_equal(json.loads(out), {"address": ADDRESS, "blocks": ["11" * 32]})
                # getnewaddress follows -named like any plain call; generatetoaddress is always positional.
                address_params = {} if "-named" in extra else []
                assert_equal([sent(r) for r in server.requests], [("getnewaddress", address_params), ("generatetoaddress", params)])
        refusals = [
            (["0"], "error: the first argument (number of blocks to generate, default: 1) must be an integer value greater than zero\n"),
            # The zero check compares the text "0" only; the strict JSON reader refuses "00".
            (["00"], "error: Error parsing JSON: 00\n"),
            (["1", "2", "3"], "error: too many arguments (maximum 2 for nblocks and maxtries)\n"),
        ]
        for extra, message in refusals:
            with FakeRpcServer([(200, ADDRESS_REPLY), (200, BLOCKS_REPLY)]) as server:
                assert_equal(self.cli(server.port, "-rpcpassword=p", "-generate", *extra), (1, "", message))
                assert_equal([sent(r)[0] for r in server.requests], ["getnewaddress"], f"{extra}")
        with FakeRpcServer([(500, reply_error(-18, "No wallet is loaded."))]) as server:
            code, out, err = self.cli(server.port, "-rpcpassword=p", "-generate")
            assert_equal((code, out), (18, ""))
            assert err.startswith("error code: -18\nerror message:\nNo wallet is loaded."), err
            assert_equal(len(server.requests), 1)
        with FakeRpcServer([(200, ADDRESS_REPLY), (500, reply_error(-5, "Invalid address"))]) as server:
            assert_equal(self.cli(server.port, "-rpcpassword=p", "-generate"), (5, "", "error code: -5\nerror message:\nInvalid address\n"))
            assert_equal(len(server.requests), 2)


if __name__ == "__main__":
    CliExecutionTest().main()
