"""Coins for the wallet tests: a node whose wallet "w" holds mined coins, payments of exact amounts
from one wallet to fresh addresses of another, and a wallet's confirmed value read from the UTXO set
rather than from the wallet."""

import os

COIN = 100_000_000


def zlettins(amount):
    return round(amount * COIN)


FALLBACK = ["-fallbackfee=0.0002"]


def start_funded_node(test):
    """A started node checking every answer against its help, with wallets "w" (110 blocks mined to
    it) and "other" in a wallet directory of the test's own."""
    wallet_dir = os.path.join(test.tmpdir, "wallets")
    os.makedirs(wallet_dir)
    node = test.add_node(["-rpcdoccheck", f"-walletdir={wallet_dir}"] + FALLBACK)
    node.start_and_wait()
    node.rpc("createwallet", ["w"])
    node.rpc("createwallet", ["other"])
    node.generate(110, node.rpc("getnewaddress", wallet="w"))
    return node


def pay_new_addresses(node, wallet, amounts, source="w", fee_rate=2):
    """One payment per amount from source to a new address of wallet, unmined: for each, a dict of
    the outpoint ("txid", "vout") and the paid "scriptPubKey" in hex."""
    coins = []
    for amount in amounts:
        address = node.rpc("getnewaddress", wallet=wallet)
        txid = node.rpc("send", {"outputs": {address: amount}, "fee_rate": fee_rate}, wallet=source)["txid"]
        out = next(o for o in node.rpc("getrawtransaction", [txid, True])["vout"] if o["scriptPubKey"].get("address") == address)
        coins.append({"txid": txid, "vout": out["n"], "scriptPubKey": out["scriptPubKey"]["hex"]})
    return coins


def confirmed_total(node, wallet):
    """Confirmed value on the wallet's scripts in zlettins, from the UTXO set."""
    scan = []
    for entry in node.rpc("listdescriptors", wallet=wallet)["descriptors"]:
        scan.append({"desc": entry["desc"], "range": entry["range"]} if "range" in entry else entry["desc"])
    return zlettins(node.rpc("scantxoutset", ["start", scan])["total_amount"])
