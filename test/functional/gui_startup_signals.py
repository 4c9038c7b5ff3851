#!/usr/bin/python3
"""SIGTERM ends zeltar-qt in every state before its node runs, under the offscreen platform: the
box of a start-up error (the data directory of a running zeltard, an unknown option, a setting of
the wrong kind in settings.json) closes and the program exits with status 1; the Welcome dialog of
a first start closes and the program exits with status 0 without making a data directory or a
node. A SIGTERM just after the node took over the signals still shuts it down, once."""
import os
import signal
import subprocess

from test_framework.node import OFFLINE_ARGS
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, free_port, scaled, timed_out, wait_until

# Seconds, before the time-out factor, from the signal to the program's end.
END_AFTER_SIGNAL = 5


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def thread_names(pid):
    names = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                names.append(read(f"/proc/{pid}/task/{task}/comm").strip())
            except OSError:
                pass
    except OSError:
        pass
    return names


class GuiStartupSignalsTest(FunctionalTest):
    def start_gui(self, name, args, home):
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        stderr_path = os.path.join(self.tmpdir, f"{name}.stderr")
        with open(stderr_path, "w") as stderr:
            process = subprocess.Popen([self.qt_binary] + args, env=env, stdout=subprocess.DEVNULL, stderr=stderr)
        return process, stderr_path

    def node_args(self, datadir):
        return ["-regtest", f"-datadir={datadir}", f"-rpcport={free_port()}", f"-port={free_port()}", "-listen=0",
                "-printtoconsole=0"] + list(OFFLINE_ARGS)

    def end_by_signal(self, name, process, stderr_path, shown, exit_code, sig=signal.SIGTERM, seconds=END_AFTER_SIGNAL):
        """Waits until the state is shown, sends the signal and expects the end within the deadline."""
        try:
            wait_until(lambda: process.poll() is not None or shown(), 60, f"{name}: its dialog")
            assert process.poll() is None, f"{name}: ended by itself with {process.returncode}: {read(stderr_path)}"
            process.send_signal(sig)
            deadline = scaled(seconds)
            try:
                code = process.wait(timeout=deadline)
            except subprocess.TimeoutExpired:
                raise timed_out(deadline, f"{name}: zeltar-qt to end after {signal.Signals(sig).name}") from None
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        assert_equal(code, exit_code, f"{name}: exit status; {read(stderr_path)}")
        return read(stderr_path)

    def error_box(self, name, args, home, message):
        process, stderr_path = self.start_gui(name, args, home)
        stderr = self.end_by_signal(name, process, stderr_path, lambda: f"Error: {message}" in read(stderr_path), 1)
        assert "Runaway exception" not in stderr, stderr

    def run_test(self):
        if not self.qt_binary:
            raise AssertionError("this test needs --zeltar-qt")

        # The lock box comes from the node's base initialisation, whose signal thread exists by then.
        daemon = self.add_node(name="daemon")
        daemon.start_and_wait()
        self.error_box("locked data directory", self.node_args(daemon.datadir), os.path.join(self.tmpdir, "home-locked"),
                       "Cannot obtain a lock on directory")
        assert_equal(daemon.call("getblockcount"), 0)
        assert_equal(daemon.stop()[0], 0)

        self.error_box("unknown option", ["-regtest", "-bogus"], os.path.join(self.tmpdir, "home-option"),
                       "Error parsing command line arguments: Invalid parameter -bogus")

        datadir = os.path.join(self.tmpdir, "wrong-kind")
        os.makedirs(os.path.join(datadir, "regtest"))
        with open(os.path.join(datadir, "regtest", "settings.json"), "w") as f:
            f.write('{"lang": {"x": 1}}')
        self.error_box("setting of the wrong kind", self.node_args(datadir), os.path.join(self.tmpdir, "home-setting"),
                       'Could not read setting "lang"')

        # The Welcome dialog is the only state of the start-up with the chooser's checker thread.
        home = os.path.join(self.tmpdir, "home-welcome")
        process, stderr_path = self.start_gui("welcome", ["-regtest"], home)
        self.end_by_signal("welcome", process, stderr_path, lambda: "QThread" in thread_names(process.pid), 0)
        assert not os.path.exists(os.path.join(home, ".zeltar")), "the node's data directory was made"

        # Just after the hand-over the node's own signal thread takes the signal, and the node is
        # interrupted once: its shutdown commands run once.
        notified = os.path.join(self.tmpdir, "shutdown-notified")
        gui = self.add_node(name="gui", extra_args=["-debug=qt", f"-shutdownnotify=echo stop >> '{notified}'"])
        gui.binary = self.qt_binary
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=self.tmpdir, XDG_CONFIG_HOME=os.path.join(self.tmpdir, ".config"))
        gui.start(env=env)
        try:
            gui.wait_for_log("GUI: requestInitialize: Requesting initialize")
            gui.send_signal(signal.SIGTERM)
            assert_equal(gui.wait_for_exit(), 0, "zeltar-qt exit status after an early SIGTERM")
        finally:
            if gui.process is not None:
                gui.kill()
        assert_equal(gui.log_text().count("Shutdown done"), 1, "Shutdown done once")
        assert_in("GUI: requestShutdown: Requesting shutdown", gui.log_text())
        assert_equal(read(notified), "stop\n")


if __name__ == "__main__":
    GuiStartupSignalsTest().main()
