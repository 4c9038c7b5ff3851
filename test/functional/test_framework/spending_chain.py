"""A regtest chain whose blocks spend signed P2WPKH outputs, for sync and import measurements.
With cheap scripts, every output pays the anyone-can-spend witness script instead and is spent
without a signature: the same chain shape with almost no script work.

Blocks before the first spending height pay their coinbase to many outputs of the fixed test keys
(enough for the first spending block, whose only mature coinbase is block 1's); from then on every
block carries the given number of transactions, alternately spending two and one of the oldest
spendable outputs (a coinbase output 100 blocks after its block, any other output one block after)
into two new outputs, or one when the value is too small to split.
"""
from collections import deque

from .block_writer import ChainBuilder, block_subsidy, p2wsh_anyone_can_spend_script, regtest_genesis_block, spend_anyone_can_spend
from .p2wpkh import signed_spend, test_key

COINBASE_MATURITY = 100
FIRST_SPENDING_HEIGHT = 101
FEE = 1000
SMALLEST_SPLIT = 20_000
KEY_COUNT = 4


class _CheapPayee:
    script = p2wsh_anyone_can_spend_script()


def _spend(coins, outputs, cheap_scripts):
    if cheap_scripts:
        return spend_anyone_can_spend([(txid, n, payee.script) for txid, n, _, payee in coins], outputs)
    return signed_spend(coins, outputs)


def build_spending_chain(blocks, tx_per_block, progress=None, cheap_scripts=False):
    """(ChainBuilder holding blocks 1..blocks, number of spent inputs); progress(height) is called now and then."""
    builder = ChainBuilder(regtest_genesis_block().hash_hex(), expected_blocks=blocks)
    keys = [_CheapPayee()] * KEY_COUNT if cheap_scripts else [test_key(i) for i in range(KEY_COUNT)]
    spendable = deque()  # (txid, index, value, key or payee), oldest first
    maturing = {}  # height at which they become spendable -> coins
    by_script = {key.script: key for key in keys}
    inputs = 0
    coinbase_outputs = max(1, 2 * tx_per_block)
    for height in range(1, blocks + 1):
        spendable.extend(maturing.pop(height, ()))
        transactions = []
        if height >= FIRST_SPENDING_HEIGHT:
            for j in range(tx_per_block):
                wanted = 2 if j % 2 == 0 else 1
                if len(spendable) < wanted:
                    break
                coins = [spendable.popleft() for _ in range(wanted)]
                while sum(coin[2] for coin in coins) - FEE < SMALLEST_SPLIT and spendable:
                    coins.append(spendable.popleft())
                change = sum(coin[2] for coin in coins) - FEE
                if change < SMALLEST_SPLIT:
                    spendable.extendleft(reversed(coins))
                    break
                inputs += len(coins)
                key = keys[(height + j) % KEY_COUNT]
                outputs = [(change // 2, key.script), (change - change // 2, keys[(height + j + 1) % KEY_COUNT].script)] \
                    if change >= 2 * SMALLEST_SPLIT else [(change, key.script)]
                transactions.append(_spend(coins, outputs, cheap_scripts))
        builder_key = keys[height % KEY_COUNT]
        pieces = coinbase_outputs if height < FIRST_SPENDING_HEIGHT else 1
        block = _coinbase_split_block(builder, height, pieces, builder_key.script, transactions)
        coinbase = block.transactions[0]
        maturing.setdefault(height + COINBASE_MATURITY, []).extend(
            (coinbase.txid(), n, value, builder_key) for n, (value, script) in enumerate(coinbase.outputs) if script == builder_key.script)
        for tx in transactions:
            maturing.setdefault(height + 1, []).extend(
                (tx.txid(), n, value, by_script[script]) for n, (value, script) in enumerate(tx.outputs))
        if progress and height % 100 == 0:
            progress(height)
    return builder, inputs


def _coinbase_split_block(builder, height, pieces, script, transactions):
    share = block_subsidy(height) // pieces
    # make_block pays the subsidy plus fees to the first output: the negative fees leave it the rest
    # once the other pieces are paid, so the coinbase claims exactly the subsidy.
    return builder.make_block(transactions=transactions, ntime=builder.start_time + height, payout_script=script,
                              extra_outputs=[(share, script)] * (pieces - 1), fees=-share * (pieces - 1))
