#!/usr/bin/python3
"""The passphrase methods and signmessage on SQLite wallets of a regtest node: encryptwallet's answer
and state, the unlock with its "unlocked_until", a passphrase change that holds across a restart,
the refusals as the wire sees them, signatures that verifymessage accepts for both single-key
addresses of a key, and no trace of the passphrase in debug.log (-debug=rpc) or the wallet file."""
import os
import sqlite3
import time

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal

PASSPHRASE = "correct horse 7"
ENCRYPTED = ("wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new backup "
             "with the backupwallet RPC.")
WRONG = (-14, "Error: The wallet passphrase entered was incorrect.")
NOT_KEY = (-3, "Address does not refer to key")
MINER_WIF = "cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA"


class WalletEncryptionTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.node = self.add_node(["-rpcdoccheck", f"-walletdir={self.wallet_dir}", "-debug=rpc"])
        self.node.start_and_wait()
        self.test_encrypt_and_unlock()
        self.test_passphrase_change()
        self.test_signmessage()
        self.test_damaged_derivation_rounds()
        self.test_no_secret_in_the_clear()

    def locked(self, wallet):
        address = self.node.rpc("getnewaddress", ["", "bech32"], wallet=wallet)
        try:
            self.node.rpc("signmessage", [address, "probe"], wallet=wallet)
            return False
        except Exception as e:
            if getattr(e, "code", None) == -13:
                return True
            raise

    def test_encrypt_and_unlock(self):
        node = self.node
        node.rpc("createwallet", ["w"])
        assert_equal(node.rpc_error("walletpassphrase", [PASSPHRASE, 60], wallet="w"),
                     (-15, "Error: running with an unencrypted wallet, but walletpassphrase was called."))
        assert_equal(node.rpc_error("walletlock", [], wallet="w"),
                     (-15, "Error: running with an unencrypted wallet, but walletlock was called."))
        assert_equal(node.rpc_error("encryptwallet", [""], wallet="w"), (-8, "passphrase cannot be empty"))
        before = [d["desc"] for d in node.rpc("listdescriptors", wallet="w")["descriptors"] if d["active"]]
        assert_equal(node.rpc("encryptwallet", [PASSPHRASE], wallet="w"), ENCRYPTED)
        assert_equal(len(ENCRYPTED), 136)
        after = [d["desc"] for d in node.rpc("listdescriptors", wallet="w")["descriptors"] if d["active"]]
        assert_equal((len(after), set(before) & set(after)), (len(before), set()))
        assert self.locked("w")
        assert_equal(node.rpc_error("encryptwallet", [PASSPHRASE], wallet="w"),
                     (-15, "Error: running with an encrypted wallet, but encryptwallet was called."))
        node.rpc("createwallet", {"wallet_name": "watch", "disable_private_keys": True})
        assert_equal(node.rpc_error("encryptwallet", ["x"], wallet="watch"),
                     (-16, "Error: wallet does not contain private keys, nothing to encrypt."))

        assert_equal(node.rpc_error("walletpassphrase", ["nope", 60], wallet="w"), WRONG)
        assert_equal(node.rpc_error("walletpassphrase", [PASSPHRASE, -1], wallet="w"), (-8, "Timeout cannot be negative."))
        assert_equal(node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet="w"), None)
        assert not self.locked("w")
        until = node.rpc("getwalletinfo", wallet="w")["unlocked_until"]
        assert until > 0, until
        assert_equal(node.rpc("walletlock", [], wallet="w"), None)
        assert self.locked("w")
        assert_equal(node.rpc("getwalletinfo", wallet="w")["unlocked_until"], 0)
        assert_equal(node.rpc("walletlock", [], wallet="w"), None)

    def test_passphrase_change(self):
        node = self.node
        assert_equal(node.rpc("walletpassphrasechange", [PASSPHRASE, "second pass"], wallet="w"), None)
        assert self.locked("w")
        assert_equal(node.rpc_error("walletpassphrase", [PASSPHRASE, 60], wallet="w"), WRONG)
        node.rpc("walletpassphrase", ["second pass", 600], wallet="w")
        assert_equal(node.rpc("walletpassphrasechange", ["second pass", PASSPHRASE], wallet="w"), None)
        assert not self.locked("w")
        assert_equal(node.rpc_error("walletpassphrasechange", ["", "x"], wallet="w"), (-8, "passphrase cannot be empty"))
        # A wrong old passphrase on an unlocked wallet leaves it locked.
        assert_equal(node.rpc_error("walletpassphrasechange", ["wrong", "x"], wallet="w"), WRONG)
        assert self.locked("w")
        node.rpc("walletpassphrasechange", [PASSPHRASE, "third pass"], wallet="w")

        # The new passphrase is the stored one.
        assert_equal(node.stop()[0], 0)
        node.start_and_wait()
        node.rpc("loadwallet", ["w"])
        assert_equal(node.rpc_error("walletpassphrase", [PASSPHRASE, 60], wallet="w"), WRONG)
        node.rpc("walletpassphrase", ["third pass", 600], wallet="w")
        assert not self.locked("w")
        node.rpc("walletpassphrasechange", ["third pass", PASSPHRASE], wallet="w")
        node.rpc("walletlock", [], wallet="w")

    def test_signmessage(self):
        node = self.node
        node.rpc("createwallet", ["s"])
        node.rpc("createwallet", ["t"])
        witness = node.rpc("getnewaddress", ["", "bech32"], wallet="s")
        key_hash = node.rpc("validateaddress", [witness])["scriptPubKey"][4:]
        legacy_same_key = node.rpc("decodescript", ["76a914" + key_hash + "88ac"])["address"]
        for message in ("hello", ""):
            signature = node.rpc("signmessage", [witness, message], wallet="s")
            assert_equal(len(signature), 88)
            for address in (witness, legacy_same_key):
                assert_equal(node.rpc("verifymessage", [address, signature, message]), True, address)

        desc = node.rpc("getdescriptorinfo", [f"wsh(pk({MINER_WIF}))"])["checksum"]
        imported = node.rpc("importdescriptors", [[{"desc": f"wsh(pk({MINER_WIF}))#{desc}", "timestamp": "now"}]], wallet="s")
        assert_equal(imported[0]["success"], True)
        script_hash = node.rpc("deriveaddresses", [f"wsh(pk({MINER_WIF}))#{desc}"])[0]
        for address in (node.rpc("getnewaddress", ["", "p2sh-segwit"], wallet="s"), script_hash,
                        node.rpc("getnewaddress", ["", "bech32m"], wallet="s")):
            assert_equal(node.rpc("getaddressinfo", [address], wallet="s")["ismine"], True, address)
            assert_equal(node.rpc_error("signmessage", [address, "m"], wallet="s"), NOT_KEY, address)
        assert_equal(node.rpc_error("signmessage", ["nonsense", "m"], wallet="s"), (-5, "Invalid address"))
        foreign = node.rpc("getnewaddress", ["", "legacy"], wallet="t")
        assert_equal(node.rpc_error("signmessage", [foreign, "m"], wallet="s"), (-4, "Private key not available"))
        # A locked wallet refuses before the address is looked at.
        assert_equal(node.rpc_error("signmessage", ["nonsense", "m"], wallet="w"),
                     (-13, "Error: Please enter the wallet passphrase with walletpassphrase first."))

    def test_damaged_derivation_rounds(self):
        """One byte of the master key record's round count (17 million rounds, or 4.3 billion) makes
        the record unusable: the load says so and the unlock (also the change of passphrase) refuses at
        once with the reason."""
        node = self.node
        node.rpc("createwallet", ["rounds", False, False, PASSPHRASE])
        node.rpc("unloadwallet", ["rounds"])
        path = os.path.join(self.wallet_dir, "rounds", "wallet.dat")
        db = sqlite3.connect(path)
        prefix = bytes([len(b"mkey")]) + b"mkey"
        (key, value), = [(bytes(k), bytes(v)) for k, v in db.execute("SELECT key, value FROM main") if bytes(k).startswith(prefix)]
        db.close()
        # The encrypted key and the salt with their sizes, then the method: the count follows.
        offset = 1 + value[0]
        offset += 1 + value[offset] + 4
        rounds = int.from_bytes(value[offset:offset + 4], "little")
        assert 0 < rounds < 1 << 24, rounds
        for damaged_rounds in (rounds | 1 << 24, rounds | 0xff << 24):
            self.log(f"a master key record asking for {damaged_rounds} derivation rounds")
            damaged = value[:offset] + damaged_rounds.to_bytes(4, "little") + value[offset + 4:]
            db = sqlite3.connect(path)
            db.execute("UPDATE main SET value = ? WHERE key = ?", (damaged, key))
            db.commit()
            db.close()
            reason = (f"The wallet's master key record 1 asks for {damaged_rounds} passphrase derivation rounds, far above the 10000000 "
                      "this software writes: the record is damaged and is not used")
            assert_equal(node.rpc("loadwallet", ["rounds"]).get("warnings", []), [reason])
            start = time.monotonic()
            assert_equal(node.rpc_error("walletpassphrase", [PASSPHRASE, 60], wallet="rounds"), (-4, "Error: " + reason))
            # The change of passphrase unlocks first: the same record, the same reason.
            assert_equal(node.rpc_error("walletpassphrasechange", [PASSPHRASE, "other"], wallet="rounds"), (-4, "Error: " + reason))
            assert time.monotonic() - start < 30
            node.rpc("unloadwallet", ["rounds"])
        db = sqlite3.connect(path)
        db.execute("UPDATE main SET value = ? WHERE key = ?", (value, key))
        db.commit()
        db.close()
        node.rpc("loadwallet", ["rounds"])
        node.rpc("walletpassphrase", [PASSPHRASE, 60], wallet="rounds")
        node.rpc("unloadwallet", ["rounds"])

    def test_no_secret_in_the_clear(self):
        node = self.node
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet="w")
        node.rpc("walletlock", [], wallet="w")
        assert_equal(node.stop()[0], 0)
        assert PASSPHRASE not in node.log_text()
        for root, _, files in os.walk(self.wallet_dir):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    assert PASSPHRASE.encode() not in f.read(), name


if __name__ == "__main__":
    WalletEncryptionTest().main()
