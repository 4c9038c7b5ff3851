#!/usr/bin/python3
"""zeltar-cli's start-up: help, version, option and configuration refusals, chain choice."""
import os
import re
import subprocess

from test_framework.cli import run_cli
from test_framework.fake_rpc_server import FakeRpcServer
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

USAGE_LINES = [
    "Usage: zeltar-cli [options] <command> [params]",
    "or:    zeltar-cli [options] -named <command> [name=value]...",
    "or:    zeltar-cli [options] help",
    "or:    zeltar-cli [options] help <command>",
]
REPLY = '{"result": 7, "error": null, "id": 1}'


class CliStartupTest(FunctionalTest):
    def cli(self, *args, input=None):
        return run_cli(self.cli_binary, list(args), input=input)

    def run_test(self):
        # The version as zeltard shows it, with the build's commit when there is one.
        daemon = subprocess.run([self.binary, "-version"], capture_output=True, text=True, timeout=60).stdout
        version = re.match(r"Zeltar daemon version (v\S+) zeltard\n", daemon).group(1)
        self.version_line = f"Zeltar RPC client version {version}\n"
        code, out, err = self.cli()
        assert_equal(code, 1, "no arguments")
        assert out.startswith(self.version_line), out[:80]
        for line in USAGE_LINES:
            assert_in(line + "\n", out)
        assert_in("  -rpcwait\n", out)
        assert_equal(err, "Error: too few parameters\n")

        datadir = os.path.join(self.tmpdir, "data")
        os.makedirs(datadir)
        with FakeRpcServer([(200, REPLY)]) as server:
            base = ["-regtest", f"-datadir={datadir}", f"-rpcport={server.port}", "-rpcpassword=p"]
            for help_args in (["-h"], ["-?"], ["-help"], ["-help", "getblockcount"]):
                code, out, err = self.cli(*help_args[:1], *base, *help_args[1:])
                assert_equal(code, 0, f"{help_args}")
                assert out.startswith(self.version_line)
                assert_in(USAGE_LINES[0], out)
                assert_equal(err, "")
            assert_equal(len(server.requests), 0, "help sends no request")

            code, out, err = self.cli("-version", *base, "getblockcount")
            assert_equal(code, 0)
            assert out.startswith(self.version_line)
            assert_not_in("Usage:", out)
            assert_in("Copyright (C)", out)
            assert all(len(line) <= 79 for line in out.splitlines()), out
            assert_equal(len(server.requests), 0)

            code, out, err = self.cli("-version=0", *base, "getblockcount")
            assert_equal((code, out, err), (0, "7\n", ""))
            assert_equal(len(server.requests), 1, "-version=0 runs the command")

            for bad in ("-nodatadir", "-nocolor", "-norpcwaittimeout"):
                code, out, err = self.cli(bad, f"-rpcport={server.port}", "getblockcount")
                assert_equal(code, 1, bad)
                assert err.startswith("Error parsing command line arguments: "), err

            missing = os.path.join(self.tmpdir, "missing")
            code, out, err = self.cli(f"-datadir={missing}", f"-rpcport={server.port}", "getblockcount")
            assert_equal((code, err), (1, f'Error: Specified data directory "{missing}" does not exist.\n'))

            # A name that is not UTF-8 is named with its bytes escaped, not an exception report.
            code, out, err = self.cli("-datadir=/tmp/a\udcffb", f"-rpcport={server.port}", "getblockcount")
            assert_equal((code, err), (1, 'Error: -datadir names a path that is not UTF-8: "/tmp/a\\xffb"\n'))

            conf = os.path.join(datadir, "zeltar.conf")
            with open(conf, "w", encoding="utf-8") as f:
                f.write("unknownkey=1\n[regtest]\nalsounknown=2\n")
            code, out, err = self.cli(*base, "getblockcount")
            assert_equal((code, out, err), (0, "7\n", ""), "unknown configuration keys")
            with open(conf, "w", encoding="utf-8") as f:
                f.write("this line is not an option\n")
            code, out, err = self.cli(*base, "getblockcount")
            assert_equal(code, 1)
            assert err.startswith("Error reading configuration file: "), err
            os.remove(conf)

            code, out, err = self.cli("-regtest", "-testnet", f"-datadir={datadir}", f"-rpcport={server.port}", "getblockcount")
            assert_equal((code, err), (1, "Error: Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.\n"))
            code, out, err = self.cli("-chain=foo", f"-datadir={datadir}", f"-rpcport={server.port}", "getblockcount")
            assert_equal((code, err), (1, "Error: Unknown chain foo.\n"))
            assert_equal(len(server.requests), 2, "refused start-ups send nothing")


if __name__ == "__main__":
    CliStartupTest().main()
