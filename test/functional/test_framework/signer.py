"""The test signing device (src/test/data/test_signer.py) as the wallet tests use it: one fixed key
whose P2WPKH descriptors the device reports, the address of that key, and a node started so that
it speaks to the device, signing or declining."""
import importlib.util
import json
import os

from .bech32 import REGTEST_HRP, encode_witness_address

SIGNER_PROGRAM = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "test", "data", "test_signer.py"))


def _load_device():
    found = importlib.util.spec_from_file_location("test_signer", SIGNER_PROGRAM)
    device = importlib.util.module_from_spec(found)
    found.loader.exec_module(device)
    return device


class TestSigner:
    def __init__(self, directory):
        device = _load_device()
        pubkey = device.compressed_pubkey(device.PRIVATE_KEY)
        fingerprint = device.hash160(pubkey)[:4].hex()
        # Descriptors without a range hand out no new address, so payments and change alike use
        # this one; the origins differ only to make two descriptors of the one key.
        self.address = encode_witness_address(REGTEST_HRP, 0, device.hash160(pubkey))
        self.answer_path = os.path.join(directory, "device_descriptors.json")
        with open(self.answer_path, "w", encoding="utf-8") as f:
            json.dump({"receive": [f"wpkh([{fingerprint}/0]{pubkey.hex()})"], "internal": [f"wpkh([{fingerprint}/1]{pubkey.hex()})"]}, f)

    def start(self, node, sign=True, extra_args=()):
        """Starts node with the device; with sign false the device declines every signature."""
        env = dict(os.environ, ZELTAR_TEST_SIGNER_DESCRIPTORS=self.answer_path, ZELTAR_TEST_SIGNER_SIGN="sign" if sign else "fail")
        node.start_and_wait([f"-signer=/usr/bin/python3 {SIGNER_PROGRAM}"] + list(extra_args), env=env)
