#!/usr/bin/python3
"""A peer that answers our "getblocktxn" twice after the rebuilt block failed its check: the first
"blocktxn" makes the node fetch the whole block, the repeat is punished, and the node goes on and
takes the whole block when it comes. The compact block's first short id is that of a pool
transaction the block does not hold, so the rebuilt block's merkle root cannot match its header.
Two processes on loopback: zeltard and the Python peer, which the node reached with -addnode."""
from test_framework.block_writer import (COIN, Block, add_witness_commitment, block_subsidy, coinbase_transaction,
                                         p2wsh_anyone_can_spend_script, spend_anyone_can_spend)
from test_framework.p2p_blocks import (MSG_WITNESS_BLOCK, BlockPeer, blocktxn_payload, cmpctblock_payload, parse_getblocktxn,
                                       parse_inventory, short_id)
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, free_port, wait_until

NONCE = 7
FEE = 10_000


class CompactBlockAttacksTest(FunctionalTest):
    def run_test(self):
        peer = BlockPeer(free_port())
        node = self.add_node(["-debug=net", "-debug=cmpctblock", "-v2transport=0", f"-addnode=127.0.0.1:{peer.port}"], name="node")
        try:
            node.start_and_wait()
            node.generate(103)
            peer.connect(height=103)
            self.repeated_blocktxn(node, peer)
        finally:
            peer.close()
        assert_equal(node.stop()[0], 0)

    def coin(self, node, height):
        """The P2WSH anyone-can-spend coinbase output of the block at this height."""
        block = node.rpc("getblock", [node.rpc("getblockhash", [height]), 2])
        return (bytes.fromhex(block["tx"][0]["txid"])[::-1], 0, p2wsh_anyone_can_spend_script())

    def spend(self, coin):
        return spend_anyone_can_spend([coin], [(50 * COIN - FEE, p2wsh_anyone_can_spend_script())])

    def repeated_blocktxn(self, node, peer):
        in_pool = self.spend(self.coin(node, 1))
        node.rpc("sendrawtransaction", [in_pool.hex()])
        first, second = self.spend(self.coin(node, 2)), self.spend(self.coin(node, 3))

        tip = node.rpc("getblockheader", [node.rpc("getbestblockhash")])
        height = tip["height"] + 1
        coinbase = coinbase_transaction(height, [(block_subsidy(height), p2wsh_anyone_can_spend_script())])
        add_witness_commitment(coinbase, [first, second])
        block = Block(bytes.fromhex(tip["hash"])[::-1], [coinbase, first, second], tip["time"] + 1).solve()

        header = block.header()
        ids = [short_id(header, NONCE, in_pool.wtxid()), short_id(header, NONCE, second.wtxid())]
        peer.send("cmpctblock", cmpctblock_payload(block, NONCE, ids))
        request_hash, indexes = parse_getblocktxn(peer.wait_for("getblocktxn"))
        assert_equal((request_hash, indexes), (block.hash(), [2]), "the one id the pool cannot match")

        answer = blocktxn_payload(block.hash(), [second])
        peer.send("blocktxn", answer)
        wanted = peer.wait_for("getdata", accept=lambda p: (MSG_WITNESS_BLOCK, block.hash()) in parse_inventory(p))
        assert_equal(len(parse_inventory(wanted)), 1, "only the whole block is asked for")
        self.log("the rebuilt block failed its check; the whole block is requested")

        mark = node.log_mark()
        peer.send("blocktxn", answer)
        node.wait_for_log("previous compact block reconstruction attempt failed", mark=mark)
        assert_equal(node.rpc("getblockcount"), height - 1, "the node runs; the block is not taken yet")

        peer.send("block", block.serialize())
        wait_until(lambda: node.rpc("getbestblockhash") == block.hash_hex(), what="the whole block taken")
        assert_equal(in_pool.txid_hex() in node.rpc("getrawmempool"), True, "the pool transaction was never in the block")
        self.log("the repeat was punished, the node kept running and took the whole block")


if __name__ == "__main__":
    CompactBlockAttacksTest().main()
