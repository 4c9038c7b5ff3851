#!/usr/bin/python3
"""The start-up sequence: the log's first line, the soft -server default, a taken RPC port, and
the start-up options read by the main sequence (-maxuploadtarget, a relative -datadir,
-logratelimit, -startupnotify)."""
import os
import socket
import subprocess
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, occupy_loopback_port, processes_naming, wait_until


class StartupTest(FunctionalTest):
    def run_test(self):
        self.test_log_start_and_defaults()
        self.test_server_off()
        self.test_rpc_port_taken()
        self.test_upload_target()
        self.test_relative_datadir()
        self.test_startup_notify()

    def test_log_start_and_defaults(self):
        node = self.add_node()
        node.start_and_wait()
        # The log file opens with blank lines that separate runs. Only lines that the option
        # registration may log (chain parameters) can come before the version line.
        lines = [line.split(" ", 1)[1] for line in node.log_text().lstrip("\n").splitlines()]
        version = lines.index("Zeltar Core version v0.3.2 (release build)")
        for line in lines[:version]:
            assert_equal(line.startswith("Signet with challenge "), True, f"logged before the version line: {line}")
        log = node.log_text()
        assert_not_in("Log rate limiting disabled", log)
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(["-logratelimit=0"])
        node.wait_for_log("Log rate limiting disabled")
        assert_equal(node.stop()[0], 0)

    def test_server_off(self):
        node = self.add_node()
        node.start(["-server=0"])
        node.wait_for_log("init message: Done loading")
        for host, family in (("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)):
            with socket.socket(family, socket.SOCK_STREAM) as s:
                try:
                    s.connect((host, node.rpc_port))
                    connected = True
                except OSError:
                    connected = False
            assert_equal(connected, False, f"RPC socket on {host} with -server=0")
        assert_equal(os.path.exists(node.cookie_path), False, "cookie with -server=0")
        node.send_signal(15)
        assert_equal(node.wait_for_exit(), 0)

    def test_rpc_port_taken(self):
        node = self.add_node()
        holders = occupy_loopback_port(node.rpc_port)
        try:
            code, _, err = node.run_to_exit()
        finally:
            for s in holders:
                s.close()
        assert_equal(code, 1, "taken RPC port")
        assert_equal(err, "Error: Unable to start HTTP server. See debug log for details.\n")
        assert_in("Shutdown done", node.log_text())

    def test_upload_target(self):
        node = self.add_node()
        code, _, err = node.run_to_exit(["-maxuploadtarget=x"])
        assert_equal(code, 1)
        assert_equal(err, "Error: Unable to parse -maxuploadtarget: 'x'\n")
        node.start_and_wait(["-maxuploadtarget=5M"])
        assert_equal(node.stop()[0], 0)

    def test_relative_datadir(self):
        node = self.add_node(name="relative")
        relative = os.path.basename(node.datadir)
        # The harness's command line (its own ports, loopback, offline) with the relative directory.
        command = [f"-datadir={relative}" if arg.startswith("-datadir=") else arg for arg in node.args()]
        process = subprocess.Popen(command, cwd=self.tmpdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        node.process = process
        node.start_time = time.monotonic()
        node.wait_for_rpc()
        warning = (f"Relative datadir option '{relative}' specified, which will be interpreted relative to the current working "
                   f"directory '{self.tmpdir}'.")
        assert_equal(node.log_text().count(warning), 1, "relative datadir warning")
        assert_equal(node.stop()[0], 0)

    def test_startup_notify(self):
        node = self.add_node()
        snapshot = os.path.join(self.tmpdir, "log_at_notify")
        runs = os.path.join(self.tmpdir, "notify_runs")
        command = f"cp '{node.debug_log_path}' '{snapshot}'; echo run >> '{runs}'"
        node.start_and_wait([f"-startupnotify={command}"])
        wait_until(lambda: os.path.exists(runs), what="the -startupnotify command")
        # Once the node is gone and no process names the command (a forked child before its exec
        # still carries the node's command line), no further run can come.
        assert_equal(node.stop()[0], 0)
        wait_until(lambda: not processes_naming(runs), what="the -startupnotify commands to end")
        with open(runs, encoding="utf-8") as f:
            assert_equal(f.read(), "run\n", "-startupnotify runs once")
        with open(snapshot, encoding="utf-8") as f:
            assert_in("init message: Done loading", f.read(), "-startupnotify after Done loading")


if __name__ == "__main__":
    StartupTest().main()
