// The pin service's coinbase pins against a real IPFS daemon (through the forwarder).
#include <ipfspin.h>

#include <ipfsapi.h>
#include <ipfscid.h>
#include <ipfslink.h>
#include <ipfspintracker.h>
#include <primitives/block.h>
#include <test/util/commitment_payloads.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/refusing_port.h>
#include <test/util/test_ipfs_daemon.h>
#include <univalue.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool RunsInCI()
{
    const char* ci{std::getenv("CI")};
    return ci != nullptr && std::string_view{ci} != "" && std::string_view{ci} != "false";
}

std::shared_ptr<const CBlock> Zlt1Block(const uint256& anchor, const std::vector<unsigned char>& cid)
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 1 << 2);
    coinbase.vout.emplace_back(0, commitment_test::Zlt1(anchor, cid));
    auto block{std::make_shared<CBlock>()};
    block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    return block;
}

bool RecursivelyPinned(const IPFSApiEndpoint& endpoint, const std::string& cid)
{
    const IPFSApiResult pins{IPFSPinLs(endpoint, "recursive")};
    UniValue listed;
    return pins.ok && listed.Read(pins.body) && listed["Keys"][cid].IsObject();
}

} // namespace

TEST(IPFSPinDaemon, CoinbaseCommitmentIsPinnedPreferringTheStoredLink)
{
    if (!TestIPFSDaemon::IsInstalled() && !RunsInCI()) GTEST_SKIP() << "test IPFS daemon not installed (test/ipfs/install.sh)";
    const TestIPFSDaemon daemon;
    ASSERT_EQ(daemon.Failure(), "");
    SetIPFSApiEndpoint("127.0.0.1", daemon.Port(), 8000);
    const IPFSApiEndpoint& endpoint{*GetIPFSApiEndpoint()};
    // The service's own copy, so that its wait can be shortened where no answer ever comes.
    IPFSApiEndpoint service_endpoint{endpoint};
    const TempDir dir;
    InitIPFSLinkDB(dir.path(), /*memory_only=*/true);
    const LogCapture log;
    IPFSPinService service{&service_endpoint, /*auto_pin_sites=*/true};
    CBlockIndex entry;
    const auto handle{[&](const std::shared_ptr<const CBlock>& block) {
        service.BlockConnected(kernel::ChainstateRole{}, block, &entry);
        service.WaitUntilIdle();
    }};

    const auto committed{daemon.AddContent("committed by a coinbase\n")};
    ASSERT_TRUE(committed.has_value());
    uint256 anchor;
    *anchor.begin() = 1;
    handle(Zlt1Block(anchor, ParseCidText(*committed)->bytes));
    EXPECT_EQ(log.Count("[IPFSPin] pinned CID " + *committed + " (anchor " + anchor.ToString() + ")"), 1U);
    EXPECT_TRUE(RecursivelyPinned(endpoint, *committed));

    // A plain link stored for the anchor names the content to pin, not the commitment's CID.
    const auto linked{daemon.AddContent("named by the link store\n")};
    ASSERT_TRUE(linked.has_value());
    *anchor.begin() = 2;
    ASSERT_TRUE(GetIPFSLinkDB()->StoreLinkForTx(anchor, *linked, "site"));
    handle(Zlt1Block(anchor, ParseCidText(*committed)->bytes));
    EXPECT_EQ(log.Count("[IPFSPin] pinned CID " + *linked + " (anchor " + anchor.ToString() + ")"), 1U);
    EXPECT_TRUE(RecursivelyPinned(endpoint, *linked));

    // Content the offline daemon cannot find: its error is logged. The daemon never answers for
    // it, so the request ends at the service's wait, shortened here (set while the service is idle).
    service_endpoint.timeout_ms = 1000;
    std::vector<unsigned char> missing(34, 0x33);
    missing[0] = 0x12;
    missing[1] = 0x20;
    *anchor.begin() = 3;
    handle(Zlt1Block(anchor, missing));
    EXPECT_EQ(log.Count("[IPFSPin] failed to pin CID " + CidBytesToText(missing) + ": "), 1U);
    EXPECT_FALSE(RecursivelyPinned(endpoint, CidBytesToText(missing)));
    g_ipfs_link_db.reset();
}

TEST(IPFSPinDaemon, FailedCoinbasePinIsKeptAndPinnedByTheCatchUpAcrossARestart)
{
    if (!TestIPFSDaemon::IsInstalled() && !RunsInCI()) GTEST_SKIP() << "test IPFS daemon not installed (test/ipfs/install.sh)";
    const std::string content{"anchored while the daemon was down\n"};
    const TestIPFSDaemon daemon;
    ASSERT_EQ(daemon.Failure(), "");
    const std::optional<std::string> cid{daemon.AddContent(content, /*pin=*/false)};
    ASSERT_TRUE(cid.has_value());
    // Down, as a stopped daemon is to the client: nothing listens on its port. One daemon start
    // then serves both halves.
    const RefusingPort down;

    const TempDir dir;
    OpenIPFSPinTracker(dir.path(), 10);
    SetIPFSApiEndpoint("127.0.0.1", down.port(), 8000);
    uint256 anchor;
    *anchor.begin() = 7;
    {
        IPFSPinService service{GetIPFSApiEndpoint(), /*auto_pin_sites=*/false};
        CBlockIndex entry;
        entry.nHeight = 12;
        service.BlockConnected(kernel::ChainstateRole{}, Zlt1Block(anchor, ParseCidText(*cid)->bytes), &entry);
        service.WaitUntilIdle();
    }
    const std::vector<CIPFSPendingPin> kept{GetIPFSPinTracker()->ListPending()};
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].source_kind, PENDING_PIN_ZLT1);
    EXPECT_EQ(kept[0].source_txid, anchor);
    EXPECT_EQ(kept[0].encrypted_cid, ParseCidText(*cid)->bytes);
    EXPECT_EQ(kept[0].first_seen_height, 12);
    // A pad import never drains it.
    EXPECT_TRUE(GetIPFSPinTracker()->DrainByPadID(otp::PadID{}).empty());
    // Still down: the catch-up keeps it.
    EXPECT_EQ(RetryFailedPublicPins(), 0);
    EXPECT_EQ(GetIPFSPinTracker()->Size(), 1u);

    // A restart reads it back; the daemon answers again on another port.
    OpenIPFSPinTracker(dir.path(), 10);
    ASSERT_EQ(GetIPFSPinTracker()->ListPending(), kept);
    ASSERT_EQ(daemon.AddContent(content, /*pin=*/false), cid);
    SetIPFSApiEndpoint("127.0.0.1", daemon.Port(), 8000);
    // The same daemon throughout: nothing may have pinned the content before the catch-up.
    ASSERT_FALSE(RecursivelyPinned(*GetIPFSApiEndpoint(), *cid));
    const LogCapture log;
    EXPECT_EQ(RetryFailedPublicPins(), 1);
    EXPECT_EQ(log.Count("[IPFSPin] catch-up: pinned CID " + *cid + " (anchor " + anchor.ToString() + ")"), 1U);
    EXPECT_TRUE(RecursivelyPinned(*GetIPFSApiEndpoint(), *cid));
    EXPECT_EQ(GetIPFSPinTracker()->Size(), 0u);
    OpenIPFSPinTracker(dir.path(), 10);
    EXPECT_EQ(GetIPFSPinTracker()->Size(), 0u);
    g_ipfs_pin_tracker.reset();
}
