#!/usr/bin/python3
"""A restore's clean-up never removes a file another program has loaded. A restore is stopped while
it loads the copy it made; its clean-up removes that copy, with every unlink the node makes held up
(strace) so that a second node on the same -walletdir, looping loadwallet meanwhile, has every
chance to load the copy first. The restoring node keeps the copy's flock until its removal is
done, so the second node either never loads the wallet or loads a file that stays: what it has
loaded is never unlinked under it, and loads again after an unload."""
import os
import shutil
import subprocess
import threading
import time

from test_framework.node import RPCError
from test_framework.syscall_tracer import traced
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, scaled, wait_until

KEYPOOL = 4000
ROUNDS = 3
UNLINK_DELAY_US = 2_000_000


class WalletRestoreCleanupLockTest(FunctionalTest):
    def run_test(self):
        if shutil.which("strace") is None:
            self.log("skipped: strace is needed to hold up the clean-up's unlink")
            return
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        restorer = self.add_node([f"-walletdir={wallet_dir}", f"-keypool={KEYPOOL}"], name="restorer")
        other = self.add_node([f"-walletdir={wallet_dir}", "-nowallet"], name="other")
        # The node ends while strace still holds it, where the leak check cannot run.
        untraced_leak_check = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        restorer.start_and_wait(env=untraced_leak_check)
        restorer.rpc("createwallet", ["big"], timeout=300)
        backup = os.path.join(self.tmpdir, "big.bak")
        restorer.rpc("backupwallet", [backup], wallet="big")
        restorer.rpc("unloadwallet", ["big"])
        other.start_and_wait()

        for round_ in range(ROUNDS):
            name = f"n{round_}"
            wallet_file = os.path.join(wallet_dir, name, "wallet.dat")
            if round_ > 0:
                restorer.start_and_wait(env=untraced_leak_check)
            tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=unlink,unlinkat",
                                       "-e", f"inject=unlink,unlinkat:delay_enter={UNLINK_DELAY_US}", "-p", str(restorer.process.pid)])
            try:
                wait_until(lambda: traced(restorer.process.pid) or tracer.poll() is not None, 60, "strace to attach to every thread")
                answers = {}

                def restore():
                    try:
                        answers["restore"] = restorer.call("restorewallet", [name, backup], timeout=scaled(120))
                    except (RPCError, OSError) as e:
                        answers["restore"] = e

                restoring = threading.Thread(target=restore)
                restoring.start()
                wait_until(lambda: os.path.exists(wallet_file) or not restoring.is_alive(), 120, "the restored copy")
                restorer.call("stop")
                loaded = None
                while restorer.process.poll() is None and loaded is None:
                    try:
                        other.rpc("loadwallet", [name])
                        loaded = os.stat(wallet_file).st_ino
                    except (RPCError, FileNotFoundError):
                        time.sleep(0.01)
                restoring.join()
                assert_equal(restorer.wait_for_exit(60), 0)
            finally:
                tracer.terminate()
                tracer.wait()
            self.log(f"round {round_}: restore answered {answers['restore']!r}; the other node loaded {'it' if loaded else 'nothing'}")
            if loaded is None:
                assert not os.path.exists(wallet_file), "the stopped restore left its copy"
                continue
            # Whatever the second node holds is still the wallet's file, and it loads again.
            assert os.path.exists(wallet_file), "the restore's clean-up removed the file the other node loaded"
            assert_equal(os.stat(wallet_file).st_ino, loaded)
            for fd in os.listdir(f"/proc/{other.process.pid}/fd"):
                target = os.readlink(f"/proc/{other.process.pid}/fd/{fd}")
                assert not (target.startswith(wallet_file) and target.endswith("(deleted)")), target
            other.rpc("unloadwallet", [name])
            other.rpc("loadwallet", [name])
            other.rpc("unloadwallet", [name])
        assert_equal(other.stop()[0], 0)


if __name__ == "__main__":
    WalletRestoreCleanupLockTest().main()
