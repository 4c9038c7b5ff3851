#!/usr/bin/python3
"""A click-to-pay URI is never lost while zeltar-qt stops. The real zeltar-qt runs with a wallet
(made by zeltard) and the RPC server. After `stop` is answered, the single-instance socket accepts
no connection: a probe connects every 5 ms until the program has ended. Then ten second starts, each
with a URI of its own address, are launched around a `stop`: every URI ends up in some program's
send page or its last word (the shared debug log says so), or its start says plainly that it was
not handed over.
A second start that the stopping program did not answer waits for it to end and starts in its
place; the test stops each such program once its own URI is shown.

--zeltar-qt names the real program."""
import os
import socket
import threading
import time

from gui_payment_uri import offscreen_environment
from test_framework.node import HTTPStatusError, RPCError, TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled, wait_until

WALLET = "payee"
SECOND_STARTS = 10
# The probe of a stopping program's socket: as often as a person's repeated clicks could come.
PROBE_INTERVAL = 0.005
NOT_HANDED = "The payment URI could not be handed over"
# A program that took a URI but stopped before a send page showed it names it in its last word.
LAST_WORD = "ended before these payment URIs were paid from a send page"


def shown(node, address):
    return f"Payment URIs: a payment to {address} shown in the send page" in node.log_text()


def serves_rpc(node):
    try:
        node.call("uptime", timeout=5)
        return True
    except (OSError, RPCError, HTTPStatusError):
        return False


class GuiPaymentUriStopTest(FunctionalTest):
    def run_test(self):
        if not self.qt_binary:
            raise AssertionError("this test needs --zeltar-qt")
        self.env, _ = offscreen_environment(self.tmpdir)
        self.datadir = os.path.join(self.tmpdir, "gui")
        maker = TestNode(self.binary, self.datadir)
        self.nodes.append(maker)
        maker.start_and_wait()
        maker.rpc("createwallet", [WALLET])
        self.addresses = [maker.rpc("getnewaddress", wallet=WALLET) for _ in range(SECOND_STARTS + 2)]
        assert_equal(maker.stop()[0], 0, "zeltard exit status after making the wallet")
        self.nodes.remove(maker)

        self.probe_after_stop(self.addresses[0])
        self.second_starts_around_stop(self.addresses[1], self.addresses[2:])

    def program(self):
        node = TestNode(self.qt_binary, self.datadir, ["-server=1", "-debug=qt", f"-wallet={WALLET}"])
        self.nodes.append(node)
        return node

    def start_first(self, address):
        """The running program, up with its window: its own command-line URI is in the send page."""
        first = self.program()
        first.start([f"zeltar:{address}?amount=1"], env=self.env)
        first.wait_for_rpc(120)
        wait_until(lambda: shown(first, address), 120, "the first program's URI in its send page")
        return first

    def socket_path(self):
        folder = os.path.join(self.datadir, "regtest")
        names = [name for name in os.listdir(folder) if name.startswith("ZeltarQt")]
        assert_equal(len(names), 1, f"single-instance sockets: {names}")
        return os.path.join(folder, names[0])

    def probe_after_stop(self, address):
        self.log("the socket refuses from the moment stop is answered")
        first = self.start_first(address)
        path = self.socket_path()
        accepted = []
        stop_answered = threading.Event()
        ended = threading.Event()

        def probe():
            stop_answered.wait()
            while not ended.is_set():
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    try:
                        s.connect(path)
                        accepted.append(time.monotonic())
                    except OSError:
                        pass
                ended.wait(PROBE_INTERVAL)

        prober = threading.Thread(target=probe)
        prober.start()
        try:
            assert_equal(first.rpc("stop"), "Zeltar Core stopping")
            stop_answered.set()
            assert_equal(first.wait_for_exit(120), 0, "exit status after stop")
        finally:
            stop_answered.set()
            ended.set()
            prober.join()
        self.nodes.remove(first)
        assert_equal(accepted, [], "connections the stopping program accepted")

    def second_starts_around_stop(self, address, addresses):
        self.log("ten second starts around a stop: no URI is lost")
        first = self.start_first(address)
        starts = []

        def launch(address):
            node = self.program()
            node.address = address
            node.start([f"zeltar:{address}?amount=2"], env=self.env)
            starts.append(node)

        half = len(addresses) // 2
        for a in addresses[:half]:
            launch(a)
        assert_equal(first.rpc("stop"), "Zeltar Core stopping")
        for a in addresses[half:]:
            launch(a)
        assert_equal(first.wait_for_exit(120), 0, "the first program's exit status after stop")
        self.nodes.remove(first)

        outcomes = {}

        def settle():
            """Collects the starts that ended; stops the one that now runs the node once its URI is shown."""
            for node in starts:
                if node.address not in outcomes and node.process.poll() is not None:
                    code = node.wait_for_exit(10)
                    outcomes[node.address] = (code, node.stderr)
            alive = [node for node in starts if node.address not in outcomes]
            if not alive:
                return True
            for node in alive:
                if serves_rpc(node):
                    wait_until(lambda: shown(node, node.address), 120, f"{node.address} in the send page of the program it started")
                    node.call("stop")
                    return False
            return False

        wait_until(settle, 600, "every second start to end")
        for node in starts:
            self.nodes.remove(node)

        log = first.log_text()
        self.log(f"second starts: {sum(1 for a in addresses if outcomes[a][0] == 0)} of {len(addresses)} taken, "
                 f"{log.count('Payment URIs: a URI from another start is not taken while stopping')} refused while stopping")
        for a in addresses:
            code, err = outcomes[a]
            if code == 0:
                named = any(LAST_WORD in line and f"zeltar:{a}" in line for line in log.splitlines())
                if f"Payment URIs: a payment to {a} shown in the send page" not in log and not named:
                    raise TestFailure(f"the start with {a} ended with 0, but no program showed its URI or named it; its standard error: {err}")
            elif NOT_HANDED not in err:
                raise TestFailure(f"the start with {a} ended with {code} without saying its URI was not handed over: {err}")
        assert_equal([a for a in addresses if outcomes[a][0] != 0], [], "URIs reported as not handed over")


if __name__ == "__main__":
    GuiPaymentUriStopTest().main()
