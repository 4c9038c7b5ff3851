"""A thread that takes the node's tip off its chain and puts it back, over and over, while a test
makes its calls beside it."""
import contextlib
import threading

from .util import TestFailure, scaled


@contextlib.contextmanager
def rolling_back_the_tip(node, depth=1):
    """Runs invalidateblock and reconsiderblock on the block depth - 1 below the tip (the tip itself
    by default) in a loop for the body's duration, so that the top depth blocks leave the chain and
    come back; yields a list whose length is the number of roll-backs done so far. A failure of the
    loop is raised once the body has ended."""
    done = threading.Event()
    rollbacks = []
    failures = []

    def roll_back():
        try:
            while not done.is_set():
                if depth == 1:
                    block = node.rpc("getbestblockhash")
                else:
                    block = node.rpc("getblockhash", [node.rpc("getblockcount") - depth + 1])
                node.rpc("invalidateblock", [block])
                node.rpc("reconsiderblock", [block])
                rollbacks.append(block)
        except Exception as e:  # reported by the test's thread
            failures.append(repr(e))

    thread = threading.Thread(target=roll_back)
    thread.start()
    try:
        yield rollbacks
    finally:
        done.set()
        thread.join(timeout=scaled(60))
    if failures or thread.is_alive():
        raise TestFailure(f"the roll-back loop failed: {failures or 'still running'}")
