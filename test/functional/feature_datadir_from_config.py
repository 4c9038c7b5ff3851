#!/usr/bin/python3
"""A data directory set by datadir= in the configuration file counts as given: with a HOME that is
not UTF-8, zeltard -conf=<file> whose file sets datadir= starts there, serves RPC and makes nothing
under HOME, and zeltar-cli -conf=<file> reaches it, also where the chain's section or an included
file sets it (where rpcport= in an included file is found too); a datadir= naming a missing folder
ends every start with the same error and exit 1, whatever section or file holds it; the same file
without datadir= (and a relative
-conf, which is looked for in the default data directory) is still refused, naming HOME."""
import os
import subprocess

from test_framework.node import OFFLINE_ARGS
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled

START_WITHIN = 60


def run_cli(binary, args, env):
    finished = subprocess.run([binary] + list(args), capture_output=True, text=True, timeout=scaled(START_WITHIN), env=env)
    return finished.returncode, finished.stdout, finished.stderr


class DatadirFromConfigTest(FunctionalTest):
    def run_test(self):
        odd_home = os.path.join(os.fsencode(self.tmpdir), b"h\xff")
        os.makedirs(odd_home)
        env = dict(os.environ, HOME=os.fsdecode(odd_home))

        node = self.add_node()
        conf = os.path.join(self.tmpdir, "node.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"regtest=1\ndatadir={node.datadir}\n")
        # The frame's arguments, with the data directory left to the configuration file.
        framed = node.args
        node.args = lambda extra_args=None: [arg for arg in framed(extra_args) if not arg.startswith("-datadir=")] + [f"-conf={conf}"]
        node.start_and_wait(env=env)
        assert_equal(node.rpc("getblockcount"), 0)
        assert_equal(os.path.isfile(node.cookie_path), True, "the cookie in the configured data directory")
        code, out, err = run_cli(self.cli_binary, [f"-conf={conf}", f"-rpcport={node.rpc_port}", "getblockcount"], env=env)
        assert_equal((code, out, err), (0, "0\n", ""), "zeltar-cli -conf=<file> under that HOME")
        assert_equal(node.stop()[0], 0)
        assert_equal(os.listdir(odd_home), [], "made under the home")
        self.log("datadir= in the configuration file counts as given")

        # The same where the chain's section or an included file sets it, as the node then reads it.
        included = os.path.join(self.tmpdir, "included.conf")
        with open(included, "w", encoding="utf-8") as f:
            f.write(f"datadir={node.datadir}\n")
        for way, text in [("the chain's section", f"regtest=1\n[regtest]\ndatadir={node.datadir}\n"),
                          ("an included file", f"regtest=1\nincludeconf={included}\n"),
                          ("the chain's section of an included file", f"regtest=1\n[regtest]\nincludeconf={included}\n")]:
            with open(conf, "w", encoding="utf-8") as f:
                f.write(text)
            node.start_and_wait(env=env)
            assert_equal(node.rpc("getblockcount"), 0)
            code, out, err = run_cli(self.cli_binary, [f"-conf={conf}", f"-rpcport={node.rpc_port}", "getblockcount"], env=env)
            assert_equal((code, out, err), (0, "0\n", ""), f"zeltar-cli -conf=<file> with datadir= in {way}")
            assert_equal(node.stop()[0], 0)
            assert_equal(os.listdir(odd_home), [], "made under the home")
        self.log("datadir= in the chain's section or an included file counts as given, for the node and the client")

        # The client finds the node's port where the node does: in an included file, without -rpcport.
        with open(included, "w", encoding="utf-8") as f:
            f.write(f"datadir={node.datadir}\n[regtest]\nrpcport={node.rpc_port}\n")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"regtest=1\nincludeconf={included}\n")
        node.args = lambda extra_args=None: [arg for arg in framed(extra_args) if not arg.startswith(("-datadir=", "-rpcport="))] + [f"-conf={conf}"]
        node.start_and_wait(env=env)
        code, out, err = run_cli(self.cli_binary, [f"-conf={conf}", "getblockcount"], env=env)
        assert_equal((code, out, err), (0, "0\n", ""), "zeltar-cli with rpcport= and datadir= in an included file")
        assert_equal(node.stop()[0], 0)
        self.log("rpcport= in an included file reaches the client")

        # A datadir= naming a missing folder is the same error wherever it is written, never an abort.
        missing = os.path.join(self.tmpdir, "missing")
        expected = f'Error reading configuration file: specified data directory "{missing}" does not exist.'
        for way, text in [("the top level", f"datadir={missing}\n"),
                          ("the chain's section", f"[regtest]\ndatadir={missing}\n"),
                          ("a dotted name", f"regtest.datadir={missing}\n"),
                          ("an included file's chain section", f"includeconf={included}\n")]:
            with open(included, "w", encoding="utf-8") as f:
                f.write(f"[regtest]\ndatadir={missing}\n")
            with open(conf, "w", encoding="utf-8") as f:
                f.write(text)
            finished = subprocess.run([self.binary, "-regtest", "-printtoconsole=0", f"-conf={conf}"] + list(OFFLINE_ARGS), capture_output=True,
                                      text=True, timeout=scaled(START_WITHIN), env=env)
            assert_equal((finished.returncode, finished.stderr), (1, f"Error: {expected}\n"), f"zeltard with datadir= in {way}")
            code, _, err = run_cli(self.cli_binary, ["-regtest", f"-conf={conf}", "getblockcount"], env=env)
            assert_equal((code, err), (1, f"{expected}\n"), f"zeltar-cli with datadir= in {way}")
            assert not os.path.exists(missing), f"{missing} made"
        assert_equal(os.listdir(odd_home), [], "made under the home by the refused starts")
        self.log("a missing datadir= in any section or file ends with the error and exit 1")

        # Without a data directory anywhere the refusal stays, for the node and the client alike.
        bare = os.path.join(self.tmpdir, "bare.conf")
        with open(bare, "w", encoding="utf-8") as f:
            f.write("regtest=1\n")
        home_text = f'HOME names a path that is not UTF-8: "{self.tmpdir}/h\\xff"; set -datadir'
        # Found once the file is read, the refusal is said to come from reading it.
        after_read = f"Error reading configuration file: {home_text}"
        cases = [
            ([f"-conf={bare}"], f"Error: {after_read}\n", f"{after_read}\n"),
            (["-regtest"], f"Error: {home_text}\n", f"Error: {home_text}\n"),
            (["-regtest", "-conf=node.conf"], f"Error: {home_text}\n", f"Error: {home_text}\n"),
        ]
        for args, node_error, cli_error in cases:
            finished = subprocess.run([self.binary, "-printtoconsole=0"] + list(OFFLINE_ARGS) + args, capture_output=True, text=True,
                                      timeout=scaled(START_WITHIN), env=env)
            assert_equal((finished.returncode, finished.stderr), (1, node_error), f"zeltard {args}")
            code, _, err = run_cli(self.cli_binary, args + ["getblockcount"], env=env)
            assert_equal((code, err), (1, cli_error), f"zeltar-cli {args}")
        assert_equal(os.listdir(odd_home), [], "made under the home by the refused starts")
        self.log("without datadir anywhere a HOME that is not UTF-8 is still refused")


if __name__ == "__main__":
    DatadirFromConfigTest().main()
