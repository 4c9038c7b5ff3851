#!/usr/bin/python3
"""loadwallet on a node that can start no more threads (its address space capped a little above what
it uses, so no new thread gets a stack): the load goes on on the calling thread, as it always did
without its pool, and the integrity check the open left to it runs there too. A whole file loads;
a file whose key index is damaged is refused with the check's own report and left as it was. The
node's C library keeps no stack of an ended thread, which would otherwise slip under the cap."""
import hashlib
import os
import resource
import shutil

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from wallet_integrity_beside_load import change_a_key_in_the_index, integrity_report

MIB = 1 << 20


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def address_space(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


class WalletLoadWithoutSpareThreadsTest(FunctionalTest):
    def run_test(self):
        if os.environ.get("ZELTAR_SANITIZED") == "1":
            # The sanitizer maps memory of its own for each thread and allocation: a cap ends the node.
            self.log("a sanitizer build cannot run under a capped address space; nothing to check")
            return
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        node = self.add_node([f"-walletdir={wallet_dir}"])
        node.start_and_wait(env={**os.environ, "GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0"})
        node.rpc("createwallet", ["w"])
        addresses = [node.rpc("getnewaddress", wallet="w") for _ in range(3)]
        node.rpc("unloadwallet", ["w"])
        os.makedirs(os.path.join(wallet_dir, "damaged"))
        damaged = os.path.join(wallet_dir, "damaged", "wallet.dat")
        shutil.copyfile(os.path.join(wallet_dir, "w", "wallet.dat"), damaged)
        change_a_key_in_the_index(damaged)
        report, _ = integrity_report(damaged)
        assert report != ["ok"], report
        refused = "Wallet file verification failed. Failed to verify database\n" + "".join(line + "\n" for line in report)
        before = digest(damaged)

        pid = node.process.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_AS)
        stack = resource.prlimit(pid, resource.RLIMIT_STACK)[0]
        stack = 32 * MIB if stack == resource.RLIM_INFINITY else stack
        resource.prlimit(pid, resource.RLIMIT_AS, (address_space(pid) + min(4 * MIB, stack // 2), hard))
        try:
            self.log("no thread can start: a whole file loads all the same")
            assert_equal(node.rpc("loadwallet", ["w"])["name"], "w")
            for address in addresses:
                assert node.rpc("getaddressinfo", [address], wallet="w")["ismine"], address
            self.log("and a damaged one is refused with the check's report, untouched")
            assert_equal(node.rpc_error("loadwallet", ["damaged"]), (-4, refused))
            assert_equal(digest(damaged), before)
            assert_equal(sorted(os.listdir(os.path.join(wallet_dir, "damaged"))), ["wallet.dat"])
        finally:
            resource.prlimit(pid, resource.RLIMIT_AS, (soft, hard))
        node.rpc("unloadwallet", ["w"])
        assert_equal(node.rpc("loadwallet", ["w"])["name"], "w")


if __name__ == "__main__":
    WalletLoadWithoutSpareThreadsTest().main()
