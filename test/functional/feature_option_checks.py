#!/usr/bin/python3
"""Start-up option checks: refused options end the start with exit 1 and the error on standard
error (among them values beyond the bounds the help states, paths that are not UTF-8 and
configuration files that are no regular file or too large), a removed option only warns, the
connection budget is logged, a HOME that is not UTF-8 is refused without -datadir and does not
matter with it, and a bad port, or one the node's own listeners take, is refused
before the RPC server starts."""
import os
import subprocess

from test_framework.node import OFFLINE_ARGS
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_not_in, free_port, scaled


class OptionChecksTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        for args, error in [
            (["-maxconnections=-1"], "-maxconnections must be greater or equal than zero"),
            (["-prune=550", "-txindex"], "Prune mode is incompatible with -txindex."),
            (["-rpcport=+1"], "Invalid port specified in -rpcport: '+1'"),
            (["-rpcbind=[::1]:99999", "-rpcallowip=::1"], "Invalid port specified in -rpcbind: '[::1]:99999'"),
        ]:
            code, _, err = node.run_to_exit(args)
            assert_equal(code, 1, f"exit code for {args}")
            assert_equal(err, f"Error: {error}\n", f"standard error for {args}")

        # The port check runs after the debug log is open, so its failure is logged with the shutdown.
        assert_equal("Shutdown done" in node.log_text(), True, "shutdown logged after the port refusal")

        # Values that would break the node later (every connection closed, a thread or allocation
        # failure, the clock's assertion) or a path no file-system call can take end the start at once.
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
        sig_cache_limit = min(4096, memory // 2 >> 20)
        not_utf8 = os.fsdecode(b"/tmp/a\xffb\xc3")
        for args, error in [
            (["-rpcservertimeout=-86400"], "-rpcservertimeout must be a number from -1 to 2147483647"),
            (["-rpcservertimeout=-2"], "-rpcservertimeout must be a number from -1 to 2147483647"),
            (["-rpcservertimeout=2147483648"], "-rpcservertimeout must be a number from -1 to 2147483647"),
            (["-rpcthreads=2147483648"], "-rpcthreads must be at most 1024"),
            (["-rpcthreads=1025"], "-rpcthreads must be at most 1024"),
            (["-maxsigcachesize=1000000"], f"-maxsigcachesize must be at most {sig_cache_limit}"),
            (["-mocktime=99999999999999999999"], "-mocktime must be at most 4294960095"),
            (["-mocktime=9223372037"], "-mocktime must be at most 4294960095"),
            # The clock's nanoseconds had no room for the durations the node adds, and no block could be made.
            (["-mocktime=9223372036"], "-mocktime must be at most 4294960095"),
            (["-mocktime=4294960096"], "-mocktime must be at most 4294960095"),
            # Budgets whose sums in bytes overflowed (the coins cache written out at every block).
            (["-dbcache=8796093022208"], "-dbcache must be at most 100000000000"),
            (["-maxmempool=9223372036854"], "-maxmempool must be a number from 0 to 100000000000"),
            (["-limitclustersize=230584300921369"], "-limitclustersize must be a number from 0 to 2500000000000"),
            (["-maxtipage=-1"], "-maxtipage must be at least 0"),
        ] + [([f"-{name}={not_utf8}"], f'-{name} names a path that is not UTF-8: "/tmp/a\\xffb\\xc3"')
             for name in ("datadir", "conf", "settings", "loadblock", "pid", "debuglogfile", "blocksdir", "walletdir", "rpccookiefile",
                          "asmap", "dumptxoutsetpause", "minerauthoritypqkeyfile")]:
            code, _, err = node.run_to_exit(args)
            assert_equal(code, 1, f"exit code for {args}")
            assert_equal(err, f"Error: {error}\n", f"standard error for {args}")

        # A configuration file must be a regular file of at most 32 MiB: /dev/zero or a huge file
        # would be read into memory without end.
        large = os.path.join(self.tmpdir, "large.conf")
        with open(large, "w", encoding="utf-8") as f:
            f.write("#" * (32 << 20) + "\n")
        exact = os.path.join(self.tmpdir, "exact.conf")
        with open(exact, "w", encoding="utf-8") as f:
            f.write("#" * ((32 << 20) - 1) + "\n")
        including = os.path.join(self.tmpdir, "including.conf")
        for args, lines, error in [
            (["-conf=/dev/zero"], None, 'Config file "/dev/zero" is not a regular file.'),
            ([f"-conf={large}"], None, f'Config file "{large}" is larger than 32 MiB.'),
            ([f"-conf={including}"], ["includeconf=/dev/zero"], 'Included config file "/dev/zero" is not a regular file.'),
            ([f"-conf={including}"], [f"includeconf={large}"], f'Included config file "{large}" is larger than 32 MiB.'),
            ([f"-conf={including}"], [f"includeconf={not_utf8}"], '-includeconf names a path that is not UTF-8: "/tmp/a\\xffb\\xc3"'),
        ]:
            if lines:
                with open(including, "w", encoding="utf-8", errors="surrogateescape") as f:
                    f.write("\n".join(lines) + "\n")
            code, _, err = node.run_to_exit(args)
            assert_equal(code, 1, f"exit code for {args} {lines}")
            assert_equal(err, f"Error: Error reading configuration file: {error}\n", f"standard error for {args} {lines}")
        # The bound itself is still read, and -1 is the server timeout's own value.
        with open(including, "w", encoding="utf-8") as f:
            f.write(f"includeconf={exact}\n")
        # A node of its own: its blocks lie far in the future of the others' clock.
        bounds = self.add_node(name="bounds")
        bounds.start_and_wait([f"-conf={including}", "-rpcservertimeout=-1", "-rpcthreads=1024", f"-maxsigcachesize={sig_cache_limit}",
                               "-mocktime=4294960095", "-dbcache=100000000000", "-maxmempool=100000000000", "-limitclustersize=2500000000000"])
        assert_equal(bounds.rpc("uptime") >= 0, True, "serves RPC at the bounds")
        # At the latest mock time blocks are still made, and the cache budget stays positive.
        bounds.generate(12)
        tip_time = bounds.rpc("getblock", [bounds.rpc("getbestblockhash")])["time"]
        assert_equal(4294960095 <= tip_time <= 4294967295, True, f"tip time {tip_time}")
        assert_not_in("exceeds total space", bounds.log_text())
        assert_equal(bounds.stop()[0], 0)

        # An -rpcport that the node's own listeners take is named, before anything is bound. Only
        # without -bind does the node listen on every address at -port and on 127.0.0.1 at -port + 1.
        own_dir = os.path.join(self.tmpdir, "own_ports")
        os.makedirs(own_dir)
        port = node.p2p_port
        for args, error in [
            ([f"-rpcport={port + 1}", "-listenonion=1", "-torcontrol=127.0.0.1:1"], f"-rpcport={port + 1} is the port the onion service binds (-port + 1); choose another"),
            ([f"-rpcport={port + 1}"], f"-rpcport={port + 1} is the port the onion service binds (-port + 1); choose another"),
            ([f"-rpcport={port}"], f"-rpcport={port} is the port the node listens on (-port); choose another"),
            # The same ports given by an -rpcbind address, or with -whitebind but no -bind.
            ([f"-rpcbind=127.0.0.1:{port + 1}", "-rpcallowip=127.0.0.1"],
             f"-rpcbind=127.0.0.1:{port + 1} is the port the onion service binds (-port + 1); choose another"),
            ([f"-rpcbind=127.0.0.1:{port}", "-rpcallowip=127.0.0.1"], f"-rpcbind=127.0.0.1:{port} is the port the node listens on (-port); choose another"),
            ([f"-whitebind=127.0.0.1:{free_port()}", f"-rpcport={port + 1}"], f"-rpcport={port + 1} is the port the onion service binds (-port + 1); choose another"),
        ]:
            finished = subprocess.run([self.binary, "-regtest", f"-datadir={own_dir}", f"-port={port}", "-printtoconsole=0"] + list(OFFLINE_ARGS) + args,
                                      capture_output=True, text=True, timeout=scaled(60))
            assert_equal(finished.returncode, 1, f"exit code for {args}")
            assert_equal(finished.stderr, f"Error: {error}\n", f"standard error for {args}")

        # Without -datadir a HOME that is not UTF-8 is named, before any folder is made under it
        # (or under a look-alike name).
        odd_home = os.path.join(os.fsencode(self.tmpdir), b"h\xff")
        os.makedirs(odd_home)
        finished = subprocess.run([self.binary, "-regtest", "-printtoconsole=0"] + list(OFFLINE_ARGS), capture_output=True, text=True,
                                  timeout=scaled(60), env=dict(os.environ, HOME=os.fsdecode(odd_home)))
        assert_equal(finished.returncode, 1, "exit code for a HOME that is not UTF-8")
        assert_equal(finished.stderr, f'Error: HOME names a path that is not UTF-8: "{self.tmpdir}/h\\xff"; set -datadir\n')
        assert_equal(os.listdir(odd_home), [], "made under the home")
        assert_equal([name for name in os.listdir(os.fsencode(self.tmpdir)) if b"\xef\xbf\xbd" in name], [], "a look-alike of the home")
        # A start that names its data directory needs no home: it runs, and logs no default it cannot name.
        odd_home_env = dict(os.environ, HOME=os.fsdecode(odd_home))
        node.start_and_wait(env=odd_home_env)
        assert_equal(node.stop()[0], 0, "exit code after a start with -datadir under that HOME")
        assert_not_in("Default data directory", node.log_text())
        assert_equal(os.listdir(odd_home), [], "made under the home by a start with -datadir")

        # -test is for regtest only: on main the start ends before anything is opened.
        main_dir = os.path.join(self.tmpdir, "main")
        os.makedirs(main_dir)
        finished = subprocess.run([self.binary, f"-datadir={main_dir}", "-test=addrman", "-printtoconsole=0"],
                                  capture_output=True, text=True, timeout=scaled(60))
        assert_equal(finished.returncode, 1, "exit code for -test on main")
        assert_equal(finished.stderr, "Error: -test=<option> can only be used with regtest\n")

        mark = node.log_mark()
        node.start_and_wait(["-checkpoints"])
        node.wait_for_log("Using at most 125 automatic connections (1024 file descriptors available)", mark)
        assert_equal(node.rpc("uptime") >= 0, True, "serves RPC after the warning")
        assert_equal(node.stop()[0], 0)
        assert_equal(node.stderr, "Warning: Option '-checkpoints' is set but checkpoints were removed. This option has no effect.\n")


if __name__ == "__main__":
    OptionChecksTest().main()
