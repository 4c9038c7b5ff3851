#!/usr/bin/python3
"""What doc/wallets.md and the README's "Upgrading" tell a wallet user, run on a regtest node:
- a folder copy (cp -r, cp -a, tar) of a wallet whose wallet.dat is a link to another disk holds only
  the link: with that disk gone, restorewallet of the copy answers as quoted, while a cp -rL copy and
  a backupwallet copy restore the wallet;
- an abandoned payment is listed with "abandoned": true, and sendrawtransaction of the hex that
  gettransaction shows submits it again, after which the wallet counts it as unconfirmed;
- the conversion's progress line is the one the README quotes."""
import glob
import os
import re
import shutil
import subprocess
import tarfile

from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def read_doc(name):
    with open(os.path.join(TOP, name), encoding="utf-8") as f:
        return " ".join(f.read().split())


class DocsWalletUpkeepTest(FunctionalTest):
    def run_test(self):
        self.wallets = read_doc("doc/wallets.md")
        self.readme = read_doc("README.md")
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        self.disk = os.path.join(self.tmpdir, "disk2")
        os.makedirs(self.wallet_dir)
        os.makedirs(self.disk)
        self.node = self.add_node([f"-walletdir={self.wallet_dir}", "-fallbackfee=0.0002", "-persistmempool=0"])
        self.node.start_and_wait()
        self.check_copies_of_a_linked_wallet()
        self.check_abandoned_payment_resubmitted()
        self.check_progress_line()
        assert_equal(self.node.stop()[0], 0)

    def check_copies_of_a_linked_wallet(self):
        node = self.node
        node.rpc("createwallet", ["f"])
        address = node.rpc("getnewaddress", wallet="f")
        node.rpc("unloadwallet", ["f"])
        folder = os.path.join(self.wallet_dir, "f")
        os.rename(os.path.join(folder, "wallet.dat"), os.path.join(self.disk, "f.dat"))
        os.symlink(os.path.join(self.disk, "f.dat"), os.path.join(folder, "wallet.dat"))
        copies = os.path.join(self.tmpdir, "copies")
        os.makedirs(copies)
        for name, command in (("r", ["cp", "-r"]), ("a", ["cp", "-a"]), ("L", ["cp", "-rL"])):
            subprocess.run(command + [folder, os.path.join(copies, name)], check=True)
        with tarfile.open(os.path.join(copies, "f.tar"), "w") as tar:
            tar.add(folder, arcname="t")
        with tarfile.open(os.path.join(copies, "f.tar")) as tar:
            tar.extractall(copies)
        node.rpc("loadwallet", ["f"])
        backup = os.path.join(copies, "f.bak")
        node.rpc("backupwallet", [backup], wallet="f")
        node.rpc("unloadwallet", ["f"])

        moved_disk = self.disk + ".unmounted"
        os.rename(self.disk, moved_disk)
        try:
            for name in ("r", "a", "t"):
                copy = os.path.join(copies, name, "wallet.dat")
                assert os.path.islink(copy), f"the {name} copy holds the link"
                code, message = node.rpc_error("restorewallet", [f"restored_{name}", copy])
                assert_equal(code, -8, f"restorewallet of the {name} copy")
                assert_in(f'-8 "{message}"', self.wallets, "the quoted refusal")
            for name, copy in (("L", os.path.join(copies, "L", "wallet.dat")), ("backup", backup)):
                node.rpc("restorewallet", [f"restored_{name}", copy])
                assert_equal(node.rpc("getaddressinfo", [address], wallet=f"restored_{name}")["ismine"], True, name)
                node.rpc("unloadwallet", [f"restored_{name}"])
        finally:
            os.rename(moved_disk, self.disk)
        for named in ("`cp -r`", "`cp -a`", "`tar`", "`cp -rL`", "`backupwallet`"):
            assert_in(named, self.wallets, "the copies the document names")

    def check_abandoned_payment_resubmitted(self):
        node = self.node
        node.rpc("createwallet", ["p"])
        address = node.rpc("getnewaddress", wallet="p")
        node.generate(101, address)
        txid = node.rpc("sendtoaddress", [address, 1], wallet="p")
        assert_equal(node.stop()[0], 0)
        # Without broadcasting the wallet does not put it back into the emptied pool.
        node.start_and_wait(["-walletbroadcast=0"])
        node.rpc("loadwallet", ["p"])
        node.rpc("abandontransaction", [txid], wallet="p")
        count = int(re.search(r'`listtransactions "\*" (\d+)`', self.readme).group(1))
        listed = node.rpc("listtransactions", ["*", count], wallet="p")
        assert any(entry["txid"] == txid and entry.get("abandoned") is True for entry in listed), "listed as abandoned"
        assert_equal(node.stop()[0], 0)
        node.start_and_wait()
        node.rpc("loadwallet", ["p"])
        assert_equal(node.rpc("getrawmempool"), [], "nothing resubmits an abandoned payment")
        hex_tx = node.rpc("gettransaction", [txid], wallet="p")["hex"]
        assert_equal(node.rpc("sendrawtransaction", [hex_tx]), txid)
        shown = node.rpc("gettransaction", [txid], wallet="p")
        assert_equal((shown["confirmations"], any(d.get("abandoned") for d in shown["details"])), (0, False),
                     "counted as unconfirmed")
        for named in ('`"abandoned": true`', "`sendrawtransaction`", '`gettransaction <txid>`'):
            assert_in(named, self.readme, "the README's way back")

    def check_progress_line(self):
        (quoted,) = re.findall(r'\("(Deriving the keys the wallet file lacks: )10%"\)', self.readme)
        sources = glob.glob(os.path.join(TOP, "src", "wallet", "*.cpp"))
        if not any(f'"{quoted}%d%%' in open(path, encoding="utf-8").read() for path in sources):
            raise TestFailure(f"no progress line {quoted!r} in the wallet's sources")


if __name__ == "__main__":
    DocsWalletUpkeepTest().main()
