#!/usr/bin/python3
"""-coinstatsindex over the first 110 blocks of the deterministic regtest chain and a block 111 whose
transaction sends 1 ZLT to an OP_RETURN output and whose coinbase claims 1 ZLT less than it may:
gettxoutsetinfo answers from the index for any block, agrees with the walk of the coins database,
survives a kill, and an old index directory is only reported."""
import os

from rpc_utxoset import RpcUtxoSetTest
from test_framework.block_writer import (OP_RETURN, OP_TRUE, ChainBuilder, build_deterministic_chain,
                                         genesis_hash_from_log, spend_anyone_can_spend)
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, wait_until

COIN = 100_000_000
FEE = 10_000


def amount(zlettins):
    return f"{zlettins // COIN}.{zlettins % COIN:08d}"


class CoinStatsIndexTest(FunctionalTest):
    def run_test(self):
        node = self.add_node(["-coinstatsindex"])
        old_dir = os.path.join(node.net_dir, "indexes", "coinstats")
        os.makedirs(old_dir)
        with open(os.path.join(old_dir, "keep"), "w", encoding="utf-8") as f:
            f.write("old")
        node.start_and_wait()
        assert_in(f"[warning] Old version of coinstatsindex found at {old_dir}. This folder can be safely deleted.", node.log_text())
        assert_equal(os.listdir(old_dir), ["keep"], "the old directory is left alone")

        chain = ChainBuilder(genesis_hash_from_log(node.log_text()))
        blocks = [chain.genesis] + build_deterministic_chain(chain, 110)
        spent = blocks[1].transactions[0]
        spend = spend_anyone_can_spend([(spent.txid(), 0, OP_TRUE)],
                                       [(COIN, bytes([OP_RETURN, 4]) + b"gone"), (50 * COIN - COIN - FEE, OP_TRUE)])
        chain.make_block(transactions=[spend], fees=-COIN)
        block_file = os.path.join(self.tmpdir, "chain111.dat")
        chain.write_file(block_file)
        assert_equal(node.stop()[0], 0)

        mark = node.log_mark()
        node.start_and_wait([f"-loadblock={block_file}"])
        node.wait_for_tip(111, mark)
        self.wait_synced(node, 111)
        self.test_index_answers(node)

        # A kill leaves whatever the index wrote since its last commit; the restart continues from there.
        assert_equal(node.kill(), -9, "killed")
        node.start_and_wait()
        self.wait_synced(node, 111)
        self.test_index_answers(node)
        assert_equal(node.stop()[0], 0)

    def wait_synced(self, node, height):
        wait_until(lambda: node.rpc("getindexinfo").get("coinstatsindex") == {"synced": True, "best_block_height": height},
                   what="coinstatsindex synced")

    def test_index_answers(self, node):
        by_index = node.rpc("gettxoutsetinfo", ["muhash"])
        walked = node.rpc("gettxoutsetinfo", ["muhash", None, False])
        for key in ("height", "bestblock", "txouts", "bogosize", "muhash", "total_amount"):
            assert_equal(by_index[key], walked[key], key)
        assert_equal("transactions" in by_index or "disk_size" in by_index, False)
        assert_equal(by_index["txouts"], 111)

        tip = self.exact(node, "gettxoutsetinfo", ["none"])
        unclaimed = COIN + FEE
        assert_equal(tip["total_unspendable_amount"], amount(50 * COIN + COIN + unclaimed))
        assert_equal(tip["block_info"], {
            "prevout_spent": amount(50 * COIN),
            "coinbase": amount(49 * COIN),
            "new_outputs_ex_coinbase": amount(50 * COIN - COIN - FEE),
            "unspendable": amount(COIN + unclaimed),
            "unspendables": {"genesis_block": amount(0), "kep30": amount(0), "scripts": amount(COIN),
                             "unclaimed_rewards": amount(unclaimed)},
        })
        genesis = self.exact(node, "gettxoutsetinfo", ["none", 0])
        assert_equal(genesis["block_info"]["unspendables"]["genesis_block"], amount(50 * COIN))
        assert_equal(genesis["block_info"]["unspendable"], amount(50 * COIN))
        assert_equal(genesis["txouts"], "0")
        at_110 = node.rpc("gettxoutsetinfo", ["muhash", 110])
        assert_equal((at_110["height"], at_110["txouts"], at_110["total_amount"]), (110, 110, 5500))
        assert_equal(node.rpc("gettxoutsetinfo", ["muhash", at_110["bestblock"]]), at_110)

    # Numbers as the text the server wrote.
    exact = RpcUtxoSetTest.exact

if __name__ == "__main__":
    CoinStatsIndexTest().main()
