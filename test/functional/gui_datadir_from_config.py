#!/usr/bin/python3
"""zeltar-qt reads the configuration file as the node does. With -conf=<file> whose file sets
datadir= in the chain's section (or in an included file), the first start shows no data-directory
chooser and runs in that folder, making nothing under HOME; a data directory chosen earlier and
stored in the GUI's settings does not win over the file either. A datadir= naming a missing folder,
at the top, in the chain's section or as a dotted name, ends the start with the same error (shown,
and on standard error) and exit status 1, never an abort."""
import os
import shutil
import signal
import subprocess

from test_framework.node import TestNode
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, scaled, wait_until


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class GuiDatadirFromConfigTest(FunctionalTest):
    def run_test(self):
        if not self.qt_binary:
            raise AssertionError("this test needs --zeltar-qt")
        home = os.path.join(self.tmpdir, "home")
        os.mkdir(home)
        config_home = os.path.join(self.tmpdir, ".config")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=home, XDG_CONFIG_HOME=config_home)

        node = TestNode(self.qt_binary, os.path.join(self.tmpdir, "configured"), ["-server", "-debug=qt"])
        node.cli_binary = self.cli_binary
        self.nodes.append(node)
        conf = os.path.join(self.tmpdir, "gui.conf")
        included = os.path.join(self.tmpdir, "included.conf")
        framed = node.args
        node.args = lambda extra_args=None: [arg for arg in framed(extra_args) if not arg.startswith("-datadir=")] + [f"-conf={conf}"]

        elsewhere = os.path.join(self.tmpdir, "chosen-earlier")
        os.mkdir(elsewhere)
        for way, text in [("the chain's section", f"[regtest]\ndatadir={node.datadir}\n"),
                          ("an included file", f"includeconf={included}\n")]:
            with open(included, "w", encoding="utf-8") as f:
                f.write(f"[regtest]\ndatadir={node.datadir}\n")
            with open(conf, "w", encoding="utf-8") as f:
                f.write(text)
            # A first start: no GUI settings at all. The chooser would wait for an answer.
            shutil.rmtree(config_home, ignore_errors=True)
            self.start_and_stop(node, env, f"first start, datadir= in {way}")
            assert_equal(os.listdir(home), [], f"made under HOME with datadir= in {way}")
            # A choice stored by an earlier start without the file.
            settings = os.path.join(config_home, "Zeltar", "Zeltar-Qt.conf")
            os.makedirs(os.path.dirname(settings), exist_ok=True)
            with open(settings, "w", encoding="utf-8") as f:
                f.write(f"[General]\nstrDataDir={elsewhere}\n")
            self.start_and_stop(node, env, f"stored choice, datadir= in {way}")
            assert_equal(os.listdir(elsewhere), [], f"used the stored choice with datadir= in {way}")
        self.log("datadir= in the chain's section or an included file is the GUI's data directory")

        missing = os.path.join(self.tmpdir, "missing")
        # The file is read before the chooser would be: the error is the one -datadir gets.
        reason = f'Error: Specified data directory "{missing}" does not exist.'
        for name, text in [("top", f"datadir={missing}\n"), ("section", f"[regtest]\ndatadir={missing}\n"),
                           ("dotted", f"regtest.datadir={missing}\n")]:
            with open(conf, "w", encoding="utf-8") as f:
                f.write(text)
            stderr_path = os.path.join(self.tmpdir, f"{name}.stderr")
            with open(stderr_path, "w") as stderr:
                process = subprocess.Popen([self.qt_binary, "-regtest", "-printtoconsole=0", f"-conf={conf}"], env=env,
                                           stdout=subprocess.DEVNULL, stderr=stderr)
            try:
                wait_until(lambda: reason in read(stderr_path) or process.poll() is not None, 60, "the configuration error")
                # The box shows the error until SIGTERM closes it.
                if process.poll() is None:
                    process.send_signal(signal.SIGTERM)
                assert_equal(process.wait(timeout=scaled(30)), 1, f"exit code with a missing datadir= ({name})")
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            assert_in(reason, read(stderr_path))
            assert_not_in("Assertion", read(stderr_path))
            assert not os.path.exists(missing), f"{missing} made"
            assert_equal(os.listdir(home), [], f"made under HOME ({name})")
        self.log("a missing datadir= at the top or in the chain's section ends the start with the same error and exit 1")

    def start_and_stop(self, node, env, what):
        node.start_and_wait(env=env)
        node.wait_for_log("GUI: initializeResult: Initialization result: true")
        code, _, err = node.cli("stop")
        assert_equal(code, 0, f"zeltar-cli stop ({what}): {err}")
        assert_equal(node.wait_for_exit(), 0, f"zeltar-qt exit status ({what})")


if __name__ == "__main__":
    GuiDatadirFromConfigTest().main()
