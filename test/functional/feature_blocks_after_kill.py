#!/usr/bin/python3
"""A node killed with SIGKILL keeps every block it stored: the block index reaches disk only at a
chain-state flush, so the restart adds the blocks its block files hold beyond the index's last write
and connects them as any block is connected.

Mined to a wallet, 150 blocks (the last anchoring a site) and a payment come back after a kill at
once: the same tip, the site in the site index, the payment confirmed or in the pool, the balance as
before. A block whose record a kill cut off (the node killed between two writes of a large block's
record, the file's pre-allocated zeros behind; or the file cut short inside the last record) is left
out: the start ends at the block before, without an error, and the next block takes its place and
stays. A pruning node gets back the blocks it stored in files opened since its last flush."""
import os

from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.block_files import cut_file, last_block_file, records, unmasked
from test_framework.block_writer import COIN, p2wsh_anyone_can_spend_script, spend_anyone_can_spend
from test_framework.syscall_tracer import with_injection
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, wait_until

ARGS = ["-fallbackfee=0.0002"]
BLOCKS = 150
ADDED = "Added {} blocks stored after the block index was last written"
CID = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"
# Enough outputs that the block's record takes several writes.
WIDE_OUTPUTS = 2000
WRITES = "write,pwrite64,writev"
# Enough small blocks for -fastprune's files to be pruned below the 288 kept, then a few files more.
PRUNED_CHAIN = 800
PRUNED_AFTER = 300


class BlocksAfterKillTest(FunctionalTest):
    def run_test(self):
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        self.node = self.add_node(ARGS + [f"-walletdir={wallet_dir}"])
        self.node.start_and_wait()
        self.wallet_survives_a_kill()
        self.coins = self.mature_coins()
        # The file is still pre-allocated here; the cut below shortens it.
        self.cut_record("killed while writing a large block", self.kill_while_writing, "does not hold a whole block")
        self.cut_record("the file cut inside the last record", self.kill_and_cut_the_file, "ends in a block record cut short")
        assert_equal(self.node.stop()[0], 0)
        self.pruned_node_survives_a_kill()

    def wallet_survives_a_kill(self):
        node = self.node
        node.rpc("createwallet", ["w"])
        owner = node.rpc("getnewaddress", ["", "bech32"], wallet="w")
        node.generate(BLOCKS - 1, owner)
        # A site anchored in the last block: the site index takes it as the block connects.
        anchor = node.rpc("createsiteanchortx", [CID, "blog", owner], wallet="w")["txid"]
        node.generate(1, owner)
        payment = node.rpc("sendtoaddress", [OP_TRUE_ADDRESS, 1], wallet="w")
        balances = node.rpc("getbalances", wallet="w")["mine"]
        tip = node.rpc("getbestblockhash")
        assert_equal(node.kill(), -9, "killed")

        mark = node.log_mark()
        node.start_and_wait(["-wallet=w"])
        wait_until(lambda: node.rpc("getbestblockhash") == tip, 60, "the tip before the kill")
        assert_in(ADDED.format(BLOCKS), node.log_since(mark), "the restart found the blocks the index lacked")
        assert_equal(node.rpc("getblockcount"), BLOCKS)
        assert_equal(node.rpc("resolvezltsite", [owner])["data"]["txid"], anchor)
        # Refused while the start-up connects the blocks, the payment goes back at the wallet's next
        # resubmission once the node is ready to broadcast (at most a minute).
        wait_until(lambda: payment in node.rpc("getrawmempool") or
                   node.rpc("gettransaction", [payment], wallet="w")["confirmations"] > 0, 90, "the payment confirmed or in the pool")
        wait_until(lambda: node.rpc("getbalances", wallet="w")["mine"] == balances, 30, f"the balances as before: {balances}")
        # Their undo data was written again as they connected.
        assert_equal(node.rpc("verifychain", [4, 0]), True)

    def pruned_node_survives_a_kill(self):
        """Small block files, some pruned at the last flush, blocks in files opened since."""
        # The registry height lies above the chain: its coinbases pay no approved miner.
        node = self.add_node(["-prune=1", "-fastprune", "-testminerregistryheight=1000000"], name="pruned")
        node.start_and_wait()
        node.generate(PRUNED_CHAIN)
        pruned = node.rpc("pruneblockchain", [PRUNED_CHAIN])
        assert_equal(pruned > 0, True, f"pruned up to {pruned}")
        files = len(os.listdir(os.path.join(node.net_dir, "blocks")))
        tip = node.generate(PRUNED_AFTER)[-1]
        assert_equal(len(os.listdir(os.path.join(node.net_dir, "blocks"))) > files, True, "new block files since the flush")
        assert_equal(node.kill(), -9, "killed")
        mark = node.log_mark()
        node.start_and_wait()
        wait_until(lambda: node.rpc("getbestblockhash") == tip, 60, "the pruned node's tip before the kill")
        assert_in(ADDED.format(PRUNED_AFTER), node.log_since(mark))
        assert_equal(node.rpc("getblockchaininfo")["pruneheight"], pruned + 1)
        assert_equal(node.rpc("verifychain", [4, PRUNED_AFTER]), True)
        assert_equal(node.stop()[0], 0)

    def mature_coins(self):
        """Coinbases anyone can spend, matured."""
        hashes = self.node.generate(101)
        return [self.node.rpc("getblock", [h, 2])["tx"][0] for h in hashes[:2]]

    def cut_record(self, how, cut, seen):
        node = self.node
        kept = cut()
        mark = node.log_mark()
        node.start_and_wait()
        wait_until(lambda: node.rpc("getbestblockhash") == kept, 30, f"{how}: the block before")
        before = node.rpc("getblockcount")
        restart_log = node.log_since(mark)
        assert_in(seen, restart_log, how)
        errors = [line for line in restart_log.splitlines() if "[error]" in line.lower() or "error:" in line.lower()]
        assert_equal(errors, [], f"{how}: error lines at the restart")
        # The next block takes the cut record's place, and a clean restart keeps it.
        replacement = node.generate(1)[0]
        assert_equal(node.stop()[0], 0)
        node.start_and_wait()
        assert_equal(node.rpc("getbestblockhash"), replacement, f"{how}: the block stored in the cut record's place")
        assert_equal(node.rpc("verifychain", [4, 0]), True, how)
        self.log(f"{how}: ends at height {before}")

    def blocks_dir(self):
        return os.path.join(self.node.net_dir, "blocks")

    def kill_and_cut_the_file(self):
        """Mines two blocks and cuts the file in the middle of the second's record; the first's hash."""
        node = self.node
        kept = node.generate(2)[0]
        assert_equal(node.kill(), -9, "killed")
        path = last_block_file(self.blocks_dir())
        offset, size = records(unmasked(self.blocks_dir(), path))[-1]
        cut_file(path, offset + 8 + size // 2)
        return kept

    def kill_while_writing(self):
        """Kills the node while it writes a large block; the tip before it."""
        node = self.node
        kept = node.rpc("getbestblockhash")
        coin = self.coins.pop()
        value = round(coin["vout"][0]["value"] * COIN)
        outputs = [(1000, p2wsh_anyone_can_spend_script())] * WIDE_OUTPUTS
        fee = 200_000
        tx = spend_anyone_can_spend([(bytes.fromhex(coin["txid"])[::-1], 0, p2wsh_anyone_can_spend_script())],
                                    outputs + [(value - 1000 * WIDE_OUTPUTS - fee, p2wsh_anyone_can_spend_script())])
        assert_equal(node.rpc("sendrawtransaction", [tx.hex()]), tx.txid_hex())

        def mine():
            try:
                node.call("generatetoaddress", [1, OP_TRUE_ADDRESS])
            except Exception:  # the kill cuts the answer off
                pass
            return node.wait_for_exit()

        # The record's first write lands; the node dies entering the second.
        code = with_injection(node, last_block_file(self.blocks_dir()), "signal=KILL:when=2", mine, syscalls=WRITES)
        assert_equal(code, -9, "killed while writing the block")
        return kept


if __name__ == "__main__":
    BlocksAfterKillTest().main()
