// The fixture of the header, block and compact-block message tests: the serving fixture's stored
// chain and handshaken peers, messages handed to the dispatcher as the message handler does,
// transactions put straight into the real memory pool, and the request book read back.
// Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_PEERMAN_BLOCKMSGS_FIXTURE_H
#define ZELTAR_TEST_UTIL_PEERMAN_BLOCKMSGS_FIXTURE_H

#include <blockencodings.h>
#include <chain.h>
#include <net_processing_impl.h>
#include <primitives/block.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/peerman_serving_fixture.h>
#include <test/util/txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

class PeerManagerBlockMessagesTest : public PeerManagerServingTest
{
protected:
    /** `type` with `payload` through the dispatcher, the handshake complete. */
    void Receive(CNode* node, const std::string& type, const std::vector<uint8_t>& payload)
    {
        node->m_version = PROTOCOL_VERSION;
        DataStream stream{payload};
        const auto now{std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch())};
        peerman().ProcessMessage(PeerOf(node), *node, type, stream, now, m_interrupt);
    }

    // As the serving fixture's, with the coins following the tip, so that a block received on the
    // tip can be connected.
    CBlockIndex* StoreOnTip(const std::vector<CTransactionRef>& txs = {})
    {
        CBlockIndex* entry{PeerManagerServingTest::StoreOnTip(txs)};
        FollowTipWithCoins();
        return entry;
    }
    CBlockIndex* HeaderTipOn(CBlockIndex* parent, int count)
    {
        CBlockIndex* last{PeerManagerServingTest::HeaderTipOn(parent, count)};
        FollowTipWithCoins();
        return last;
    }
    void FollowTipWithCoins()
    {
        const std::lock_guard lock{cs_main};
        m_setup->m_chain.CoinsTip().SetBestBlockHash(Tip()->GetBlockHash());
    }

    bool Marked(CNode* node)
    {
        const std::lock_guard lock{PeerOf(node).m_misbehaviour_mutex};
        return PeerOf(node).m_discourage_pending;
    }

    size_t InFlight(const uint256& hash)
    {
        const std::lock_guard lock{cs_main};
        return peerman().mapBlocksInFlight.count(hash);
    }

    bool InFlightFrom(const uint256& hash, const CNode* node)
    {
        const std::lock_guard lock{cs_main};
        auto [it, end]{peerman().mapBlocksInFlight.equal_range(hash)};
        for (; it != end; ++it) {
            if (it->second.first == node->GetId()) return true;
        }
        return false;
    }

    bool Stored(const uint256& hash)
    {
        const std::lock_guard lock{cs_main};
        const CBlockIndex* entry{m_setup->m_chain.chain.chainman().m_blockman.LookupBlockIndex(hash)};
        return entry != nullptr && (entry->nStatus & BLOCK_HAVE_DATA);
    }

    void SetLoadingBlocks(bool loading) { m_setup->m_chain.chain.chainman().m_blockman.m_importing = loading; }
    /** The test chain has no minimum work: the first check ends initial download for good. */
    void LeaveInitialDownload()
    {
        const std::lock_guard lock{cs_main};
        m_setup->m_chain.chain.chainman().UpdateIBDStatus();
        ASSERT_FALSE(m_setup->m_chain.chain.chainman().IsInitialBlockDownload());
    }

    /** `count` witness transactions of made-up coins, the first `in_pool` of them put into the pool. */
    std::vector<CTransactionRef> PoolTxs(size_t count, size_t in_pool)
    {
        std::vector<CTransactionRef> txs;
        for (size_t i{0}; i < count; ++i) txs.push_back(m_maker.Root(1, /*witness=*/true));
        for (size_t i{0}; i < in_pool; ++i) mempool_test::Add(*m_setup->m_chain.pool, txs[i]);
        return txs;
    }

    /** A block of `txs` on `parent` (the tip when null), ground to its target and not indexed. */
    CBlock BlockOn(const std::vector<CTransactionRef>& txs, const CBlockIndex* parent = nullptr)
    {
        std::vector<CMutableTransaction> mutable_txs;
        for (const CTransactionRef& tx : txs) mutable_txs.emplace_back(*tx);
        return m_setup->m_chain.chain.MakeBlock(parent != nullptr ? parent : Tip(), mutable_txs);
    }

    static std::vector<Wtxid> Ids(const std::vector<CTransactionRef>& txs)
    {
        std::vector<Wtxid> ids;
        for (const CTransactionRef& tx : txs) ids.push_back(tx->GetWitnessHash());
        return ids;
    }

    static std::vector<uint8_t> CompactOf(const CBlock& block) { return Bytes(CBlockHeaderAndShortTxIDs{block, 11}); }

    CBlockIndex* Lookup(const uint256& hash) { return m_setup->m_chain.chain.Lookup(hash); }

    mempool_test::TxMaker m_maker;
};

#endif // ZELTAR_TEST_UTIL_PEERMAN_BLOCKMSGS_FIXTURE_H
