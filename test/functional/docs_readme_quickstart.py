#!/usr/bin/python3
"""The README's quick start, run as written: every shell block of that section in order, from the
README's own text, in a copy of the build's layout under a temporary home. A block of one command
that starts a node (zeltard, zeltar-qt or "zeltar node") runs in the background, as in its own
terminal; the next block waits for it through -rpcwait, and a block that stops it waits for its
exit. zeltar.conf in the temporary home gives the node free loopback ports and keeps it offline,
so the commands stay exactly as the README prints them. A second day runs it again on the same
data directory: `createwallet demo` then fails as the README says, and the command the README gives
in its place loads the wallet."""
import os
import re
import socket
import subprocess

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, free_port, scaled, wait_until

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
SERVER_STARTS = ("./build/src/zeltard ", "./build/src/zeltar-qt ", "./build/src/zeltar node ")


def quick_start_section(text):
    return text.split("\n## Quick start on regtest\n", 1)[1].split("\n## ", 1)[0]


def quick_start_blocks(section):
    return [block.strip() for block in re.findall(r"```sh\n(.*?)```", section, re.S)]


def second_day_load(section):
    """The command the README says to run in place of createwallet on a later day."""
    found = re.findall(r"run `([^`]*)` in place of `createwallet demo`", " ".join(section.split()))
    assert len(found) == 1, found
    return found[0]


class DocsReadmeQuickStartTest(FunctionalTest):
    def run_test(self):
        with open(README, encoding="utf-8") as f:
            section = quick_start_section(f.read())
        blocks = quick_start_blocks(section)
        assert len(blocks) >= 2, blocks
        load_demo = second_day_load(section)
        create_demo = [line for block in blocks for line in block.splitlines() if line.endswith(" createwallet demo")]
        assert len(create_demo) == 1, create_demo
        self.rpc_port = free_port()
        p2p_port = free_port()
        self.home = os.path.join(self.tmpdir, "home")
        os.makedirs(os.path.join(self.home, ".zeltar"))
        with open(os.path.join(self.home, ".zeltar", "zeltar.conf"), "w", encoding="utf-8") as f:
            f.write(f"[regtest]\nrpcport={self.rpc_port}\nport={p2p_port}\nbind=127.0.0.1:{p2p_port}\nconnect=0\n"
                    "natpmp=0\nlistenonion=0\ndnsseed=0\nfixedseeds=0\ndns=0\n")
        self.clone = os.path.join(self.tmpdir, "clone")
        programs = os.path.join(self.clone, "build", "src")
        os.makedirs(programs)
        for link, target in [("zeltard", self.binary), ("zeltar-cli", self.cli_binary), ("zeltar", self.wrapper_binary)]:
            os.symlink(target, os.path.join(programs, link))
        qt = self.qt_binary or os.path.join(os.path.dirname(self.binary), "zeltar-qt")
        self.have_gui = os.path.exists(qt)
        if self.have_gui:
            os.symlink(qt, os.path.join(programs, "zeltar-qt"))
        self.env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"), QT_QPA_PLATFORM="offscreen")
        self.server = None
        try:
            first_day = self.run_quick_start(blocks)
            self.log("second day, on the same data directory")
            second_day = self.run_quick_start(blocks, create_demo[0], load_demo)
        finally:
            if self.server and self.server.poll() is None:
                self.server.kill()
                self.server.wait()
        highest = []
        for outputs in (first_day, second_day):
            everything = "\n".join(outputs)
            assert_in('"category": "send"', everything)
            balances = [float(line) for line in everything.splitlines() if re.fullmatch(r"\d+\.\d{8}", line)]
            assert balances and all(b > 0 for b in balances), everything
            highest.append(max(balances))
        # The chain and the wallet of the first day were kept: the second day's blocks add to them.
        assert highest[1] > highest[0], highest

    def run_quick_start(self, blocks, create_demo=None, load_demo=None):
        """Every block in order; on a later day, first the README's failing createwallet, then its replacement."""
        self.outputs = []
        skipping = False
        for block in blocks:
            if block.startswith(SERVER_STARTS) and "\n" not in block:
                skipping = block.startswith("./build/src/zeltar-qt") and not self.have_gui
                if skipping:
                    self.log(f"no zeltar-qt in this build: skipped {block}")
                    continue
                self.start_server(block)
            elif not skipping:
                if create_demo and create_demo in block.splitlines():
                    self.expect_wallet_not_created(create_demo)
                    block = "\n".join(load_demo if line == create_demo else line for line in block.splitlines())
                self.run_block(block)
        return self.outputs

    def expect_wallet_not_created(self, create_demo):
        self.run_block("./build/src/zeltar-cli -regtest -rpcwait getblockcount")
        for command, code, text in [(create_demo, 4, "Database already exists."),
                                    ("./build/src/zeltar-cli -regtest -rpcwallet=demo getbalance", 18,
                                     "Requested wallet does not exist or is not loaded")]:
            finished = subprocess.run(["/bin/bash", "-c", command], cwd=self.clone, env=self.env, capture_output=True, text=True,
                                      timeout=scaled(180))
            assert_equal(finished.returncode, code, f"{command}: {finished.stdout}{finished.stderr}")
            assert_in(text, finished.stderr)

    def start_server(self, command):
        if self.server is not None:
            raise TestFailure(f"a node still runs when the README starts another: {command}")
        self.log(f"background: {command}")
        self.server_log = open(os.path.join(self.tmpdir, f"server{len(self.outputs)}.log"), "w+", encoding="utf-8")
        self.server = subprocess.Popen(["/bin/bash", "-c", "exec " + command], cwd=self.clone, env=self.env,
                                       stdout=self.server_log, stderr=subprocess.STDOUT, start_new_session=True)

        def serving():
            if self.server.poll() is not None:
                self.server_log.seek(0)
                raise TestFailure(f"{command} exited with {self.server.returncode}: {self.server_log.read()}")
            # The node listens a moment before it writes its cookie, and a client that finds no
            # cookie gives up even under -rpcwait; a person in a second terminal is never that quick.
            if not os.path.exists(os.path.join(self.home, ".zeltar", "regtest", ".cookie")):
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.rpc_port), timeout=1):
                    return True
            except OSError:
                return False

        # -rpcwait in the README's next block waits too; this deadline keeps a node that never
        # comes up from holding the test.
        wait_until(serving, timeout=120, what=f"the RPC port of {command}")

    def run_block(self, block):
        self.log(f"block:\n{block}")
        finished = subprocess.run(["/bin/bash", "-e", "-c", block], cwd=self.clone, env=self.env, capture_output=True, text=True,
                                  timeout=scaled(180))
        self.log(finished.stdout)
        assert_equal(finished.returncode, 0, f"exit status of the block, standard error: {finished.stderr}")
        self.outputs.append(finished.stdout)
        if re.search(r"^\./build/src/\S+( rpc)? -regtest( -\S+)* stop$", block, re.M):
            code = self.server.wait(timeout=scaled(120))
            assert_equal(code, 0, "exit status of the node after stop")
            self.server_log.close()
            self.server = None


if __name__ == "__main__":
    DocsReadmeQuickStartTest().main()
