#!/usr/bin/python3
"""The authority's on-chain registry commands below the post-quantum height, end to end: the wallet
that holds the authority's key funds and signs the registry transaction, the pool takes it and the
mined block applies it. Also: coins on either key-hash script of the authority's key, wallets that
are locked or hold no authority coin, a coin already spent by a refused transaction, the main
network's prefix on the authority text, authority texts that are no key hash, a pool that refuses
the transaction, a funding failure and a node without wallet support."""
import re
import time

from test_framework.bech32 import OP_TRUE_ADDRESS, REGTEST_HRP, encode_witness_address
from test_framework.p2wpkh import hash160
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in

NO_WALLET = ("No unlocked wallet with authority address UTXOs found. Load the authority wallet (with private key for {}) "
             "and ensure it has ZLT for fees.")
# Regtest wallets need a fee rate without estimates.
BASE_ARGS = ["-fallbackfee=0.0001", "-txindex", "-wallet=locked", "-wallet=other", "-wallet=auth"]


def zltm_script_hex(op, key_hash):
    payload = b"ZLTM" + bytes([op]) + key_hash
    return "6a" + bytes([len(payload)]).hex() + payload.hex()


class ZLTMRegistryTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        node.rpc("createwallet", ["locked", False, False, "secret"])
        node.rpc("createwallet", ["other"])
        node.rpc("createwallet", ["auth"])
        authority = node.rpc("getnewaddress", [], wallet="auth")
        info = node.rpc("getaddressinfo", [authority], wallet="auth")
        key_hash = hash160(bytes.fromhex(info["pubkey"]))
        assert_equal(authority, encode_witness_address(REGTEST_HRP, 0, key_hash), "the authority is a P2WPKH address")
        # The same key on the P2PKH script, so the only authority coin is not on the form the authority is written in.
        legacy_desc = self.single_key_descriptor(node, info, "pkh")
        assert_equal(node.rpc("importdescriptors", [[{"desc": legacy_desc, "timestamp": "now"}]], wallet="auth")[0]["success"], True)
        legacy = node.rpc("deriveaddresses", [legacy_desc])[0]
        # A wallet holding coins of its own that are no authority coins.
        other_address = node.rpc("getnewaddress", [], wallet="other")
        node.generate(1, legacy)
        node.generate(1, other_address)
        node.generate(100)
        assert_equal(node.stop()[0], 0)

        node.start_and_wait(BASE_ARGS + [f"-testminerauthority={authority}"])
        miner_key = bytes([0x4d] * 20)
        miner = encode_witness_address(REGTEST_HRP, 0, miner_key)
        counts = self.tx_counts(node)
        started = time.monotonic()
        result = node.rpc("approveminer", [miner])
        self.log(f"approveminer below the post-quantum height took {time.monotonic() - started:.3f} s")
        assert_equal(list(result), ["address", "status", "txid", "note"])
        assert_equal(result["address"], miner)
        assert_equal(result["status"], "pending_onchain")
        assert_equal(result["note"], "Registry will be updated on all nodes when this tx is mined in a block.")
        txid = result["txid"]
        tx = node.rpc("getrawtransaction", [txid, 1])
        # The wallet puts the change at a random place; the registry output is the first of the recipients.
        scripts = [out["scriptPubKey"]["hex"] for out in tx["vout"]]
        assert_equal(len(scripts), 2, "no proof output below the post-quantum height")
        registry_index = scripts.index(zltm_script_hex(1, miner_key))
        assert_equal(tx["vout"][registry_index]["value"], 0)
        spent = [node.rpc("getrawtransaction", [vin["txid"], 1])["vout"][vin["vout"]]["scriptPubKey"]["hex"] for vin in tx["vin"]]
        assert_in("76a914" + key_hash.hex() + "88ac", spent, "the P2PKH authority coin is spent")
        assert_equal(scripts[1 - registry_index], "0014" + key_hash.hex(), "the change goes to the authority as written")
        after = self.tx_counts(node)
        assert_equal(after["auth"], counts["auth"] + 1)
        assert_equal((after["locked"], after["other"]), (counts["locked"], counts["other"]), "locked and coinless wallets are passed over")
        assert_in(txid, node.rpc("getrawmempool"))
        self.mine_and_expect(node, miner, "approved")

        suspended = node.rpc("suspendminer", [miner, 4_000_000_000])
        assert_equal(list(suspended), ["address", "status", "suspended_until", "txid"])
        assert_equal(suspended["suspended_until"], 4_000_000_000)
        self.mine_and_expect(node, miner, "suspended")
        renewed = node.rpc("renewminer", [miner, -1])
        assert_equal(list(renewed), ["address", "expires_at", "txid"])
        assert_equal(renewed["expires_at"], -1)
        node.generate(1)
        revoked = node.rpc("revokeminer", [miner])
        assert_equal(revoked["note"], "Revocation will take effect on all nodes when this tx is mined.")
        self.mine_and_expect(node, miner, "revoked")

        # A fee above -maxtxfee: the wallet's own text after the builder's.
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(BASE_ARGS + [f"-testminerauthority={authority}", "-maxtxfee=0.00001"])
        code, message = node.rpc_error("approveminer", [miner])
        assert_equal(code, -4)
        if not message.startswith("Building the ZLTM transaction failed: Fee exceeds maximum"):
            raise TestFailure(f"unexpected funding failure: {message!r}")

        # A pool that refuses the registry output by its own rule: the answer is the pool's reason,
        # the refused transaction is given up and its authority coin counts again.
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(BASE_ARGS + [f"-testminerauthority={authority}", "-datacarriersize=10"])
        counts = self.tx_counts(node)
        assert_equal(node.rpc_error("approveminer", [miner]), (-26, "datacarrier"))
        assert_equal(node.rpc("getrawmempool"), [])
        assert_equal(node.rpc_error("approveminer", [miner]), (-26, "datacarrier"), "the authority coin free again")
        assert self.tx_counts(node)["auth"] > counts["auth"], "the wallet lists what it refused"

        # Without broadcasting the pool never takes it: the answer says so, and the record is given up,
        # so a later start that broadcasts does not offer what the caller was told failed.
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(BASE_ARGS + [f"-testminerauthority={authority}", "-walletbroadcast=0"])
        code, message = node.rpc_error("approveminer", [miner])
        assert_equal(code, -26)
        if not re.fullmatch(r"ZLTM transaction [0-9a-f]{64} was not accepted to the mempool \(see debug\.log\)", message):
            raise TestFailure(f"unexpected refusal: {message!r}")
        refused = message.split()[2]
        listed = [entry for entry in node.rpc("listtransactions", ["*", 1000], wallet="auth") if entry["txid"] == refused]
        assert any(entry.get("abandoned") is True for entry in listed), listed
        assert_equal(node.rpc("getrawmempool"), [])

        # The main network's prefix, as the test networks' built-in authorities carry it: the coins of
        # the key hash count and the mined operation applies; nothing refused comes back.
        main_text = encode_witness_address("zt", 0, key_hash)
        assert_equal(node.stop()[0], 0)
        node.start_and_wait(BASE_ARGS + [f"-testminerauthority={main_text}"])
        second_key = bytes([0x5e] * 20)
        second = encode_witness_address(REGTEST_HRP, 0, second_key)
        txid = node.rpc("approveminer", [second])["txid"]
        assert_equal(node.rpc("getrawmempool"), [txid], "only the new registry transaction pooled")
        self.mine_and_expect(node, second, "approved")

        # Authority texts that are no key hash: nothing is built although "other" can pay.
        for text in ["x", OP_TRUE_ADDRESS, encode_witness_address(REGTEST_HRP, 1, bytes([0x11] * 32))]:
            assert_equal(node.stop()[0], 0)
            node.start_and_wait(BASE_ARGS + [f"-testminerauthority={text}"])
            counts = self.tx_counts(node)
            for method, params in [("approveminer", [miner]), ("revokeminer", [miner]), ("suspendminer", [miner, 4_000_000_000]),
                                   ("renewminer", [miner, 0]), ("rotateauthority", [miner])]:
                assert_equal(node.rpc_error(method, params), (-4, NO_WALLET.format(text)), f"{method} with {text}")
            assert_equal(self.tx_counts(node), counts, "no transaction stored")
            assert_equal(node.rpc("getrawmempool"), [], "nothing broadcast")

        assert_equal(node.stop()[0], 0)
        node.start_and_wait(["-disablewallet", f"-testminerauthority={authority}"])
        assert_equal(node.rpc_error("approveminer", [miner]), (-4, "No wallet loader — start zeltar-qt with wallet support"))
        assert_equal(node.stop()[0], 0)

    @staticmethod
    def single_key_descriptor(node, info, kind):
        """The private descriptor of the address's key alone, wrapped as kind, with its checksum."""
        index = info["hdkeypath"].split("/")[-1]
        for entry in node.rpc("listdescriptors", [True], wallet="auth")["descriptors"]:
            text = entry["desc"].split("#")[0]
            if text.startswith("wpkh(") and text.endswith("/0/*)"):
                single = kind + "(" + text[len("wpkh("):-len("/0/*)")] + f"/0/{index})"
                return single + "#" + node.rpc("getdescriptorinfo", [single])["checksum"]
        raise TestFailure("no receiving P2WPKH descriptor")

    @staticmethod
    def tx_counts(node):
        return {name: node.rpc("getwalletinfo", wallet=name)["txcount"] for name in ["locked", "other", "auth"]}

    @staticmethod
    def mine_and_expect(node, miner, status):
        node.generate(1)
        assert_equal(node.rpc("getrawmempool"), [], "the registry transaction is mined")
        assert_equal(node.rpc("getminerinfo", [miner])["status"], status)


if __name__ == "__main__":
    ZLTMRegistryTest().main()
