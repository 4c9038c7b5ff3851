#!/usr/bin/python3
"""A refused open of a loaded wallet's file costs no descriptor. The node runs with a limit of 1,024
descriptors and wallet w loaded; each caller that reads a file the caller names is aimed at w's
wallet.dat 1,100 times through its name, a hard link and a followed symbolic link: loadtxoutset,
importmempool and restorewallet (the file helper's readers behind RPC), and loadwallet of a folder
whose wallet.dat is such a link. Every answer is the refusal, not "Too many open files"; afterwards
the node holds as many descriptors of w's file as before, and it still writes blocks and stops."""
import os
import resource

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal

LIMIT = 1024
CALLS = 1100


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def descriptors_on(pid, path):
    """How many of the process's descriptors are open on the file at path."""
    wanted = os.stat(path)
    count = 0
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            st = os.stat(os.path.join(fd_dir, name))
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (wanted.st_dev, wanted.st_ino):
            count += 1
    return count


class RefusedOpenDescriptorsTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait(preexec_fn=limit_descriptors)
        with open(f"/proc/{node.process.pid}/limits", encoding="utf-8") as f:
            limits = [line for line in f if line.startswith("Max open files")]
        assert_equal(limits[0].split()[3:5], [str(LIMIT), str(LIMIT)], "the node's descriptor limit")
        node.wait_for_mempool_load()
        node.rpc("createwallet", ["w"])
        # importmempool waits for the end of the initial download.
        node.generate(1)
        wallet_file = os.path.join(node.net_dir, "wallets", "w", "wallet.dat")
        hard_link = os.path.join(self.tmpdir, "hard.dat")
        os.link(wallet_file, hard_link)
        sym_link = os.path.join(self.tmpdir, "link.dat")
        os.symlink(wallet_file, sym_link)
        # Folders whose wallet.dat is each of the two links: loadwallet reads the file's start.
        wallets = os.path.join(node.net_dir, "wallets")
        for folder, plant in (("hard", os.link), ("sym", os.symlink)):
            os.mkdir(os.path.join(wallets, folder))
            plant(wallet_file, os.path.join(wallets, folder, "wallet.dat"))
        before = descriptors_on(node.process.pid, wallet_file)

        loaded = "is the database of a loaded wallet"
        mempool_refused = (-1, "Unable to import mempool file, see debug log for details.")
        callers = [
            ("loadtxoutset", lambda p: ["loadtxoutset", [p]],
             lambda p: (-8, f"Couldn't open file {p} for reading. '{p}' {loaded}.")),
            ("importmempool", lambda p: ["importmempool", [p]], lambda p: mempool_refused),
            ("restorewallet", lambda p: ["restorewallet", ["restored", p]],
             lambda p: (-8, f"Backup file '{p}' {loaded}.")),
        ]
        for caller, request, refusal in callers:
            for path in (wallet_file, hard_link, sym_link):
                self.log(f"{CALLS} calls of {caller} {path}")
                mark = node.log_mark()
                for i in range(CALLS):
                    answer = node.rpc_error(*request(path))
                    if answer != refusal(path):
                        raise TestFailure(f"call {i} of {caller} {path}: {answer}")
                if caller == "importmempool":
                    assert_equal(node.log_since(mark).count(f"Failed to open mempool file {path}: '{path}' {loaded}. Continuing anyway."),
                                 CALLS, f"the logged refusals of importmempool {path}")
                assert_equal(descriptors_on(node.process.pid, wallet_file), before, f"descriptors on w's file after {caller} {path}")
        locked = (-4, "Wallet file verification failed. SQLiteDatabase: Unable to obtain an exclusive lock on the database, "
                      "is it being used by another instance of Zeltar Core?\n")
        for folder in ("hard", "sym"):
            self.log(f"{CALLS} calls of loadwallet {folder}")
            for i in range(CALLS):
                answer = node.rpc_error("loadwallet", [folder])
                if answer != locked:
                    raise TestFailure(f"call {i} of loadwallet {folder}: {answer}")
            assert_equal(descriptors_on(node.process.pid, wallet_file), before, f"descriptors on w's file after loadwallet {folder}")

        # The node is whole: it writes a block, the wallet still answers, the stop is clean.
        node.generate(1)
        assert_equal(node.rpc("getblockcount"), 2)
        node.rpc("getwalletinfo", wallet="w")
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    RefusedOpenDescriptorsTest().main()
