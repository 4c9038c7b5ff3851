#!/usr/bin/python3
"""Links on the way to a wallet that lead nowhere, loop, or reach a name that is not UTF-8. A
wallet listed in the settings whose folder is a link to a disk that is not mounted, or whose
wallet.dat links to itself, is skipped at the start with a warning, as a missing one is, and the
other wallets load; loadwallet refuses it with the reason and loads it once the link leads to it
again. A linked wallet.dat whose file lies in a folder whose name is not UTF-8 is refused by
loadwallet, and ends the start, with the text a direct name that is not UTF-8 gets; so are
createwallet and loadwallet in a data directory reached through such a link."""
import os
import shutil
import threading
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in


class WalletLinksAtStartTest(FunctionalTest):
    def run_test(self):
        node, wallet_dir, data_file, [address] = self.node_with_stored_wallet()
        for name in ("ext", "loop"):
            node.rpc("createwallet", [name, False, False, "", False, True, True])
        assert_equal(node.rpc("loadwallet", ["w", True])["name"], "w")
        assert_equal(node.stop()[0], 0)

        # "ext" lives on a disk, linked in; the disk is then unmounted.
        disk = os.path.join(self.tmpdir, "disk")
        os.mkdir(disk, 0o700)
        ext = os.path.join(wallet_dir, "ext")
        shutil.move(ext, os.path.join(disk, "ext"))
        os.symlink(os.path.join(disk, "ext"), ext)
        away = os.path.join(self.tmpdir, "unmounted")
        os.rename(disk, away)
        # "loop"'s wallet.dat is a link to itself.
        loop_file = os.path.join(wallet_dir, "loop", "wallet.dat")
        kept = os.path.join(self.tmpdir, "loop.dat")
        shutil.move(loop_file, kept)
        os.symlink(loop_file, loop_file)

        self.log("the start skips both with a warning and loads the others")
        node.start_and_wait()
        assert_equal(sorted(node.rpc("listwallets")), ["w"])
        with open(node.debug_log_path, encoding="utf-8", errors="replace") as f:
            log = f.read()
        for shown in (ext, loop_file):
            assert_in(f"Skipping -wallet path", log)
            assert_in(f"The link '{shown}'", log)

        self.log("loadwallet refuses each with the reason, and loads it once mended")
        for name, link, reason in [("ext", ext, "leads nowhere"), ("loop", loop_file, "leads round in a loop")]:
            code, message = node.rpc_error("loadwallet", [name])
            assert_in(f"The link '{link}' {reason}", message)
        os.rename(away, disk)
        os.unlink(loop_file)
        shutil.move(kept, loop_file)
        for name in ("ext", "loop"):
            assert_equal(node.rpc("loadwallet", [name])["name"], name)

        self.test_too_many_links(node, wallet_dir)
        self.test_a_link_that_dangles_for_moments(node, wallet_dir)

        self.log("a linked wallet.dat whose file lies in a folder whose name is not UTF-8")
        node.rpc("createwallet", ["odd"])
        node.rpc("unloadwallet", ["odd"])
        odd_folder = os.path.join(os.fsencode(self.tmpdir), b"odd\xff")
        os.mkdir(odd_folder, 0o700)
        odd_file = os.path.join(wallet_dir, "odd", "wallet.dat")
        shutil.move(odd_file, os.path.join(odd_folder, b"wallet.dat"))
        os.symlink(os.path.join(odd_folder, b"wallet.dat"), odd_file)
        escaped = os.path.join(self.tmpdir, "odd\\xff", "wallet.dat")
        expected = f"'{odd_file}' names a path that is not UTF-8: \"{escaped}\""
        code, message = node.rpc_error("loadwallet", ["odd"])
        assert_equal(code, -4, message)
        assert_in(expected, message)
        code, message = node.rpc_error("createwallet", ["odd"])
        assert_equal(code, -4)
        assert_in(expected, message)
        assert_equal(node.stop()[0], 0)
        code, _, err = node.run_to_exit([f"-wallet=odd"])
        assert_equal(code, 1)
        assert_in(expected, err)

        self.log("a data directory reached through a link to a folder whose name is not UTF-8")
        target = os.path.join(os.fsencode(self.tmpdir), b"data\xff")
        os.mkdir(target, 0o700)
        os.symlink(target, os.path.join(self.tmpdir, "linked"))
        linked = self.add_node(name="linked")
        linked.start_and_wait()
        folder = os.path.join(linked.net_dir, "wallets", "new")
        escaped = os.path.join(self.tmpdir, "data\\xff", "regtest", "wallets", "new")
        for method in ("createwallet", "loadwallet"):
            code, message = linked.rpc_error(method, ["new"])
            assert_equal(code, -4, message)
            assert_in(f"'{folder}' names a path that is not UTF-8: \"{escaped}\"", message)
        assert_equal(linked.stop()[0], 0)

    def test_too_many_links(self, node, wallet_dir):
        self.log("a wallet.dat reached through a chain of 41 links: too many links, not a loop")
        data_file = os.path.join(wallet_dir, "ext", "wallet.dat")
        kept = os.path.join(self.tmpdir, "chain.dat")
        node.rpc("unloadwallet", ["ext"])
        shutil.move(data_file, kept)
        chain = [os.path.join(self.tmpdir, f"chain{i}") for i in range(40)]
        for link, target in zip(chain, chain[1:] + [kept]):
            os.symlink(target, link)
        os.symlink(chain[0], data_file)
        code, message = node.rpc_error("loadwallet", ["ext"])
        assert_in("leads through too many links", message)
        assert "loop" not in message, message
        # A shorter chain is within what the kernel follows.
        os.unlink(data_file)
        os.symlink(chain[20], data_file)
        assert_equal(node.rpc("loadwallet", ["ext"])["name"], "ext")
        node.rpc("unloadwallet", ["ext"])
        os.unlink(data_file)
        for link in chain:
            os.unlink(link)
        shutil.move(kept, data_file)
        node.rpc("loadwallet", ["ext", True])

    def test_a_link_that_dangles_for_moments(self, node, wallet_dir):
        self.log("a wallet.dat link that leads nowhere for moments while the node starts: no start ends, and the warning says what was done")
        data_file = os.path.join(wallet_dir, "ext", "wallet.dat")
        kept = os.path.join(self.tmpdir, "flipped.dat")
        assert_equal(node.stop()[0], 0)
        shutil.move(data_file, kept)
        os.symlink(kept, data_file)
        good, bad = data_file + ".good", data_file + ".bad"
        stop = threading.Event()

        def flip():
            # Each rename swaps the name atomically: to a link to nothing, and at once back, a few
            # thousand times a second, as a link being put back does; bounded in time.
            deadline = time.monotonic() + 120
            while not stop.wait(0.0003) and time.monotonic() < deadline:
                for source, target in ((bad, kept + ".gone"), (good, kept)):
                    os.symlink(target, source)
                    os.rename(source, data_file)
        flipper = threading.Thread(target=flip)
        flipper.start()
        try:
            # Two of 16 starts ended so before: 16 starts, a few seconds.
            for attempt in range(16):
                mark = node.log_mark()
                node.start_and_wait()
                loaded = "ext" in node.rpc("listwallets")
                warned = "Skipping -wallet path whose wallet file is a dangling link." in node.log_since(mark)
                assert loaded != warned, f"start {attempt}: loaded {loaded}, warned {warned}"
                if warned:
                    assert_in("The wallet is not loaded by this start; it stays in the settings", node.log_since(mark))
                assert_equal(node.stop()[0], 0)
        finally:
            stop.set()
            flipper.join()
        os.unlink(data_file)
        shutil.move(kept, data_file)
        node.start_and_wait()
        assert_in("ext", node.rpc("listwallets"))


if __name__ == "__main__":
    WalletLinksAtStartTest().main()
