// A test chain whose block tree, coins database and (optionally) miner registry live on disk, so
// that a second chain-state manager can load them as a restarted node would, and helpers to compare
// coin sets and to shape the coins database's head blocks. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_RESTARTABLE_CHAIN_H
#define ZELTAR_TEST_UTIL_RESTARTABLE_CHAIN_H

#include <coins.h>
#include <dbwrapper.h>
#include <streams.h>
#include <test/util/connect_fixture.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

/** TestChainNotifications that also record progress reports. */
class ProgressNotifications : public TestChainNotifications
{
public:
    struct Report {
        std::string title;
        int percent;
    };
    void progress(const bilingual_str& title, int percent, bool /*resume_possible*/) override
    {
        std::lock_guard lock{m_progress_mutex};
        m_reports.push_back({title.original, percent});
    }
    std::vector<Report> Reports() const
    {
        std::lock_guard lock{m_progress_mutex};
        return m_reports;
    }
    void ClearReports()
    {
        std::lock_guard lock{m_progress_mutex};
        m_reports.clear();
    }

private:
    mutable std::mutex m_progress_mutex;
    std::vector<Report> m_reports;
};

/** Every coin of the view in key order, serialized: equal maps mean the same coins, byte for byte. */
inline std::map<std::string, std::string> CoinSet(const CCoinsView& view)
{
    std::map<std::string, std::string> coins;
    const std::unique_ptr<CCoinsViewCursor> cursor{view.NewCursor()};
    for (; cursor && cursor->Valid(); cursor->Next()) {
        COutPoint key;
        Coin coin;
        if (!cursor->GetKey(key) || !cursor->GetValue(coin)) throw std::runtime_error{"unreadable coin"};
        DataStream key_bytes, coin_bytes;
        key_bytes << key;
        coin_bytes << coin;
        coins.emplace(key_bytes.str(), coin_bytes.str());
    }
    return coins;
}

/**
 * Rewrites the head blocks of a closed coins database: the list given, the best block erased as a
 * flush does while it runs; an empty list removes the record and keeps the best block.
 */
inline void RewriteHeadBlocks(const fs::path& coins_dir, const std::vector<uint256>& heads)
{
    CDBWrapper db{DBParams{.path = coins_dir, .cache_size = 1 << 20, .obfuscate = true}};
    CDBBatch batch{db};
    if (heads.empty()) {
        batch.Erase(uint8_t{'H'});
    } else {
        batch.Erase(uint8_t{'B'});
        batch.Write(uint8_t{'H'}, heads);
    }
    db.WriteBatch(batch, /*sync=*/true);
}

class RestartableChain
{
public:
    static constexpr size_t COINS_TIP_BYTES{64 << 20};

    /** Null unless asked for; then the registry of every manager. */
    std::unique_ptr<ReopenableRegistryStore> registry;
    TestChain chain;

    explicit RestartableChain(bool with_registry = false, const CChainParams::RegTestOptions& regtest = {})
        : registry{with_registry ? std::make_unique<ReopenableRegistryStore>() : nullptr},
          chain{regtest, [this](ChainstateManager::Options& options) { options.miner_registry = registry.get(); },
                [](node::BlockManager::Options& options) {
                    options.block_tree_params.path = options.blocks_dir / "index";
                    options.block_tree_params.in_memory = false;
                }}
    {
        {
            std::lock_guard lock{cs_main};
            chain.chainstate().InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/true);
            // Ample, so that only the test decides when the coins reach the database (the totals
            // count once the node leaves initial download).
            SetAmpleCacheTotals(chain.chainman());
            chain.chainstate().InitCoinsCache(COINS_TIP_BYTES);
        }
        chain.PrepareActivation();
    }

    /** Mines, indexes, stores and receives a block on `parent`; its entry. */
    CBlockIndex* Mine(const CBlockIndex* parent, const std::vector<CMutableTransaction>& txs = {})
    {
        const CBlock block{chain.MakeBlock(parent, txs)};
        blocks[block.GetHash()] = block;
        return chain.Receive(block);
    }
    /** Mines `count` blocks on `parent`; the last entry. */
    CBlockIndex* MineMany(CBlockIndex* parent, int count)
    {
        for (int i = 0; i < count; ++i) parent = Mine(parent);
        return parent;
    }
    void Activate()
    {
        BlockValidationState state;
        if (!chain.chainstate().ActivateBestChain(state)) throw std::runtime_error{"activation failed: " + state.ToString()};
    }
    /** Writes the block index and the coins, as a clean shutdown does. */
    void Flush() { chain.chainstate().ForceFlushStateToDisk(); }
    /** Writes only the block index: the coins database keeps its older state. */
    void PersistIndex()
    {
        std::lock_guard lock{cs_main};
        if (!chain.chainman().m_blockman.PersistBlockIndex()) throw std::runtime_error{"index not written"};
    }
    /** Drops the first manager without any further write, as a crash does. */
    void Stop() { chain.TakeChainman().reset(); }

    fs::path CoinsDir() const { return chain.datadir() / "chainstate"; }

    /** A new manager over the same files, with no chain state yet: what node::LoadChainstate starts from. */
    std::unique_ptr<ChainstateManager> NewManager(CoinsDBOptions coins = {})
    {
        ChainstateManager::Options options{.chainparams = chain.params(), .datadir = chain.datadir(), .coins_view = coins,
                                           .notifications = notifications, .miner_registry = registry.get()};
        node::BlockManager::Options blockman_options{
            .chain_params = chain.params(),
            .blocks_dir = chain.datadir() / "blocks",
            .notifications = notifications,
            .block_tree_params = DBParams{.path = chain.datadir() / "blocks" / "index", .cache_size = 1 << 20},
        };
        return std::make_unique<ChainstateManager>(chain.interrupt(), std::move(options), std::move(blockman_options));
    }

    /** A new manager over the same files, its chain state with its coins database open and nothing loaded. */
    std::unique_ptr<ChainstateManager> Restart(CoinsDBOptions coins = {})
    {
        auto chainman{NewManager(coins)};
        std::lock_guard lock{cs_main};
        SetAmpleCacheTotals(*chainman);
        chainman->InitializeChainstate(nullptr).InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
        return chainman;
    }

    /** The start-up sequence: block index, coins cache, replay, tip. False at the first step that fails. */
    static bool Load(ChainstateManager& chainman)
    {
        std::lock_guard lock{cs_main};
        if (!chainman.LoadBlockIndex()) return false;
        Chainstate& chainstate{chainman.CurrentChainstate()};
        chainstate.InitCoinsCache(COINS_TIP_BYTES);
        return chainstate.ReplayBlocks() && chainstate.LoadChainTip();
    }

    ProgressNotifications notifications;
    std::map<uint256, CBlock> blocks;

private:
    static void SetAmpleCacheTotals(ChainstateManager& chainman)
    {
        chainman.m_total_coinstip_cache = COINS_TIP_BYTES;
        chainman.m_total_coinsdb_cache = 1 << 20;
    }
};

/** The coins (and registry bytes, with a registry) of a node that connected only `blocks` after genesis. */
struct ReferenceNode {
    std::unique_ptr<ReopenableRegistryStore> registry;
    TestChain chain;

    ReferenceNode(const std::vector<CBlock>& blocks, bool with_registry, const CChainParams::RegTestOptions& regtest = {})
        : registry{with_registry ? std::make_unique<ReopenableRegistryStore>() : nullptr},
          chain{regtest, [this](ChainstateManager::Options& options) { options.miner_registry = registry.get(); }}
    {
        chain.PrepareActivation();
        for (const CBlock& block : blocks) chain.Receive(block);
        BlockValidationState state;
        if (!chain.chainstate().ActivateBestChain(state)) throw std::runtime_error{"reference activation failed"};
        chain.chainstate().ForceFlushStateToDisk();
    }
    std::map<std::string, std::string> Coins() { return CoinSet(chain.chainstate().CoinsDB()); }
};

#endif // ZELTAR_TEST_UTIL_RESTARTABLE_CHAIN_H
