#!/usr/bin/python3
"""zeltar-qt under a HOME whose name is not UTF-8: with -datadir, or with -conf=<file> whose file sets
datadir=, it starts and stops as usual and stores no default data directory it cannot name; with no
data directory named anywhere the start ends with the reason."""
import os
import signal
import subprocess

from test_framework.node import TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, scaled, wait_until


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class GuiHomeNotUtf8Test(FunctionalTest):
    def run_test(self):
        if not self.qt_binary:
            raise AssertionError("this test needs --zeltar-qt")
        odd_home = self.odd_home = os.path.join(os.fsencode(self.tmpdir), b"h\xff")
        os.makedirs(odd_home)
        self.config_home = os.path.join(self.tmpdir, ".config")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=os.fsdecode(odd_home), XDG_CONFIG_HOME=self.config_home)

        node = TestNode(self.qt_binary, os.path.join(self.tmpdir, "gui"), ["-server", "-debug=qt"])
        self.start_and_stop(node, env)
        self.log("with -datadir")

        # A datadir= of the configuration file counts as given: neither the chooser nor the HOME check
        # asks for the default directory.
        from_conf = TestNode(self.qt_binary, os.path.join(self.tmpdir, "from-conf"), ["-server", "-debug=qt"])
        conf = os.path.join(self.tmpdir, "gui.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"regtest=1\ndatadir={from_conf.datadir}\n")
        framed = from_conf.args
        from_conf.args = lambda extra_args=None: [arg for arg in framed(extra_args) if not arg.startswith("-datadir=")] + [f"-conf={conf}"]
        self.start_and_stop(from_conf, env)
        self.log("with datadir= in the -conf file")

        # With no data directory named anywhere the home names every path: the start shows the reason
        # in its box (and on standard error), which SIGTERM closes.
        bare = os.path.join(self.tmpdir, "bare.conf")
        with open(bare, "w", encoding="utf-8") as f:
            f.write("regtest=1\n")
        reason = f'Error: HOME names a path that is not UTF-8: "{self.tmpdir}/h\\xff"; set -datadir'
        for name, args in [("without-datadir", ["-regtest"]), ("conf-without-datadir", [f"-conf={bare}"])]:
            stderr_path = os.path.join(self.tmpdir, f"{name}.stderr")
            with open(stderr_path, "w") as stderr:
                process = subprocess.Popen([self.qt_binary, "-printtoconsole=0"] + args, env=env, stdout=subprocess.DEVNULL, stderr=stderr)
            try:
                wait_until(lambda: reason in read(stderr_path) or process.poll() is not None, 60, "the refusal")
                assert_in(reason, read(stderr_path))
                if process.poll() is None:
                    process.send_signal(signal.SIGTERM)
                assert_equal(process.wait(timeout=scaled(30)), 1, f"exit code {name}")
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            assert_equal(os.listdir(odd_home), [], f"made under the home {name}")
        self.log("with no data directory named anywhere the start is refused")

    def start_and_stop(self, node, env):
        node.cli_binary = self.cli_binary
        self.nodes.append(node)
        node.start_and_wait(env=env)
        node.wait_for_log("GUI: initializeResult: Initialization result: true")
        code, _, err = node.cli("stop")
        assert_equal(code, 0, f"zeltar-cli stop: {err}")
        assert_equal(node.wait_for_exit(), 0, "zeltar-qt exit status")
        assert_equal(os.listdir(self.odd_home), [], "made under the home")
        with open(os.path.join(self.config_home, "Zeltar", "Zeltar-Qt-regtest.conf"), encoding="utf-8") as f:
            assert "strDataDir" not in f.read(), "a default data directory stored"


if __name__ == "__main__":
    GuiHomeNotUtf8Test().main()
