#!/usr/bin/python3
"""loadwallet runs SQLite's integrity check beside the load, not before it. A file whose records all
read but whose key index is damaged (one key changed in an index page) is still refused with the
check's own report, as when the check ran first; nothing is written to it (its bytes are unchanged,
no journal is left) and it is not loaded. restorewallet of such a backup gives the same answer and
leaves nothing behind, and an undamaged copy of the same wallet loads whole."""
import hashlib
import os
import shutil
import sqlite3

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

INDEX_LEAF = 0x0A
INDEX_INTERIOR = 0x02


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def integrity_report(path):
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        rows = [row[0] for row in con.execute("PRAGMA integrity_check")]
        records = con.execute("SELECT count(*) FROM main").fetchone()[0]
    finally:
        con.close()
    return rows, records


def change_a_key_in_the_index(path):
    """Flips one byte of a key in a leaf page of the key index; the table keeps every record."""
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        root = con.execute("SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_main_1'").fetchone()[0]
        page_size = con.execute("PRAGMA page_size").fetchone()[0]
    finally:
        con.close()
    with open(path, "r+b") as f:
        page = root
        while True:
            f.seek((page - 1) * page_size)
            data = bytearray(f.read(page_size))
            header = 100 if page == 1 else 0
            if data[header] == INDEX_LEAF:
                break
            assert_equal(data[header], INDEX_INTERIOR)
            first_cell = int.from_bytes(data[header + 12:header + 14], "big")
            page = int.from_bytes(data[first_cell:first_cell + 4], "big")
        cells = int.from_bytes(data[header + 3:header + 5], "big")
        pointer = header + 8 + 2 * (cells // 2)
        cell = int.from_bytes(data[pointer:pointer + 2], "big")
        payload_size, header_size = data[cell], data[cell + 1]
        assert payload_size < 0x80 and header_size < 0x80, "a short key's cell"
        data[cell + 1 + header_size + (payload_size - header_size) // 2] ^= 0x01
        f.seek((page - 1) * page_size)
        f.write(data)


class WalletIntegrityBesideLoadTest(FunctionalTest):
    def run_test(self):
        node, wallet_dir, data_file, addresses = self.node_with_stored_wallet(addresses=40)
        good = os.path.join(self.tmpdir, "good.dat")
        shutil.copyfile(data_file, good)

        change_a_key_in_the_index(data_file)
        report, records = integrity_report(data_file)
        assert report != ["ok"], report
        assert records > 0
        refused = "Wallet file verification failed. Failed to verify database\n" + "".join(line + "\n" for line in report)

        self.log("loadwallet of the damaged file: the check's report, and the file as it was")
        before = digest(data_file)
        for _ in range(2):
            assert_equal(node.rpc_error("loadwallet", ["w"]), (-4, refused))
            assert_equal(digest(data_file), before)
            assert_equal(sorted(os.listdir(os.path.join(wallet_dir, "w"))), ["wallet.dat"])
            assert "w" not in node.rpc("listwallets")

        self.log("restorewallet of a damaged backup: the same answer, nothing left behind")
        damaged_backup = os.path.join(self.tmpdir, "damaged.dat")
        shutil.copyfile(data_file, damaged_backup)
        listing = sorted(os.listdir(wallet_dir))
        assert_equal(node.rpc_error("restorewallet", ["restored", damaged_backup]), (-4, refused))
        assert_equal(sorted(os.listdir(wallet_dir)), listing)

        self.log("an undamaged copy of the same wallet loads whole")
        assert_equal(node.rpc("restorewallet", ["fine", good]), {"name": "fine"})
        for address in addresses:
            assert node.rpc("getaddressinfo", [address], wallet="fine")["ismine"], address
        node.rpc("unloadwallet", ["fine"])
        assert_equal(node.rpc("loadwallet", ["fine"])["name"], "fine")
        assert_equal(node.rpc("getwalletinfo", wallet="fine")["walletname"], "fine")


if __name__ == "__main__":
    WalletIntegrityBesideLoadTest().main()
