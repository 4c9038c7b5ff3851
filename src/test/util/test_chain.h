// The regtest test chain of the validation tests: a chain-state manager over a temporary data
// directory (in-memory block tree and coins database) with the genesis block indexed and active,
// and a miner that builds valid blocks on any indexed parent. Test-only; one thread at a time,
// except that the notifications record from whatever thread calls them.
#ifndef ZELTAR_TEST_UTIL_TEST_CHAIN_H
#define ZELTAR_TEST_UTIL_TEST_CHAIN_H

#include <consensus/merkle.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <test/script/script_test_util.h>
#include <test/util/file_helpers.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

/** Whether any thread holds cs_main; asked from another thread, as a recursive mutex lets its holder take it again. */
inline bool CsMainHeldByAnyThread()
{
    return std::async(std::launch::async, [] {
               if (!cs_main.try_lock()) return true;
               cs_main.unlock();
               return false;
           }).get();
}

/**
 * Records header tips and progress reports (noting whether cs_main was held), block tips (answering
 * with m_block_tip_answer), warnings and fatal errors.
 */
class TestChainNotifications : public kernel::Notifications
{
public:
    struct HeaderTip {
        SynchronizationState state;
        int64_t height;
        int64_t time;
        bool presync;
        bool cs_main_held;
    };

    void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override
    {
        const bool held{CsMainHeldByAnyThread()};
        std::lock_guard lock{m_mutex};
        m_header_tips.push_back({state, height, timestamp, presync, held});
    }
    struct BlockTip {
        SynchronizationState state;
        int height;
    };
    struct Warning {
        kernel::WarningCode id;
        /** Empty for a cleared warning. */
        std::string message;
        bool set;
    };

    kernel::InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index, double /*verification_progress*/) override
    {
        std::lock_guard lock{m_mutex};
        m_block_tips.push_back({state, index.nHeight});
        return m_block_tip_answer;
    }
    void progress(const bilingual_str&, int, bool) override
    {
        const bool held{CsMainHeldByAnyThread()};
        std::lock_guard lock{m_mutex};
        m_progress_locks.push_back(held);
    }
    /** Whether cs_main was held at each progress report. */
    std::vector<bool> ProgressLocks() const
    {
        std::lock_guard lock{m_mutex};
        return m_progress_locks;
    }
    void warningSet(kernel::WarningCode id, const bilingual_str& message) override
    {
        std::lock_guard lock{m_mutex};
        m_warnings.push_back({id, message.original, true});
    }
    void warningUnset(kernel::WarningCode id) override
    {
        std::lock_guard lock{m_mutex};
        m_warnings.push_back({id, {}, false});
    }
    std::vector<BlockTip> BlockTips() const
    {
        std::lock_guard lock{m_mutex};
        return m_block_tips;
    }
    std::vector<Warning> Warnings() const
    {
        std::lock_guard lock{m_mutex};
        return m_warnings;
    }
    kernel::InterruptResult m_block_tip_answer{kernel::InterruptResult::NOT_INTERRUPTED};

    void fatalError(const bilingual_str& message) override
    {
        std::lock_guard lock{m_mutex};
        m_fatal_errors.push_back(message.original);
    }
    std::vector<HeaderTip> HeaderTips() const
    {
        std::lock_guard lock{m_mutex};
        return m_header_tips;
    }
    std::vector<std::string> FatalErrors() const
    {
        std::lock_guard lock{m_mutex};
        return m_fatal_errors;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<HeaderTip> m_header_tips;
    std::vector<std::string> m_fatal_errors;
    std::vector<BlockTip> m_block_tips;
    std::vector<bool> m_progress_locks;
    std::vector<Warning> m_warnings;
};

/** A hash whose first stored byte is `tag`, the rest zero: distinct made-up hashes for tests. */
inline uint256 TaggedHash(unsigned char tag)
{
    uint256 hash;
    *hash.begin() = tag;
    return hash;
}

/** Regtest options with some buried deployments moved. */
inline CChainParams::RegTestOptions RegTestWithHeights(std::unordered_map<Consensus::BuriedDeployment, int> heights)
{
    CChainParams::RegTestOptions options;
    options.activationHeights = std::move(heights);
    return options;
}

/** Regtest parameters changed by `change` (fields the options cannot reach). */
inline std::unique_ptr<const CChainParams> ChangedRegTest(const std::function<void(CChainParams&)>& change)
{
    auto params{std::make_unique<CChainParams>(*CChainParams::RegTest({}))};
    change(*params);
    return params;
}

class TestChain
{
public:
    using AdjustOptions = std::function<void(ChainstateManager::Options&)>;
    using AdjustBlockManagerOptions = std::function<void(node::BlockManager::Options&)>;

    explicit TestChain(const CChainParams::RegTestOptions& regtest = {}, const AdjustOptions& adjust = {},
                       const AdjustBlockManagerOptions& adjust_blockman = {})
        : TestChain(CChainParams::RegTest(regtest), adjust, adjust_blockman)
    {
    }

    /**
     * Over changed parameters, e.g. regtest with a non-zero minimum chain work. Without index_genesis
     * the block index starts empty and the chain has no tip, as before LoadGenesisBlock.
     */
    explicit TestChain(std::unique_ptr<const CChainParams> params, const AdjustOptions& adjust = {},
                       const AdjustBlockManagerOptions& adjust_blockman = {}, bool index_genesis = true)
        : m_params{std::move(params)}
    {
        ChainstateManager::Options options{.chainparams = *m_params, .datadir = m_dir.path(), .notifications = m_notifications};
        if (adjust) adjust(options);
        fs::create_directories(m_dir.path() / "blocks");
        node::BlockManager::Options blockman_options{
            .chain_params = *m_params,
            .blocks_dir = m_dir.path() / "blocks",
            .notifications = m_notifications,
            .block_tree_params = DBParams{.path = "index", .cache_size = 1 << 20, .in_memory = true},
        };
        if (adjust_blockman) adjust_blockman(blockman_options);
        m_chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(options), std::move(blockman_options));
        std::lock_guard lock{cs_main};
        Chainstate& chainstate{m_chainman->InitializeChainstate(nullptr)};
        chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.InitCoinsCache(1 << 20);
        if (!index_genesis) return;
        BlockValidationState state;
        CBlockIndex* genesis{nullptr};
        if (!m_chainman->AcceptBlockHeader(m_params->genesis, state, &genesis, /*min_pow_checked=*/true)) throw std::runtime_error{"genesis refused"};
        // As start-up leaves it: the genesis block stored and received before it becomes the tip.
        StoreBlock(m_params->genesis, *genesis);
        MarkReceived(*genesis, static_cast<unsigned>(m_params->genesis.vtx.size()));
        chainstate.m_chain.SetTipIndex(genesis);
    }

    ChainstateManager& chainman() { return *m_chainman; }
    /** Hands the manager to an owner such as a node context; this chain must outlive it and is not used afterwards. */
    std::unique_ptr<ChainstateManager> TakeChainman() { return std::move(m_chainman); }
    Chainstate& chainstate() { return m_chainman->ActiveChainstate(); }
    const CChainParams& params() const { return *m_params; }
    const Consensus::Params& consensus() const { return m_params->consensus; }
    TestChainNotifications& notifications() { return m_notifications; }
    /** The manager's shutdown flag. */
    util::SignalInterrupt& interrupt() { return m_interrupt; }
    const fs::path& datadir() const { return m_dir.path(); }
    CBlockIndex* Genesis()
    {
        std::lock_guard lock{cs_main};
        return m_chainman->m_blockman.LookupBlockIndex(m_params->genesis.GetHash());
    }

    /** OP_0 <sha256(OP_TRUE)>: a witness output anyone can spend with the script OP_TRUE. */
    static CScript AnyoneCanSpendScript() { return PayToWitnessScriptHash(CScript() << OP_TRUE); }

    /** Spends an AnyoneCanSpendScript output to one output of `value` paying `destination`. */
    static CMutableTransaction SpendAnyoneCanSpend(const COutPoint& coin, CAmount value, const CScript& destination = AnyoneCanSpendScript())
    {
        CMutableTransaction tx;
        tx.vin.emplace_back(coin);
        const CScript witness_script{CScript() << OP_TRUE};
        tx.vin[0].scriptWitness.stack.emplace_back(witness_script.begin(), witness_script.end());
        tx.vout.emplace_back(value, destination);
        return tx;
    }

    /**
     * Spends P2WPKH coins of the signer's key, each worth `coin_value`, to `outputs`; every input signed
     * with SIGHASH_ALL. The coins are not looked up. The signer gives PubKey() (compressed) and
     * SignECDSA(hash, hash type) (DER with the type appended).
     */
    template <typename Signer>
    static CMutableTransaction SpendP2wpkh(const Signer& signer, const std::vector<COutPoint>& coins, CAmount coin_value, std::vector<CTxOut> outputs)
    {
        CMutableTransaction tx;
        for (const COutPoint& coin : coins) tx.vin.emplace_back(coin, CScript{}, CTxIn::SEQUENCE_FINAL);
        tx.vout = std::move(outputs);
        constexpr uint8_t sighash_all{1};
        const CTxOut spent{coin_value, PayToWitnessKeyHash(signer.PubKey())};
        PrecomputedTransactionData data;
        data.Init(tx, std::vector<CTxOut>(coins.size(), spent));
        for (size_t i = 0; i < coins.size(); ++i) {
            const uint256 hash{SignatureHash(P2wpkhScriptCode(signer.PubKey()), tx, static_cast<unsigned>(i), sighash_all, coin_value,
                                             SigVersion::WITNESS_V0, &data)};
            tx.vin[i].scriptWitness.stack = {signer.SignECDSA(hash, sighash_all), signer.PubKey()};
        }
        return tx;
    }

    /**
     * A valid block on `parent`: the coinbase pushes the height (and a counter, so siblings differ) and
     * pays 50 ZLT to `payout`; then `txs`; the witness commitment from the segwit height; a time one
     * second after the parent's; the nonce ground until the easy target is met.
     */
    CBlock MakeBlock(const CBlockIndex* parent, const std::vector<CMutableTransaction>& txs = {}, const CScript& payout = AnyoneCanSpendScript())
    {
        const int height{parent->nHeight + 1};
        CBlock block;
        block.nVersion = 4;
        block.hashPrevBlock = parent->GetBlockHash();
        block.nTime = parent->nTime + 1;
        block.nBits = NextWorkRequired(parent, block, consensus());
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint{}, CScript() << int64_t{height} << int64_t{++m_blocks_made});
        coinbase.vout.emplace_back(50 * COIN, payout);
        block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        for (const CMutableTransaction& tx : txs) block.vtx.push_back(MakeTransactionRef(tx));
        if (height >= consensus().segwitHeight) m_chainman->AddWitnessCommitment(block, parent);
        Grind(block);
        return block;
    }

    /** Sets the merkle root and grinds the nonce until the block meets its target. */
    void Grind(CBlock& block) const
    {
        block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
        while (!CheckProofOfWork(block.GetHash(), block.nBits, consensus())) ++block.nNonce;
    }

    /** Puts the block's header into the index through ProcessNewBlockHeaders; its entry. */
    CBlockIndex* IndexHeader(const CBlockHeader& header)
    {
        BlockValidationState state;
        const CBlockIndex* entry{nullptr};
        const std::vector<CBlockHeader> headers{header};
        if (!m_chainman->ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state, &entry)) {
            throw std::runtime_error{"header refused: " + state.ToString()};
        }
        return const_cast<CBlockIndex*>(entry);
    }

    /** Mines `count` blocks on `parent`, indexing each header; the blocks in order. */
    std::vector<CBlock> Extend(const CBlockIndex* parent, int count)
    {
        std::vector<CBlock> blocks;
        for (int i = 0; i < count; ++i) {
            blocks.push_back(MakeBlock(parent));
            parent = IndexHeader(blocks.back());
        }
        return blocks;
    }

    /** Writes the block to the block files and records its position in its entry, as acceptance does. */
    void StoreBlock(const CBlock& block, CBlockIndex& entry)
    {
        std::lock_guard lock{cs_main};
        const FlatFilePos pos{m_chainman->m_blockman.WriteBlock(block, entry.nHeight)};
        if (pos.IsNull()) throw std::runtime_error{"block not stored"};
        entry.nFile = pos.nFile;
        entry.nDataPos = pos.nPos;
        entry.nStatus |= BLOCK_HAVE_DATA;
    }

    /**
     * What block acceptance records once a block's transactions are stored: their count and the
     * transactions-valid level; with the parent's chain count known, the chain's count and an arrival
     * number, and the entry may become a candidate; without it, the entry waits under its parent.
     */
    void MarkReceived(CBlockIndex& entry, unsigned tx_count)
    {
        std::lock_guard lock{cs_main};
        entry.nTx = tx_count;
        entry.m_chain_tx_count = entry.pprev ? (entry.pprev->m_chain_tx_count ? entry.pprev->m_chain_tx_count + tx_count : 0) : tx_count;
        if ((entry.nStatus & BLOCK_VALID_MASK) < BLOCK_VALID_TRANSACTIONS) {
            entry.nStatus = (entry.nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | BLOCK_VALID_TRANSACTIONS;
        }
        if (entry.m_chain_tx_count == 0) {
            m_chainman->m_blockman.m_unlinked_blocks.emplace(entry.pprev, &entry);
            return;
        }
        entry.nSequenceId = m_chainman->m_next_sequence_id++;
        m_chainman->CurrentChainstate().TryAddBlockIndexCandidate(&entry);
    }

    /** Indexes and stores the block and marks it received; its entry. */
    CBlockIndex* Receive(const CBlock& block)
    {
        CBlockIndex* entry{IndexHeader(block)};
        StoreBlock(block, *entry);
        MarkReceived(*entry, static_cast<unsigned>(block.vtx.size()));
        return entry;
    }

    /**
     * Readies the active chain state for best-chain activation as start-up does: its candidates filled
     * from the index (a chain state made afresh has none), the genesis block connected to the coins tip.
     */
    void PrepareActivation()
    {
        {
            std::lock_guard lock{cs_main};
            chainstate().PopulateBlockIndexCandidates();
        }
        if (!ConnectGenesisToTip()) throw std::runtime_error{"genesis not connected"};
    }

    /** Connects the genesis block straight into the active chain state's coins tip. */
    bool ConnectGenesisToTip()
    {
        std::lock_guard lock{cs_main};
        BlockValidationState state;
        return chainstate().ConnectBlock(m_params->genesis, state, Genesis(), chainstate().CoinsTip());
    }

    /**
     * Indexes, stores and receives the block, connects it into the coins tip and makes it the active
     * tip, dropping the candidates behind it; the state it left.
     */
    BlockValidationState ConnectToTip(const CBlock& block)
    {
        CBlockIndex* entry{IndexHeader(block)};
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
            StoreBlock(block, *entry);
            MarkReceived(*entry, static_cast<unsigned>(block.vtx.size()));
        }
        std::lock_guard lock{cs_main};
        BlockValidationState state;
        if (chainstate().ConnectBlock(block, state, entry, chainstate().CoinsTip())) {
            chainstate().m_chain.SetTipIndex(entry);
            chainstate().PruneBlockIndexCandidates();
        }
        return state;
    }

    /** The index entry of a block's hash, or null. */
    CBlockIndex* Lookup(const uint256& hash)
    {
        std::lock_guard lock{cs_main};
        return m_chainman->m_blockman.LookupBlockIndex(hash);
    }

private:
    std::unique_ptr<const CChainParams> m_params;
    TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    TestChainNotifications m_notifications;
    std::unique_ptr<ChainstateManager> m_chainman;
    int64_t m_blocks_made{0};
};

#endif // ZELTAR_TEST_UTIL_TEST_CHAIN_H
