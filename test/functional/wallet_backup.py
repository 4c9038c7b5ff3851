#!/usr/bin/python3
"""Copying SQLite wallets out and back on a regtest node: backupwallet to a file and into a
directory (never over an older backup, also when two wallets back up into one directory at once),
only over a regular file (a FIFO, a device node and a socket there are refused and kept) that no
loaded wallet has open (its data file or its rollback journal, this wallet's or another's), under a
name of 247 bytes, and cut short by a kill; restorewallet with its order of refusals and its
clean-up, reading only a regular file (/dev/zero, a FIFO without a writer and a directory are
refused at once) that is no loaded wallet's database (whose lock a read would drop), met by a
load of the file it copies, and ended by stop during a long copy; and importprunedfunds and removeprunedfunds with proofs from
gettxoutproof, kept across a reload."""
import fcntl
import json
import os
import socket
import sqlite3
import stat
import struct
import threading
import time

from test_framework.bech32 import REGTEST_HRP, encode_witness_address
from test_framework.block_writer import sha256d
from test_framework.node import RPCError
from test_framework.p2wpkh import signed_spend, test_key
from test_framework.syscall_tracer import SYNCS, with_injection
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in, assert_not_in, scaled, wait_until


def backup_failed(reason):
    """The refusal of backupwallet, which says why."""
    return (-4, f"Error: Wallet backup failed: {reason}")


# The start of the name of every temporary file the node makes.
TEMPORARY_PREFIX = ".zeltar-tmp-"
# A restore's copy, until it is renamed to wallet.dat.
RESTORING = "wallet.dat.restoring"
TX_KIND = b"tx"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def stored_tx_state(wallet_file, txid_hex, raw_hex):
    """(block hash in display order, position) of the transaction's record in an unloaded wallet file."""
    key = bytes([len(TX_KIND)]) + TX_KIND + bytes.fromhex(txid_hex)[::-1]
    db = sqlite3.connect(wallet_file)
    try:
        row = db.execute("SELECT value FROM main WHERE key = ?", (key,)).fetchone()
    finally:
        db.close()
    if row is None:
        raise TestFailure(f"no record of {txid_hex}")
    value = bytes(row[0])
    raw = bytes.fromhex(raw_hex)
    assert_equal(value[:len(raw)], raw)
    block = value[len(raw):len(raw) + 32][::-1].hex()
    # The empty merkle branch (one byte), then the position.
    (position,) = struct.unpack("<i", value[len(raw) + 33:len(raw) + 37])
    return block, position


def single_tx_proof(header_hex, txid_hex):
    """The inclusion proof of the only transaction of a block, as gettxoutproof writes it."""
    return header_hex + struct.pack("<I", 1).hex() + "01" + bytes.fromhex(txid_hex)[::-1].hex() + "0101"


class WalletBackupTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        self.backup_dir = os.path.join(self.tmpdir, "backups")
        os.makedirs(self.wallet_dir)
        os.makedirs(self.backup_dir)
        self.node = self.add_node(["-rpcdoccheck", f"-walletdir={self.wallet_dir}"])
        self.node.start_and_wait()
        self.settings_path = os.path.join(self.node.net_dir, "settings.json")
        self.node.rpc("createwallet", ["w"])

        self.test_backup_to_file()
        self.test_backup_into_directory()
        self.test_copies_are_owner_only()
        self.test_restore()
        self.test_restore_refusals()
        self.test_two_backups_into_one_directory()
        self.test_backup_only_over_regular_files()
        self.test_backup_killed()
        self.test_restore_reads_only_regular_files()
        self.test_restore_from_a_loaded_wallet()
        self.test_load_during_a_restore_from_its_file()
        self.test_pruned_funds()
        self.test_stop_during_a_long_restore()

    def txcount(self, wallet):
        return self.node.rpc("getwalletinfo", wallet=wallet)["txcount"]

    def reload(self, wallet):
        self.node.rpc("unloadwallet", [wallet])
        self.node.rpc("loadwallet", [wallet])

    def startup_list(self):
        if not os.path.exists(self.settings_path):
            return []
        with open(self.settings_path, encoding="utf-8") as f:
            return json.load(f).get("wallet", [])

    def test_backup_to_file(self):
        node = self.node
        self.log("backupwallet to a file, restored under a new name")
        node.generate(1)
        self.first = os.path.join(self.backup_dir, "first.dat")
        assert_equal(node.rpc("backupwallet", [self.first], wallet="w"), None)
        assert_equal(node.rpc("restorewallet", ["copy", self.first]), {"name": "copy"})
        assert os.path.isfile(os.path.join(self.wallet_dir, "copy", "wallet.dat"))
        assert_equal(node.rpc("listdescriptors", wallet="copy")["descriptors"], node.rpc("listdescriptors", wallet="w")["descriptors"])
        for _ in range(2):
            assert_equal(node.rpc("getnewaddress", wallet="copy"), node.rpc("getnewaddress", wallet="w"))

        missing = os.path.join(self.backup_dir, "no such dir", "x.dat")
        assert_equal(node.rpc_error("backupwallet", [missing], wallet="w"), backup_failed("No such file or directory (2)"))
        assert not os.path.exists(os.path.dirname(missing))

        # An empty name would be a temporary database that vanishes: refused before any copy.
        node_cwd = os.readlink(f"/proc/{node.process.pid}/cwd")
        watched = [self.tmpdir, self.backup_dir, self.wallet_dir, node.net_dir, node_cwd]
        before = {d: sorted(os.listdir(d)) for d in watched}
        assert_equal(node.rpc_error("backupwallet", [""], wallet="w"), backup_failed("No such file or directory (2)"))
        assert_equal({d: sorted(os.listdir(d)) for d in watched}, before)

    def test_backup_into_directory(self):
        node = self.node
        self.log("backupwallet into a directory, and never over an older backup")
        into = os.path.join(self.backup_dir, "into")
        os.makedirs(into)
        assert_equal(node.rpc("backupwallet", [into], wallet="w"), None)
        target = os.path.join(into, "wallet.dat")
        first_bytes = read_bytes(target)
        assert_equal(node.rpc("restorewallet", ["fromdir", target]), {"name": "fromdir"})

        mark = node.log_mark()
        assert_equal(node.rpc_error("backupwallet", [into], wallet="w"), backup_failed(f"{os.path.join(into, 'wallet.dat')} already exists"))
        assert_in(f"[w] backupwallet: {target} already exists", node.log_since(mark))
        assert_equal(read_bytes(target), first_bytes)

        own_dir = os.path.join(self.wallet_dir, "w")
        own_file = os.path.join(own_dir, "wallet.dat")
        before = (read_bytes(own_file), os.stat(own_file).st_mtime_ns, sorted(os.listdir(own_dir)))
        mark = node.log_mark()
        assert_equal(node.rpc_error("backupwallet", [own_dir], wallet="w"), backup_failed(f"{own_file} already exists"))
        assert_in(f"[w] backupwallet: {own_file} already exists", node.log_since(mark))
        assert_equal((read_bytes(own_file), os.stat(own_file).st_mtime_ns, sorted(os.listdir(own_dir))), before)

    def test_copies_are_owner_only(self):
        node = self.node
        self.log("a backup and a restored wallet file are 0600 whatever was there; a link at the backup path is refused")
        mode = lambda path: os.stat(path, follow_symlinks=False).st_mode & 0o777
        over = os.path.join(self.backup_dir, "over.dat")
        with open(over, "wb"):
            pass
        os.chmod(over, 0o644)
        assert_equal(node.rpc("backupwallet", [over], wallet="w"), None)
        assert_equal(mode(over), 0o600)
        assert read_bytes(over).startswith(b"SQLite format 3")

        target = os.path.join(self.backup_dir, "link_target.dat")
        with open(target, "wb") as f:
            f.write(b"someone's file")
        link = os.path.join(self.backup_dir, "link.dat")
        os.symlink(target, link)
        mark = node.log_mark()
        assert_equal(node.rpc_error("backupwallet", [link], wallet="w"), backup_failed("it is a symbolic link"))
        assert_in(f"[w] Refusing to back up the wallet to '{link}': it is a symbolic link", node.log_since(mark))
        assert_equal((os.readlink(link), read_bytes(target)), (target, b"someone's file"))
        assert_equal([entry for entry in os.listdir(self.backup_dir) if entry.startswith(TEMPORARY_PREFIX)], [])
        os.chmod(over, 0o644)
        assert_equal(node.rpc("restorewallet", ["from_open_backup", over]), {"name": "from_open_backup"})
        assert_equal(mode(os.path.join(self.wallet_dir, "from_open_backup", "wallet.dat")), 0o600)
        node.rpc("getnewaddress", wallet="from_open_backup")

        # The copy replaces what is there: never a file of a loaded wallet, this one's or another's.
        # The rollback journal stays open between writes: replaced, a crash in a write could not
        # be rolled back.
        for wallet, name in (("w", "wallet.dat"), ("w", "wallet.dat-journal"),
                             ("from_open_backup", "wallet.dat"), ("from_open_backup", "wallet.dat-journal")):
            open_file = os.path.join(self.wallet_dir, wallet, name)
            inode = os.stat(open_file).st_ino
            mark = node.log_mark()
            assert_equal(node.rpc_error("backupwallet", [open_file], wallet="w"), backup_failed("a loaded wallet has it open"))
            assert_in(f"[w] Refusing to back up the wallet to '{open_file}': a loaded wallet has it open", node.log_since(mark))
            assert_equal(os.stat(open_file).st_ino, inode, open_file)

    def test_restore(self):
        node = self.node
        self.log("restorewallet into an existing directory and onto the startup list")
        kept = os.path.join(self.wallet_dir, "kept")
        os.makedirs(kept)
        with open(os.path.join(kept, "note.txt"), "w", encoding="utf-8") as f:
            f.write("mine")
        assert_equal(node.rpc("restorewallet", ["kept", self.first]), {"name": "kept"})
        assert {"note.txt", "wallet.dat"} <= set(os.listdir(kept))

        junk = os.path.join(self.backup_dir, "junk.dat")
        with open(junk, "wb") as f:
            f.write(b"j" * 4096)
        code, message = node.rpc_error("restorewallet", ["junk_on_start", junk, True])
        assert_equal(code, -18)
        assert message.startswith("Wallet file verification failed."), message
        assert_not_in("junk_on_start", self.startup_list())
        assert_equal(node.rpc("restorewallet", {"wallet_name": "on_start", "backup_file": self.first, "load_on_startup": True}),
                     {"name": "on_start"})
        assert_in("on_start", self.startup_list())

    def test_restore_refusals(self):
        node = self.node
        self.log("restorewallet refusals, in the order of the checks")
        missing = os.path.join(self.backup_dir, "missing.dat")
        plain_file = os.path.join(self.wallet_dir, "plain")
        with open(plain_file, "w", encoding="utf-8") as f:
            f.write("x")
        before = sorted(os.listdir(self.wallet_dir))

        # The name first, then the backup, then the wallet path.
        assert_equal(node.rpc_error("restorewallet", ["", missing]), (-8, "Wallet name cannot be empty"))
        assert_equal(node.rpc_error("restorewallet", ["plain", missing]), (-8, "Backup file does not exist"))
        w_file = os.path.join(self.wallet_dir, "w", "wallet.dat")
        w_bytes = read_bytes(w_file)
        assert_equal(node.rpc_error("restorewallet", ["w", self.first]),
                     (-36, f"Failed to restore wallet. Database file exists in '{w_file}'."))
        assert_equal(read_bytes(w_file), w_bytes)
        assert_equal(node.rpc_error("restorewallet", ["plain", self.first]),
                     (-36, f"Failed to restore wallet. Database file exists '{plain_file}'."))

        # Not a wallet: the load's answer; the copied file and the directory made for it are gone.
        junk = os.path.join(self.backup_dir, "junk.dat")
        code, message = node.rpc_error("restorewallet", ["made", junk])
        assert_equal(code, -18)
        assert message.startswith("Wallet file verification failed."), message
        assert_equal(sorted(os.listdir(self.wallet_dir)), before)
        # An existing directory stays with its other content.
        kept_two = os.path.join(self.wallet_dir, "kept_two")
        os.makedirs(kept_two)
        with open(os.path.join(kept_two, "note.txt"), "w", encoding="utf-8") as f:
            f.write("mine")
        code, message = node.rpc_error("restorewallet", ["kept_two", junk])
        assert_equal(code, -18)
        assert_equal(os.listdir(kept_two), ["note.txt"])
        assert_not_in("made", node.rpc("listwallets"))

    def test_two_backups_into_one_directory(self):
        node = self.node
        rounds = 10
        self.log(f"backupwallet d from two wallets at once into one empty directory, {rounds} rounds")
        for name in ("x", "y"):
            node.rpc("createwallet", [name])
        for round_number in range(rounds):
            into = os.path.join(self.backup_dir, f"race{round_number}")
            os.makedirs(into)
            answers = {}
            barrier = threading.Barrier(2)

            def back_up(wallet):
                barrier.wait()
                try:
                    answers[wallet] = ("ok", node.call("backupwallet", [into], wallet=wallet, timeout=scaled(60)))
                except RPCError as e:
                    answers[wallet] = (e.code, e.message)
            threads = [threading.Thread(target=back_up, args=(wallet,)) for wallet in ("x", "y")]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(scaled(90))
            winners = [wallet for wallet, answer in answers.items() if answer == ("ok", None)]
            assert_equal(len(winners), 1, f"answers {answers}")
            # The loser's answer is the same whether it saw the winner's file before its copy or only at placing it.
            assert_equal([answer for answer in answers.values() if answer[0] != "ok"], [backup_failed(f"{os.path.join(into, 'wallet.dat')} already exists")])
            # The file is the winner's: restored, it holds the winner's descriptors.
            restored = f"race{round_number}"
            node.rpc("restorewallet", [restored, os.path.join(into, "wallet.dat")])
            assert_equal(node.rpc("listdescriptors", wallet=restored)["descriptors"], node.rpc("listdescriptors", wallet=winners[0])["descriptors"])
            assert_equal(os.listdir(into), ["wallet.dat"])
            node.rpc("unloadwallet", [restored])

    def test_backup_only_over_regular_files(self):
        node = self.node
        self.log("backupwallet over a FIFO, a device node and a socket: refused and left as they were; a 247-byte name works")
        specials = os.path.join(self.backup_dir, "specials")
        os.makedirs(specials)
        fifo = os.path.join(specials, "fifo")
        os.mkfifo(fifo)
        kinds = [(fifo, stat.S_ISFIFO)]
        device = os.path.join(specials, "nulldev")
        try:
            os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
            kinds.append((device, stat.S_ISCHR))
        except PermissionError:
            self.log("skipping the device node: mknod needs root")
        sock = os.path.join(specials, "socket")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bound:
            bound.bind(sock)
        kinds.append((sock, stat.S_ISSOCK))
        for path, is_kind in kinds:
            before = os.stat(path, follow_symlinks=False)
            mark = node.log_mark()
            assert_equal(node.rpc_error("backupwallet", [path], wallet="w"), backup_failed("it is not a regular file"))
            assert_in(f"[w] Refusing to back up the wallet to '{path}': it is not a regular file", node.log_since(mark))
            after = os.stat(path, follow_symlinks=False)
            assert is_kind(after.st_mode), f"{path} is no longer what it was"
            assert_equal((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
        assert_equal(sorted(os.listdir(specials)), sorted(os.path.basename(path) for path, _ in kinds))

        long_name = os.path.join(self.backup_dir, "n" * 243 + ".dat")
        assert_equal(len(os.path.basename(long_name)), 247)
        assert_equal(node.rpc("backupwallet", [long_name], wallet="w"), None)
        assert read_bytes(long_name).startswith(b"SQLite format 3")
        # A second backup to it replaces it, under the same short temporary name.
        assert_equal(node.rpc("backupwallet", [long_name], wallet="w"), None)

    def temporaries(self, directory):
        """The copies under a temporary name in directory: a backup's, or a restore's."""
        return [entry for entry in os.listdir(directory) if entry.startswith(TEMPORARY_PREFIX) or entry == RESTORING]

    def killed_while_copying(self, directory, method, params, wallet=None):
        """method killed while its copy lies in directory under its temporary name (every file sync
        held back by strace meanwhile); the node is started again."""
        node = self.node
        answers = []

        def run():
            caller = threading.Thread(target=lambda: answers.append(self.answer_or_none(method, params, wallet)))
            caller.start()
            wait_until(lambda: self.temporaries(directory) if os.path.isdir(directory) else False, 60, f"{method} to write its copy")
            node.kill()
            caller.join(scaled(60))
        with_injection(node, None, "delay_enter=2000000", run, syscalls=SYNCS)
        assert_equal(answers, [None])

    def answer_or_none(self, method, params, wallet):
        try:
            return self.node.call(method, params, wallet=wallet, timeout=scaled(60))
        except Exception:  # the kill cuts the answer off
            return None

    def test_backup_killed(self):
        node = self.node
        self.log("a kill while backupwallet or restorewallet copies: the copy's short temporary name goes at the next backup into its folder, whatever its name, or start")
        killed_dir = os.path.join(self.backup_dir, "killed")
        os.makedirs(killed_dir)
        outside = os.path.join(killed_dir, "w.bak")
        self.killed_while_copying(killed_dir, "backupwallet", [outside], wallet="w")
        assert_equal(len(self.temporaries(killed_dir)), 1)
        assert_equal(os.listdir(killed_dir), self.temporaries(killed_dir))
        # In the wallet directory, the next start removes it; it is never listed as a wallet.
        restored = os.path.join(self.wallet_dir, "killed_restore")
        kept = os.path.join(self.wallet_dir, "dated_backups")
        os.makedirs(kept)
        for directory, call in [(self.wallet_dir, ("backupwallet", [os.path.join(self.wallet_dir, "w.bak")], "w")),
                                (kept, ("backupwallet", [os.path.join(kept, "w-2027-01-01.bak")], "w")),
                                (restored, ("restorewallet", ["killed_restore", self.first], None))]:
            node.start_and_wait()
            node.rpc("loadwallet", ["w"])
            self.killed_while_copying(directory, *call)
            assert_equal(len(self.temporaries(directory)), 1)
            mark = node.log_mark()
            node.start_and_wait()
            assert_equal(self.temporaries(directory), [])
            assert_in("by an interrupted write", node.log_since(mark))
            node.stop()
        node.start_and_wait()
        node.rpc("loadwallet", ["w"])
        # Outside it, the next backup into the same folder removes it, under a dated name as
        # backups usually are; a copy still being written there stays.
        assert_equal(len(self.temporaries(killed_dir)), 1)
        writing = os.path.join(killed_dir, TEMPORARY_PREFIX + "being-written")
        with open(writing, "wb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            assert_equal(node.rpc("backupwallet", [os.path.join(killed_dir, "w-2027-01-02.bak")], wallet="w"), None)
        assert_equal(sorted(os.listdir(killed_dir)), [TEMPORARY_PREFIX + "being-written", "w-2027-01-02.bak"])
        os.remove(writing)
        assert_equal(node.rpc("restorewallet", ["killed_restore", self.first]), {"name": "killed_restore"})
        assert_equal([entry for entry in os.listdir(restored) if not entry.endswith("-journal")], ["wallet.dat"])
        node.rpc("unloadwallet", ["killed_restore"])

    def test_restore_reads_only_regular_files(self):
        node = self.node
        self.log("restorewallet from /dev/zero, a FIFO without a writer and a directory: refused at once, nothing left")
        fifo = os.path.join(self.backup_dir, "restore_fifo")
        os.mkfifo(fifo)
        before = sorted(os.listdir(self.wallet_dir))
        for source in ("/dev/zero", fifo, self.backup_dir):
            started = time.monotonic()
            assert_equal(node.rpc_error("restorewallet", ["z", source]), (-8, f"Backup file '{source}' is not a regular file."))
            seconds = time.monotonic() - started
            assert seconds < scaled(1), f"the refusal of {source} took {seconds:.2f} s"
            assert_equal(sorted(os.listdir(self.wallet_dir)), before)
        # The name is free at once.
        assert_equal(node.rpc("createwallet", ["z"])["name"], "z")
        node.rpc("unloadwallet", ["z"])

    def test_restore_from_a_loaded_wallet(self):
        node = self.node
        self.log("restorewallet from a loaded wallet's file, by its path, a link, a hard link or its journal: refused, and the wallet keeps its lock")
        data_file = os.path.join(self.wallet_dir, "w", "wallet.dat")
        link = os.path.join(self.backup_dir, "link_to_loaded.dat")
        os.symlink(data_file, link)
        hard_link = os.path.join(self.backup_dir, "hard_link_to_loaded.dat")
        os.link(data_file, hard_link)
        journal = data_file + "-journal"
        assert os.path.isfile(journal)

        def other_process_locks():
            """Whether another process gets the database: only once this one dropped its lock."""
            db = sqlite3.connect(data_file, timeout=0.1)
            try:
                db.execute("BEGIN EXCLUSIVE")
                db.rollback()
                return True
            except sqlite3.OperationalError:
                return False
            finally:
                db.close()
        assert not other_process_locks()
        before = sorted(os.listdir(self.wallet_dir))
        for source in (data_file, link, hard_link, journal):
            assert_equal(node.rpc_error("restorewallet", ["from_loaded", source]),
                         (-8, f"Backup file '{source}' is the database of a loaded wallet."))
            assert not other_process_locks(), f"the restore from {source} dropped the loaded wallet's lock"
            assert_equal(sorted(os.listdir(self.wallet_dir)), before)
        node.rpc("getnewaddress", wallet="w")
        # Once unloaded, the same file is an ordinary backup.
        node.rpc("unloadwallet", ["w"])
        assert_equal(node.rpc("restorewallet", ["from_loaded", hard_link]), {"name": "from_loaded"})
        node.rpc("unloadwallet", ["from_loaded"])
        os.remove(hard_link)
        node.rpc("loadwallet", ["w"])
        assert not other_process_locks()
        self.other_process_locks = other_process_locks

    def node_descriptors_of(self, path):
        """The node's descriptors that refer to the file at path."""
        fd_dir = f"/proc/{self.node.process.pid}/fd"
        found = []
        for fd in os.listdir(fd_dir):
            try:
                if os.path.samefile(os.path.join(fd_dir, fd), path):
                    found.append(fd)
            except OSError:  # closed meanwhile, or no file
                pass
        return found

    def test_load_during_a_restore_from_its_file(self):
        node = self.node
        self.log("loadwallet while restorewallet copies from that wallet's file: the restore's close keeps the loaded wallet's lock")
        data_file = os.path.join(self.wallet_dir, "w", "wallet.dat")
        restoring = os.path.join(self.wallet_dir, "from_loading", RESTORING)
        node.rpc("unloadwallet", ["w"])
        answers = {}

        def run():
            restorer = threading.Thread(target=lambda: answers.update(restore=node.call("restorewallet", ["from_loading", data_file], timeout=scaled(60))))
            restorer.start()
            # The copy is written and held in its sync: the restore still has the backup open.
            wait_until(lambda: os.path.exists(restoring) and os.path.getsize(restoring) == os.path.getsize(data_file), 60,
                       "the restore to sync its copy")
            node.rpc("loadwallet", ["w"])
            restorer.join(scaled(60))
        with_injection(node, restoring, "delay_enter=3000000", run, syscalls=SYNCS)
        assert_equal(answers, {"restore": {"name": "from_loading"}})
        assert not self.other_process_locks(), "the restore's close dropped the lock of the wallet loaded meanwhile"
        node.rpc("getnewaddress", wallet="w")
        node.rpc("unloadwallet", ["from_loading"])
        # The descriptor kept for the loaded wallet goes with it.
        node.rpc("unloadwallet", ["w"])
        assert_equal(self.node_descriptors_of(data_file), [])
        node.rpc("loadwallet", ["w"])

    def test_stop_during_a_long_restore(self):
        node = self.node
        self.log("stop during the copy of a large sparse backup ends the node")
        sparse = os.path.join(self.backup_dir, "sparse.dat")
        with open(sparse, "wb") as f:
            f.truncate(64 << 30)
        target = os.path.join(self.wallet_dir, "long")
        answers = {}

        def restore():
            try:
                answers["restore"] = node.call("restorewallet", ["long", sparse], timeout=scaled(120))
            except Exception as e:  # the stop may cut the answer off
                answers["restore"] = repr(e)
        restorer = threading.Thread(target=restore)
        restorer.start()

        def copied():
            if not os.path.isdir(target):
                return 0
            return sum(os.stat(os.path.join(target, entry)).st_size for entry in os.listdir(target))
        wait_until(lambda: copied() >= 16 << 20, 60, "the copy to be under way")
        at_stop = copied()
        code, seconds = node.stop(timeout=scaled(60))
        restorer.join(scaled(60))
        self.log(f"stop ended the node in {seconds:.2f} s, {at_stop >> 20} MiB into the copy; the restore answered {answers.get('restore')!r}")
        assert_equal(code, 0)
        assert not os.path.exists(target), f"the interrupted restore left {os.listdir(target)}"

    def wait_synced(self, wallet):
        tip = self.node.rpc("getbestblockhash")
        wait_until(lambda: self.node.rpc("getwalletinfo", wallet=wallet)["lastprocessedblock"]["hash"] == tip, 60,
                   f"{wallet} at the tip")

    def proof_and_raw(self, txid, block):
        return self.node.rpc("gettxoutproof", [[txid], block]), self.node.rpc("getrawtransaction", [txid, False, block])

    def test_pruned_funds(self):
        node = self.node
        self.log("importprunedfunds and removeprunedfunds")
        key = test_key(0)
        key_address = encode_witness_address(REGTEST_HRP, 0, key.key_hash)
        coin_block = node.generate(1, key_address)[0]
        node.generate(100)

        # A watch-only wallet whose scripts are born in the future: it follows the chain but skips
        # every block, as a wallet on a pruned node misses the blocks it never saw.
        node.rpc("createwallet", {"wallet_name": "pruned", "disable_private_keys": True, "blank": True})
        addr_a = node.rpc("getnewaddress", wallet="w")
        addr_b = node.rpc("getnewaddress", wallet="w")
        future = int(time.time()) + 10 ** 6
        requests = [{"desc": self.desc(f"addr({address})"), "timestamp": future} for address in (addr_a, addr_b)]
        assert all(result["success"] for result in node.rpc("importdescriptors", [requests], wallet="pruned"))

        # A mined coinbase paying the wallet.
        block_a = node.generate(1, addr_a)[0]
        cb_a = node.rpc("getblock", [block_a])["tx"][0]
        proof_a, raw_a = self.proof_and_raw(cb_a, block_a)
        self.wait_synced("pruned")
        assert_equal(self.txcount("pruned"), 0)

        # A transaction the wallet holds unconfirmed, then mined beside a coinbase.
        coinbase = node.rpc("getblock", [coin_block, 2])["tx"][0]
        value = round(coinbase["vout"][0]["value"] * 10 ** 8)
        script_b = bytes.fromhex(node.rpc("getaddressinfo", [addr_b], wallet="w")["scriptPubKey"])
        tx_b = signed_spend([(bytes.fromhex(coinbase["txid"])[::-1], 0, value, key)], [(value - 10_000, script_b)])
        raw_b = tx_b.serialize().hex()
        txid_b = node.rpc("sendrawtransaction", [raw_b])
        wait_until(lambda: self.txcount("pruned") == 1, 60, "the unconfirmed transaction in the wallet")
        block_b = node.generate(1)[0]
        assert_equal(node.rpc("getblock", [block_b])["tx"][1], txid_b)
        proof_b, _ = self.proof_and_raw(txid_b, block_b)
        self.wait_synced("pruned")

        self.check_import_refusals(proof_a, raw_a, raw_b)

        assert_equal(node.rpc("importprunedfunds", [raw_a, proof_a], wallet="pruned"), None)
        assert_equal(self.txcount("pruned"), 2)
        assert_equal(node.rpc("importprunedfunds", [raw_b, proof_b], wallet="pruned"), None)
        assert_equal(self.txcount("pruned"), 2)
        node.rpc("unloadwallet", ["pruned"])
        pruned_file = os.path.join(self.wallet_dir, "pruned", "wallet.dat")
        assert_equal(stored_tx_state(pruned_file, cb_a, raw_a), (block_a, 0))
        assert_equal(stored_tx_state(pruned_file, txid_b, raw_b), (block_b, 1))
        node.rpc("loadwallet", ["pruned"])
        assert_equal(self.txcount("pruned"), 2)

        self.log("removeprunedfunds")
        assert_equal(node.rpc("removeprunedfunds", [cb_a], wallet="pruned"), None)
        assert_equal(self.txcount("pruned"), 1)
        self.reload("pruned")
        assert_equal(self.txcount("pruned"), 1)
        assert_equal(node.rpc_error("removeprunedfunds", [cb_a], wallet="pruned"),
                     (-4, f"Transaction {cb_a} does not belong to this wallet"))
        assert_equal(node.rpc_error("removeprunedfunds", [cb_a[:63]], wallet="pruned"),
                     (-8, f"txid must be of length 64 (not 63, for '{cb_a[:63]}')"))
        assert_equal(self.txcount("pruned"), 1)

    def desc(self, text):
        return text + "#" + self.node.rpc("getdescriptorinfo", [text])["checksum"]

    def check_import_refusals(self, proof_a, raw_a, raw_b):
        node = self.node
        # A block on a side branch: replaced by a longer branch and then reconsidered.
        side = node.generate(1, encode_witness_address(REGTEST_HRP, 0, test_key(1).key_hash))[0]
        side_cb = node.rpc("getblock", [side])["tx"][0]
        side_raw = node.rpc("getrawtransaction", [side_cb, False, side])
        node.rpc("invalidateblock", [side])
        node.generate(2)
        node.rpc("reconsiderblock", [side])
        assert_equal(node.rpc("getblockheader", [side])["confirmations"], -1)
        side_proof = single_tx_proof(node.rpc("getblockheader", [side, False]), side_cb)
        self.wait_synced("pruned")

        # A header the node never saw: the proof's block with another time.
        header = bytearray(bytes.fromhex(proof_a[:160]))
        header[68:72] = struct.pack("<I", struct.unpack("<I", header[68:72])[0] + 1)
        unknown = header.hex() + proof_a[160:]
        # One byte of the first stored hash changed.
        hashes_at = 160 + 8 + 2
        flipped = proof_a[:hashes_at] + "%02x" % (int(proof_a[hashes_at:hashes_at + 2], 16) ^ 1) + proof_a[hashes_at + 2:]
        # A transaction paying nobody of the wallet's, in a valid proof of its own.
        other = node.generate(1)[0]
        other_cb = node.rpc("getblock", [other])["tx"][0]
        other_proof, other_raw = self.proof_and_raw(other_cb, other)
        self.wait_synced("pruned")

        cases = [
            (["00", proof_a], (-22, "TX decode failed. Make sure the tx has at least one input.")),
            ([raw_a, "zz"], (-8, "proof must be hexadecimal string (not 'zz')")),
            ([raw_a, proof_a[:100]], (-1, "SpanReader::read(): end of data")),
            ([raw_a, flipped], (-5, "Something wrong with merkleblock")),
            ([side_raw, side_proof], (-5, "Block not found in chain")),
            ([raw_a, unknown], (-5, "Block not found in chain")),
            ([raw_b, proof_a], (-5, "Transaction given doesn't exist in proof")),
            ([other_raw, other_proof], (-5, "No addresses in wallet correspond to included transaction")),
        ]
        count = self.txcount("pruned")
        for params, expected in cases:
            assert_equal(node.rpc_error("importprunedfunds", params, wallet="pruned"), expected, str(expected))
            assert_equal(self.txcount("pruned"), count)
        assert sha256d(bytes.fromhex(side_proof[:160]))[::-1].hex() == side


if __name__ == "__main__":
    WalletBackupTest().main()
