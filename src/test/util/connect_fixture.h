// A test chain whose own coins view is connected block by block from genesis, optionally with a miner
// registry (the registry database on disk, which can be closed to read its raw bytes while the
// manager keeps pointing at it). Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_CONNECT_FIXTURE_H
#define ZELTAR_TEST_UTIL_CONNECT_FIXTURE_H

#include <coins.h>
#include <minerregistry.h>
#include <minerregistryview.h>
#include <test/util/disk_store.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

/** Forwards to a DiskStore's current store, so the store can be reopened under the manager. */
class ReopenableRegistryStore : public MinerRegistryStore
{
public:
    DiskStore<CMinerRegistryDB> disk{"minerregistry"};

    std::optional<CMinerRecord> GetMiner(const std::string& address) const override { return Db().GetMiner(address); }
    std::optional<MinerAuthorityEntry> GetAuthorityEntry() const override { return Db().GetAuthorityEntry(); }
    std::optional<MinerPQKeyEntry> GetPQKeyEntry() const override { return Db().GetPQKeyEntry(); }
    uint256 GetBestBlock() const override { return Db().GetBestBlock(); }
    bool CommitBlock(const MinerRegistryChanges& changes, const MinerRegistryUndo& undo, const uint256& block_hash,
                     const uint256& parent_hash) override
    {
        return disk.db().CommitBlock(changes, undo, block_hash, parent_hash);
    }
    bool DisconnectBlock(const uint256& block_hash, const uint256& parent_hash) override { return disk.db().DisconnectBlock(block_hash, parent_hash); }
    std::optional<MinerRegistryUndo> ReadUndo(const uint256& block_hash) const override { return Db().ReadUndo(block_hash); }
    std::optional<uint256> ReadParent(const uint256& block_hash) const override { return Db().ReadParent(block_hash); }
    void ResetChainState() override { disk.db().ResetChainState(); }
    void Sync() override { disk.db().Sync(); }

    /** Every stored entry, byte for byte. */
    std::map<std::string, std::string> Raw() { return disk.Raw(); }

private:
    CMinerRegistryDB& Db() const { return const_cast<DiskStore<CMinerRegistryDB>&>(disk).db(); }
};

struct ConnectFixture {
    /** Null unless asked for; then the manager's registry. */
    std::unique_ptr<ReopenableRegistryStore> registry;
    TestChain chain;
    CCoinsViewCache view{&chain.chainstate().CoinsTip()};
    CBlockIndex* tip{nullptr};

    explicit ConnectFixture(const TestChain::AdjustOptions& adjust = {}, const CChainParams::RegTestOptions& regtest = {}, bool with_registry = false)
        : ConnectFixture{CChainParams::RegTest(regtest), adjust, with_registry}
    {
    }

    ConnectFixture(std::unique_ptr<const CChainParams> params, const TestChain::AdjustOptions& adjust, bool with_registry = false)
        : registry{with_registry ? std::make_unique<ReopenableRegistryStore>() : nullptr},
          chain{std::move(params), [this, adjust](ChainstateManager::Options& options) {
                    options.miner_registry = registry.get();
                    if (adjust) adjust(options);
                }}
    {
        BlockValidationState state;
        tip = chain.Genesis();
        std::lock_guard lock{cs_main};
        if (!chain.chainstate().ConnectBlock(chain.params().genesis, state, tip, view)) throw std::runtime_error{"genesis"};
    }

    /**
     * Indexes and stores the block, then connects it to `on` (the fixture's view by default, whose
     * tip and chain then advance on success); the state it left.
     */
    BlockValidationState Connect(const CBlock& block, bool just_check = false, CCoinsViewCache* on = nullptr, MinerRegistryOverlay* overlay = nullptr)
    {
        CBlockIndex* entry{chain.IndexHeader(block)};
        // A block connected before (and disconnected since) is already stored and received.
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
            chain.StoreBlock(block, *entry);
            chain.MarkReceived(*entry, static_cast<unsigned>(block.vtx.size()));
        }
        BlockValidationState state;
        std::lock_guard lock{cs_main};
        if (chain.chainstate().ConnectBlock(block, state, entry, on ? *on : view, just_check, overlay) && !just_check && !on) {
            tip = entry;
            chain.chainstate().m_chain.SetTipIndex(tip);
            chain.chainstate().PruneBlockIndexCandidates();
        }
        return state;
    }

    /** Disconnects the tip block (which must be `block`) from the fixture's view. */
    DisconnectResult DisconnectTip(const CBlock& block, MinerRegistryOverlay* overlay = nullptr)
    {
        std::lock_guard lock{cs_main};
        const DisconnectResult result{chain.chainstate().DisconnectBlock(block, tip, view, overlay)};
        if (result != DisconnectResult::DISCONNECT_FAILED && overlay == nullptr) {
            tip = tip->pprev;
            chain.chainstate().m_chain.SetTipIndex(tip);
            // Blocks behind the old tip may lead again, as after an invalidation.
            chain.chainstate().PopulateBlockIndexCandidates();
        }
        return result;
    }

    /** Mines and connects `count` blocks paying `payout`. */
    std::vector<CBlock> Advance(int count, const CScript& payout = TestChain::AnyoneCanSpendScript())
    {
        std::vector<CBlock> blocks;
        for (int i = 0; i < count; ++i) {
            blocks.push_back(chain.MakeBlock(tip, {}, payout));
            const BlockValidationState state{Connect(blocks.back())};
            if (!state.IsValid()) throw std::runtime_error{state.ToString()};
        }
        return blocks;
    }

    /** A block on the tip whose coinbase pays `value`. */
    CBlock BlockPaying(CAmount value, const std::vector<CMutableTransaction>& txs = {})
    {
        CBlock block{chain.MakeBlock(tip, txs)};
        CMutableTransaction coinbase{*block.vtx[0]};
        coinbase.vout[0].nValue = value;
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
        chain.Grind(block);
        return block;
    }
};

inline COutPoint CoinbaseOutput(const CBlock& block) { return {block.vtx[0]->GetHash(), 0}; }

#endif // ZELTAR_TEST_UTIL_CONNECT_FIXTURE_H
