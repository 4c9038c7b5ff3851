#!/usr/bin/python3
"""A node killed while reconsiderblock connects a long branch keeps the block that arrived
meanwhile.

A mines the chain and B syncs from it; B, cut off, mines one block more. A invalidates a block far
down and reconsiders it; while A reconnects the branch the new block is submitted to it. As soon as
A has stored that block, while reconsiderblock has not answered (so the block index on disk still
marks the branch invalid), A is killed with SIGKILL. Started again without network, A still knows
the new block and reconsiderblock takes A to it. Three such kills, each on fresh nodes; an attempt
whose reconsiderblock answered before the kill shows nothing and is repeated."""
import threading

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled, wait_until

# Enough blocks above the invalidated one, each reconnected with the index's consistency check, that
# reconnecting them outlasts the storing of a submitted block.
CHAIN = 2000
INVALIDATED = 150
KILLS = 3
ATTEMPTS = 10
DEADLINE = 60
# The chain outgrows the regtest registry height; no coinbase here pays an approved miner.
ARGS = ["-testminerregistryheight=1000000"]


class ReconsiderAfterKillTest(FunctionalTest):
    def run_test(self):
        kills = 0
        for attempt in range(ATTEMPTS):
            if self.attempt(attempt):
                kills += 1
                if kills == KILLS:
                    return
        raise TestFailure(f"only {kills} of {ATTEMPTS} kills landed before reconsiderblock answered")

    def attempt(self, number):
        """False when reconsiderblock answered before the kill: the index was written, nothing shown."""
        what = f"attempt {number + 1}"
        a = self.add_node(ARGS + ["-checkblockindex=1"], name=f"a{number}")
        b = self.add_node(ARGS, name=f"b{number}")
        a.start_and_wait()
        b.start_and_wait()
        chain = a.generate(CHAIN)
        b.rpc("addnode", [f"127.0.0.1:{a.p2p_port}", "onetry"])
        wait_until(lambda: b.rpc("getblockcount") == CHAIN, DEADLINE, f"{what}: B synced")
        b.rpc("setnetworkactive", [False])
        wait_until(lambda: a.rpc("getconnectioncount") == 0, DEADLINE, f"{what}: A and B apart")
        new_block = b.generate(1)[0]
        new_block_hex = b.rpc("getblock", [new_block, 0])
        assert_equal(b.stop()[0], 0)

        target = chain[INVALIDATED - 1]
        a.rpc("invalidateblock", [target])
        assert_equal(a.rpc("getblockcount"), INVALIDATED - 1, what)

        mark = a.log_mark()
        answered = threading.Event()

        def call(method, params, done=None):
            # Killed midway, the call ends with a broken connection.
            try:
                a.call(method, params, timeout=scaled(DEADLINE))
                if done is not None:
                    done.set()
            except (RPCError, OSError):
                pass

        callers = [threading.Thread(target=call, args=("reconsiderblock", [target], answered))]
        callers[0].start()
        # Submitted once the marks are lifted: a block on a branch still marked invalid is refused.
        a.wait_for_log(f"height={INVALIDATED} ", mark, DEADLINE)
        callers.append(threading.Thread(target=call, args=("submitblock", [new_block_hex])))
        callers[1].start()
        wait_until(lambda: self.stored(a, new_block), DEADLINE, f"{what}: A stored block {CHAIN + 1}")
        assert_equal(a.kill(), -9, what)
        for caller in callers:
            caller.join(scaled(DEADLINE))
        if answered.is_set():
            self.log(f"{what}: reconsiderblock answered before the kill; again")
            return False

        a.start_and_wait(["-networkactive=0"])
        a.rpc("reconsiderblock", [target])
        assert_equal(a.rpc("getblockheader", [new_block])["height"], CHAIN + 1, f"{what}: block {CHAIN + 1} known after the kill")
        assert_equal(a.rpc("getbestblockhash"), new_block, f"{what}: the tip after reconsiderblock")
        assert_equal(a.stop()[0], 0)
        return True

    @staticmethod
    def stored(node, block_hash):
        try:
            node.call("getblock", [block_hash, 0], timeout=scaled(DEADLINE))
            return True
        except RPCError:
            return False


if __name__ == "__main__":
    ReconsiderAfterKillTest().main()
