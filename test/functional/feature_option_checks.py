#!/usr/bin/python3
"""Start-up option checks: refused options end the start with exit 1 and the error on standard
error, a removed option only warns, the connection budget is logged, and a bad port is refused
before the RPC server starts."""
import os
import subprocess

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled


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
