#!/usr/bin/python3
"""zeltar-qt with a payment URI. The first start (the real program inside the GUI test binary, run
with the scenario "payment_uri" and a wallet made beforehand by zeltard) shows the command-line
recipient in its send page once the window is up. A second start of the real zeltar-qt with another
URI on the same data directory hands it to the running instance over the local socket and exits 0
at once, without starting a node of its own; the first shows it as a second row and ends through
File > Exit with status 0, taking its socket with it; its socket is in the network data directory,
and the second start, which has no runtime folder, finds it there. The same again without a runtime folder and
with a data directory whose path is too long for a socket's: the socket goes to a short folder; and
with one its group may read: the socket goes to a private folder inside it, which keeps its mode.
The first round's second start names the data directory through a symbolic link: it finds the
running instance all the same and is done at once.

--zeltar-qt names the real program; the GUI test binary is taken from beside zeltard, under qt/test."""
import os
import stat
import subprocess
import time

from test_framework.bech32 import OP_TRUE_ADDRESS
from test_framework.node import TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, processes_naming, wait_until

WALLET = "payee"


def offscreen_environment(tmpdir):
    """The environment of a zeltar-qt under test: offscreen, a home of the test's own and a runtime
    folder only this user can reach (which moves no single-instance socket); returns it and that folder."""
    sockets = os.path.join(tmpdir, "sockets")
    os.makedirs(sockets)
    os.chmod(sockets, 0o700)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=tmpdir, XDG_RUNTIME_DIR=sockets,
               XDG_CONFIG_HOME=os.path.join(tmpdir, ".config"))
    return env, sockets


class ScenarioNode(TestNode):
    """The program inside the GUI test binary; its standard error goes to a file, read while it runs."""

    def __init__(self, binary, datadir, scenario, stderr_path, extra_args=None):
        super().__init__(binary, datadir, extra_args)
        self.scenario = scenario
        self.stderr_path = stderr_path

    def args(self, extra_args=None):
        words = super().args(extra_args)
        return [words[0], "--guimain", f"--scenario={self.scenario}"] + words[1:]

    def start(self, extra_args=None, **popen_kwargs):
        with open(self.stderr_path, "w") as err:
            self.process = subprocess.Popen(self.args(extra_args), stdout=subprocess.PIPE, stderr=err, text=True, **popen_kwargs)
        self.start_time = time.monotonic()
        return self.process

    def wait_for_exit(self, timeout=30.0):
        try:
            return super().wait_for_exit(timeout)
        finally:
            self.stderr = self.error_text()

    def error_text(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def reports(self):
        prefix = f"{self.scenario}: "
        return [line[len(prefix):] for line in self.error_text().splitlines() if line.startswith(prefix)]

    def wait_for_report(self, start, timeout):
        def seen():
            if any(line.startswith(start) for line in self.reports()):
                return True
            if self.process.poll() is not None or any(line.startswith("FAILED") for line in self.reports()):
                raise TestFailure(f"the scenario ended before {start!r}: {self.reports()}")
            return False
        wait_until(seen, timeout, f"{start!r} from the scenario")
        return next(line for line in self.reports() if line.startswith(start))


class GuiPaymentUriTest(FunctionalTest):
    def run_test(self):
        if not self.qt_binary:
            raise AssertionError("this test needs --zeltar-qt")
        # The single-instance socket lives in the network data directory the node made private,
        # whatever runtime folder the start has: the second start comes without one.
        env, _ = offscreen_environment(self.tmpdir)
        datadir = os.path.join(self.tmpdir, "gui")
        self.hand_over(datadir, env, os.path.join(datadir, "regtest"), through_link=True, second_env_drop="XDG_RUNTIME_DIR")

        # Without a runtime folder, a data directory this long would put the socket's path past
        # what a local socket holds: the endpoint goes to a short folder of the user's instead.
        env = dict(env, TMPDIR=os.path.join(self.tmpdir, "t"))
        del env["XDG_RUNTIME_DIR"]
        os.makedirs(env["TMPDIR"])
        long_datadir = os.path.join(self.tmpdir, "g" * 90)
        assert len(os.path.join(long_datadir, "regtest", "ZeltarQt0123456789")) > 107
        self.hand_over(long_datadir, env, os.path.join(env["TMPDIR"], f"zeltar-{os.geteuid()}"))

        # Without a runtime folder, a data directory that its group may read (for the cookie) keeps
        # its mode: the socket goes to a private folder inside it, even when something that is not
        # the user's is where the short folder goes.
        env = dict(env, TMPDIR=os.path.join(self.tmpdir, "t2"))
        os.makedirs(env["TMPDIR"])
        with open(os.path.join(env["TMPDIR"], f"zeltar-{os.geteuid()}"), "w"):
            pass
        shared = os.path.join(self.tmpdir, "shared")
        self.hand_over(shared, env, os.path.join(shared, "regtest", "gui-endpoint"), mode=0o750)

    def hand_over(self, datadir, env, sockets, mode=None, through_link=False, second_env_drop=None):
        """Starts the scenario on a new wallet in datadir, hands it a URI from a second start, exits.
        With a mode, the data directory and its network folder have it throughout; through_link has
        the second start name the data directory by a symbolic link to it."""
        scenario_binary = os.path.join(os.path.dirname(self.binary), "qt", "test", "test_zeltar-qt")
        # The send page exists only with a wallet, and a wallet loaded by the node at start-up is
        # in the window before the payment server lets the command-line URI through.
        maker = TestNode(self.binary, datadir)
        self.nodes.append(maker)
        maker.start_and_wait()
        maker.rpc("createwallet", [WALLET])
        handed_address = maker.rpc("getnewaddress", wallet=WALLET)
        assert_equal(maker.stop()[0], 0, "zeltard exit status after making the wallet")
        self.nodes.remove(maker)
        folders = [datadir, os.path.join(datadir, "regtest")]
        if mode is not None:
            for folder in folders:
                os.chmod(folder, mode)

        first = ScenarioNode(scenario_binary, datadir, "payment_uri", os.path.join(datadir + ".stderr"),
                             ["-debug=qt", f"-wallet={WALLET}"])
        self.nodes.append(first)
        first.start([f"zeltar:{OP_TRUE_ADDRESS}?amount=1"], env=env)
        row = first.wait_for_report("wallet ", 120)
        assert_equal(row.split(" (")[0], f"wallet {WALLET}, send page row 1: {OP_TRUE_ADDRESS} 1.00000000")
        wait_until(lambda: os.path.isdir(sockets) and any(name.startswith("ZeltarQt") for name in os.listdir(sockets)), 30,
                   "the single-instance socket")
        assert_equal(stat.S_IMODE(os.stat(sockets).st_mode) & 0o077, 0)
        assert "Payment request error" not in first.error_text(), first.error_text()
        socket_files = sorted(name for name in os.listdir(sockets) if name.startswith("ZeltarQt"))

        mark = first.log_mark()
        second_datadir = datadir
        if through_link:
            second_datadir = datadir + "-link"
            os.symlink(datadir, second_datadir)
        second = TestNode(self.qt_binary, second_datadir, ["-debug=qt"])
        began = time.monotonic()
        # Well short of the wait for an instance that does not take it, which a missed endpoint leads to.
        second_env = {k: v for k, v in env.items() if k != second_env_drop}
        code, out, err = second.run_to_exit([f"zeltar:{handed_address}?amount=2"], timeout=30, env=second_env)
        assert_equal(code, 0, f"second zeltar-qt: {err}")
        self.log(f"second start handed its URI over in {time.monotonic() - began:.1f} s")
        # It never got as far as a node of its own: nothing in the shared log is its.
        assert "Using data directory" not in first.log_since(mark)
        # Nor did it touch the endpoint; the scenario's own exit, which follows the second row at
        # once, removes it, so the listing counts only while the scenario has not begun to exit.
        listing = sorted(name for name in os.listdir(sockets) if name.startswith("ZeltarQt"))
        if not any(line.startswith("all steps passed") for line in first.reports()):
            assert_equal(listing, socket_files)

        row = first.wait_for_report("send page row 2: ", 120)
        assert_equal(row.split(" (")[0], f"send page row 2: {handed_address} 2.00000000")
        assert_equal(first.wait_for_exit(120), 0, f"exit status after File > Exit: {first.reports()}")
        assert_in("all steps passed; File > E&xit", first.reports())
        assert_in("Shutdown done", first.log_text())
        assert_equal(processes_naming(datadir), [], "processes of the run left")
        # Its socket went with it.
        assert_equal([name for name in os.listdir(sockets) if name.startswith("ZeltarQt")], [])
        if mode is not None:
            assert_equal([stat.S_IMODE(os.stat(folder).st_mode) for folder in folders], [mode, mode])
        self.nodes.remove(first)


if __name__ == "__main__":
    GuiPaymentUriTest().main()
