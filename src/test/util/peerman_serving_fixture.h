// The fixture of the serving, compact-block and filter tests of the peer manager: a stored chain
// grown from genesis as the active chain, peers past the handshake with the services we offer them,
// the request queue filled and served as the dispatcher does, and the loopback peer's messages
// decoded. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_PEERMAN_SERVING_FIXTURE_H
#define ZELTAR_TEST_UTIL_PEERMAN_SERVING_FIXTURE_H

#include <blockencodings.h>
#include <chain.h>
#include <net_processing_impl.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/peerman_sync_fixture.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

template <typename... Args>
inline std::vector<uint8_t> Bytes(const Args&... args)
{
    std::vector<uint8_t> bytes;
    ByteVectorWriter{bytes, 0, args...};
    return bytes;
}

/** Inventory as comparable (type, hash) pairs. */
inline std::vector<std::pair<uint32_t, uint256>> Entries(const std::vector<CInv>& inventory)
{
    std::vector<std::pair<uint32_t, uint256>> entries;
    for (const CInv& inv : inventory) entries.emplace_back(inv.type, inv.hash);
    return entries;
}

/** A transaction with a witness, so its two serialisations and its two ids differ. */
inline CTransactionRef WitnessTx(uint32_t n)
{
    CMutableTransaction tx{*NumberedTx(n)};
    tx.vin[0].scriptWitness.stack.push_back({1, 2, 3});
    return MakeTransactionRef(std::move(tx));
}

class PeerManagerServingTest : public PeerManagerSyncTest
{
protected:
    PeerManagerServingTest()
    {
        // The stored chain grows from genesis; the fixture's header-only blocks stay a side branch.
        const std::lock_guard lock{cs_main};
        m_setup->m_chain.chainstate().m_chain.SetTipIndex(m_setup->m_chain.chain.Genesis());
        m_setup->m_chain.chainstate().TryAddBlockIndexCandidate(Tip());
        m_setup->m_chain.CoinsTip().SetBestBlockHash(Tip()->GetBlockHash());
        m_time.Set(std::chrono::seconds{Tip()->nTime} + std::chrono::hours{1});
    }

    /** A block of `txs` stored in the block files and made the active tip, scripts-valid; its entry. */
    CBlockIndex* StoreOnTip(const std::vector<CTransactionRef>& txs = {})
    {
        std::vector<CMutableTransaction> mutable_txs;
        for (const CTransactionRef& tx : txs) mutable_txs.emplace_back(*tx);
        TestChain& chain{m_setup->m_chain.chain};
        const CBlock block{chain.MakeBlock(Tip(), mutable_txs)};
        CBlockIndex* entry{chain.Receive(block)};
        m_builder.Connect(*entry);
        m_blocks[entry->GetBlockHash()] = std::make_shared<const CBlock>(block);
        return entry;
    }

    /** Entries received nominally (no block files) on `parent`, made the active tip; the last. */
    CBlockIndex* HeaderTipOn(CBlockIndex* parent, int count)
    {
        CBlockIndex* last{m_builder.AddReceived(parent, count)};
        m_builder.Connect(*last);
        return last;
    }

    CNode* Serving(ConnectionType type, const std::string& ip, ServiceFlags ours = TEST_LOCAL_SERVICES, NetPermissionFlags permissions = NetPermissionFlags::None)
    {
        CNode* node{AddNode(type, ip, permissions)};
        peerman().InitializeNode(*node, ours);
        node->m_handshake_done = true;
        PeerOf(node).m_version_sent = true;
        PeerOf(node).m_remote_services = WITNESS_SERVICES;
        return node;
    }

    /** ServeGetData as the dispatcher calls it, with `entries` appended to the queue. */
    void Serve(CNode* node, const std::vector<CInv>& entries = {})
    {
        Peer& peer{PeerOf(node)};
        const std::lock_guard lock{peer.m_getdata_mutex};
        peer.m_pending_getdata.insert(peer.m_pending_getdata.end(), entries.begin(), entries.end());
        peerman().ServeGetData(*node, peer, m_interrupt);
    }

    size_t Pending(CNode* node)
    {
        const std::lock_guard lock{PeerOf(node).m_getdata_mutex};
        return PeerOf(node).m_pending_getdata.size();
    }

    void SetRecent(const std::shared_ptr<const CBlock>& block)
    {
        auto txs{std::make_unique<std::map<uint256, CTransactionRef>>()};
        for (const CTransactionRef& tx : block->vtx) {
            txs->emplace(tx->GetHash().ToUint256(), tx);
            txs->emplace(tx->GetWitnessHash().ToUint256(), tx);
        }
        const std::lock_guard lock{peerman().m_recent_block_mutex};
        peerman().m_recent_block = block;
        peerman().m_recent_compact_block = std::make_shared<const CBlockHeaderAndShortTxIDs>(*block, 7);
        peerman().m_recent_block_hash = block->GetHash();
        peerman().m_recent_block_txs = std::move(txs);
    }

    /** The next message of the peer at `index`, which must come. */
    V1Message Next(size_t index)
    {
        std::optional<V1Message> message{ReadMessage(*m_peer_socks[index])};
        EXPECT_TRUE(message.has_value());
        return message.value_or(V1Message{});
    }

    std::atomic<bool> m_interrupt{false};
    std::map<uint256, std::shared_ptr<const CBlock>> m_blocks;
};

#endif // ZELTAR_TEST_UTIL_PEERMAN_SERVING_FIXTURE_H
