#!/usr/bin/python3
"""A link another user made is never followed to a wallet. The node runs as root on a shared
-walletdir of mode 1777 with the kernel's own protected-links rule switched off
(fs.protected_symlinks=0, restored at the end): uid 65534 makes "victim" a link to an empty folder
of root's, then to the operator's wallet "savings". createwallet and loadwallet of "victim" are
refused with the reason and nothing is written where the link leads. Then, while that user renames
two links over "victim" in a loop (to "savings", and to a 0777 folder of its own that holds a
wallet of its own), 300 loads never load either wallet, and 200 creates never make a file of the
node's in that user's folder. On a -walletdir of root's that the other user's group may write (which
is accepted), while that user exchanges its link to "savings" with the operator's wallet "victim" in
a loop, 300 loads of "victim" never load "savings". The same user's link in the shared folder is
refused on the way to every folder the node is given: -walletdir, -datadir, -blocksdir and
the folders of -settings, -rpccookiefile, -debuglogfile and -pid end the start, and
backupwallet and dumptxoutset write nothing where it leads; zeltar-cli given that -datadir ends
before it sends anything where that user's configuration file says, and a configuration file through
it, named by -conf or includeconf=, is read by neither. Needs root."""
import ctypes
import os
import shutil
import signal
import socket
import time

from test_framework.cli import run_cli
from test_framework.other_user import OTHER_UID, as_other_user, become_other_user
from test_framework.test_case import FunctionalTest
from test_framework.node import RPCError
from test_framework.util import assert_equal, assert_in, free_port, scaled

PROTECTED_SYMLINKS = "/proc/sys/fs/protected_symlinks"


def start_swapping(link, targets):
    """A child as the other user that renames links to each target over link, round after round, until killed."""
    pid = os.fork()
    if pid == 0:
        try:
            become_other_user()
            parent = os.path.dirname(link)
            while True:
                for i, target in enumerate(targets):
                    temporary = os.path.join(parent, f".swap{i}")
                    try:
                        os.unlink(temporary)
                    except FileNotFoundError:
                        pass
                    os.symlink(target, temporary)
                    os.rename(temporary, link)
        finally:
            os._exit(1)
    return pid


def start_exchanging(first, second):
    """A child as the other user that exchanges the two names atomically, round after round, until killed."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    pid = os.fork()
    if pid == 0:
        try:
            become_other_user()
            while True:
                libc.renameat2(at_fdcwd, first.encode(), at_fdcwd, second.encode(), rename_exchange)
        finally:
            os._exit(1)
    return pid


def stop_swapping(pid):
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


class WalletForeignLinksTest(FunctionalTest):
    def run_test(self):
        if os.geteuid() != 0:
            self.log("skipped: only root can act as a second user (uid 65534)")
            return
        saved = None
        try:
            with open(PROTECTED_SYMLINKS) as f:
                saved = f.read().strip()
            with open(PROTECTED_SYMLINKS, "w") as f:
                f.write("0")
        except OSError as e:
            self.log(f"fs.protected_symlinks left as it is ({saved}): {e}; the node's own rule is tested under the kernel's")
            saved = None
        try:
            self.run_cases()
        finally:
            if saved is not None:
                with open(PROTECTED_SYMLINKS, "w") as f:
                    f.write(saved)

    def attempt(self, method, params):
        try:
            return True, self.node.call(method, params, timeout=30.0)
        except RPCError as e:
            return False, e.message

    def start_with_savings(self, wallet_dir):
        """A node on wallet_dir with the operator's wallet "savings" made and unloaded; the node and an address of it."""
        self.node = node = self.add_node([f"-walletdir={wallet_dir}"])
        node.start_and_wait()
        node.rpc("createwallet", ["savings"])
        address = node.rpc("getnewaddress", wallet="savings")
        node.rpc("unloadwallet", ["savings"])
        return node, address

    def run_cases(self):
        os.chmod(self.tmpdir, 0o711)
        wallet_dir = os.path.join(self.tmpdir, "shared")
        os.mkdir(wallet_dir)
        os.chmod(wallet_dir, 0o1777)
        node, savings_address = self.start_with_savings(wallet_dir)
        savings = os.path.join(wallet_dir, "savings")

        # The other user's own wallet in its own 0777 folder: made by the node elsewhere, handed over.
        node.rpc("createwallet", ["template"])
        theirs_address = node.rpc("getnewaddress", wallet="template")
        node.rpc("unloadwallet", ["template"])
        theirs = os.path.join(self.tmpdir, "theirs")
        os.mkdir(theirs)
        shutil.move(os.path.join(wallet_dir, "template", "wallet.dat"), os.path.join(theirs, "wallet.dat"))
        shutil.rmtree(os.path.join(wallet_dir, "template"))
        os.chmod(theirs, 0o777)
        os.chown(theirs, OTHER_UID, OTHER_UID)
        os.chown(os.path.join(theirs, "wallet.dat"), OTHER_UID, OTHER_UID)

        empty = os.path.join(self.tmpdir, "empty")
        os.mkdir(empty, 0o700)
        victim = os.path.join(wallet_dir, "victim")
        reason = f"The link '{victim}' belongs to another user"

        self.log("the other user's link to an empty folder of root's: createwallet refused, nothing made there")
        as_other_user(lambda: os.symlink(empty, victim))
        code, message = node.rpc_error("createwallet", ["victim"])
        assert_equal(code, -4)
        assert_in(reason, message)
        assert_equal(os.listdir(empty), [])

        self.log("the same link repointed to the operator's savings: loadwallet refused")
        def repoint():
            os.unlink(victim)
            os.symlink(savings, victim)
        as_other_user(repoint)
        code, message = node.rpc_error("loadwallet", ["victim"])
        assert_equal(code, -4)
        assert_in(reason, message)
        assert "victim" not in node.rpc("listwallets")

        self.log("the same link named at the start: the start ends with the reason, and is not told to take the link over")
        assert_equal(node.stop()[0], 0)
        code, _, err = node.run_to_exit(["-wallet=victim"])
        assert_equal(code, 1)
        assert_in(reason, err)
        # Given to root, the link would lead to the operator's savings under its name.
        assert "chown" not in err, err
        node.start_and_wait()

        rounds = 300
        self.log(f"{rounds} loads while the other user swaps links to savings and to its own wallet over the name")
        swapper = start_swapping(victim, [savings, theirs])
        loaded = []
        reasons = set()
        start = time.monotonic()
        try:
            for _ in range(rounds):
                ok, answer = self.attempt("loadwallet", ["victim"])
                if ok:
                    addresses = [a for a in (savings_address, theirs_address)
                                 if node.rpc("getaddressinfo", [a], wallet="victim")["ismine"]]
                    loaded.append(addresses)
                    node.rpc("unloadwallet", ["victim"])
                else:
                    reasons.add(answer)
        finally:
            stop_swapping(swapper)
        self.log(f"{len(loaded)} of {rounds} loads took a wallet ({time.monotonic() - start:.1f} s); refused with {sorted(reasons)}")
        assert_equal(loaded, [])

        rounds = 200
        self.log(f"{rounds} creates while the other user swaps links to its own folder and to root's empty one over the name")
        swapper = start_swapping(victim, [theirs, empty])
        created = 0
        start = time.monotonic()
        try:
            for _ in range(rounds):
                ok, _ = self.attempt("createwallet", ["victim"])
                if ok:
                    created += 1
                    node.rpc("unloadwallet", ["victim"])
        finally:
            stop_swapping(swapper)
        made_there = [name for name in os.listdir(theirs) if os.lstat(os.path.join(theirs, name)).st_uid != OTHER_UID]
        self.log(f"{created} of {rounds} creates succeeded, {len(made_there)} files of the node in the other user's folder ({time.monotonic() - start:.1f} s)")
        assert_equal((created, made_there, os.listdir(empty)), (0, [], []))
        assert_equal(node.rpc("loadwallet", ["savings"])["name"], "savings")
        assert_equal(node.stop()[0], 0)
        self.run_exchange_case()
        self.run_given_folders_case()

    def run_exchange_case(self):
        wallet_dir = os.path.join(self.tmpdir, "group")
        os.mkdir(wallet_dir)
        os.chown(wallet_dir, 0, OTHER_UID)
        os.chmod(wallet_dir, 0o775)
        safe = os.path.join(self.tmpdir, "safe")
        os.mkdir(safe, 0o700)
        node, savings_address = self.start_with_savings(wallet_dir)
        savings = os.path.join(safe, "savings")
        os.rename(os.path.join(wallet_dir, "savings"), savings)
        node.rpc("createwallet", ["victim"])
        node.rpc("unloadwallet", ["victim"])
        link = os.path.join(wallet_dir, ".l")
        as_other_user(lambda: os.symlink(savings, link))
        _, message = node.rpc_error("loadwallet", [".l"])
        assert_in(f"The link '{link}' belongs to another user", message)

        rounds, bound = 300, 120.0
        self.log(f"{rounds} loads of victim (at most {bound:.0f} s) while the other user exchanges its link to savings with it")
        exchanger = start_exchanging(link, os.path.join(wallet_dir, "victim"))
        loads = savings_loads = 0
        reasons = set()
        start = time.monotonic()
        try:
            for _ in range(rounds):
                if time.monotonic() - start > bound:
                    break
                ok, answer = self.attempt("loadwallet", ["victim"])
                if not ok:
                    reasons.add(answer)
                    continue
                loads += 1
                if node.rpc("getaddressinfo", [savings_address], wallet="victim")["ismine"]:
                    savings_loads += 1
                node.rpc("unloadwallet", ["victim"])
        finally:
            stop_swapping(exchanger)
        self.log(f"{loads} loads took a wallet, {savings_loads} of them savings ({time.monotonic() - start:.1f} s); refused with {sorted(reasons)}")
        assert_equal(savings_loads, 0)
        assert_equal(node.stop()[0], 0)

    def run_given_folders_case(self):
        """The other user's link on the way to a folder the node is given: -walletdir and -datadir at
        the start, the destination folder of backupwallet and dumptxoutset."""
        shared = os.path.join(self.tmpdir, "given")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        # The operator's own wallet directory, with the operator's "main" in it.
        operators = os.path.join(self.tmpdir, "operators")
        os.mkdir(operators, 0o700)
        node = self.add_node([f"-walletdir={operators}"])
        node.start_and_wait()
        node.rpc("createwallet", ["main"])
        node.generate(1)

        theirs = os.path.join(self.tmpdir, "theirs-given")
        os.mkdir(theirs)
        os.chmod(theirs, 0o777)
        os.chown(theirs, OTHER_UID, OTHER_UID)
        link = os.path.join(shared, "bk")
        as_other_user(lambda: os.symlink(theirs, link))
        reason = f"The link '{link}' belongs to another user"

        self.log("backupwallet and dumptxoutset into a folder through the link: refused, nothing written there")
        for method, params, wallet in [("backupwallet", [os.path.join(link, "s-copy.dat")], "main"),
                                       ("backupwallet", [link], "main"),
                                       ("dumptxoutset", [os.path.join(link, "utxo.dat"), "latest"], None)]:
            _, message = node.rpc_error(method, params, wallet=wallet)
            assert_in(reason, message)
            assert_equal(os.listdir(theirs), [], f"written by {method} {params}")
        node.rpc("backupwallet", [os.path.join(operators, "s-copy.dat")], wallet="main")
        assert_equal(node.stop()[0], 0)

        self.log("-walletdir, -datadir and -blocksdir through the link: the start ends with the reason, nothing made there")
        os.rmdir(theirs)
        os.mkdir(theirs)
        os.chmod(theirs, 0o777)
        os.chown(theirs, OTHER_UID, OTHER_UID)
        for option in ["-walletdir", "-datadir", "-blocksdir"]:
            code, _, err = node.run_to_exit([f"{option}={link}"])
            assert_equal(code, 1, f"{option} through the link: {err}")
            assert_in(reason, err)
            assert_equal(os.listdir(theirs), [], f"made there with {option}")
        # The settings file, which lists the wallets to load, and the files the node writes where it
        # is told (its cookie among them) are never made in that user's folder.
        for option in ["-settings", "-rpccookiefile", "-debuglogfile", "-pid"]:
            code, _, err = node.run_to_exit([f"{option}={os.path.join(link, 'made.file')}"], timeout=scaled(20))
            assert_equal(code, 1, f"{option} through the link: {err}")
            assert_in(reason, err)
            assert_equal(os.listdir(theirs), [], f"made there with {option}")

        self.log("zeltar-cli through the link: refused before that user's configuration chooses where the passphrase goes")
        port = free_port()
        def plant():
            with open(os.path.join(theirs, "zeltar.conf"), "w") as f:
                f.write(f"[regtest]\nrpcport={port}\n")
            os.mkdir(os.path.join(theirs, "regtest"))
            with open(os.path.join(theirs, "regtest", ".cookie"), "w") as f:
                f.write("__cookie__:theirs\n")
        as_other_user(plant)
        with socket.create_server(("127.0.0.1", port)) as listener:
            listener.setblocking(False)
            code, _, err = run_cli(self.cli_binary, ["-regtest", f"-datadir={link}", "-rpcclienttimeout=5", "walletpassphrase", "secret", "60"], timeout=30.0)
            assert_equal(code, 1, err)
            assert_in(reason, err)
            try:
                listener.accept()[0].close()
                raise AssertionError("zeltar-cli connected where the other user's file said")
            except BlockingIOError:
                pass
        for name in ["zeltar.conf", os.path.join("regtest", ".cookie")]:
            os.remove(os.path.join(theirs, name))
        os.rmdir(os.path.join(theirs, "regtest"))

        self.log("a configuration file through the link, as -conf or included: never read, by the node or zeltar-cli")
        planted = os.path.join(link, "planted.conf")
        def plant_conf():
            # A line no reader accepts: any start that reads the file ends with its parse error.
            with open(os.path.join(theirs, "planted.conf"), "w") as f:
                f.write("read by the operator's program\n")
        as_other_user(plant_conf)
        including = os.path.join(self.tmpdir, "including.conf")
        with open(including, "w") as f:
            f.write(f"includeconf={planted}\n")
        for conf in [planted, including]:
            code, _, err = node.run_to_exit([f"-conf={conf}"])
            assert_equal(code, 1, f"node with -conf={conf}: {err}")
            assert_in(reason, err)
            code, _, err = run_cli(self.cli_binary, ["-regtest", f"-datadir={operators}", f"-conf={conf}", "getblockcount"], timeout=30.0)
            assert_equal(code, 1, f"zeltar-cli with -conf={conf}: {err}")
            assert_in(reason, err)
        os.remove(os.path.join(theirs, "planted.conf"))
        # A link of the operator's own to the same folder is followed as before.
        own = os.path.join(shared, "own")
        os.symlink(operators, own)
        node.start_and_wait([f"-walletdir={own}", "-wallet=main"])
        assert_equal(node.rpc("listwallets"), ["main"])
        assert_equal(node.stop()[0], 0)


if __name__ == "__main__":
    WalletForeignLinksTest().main()
