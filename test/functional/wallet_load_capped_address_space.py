#!/usr/bin/python3
"""loadwallet on a node whose address space is capped a little above what it uses, as a memory limit
leaves it: the load takes what it cannot have the slower way, as it always did, and refuses
nothing the uncapped node loads.
- No room for all records at once (a file holding large records of a kind this build does not
  read, as a newer build's): the records are read one by one from the file.
- No room for another thread's stack: the load and the integrity check the open left to it run on
  the calling thread. A whole file loads; one whose key index is damaged is refused with the
  check's own report and left as it was.
The node's C library keeps no stack of an ended thread, which would otherwise slip under the cap."""
import hashlib
import os
import resource
import shutil
import sqlite3

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from wallet_integrity_beside_load import change_a_key_in_the_index, integrity_report

MIB = 1 << 20
# Far more than the room left for the first case; a kind no build of this version reads.
LARGE_RECORDS = 64
LARGE_KIND = b"newerkind"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def address_space(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


class WalletLoadCappedAddressSpaceTest(FunctionalTest):
    def capped(self, room, body):
        pid = self.node.process.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_AS)
        resource.prlimit(pid, resource.RLIMIT_AS, (address_space(pid) + room, hard))
        try:
            body()
        finally:
            resource.prlimit(pid, resource.RLIMIT_AS, (soft, hard))

    def new_wallet(self, name):
        self.node.rpc("createwallet", [name])
        addresses = [self.node.rpc("getnewaddress", wallet=name) for _ in range(3)]
        self.node.rpc("unloadwallet", [name])
        return addresses

    def assert_loads(self, name, addresses):
        assert_equal(self.node.rpc("loadwallet", [name])["name"], name)
        for address in addresses:
            assert self.node.rpc("getaddressinfo", [address], wallet=name)["ismine"], address

    def run_test(self):
        if os.environ.get("ZELTAR_SANITIZED") == "1":
            # The sanitizer maps memory of its own for each thread and allocation: a cap ends the node.
            self.log("a sanitizer build cannot run under a capped address space; nothing to check")
            return
        wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(wallet_dir)
        self.node = self.add_node([f"-walletdir={wallet_dir}"])
        self.node.start_and_wait(env={**os.environ, "GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0"})
        stack = resource.prlimit(self.node.process.pid, resource.RLIMIT_STACK)[0]
        stack = 32 * MIB if stack == resource.RLIM_INFINITY else stack

        large = self.new_wallet("large")
        con = sqlite3.connect(os.path.join(wallet_dir, "large", "wallet.dat"))
        with con:
            for i in range(LARGE_RECORDS):
                con.execute("INSERT INTO main VALUES (?, ?)", (bytes([len(LARGE_KIND)]) + LARGE_KIND + i.to_bytes(4, "big"), os.urandom(MIB)))
        con.close()
        plain = self.new_wallet("w")
        os.makedirs(os.path.join(wallet_dir, "damaged"))
        damaged = os.path.join(wallet_dir, "damaged", "wallet.dat")
        shutil.copyfile(os.path.join(wallet_dir, "w", "wallet.dat"), damaged)
        change_a_key_in_the_index(damaged)
        report, _ = integrity_report(damaged)
        assert report != ["ok"], report
        refused = "Wallet file verification failed. Failed to verify database\n" + "".join(line + "\n" for line in report)
        before = digest(damaged)

        self.log("no room for every record at once: the file is read record by record")
        self.capped(LARGE_RECORDS * MIB // 4, lambda: self.assert_loads("large", large))

        self.node.rpc("unloadwallet", ["large"])
        # Less than one stack, and room for one small wallet's load, capped afresh for each.
        no_stack = min(7 * MIB, stack - MIB)
        self.log("no thread can start: a whole file loads all the same")
        self.capped(no_stack, lambda: self.assert_loads("w", plain))
        self.node.rpc("unloadwallet", ["w"])
        self.log("and a damaged one is refused with the check's report, untouched")
        self.capped(no_stack, lambda: assert_equal(self.node.rpc_error("loadwallet", ["damaged"]), (-4, refused)))
        assert_equal(digest(damaged), before)
        assert_equal(sorted(os.listdir(os.path.join(wallet_dir, "damaged"))), ["wallet.dat"])

        for name, addresses in (("large", large), ("w", plain)):
            self.assert_loads(name, addresses)


if __name__ == "__main__":
    WalletLoadCappedAddressSpaceTest().main()
