#!/usr/bin/python3
"""enumeratesigners on regtest nodes: registration and help, the refusal without -signer (or with an
empty one), the replies of a real signer program and every way it can fail, a program that does not
exist, and four calls at once, each with a signer process of its own."""
import json
import os
import shutil
import threading

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal

HERE = os.path.dirname(os.path.abspath(__file__))
HELP_DIR = os.path.join(HERE, "data", "rpc_signers_help")
SIGNER_SOURCE = os.path.join(HERE, "data", "fake_signer.py")
NO_SIGNER = (-1, "Error: restart zeltard with -signer=<cmd>")


class RpcSignersTest(FunctionalTest):
    def run_test(self):
        signer_dir = os.path.join(self.tmpdir, "signer")
        os.makedirs(signer_dir)
        self.signer_path = os.path.join(signer_dir, "signer.py")
        shutil.copy(SIGNER_SOURCE, self.signer_path)
        self.reply_path = os.path.join(signer_dir, "reply.json")
        self.calls_path = os.path.join(signer_dir, "calls.jsonl")
        self.command = f"/usr/bin/python3 {self.signer_path} --flag"
        self.missing_command = os.path.join(self.tmpdir, "no-such-signer")

        unset = self.add_node(["-rpcdoccheck"])
        empty = self.add_node(["-rpcdoccheck", "-signer="])
        # The command text goes through the argument manager as one word.
        signer = self.add_node(["-rpcdoccheck", f"-signer={self.command}"])
        missing = self.add_node(["-rpcdoccheck", f"-signer={self.missing_command}"])
        for node in self.nodes:
            node.start()
        for node in self.nodes:
            node.wait_for_rpc()

        self.test_registration_and_help(unset)
        self.test_without_signer(unset, empty)
        self.test_replies(signer)
        self.test_missing_program(missing)
        self.test_concurrent_calls(signer)
        for node in self.nodes:
            assert_equal(node.stop()[0], 0)

    def set_reply(self, stdout, exit_code=0, stderr="", sleep=0):
        with open(self.reply_path, "w", encoding="utf-8") as f:
            json.dump({"stdout": stdout, "exit": exit_code, "stderr": stderr, "sleep": sleep}, f)

    def calls(self):
        if not os.path.exists(self.calls_path):
            return []
        with open(self.calls_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_registration_and_help(self, node):
        listing = node.rpc("help")
        section = listing[listing.index("== Signer ==\n"):].split("\n\n")[0]
        assert_equal(section, "== Signer ==\nenumeratesigners")
        with open(os.path.join(HELP_DIR, "enumeratesigners.txt"), encoding="utf-8") as f:
            assert_equal(node.rpc("help", ["enumeratesigners"]), f.read())

    def test_without_signer(self, unset, empty):
        self.set_reply("[]\n")
        for node in (unset, empty):
            assert_equal(node.rpc_error("enumeratesigners"), NO_SIGNER)
        assert_equal(self.calls(), [], "no program runs")

    def test_replies(self, node):
        cmd = self.command
        a, b, c = ({"fingerprint": f"0000000{n}", "model": f"model {n}"} for n in (1, 2, 3))
        named = [{"fingerprint": e["fingerprint"], "name": e["model"]} for e in (a, b)]
        cases = [
            ("[]\n", {"signers": []}),
            ('[{"fingerprint": "00000001", "model": "trezor_t"}]\n', {"signers": [{"fingerprint": "00000001", "name": "trezor_t"}]}),
            ('[{"fingerprint": "00000001"}]\n', {"signers": [{"fingerprint": "00000001", "name": ""}]}),
            # Only the first line is read.
            ('[{"fingerprint": "00000001", "model": "trezor_t"}]\nnot json\n', {"signers": [{"fingerprint": "00000001", "name": "trezor_t"}]}),
            # Enumeration stops at the first repeated fingerprint: C is never listed.
            (json.dumps([a, b, a, c]) + "\n", {"signers": named}),
            ("{}\n", (-1, f"'{cmd}' received invalid response, expected array of signers")),
            # An error ends the call; the devices before it are not returned.
            (json.dumps([a, {"error": "not connected"}]) + "\n", (-1, f"'{cmd}' error: not connected")),
            (json.dumps([a, {"error": 5}]) + "\n", (-1, f"'{cmd}' error")),
            (json.dumps([a, {"model": "no fingerprint"}]) + "\n", (-1, f"'{cmd}' received invalid response, missing signer fingerprint")),
            (json.dumps([a, {"fingerprint": 5}]) + "\n", (-1, "JSON value of type number is not of expected type string")),
            ("xyz\n", (-1, "Unable to parse JSON: xyz")),
            ("", (-1, "Unable to parse JSON: ")),
        ]
        for stdout, expected in cases:
            self.set_reply(stdout)
            got = node.rpc_error("enumeratesigners") if isinstance(expected, tuple) else node.rpc("enumeratesigners")
            assert_equal(got, expected, f"reply {stdout!r}")

        words = f"/usr/bin/python3 {self.signer_path} --flag enumerate"
        self.set_reply("[]\n", exit_code=1, stderr="boom\nsecond line\n")
        assert_equal(node.rpc_error("enumeratesigners"), (-1, f"RunCommandParseJSON error: process({words}) returned 1: boom\n"))
        # A failing program is reported as a failure even when it printed a good answer.
        self.set_reply('[{"fingerprint": "00000001"}]\n', exit_code=3, stderr="")
        assert_equal(node.rpc_error("enumeratesigners"), (-1, f"RunCommandParseJSON error: process({words}) returned 3: \n"))

        calls = self.calls()
        assert_equal(len(calls), len(cases) + 2)
        for call in calls:
            # The interpreter's argv[0] is the script: the words after the program, then "enumerate".
            assert_equal(call["argv"], [self.signer_path, "--flag", "enumerate"])
            assert_equal(call["stdin"], "")

    def test_missing_program(self, node):
        assert_equal(node.rpc_error("enumeratesigners"), (-1, "CreateProcess failed: No such file or directory"))

    def test_concurrent_calls(self, node):
        os.remove(self.calls_path)
        expected = {"signers": [{"fingerprint": "0000000a", "name": "one"}, {"fingerprint": "0000000b", "name": "two"}]}
        self.set_reply(json.dumps([{"fingerprint": "0000000a", "model": "one"}, {"fingerprint": "0000000b", "model": "two"}]) + "\n",
                       sleep=0.5)
        answers = [None] * 4
        ready = threading.Barrier(4)

        def call(i):
            ready.wait()
            try:
                answers[i] = node.call("enumeratesigners")
            except RPCError as e:
                answers[i] = (e.code, e.message)

        threads = [threading.Thread(target=call, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert_equal(answers, [expected] * 4)
        calls = self.calls()
        assert_equal(len({call["pid"] for call in calls}), 4, "one signer process per call")
        # Every run started before any ended: the four calls were served at the same time.
        if max(call["started"] for call in calls) >= min(call["ended"] for call in calls):
            raise TestFailure(f"the signer runs did not overlap: {calls}")


if __name__ == "__main__":
    RpcSignersTest().main()
