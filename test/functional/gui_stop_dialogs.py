#!/usr/bin/python3
"""A stop ends zeltar-qt whatever dialog is open. The real program inside the GUI test binary runs
one of the scenarios "stop_<dialog>", which opens Settings > Options, File > Sign message, the
"Backup Successful" box (offscreen there is no tray) or the send confirmation of a payment and
leaves it unanswered. Then `stop` or SIGTERM must end the program within 10 s with status 0; after
`stop` answers, every RPC call fails (generatetoaddress no longer answers []), and the payment of
the confirmation is never made.

--zeltar-qt names the real program; the GUI test binary is taken from beside zeltard, under qt/test."""
import os
import signal
import subprocess

from gui_payment_uri import ScenarioNode
from test_framework.node import HTTPStatusError, RPCError, TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, scaled, timed_out

WALLET = "stopper"
# Seconds, before the time-out factor, from the request to the program's end.
END_AFTER_STOP = 10
DIALOGS = ["options", "signverify", "messagebox", "sendconfirmation"]


def end_within(node, seconds, what):
    deadline = scaled(seconds)
    try:
        return node.process.wait(timeout=deadline)
    except subprocess.TimeoutExpired:
        raise timed_out(deadline, f"zeltar-qt to end after {what}; its reports: {node.reports()}") from None


def refused(node, method, params):
    """The call's failure: an RPC error, a refused connection or the server's refusal."""
    try:
        answer = node.call(method, params, timeout=10)
    except RPCError as e:
        return f"RPC error {e.code}"
    except HTTPStatusError as e:
        return f"HTTP {e.status}"
    except OSError as e:
        return type(e).__name__
    raise TestFailure(f"{method} answered {answer!r} after stop")


class GuiStopDialogsTest(FunctionalTest):
    def run_test(self):
        binary = os.path.join(os.path.dirname(self.binary), "qt", "test", "test_zeltar-qt")
        if not os.path.exists(binary):
            raise AssertionError(f"this test needs the GUI test binary at {binary}")
        datadir = os.path.join(self.tmpdir, "gui")
        # A wallet with spendable coins, made by the daemon on the same data directory.
        maker = TestNode(self.binary, datadir)
        self.nodes.append(maker)
        maker.start_and_wait()
        maker.rpc("createwallet", [WALLET])
        address = maker.rpc("getnewaddress", wallet=WALLET)
        maker.generate(101, address)
        assert_equal(maker.stop()[0], 0)

        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=self.tmpdir, XDG_CONFIG_HOME=os.path.join(self.tmpdir, ".config"))
        for dialog in DIALOGS:
            for how in ["stop", "SIGTERM"]:
                name = f"{dialog}, {how}"
                node = ScenarioNode(binary, datadir, f"stop_{dialog}", os.path.join(self.tmpdir, f"{dialog}-{how}.stderr"),
                                    ["-server", f"-wallet={WALLET}", "-fallbackfee=0.0002", "-debug=qt"])
                self.nodes.append(node)
                mark = node.log_mark()
                node.start(env=env)
                try:
                    node.wait_for_report("open ", 120)
                    if how == "stop":
                        assert_equal(node.call("stop"), "Zeltar Core stopping")
                        self.log(f"{name}: after stop, generatetoaddress: {refused(node, 'generatetoaddress', [1, address])}, "
                                 f"getblockcount: {refused(node, 'getblockcount', [])}")
                    else:
                        node.send_signal(signal.SIGTERM)
                    code = end_within(node, END_AFTER_STOP, how)
                finally:
                    if node.process.poll() is None:
                        node.process.kill()
                        node.process.wait()
                    node.collect()
                    node.process = None
                assert_equal(code, 0, f"{name}: exit status; {node.error_text()}")
                assert "FAILED" not in "\n".join(node.reports()), node.error_text()
                assert_equal(node.log_since(mark).count("Shutdown done"), 1, f"{name}: Shutdown done once")

        # No payment was committed behind the closed confirmations.
        maker.start_and_wait()
        maker.rpc("loadwallet", [WALLET])
        sends = [t for t in maker.rpc("listtransactions", ["*", 1000], wallet=WALLET) if t["category"] == "send"]
        assert_equal(sends, [], "payments made after the stop")
        assert_equal(maker.stop()[0], 0)


if __name__ == "__main__":
    GuiStopDialogsTest().main()
