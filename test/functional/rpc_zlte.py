#!/usr/bin/python3
"""Content sealed on one node for another node's hybrid key opens only there, also after a restart."""
import os

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_not_in

CONTENT = "5a656c746172" + "00ff" * 300


class RpcZlteTest(FunctionalTest):
    def run_test(self):
        node_a = self.add_node(["-debug=1"], name="a")
        node_b = self.add_node(["-debug=1"], name="b")
        node_a.start_and_wait()
        node_b.start_and_wait()

        identity = node_a.rpc("getencryptionpubkey")
        sealed = node_b.rpc("encryptcontent", [CONTENT, identity["hybrid_pubkey"]])
        assert_equal(sealed["version"], 2)
        assert_equal(node_a.rpc("decryptcontent", [sealed["blob"]]), {"content": CONTENT, "content_bytes": len(CONTENT) // 2})
        try:
            node_b.rpc("decryptcontent", [sealed["blob"]])
            raise TestFailure("node B opened an envelope sealed for node A")
        except RPCError as e:
            assert_equal((e.code, e.message), (-32603, "Decryption failed: not a recipient of this blob"))

        assert_equal(node_a.stop()[0], 0)
        node_a.start_and_wait()
        assert_equal(node_a.rpc("getencryptionpubkey"), identity)
        assert_equal(node_a.rpc("decryptcontent", [sealed["blob"]])["content"], CONTENT)

        # Neither node's secrets reach its debug log, with every category on.
        for node in (node_a, node_b):
            log = node.log_text().lower()
            for name in ("zlte.key", "zlte-mlkem.key"):
                with open(os.path.join(node.net_dir, name), "rb") as f:
                    secret = f.read().hex()
                for at in range(0, len(secret), 64):
                    assert_not_in(secret[at:at + 64], log, f"{name} bytes in {node.debug_log_path}")

        assert_equal(node_a.stop()[0], 0)
        assert_equal(node_b.stop()[0], 0)


if __name__ == "__main__":
    RpcZlteTest().main()
