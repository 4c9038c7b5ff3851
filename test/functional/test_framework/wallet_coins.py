"""Coins for the wallet tests: payments of exact amounts from one wallet to fresh addresses of
another, and a wallet's confirmed value read from the UTXO set rather than from the wallet."""

COIN = 100_000_000


def zlettins(amount):
    return round(amount * COIN)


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
