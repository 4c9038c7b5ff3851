#!/usr/bin/python3
"""Help, version, stray tokens, parser and configuration errors, and the refusal of -daemon."""
import os
import re
import subprocess

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, scaled

# The version, then the commit the build came from where it was built from a git checkout.
VERSION_LINE = re.compile(r"Zeltar daemon version v0\.3\.2(-[0-9a-f]{8})? zeltard\n")
INTRODUCTION = "\nThe Zeltar daemon (zeltard) is a headless program that connects to the Zeltar network"


class CommandLineTest(FunctionalTest):
    def run(self, args):
        result = subprocess.run([self.binary] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=scaled(60))
        return result.returncode, result.stdout, result.stderr

    def run_test(self):
        for switch in ["-?", "-h", "-help", "-help-debug"]:
            code, out, err = self.run([switch])
            assert_equal(code, 0, switch)
            assert_equal(bool(VERSION_LINE.match(out)), True, f"{switch}: {out[:80]!r}")
            assert_in(INTRODUCTION, out, switch)
            assert_in("Usage: zeltard [options]\n\n", out, switch)
            assert_in("  -datadir=<dir>", out, switch)
            assert_equal(err, "", switch)
        code, plain, _ = self.run(["-help"])
        code, debug, _ = self.run(["-help-debug"])
        assert_not_in("  -regtest", plain, "-help")
        assert_in("  -regtest", debug, "-help-debug")

        for args in (["-version"], ["-version", "-help"], ["-help", "-version"]):
            code, out, err = self.run(args)
            assert_equal(code, 0, args)
            assert_equal(bool(VERSION_LINE.match(out)), True, f"{args}: {out[:80]!r}")
            assert_not_in("Usage:", out, args)
            assert_in("Copyright", out, args)
            for line in out.splitlines():
                assert_equal(len(line) <= 79, True, f"line wider than 79 columns: {line!r}")

        datadir = os.path.join(self.tmpdir, "data")
        os.makedirs(datadir)
        for token in ["foo", ""]:
            code, out, err = self.run([f"-datadir={datadir}", "-regtest", token])
            assert_equal(code, 1, token)
            assert_equal(err, f"Error: Command line contains unexpected token '{token}', see zeltard -h for a list of options.\n", token)
        # "/" starts an option word too, so it is no stray token (and names no option here).
        code, _, err = self.run([f"-datadir={datadir}", "-regtest", "/version"])
        assert_not_in("unexpected token", err)

        code, _, err = self.run(["-ipcbind=x"])
        assert_equal(code, 1, "-ipcbind")
        assert_equal(err, "Error: Error parsing command line arguments: Invalid parameter -ipcbind=x\n", "-ipcbind")

        missing = os.path.join(self.tmpdir, "missing")
        code, out, err = self.run([f"-datadir={missing}", "-help"])
        assert_equal(code, 1, "missing -datadir")
        assert_equal(out, "", "missing -datadir")
        assert_in(f"Error: Specified data directory \"{missing}\" does not exist.", err, "missing -datadir")

        for option in ["-daemon", "-daemonwait", "-daemon=1"]:
            node = self.add_node(name=f"daemon{option.strip('-=')}")
            code, _, err = node.run_to_exit([option])
            assert_equal(code, 1, option)
            assert_equal(err, "Error: -daemon is not supported on this operating system\n", option)
            assert_equal(os.path.exists(node.pid_path), False, option)
        node = self.add_node(name="daemon0")
        node.start_and_wait(["-daemon=0", "-daemonwait=0"])
        code, _ = node.stop()
        assert_equal(code, 0, "-daemon=0")


if __name__ == "__main__":
    CommandLineTest().main()
