#!/usr/bin/python3
"""The README's quick start, run as written: every shell block of that section in order, from the
README's own text, in a copy of the build's layout under a temporary home. A block of one command
that starts a node (zeltard, zeltar-qt or "zeltar node") runs in the background, as in its own
terminal; the next block waits for it through -rpcwait, and a block that stops it waits for its
exit. zeltar.conf in the temporary home gives the node free loopback ports and keeps it offline,
so the commands stay exactly as the README prints them."""
import os
import re
import socket
import subprocess

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, free_port, scaled, wait_until

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
SERVER_STARTS = ("./build/src/zeltard ", "./build/src/zeltar-qt ", "./build/src/zeltar node ")


def quick_start_blocks(text):
    section = text.split("\n## Quick start on regtest\n", 1)[1].split("\n## ", 1)[0]
    return [block.strip() for block in re.findall(r"```sh\n(.*?)```", section, re.S)]


class DocsReadmeQuickStartTest(FunctionalTest):
    def run_test(self):
        with open(README, encoding="utf-8") as f:
            blocks = quick_start_blocks(f.read())
        assert len(blocks) >= 2, blocks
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
        self.outputs = []
        skipping = False
        try:
            for block in blocks:
                if block.startswith(SERVER_STARTS) and "\n" not in block:
                    skipping = block.startswith("./build/src/zeltar-qt") and not self.have_gui
                    if skipping:
                        self.log(f"no zeltar-qt in this build: skipped {block}")
                        continue
                    self.start_server(block)
                elif not skipping:
                    self.run_block(block)
        finally:
            if self.server and self.server.poll() is None:
                self.server.kill()
                self.server.wait()
        everything = "\n".join(self.outputs)
        assert_in('"category": "send"', everything)
        balances = [float(line) for line in everything.splitlines() if re.fullmatch(r"\d+\.\d{8}", line)]
        assert balances and all(b > 0 for b in balances), everything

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
