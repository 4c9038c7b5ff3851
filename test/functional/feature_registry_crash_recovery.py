#!/usr/bin/python3
"""The miner registry after kill -9: a crash a few blocks past a chain-state flush rolls the
registry back to the last block it shares with the chain state instead of rebuilding it from the
genesis block, and the blocks stored after the flush connect on it again; and after kills at random moments of a 1,000-block import (submitted block by block)
full of registry operations (approvals, revocations, suspensions, renewals, an authority rotation,
and operations from a key that is not the authority, which must change nothing), every restart's
registry (every record field and the authority) equals what the operations in the blocks up to its
height make, and at the end the registry rebuilt from genesis on the same chain.

The kill moments come from a seeded random generator; the seed is printed, and REGISTRY_CRASH_SEED
in the environment replays a run."""
import os
import random
import struct
import threading
import time

from test_framework.bech32 import encode_witness_address
from test_framework.block_writer import OP_RETURN, OP_TRUE, ChainBuilder, block_subsidy, genesis_hash_from_log
from test_framework.p2wpkh import signed_spend, test_key
from test_framework.test_case import FunctionalTest
from test_framework.util import assert_equal, assert_in, assert_not_in, scaled, timed_out, wait_until

REBUILD = "rebuilding it from the genesis block"
IMPORT_TIMEOUT = 120.0

BLOCKS = 1000
KILLS = 20
# The registry height lies above the chain: its coinbases pay no approved miner.
CHAIN_ARGS = ["-testminerregistryheight=1000000", "-checkblockindex=0"]
# Wide blocks and small batches: a flush of the coins takes several batches, and a kill can fall between them.
IMPORT_ARGS = ["-dbcache=4", "-maxmempool=5", "-dbbatchsize=262144", "-debug=coindb"]
WIDTH = 150
FLUSH_START = "Writing chainstate to disk"
FLUSH_END = "to coin database"

AUTHORITY = test_key(1)
SUCCESSOR = test_key(2)
MATURITY = 100
OP_APPROVE, OP_REVOKE, OP_SUSPEND, OP_RENEW, OP_ROTATE = 1, 2, 3, 4, 5
ROTATION_HEIGHT = 520
MINERS = [bytes([0x30 + i]) * 20 for i in range(12)]
# Far past any run: the effective status the registry shows is then the stored one.
FUTURE = 4_000_000_000


def address(key_hash):
    return encode_witness_address("ztrt", 0, key_hash)


def zltm_script(op, key_hash, value=None):
    payload = b"ZLTM" + bytes([op]) + key_hash + (b"" if value is None else struct.pack("<q", value))
    return bytes([OP_RETURN, len(payload)]) + payload


class RegistryModel:
    """What the registry holds after each height of the generated chain, from the operations put in it."""

    def __init__(self):
        self.miners = {}
        self.authority = address(AUTHORITY.key_hash)
        self.states = {}

    def apply(self, op, key_hash, value, signer, block_time):
        if address(signer.key_hash) != self.authority:
            return
        target = address(key_hash)
        record = self.miners.get(target)
        if op == OP_ROTATE:
            self.authority = target
        elif op == OP_APPROVE:
            if record is None:
                self.miners[target] = {"address": target, "kyc_id": "", "display_name": "", "status": "approved",
                                       "registered_at": block_time, "approved_at": block_time, "expires_at": 0, "suspended_until": 0}
            else:
                record.update(status="approved", approved_at=block_time)
        elif record is None:
            return
        elif op == OP_REVOKE:
            record["status"] = "revoked"
        elif op == OP_SUSPEND:
            record.update(status="suspended", suspended_until=value)
        elif op == OP_RENEW:
            record["expires_at"] = value

    def record(self, height):
        self.states[height] = (sorted((dict(r) for r in self.miners.values()), key=lambda r: r["address"]), self.authority)


def registry_chain(genesis_hash, rng):
    """BLOCKS wide blocks; coinbases 1-20 pay the authority, 21-30 its successor; from maturity on every
    third block carries a registry operation spending the signer's last coin."""
    chain = ChainBuilder(genesis_hash, expected_blocks=BLOCKS)
    model = RegistryModel()
    coins = {}
    model.record(0)
    for height in range(1, BLOCKS + 1):
        block_time = chain.start_time + height
        transactions, operations = [], []
        if height == ROTATION_HEIGHT:
            operations.append((OP_ROTATE, SUCCESSOR.key_hash, None, AUTHORITY))
        elif height > MATURITY + 20 and height % 3 == 0:
            signer = AUTHORITY if height < ROTATION_HEIGHT else SUCCESSOR
            # Now and then the other key signs: before the rotation it is not yet the authority, after it no longer.
            if height % 51 == 0:
                signer = SUCCESSOR if signer is AUTHORITY else AUTHORITY
            op = rng.choice([OP_APPROVE, OP_APPROVE, OP_REVOKE, OP_SUSPEND, OP_RENEW])
            value = FUTURE + rng.randrange(1_000_000) if op in (OP_SUSPEND, OP_RENEW) else None
            operations.append((op, rng.choice(MINERS), value, signer))
        for op, key_hash, value, signer in operations:
            tx = signed_spend([coins[signer.key_hash] + (signer,)], [(0, zltm_script(op, key_hash, value)), (coins[signer.key_hash][2], signer.script)])
            coins[signer.key_hash] = (tx.txid(), 1, coins[signer.key_hash][2])
            transactions.append(tx)
            model.apply(op, key_hash, value, signer, block_time)
        payout = AUTHORITY.script if height <= 20 else SUCCESSOR.script if height <= 30 else OP_TRUE
        # One push each, unique per coin, so every coin enters the coins set.
        extra = [(0, bytes([36]) + struct.pack("<II", height, i) + b"\x01" * 28) for i in range(WIDTH)]
        block = chain.make_block(transactions=transactions, ntime=block_time, extra_outputs=extra, payout_script=payout)
        # The first coinbase of each key becomes its coin once mature.
        if height in (1, 21):
            key = AUTHORITY if height == 1 else SUCCESSOR
            coins[key.key_hash] = (block.transactions[0].txid(), 0, block_subsidy(height))
        model.record(height)
    return chain, model


class RegistryCrashRecoveryTest(FunctionalTest):
    def run_test(self):
        seed = int(os.environ.get("REGISTRY_CRASH_SEED", random.SystemRandom().randrange(2**32)))
        self.log(f"random seed {seed}")
        self.rng = random.Random(seed)
        self.crash_after_flush()
        self.crashes_during_import()

    def crash_after_flush(self):
        node = self.add_node(CHAIN_ARGS, name="flushed")
        node.start_and_wait()
        flushed = node.generate(120)[-1]
        node.rpc("gettxoutsetinfo")
        lost = node.generate(5)[-1]
        assert_equal(node.kill(), -9, "killed")

        mark = node.log_mark()
        seconds = node.start_and_wait()
        log = node.log_since(mark)
        assert_in(f"Miner registry at block {lost}, chain state at {flushed}: rolling back 5 blocks", log)
        assert_not_in(REBUILD, log)
        assert_not_in("[MinerRegistry] chain state reset", log)
        # The five blocks come back from the block files and connect on the rolled-back registry,
        # and five more on top of them.
        assert_equal(node.rpc("getbestblockhash"), lost)
        node.generate(5)
        assert_equal(node.stop()[0], 0)
        self.log(f"crash 5 blocks past a flush at height 120: restart to first RPC answer {seconds:.3f} s")

    @staticmethod
    def tip(node, mark):
        return (node.log_tip(mark) or ("", -1))[1]

    def registry(self, node):
        miners = sorted(node.rpc("listminers"), key=lambda r: r["address"])
        return miners, node.rpc("getminerregistrystats")["active_authority_address"]

    def check_against_model(self, node, what):
        height = node.rpc("getblockcount")
        assert_equal(self.registry(node), self.model.states[height], f"registry at height {height} {what}")
        return height

    def submit(self, node, hexes, first, stop):
        """Submits the blocks from height first on, none above self.limit, until the node goes or stop is set."""
        for height in range(first, len(hexes) + 1):
            while height > self.limit:
                if stop.wait(0.01):
                    return
            if stop.is_set():
                return
            try:
                node.call("submitblock", [hexes[height - 1]], timeout=IMPORT_TIMEOUT)
            except Exception:
                return

    def crashes_during_import(self):
        started = time.monotonic()
        node = self.add_node(CHAIN_ARGS + IMPORT_ARGS + [f"-testminerauthority={address(AUTHORITY.key_hash)}"], name="import")
        node.start_and_wait()
        chain, self.model = registry_chain(genesis_hash_from_log(node.log_text()), self.rng)
        hexes = [block.serialize().hex() for block in chain.blocks]
        final = self.model.states[BLOCKS]
        self.log(f"chain of {BLOCKS} blocks built in {time.monotonic() - started:.1f} s: {len(final[0])} records at the tip, "
                 f"authority {final[1]}")

        # The blocks go in one by one, as from a peer, so the block index knows no block past the
        # tip: each restart's registry is checked at the height it recovered to.
        height, rollbacks, replays, cut_flushes = 0, 0, 0, 0
        for run in range(KILLS):
            mark = node.log_mark()
            # Enough blocks since the restart that the flush of their coins takes several batches.
            self.limit = target = min(BLOCKS - 20, height + (self.rng.randint(30, 60) if run % 2 else self.rng.randint(20, 60)))
            stop = threading.Event()
            submitter = threading.Thread(target=self.submit, args=(node, hexes, height + 1, stop))
            submitter.start()
            wait_until(lambda: self.tip(node, mark) >= target, IMPORT_TIMEOUT, f"tip height {target}")
            if run % 2:
                # Inside a flush the test asks for, while blocks keep coming: the kill follows its first
                # log line by 0 to 20 ms, somewhere in the syncs of the block files, the block index and
                # the registry, or the coins' batches.
                self.limit = target + 10
                flush = threading.Thread(target=self.quiet_call, args=(node, "gettxoutsetinfo"))
                flush.start()
                started_at = self.wait_for_line(node, mark, FLUSH_START)
                time.sleep(self.rng.uniform(0, 0.02))
                moment = "inside a flush"
            else:
                flushed_at = node.rpc("gettxoutsetinfo")["height"]
                past = self.rng.randint(1, 10)
                self.limit = flushed_at + past
                wait_until(lambda: self.tip(node, mark) >= self.limit, IMPORT_TIMEOUT, f"tip height {self.limit}")
                moment = f"{past} blocks past a flush at height {flushed_at}"
                flush = None
            assert_equal(node.kill(), -9, "killed")
            stop.set()
            submitter.join()
            if flush is not None:
                flush.join()
            killed_at = self.tip(node, mark)
            if flush is not None and FLUSH_END not in node.log_since(started_at):
                cut_flushes += 1
                moment += " (before its coins were committed)"

            mark = node.log_mark()
            node.start_and_wait()
            # Blocks the index kept past the coins (a kill after the flush wrote the index) connect on
            # start-up: the tip stands still once the loading thread ends.
            node.wait_for_log("initload thread exit", mark)
            log = node.log_since(mark)
            assert_not_in(REBUILD, log)
            assert_not_in("Corrupted", log)
            rollbacks += "rolling back" in log
            replays += "Replaying blocks" in log
            height = self.check_against_model(node, f"after kill {run}")
            lines = [line.split("Z ", 1)[-1] for line in log.splitlines() if "Miner registry at block" in line]
            self.log(f"kill {run} {moment}, last tip logged {killed_at}: restarted at height {height}; "
                     f"{'; '.join(line.split(': ', 1)[-1] for line in lines) or 'registry at the tip'}")
        assert_equal(rollbacks > 0, True, "some restart rolled the registry back")

        self.limit = BLOCKS
        self.submit(node, hexes, height + 1, threading.Event())
        assert_equal(node.rpc("getbestblockhash"), chain.blocks[-1].hash_hex())
        recovered = self.registry(node)
        assert_equal(recovered, final, "registry at the tip")
        stats = node.rpc("getminerregistrystats")
        assert_equal(node.stop()[0], 0)

        # The same chain's registry rebuilt from the genesis block.
        mark = node.log_mark()
        node.start(["-reindex-chainstate"])
        assert_equal(node.wait_for_tip(BLOCKS, mark, IMPORT_TIMEOUT), chain.blocks[-1].hash_hex())
        node.wait_for_rpc()
        assert_in(REBUILD, node.log_since(mark))
        assert_equal(self.registry(node), recovered, "registry rebuilt from genesis")
        assert_equal(node.rpc("getminerregistrystats"), stats, "registry statistics and authority keys rebuilt from genesis")
        assert_equal(node.stop()[0], 0)
        self.log(f"{KILLS} kills ({cut_flushes} cut a flush before its coins were committed, {replays} restarts replayed an interrupted "
                 f"coins write, {rollbacks} rolled the registry back): "
                 f"{time.monotonic() - started:.1f} s in all")

    @staticmethod
    def wait_for_line(node, mark, text):
        """Returns as soon as debug.log holds text past mark (polled every half millisecond), with the log position after it."""
        deadline = time.monotonic() + scaled(IMPORT_TIMEOUT)
        seen = b""
        with open(node.debug_log_path, "rb") as log:
            log.seek(mark)
            while text.encode() not in seen:
                chunk = log.read()
                if chunk:
                    seen += chunk
                elif time.monotonic() > deadline:
                    raise timed_out(IMPORT_TIMEOUT, f"{text!r} in debug.log")
                else:
                    time.sleep(0.0005)
        return mark + len(seen)

    @staticmethod
    def quiet_call(node, method):
        """A call the kill may cut off."""
        try:
            node.call(method, timeout=IMPORT_TIMEOUT)
        except Exception:
            pass


if __name__ == "__main__":
    RegistryCrashRecoveryTest().main()
