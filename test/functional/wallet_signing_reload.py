#!/usr/bin/python3
"""walletprocesspsbt signs after unloadwallet/loadwallet what it signed before: keys the wallet holds
in scripts that are not its own (multisig given by createmultisig's descriptor, with no origin path,
and a non-ranged key with its full origin), a legacy wallet's keys right after migratewallet, taproot
key-path and script-path spends, and a key of a range whose scripts do not show its keys."""
import os
import re
import shutil

from test_framework.legacy_wallets import make_legacy_wallets
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal
from test_framework.wallet_coins import start_funded_node

FEE = 0.0001
LOCKED = (-13, "Error: Please enter the wallet passphrase with walletpassphrase first.")


class WalletSigningReloadTest(FunctionalTest):
    def run_test(self):
        self.node = start_funded_node(self)
        node = self.node
        made_dir = os.path.join(self.tmpdir, "legacy")
        os.makedirs(made_dir)
        make_legacy_wallets(self.binary, made_dir, ("plain",))
        for name in ("a", "b", "t"):
            node.rpc("createwallet", [name])
        for name in ("fixed", "ranged", "scratch"):
            node.rpc("createwallet", [name, False, True])
        shutil.copytree(os.path.join(made_dir, "plain"), os.path.join(self.tmpdir, "wallets", "legacy"))
        node.rpc("migratewallet", ["legacy"], timeout=120)

        # Each case: its PSBT and, per wallet that signs it alone and does not finalise, (complete,
        # signatures per input), as the build before the compact stored keys answered.
        cases = [self.multisig_case(), self.fixed_key_case(), *self.migrated_cases(), *self.taproot_cases(), self.range_case()]
        node.generate(1)
        before = {name: self.answers(psbt, signers) for name, psbt, signers in cases}
        for name, psbt, signers in cases:
            assert_equal((name, before[name]), (name, signers))
        self.log("the same answers after every wallet is loaded again")
        for wallet in ("a", "b", "t", "fixed", "ranged", "legacy", "other"):
            node.rpc("unloadwallet", [wallet])
            node.rpc("loadwallet", [wallet])
        for name, psbt, signers in cases:
            assert_equal((name, self.answers(psbt, signers)), (name, signers))
        self.log("the two halves of the multisig complete it")
        psbt = cases[0][1]
        half = node.rpc("walletprocesspsbt", [psbt, True, None, True, False], wallet="a")["psbt"]
        assert node.rpc("walletprocesspsbt", [half], wallet="b")["complete"]

        self.log("an encrypted wallet loaded again signs once it is unlocked")
        node.rpc("encryptwallet", ["pass"], wallet="a")
        node.rpc("unloadwallet", ["a"])
        node.rpc("loadwallet", ["a"])
        assert_equal(node.rpc_error("walletprocesspsbt", [psbt], wallet="a"), LOCKED)
        node.rpc("walletpassphrase", ["pass", 60], wallet="a")
        assert_equal(self.answers(psbt, ["a"]), {"a": (False, [1])})

    def answers(self, psbt, signers):
        """Each signer's (complete, signatures per input) for the PSBT, each signing alone."""
        node = self.node
        result = {}
        for wallet in signers:
            processed = node.rpc("walletprocesspsbt", [psbt, True, None, True, False], wallet=wallet)
            counts = []
            for entry in node.rpc("decodepsbt", [processed["psbt"]])["inputs"]:
                counts.append(len(entry.get("partial_signatures", {})) + ("taproot_key_path_sig" in entry) +
                              len(entry.get("taproot_script_path_sigs", [])))
            result[wallet] = (processed["complete"], counts)
        return result

    def pubkey(self, wallet, address_type):
        node = self.node
        return node.rpc("getaddressinfo", [node.rpc("getnewaddress", ["", address_type], wallet=wallet)], wallet=wallet)["pubkey"]

    def with_checksum(self, desc):
        return desc + "#" + self.node.rpc("getdescriptorinfo", [desc])["checksum"]

    def spend(self, addresses, descriptors=()):
        """An unsigned PSBT spending a fresh 1 ZLT coin at each address, updated with the descriptors."""
        node = self.node
        inputs = []
        for address in addresses:
            txid = node.rpc("sendtoaddress", [address, 1], wallet="w")
            vout = next(o["n"] for o in node.rpc("getrawtransaction", [txid, True])["vout"] if o["scriptPubKey"].get("address") == address)
            inputs.append({"txid": txid, "vout": vout})
        outputs = [{node.rpc("getnewaddress", wallet="other"): round(len(inputs) - FEE, 8)}]
        psbt = node.rpc("createpsbt", [inputs, outputs])
        return node.rpc("utxoupdatepsbt", [psbt, list(descriptors)])

    def multisig_case(self):
        # The descriptor createmultisig answers names the keys without any origin path.
        multisig = self.node.rpc("createmultisig", [2, [self.pubkey("a", "bech32"), self.pubkey("b", "p2sh-segwit")], "bech32"])
        psbt = self.spend([multisig["address"]], [multisig["descriptor"]])
        return "multisig", psbt, {"a": (False, [1]), "b": (False, [1]), "other": (False, [0])}

    def extended_private_key(self, wallet):
        descs = self.node.rpc("listdescriptors", [True], wallet=wallet)["descriptors"]
        return re.search(r"tprv[1-9A-HJ-NP-Za-km-z]+", descs[0]["desc"]).group(0)

    def fixed_key_case(self):
        node = self.node
        desc = self.with_checksum(f"wpkh({self.extended_private_key('other')}/17/3)")
        (imported,) = node.rpc("importdescriptors", [[{"desc": desc, "timestamp": "now"}]], wallet="fixed")
        assert imported["success"], imported
        info = node.rpc("getaddressinfo", [node.rpc("deriveaddresses", [desc])[0]], wallet="fixed")
        origin = f"[{info['hdmasterfingerprint']}{info['hdkeypath'][1:]}]"
        multisig = self.with_checksum(f"wsh(multi(2,{origin}{info['pubkey']},{self.pubkey('b', 'bech32')}))")
        psbt = self.spend(node.rpc("deriveaddresses", [multisig]), [multisig])
        return "non-ranged key with its origin", psbt, {"fixed": (False, [1]), "b": (False, [1])}

    def migrated_cases(self):
        """The migrated wallet's own key and a key of the descriptors made from its seed: paid to them,
        and in a multisig of both."""
        node = self.node
        descs = node.rpc("listdescriptors", wallet="legacy")["descriptors"]
        # The key the file held beside its seed; the seed's own key has no origin of its own.
        (own_key,) = [m.group(1) for m in (re.fullmatch(r"combo\(\[\w+\](\w+)\)#\w+", d["desc"]) for d in descs) if m]
        keys = [own_key, self.pubkey("legacy", "bech32")]
        addresses = [node.rpc("deriveaddresses", [self.with_checksum(f"wpkh({key})")])[0] for key in keys]
        own = self.spend(addresses)
        multisig = node.rpc("createmultisig", [2, keys, "bech32"])
        shared = self.spend([multisig["address"]], [multisig["descriptor"]])
        return [("migrated wallet's own coins", own, {"legacy": (False, [1, 1])}),
                ("migrated wallet's keys in a multisig", shared, {"legacy": (False, [2])})]

    def taproot_cases(self):
        node = self.node
        key_path = self.spend([node.rpc("getnewaddress", ["", "bech32m"], wallet="t")])
        signed = node.rpc("walletprocesspsbt", [key_path, False], wallet="t")["psbt"]
        internal = node.rpc("decodepsbt", [signed])["inputs"][0]["taproot_internal_key"]
        # The wallet's taproot key in a leaf of someone else's output, named without an origin.
        desc = self.with_checksum(f"tr({self.pubkey('b', 'bech32')[2:]},pk({internal}))")
        script_path = self.spend(node.rpc("deriveaddresses", [desc]), [desc])
        return [("taproot key path", key_path, {"t": (False, [1])}),
                ("taproot script path", script_path, {"t": (False, [1]), "b": (False, [1]), "other": (False, [0])})]

    def range_case(self):
        """A key of a multisig range, whose scripts are script hashes, in another multisig."""
        node = self.node
        xprv = self.extended_private_key("other")
        desc = self.with_checksum(f"wsh(multi(1,{xprv}/5/*,{xprv}/6/*))")
        (imported,) = node.rpc("importdescriptors", [[{"desc": desc, "timestamp": "now", "range": [0, 20]}]], wallet="ranged")
        assert imported["success"], imported
        single = self.with_checksum(f"wpkh({xprv}/5/7)")
        (imported,) = node.rpc("importdescriptors", [[{"desc": single, "timestamp": "now"}]], wallet="scratch")
        assert imported["success"], imported
        key = node.rpc("getaddressinfo", [node.rpc("deriveaddresses", [single])[0]], wallet="scratch")["pubkey"]
        multisig = node.rpc("createmultisig", [2, [key, self.pubkey("b", "bech32")], "bech32"])
        psbt = self.spend([multisig["address"]], [multisig["descriptor"]])
        return "key of a multisig range", psbt, {"ranged": (False, [1]), "b": (False, [1])}


if __name__ == "__main__":
    WalletSigningReloadTest().main()
