#include <net_processing_impl.h>

#include <blockfilter.h>
#include <chain.h>
#include <index/blockfilterindex.h>
#include <protocol.h>
#include <streams.h>
#include <test/util/peerman_serving_fixture.h>
#include <tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using CT = ConnectionType;
using tinyformat::FormatToString;

constexpr ServiceFlags FILTER_SERVICES{static_cast<ServiceFlags>(TEST_LOCAL_SERVICES | NODE_COMPACT_FILTERS)};

class PeerManagerFilters : public PeerManagerServingTest
{
protected:
    enum class Request { Filters, Headers };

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
    ASSERT_EQ(GetBlockFilterIndex(BlockFilterType::BASIC), nullptr);
    CNode* node{Serving(CT::INBOUND, "1.2.3.1", FILTER_SERVICES)};
    Ask(node, Request::Filters, 0, 0, tip->GetAncestor(999)->GetBlockHash());
    Ask(node, Request::Headers, 0, 1, tip->GetAncestor(2'000)->GetBlockHash());
    DataStream checkpoint;
    checkpoint << uint8_t{0} << tip->GetBlockHash();
    peerman().ProcessGetCFCheckPt(*node, PeerOf(node), checkpoint);
    EXPECT_FALSE(node->m_disconnect_requested);
    EXPECT_EQ(m_log.Count("Filter index for supported type basic not found"), 3u) << "1,000 filters and 2,000 headers are within the limits";
    EXPECT_EQ(Sent(), 0u);
}

} // namespace
