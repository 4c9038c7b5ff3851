#!/usr/bin/python3
"""submitblock and submitheader: undecodable texts, the KEP 22 answers for valid, known, side-branch
and broken blocks (made by generateblock without submitting, changed and ground again here), the
coinbase witness filled in by the node, and headers offered before their blocks."""
from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.block_reader import missing_nonce, read_block, regrind
from test_framework.block_writer import sha256d
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

UNKNOWN_PARENT = sha256d(b"no such block")


class RpcSubmitBlockTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        node.generate(3)

        def unsubmitted(output=OP_TRUE_ADDRESS):
            """A block on the tip from generateblock, not submitted."""
            return read_block(node.rpc("generateblock", [output, [], False])["hex"])

        def submit(block, *dummy):
            return node.rpc("submitblock", [block.serialize().hex(), *dummy])

        def tip():
            return node.rpc("getbestblockhash")

        # Texts that are no block or header.
        sample = unsubmitted()
        block_hex, header_hex = sample.serialize().hex(), sample.header().hex()
        for text in ["", "0", "zz", block_hex[:100]]:
            assert_equal(node.rpc_error("submitblock", [text]), (-22, "Block decode failed"), repr(text))
        for text in ["", header_hex[:158]]:
            assert_equal(node.rpc_error("submitheader", [text]), (-22, "Block header decode failed"), repr(text))

        # A header first, then its block; bytes after the header's 80 are not read.
        assert_equal(node.rpc("submitheader", [header_hex]), None)
        assert_equal(submit(sample), None)
        assert_equal(tip(), sample.hash_hex())
        later = unsubmitted()
        assert_equal(node.rpc("submitheader", [later.header().hex() + "00"]), None)
        assert_equal(node.rpc("getblockheader", [later.hash_hex()])["confirmations"], -1)
        assert_equal(submit(later), None)

        # Two blocks on the same parent: the first to arrive stays active, the second is stored aside.
        first, rival = unsubmitted(), unsubmitted("raw(51)")
        assert_equal(submit(first), None)
        assert_equal(submit(first), "duplicate")
        assert_equal(submit(first, "anything"), "duplicate")
        assert_equal(submit(rival), "inconclusive")
        assert_equal(tip(), first.hash_hex())
        assert_equal(node.rpc("getblockheader", [rival.hash_hex()])["confirmations"], -1)

        def changed(change, recompute_merkle=False):
            block = unsubmitted()
            change(block)
            return regrind(block, recompute_merkle)

        def set_merkle(block):
            block.merkle = bytes(32)

        def set_parent(block):
            block.prev_hash = UNKNOWN_PARENT

        def overpay(block):
            value, script = block.transactions[0].outputs[0]
            block.transactions[0].outputs[0] = (value + 1, script)

        overpaying = changed(overpay, recompute_merkle=True)
        outcomes = [
            (changed(set_merkle), "bad-txnmrklroot"),
            (missing_nonce(unsubmitted()), "high-hash"),
            (changed(set_parent), "prev-blk-not-found"),
            (overpaying, "bad-cb-amount"),
            (overpaying, "duplicate-invalid"),
        ]
        for block, expected in outcomes:
            assert_equal(submit(block), expected)
            # Repeats answer alike (a refused block was marked), whatever "dummy" holds.
            repeat = "duplicate-invalid" if expected == "bad-cb-amount" else expected
            assert_equal(submit(block, "anything"), repeat, "with dummy")
        assert_equal(tip(), first.hash_hex(), "no refused block moved the tip")

        # The coinbase witness is filled in on a known parent only.
        stripped = unsubmitted()
        stripped.transactions[0].witnesses = [[]]
        assert_equal(submit(stripped), None)
        assert_equal(tip(), stripped.hash_hex())
        orphan = unsubmitted()
        orphan.transactions[0].witnesses = [[]]
        orphan.prev_hash = UNKNOWN_PARENT
        assert_equal(submit(regrind(orphan)), "prev-blk-not-found")

        # Headers: the parent's header first; the target; a header already marked invalid.
        parent = unsubmitted()
        child = unsubmitted("raw(51)")
        child.prev_hash = parent.hash()
        regrind(child)
        assert_equal(node.rpc_error("submitheader", [child.header().hex()]),
                     (-25, f"Must submit previous header ({parent.hash_hex()}) first"))
        assert_equal(node.rpc("submitheader", [parent.header().hex()]), None)
        assert_equal(node.rpc("submitheader", [child.header().hex()]), None)
        assert_equal(node.rpc_error("submitheader", [missing_nonce(unsubmitted()).header().hex()]), (-25, "high-hash"))
        assert_equal(node.rpc_error("submitheader", [overpaying.header().hex()]), (-25, "duplicate-invalid"))
        assert_equal(tip(), stripped.hash_hex())
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcSubmitBlockTest().main()
