#!/usr/bin/python3
"""createsiteanchortx on SQLite wallets of a regtest node: the refusals in their order, the built
anchor (payload, first input, change, fee) read back by resolvezltsite once mined, public and
private, the owner chosen without from_address, and the passphrase that unlocks for one call only,
with no trace of it in debug.log or the wallet file. Wallet coins of exact amounts are paid from
coinbases of the public test key of secret 1, signed with signrawtransactionwithkey."""
import os

from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in

WIF = "cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA"
MINER = "ztrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kwwjp8g"
MINER_SCRIPT = "0014751e76e8199196d454941c45d1b3a323f1433bd6"
COIN = 100_000_000
CID = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"
CID_HEX = "12209d6c2be50f706953479ab9df2ce3edca90b68053c00b3004b7f0accbe1e8eedf"
CID_V1 = "bafybeie5nqv6kd3qnfjupgvz34woh3oksc3iau6abmyajn7qvtf6d2ho34"
RESULT_KEYS = ["txid", "owner_address", "cid", "private", "cid_bytes", "burn_mkns", "fee_mkns", "broadcast_status"]
PASSPHRASE = "correct horse 7"

BAD_CID = (-8, "Invalid IPFS CID. Must be a CIDv0 or CIDv1 multibase string.")
NOT_SINGLE_KEY = (-5, "from_address must be a single-key address (legacy or bech32 P2WPKH). Taproot and script addresses cannot own a site.")
NO_SINGLE_KEY_COIN = (-6, "The wallet holds no coins on a single-key address (legacy or bech32 P2WPKH). A site needs such an address as "
                          "owner: send coins to one (getnewaddress \"\" bech32) and pass it as from_address.")
OWNER_WITHOUT_COINS = (-6, "from_address holds no spendable coins. The site owner is the first-input address, so from_address itself "
                           "must fund the anchor.")
FEE_NOT_POSITIVE = (-8, "fee_rate must be positive.")
# 0.00000001 ZLT/kvB, below the wallet's default -mintxfee.
BELOW_MINIMUM = (-4, "CreateTransaction failed: Fee rate (0.001 zlet/vB) is lower than the minimum fee rate setting (1.000 zlet/vB).\n"
                     "Consider modifying -mintxfee (1.000 zlet/vB) or -minrelaytxfee (0.100 zlet/vB).")


def sats(value):
    return round(value * COIN)


class WalletSiteAnchorTest(FunctionalTest):
    def run_test(self):
        self.wallet_dir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.wallet_dir)
        self.node = self.add_node(["-rpcdoccheck", f"-walletdir={self.wallet_dir}", "-debug=rpc", "-fallbackfee=0.0001", "-txindex"])
        self.node.start_and_wait()
        # The coinbases of blocks 1 to 60 are mature; each payment spends the next one.
        self.node.generate(160, MINER)
        self.next_coinbase = 1
        self.test_help()
        self.test_refusals()
        self.test_public_and_private_anchors()
        self.test_owner_choice()
        self.test_right_after_the_block()
        self.test_passphrase_for_one_call()

    def test_help(self):
        text = self.node.rpc("help", ["createsiteanchortx"])
        assert_equal(text.splitlines()[0], 'createsiteanchortx "cid" ( "description" "from_address" fee_rate "passphrase" private )')
        for line in ('(numeric) Burnt amount in zlettins (value of the OP_RETURN output), as an integer.\n',
                     '(numeric) Transaction fee in zlettins, as an integer.\n',
                     "Wallet passphrase (unlocks for 30s). Omit if already unlocked.",
                     "Only checked: it is not stored, neither on-chain nor in the wallet."):
            assert_in(line, text)

    def fund(self, payments, wallet, wait=True):
        """Pays each (address, ZLT) from a coinbase of its own, then mines and, with wait, waits
        until the wallet has seen the block."""
        made = []
        for address, amount in payments:
            height = self.next_coinbase
            self.next_coinbase += 1
            coinbase = self.node.rpc("getblock", [self.node.rpc("getblockhash", [height]), 2])["tx"][0]
            vout = next(out for out in coinbase["vout"] if out["scriptPubKey"]["hex"] == MINER_SCRIPT)
            rest = sats(vout["value"]) - sats(amount) - 10_000
            raw = self.node.rpc("createrawtransaction", [[{"txid": coinbase["txid"], "vout": vout["n"]}],
                                                         [{address: amount}, {MINER: rest / COIN}]])
            signed = self.node.rpc("signrawtransactionwithkey", [raw, [WIF]])
            assert_equal(signed["complete"], True)
            made.append((self.node.rpc("sendrawtransaction", [signed["hex"]]), 0))
        self.node.generate(1, MINER)
        if wait:
            self.node.rpc("getwalletinfo", wallet=wallet)
        return made

    def script_of(self, address):
        return self.node.rpc("validateaddress", [address])["scriptPubKey"]

    def address_of(self, script):
        return self.node.rpc("decodescript", [script])["address"]

    def anchor(self, wallet, *args):
        return self.node.rpc("createsiteanchortx", list(args), wallet=wallet)

    def anchor_error(self, wallet, *args):
        return self.node.rpc_error("createsiteanchortx", list(args), wallet=wallet)

    def test_refusals(self):
        node = self.node
        node.rpc("createwallet", ["empty"])
        assert_equal(self.anchor_error("empty", CID), NO_SINGLE_KEY_COIN)
        node.rpc("createwallet", ["r"])
        node.rpc("createwallet", ["other"])
        owner = node.rpc("getnewaddress", ["", "bech32"], wallet="r")
        self.fund([(owner, 1.0)], "r")
        unfunded = node.rpc("getnewaddress", ["", "legacy"], wallet="r")
        foreign = node.rpc("getnewaddress", ["", "bech32"], wallet="other")
        taproot = node.rpc("getnewaddress", ["", "bech32m"], wallet="r")
        nested = node.rpc("getnewaddress", ["", "p2sh-segwit"], wallet="r")
        cid_33 = "f1220" + "00" * 31

        # fee_rate 0 is refused only after every earlier step passed: it shows an argument accepted.
        cases = [
            (["", None, owner], BAD_CID),
            (["Qm", None, owner], BAD_CID),
            ([cid_33, None, owner], BAD_CID),
            ([CID, "a" * 256, owner, 0], FEE_NOT_POSITIVE),
            ([CID, "a" * 257, owner], (-8, "Description exceeds 256 bytes UTF-8 limit.")),
            ([CID, "tab\t lf\n cr\r del\x7f high\u00ff", owner, 0], FEE_NOT_POSITIVE),
            ([CID, "escape \x1b", owner], (-8, "Description contains control characters.")),
            ([CID, None, "x"], (-5, "from_address is not a valid Zeltar address.")),
            ([CID, None, foreign], (-5, "from_address does not belong to this wallet.")),
            ([CID, None, taproot], NOT_SINGLE_KEY),
            ([CID, None, nested], NOT_SINGLE_KEY),
            ([CID, None, unfunded], OWNER_WITHOUT_COINS),
            ([CID, None, owner, 0], FEE_NOT_POSITIVE),
            ([CID, None, owner, -1], (-3, "Amount out of range")),
            ([CID, None, owner, "abc"], (-3, "Invalid amount")),
        ]
        for args, expected in cases:
            assert_equal(self.anchor_error("r", *args), expected, repr(args))
        assert_equal(self.anchor_error("r", CID, None, owner, 0.00000001), BELOW_MINIMUM)
        assert_equal(node.rpc("getrawmempool"), [])

    def check_anchor(self, result, owner_script, funding, cid_hex, tag_hex):
        """The built transaction: input 0 an owner coin, the anchor paying 0, every other output the owner's."""
        node = self.node
        assert_equal(list(result), RESULT_KEYS)
        assert_equal((result["burn_mkns"], result["broadcast_status"]), (0, True))
        tx = node.rpc("getrawtransaction", [result["txid"], 1])
        assert_in((tx["vin"][0]["txid"], tx["vin"][0]["vout"]), funding)
        anchor_script = "6a" + format(4 + len(cid_hex) // 2, "02x") + tag_hex + cid_hex
        anchors = [out for out in tx["vout"] if out["scriptPubKey"]["hex"] == anchor_script]
        assert_equal(len(anchors), 1)
        assert_equal(sats(anchors[0]["value"]), 0)
        for out in tx["vout"]:
            if out is not anchors[0]:
                assert_equal(out["scriptPubKey"]["hex"], owner_script)
        spent = 0
        for txin in tx["vin"]:
            prev = node.rpc("getrawtransaction", [txin["txid"], 1])
            spent += sats(prev["vout"][txin["vout"]]["value"])
        assert_equal(result["fee_mkns"], spent - sum(sats(out["value"]) for out in tx["vout"]))

    def test_public_and_private_anchors(self):
        node = self.node
        node.rpc("createwallet", ["a"])
        owner = node.rpc("getnewaddress", ["", "bech32"], wallet="a")
        funding = self.fund([(owner, 1.0)], "a")
        result = self.anchor("a", CID, "My Blog", owner)
        assert_equal((result["owner_address"], result["cid"], result["private"], result["cid_bytes"]), (owner, CID, False, 34))
        self.check_anchor(result, self.script_of(owner), funding, CID_HEX, b"zltS".hex())
        node.generate(1, MINER)
        site = node.rpc("resolvezltsite", [owner])["data"]
        assert_equal((site["txid"], site["private"], site["cid"]), (result["txid"], False, CID))

        # A legacy owner: named by its key's P2WPKH address, its change stays legacy.
        legacy = node.rpc("getnewaddress", ["", "legacy"], wallet="a")
        legacy_script = self.script_of(legacy)
        as_witness = self.address_of("0014" + legacy_script[6:46])
        funding = self.fund([(legacy, 0.6), (legacy, 0.7)], "a")
        result = self.anchor("a", CID_V1, None, legacy, None, None, True)
        assert_equal((result["owner_address"], result["cid"], result["private"], result["cid_bytes"]), (as_witness, CID_V1, True, 36))
        self.check_anchor(result, legacy_script, funding, "0170" + CID_HEX, b"zltP".hex())
        node.generate(1, MINER)
        site = node.rpc("resolvezltsite", [as_witness])["data"]
        assert_equal((site["txid"], site["private"], site["private_cid"]), (result["txid"], True, CID_V1))
        assert_not_in("cid", site)

    def test_owner_choice(self):
        node = self.node
        # Two coins of 1 ZLT on a P2WPKH address lose to one coin of 3 ZLT on a P2PKH address.
        node.rpc("createwallet", ["c"])
        witness = node.rpc("getnewaddress", ["", "bech32"], wallet="c")
        legacy = node.rpc("getnewaddress", ["", "legacy"], wallet="c")
        self.fund([(witness, 1.0), (witness, 1.0), (legacy, 3.0)], "c")
        legacy_as_witness = self.address_of("0014" + self.script_of(legacy)[6:46])
        assert_equal(self.anchor("c", CID)["owner_address"], legacy_as_witness)
        # Equal totals: the shorter P2WPKH script comes first.
        node.rpc("createwallet", ["d"])
        witness = node.rpc("getnewaddress", ["", "bech32"], wallet="d")
        legacy = node.rpc("getnewaddress", ["", "legacy"], wallet="d")
        self.fund([(witness, 1.0), (witness, 1.0), (legacy, 2.0)], "d")
        assert_equal(self.anchor("d", CID)["owner_address"], witness)

    def test_right_after_the_block(self):
        """The coins of the block just mined count though the call comes before anything that waits."""
        node = self.node
        node.rpc("createwallet", ["fresh"])
        for _ in range(20):
            owner = node.rpc("getnewaddress", ["", "bech32"], wallet="fresh")
            self.fund([(owner, 1.5)], "fresh", wait=False)
            assert_equal(self.anchor("fresh", CID, None, owner)["owner_address"], owner)
        node.generate(1, MINER)

    def locked(self, wallet, address):
        """Whether signing needs the passphrase now."""
        try:
            self.node.rpc("signmessage", [address, "probe"], wallet=wallet)
            return False
        except Exception as e:
            if getattr(e, "code", None) == -13:
                return True
            raise

    def test_passphrase_for_one_call(self):
        node = self.node
        node.rpc("createwallet", ["e"])
        node.rpc("encryptwallet", [PASSPHRASE], wallet="e")
        owner = node.rpc("getnewaddress", ["", "bech32"], wallet="e")
        self.fund([(owner, 1.0), (owner, 1.0), (owner, 1.0), (owner, 1.0)], "e")
        txcount = node.rpc("getwalletinfo", wallet="e")["txcount"]

        assert_equal(self.anchor_error("e", CID, None, owner), (-4, "CreateTransaction failed: Signing transaction failed"))
        assert_equal((node.rpc("getrawmempool"), node.rpc("getwalletinfo", wallet="e")["txcount"]), ([], txcount))
        assert_equal(self.anchor_error("e", CID, None, owner, None, "wrong"), (-14, "Error: The wallet passphrase entered was incorrect."))
        assert self.locked("e", owner)

        self.anchor("e", CID, None, owner, None, PASSPHRASE)
        assert self.locked("e", owner)
        # An unlock by walletpassphrase ends with the call too.
        node.rpc("walletpassphrase", [PASSPHRASE, 600], wallet="e")
        assert not self.locked("e", owner)
        self.anchor("e", CID, None, owner, None, PASSPHRASE)
        assert self.locked("e", owner)
        # A failure after the unlock relocks as well.
        assert_equal(self.anchor_error("e", CID, None, owner, 0.00000001, PASSPHRASE), BELOW_MINIMUM)
        assert self.locked("e", owner)

        # An unencrypted wallet ignores the passphrase and stays unlocked.
        plain_owner = node.rpc("getnewaddress", ["", "bech32"], wallet="a")
        self.fund([(plain_owner, 1.0)], "a")
        self.anchor("a", CID, None, plain_owner, None, "anything")
        assert not self.locked("a", plain_owner)

        assert_equal(node.stop()[0], 0)
        assert_not_in(PASSPHRASE, node.log_text())
        for root, _, files in os.walk(self.wallet_dir):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    assert_not_in(PASSPHRASE.encode(), f.read(), name)


if __name__ == "__main__":
    WalletSiteAnchorTest().main()
