// Test helpers for UTXO snapshots: the deterministic regtest chain behind the regtest assumeutxo
// records (made exactly as contrib/assumeutxo/regtest_records.py describes), the unspent-output
// set of a prefix of it, and the snapshot body writer. Test-only; not shared between threads.
#ifndef ZELTAR_TEST_UTIL_SNAPSHOT_CHAIN_H
#define ZELTAR_TEST_UTIL_SNAPSHOT_CHAIN_H

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <kernel/chainparams.h>
#include <node/utxo_snapshot.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/test_chain.h>
#include <util/fs.h>
#include <util/result.h>
#include <validation.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

/** Outpoints in stored byte order, as a snapshot lists them. */
using SnapshotCoins = std::map<COutPoint, Coin>;

/** The one-byte script 51 (OP_TRUE) every output of the chain pays to. */
inline CScript OpTrueScript() { return CScript() << OP_TRUE; }

/**
 * Gives chainman one fresh chain state at genesis with 8 MiB caches and the given pool, its coins
 * in memory or on disk: where a snapshot test's chain starts. Takes cs_main itself.
 */
inline Chainstate& ResetToGenesisChainstate(ChainstateManager& chainman, CTxMemPool* pool, CBlockIndex* genesis, bool coins_in_memory = true)
{
    std::lock_guard lock{cs_main};
    chainman.m_total_coinstip_cache = 8 << 20;
    chainman.m_total_coinsdb_cache = 8 << 20;
    chainman.ResetChainstates();
    Chainstate& chainstate{chainman.InitializeChainstate(pool)};
    chainstate.InitCoinsDB(8 << 20, coins_in_memory, /*should_wipe=*/false);
    chainstate.InitCoinsCache(8 << 20);
    chainstate.m_chain.SetTipIndex(genesis);
    return chainstate;
}

/**
 * Blocks 1..tip_height of the deterministic regtest chain on params' genesis. The witness
 * commitment is added by chainman's AddWitnessCommitment, as a block template gets it.
 */
inline std::vector<CBlock> MakeAssumeutxoChain(const ChainstateManager& chainman, int tip_height)
{
    const CChainParams& params{chainman.GetParams()};
    std::vector<CBlock> blocks;
    uint256 prev_hash{params.genesis.GetHash()};
    for (int h = 1; h <= tip_height; ++h) {
        CBlock block;
        block.nVersion = 0x20000000;
        block.hashPrevBlock = prev_hash;
        block.nTime = params.genesis.nTime + 600 * static_cast<uint32_t>(h);
        block.nBits = 0x207fffff;
        CAmount fees{0};
        CMutableTransaction spend;
        if (h >= 201 && h <= 234) {
            const CTransaction& funding{*blocks[h - 200 - 1].vtx[0]};
            spend.version = 2;
            spend.vin.emplace_back(COutPoint{funding.GetHash(), 0}, CScript{}, CTxIn::SEQUENCE_FINAL);
            spend.vout.emplace_back(2'500'000'000, OpTrueScript());
            spend.vout.emplace_back(2'499'999'000, OpTrueScript());
            fees = funding.vout[0].nValue - 4'999'999'000;
        }
        CMutableTransaction coinbase;
        coinbase.version = 2;
        coinbase.vin.emplace_back(COutPoint{}, CScript() << int64_t{h} << OP_0, CTxIn::SEQUENCE_FINAL);
        coinbase.vout.emplace_back(GetBlockSubsidy(h, params.consensus) + fees, OpTrueScript());
        block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        if (!spend.vin.empty()) block.vtx.push_back(MakeTransactionRef(std::move(spend)));
        CBlockIndex parent;
        parent.nHeight = h - 1;
        chainman.AddWitnessCommitment(block, &parent);
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        while (!CheckProofOfWork(block.GetHash(), block.nBits, params.consensus)) ++block.nNonce;
        prev_hash = block.GetHash();
        blocks.push_back(std::move(block));
    }
    return blocks;
}

/** The unspent outputs after the first `height` blocks (the genesis output is never spendable). */
inline SnapshotCoins UtxoSetAt(const std::vector<CBlock>& blocks, int height)
{
    SnapshotCoins coins;
    for (int h = 1; h <= height; ++h) {
        for (const CTransactionRef& tx : blocks[h - 1].vtx) {
            for (const CTxIn& in : tx->vin) {
                if (!tx->IsCoinBase()) coins.erase(in.prevout);
            }
            for (uint32_t i = 0; i < tx->vout.size(); ++i) {
                if (tx->vout[i].scriptPubKey.IsUnspendable()) continue;
                coins.emplace(COutPoint{tx->GetHash(), i}, Coin{tx->vout[i], h, tx->IsCoinBase()});
            }
        }
    }
    return coins;
}

/**
 * The snapshot body of coins in the given order: consecutive coins of one txid form a group (its 32
 * bytes, the coin count, then index and coin per coin). A repeated outpoint is written as given.
 */
template <typename Stream, typename Coins>
void WriteSnapshotBody(Stream& stream, const Coins& coins)
{
    for (auto it = coins.begin(); it != coins.end();) {
        const Txid txid{it->first.hash};
        auto group_end{it};
        uint64_t count{0};
        while (group_end != coins.end() && group_end->first.hash == txid) ++group_end, ++count;
        stream << txid;
        WriteCompactSize(stream, count);
        for (; it != group_end; ++it) {
            WriteCompactSize(stream, it->first.n);
            stream << it->second;
        }
    }
}

/** Writes the snapshot of the first `height` blocks to `path` and activates it, its coins in memory. */
inline util::Result<CBlockIndex*> ActivateSnapshotOfChain(ChainstateManager& chainman, const std::vector<CBlock>& blocks, int height, const fs::path& path)
{
    const CChainParams& params{chainman.GetParams()};
    {
        AutoFile file{fsbridge::fopen(path, "wb")};
        const SnapshotCoins coins{UtxoSetAt(blocks, height)};
        file << node::SnapshotMetadata{params.messageStart, params.chainType, blocks[height - 1].GetHash(), coins.size()};
        WriteSnapshotBody(file, coins);
    }
    AutoFile file{fsbridge::fopen(path, "rb")};
    node::SnapshotMetadata metadata{params.messageStart, params.chainType};
    metadata.Unserialize(file);
    return chainman.ActivateSnapshot(file, metadata, /*in_memory=*/true);
}

/**
 * Makes the deterministic chain of tip_height blocks the test chain's, with the snapshot at
 * snapshot_height (written to path) as the active chain state, the blocks above it connected on it
 * and only blocks 1 to downloaded_height of the history below it; the chain's blocks. Throws when
 * a step fails.
 */
inline std::vector<CBlock> UseSnapshotWithPartialHistory(TestChain& chain, int tip_height, int snapshot_height, int downloaded_height,
                                                         const fs::path& path)
{
    ChainstateManager& chainman{chain.chainman()};
    ResetToGenesisChainstate(chainman, nullptr, chain.Genesis());
    chain.PrepareActivation();
    std::vector<CBlock> blocks{MakeAssumeutxoChain(chainman, tip_height)};
    for (const CBlock& block : blocks) chain.IndexHeader(block);
    const auto activated{ActivateSnapshotOfChain(chainman, blocks, snapshot_height, path)};
    if (!activated) throw std::runtime_error{"snapshot not activated: " + activated.error().original};
    for (int height = 1; height <= tip_height; ++height) {
        if (height > downloaded_height && height <= snapshot_height) continue;
        bool new_block{false};
        if (!chainman.ProcessNewBlock(std::make_shared<const CBlock>(blocks[height - 1]), /*force_processing=*/true,
                                      /*min_pow_checked=*/true, &new_block)) {
            throw std::runtime_error{"block " + std::to_string(height) + " not accepted"};
        }
    }
    return blocks;
}

#endif // ZELTAR_TEST_UTIL_SNAPSHOT_CHAIN_H
