#!/usr/bin/python3
"""What doc/descriptors.md and doc/external-signer.md tell a user, run on a regtest node:
- the checksum example, the calls that require a checksum and the mismatch text, private keys
  listed only when asked;
- a wallet on a signing device (a signer program whose keys are those of another wallet on the
  node) pays through send and through walletcreatefundedpsbt + walletprocesspsbt, while
  sendtoaddress and sendmany refuse it with the quoted text;
- two blanks in -signer give the program an empty argument."""
import json
import os
import re
import shutil
import stat

from test_framework.node import RPCError
from test_framework.test_case import FunctionalTest
from test_framework.util import TestFailure, assert_equal, assert_in

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
SIGNER_SOURCE = os.path.join(HERE, "data", "device_signer.py")


def read_doc(name):
    with open(os.path.join(TOP, name), encoding="utf-8") as f:
        return " ".join(f.read().split())


class DocsDescriptorsTest(FunctionalTest):
    def run_test(self):
        self.descriptors_doc = read_doc("doc/descriptors.md")
        self.signer_doc = read_doc("doc/external-signer.md")
        signer_dir = os.path.join(self.tmpdir, "signer")
        os.makedirs(signer_dir)
        self.signer = os.path.join(signer_dir, "signer.py")
        shutil.copy(SIGNER_SOURCE, self.signer)
        os.chmod(self.signer, os.stat(self.signer).st_mode | stat.S_IXUSR)
        self.argv_path = os.path.join(signer_dir, "argv.jsonl")
        # One blank between words, as the document advises; the second node doubles it.
        node = self.add_node([f"-signer={self.signer} --flag", "-fallbackfee=0.0002"])
        doubled = self.add_node([f"-signer={self.signer}  --flag"])
        for n in self.nodes:
            n.start()
        for n in self.nodes:
            n.wait_for_rpc()
        self.check_checksums(node)
        self.check_signing_device(node, signer_dir)
        self.check_doubled_blank(doubled)
        for n in self.nodes:
            assert_equal(n.stop()[0], 0)

    def check_checksums(self, node):
        (example,) = re.findall(r"`(raw\(deadbeef\)#\w{8})`", self.descriptors_doc)
        assert_equal(node.rpc("getdescriptorinfo", ["raw(deadbeef)"])["descriptor"], example, "the checksum example")
        for method, params in (("deriveaddresses", ["raw(deadbeef)"]),):
            assert_equal(node.rpc_error(method, params), (-5, "Missing checksum"), method)
        node.rpc("createwallet", ["plain"])
        (result,) = node.rpc("importdescriptors", [[{"desc": "raw(deadbeef)", "timestamp": "now"}]], wallet="plain")
        assert_equal(result["error"]["message"], "Missing checksum", "importdescriptors without a checksum")
        code, message = node.rpc_error("getdescriptorinfo", ["raw(deadbeef)#89f8spxq"])
        shown = re.sub(r"'\w{8}'", "'…'", message)
        assert_in(shown, self.descriptors_doc, "the mismatch text")
        public = node.rpc("listdescriptors", wallet="plain")["descriptors"]
        private = node.rpc("listdescriptors", [True], wallet="plain")["descriptors"]
        if any("tprv" in d["desc"] for d in public) or not all("tprv" in d["desc"] for d in private):
            raise TestFailure("listdescriptors shows private keys only when asked")
        assert_in("`listdescriptors true`", self.descriptors_doc, "how private keys are listed")

    def check_signing_device(self, node, signer_dir):
        node.rpc("createwallet", ["device"])
        listed = node.rpc("listdescriptors", wallet="device")["descriptors"]
        active = [d for d in listed if d.get("active")]
        (fingerprint,) = {re.search(r"\[(\w{8})/", d["desc"]).group(1) for d in active}
        with open(os.path.join(signer_dir, "device.json"), "w", encoding="utf-8") as f:
            json.dump({"rpc_port": node.rpc_port, "cookie": node.cookie_path, "wallet": "device",
                       "fingerprint": fingerprint,
                       "receive": [d["desc"] for d in active if not d["internal"]],
                       "internal": [d["desc"] for d in active if d["internal"]]}, f)
        assert_equal([s["fingerprint"] for s in node.rpc("enumeratesigners")["signers"]], [fingerprint], "the device")
        node.rpc("createwallet", {"wallet_name": "hw", "disable_private_keys": True, "external_signer": True})
        address = node.rpc("getnewaddress", wallet="hw")
        node.generate(101, address)
        target = node.rpc("getnewaddress", wallet="plain")

        refusal = (-4, "Error: Private keys are disabled for this wallet")
        assert_equal(node.rpc_error("sendtoaddress", [target, 1], wallet="hw"), refusal, "sendtoaddress")
        assert_equal(node.rpc_error("sendmany", ["", {target: 1}], wallet="hw"), refusal, "sendmany")
        assert_in(f'-4 "{refusal[1]}"', self.signer_doc, "the quoted refusal")

        sent = node.rpc("send", [[{target: 1}]], wallet="hw")
        assert_equal(sent["complete"], True, "send through the device")
        assert_in(sent["txid"], node.rpc("getrawmempool"), "the sent payment")
        funded = node.rpc("walletcreatefundedpsbt", [[], [{target: 2}]], wallet="hw")
        processed = node.rpc("walletprocesspsbt", [funded["psbt"]], wallet="hw")
        assert_equal(processed["complete"], True, "walletprocesspsbt through the device")
        txid = node.rpc("sendrawtransaction", [processed["hex"]])
        assert_in(txid, node.rpc("getrawmempool"), "the PSBT's payment")
        for named in ("`send`", "`walletcreatefundedpsbt`", "`walletprocesspsbt`"):
            assert_in(named, self.signer_doc, "the ways to pay")

    def check_doubled_blank(self, node):
        try:
            node.rpc("enumeratesigners")
        except RPCError:
            pass
        with open(self.argv_path, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f]
        if not any(words[:2] == ["", "--flag"] for words in calls):
            raise TestFailure(f"the doubled blank gave no empty word: {calls[-1:]}")
        assert_in("two blanks in a row give an empty word", self.signer_doc, "the doubled blank")


if __name__ == "__main__":
    DocsDescriptorsTest().main()
