"""Coins for the mempool tests: coinbases paid to the P2WSH(51) output and matured, and spends of them.

A coin is (txid in stored order, index, output script, value), the form spend_anyone_can_spend
takes plus the value. The coinbase txids come from generateblock's hex, read back before the block
is submitted.
"""
from .bech32 import OP_TRUE_ADDRESS
from .block_reader import read_block
from .block_writer import Transaction, p2wsh_anyone_can_spend_script, spend_anyone_can_spend
from .util import TestFailure

COINBASE_MATURITY = 100
P2WSH_OP_TRUE = p2wsh_anyone_can_spend_script()


def mature_coins(node, count):
    """Mines count blocks paying P2WSH(51), then COINBASE_MATURITY more; their coinbase coins."""
    coins = []
    for _ in range(count):
        block = read_block(node.rpc("generateblock", [OP_TRUE_ADDRESS, [], False])["hex"])
        if node.rpc("submitblock", [block.serialize().hex()]) is not None:
            raise TestFailure("a generated block was refused")
        value, script = block.transactions[0].outputs[0]
        if script != P2WSH_OP_TRUE:
            raise TestFailure(f"the coinbase pays {script.hex()}, not P2WSH(51)")
        coins.append((block.transactions[0].txid(), 0, script, value))
    node.generate(COINBASE_MATURITY)
    return coins


def spend(coins, fee=1000, outputs=None):
    """Spends coins (or one coin) with the witness stack [51] to outputs, by default all but fee to P2WSH(51)."""
    coins = [coins] if isinstance(coins, tuple) else list(coins)
    if outputs is None:
        outputs = [(sum(coin[3] for coin in coins) - fee, P2WSH_OP_TRUE)]
    return spend_anyone_can_spend([coin[:3] for coin in coins], outputs)


def output_coin(tx, index=0):
    """Output index of a Python-built transaction as a coin."""
    value, script = tx.outputs[index]
    return (tx.txid(), index, script, value)


def with_witness(tx, stack):
    """The same transaction (same txid) with another witness stack on its first input."""
    return Transaction(tx.inputs, tx.outputs, tx.version, tx.locktime, [list(stack)] + tx.witnesses[1:])



def with_sequence(tx, sequence):
    """The same spend with every input's sequence number set to sequence."""
    inputs = [(prev_txid, index, script, sequence) for prev_txid, index, script, _ in tx.inputs]
    return Transaction(inputs, tx.outputs, tx.version, tx.locktime, tx.witnesses)
