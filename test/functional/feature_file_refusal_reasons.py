#!/usr/bin/python3
"""Every refusal of a file keeps its reason in the answer or the start's error: loadtxoutset of a
FIFO, a directory, a device, a loaded wallet's file or a dangling link; -asmap naming a FIFO, a directory or a
device; savemempool and getencryptionpubkey with a link, FIFO or directory at the node's own name;
a link at .cookie and a -rpccookiefile in a missing folder. A link at mempool.dat is skipped at the
start with its reason (the pool starts empty), as doc/running.md says; a link at peers.dat ends it."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in

START_WITHIN = 20


class FileRefusalReasonsTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        elsewhere = os.path.join(self.tmpdir, "elsewhere")
        with open(elsewhere, "wb") as f:
            f.write(b"\0" * 64)
        fifo = os.path.join(self.tmpdir, "fifo")
        os.mkfifo(fifo)
        folder = os.path.join(self.tmpdir, "folder")
        os.mkdir(folder)
        not_regular = "it is not a regular file"

        node.start_and_wait()
        node.wait_for_mempool_load()
        node.rpc("createwallet", ["w"])
        wallet_file = os.path.join(node.net_dir, "wallets", "w", "wallet.dat")
        dangling = os.path.join(self.tmpdir, "dangling")
        os.symlink(os.path.join(self.tmpdir, "nothing-there"), dangling)
        for path, reason in [(fifo, not_regular), (folder, "it is a directory"), ("/dev/null", not_regular),
                             (wallet_file, f"'{wallet_file}' is the database of a loaded wallet"), (dangling, "it is a dangling link")]:
            assert_equal(node.rpc_error("loadtxoutset", [path]),
                         (-8, f"Couldn't open file {path} for reading. {reason[0].upper() + reason[1:]}."), f"loadtxoutset of {path}")

        # Nothing at all there has no reason to give.
        missing = os.path.join(self.tmpdir, "nothing-there")
        assert_equal(node.rpc_error("loadtxoutset", [missing]), (-8, f"Couldn't open file {missing} for reading."))

        # The node's own names: a link is refused as well as what is no regular file, each saying so.
        mempool = os.path.join(node.net_dir, "mempool.dat")
        key = os.path.join(node.net_dir, "zlte.key")
        for plant, reason in [(lambda p: os.symlink(elsewhere, p), "it is a symbolic link"), (os.mkfifo, not_regular),
                              (os.mkdir, "it is a directory")]:
            for path in (mempool, key):
                self.remove(path)
                plant(path)
            assert_equal(node.rpc_error("savemempool"), (-1, f"Unable to dump mempool to disk: {reason}"))
            assert_equal(node.rpc_error("getencryptionpubkey"), (-32603, f"Cannot open zlte.key: {reason}"))
        for path in (mempool, key):
            self.remove(path)
        node.rpc("getencryptionpubkey")
        node.stop()

        # Start-up errors: today's text, then the reason.
        missing_folder = os.path.join(self.tmpdir, "no-such-folder", "cookie")
        cookie_link = os.path.join(node.net_dir, ".cookie")
        cases = [
            ([f"-asmap={fifo}"], f'Error: Could not parse asmap file "{fifo}": {not_regular}'),
            ([f"-asmap={folder}"], f'Error: Could not parse asmap file "{folder}": it is a directory'),
            (["-asmap=/dev/null"], f'Error: Could not parse asmap file "/dev/null": {not_regular}'),
            ([f"-rpccookiefile={missing_folder}"], "Error: Unable to start HTTP server. See debug log for details. "
                                                   f"Unable to open cookie authentication file {missing_folder} for writing: No such file or directory (2)"),
            ([], "Error: Unable to start HTTP server. See debug log for details. "
                 f"Unable to open cookie authentication file {cookie_link} for writing: it is a symbolic link"),
        ]
        for args, error in cases:
            if not args:
                os.symlink(elsewhere, cookie_link)
            code, _, err = node.run_to_exit(args, timeout=START_WITHIN)
            assert_equal(code, 1, f"exit code for {args}")
            assert_equal(err, error + "\n", f"{args}")
        self.remove(cookie_link)

        # A link at mempool.dat is only skipped: the start goes on with an empty pool and says why;
        # the stop refuses to write through it.
        self.remove(mempool)
        os.symlink(elsewhere, mempool)
        mark = node.log_mark()
        node.start_and_wait()
        node.wait_for_mempool_load()
        assert_in(f"Failed to open mempool file {mempool}: it is a symbolic link. Continuing anyway.", node.log_since(mark))
        assert_equal(node.stop()[0], 0)
        assert_equal(os.path.islink(mempool), True, "the link at mempool.dat after the stop")
        self.remove(mempool)
        # A link at peers.dat ends the start, naming the reason.
        peers = os.path.join(node.net_dir, "peers.dat")
        self.remove(peers)
        os.symlink(elsewhere, peers)
        code, _, err = node.run_to_exit(timeout=START_WITHIN)
        assert_equal(code, 1, "exit code for a link at peers.dat")
        assert_in("Invalid or corrupt peers.dat (it is a symbolic link)", err)
        with open(elsewhere, "rb") as f:
            assert_equal(f.read(), b"\0" * 64, "the file behind the links")

    @staticmethod
    def remove(path):
        if os.path.islink(path) or os.path.isfile(path) or (os.path.exists(path) and not os.path.isdir(path)):
            os.remove(path)
        elif os.path.isdir(path):
            os.rmdir(path)


if __name__ == "__main__":
    FileRefusalReasonsTest().main()
