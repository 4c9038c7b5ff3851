#!/usr/bin/python3
"""invalidateblock and reconsiderblock against blocks that arrive meanwhile, and against a kill.

Race: two clients mine one block at a time while a third invalidates a block one to three below the
tip, reconsidering it every other time but in the last seconds, for a minute with the block index's
consistency checks on.
The node never aborts, and no chain tip whose branch holds a block still invalidated is anything
but "invalid", neither then nor after a restart.

Kill: a node killed with SIGKILL right after invalidateblock (tip back from 115 to 112) starts at
112 with the invalidated branch "invalid", whether the block index had recorded those blocks or not,
and also when a block was mined on 112 since; right after reconsiderblock it starts back at 115."""
import random
import time

from test_framework.bech32 import OP_TRUE_ADDRESS, REGTEST_HRP, encode_witness_address
from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, run_together, scaled

RACE_SECONDS = 60
LAST_SECONDS_WITHOUT_RECONSIDER = 5
KILL_CHAIN = 115
KILL_TARGET = 113
# Blocks mined after an invalidation pay elsewhere, or the first would be the invalidated block again.
OTHER_ADDRESS = encode_witness_address(REGTEST_HRP, 0, bytes(32))
# A block built on a tip that an invalidation took away meanwhile.
STALE_BLOCK = (-32603, "ProcessNewBlock, block not accepted")
# The statuses of side tips that are not known invalid.
UNMARKED_SIDE_TIP = ("valid-fork", "valid-headers", "headers-only")


class Headers:
    """Block headers by hash, asked of the node once each."""

    def __init__(self, node):
        self.node = node
        self.known = {}

    def get(self, block_hash):
        if block_hash not in self.known:
            self.known[block_hash] = self.node.rpc("getblockheader", [block_hash])
        return self.known[block_hash]

    def descends(self, block_hash, ancestor):
        """Whether block_hash is ancestor or one of its descendants."""
        goal = self.get(ancestor)["height"]
        while block_hash is not None and self.get(block_hash)["height"] > goal:
            block_hash = self.get(block_hash).get("previousblockhash")
        return block_hash == ancestor


class InvalidateBlockRacesTest(FunctionalTest):
    def run_test(self):
        self.race_with_arriving_blocks()
        self.kills_after_invalidate_and_reconsider()

    # Race

    def race_with_arriving_blocks(self):
        # The chain outgrows the regtest registry height within the minute; no coinbase here pays an approved miner.
        node = self.add_node(["-checkblockindex=1", "-rpcthreads=8", "-testminerregistryheight=1000000"], name="race")
        node.start_and_wait()
        node.generate(20)
        random.seed(303)
        operations = []
        miner_refusals = []
        deadline = time.monotonic() + RACE_SECONDS

        def mine():
            while time.monotonic() < deadline:
                try:
                    node.call("generatetoaddress", [1, OP_TRUE_ADDRESS], timeout=scaled(60))
                except RPCError as e:
                    miner_refusals.append((e.code, e.message))

        def steer():
            while time.monotonic() < deadline:
                height = node.call("getblockcount")
                target = node.call("getblockhash", [height - random.randint(1, 3)])
                node.call("invalidateblock", [target], timeout=scaled(60))
                operations.append(("invalidate", target))
                # The last seconds only invalidate, so branches that must stay invalid are left for the checks.
                if time.monotonic() < deadline - LAST_SECONDS_WITHOUT_RECONSIDER and random.random() < 0.5:
                    node.call("reconsiderblock", [target], timeout=scaled(60))
                    operations.append(("reconsider", target))

        failures = run_together([mine, mine, steer], deadline + scaled(120))
        if node.process.poll() is not None:
            node.collect()
            raise TestFailure(f"the node ended during the race with {node.process.returncode}: {node.stderr[-2000:]}")
        assert_equal(failures, [], "the clients' failures")
        odd = [r for r in miner_refusals if r != STALE_BLOCK]
        assert_equal(odd[:5], [], "refusals of a mined block other than a stale tip")
        invalidations = sum(1 for op, _ in operations if op == "invalidate")
        self.log(f"{invalidations} invalidations, {len(operations) - invalidations} reconsiderations, "
                 f"{len(miner_refusals)} stale blocks refused, height {node.rpc('getblockcount')}")
        if invalidations < 20:
            raise TestFailure(f"only {invalidations} invalidations in {RACE_SECONDS} s")

        headers = Headers(node)
        still_invalid = self.still_invalid(headers, operations)
        side_tips = self.check_tips(node, headers, still_invalid, "after the race")
        self.log(f"{len(still_invalid)} blocks still invalidated, {side_tips} side tips not invalid")
        if not still_invalid:
            raise TestFailure("no invalidated block left to check the tips against")
        assert_equal(node.stop()[0], 0)
        node.start_and_wait()
        self.check_tips(node, headers, still_invalid, "after a restart")
        assert_equal(node.stop()[0], 0)

    def still_invalid(self, headers, operations):
        """The blocks an operator's invalidateblock still holds invalid: reconsiderblock lifts the mark
        of the block, its ancestors and its descendants."""
        invalid = set()
        for op, block_hash in operations:
            if op == "invalidate":
                invalid.add(block_hash)
            else:
                invalid = {b for b in invalid if not headers.descends(b, block_hash) and not headers.descends(block_hash, b)}
        return invalid

    def check_tips(self, node, headers, still_invalid, what):
        for block_hash in still_invalid:
            assert_equal(node.rpc("getblockheader", [block_hash])["confirmations"], -1, f"{what}: invalidated {block_hash} off the active chain")
        unmarked = []
        side_tips = [tip for tip in node.rpc("getchaintips") if tip["status"] in UNMARKED_SIDE_TIP]
        for tip in side_tips:
            block_hash = tip["hash"]
            for _ in range(tip["branchlen"]):
                if block_hash in still_invalid:
                    unmarked.append((tip["hash"], tip["status"], block_hash))
                    break
                block_hash = headers.get(block_hash)["previousblockhash"]
        assert_equal(unmarked, [], f"{what}: tips (hash, status, invalidated block) on an invalidated branch")
        return len(side_tips)

    # Kills

    def kills_after_invalidate_and_reconsider(self):
        # (what, whether a clean restart recorded the chain before the invalidation, blocks mined after it)
        cases = [
            ("blocks the index never recorded", False, 0),
            ("blocks the index had recorded", True, 0),
            ("a block mined on the new tip since", False, 1),
        ]
        for number, (what, recorded, mined_after) in enumerate(cases):
            node = self.add_node(name=f"kill{number}")
            node.start_and_wait()
            chain = node.generate(KILL_CHAIN)
            if recorded:
                assert_equal(node.stop()[0], 0)
                node.start_and_wait()
            target = chain[KILL_TARGET - 1]
            node.rpc("invalidateblock", [target])
            assert_equal(node.rpc("getblockcount"), KILL_TARGET - 1, what)
            expected_tip = node.generate(mined_after, OTHER_ADDRESS)[-1] if mined_after else chain[KILL_TARGET - 2]
            assert_equal(node.kill(), -9, what)

            node.start_and_wait()
            assert_equal(node.rpc("getbestblockhash"), expected_tip, f"{what}: the tip after a kill that followed invalidateblock")
            tips = {t["hash"]: t["status"] for t in node.rpc("getchaintips")}
            assert_equal(tips.get(chain[-1]), "invalid", f"{what}: the invalidated branch after the kill")

            node.rpc("reconsiderblock", [target])
            assert_equal(node.rpc("getbestblockhash"), chain[-1], what)
            assert_equal(node.kill(), -9, what)
            node.start_and_wait()
            assert_equal(node.rpc("getbestblockhash"), chain[-1], f"{what}: the tip after a kill that followed reconsiderblock")
            tips = {t["hash"]: t["status"] for t in node.rpc("getchaintips")}
            assert_equal(tips[chain[-1]], "active", what)
            assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    InvalidateBlockRacesTest().main()
