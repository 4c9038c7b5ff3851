"""RPC calls sent to one node at once from their own connections, for the race tests: each answer
as ("ok", result), (code, message), or ("no answer", reason)."""
import threading

from .node import RPCError
from .util import TestFailure, scaled, wait_until


def answer(node, method, params, timeout=120):
    try:
        return ("ok", node.call(method, params, timeout=timeout))
    except RPCError as e:
        return (e.code, e.message)
    except Exception as e:  # no answer at all is a failure of its own
        return ("no answer", repr(e))


def at_once(node, calls):
    """Each (method, params, start) on its own thread, released together; start is None, a delay
    in seconds (a reproduction's offset between the calls) or a condition to wait for. Their answers."""
    return at_once_on([(node, *call) for call in calls])


def at_once_on(calls):
    """As at_once, each call (node, method, params, start) sent to a node of its own."""
    barrier = threading.Barrier(len([call for call in calls if not callable(call[3])]))
    answers = [None] * len(calls)

    def run(index, node, method, params, start):
        if callable(start):
            wait_until(start, 120, "the first call to be under way")
        else:
            barrier.wait()
            if start:
                threading.Event().wait(start)
        answers[index] = answer(node, method, params)
    threads = [threading.Thread(target=run, args=(i, *call)) for i, call in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(scaled(180))
        if thread.is_alive():
            raise TestFailure("a concurrent call did not return in time")
    return answers
