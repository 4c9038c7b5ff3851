#!/usr/bin/python3
"""The harness's own checks of TestNode's deadlines, against a stand-in server (fake_zeltard.py):
the warm-up is waited out by any call and by stop, a warm-up beyond the deadline fails with the
time-out message, ZELTAR_TEST_TIMEOUT_FACTOR stretches the start-up and stop deadlines, and a
request sent with the previous process's cookie is no answer."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from test_framework.node import HTTPStatusError, TestNode  # noqa: E402
from test_framework.util import TestFailure, wait_until  # noqa: E402

FAKE_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_zeltard.py")
WARMUP = 2.0


class TestNodeArguments(unittest.TestCase):
    def test_every_node_listens_on_its_own_loopback_port_unless_the_test_binds(self):
        with tempfile.TemporaryDirectory(prefix="zeltar_harness_") as tmpdir:
            first = TestNode(FAKE_SERVER, os.path.join(tmpdir, "a"), [])
            second = TestNode(FAKE_SERVER, os.path.join(tmpdir, "b"), [])
            self.assertNotEqual(first.p2p_port, second.p2p_port)
            for node in (first, second):
                args = node.args()
                self.assertIn(f"-port={node.p2p_port}", args)
                self.assertEqual([a for a in args if a.startswith("-bind=")], [f"-bind=127.0.0.1:{node.p2p_port}"])
                for offline in ("-natpmp=0", "-listenonion=0", "-dnsseed=0", "-fixedseeds=0", "-dns=0"):
                    self.assertIn(offline, args)
            for own in ("-bind=127.0.0.2:1", "-whitebind=127.0.0.1:2"):
                self.assertEqual([a for a in first.args([own]) if a.startswith(("-bind=", "-whitebind="))], [own])
            # A test that starts its own tor turns onion listening back on; its value comes last.
            args = first.args(["-listenonion=1"])
            self.assertGreater(args.index("-listenonion=1"), args.index("-listenonion=0"))


class TestNodeDeadlines(unittest.TestCase):
    def setUp(self):
        self.saved_factor = os.environ.pop("ZELTAR_TEST_TIMEOUT_FACTOR", None)
        self.tmpdir = tempfile.mkdtemp(prefix="zeltar_harness_")
        self.nodes = []

    def tearDown(self):
        for node in self.nodes:
            if node.process is not None:
                node.process.kill()
                node.process.communicate()
        shutil.rmtree(self.tmpdir, ignore_errors=True)
        os.environ.pop("ZELTAR_TEST_TIMEOUT_FACTOR", None)
        if self.saved_factor is not None:
            os.environ["ZELTAR_TEST_TIMEOUT_FACTOR"] = self.saved_factor

    def start(self, *args, startup_timeout=None, stop_timeout=None):
        """A started stand-in whose cookie (written once it listens) is there."""
        node = TestNode(FAKE_SERVER, os.path.join(self.tmpdir, f"node{len(self.nodes)}"), list(args))
        if startup_timeout is not None:
            node.startup_timeout = startup_timeout
        if stop_timeout is not None:
            node.stop_timeout = stop_timeout
        self.nodes.append(node)
        node.start()
        wait_until(lambda: os.path.exists(node.cookie_path), 30, "the stand-in's cookie")
        return node

    def assert_times_out(self, call, seconds, what):
        with self.assertRaises(TestFailure) as caught:
            call()
        self.assertTrue(str(caught.exception).startswith(f"timed out after {seconds:g} s waiting for {what}"), str(caught.exception))

    def test_any_call_and_stop_wait_out_the_warmup(self):
        node = self.start(f"-warmup={WARMUP}")
        started = time.monotonic()
        self.assertEqual(node.rpc("getrpcinfo"), {"active_commands": [], "logpath": ""})
        self.assertGreaterEqual(time.monotonic() - started, WARMUP - 0.1)

        node = self.start(f"-warmup={WARMUP}")
        code, seconds = node.stop()
        self.assertEqual(code, 0)
        self.assertGreaterEqual(seconds, WARMUP - 0.1)

    def test_warmup_beyond_the_deadline_fails_with_the_time_out(self):
        node = self.start(f"-warmup={WARMUP}", startup_timeout=1)
        self.assert_times_out(lambda: node.rpc("getrpcinfo"), 1, "getrpcinfo past the warm-up")
        node = self.start(f"-warmup={WARMUP}", startup_timeout=1)
        self.assert_times_out(node.stop, 1, "stop past the warm-up")
        self.assertIsNone(node.process.poll(), "still running: stop was never answered")

    def test_factor_stretches_the_startup_deadline(self):
        os.environ["ZELTAR_TEST_TIMEOUT_FACTOR"] = "3"
        node = self.start(f"-warmup={WARMUP}", startup_timeout=1)
        self.assertEqual(node.rpc("getrpcinfo")["active_commands"], [])
        node = self.start(f"-warmup={WARMUP}", startup_timeout=1)
        self.assertEqual(node.stop()[0], 0)
        # And the deadline that now fails is three times the set one.
        node = self.start("-warmup=10", startup_timeout=1)
        started = time.monotonic()
        self.assert_times_out(lambda: node.rpc("getrpcinfo"), 3, "getrpcinfo past the warm-up")
        self.assertGreaterEqual(time.monotonic() - started, 3)

    def test_factor_stretches_the_stop_deadline(self):
        node = self.start(f"-exitdelay={WARMUP}", stop_timeout=1)
        self.assert_times_out(node.stop, 1, "zeltard to exit")
        os.environ["ZELTAR_TEST_TIMEOUT_FACTOR"] = "3"
        node = self.start(f"-exitdelay={WARMUP}", stop_timeout=1)
        code, seconds = node.stop()
        self.assertEqual(code, 0)
        self.assertGreaterEqual(seconds, WARMUP - 0.1)

    def test_stale_cookie_is_no_answer(self):
        # A node killed with SIGKILL leaves its cookie; the next one listens before it writes its own.
        node = TestNode(FAKE_SERVER, os.path.join(self.tmpdir, "restarted"), ["-cookiedelay=1.5"])
        self.nodes.append(node)
        os.makedirs(node.net_dir)
        with open(node.cookie_path, "w", encoding="utf-8") as f:
            f.write("__cookie__:of-the-killed-process")
        node.start()
        # Wait for it to listen: until then the stale cookie gets no reply at all.
        wait_until(lambda: self.answers_401(node), 30, "the stand-in to listen")
        self.assertGreaterEqual(node.wait_for_rpc(), 1.5)
        self.assertEqual(node.stop()[0], 0)

    @staticmethod
    def answers_401(node):
        try:
            node.call("uptime")
        except HTTPStatusError as e:
            return e.status == 401
        except OSError:
            return False
        raise AssertionError("a stale cookie was answered")


if __name__ == "__main__":
    unittest.main(verbosity=2)
