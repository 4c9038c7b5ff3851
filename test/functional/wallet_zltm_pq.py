#!/usr/bin/python3
"""The authority's registry transactions from the post-quantum height on: the key file's faults in
the order the builder checks them, then two real proofs (an approval, then a rotation of the
post-quantum key) that the pool takes and the mined blocks apply; afterwards the old key file no
longer matches the active key."""
import os
import time

from test_framework.bech32 import REGTEST_HRP, encode_witness_address
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal

SIGNATURE_SIZE = 29792
NOT_128 = "-minerauthoritypqkeyfile does not hold a 128-byte SLH-DSA-SHA2-256s secret key"
NO_MATCH = "-minerauthoritypqkeyfile does not match the active post-quantum authority key"


class ZLTMPostQuantumTest(FunctionalTest):
    def run_test(self):
        node = self.add_node()
        node.start_and_wait()
        node.rpc("createwallet", ["auth"])
        authority = node.rpc("getnewaddress", [], wallet="auth")
        key_path = os.path.join(self.tmpdir, "authority.key")
        other_path = os.path.join(self.tmpdir, "other.key")
        pubkey = node.rpc("createauthoritypqkey", [key_path])["pubkey"]
        new_pubkey = node.rpc("createauthoritypqkey", [other_path])["pubkey"]
        with open(key_path, encoding="ascii") as f:
            secret_hex = f.read().split()[0]
        with open(other_path, encoding="ascii") as f:
            other_hex = f.read().split()[0]
        assert_equal(node.stop()[0], 0)

        base = ["-fallbackfee=0.0001", "-wallet=auth", f"-testminerauthority={authority}", "-testzltmpqheight=0"]
        miner_key = bytes([0x4d] * 20)
        miner = encode_witness_address(REGTEST_HRP, 0, miner_key)

        # The rule is in force but no key is known: refused before the key file is looked at.
        node.start_and_wait(base)
        node.generate(1, authority)
        node.generate(100)
        assert_equal(node.rpc_error("approveminer", [miner]), (-1, "ZLTM-PQ is active but no post-quantum authority key is known"))
        assert_equal(node.stop()[0], 0)

        base.append(f"-testminerauthoritypqpubkey={pubkey}")
        node.start_and_wait(base)
        assert_equal(node.rpc_error("approveminer", [miner]),
                     (-4, "ZLTM-PQ is active: start the node with -minerauthoritypqkeyfile=<file> (see createauthoritypqkey)."))
        assert_equal(node.stop()[0], 0)

        # The file is read anew on every call, so one start serves every content.
        file_path = os.path.join(self.tmpdir, "given.key")
        node.start_and_wait(base + [f"-minerauthoritypqkeyfile={file_path}"])
        cases = [
            (None, (-4, "Cannot read -minerauthoritypqkeyfile")),
            ("", (-4, "Cannot read -minerauthoritypqkeyfile")),
            (" \n\t ", (-4, "Cannot read -minerauthoritypqkeyfile")),
            (secret_hex[:254] + "\n", (-4, NOT_128)),
            (secret_hex[:128] + " " + secret_hex[128:] + "\n", (-4, NOT_128)),
            (secret_hex[:255] + "g\n", (-4, NOT_128)),
            (secret_hex + "00\n", (-4, NOT_128)),
            (other_hex + "\n", (-4, NO_MATCH)),
        ]
        for content, expected in cases:
            if os.path.exists(file_path):
                os.remove(file_path)
            if content is not None:
                with open(file_path, "w", encoding="ascii") as f:
                    f.write(content)
            assert_equal(node.rpc_error("approveminer", [miner]), expected, f"key file {content!r}")
        assert_equal(node.rpc("getrawmempool"), [], "no failure left a transaction")

        # The first token counts; what follows it is ignored.
        with open(file_path, "w", encoding="ascii") as f:
            f.write("\n  " + secret_hex + "  trailing words\n")
        started = time.monotonic()
        txid = node.rpc("approveminer", [miner], timeout=120)["txid"]
        self.log(f"approveminer with the post-quantum proof took {time.monotonic() - started:.2f} s")
        self.check_proof(node, txid)
        node.generate(1)
        assert_equal(node.rpc("getminerinfo", [miner])["status"], "approved")

        rotated = node.rpc("rotateauthoritypqkey", [new_pubkey], timeout=120)
        assert_equal(list(rotated), ["txid"])
        self.check_proof(node, rotated["txid"])
        node.generate(1)
        assert_equal(node.rpc("getminerregistrystats")["pq_authority_pubkey"], new_pubkey)
        # A key file made before the rotation was mined.
        assert_equal(node.rpc_error("revokeminer", [miner]), (-4, NO_MATCH))
        assert_equal(node.stop()[0], 0)

    @staticmethod
    def check_proof(node, txid):
        """One ZLTQ output of version 1 with a real signature; the pool took the re-signed inputs."""
        assert_equal(node.rpc("getrawmempool"), [txid])
        tx = node.rpc("getrawtransaction", [txid, 1])
        proofs = [out["scriptPubKey"]["hex"] for out in tx["vout"] if bytes.fromhex(out["scriptPubKey"]["hex"])[4:8] == b"ZLTQ"]
        assert_equal(len(proofs), 1, "exactly one proof output")
        script = bytes.fromhex(proofs[0])
        assert_equal(len(script), 1 + 3 + 4 + 1 + SIGNATURE_SIZE)
        assert_equal(script[:4], bytes([0x6a, 0x4d]) + (4 + 1 + SIGNATURE_SIZE).to_bytes(2, "little"))
        assert_equal(script[8], 1, "version byte")
        signature = script[9:]
        if signature.count(0) == len(signature):
            raise TestFailure("the placeholder's zero bytes reached the pool")


if __name__ == "__main__":
    ZLTMPostQuantumTest().main()
