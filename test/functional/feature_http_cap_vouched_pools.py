#!/usr/bin/python3
"""The connection cap never shuts the operator out. With 1,024 descriptors (a cap of 256):
- `lim`, allowed only getblockcount by -rpcwhitelist, opens the cap's worth of kept-alive
  connections, each calling getblockcount every few seconds;
- the operator's own software holds a pool of kept-alive connections with the cookie, more than the
  cap, each calling likewise.
Beside each, a fresh call with the cookie and a fresh REST request are answered within 1 s at every
sample, and the pool's calls are still answered (a connection the node closes is opened again and
its call sent again).

With 256 descriptors (a cap of 64, 16 newcomers held beyond it):
- the cap and its newcomers' room are full of young connections that sent a byte, and a newcomer
  that the node takes from a long queue sends valid credentials in a head longer than the server
  reads (10,000 bytes): no connection is closed for it;
- the cap is full of the operator's kept-alive connections and young newcomers that sent a byte
  are held beyond it: ten calls on one of those connections close none of the operator's others
  (that connection has its slot already), and a fresh call that the node takes from a long queue
  once the newcomers' room is full closes one of them at most;
- a burst of 200 REST clients, each sending its head at once: every one of them is answered (200,
  or 503 beyond the cap), none closed unanswered."""
import base64
import errno
import hashlib
import hmac
import random
import resource
import selectors
import socket
import threading
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled, timed_getblockcount

DESCRIPTORS = 1024
CAP = 256
CALL_INTERVAL = 3.0
SAMPLES = 8
ANSWERED_WITHIN = 1.0
LIM_PASSWORD = "lim-password"
CALL_BODY = b'{"jsonrpc":"2.0","id":1,"method":"getblockcount","params":[]}'


def rpcauth_value(user, password):
    salt = "0123456789abcdef0123456789abcdef"
    return f"{user}:{salt}${hmac.new(salt.encode(), password.encode(), hashlib.sha256).hexdigest()}"


def basic(user_password):
    return base64.b64encode(user_password.encode()).decode()


def kept_alive_call(auth):
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
            f"Content-Length: {len(CALL_BODY)}\r\n\r\n").encode() + CALL_BODY


def answered(s):
    """Reads one answer to a call from s, which must be a 200."""
    answer = b""
    while not (b"\r\n\r\n" in answer and answer.endswith(b"\n")):
        chunk = s.recv(65536)
        if not chunk:
            raise TestFailure(f"a kept-alive call's connection closed after {answer!r}")
        answer += chunk
    assert_equal(answer[:12], b"HTTP/1.1 200", "a kept-alive call's answer")


def closed(s):
    """Whether the node closed s (which is left non-blocking)."""
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def open_vouched_pool(node, call, count):
    """count kept-alive connections, each vouched for by one call answered."""
    pool = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30))
        s.sendall(call)
        answered(s)
        pool.append(s)
    return pool


class Pool:
    """count kept-alive connections on one thread, each calling getblockcount every CALL_INTERVAL;
    one the node closes is opened again and its call sent again."""

    def __init__(self, port, auth, count):
        self.port = port
        self.call = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
                     f"Content-Length: {len(CALL_BODY)}\r\n\r\n").encode() + CALL_BODY
        self.count = count
        self.answered = {}
        self.reopened = 0
        self.failure = None
        self.done = threading.Event()
        self.selector = selectors.DefaultSelector()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        if s.connect_ex(("127.0.0.1", self.port)) not in (0, errno.EINPROGRESS):
            s.close()
            return False
        # Sent once the connect is through (the kernel holds it while the node has not accepted),
        # the pool's calls spread over the interval as an application's are.
        self.selector.register(s, selectors.EVENT_WRITE, {"data": bytearray(), "next": time.monotonic() + random.uniform(0, CALL_INTERVAL), "sent": False})
        return True

    def run(self):
        try:
            missing = self.count
            while not self.done.is_set():
                while missing and self.open():
                    missing -= 1
                now = time.monotonic()
                for key, events in self.selector.select(timeout=0.05):
                    state = key.data
                    if events & selectors.EVENT_WRITE:
                        self.selector.modify(key.fileobj, selectors.EVENT_READ, state)
                        continue
                    try:
                        chunk = key.fileobj.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        chunk = b""
                    if not chunk:
                        self.selector.unregister(key.fileobj)
                        key.fileobj.close()
                        self.reopened += 1
                        missing += 1
                        continue
                    state["data"] += chunk
                    data = state["data"]
                    if (head_end := data.find(b"\r\n\r\n")) >= 0:
                        length_at = data.find(b"Content-Length: ", 0, head_end)
                        length = int(data[length_at + 16:data.index(b"\r\n", length_at)])
                        if len(data) >= head_end + 4 + length:
                            status = bytes(data[9:12])
                            self.answered[status] = self.answered.get(status, 0) + 1
                            del data[:head_end + 4 + length]
                            state["sent"] = False
                            state["next"] = now + CALL_INTERVAL
                for key in list(self.selector.get_map().values()):
                    state = key.data
                    if not state["sent"] and state["next"] <= now and key.events == selectors.EVENT_READ:
                        try:
                            key.fileobj.send(self.call)
                        except OSError:
                            pass
                        state["sent"] = True
        except Exception as e:  # reported by stop()
            self.failure = e
        finally:
            for key in list(self.selector.get_map().values()):
                key.fileobj.close()
            self.selector.close()

    def stop(self):
        self.done.set()
        self.thread.join()
        if self.failure is not None:
            raise self.failure


class HTTPCapVouchedPoolsTest(FunctionalTest):
    def run_test(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
        node = self.add_node(["-rest", "-debug=http", f"-rpcauth={rpcauth_value('lim', LIM_PASSWORD)}", "-rpcwhitelist=lim:getblockcount",
                              "-rpcwhitelistdefault=0"])
        node.start_and_wait(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS)))
        with open(node.cookie_path, encoding="utf-8") as f:
            cookie = basic(f.read().strip())
        for name, auth, count in (("lim, limited to getblockcount", basic(f"lim:{LIM_PASSWORD}"), CAP),
                                  ("the operator's own pool", cookie, CAP + 44)):
            pool = Pool(node.rpc_port, auth, count)
            slowest = 0.0
            try:
                # Every connection of the pool has been answered once: the cap is full of connections vouched for.
                deadline = time.monotonic() + scaled(60)
                while sum(pool.answered.values()) < CAP:
                    if time.monotonic() > deadline:
                        raise TestFailure(f"{name}: {pool.answered} answers within the time")
                    time.sleep(0.1)
                for _ in range(SAMPLES):
                    slowest = max(slowest, timed_getblockcount(node.rpc_port, cookie, scaled(ANSWERED_WITHIN) + 10)[0])
                    slowest = max(slowest, self.timed_rest(node))
                    time.sleep(0.5)
                before = pool.answered.get(b"200", 0)
                deadline = time.monotonic() + scaled(30)
                while pool.answered.get(b"200", 0) < before + CAP // 2:
                    if time.monotonic() > deadline:
                        raise TestFailure(f"{name}: the pool's calls are no longer answered: {pool.answered}")
                    time.sleep(0.1)
            finally:
                pool.stop()
            self.log(f"beside {name} ({count} connections): the slowest fresh answer took {slowest:.2f} s; "
                     f"the pool's answers {pool.answered}, {pool.reopened} connections opened again")
            if slowest > scaled(ANSWERED_WITHIN):
                raise TestFailure(f"beside {name}, a fresh caller took {slowest:.2f} s")
            assert_equal(set(pool.answered), {b"200"}, f"{name}: the pool's answers")
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256)))
        # Made anew at every start.
        with open(node.cookie_path, encoding="utf-8") as f:
            cookie = basic(f.read().strip())
        self.long_vouched_head(node, cookie)
        self.calls_beside_newcomers(node, cookie)
        self.burst(node)
        assert_equal(node.stop()[0], 0)
        # Afresh, with no newcomer of age left over.
        node.start_and_wait(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256)))
        with open(node.cookie_path, encoding="utf-8") as f:
            self.fresh_call_beside_newcomers(node, basic(f.read().strip()))
        assert_equal(node.stop()[0], 0)

    def long_vouched_head(self, node, cookie):
        mark = node.log_mark()
        young = []

        def connect(count):
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30))
                s.sendall(b"P")
                young.append(s)

        try:
            head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {cookie}\r\nX-Padding: {'a' * 10000}\r\n"
                    f"Content-Length: {len(CALL_BODY)}\r\n\r\n").encode() + CALL_BODY
            # The cap's worth and the 16 newcomers held beyond it, then the long head, then so many
            # that the kernel's queue is long and the node takes newcomers from it to judge them.
            connect(64 + 20)
            with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30)) as s:
                s.sendall(head)
                connect(60)
                answer = b""
                try:
                    while chunk := s.recv(65536):
                        answer += chunk
                except ConnectionResetError:
                    pass
            if answer.startswith(b"HTTP/1.1 200"):
                raise TestFailure("a head longer than the server reads was answered 200")
            log = node.log_since(mark)
            self.log(f"a 10,000-byte head with credentials at the cap: answered {answer[:12]!r}; "
                     f"{log.count('to make room for a caller with credentials')} connections closed for it")
            assert_equal(log.count("to make room for a caller with credentials"), 0, "connections closed for a head the server refuses")
        finally:
            for s in young:
                s.close()

    def calls_beside_newcomers(self, node, cookie):
        call = kept_alive_call(cookie)
        pool, young = [], []
        try:
            pool = open_vouched_pool(node, call, 64)
            # Within their grace: the node holds them beyond the cap while their heads come.
            for _ in range(12):
                s = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30))
                s.sendall(b"P")
                young.append(s)
            for _ in range(10):
                pool[0].sendall(call)
                answered(pool[0])
            lost = sum(closed(s) for s in pool[1:])
            self.log(f"ten calls on a kept-alive connection beside 12 young newcomers: {lost} of the operator's other connections closed")
            assert_equal(lost, 0, "the operator's connections closed for calls on one already in")
        finally:
            for s in pool + young:
                s.close()

    def fresh_call_beside_newcomers(self, node, cookie):
        call = kept_alive_call(cookie)
        pool, young = [], []

        def connect(count):
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30))
                s.sendall(b"P")
                young.append(s)

        try:
            pool = open_vouched_pool(node, call, 64)
            # The newcomers' room full of young ones, then a fresh call that the node takes from a
            # queue long with more.
            connect(20)
            with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30)) as s:
                s.sendall(call)
                connect(60)
                answered(s)
            lost = sum(closed(s) for s in pool)
            self.log(f"a fresh call with the newcomers' room full: {lost} of the operator's kept-alive connections closed")
            if lost > 1:
                raise TestFailure(f"a fresh call closed {lost} of the operator's kept-alive connections")
        finally:
            for s in pool + young:
                s.close()

    def burst(self, node):
        clients = []
        try:
            # Each sends its head as soon as it is connected, as a client does.
            for _ in range(200):
                s = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(30))
                s.sendall(b"GET /rest/chaininfo.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                s.setblocking(False)
                clients.append(s)
            selector = selectors.DefaultSelector()
            for s in clients:
                selector.register(s, selectors.EVENT_READ, bytearray())
            statuses = {}
            unanswered = 0
            deadline = time.monotonic() + scaled(60)
            while selector.get_map():
                if time.monotonic() > deadline:
                    raise TestFailure(f"{len(selector.get_map())} of the burst's clients neither answered nor closed: {statuses}")
                for key, _ in selector.select(timeout=0.1):
                    try:
                        chunk = key.fileobj.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        chunk = b""
                    if chunk:
                        key.data.extend(chunk)
                        continue
                    selector.unregister(key.fileobj)
                    if key.data.startswith(b"HTTP/1.1 "):
                        status = bytes(key.data[9:12])
                        statuses[status] = statuses.get(status, 0) + 1
                    else:
                        unanswered += 1
            selector.close()
        finally:
            for s in clients:
                s.close()
        self.log(f"a burst of 200 REST clients at a cap of 64: answers {statuses}, {unanswered} closed unanswered")
        assert_equal(unanswered, 0, "clients of the burst closed unanswered")

    def timed_rest(self, node):
        started = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", node.rpc_port), timeout=scaled(ANSWERED_WITHIN) + 10) as s:
                s.sendall(b"GET /rest/chaininfo.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
        except OSError as e:
            raise TestFailure(f"a fresh REST request failed after {time.monotonic() - started:.2f} s: {e}")
        if not answer.startswith(b"HTTP/1.1 200 OK"):
            raise TestFailure(f"a fresh REST request was answered {answer[:200]!r}")
        return time.monotonic() - started


if __name__ == "__main__":
    HTTPCapVouchedPoolsTest().main()
