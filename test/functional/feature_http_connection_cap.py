#!/usr/bin/python3
"""Clients without credentials cannot fill the RPC server's connection slots: 600 clients that
connect, send nothing and reconnect whenever the node closes them, and then 600 that send a head a
byte a second and reconnect likewise, keep the 512 slots busy for a minute each while a call with
credentials on a fresh connection is answered within 5 s at every sample; the same for 600 that
send a REST head announcing a body and then nothing."""
import base64
import errno
import re
import resource
import selectors
import socket
import threading
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled, timed_getblockcount

CLIENTS = 600
CAP = 512
FLOOD_SECONDS = 60
SLOW_HEAD_SECONDS = 30
ANSWERED_WITHIN = 5.0
# Reconnects are paced so the flood cannot use up the machine's ephemeral ports.
RECONNECTS_PER_SECOND = 400
SLOW_HEAD = b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + b"a" * 200
# REST judges no credentials, so its body is read for anyone: a head whose body never comes.
BODY_NEVER_SENT = b"POST /rest/getutxos.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"


class Flood:
    """CLIENTS connections on one thread; each one closed by the node is opened again."""

    def __init__(self, port, trickle, whole_head=None):
        self.port = port
        self.trickle = trickle
        self.whole_head = whole_head
        self.done = threading.Event()
        self.selector = selectors.DefaultSelector()
        self.connects = 0
        self.failed_connects = 0
        self.closed_by_node = 0
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError:
            self.failed_connects += 1
            return False
        s.setblocking(False)
        code = s.connect_ex(("127.0.0.1", self.port))
        if code not in (0, errno.EINPROGRESS):
            s.close()
            self.failed_connects += 1
            return False
        self.connects += 1
        # sent: the bytes of the slow head written so far.
        self.selector.register(s, selectors.EVENT_READ, {"sent": 0})
        return True

    def run(self):
        missing = CLIENTS
        next_trickle = time.monotonic() + 1
        budget_at = time.monotonic()
        budget = 0.0
        while not self.done.is_set():
            now = time.monotonic()
            budget = min(RECONNECTS_PER_SECOND, budget + (now - budget_at) * RECONNECTS_PER_SECOND)
            budget_at = now
            while missing and budget >= 1:
                budget -= 1
                if self.open():
                    missing -= 1
                else:
                    break
            for key, _ in self.selector.select(timeout=0.05):
                try:
                    data = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.selector.unregister(key.fileobj)
                    key.fileobj.close()
                    self.closed_by_node += 1
                    missing += 1
            if (self.trickle or self.whole_head) and time.monotonic() >= next_trickle:
                next_trickle += 1
                for key in list(self.selector.get_map().values()):
                    state = key.data
                    try:
                        if self.trickle:
                            key.fileobj.send(SLOW_HEAD[state["sent"] % len(SLOW_HEAD):][:1])
                            state["sent"] += 1
                        elif state["sent"] == 0:
                            state["sent"] = key.fileobj.send(self.whole_head)
                    except OSError:
                        pass
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()

    def stop(self):
        self.done.set()
        self.thread.join()


class HTTPConnectionCapTest(FunctionalTest):
    def run_test(self):
        # 600 sockets here, and a cap of 512 needs 2,048 descriptors in the node, which inherits this limit.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4 * CAP:
            raise TestFailure(f"the descriptor limit {hard} is too low for a cap of {CAP}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
        node = self.add_node(["-debug=http", "-rest"])
        mark = node.log_mark()
        node.start_and_wait()
        match = re.search(r"Holding at most (\d+) HTTP connections open at a time", node.log_since(mark))
        assert_equal(int(match.group(1)), CAP, "connection cap")
        with open(node.cookie_path, encoding="utf-8") as f:
            self.auth = base64.b64encode(f.read().strip().encode()).decode()

        rounds = (("send nothing", False, None, FLOOD_SECONDS),
                  ("send a head a byte a second", True, None, SLOW_HEAD_SECONDS),
                  ("send a REST head and never its body", False, BODY_NEVER_SENT, SLOW_HEAD_SECONDS))
        for name, trickle, whole_head, seconds in rounds:
            self.log(f"{CLIENTS} clients without credentials that {name}, reconnecting when closed, for {seconds} s")
            mark = node.log_mark()
            flood = Flood(node.rpc_port, trickle, whole_head)
            slowest = 0.0
            samples = 0
            try:
                # The calls are timed against a flood at the cap: the node makes room for it first,
                # however long a loaded machine takes the flood to get there.
                deadline = time.monotonic() + scaled(30)
                while "to make room" not in node.log_since(mark):
                    if time.monotonic() > deadline:
                        raise TestFailure(f"the node never made room at the cap: {flood.connects} connections made, "
                                          f"{flood.failed_connects} failed, {flood.closed_by_node} closed by the node")
                    time.sleep(0.1)
                ends = time.monotonic() + seconds
                while time.monotonic() < ends:
                    slowest = max(slowest, self.timed_call(node))
                    samples += 1
                    time.sleep(0.25)
            finally:
                flood.stop()
            self.log(f"{samples} calls with credentials, the slowest answered in {slowest:.2f} s; "
                     f"{flood.connects} connections made, {flood.failed_connects} failed, {flood.closed_by_node} closed by the node")
            if slowest > scaled(ANSWERED_WITHIN):
                raise TestFailure(f"a call with credentials took {slowest:.2f} s")
        assert_equal(node.stop()[0], 0)

    def timed_call(self, node):
        """One getblockcount on a connection of its own, as zeltar-cli makes it; its time, or a failure past the limit."""
        seconds, answer = timed_getblockcount(node.rpc_port, self.auth, scaled(ANSWERED_WITHIN) + 5)
        if b'"result":' not in answer:
            raise TestFailure(f"a call with credentials was answered {answer[:200]!r}")
        return seconds


if __name__ == "__main__":
    HTTPConnectionCapTest().main()
