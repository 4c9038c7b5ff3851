/*
 * Tests the three compact-filter request handlers in two settings. PeerManagerFilters works on
 * bare headers with no index running, which is enough to see requests refused with a disconnect or
 * left unanswered. PeerManagerFilterAnswers builds one validated chain for its suite, indexes only
 * the lower part, and gives each test a peer on a loopback socket whose far end reads the real
 * messages. There Ask calls a handler directly, Next reads one answer and adds up its bytes, and
 * AllRead compares that sum with the connection manager's counter to show that nothing extra was
 * sent.
 */
#include <net_processing_impl.h>

#include <blockfilter.h>
#include <chain.h>
#include <index/blockfilterindex.h>
#include <protocol.h>
#include <streams.h>
#include <hash.h>
#include <test/util/peerman_validated_chain.h>
#include <test/util/log_capture.h>
#include <test/util/peerman_serving_fixture.h>
#include <test/util/tcp_pair.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using CT = ConnectionType;
using tinyformat::FormatToString;

class PeerManagerFilters : public PeerManagerServingTest
{
protected:
    enum class Request { Filters, Headers };

    // Both handlers read the same layout: type byte, start height, stop hash, in that order.
    // Calling them directly bypasses message dispatch, so the handler's own checks are what is
    // tested.
    void Ask(CNode* node, Request request, uint8_t type, uint32_t start, const uint256& stop)
    {
        DataStream payload;
        payload << type << start << stop;
        if (request == Request::Filters) {
            peerman().ProcessGetCFilters(*node, PeerOf(node), payload);
        } else {
            peerman().ProcessGetCFHeaders(*node, PeerOf(node), payload);
        }
    }
};

TEST_F(PeerManagerFilters, BadRequestsAreCheckedInOrderAndDisconnect)
{
    CBlockIndex* tip{HeaderTipOn(Tip(), 2'000)};
    const uint256 stop_1000{tip->GetAncestor(1'000)->GetBlockHash()};
    const uint256 stop_999{tip->GetAncestor(999)->GetBlockHash()};
    struct Case {
        std::string name;
        ServiceFlags ours;
        Request request;
        uint8_t type;
        uint32_t start;
        uint256 stop;
        std::string line;
    };
    // The order of checks is type and offered service, stop block, start against stop, then the
    // count. It shows where a case is wrong in several ways: the first also has an unknown stop
    // block, yet the type is reported; the third has a valid type and ends at the hash, before its
    // start of 5,000 matters. Counts include both ends, so 0 to 1,000 is 1,001 filters and 0 to
    // 2,000 is 2,001 headers, each one too many.
    const std::vector<Case> cases{
        {"type 1, and everything else wrong too", FILTER_SERVICES, Request::Filters, 1, 5'000, TaggedHash(1), "peer requested unsupported block filter type: 1"},
        {"the service not offered", TEST_LOCAL_SERVICES, Request::Headers, 0, 0, stop_999, "peer requested unsupported block filter type: 0"},
        {"unknown stop block before a bad range", FILTER_SERVICES, Request::Filters, 0, 5'000, TaggedHash(1),
         "peer requested invalid block hash: " + TaggedHash(1).ToString()},
        {"start above stop", FILTER_SERVICES, Request::Headers, 0, 1'000, stop_999,
         "peer sent invalid getcfilters/getcfheaders with start height 1000 and stop height 999"},
        {"1,001 filters", FILTER_SERVICES, Request::Filters, 0, 0, stop_1000, "peer requested too many cfilters/cfheaders: 1001 / 1000"},
        {"2,001 headers", FILTER_SERVICES, Request::Headers, 0, 0, tip->GetAncestor(2'000)->GetBlockHash(),
         "peer requested too many cfilters/cfheaders: 2001 / 2000"},
    };
    int n{0};
    for (const Case& c : cases) {
        CNode* node{Serving(CT::INBOUND, FormatToString("1.2.3.%d", ++n), c.ours)};
        Ask(node, c.request, c.type, c.start, c.stop);
        EXPECT_TRUE(node->m_disconnect_requested) << c.name;
        EXPECT_EQ(m_log.Count(c.line + ", " + node->DisconnectMsg()), 1u) << c.name;
    }
    EXPECT_EQ(Sent(), 0u);
    EXPECT_EQ(m_log.Count("Filter index for supported type"), 0u) << "every bad request ended before the index";
}

TEST_F(PeerManagerFilters, WithTheIndexStoppedGoodRequestsGoUnansweredWithoutDisconnection)
{
    CBlockIndex* tip{HeaderTipOn(Tip(), 2'000)};
    // With an index running, the requests below could get past the lookup and the count of "not
    // found" lines would no longer hold.
    ASSERT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
    CNode* node{Serving(CT::INBOUND, "1.2.3.1", FILTER_SERVICES)};
    Ask(node, Request::Filters, 0, 0, tip->GetAncestor(999)->GetBlockHash());
    Ask(node, Request::Headers, 0, 1, tip->GetAncestor(2'000)->GetBlockHash());
    // A checkpoint request carries no start height, so Ask, which writes one, can't build it.
    DataStream checkpoint;
    checkpoint << uint8_t{0} << tip->GetBlockHash();
    peerman().ProcessGetCFCheckPt(*node, PeerOf(node), checkpoint);
    EXPECT_FALSE(node->m_disconnect_requested);
    EXPECT_EQ(m_log.Count("Filter index for supported type basic not found"), 3u) << "1,000 filters and 2,000 headers are within the limits";
    EXPECT_EQ(Sent(), 0u);
}

/** The index followed the chain to INDEXED_HEIGHT and then stopped; the chain went on to TIP_HEIGHT. */
constexpr int INDEXED_HEIGHT{2'500};
// Leaves 500 blocks, 2,501 to 3,000, that are in the chain but not in the index. The missing-data
// test draws on them.
constexpr int TIP_HEIGHT{3'000};

// The chain is static and built once for the suite; the peer, the sockets and the byte counts
// belong to a single test. The connection manager is shared along with the chain, so its byte
// total carries over from test to test and only the difference from m_sent_before means anything.
class PeerManagerFilterAnswers : public ::testing::Test
{
protected:
    // The order matters: the index has to stop between the two stretches of mining. If all blocks
    // were mined first, the index would cover them too and the missing-data cases would find their
    // data.
    static void SetUpTestSuite()
    {
        s_chain = std::make_unique<PeerManagerValidatedChain>();
        ASSERT_TRUE(s_chain->Mine(INDEXED_HEIGHT));
        ASSERT_TRUE(s_chain->IndexAndStop());
        ASSERT_TRUE(s_chain->Mine(TIP_HEIGHT - INDEXED_HEIGHT));
    }
    static void TearDownTestSuite() { s_chain.reset(); }

    PeerManagerFilterAnswers()
    {
        // Our end goes to the peer and the far end stays in the fixture for reading. The byte
        // baseline is taken last, so anything sent up to then is left out of the account.
        auto [ours, theirs]{LoopbackTcpPair()};
        m_far_end = std::move(theirs);
        m_node = s_chain->AddPeer(std::shared_ptr<Sock>{std::move(ours)}, "1.2.3.4");
        m_sent_before = s_chain->connman().GetTotalBytesSent();
    }

    PeerManagerValidatedChain& chain() { return *s_chain; }
    uint256 HashAt(int height) { return s_chain->At(height)->GetBlockHash(); }

    void Ask(const std::string& type, uint32_t start, int stop_height)
    {
        DataStream payload;
        payload << uint8_t{0};
        // Writing a start height for getcfcheckpt would shift the stop hash by four bytes, so the
        // argument is dropped for that request; callers pass 0.
        if (type != NetMsgType::GETCFCHECKPT) payload << start;
        payload << HashAt(stop_height);
        Peer& peer{s_chain->PeerOf(*m_node)};
        if (type == NetMsgType::GETCFILTERS) s_chain->peerman().ProcessGetCFilters(*m_node, peer, payload);
        if (type == NetMsgType::GETCFHEADERS) s_chain->peerman().ProcessGetCFHeaders(*m_node, peer, payload);
        if (type == NetMsgType::GETCFCHECKPT) s_chain->peerman().ProcessGetCFCheckPt(*m_node, peer, payload);
    }

    /** The next message, of `type`, as a stream over its payload; its bytes count towards Received(). */
    DataStream Next(const std::string& type)
    {
        std::optional<V1Message> message{ReadMessage(*m_far_end)};
        EXPECT_TRUE(message.has_value());
        // ASSERT macros can't be used in a function that returns a value, so a failed read is
        // recorded with EXPECT and an empty stream handed back.
        if (!message) return DataStream{};
        EXPECT_EQ(message->type, type);
        // A v1 message starts with a 24-byte header: 4 bytes of magic, 12 of command, 4 of length
        // and 4 of checksum. The connection manager's total includes it, so AllRead would not
        // balance without it.
        m_received += 24 + message->payload.size();
        return DataStream{message->payload};
    }

    /** Whether everything sent since the test began has been read: no message beyond those expected. */
    bool AllRead() const { return s_chain->connman().GetTotalBytesSent() - m_sent_before == m_received; }

    // Takes the expected value from the index itself, so it works only for heights up to
    // INDEXED_HEIGHT; above that the lookup fails the test.
    uint256 HeaderAt(int height)
    {
        uint256 header;
        EXPECT_TRUE(s_chain->Index().LookupFilterHeader(s_chain->At(height), header)) << height;
        return header;
    }

    static inline std::unique_ptr<PeerManagerValidatedChain> s_chain;
    LogCapture m_log;
    LogCategoryOn m_net{KXLog::NET};
    std::unique_ptr<Sock> m_far_end;
    CNode* m_node{nullptr};
    uint64_t m_sent_before{0};
    uint64_t m_received{0};
};

TEST_F(PeerManagerFilterAnswers, AThousandFiltersComeInHeightOrder)
{
    // The ranges are 1,000 filters from genesis, which is the limit, 1,000 ending at the last
    // indexed block, and a single block.
    for (const auto& [start, stop] : std::vector<std::pair<int, int>>{{0, 999}, {1'501, 2'500}, {7, 7}}) {
        Ask(NetMsgType::GETCFILTERS, start, stop);
        for (int height{start}; height <= stop; ++height) {
            // Each filter arrives as its own cfilter message, so a range of 1,000 blocks takes
            // 1,000 reads. Matching the block hash against the running height is what proves the
            // order.
            DataStream answer{Next(NetMsgType::CFILTER)};
            uint8_t type;
            uint256 block_hash;
            std::vector<unsigned char> encoded;
            answer >> type >> block_hash >> encoded;
            EXPECT_EQ(type, 0);
            ASSERT_EQ(block_hash, HashAt(height)) << height;
            BlockFilter indexed;
            ASSERT_TRUE(chain().Index().LookupFilter(chain().At(height), indexed));
            EXPECT_EQ(encoded, indexed.GetEncodedFilter()) << height;
            EXPECT_TRUE(answer.empty());
        }
        EXPECT_TRUE(AllRead()) << start << ".." << stop;
    }
    EXPECT_FALSE(m_node->m_disconnect_requested);
}

TEST_F(PeerManagerFilterAnswers, HeadersChainOnTheirPreviousHeader)
{
    // From height 0 the previous header is 32 zero bytes; else the header below the start.
    for (const auto& [start, stop] : std::vector<std::pair<int, int>>{{0, 1'999}, {1'000, 2'500}}) {
        // 0 to 1,999 is 2,000 headers, the most one request may ask for; 1,000 to 2,500 is 1,501
        // and ends at the last indexed block.
        Ask(NetMsgType::GETCFHEADERS, start, stop);
        DataStream answer{Next(NetMsgType::CFHEADERS)};
        uint8_t type;
        uint256 stop_hash, previous;
        std::vector<uint256> filter_hashes;
        answer >> type >> stop_hash >> previous >> filter_hashes;
        EXPECT_EQ(type, 0);
        EXPECT_EQ(stop_hash, HashAt(stop));
        EXPECT_EQ(previous, start == 0 ? uint256{} : HeaderAt(start - 1));
        ASSERT_EQ(filter_hashes.size(), static_cast<size_t>(stop - start + 1));
        // The peer checks the hashes by chaining them onto the previous header up to the stop block's.
        uint256 header{previous};
        // Each filter header is the hash of its filter hash and the header before it. A wrong,
        // missing or swapped hash, or a wrong previous header, would therefore change the final
        // result.
        for (const uint256& filter_hash : filter_hashes) header = Hash(filter_hash, header);
        EXPECT_EQ(header, HeaderAt(stop)) << start << ".." << stop;
        EXPECT_TRUE(AllRead());
    }
}

TEST_F(PeerManagerFilterAnswers, CheckpointsFallEveryThousandBlocks)
{
    // Checkpoints lie at multiples of 1,000 up to and including the stop height. A stop at 999 has
    // none but still gets an answer, with an empty list; 1,000 has one; 2,500 has two, at 1,000
    // and 2,000.
    for (const auto& [stop, checkpoints] : std::vector<std::pair<int, std::vector<int>>>{{999, {}}, {1'000, {1'000}}, {2'500, {1'000, 2'000}}}) {
        Ask(NetMsgType::GETCFCHECKPT, 0, stop);
        DataStream answer{Next(NetMsgType::CFCHECKPT)};
        uint8_t type;
        uint256 stop_hash;
        std::vector<uint256> headers;
        answer >> type >> stop_hash >> headers;
        EXPECT_EQ(stop_hash, HashAt(stop));
        std::vector<uint256> expected;
        for (int height : checkpoints) expected.push_back(HeaderAt(height));
        EXPECT_EQ(headers, expected) << stop;
    }
    EXPECT_TRUE(AllRead());
}

TEST_F(PeerManagerFilterAnswers, DataMissingInTheIndexGoesUnanswered)
{
    struct Case {
        std::string request;
        uint32_t start;
        int stop;
        std::string line;
    };
    // Each case fails at a different lookup. The first range passes the count check with 501
    // filters, but its last block, 2,501, is not indexed. The second needs the header before
    // 2,502, so the error names block 2,501. The third finds its previous header at 2,399 and
    // fails on the hashes instead. The last finds checkpoints 1,000 and 2,000 but not 3,000.
    const std::vector<Case> cases{
        {NetMsgType::GETCFILTERS, 2'001, 2'501,
         "Failed to find block filter in index: filter_type=basic, start_height=2001, stop_hash=" + HashAt(2'501).ToString()},
        {NetMsgType::GETCFHEADERS, 2'502, 2'502, "Failed to find block filter header in index: filter_type=basic, block_hash=" + HashAt(2'501).ToString()},
        {NetMsgType::GETCFHEADERS, 2'400, 2'600,
         "Failed to find block filter hashes in index: filter_type=basic, start_height=2400, stop_hash=" + HashAt(2'600).ToString()},
        {NetMsgType::GETCFCHECKPT, 0, 3'000, "Failed to find block filter header in index: filter_type=basic, block_hash=" + HashAt(3'000).ToString()},
    };
    for (const Case& c : cases) {
        // The shared prefix is counted as well as the full line, so a handler that went on after
        // its first failure and logged a second one would be noticed.
        const size_t failures_before{m_log.Count("Failed to find block filter")};
        Ask(c.request, c.start, c.stop);
        EXPECT_EQ(m_log.Count(c.line), 1u) << c.request << " " << c.start << ".." << c.stop;
        EXPECT_EQ(m_log.Count("Failed to find block filter"), failures_before + 1) << c.request;
    }
    // The total hasn't moved, so no partial answer went out, not even for the filters and
    // checkpoints that do exist.
    EXPECT_EQ(chain().connman().GetTotalBytesSent(), m_sent_before);
    EXPECT_FALSE(m_node->m_disconnect_requested);
}

} // namespace
