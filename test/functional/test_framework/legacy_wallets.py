"""Legacy wallet files for the migration tests, made by the node's test binary (its legacy wallet
maker writes "plain", "three" and "encrypted", each as <kind>/wallet.dat under the directory)."""
import os
import subprocess

from .util import TestFailure, scaled


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def make_legacy_wallets(zeltard, made_dir, kinds):
    """Makes the files under made_dir with the test binary beside zeltard (or ZELTAR_TEST_BINARY);
    fails unless each of kinds was made."""
    test_binary = os.environ.get("ZELTAR_TEST_BINARY") or os.path.join(os.path.dirname(zeltard), "test", "test_zeltar")
    if not os.path.exists(test_binary):
        raise TestFailure(f"no test binary at {test_binary} to make the legacy wallets with (set ZELTAR_TEST_BINARY)")
    made = subprocess.run([test_binary, "--gtest_filter=LegacyWalletMaker.MakesTheFilesOfTheFunctionalTests"],
                          env={**os.environ, "ZELTAR_TEST_MAKE_LEGACY_WALLETS_DIR": made_dir},
                          capture_output=True, text=True, timeout=scaled(120))
    for kind in kinds:
        if made.returncode != 0 or not os.path.exists(os.path.join(made_dir, kind, "wallet.dat")):
            raise TestFailure(f"the legacy wallets were not made:\n{made.stdout}\n{made.stderr}")
