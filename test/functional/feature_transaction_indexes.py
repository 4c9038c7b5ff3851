#!/usr/bin/python3
"""The transaction index and the spender index in a running node: the node's lookup of a mined
transaction by id with and without -txindex and after -reindex; both indexes together on a
300-block chain with spends of both anyone-can-spend forms and a two-block reorganisation, the node
killed with SIGKILL while it imports and indexes, then restarted; and an index whose best block the
node does not know stops the start-up."""
import os
import shutil

from test_framework.block_writer import (COIN, OP_TRUE, ChainBuilder, block_subsidy, p2wsh_anyone_can_spend_script,
                                         spend_anyone_can_spend)
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, wait_until

NOT_INDEXED = ("No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction "
               "queries. Use gettransaction for wallet transactions.")
P2WSH = p2wsh_anyone_can_spend_script()


def index_state(node):
    return {name: (info["synced"], info["best_block_height"]) for name, info in node.rpc("getindexinfo").items()}


def wait_for_indexes(node, names, height):
    wait_until(lambda: all(index_state(node).get(name) == (True, height) for name in names), 60,
               f"{names} synced at height {height}")


class TransactionIndexesTest(FunctionalTest):
    def run_test(self):
        lookup_node = self.node_lookup()
        self.both_indexes_after_a_kill()
        self.foreign_index_stops_start_up(lookup_node)

    def node_lookup(self):
        node = self.add_node(["-txindex"])
        node.start_and_wait()
        node.generate(101)
        coinbase = node.rpc("getblock", [node.rpc("getblockhash", [1]), 2])["tx"][0]
        spend = spend_anyone_can_spend([(bytes.fromhex(coinbase["txid"])[::-1], 0, P2WSH)], [(block_subsidy(1) - 10_000, P2WSH)])
        assert_equal(node.rpc("sendrawtransaction", [spend.hex()]), spend.txid_hex())
        [block_hash] = node.generate(1)
        assert_equal(node.rpc("getrawmempool"), [], "the spend left the pool")
        wait_for_indexes(node, ["txindex"], 102)
        found = node.rpc("getrawtransaction", [spend.txid_hex(), 1])
        assert_equal((found["hex"], found["blockhash"]), (spend.hex(), block_hash), "found by the index")
        assert_equal(node.rpc("getrawtransaction", [coinbase["txid"]]), coinbase["hex"], "a coinbase too")
        node.stop()

        node.start_and_wait(["-txindex=0"])
        assert_equal(node.rpc_error("getrawtransaction", [spend.txid_hex()]), (-5, NOT_INDEXED), "without the index")
        node.stop()

        node.start_and_wait(["-reindex"])
        wait_for_indexes(node, ["txindex"], 102)
        found = node.rpc("getrawtransaction", [spend.txid_hex(), 1])
        assert_equal((found["hex"], found["blockhash"]), (spend.hex(), block_hash), "found after -reindex")
        node.stop()
        return node

    def foreign_index_stops_start_up(self, source):
        """A transaction index copied from another node names a best block this chain lacks."""
        node = self.add_node(["-txindex"], name="foreign")
        node.start_and_wait()
        assert_equal(node.stop()[0], 0)
        target = os.path.join(node.net_dir, "indexes", "txindex")
        shutil.rmtree(target)
        shutil.copytree(os.path.join(source.net_dir, "indexes", "txindex"), target)
        code, _, err = node.run_to_exit()
        assert_equal((code, err), (1, "Error: best block of txindex not found. Please rebuild the index.\n"))

    def build_chain(self, genesis_hash):
        """Blocks 1 to 300 (the last two later abandoned) and the three blocks of the branch that replaces them."""
        builder = ChainBuilder(genesis_hash, expected_blocks=310)
        coinbases = {}  # height -> (txid, value, script)

        def coinbase_coin(height):
            txid, value, script = coinbases.pop(height)
            return (txid, 0, script), value

        main = []
        for height in range(1, 299):
            transactions = []
            if height > 100:
                coin, value = coinbase_coin(height - 100)
                if height % 5 == 0:
                    # Two outputs of both forms, spent together in the same block.
                    split = spend_anyone_can_spend([coin], [(value // 2, OP_TRUE), (value // 2 - 10_000, P2WSH)])
                    join = spend_anyone_can_spend([(split.txid(), 0, OP_TRUE), (split.txid(), 1, P2WSH)], [(value - 30_000, OP_TRUE)])
                    transactions = [split, join]
                else:
                    transactions = [spend_anyone_can_spend([coin], [(value - 10_000, P2WSH)])]
            payout = OP_TRUE if height % 2 else P2WSH
            block = builder.make_block(transactions=transactions, payout_script=payout)
            coinbases[height] = (block.transactions[0].txid(), block_subsidy(height), payout)
            main.append(block)
        fork = main[-1]
        only_abandoned = spend_anyone_can_spend([coinbase_coin(199)[0]], [(block_subsidy(199) - 10_000, OP_TRUE)])
        last_spend = fork.transactions[1]
        confirmed_again = spend_anyone_can_spend([(last_spend.txid(), 0, P2WSH)], [(last_spend.outputs[0][0] - 10_000, OP_TRUE)])
        abandoned = [builder.make_block(parent=fork, transactions=[only_abandoned, confirmed_again])]
        abandoned.append(builder.make_block(parent=abandoned[0]))
        branch = [builder.make_block(parent=fork, transactions=[confirmed_again], tag=b"branch")]
        branch.append(builder.make_block(parent=branch[0], tag=b"branch"))
        branch.append(builder.make_block(parent=branch[1], tag=b"branch"))
        return builder, main, abandoned, branch, only_abandoned

    def both_indexes_after_a_kill(self):
        indexes = ["-txindex", "-txospenderindex"]
        node = self.add_node(indexes)
        node.start_and_wait(["-txindex=0", "-txospenderindex=0"])
        genesis_hash = node.rpc("getblockhash", [0])
        node.stop()
        builder, main, abandoned, branch, only_abandoned = self.build_chain(genesis_hash)
        block_file = os.path.join(self.tmpdir, "chain.dat")
        builder.write_file(block_file, main + abandoned)

        # Killed while the import and both indexes are still under way.
        mark = node.log_mark()
        node.start([f"-loadblock={block_file}"])
        wait_until(lambda: (node.log_tip(mark) or ("", 0))[1] >= 150, 60, "the import past height 150")
        assert_equal(node.kill(), -9, "killed")
        killed_at = node.log_tip(mark)[1]
        self.log(f"killed at height {killed_at}")

        node.start_and_wait([f"-loadblock={block_file}"])
        wait_until(lambda: node.rpc("getblockcount") == 300, 60, "the import's tip")
        # The indexes must hold the blocks the branch abandons.
        wait_for_indexes(node, ["txindex", "txospenderindex"], 300)
        # The first branch block has no more work than the tip: "inconclusive" until the second.
        for block in branch:
            assert_in(node.rpc("submitblock", [block.serialize().hex()]), (None, "inconclusive"), "branch block accepted")
        assert_equal(node.rpc("getbestblockhash"), branch[-1].hash_hex(), "the branch is active")
        wait_for_indexes(node, ["txindex", "txospenderindex"], 301)

        active = main + branch
        for height, block in enumerate(active, start=1):
            for tx in block.transactions:
                found = node.rpc("getrawtransaction", [tx.txid_hex(), 1])
                if (found["hex"], found["blockhash"]) != (tx.hex(), block.hash_hex()):
                    raise TestFailure(f"{tx.txid_hex()} of height {height}: {found['blockhash']}")
        # Only in an abandoned block: still found, there.
        found = node.rpc("getrawtransaction", [only_abandoned.txid_hex(), 1])
        assert_equal(found["blockhash"], abandoned[0].hash_hex(), "the abandoned block's transaction")
        assert_in("txospenderindex", index_state(node))
        node.stop()


if __name__ == "__main__":
    TransactionIndexesTest().main()
