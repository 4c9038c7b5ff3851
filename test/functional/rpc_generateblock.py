#!/usr/bin/python3
"""generateblock: a block of caller-chosen transactions after a coinbase that claims no fees,
submitted at once or returned as hex; its refusals leave the chain as it was."""
from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.block_reader import read_block
from test_framework.block_writer import COIN, OP_TRUE, Transaction
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal

SUBSIDY = 50 * COIN
RANGED_PREFIX = "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?"
# An extended public key in the regtest form: version 043587cf, depth 0, chain code 00 01 .. 1f and
# the regtest genesis output key, base58 with its checksum.
TPUB = "tpubD6NzVbkrYhZ4WLd82sJzTQAcHXancR9nXqyNo8pXVNNEQ7qTDXiwX6dSW8g64MZbjqwCLLbPwoor921knbGuAEX5y3bvK5dCMRa7i5q1ySu"


def decode_failed(text):
    return (-22, f"Transaction decode failed for {text}. Make sure the tx has at least one input.")


def spend(prev_txid, value):
    """Spends output 0 of prev_txid (script 51, empty input script) to one output 51 of value."""
    return Transaction([(prev_txid, 0, b"", 0xFFFFFFFF)], [(value, OP_TRUE)])


class RpcGenerateBlockTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()

        made = node.rpc("generateblock", [OP_TRUE_ADDRESS, []])
        assert_equal(sorted(made), ["hash"])
        assert_equal(node.rpc("getbestblockhash"), made["hash"])
        assert_equal(node.rpc("getblockheader", [made["hash"]])["nTx"], 1)

        kept = node.rpc("generateblock", {"output": OP_TRUE_ADDRESS, "transactions": [], "submit": False})
        assert_equal(sorted(kept), ["hash", "hex"])
        assert_equal(node.rpc("getbestblockhash"), made["hash"])
        assert_equal(read_block(kept["hex"]).hash_hex(), kept["hash"])
        assert_equal(node.rpc("submitblock", [kept["hex"]]), None)
        assert_equal(node.rpc("getbestblockhash"), kept["hash"])

        # A coinbase paying the script 51, its txid read from the block's hex, matured by 100 more.
        raw51 = node.rpc("generateblock", ["raw(51)", [], False])
        coinbase = read_block(raw51["hex"]).transactions[0]
        assert_equal(coinbase.outputs[0], (SUBSIDY, OP_TRUE))
        assert_equal(node.rpc("submitblock", [raw51["hex"]]), None)
        node.rpc("generatetodescriptor", [100, "raw(51)"])
        tip = node.rpc("getbestblockhash")
        assert_equal(node.rpc("getblockheader", [tip])["height"], 103)

        parent = spend(coinbase.txid(), SUBSIDY - COIN)
        child = spend(parent.txid(), SUBSIDY - 3 * COIN)
        parent_hex, child_hex = parent.serialize().hex(), child.serialize().hex()

        code, message = node.rpc_error("generateblock", [OP_TRUE_ADDRESS, [child_hex, parent_hex]])
        assert_equal(code, -25)
        if not message.startswith("TestBlockValidity failed: bad-txns-inputs-missingorspent"):
            raise TestFailure(f"child first: {message!r}")
        code, message = node.rpc_error("generateblock", [OP_TRUE_ADDRESS, [parent_hex, parent_hex]])
        assert_equal(code, -25)
        if not message.startswith("TestBlockValidity failed: ") or message == "TestBlockValidity failed: ":
            raise TestFailure(f"the same transaction twice: {message!r}")

        missing = "ab" * 32
        not_hex = "zz" * 32
        refusals = [
            (["not an address", []], (-5, "Error: Invalid address or descriptor")),
            ([f"pkh({TPUB}/0/*)", []], (-8, RANGED_PREFIX)),
            ([OP_TRUE_ADDRESS, [missing.upper()]], (-5, f"Transaction {missing.upper()} not in mempool.")),
            ([OP_TRUE_ADDRESS, [not_hex]], decode_failed(not_hex)),
            ([OP_TRUE_ADDRESS, [parent_hex[:-2]]], decode_failed(parent_hex[:-2])),
            ([OP_TRUE_ADDRESS, [parent_hex, 7]], (-3, "JSON value of type number is not of expected type string")),
        ]
        for params, expected in refusals:
            assert_equal(node.rpc_error("generateblock", params), expected, str(params)[:80])
        assert_equal(node.rpc("getbestblockhash"), tip, "nothing submitted by a refusal")

        # Both follow the coinbase in the given order; the coinbase claims the subsidy alone.
        chosen = node.rpc("generateblock", [OP_TRUE_ADDRESS, [parent_hex, child_hex], False])
        block = read_block(chosen["hex"])
        assert_equal([tx.txid() for tx in block.transactions[1:]], [parent.txid(), child.txid()])
        assert_equal(block.transactions[0].outputs[0][0], SUBSIDY)
        assert_equal(node.rpc("getbestblockhash"), tip)
        assert_equal(node.rpc("submitblock", [chosen["hex"]]), None)
        assert_equal(node.rpc("getbestblockhash"), chosen["hash"])
        assert_equal(node.rpc("getblockheader", [chosen["hash"]])["nTx"], 3)
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RpcGenerateBlockTest().main()
