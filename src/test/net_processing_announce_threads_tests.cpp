// Chain events and the send loop on their own threads at once, as in the node: blocks validated on
// one thread (block checks and new proof-of-work-valid blocks reach the peer manager there), new
// tips and connected blocks arriving from the validation queue's thread, the send loop announcing on
// a third, and a fourth taking cs_main, a peer's announcement mutex and the recent-block mutex in
// that order. Meant for the thread sanitizer, which fails a race or any path that takes those
// mutexes the other way round.
#include <net_processing_impl.h>

#include <chain.h>
#include <logging.h>
#include <primitives/block.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/header_chain.h>
#include <test/util/log_capture.h>
#include <test/util/peerman_validated_chain.h>
#include <test/util/tcp_pair.h>
#include <test/util/wait_for.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

namespace {

constexpr size_t PEERS{6};
constexpr int BLOCKS{100};

/** The hash of the newest block a "headers", "cmpctblock" or block "inv" names; nothing for other messages. */
std::optional<uint256> AnnouncedBlock(const V1Message& message)
{
    const std::span<const uint8_t> payload{message.payload};
    if (message.type == "headers" && payload.size() >= 81) {
        DataStream stream{payload.subspan(payload.size() - 81, 80)};
        CBlockHeader header;
        stream >> header;
        return header.GetHash();
    }
    if (message.type == "cmpctblock" && payload.size() >= 80) {
        DataStream stream{payload.first(80)};
        CBlockHeader header;
        stream >> header;
        return header.GetHash();
    }
    if (message.type == "inv") {
        for (auto it{ParseInventory(message.payload)}; !it.empty(); it.pop_back()) {
            if (it.back().type == MSG_BLOCK) return it.back().hash;
        }
    }
    return std::nullopt;
}

/** Which threads the two kinds of callback ran on. */
class CallbackThreads : public CValidationInterface
{
public:
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { Note(m_queued); }
    void NewPoWValidBlock(const CBlockIndex*, const std::shared_ptr<const CBlock>&) override { Note(m_synchronous); }

    std::set<std::thread::id> Queued()
    {
        const std::lock_guard lock{m_mutex};
        return m_queued;
    }
    std::set<std::thread::id> Synchronous()
    {
        const std::lock_guard lock{m_mutex};
        return m_synchronous;
    }

private:
    void Note(std::set<std::thread::id>& threads)
    {
        const std::lock_guard lock{m_mutex};
        threads.insert(std::this_thread::get_id());
    }
    std::mutex m_mutex;
    std::set<std::thread::id> m_queued;
    std::set<std::thread::id> m_synchronous;
};

/** What one loopback peer read, on a thread of its own, until the connection closed. */
struct PeerReader {
    std::unique_ptr<Sock> sock;
    std::thread thread;
    std::atomic<size_t> compact_blocks{0};

    bool Announced(const uint256& hash)
    {
        const std::lock_guard lock{mutex};
        return announced.contains(hash);
    }
    void Read()
    {
        while (const std::optional<V1Message> message{ReadMessage(*sock)}) {
            if (message->type == "cmpctblock") ++compact_blocks;
            if (const std::optional<uint256> hash{AnnouncedBlock(*message)}) {
                const std::lock_guard lock{mutex};
                announced.insert(*hash);
            }
        }
    }

private:
    std::mutex mutex;
    std::set<uint256> announced;
};

class PeerManagerAnnounceThreads : public ::testing::Test
{
protected:
    PeerManagerAnnounceThreads()
    {
        EXPECT_TRUE(m_chain.Mine(2));
        // Tips are announced only outside initial download, which regtest's zero minimum work never counts as.
        EXPECT_FALSE(m_chain.chain().chainman().IsInitialBlockDownload());
        Signals().RegisterValidationInterface(&m_chain.peerman());
        Signals().RegisterValidationInterface(&m_threads);
        const CBlockIndex* tip{m_chain.Tip()};
        for (size_t i{0}; i < PEERS; ++i) {
            auto [ours, theirs]{LoopbackTcpPair()};
            CNode* node{m_chain.AddPeer(std::shared_ptr<Sock>{std::move(ours)}, "1.2.3." + std::to_string(i + 1), TEST_LOCAL_SERVICES)};
            node->m_common_version = 70016;
            m_chain.PeerOf(*node).m_version_sent = true;
            // Even peers sent "sendheaders"; odd ones asked for high-bandwidth compact blocks.
            m_chain.PeerOf(*node).m_wants_headers = i % 2 == 0;
            {
                const std::lock_guard lock{cs_main};
                CNodeState& state{*m_chain.peerman().State(node->GetId())};
                state.m_provides_cmpct = true;
                state.m_wants_hb_compact_blocks = i % 2 == 1;
                state.m_best_known_block = tip;
            }
            m_nodes.push_back(node);
            m_readers.emplace_back(std::make_unique<PeerReader>())->sock = std::move(theirs);
        }
    }
    ~PeerManagerAnnounceThreads() override
    {
        Signals().SyncWithValidationInterfaceQueue();
        Signals().UnregisterValidationInterface(&m_threads);
        Signals().UnregisterValidationInterface(&m_chain.peerman());
        StopReaders();
    }

    ValidationSignals& Signals() { return *m_chain.chain().chainman().m_options.signals; }

    void StartReaders()
    {
        for (const auto& reader : m_readers) reader->thread = std::thread{[&reader = *reader] { reader.Read(); }};
    }

    /** Deleting the nodes closes our ends: the readers see the end of their streams. */
    void StopReaders()
    {
        for (CNode* node : m_nodes) {
            m_chain.connman().RemoveNode(node);
            m_chain.connman().DeleteNode(node);
        }
        m_nodes.clear();
        for (const auto& reader : m_readers) {
            if (reader->thread.joinable()) reader->thread.join();
        }
    }

    /** Validation as block download does it: the block's source recorded, then the whole block processed. */
    void ValidateBlocksFromPeers()
    {
        for (int i{0}; i < BLOCKS; ++i) {
            auto block{std::make_shared<const CBlock>(m_chain.chain().MakeBlock(m_chain.Tip()))};
            {
                const std::lock_guard lock{cs_main};
                m_chain.peerman().m_block_sources.emplace(block->GetHash(), std::make_pair(m_nodes[static_cast<size_t>(i) % PEERS]->GetId(), true));
            }
            bool new_block{false};
            EXPECT_TRUE(m_chain.chain().chainman().ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block));
            EXPECT_TRUE(new_block);
        }
    }

    /** The documented order, taken while the others run; checks what the three locks keep consistent. */
    void TakeLocksInOrder()
    {
        const std::lock_guard main{cs_main};
        EXPECT_LE(m_chain.peerman().m_hb_compact_peers.size(), 3u);
        const int highest{m_chain.peerman().m_highest_fast_announce};
        for (CNode* node : m_nodes) {
            Peer& peer{m_chain.PeerOf(*node)};
            const std::lock_guard announce{peer.m_announce_mutex};
            const std::lock_guard recent{m_chain.peerman().m_recent_block_mutex};
            if (m_chain.peerman().m_recent_block_hash.IsNull()) continue;
            // The recent block and the fast-announce height change together under cs_main.
            const CBlockIndex* index{m_chain.chain().chainman().m_blockman.LookupBlockIndex(m_chain.peerman().m_recent_block_hash)};
            ASSERT_NE(index, nullptr);
            EXPECT_EQ(index->nHeight, highest);
        }
    }

    LogCapture m_log;
    LogCategoryOn m_net{KXLog::NET};
    PeerManagerValidatedChain m_chain;
    CallbackThreads m_threads;
    std::vector<CNode*> m_nodes;
    std::vector<std::unique_ptr<PeerReader>> m_readers;
};

TEST_F(PeerManagerAnnounceThreads, ValidationAndTheQueueRunWhileTheSendLoopAnnounces)
{
    StartReaders();
    std::atomic<bool> validated{false};
    std::thread::id validating_id;
    std::thread validating{[&] {
        validating_id = std::this_thread::get_id();
        ValidateBlocksFromPeers();
        validated = true;
    }};
    std::thread observer{[&] {
        while (!validated) {
            TakeLocksInOrder();
            std::this_thread::yield();
        }
    }};
    // The message handler: one pass over every peer after the other, as long as blocks come.
    while (!validated) {
        for (CNode* node : m_nodes) EXPECT_TRUE(m_chain.peerman().SendMessages(node));
    }
    validating.join();
    observer.join();
    Signals().SyncWithValidationInterfaceQueue();
    const CBlockIndex* tip{m_chain.Tip()};
    ASSERT_EQ(tip->nHeight, 2 + BLOCKS);
    for (CNode* node : m_nodes) EXPECT_TRUE(m_chain.peerman().SendMessages(node));

    for (size_t i{0}; i < PEERS; ++i) {
        {
            Peer& peer{m_chain.PeerOf(*m_nodes[i])};
            const std::lock_guard lock{peer.m_announce_mutex};
            EXPECT_TRUE(peer.m_blocks_to_announce.empty()) << "peer " << i;
            EXPECT_TRUE(peer.m_blocks_to_inv.empty()) << "peer " << i;
        }
        EXPECT_TRUE(WaitFor([&] { return m_readers[i]->Announced(tip->GetBlockHash()); })) << "peer " << i << " was told of the final tip";
        if (i % 2 == 1) {
            EXPECT_GT(m_readers[i]->compact_blocks.load(), 0u) << "peer " << i << " wants compact blocks at once";
        }
    }
    {
        const std::lock_guard lock{cs_main};
        EXPECT_EQ(m_chain.peerman().m_highest_fast_announce, tip->nHeight);
        EXPECT_LE(m_chain.peerman().m_hb_compact_peers.size(), 3u);
    }
    {
        const std::lock_guard lock{m_chain.peerman().m_recent_block_mutex};
        EXPECT_EQ(m_chain.peerman().m_recent_block_hash, tip->GetBlockHash());
    }
    // The premise: the synchronous callbacks ran on the validating thread only, the queued ones elsewhere.
    EXPECT_EQ(m_threads.Synchronous(), std::set<std::thread::id>{validating_id});
    EXPECT_EQ(m_threads.Queued().size(), 1u);
    EXPECT_FALSE(m_threads.Queued().contains(validating_id));
    EXPECT_FALSE(m_threads.Queued().contains(std::this_thread::get_id()));
}

} // namespace
