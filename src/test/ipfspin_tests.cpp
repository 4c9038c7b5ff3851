// The pin service against a fake daemon: what each block and each catch-up round asks for, the
// worker's queue, start and stop, and the calls other threads make.
#include <ipfspin.h>

#include <chain.h>
#include <ipfsapi.h>
#include <ipfscid.h>
#include <ipfspadstore.h>
#include <ipfspintracker.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <test/util/commitment_payloads.h>
#include <test/util/fake_kubo.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <util/thread.h>
#include <validationinterface.h>
#include <zltsiteidx.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using commitment_test::Bytes;
using commitment_test::OpReturn;
using commitment_test::TxWithOutputs;

const kernel::ChainstateRole NORMAL_ROLE{};

/** The event text formats the height when validation logging is on. */
const CBlockIndex* AnyEntry()
{
    // Static storage keeps the pointer valid for events that are still queued for the scheduler
    // thread when the posting call returns.
    static const CBlockIndex entry;
    return &entry;
}

/** A CIDv0 whose digest starts with the number, so each number gives another CID. */
Bytes NumberedCid(unsigned number)
{
    // The 34 bytes are the two-byte multihash prefix (SHA-256, 32 bytes long) and the digest. The
    // number goes in high byte first: 300 becomes 1, 44. Numbers above 65535 would wrap and repeat
    // a CID.
    Bytes cid(34, 0x5a);
    cid[0] = 0x12;
    cid[1] = 0x20;
    cid[2] = static_cast<unsigned char>(number >> 8);
    cid[3] = static_cast<unsigned char>(number);
    return cid;
}

// The payload is a four-byte tag followed by the raw CID bytes, 38 bytes for a CIDv0. It must have
// its full size before the copy, because std::copy overwrites and does not grow the vector.
CScript SiteAnchorScript(const Bytes& cid, bool is_private = false)
{
    Bytes payload{commitment_test::Tagged(is_private ? "zltP" : "zltS", 4 + cid.size())};
    std::copy(cid.begin(), cid.end(), payload.begin() + 4);
    return OpReturn(payload);
}

// This commitment carries no anchor txid, which is why the tests look for the hash of the carrying
// transaction in its log lines.
CScript Zlt3Of(const otp::PadID& pad_id, const Bytes& encrypted)
{
    return commitment_test::ToScript(BuildZlt3CommitScript(IPFS_FLAG_ENCRYPTED, pad_id, encrypted));
}

// Only the first stored byte is set and the rest stay zero. The text form prints bytes in reverse,
// so the number shows up at its end.
uint256 Numbered256(unsigned char number)
{
    uint256 value;
    *value.begin() = number;
    return value;
}

// The coinbase takes index 0, so txs[i] ends up at vtx[i + 1]; the tests rely on this when they
// look up a transaction's hash. A single input with a null outpoint is what makes the first
// transaction a coinbase. The header stays at its defaults because these blocks go straight to
// listeners and are not validated.
std::shared_ptr<const CBlock> BlockOf(const std::vector<CScript>& coinbase_scripts, const std::vector<CMutableTransaction>& txs = {})
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{}, CScript() << 1 << 2);
    coinbase.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    for (const CScript& script : coinbase_scripts) coinbase.vout.emplace_back(0, script);
    auto block{std::make_shared<CBlock>()};
    block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    for (const CMutableTransaction& tx : txs) block->vtx.push_back(MakeTransactionRef(tx));
    return block;
}

/** A block whose transactions 1.. each carry one site anchor, the private ones where `is_private` says. */
std::shared_ptr<const CBlock> SiteBlock(const std::vector<std::pair<unsigned, bool>>& anchors)
{
    std::vector<CMutableTransaction> txs;
    for (const auto& [number, is_private] : anchors) txs.push_back(TxWithOutputs(number, {SiteAnchorScript(NumberedCid(number), is_private)}));
    return BlockOf({}, txs);
}

std::string Text(const Bytes& cid) { return CidBytesToText(cid); }

/** A pad, its id and the CID it encrypts to the given bytes. */
struct PadCase {
    Bytes pad;
    otp::PadID pad_id;
    Bytes encrypted;
};

// The plaintext is zero-extended to the pad's length so that both XOR operands match, and the
// result is cut back to the CID's length. With a 34-byte CID and a 36-byte pad, 36 bytes are
// encrypted and 34 are kept. The pad size must not be below the CID's size, or the CID itself
// would be truncated.
PadCase MakePad(const Bytes& cid, size_t pad_size)
{
    PadCase made;
    made.pad = otp::GeneratePad(pad_size);
    made.pad_id = otp::ComputePadID(made.pad);
    Bytes padded{cid};
    padded.resize(pad_size, 0x00);
    made.encrypted = otp::XorWithPad(padded, made.pad);
    made.encrypted.resize(cid.size());
    return made;
}

IPFSPadRecord PadRecord(const PadCase& pad, unsigned char txid_number)
{
    return IPFSPadRecord{.pad_id = pad.pad_id, .pad = pad.pad, .txid = Numbered256(txid_number), .encrypted_cid = pad.encrypted, .description = "", .timestamp = 1};
}

} // namespace

// Runs first: the endpoint holder cannot be emptied once a later test has set it.
TEST(IPFSPinNotConfigured, WithoutAnEndpointNothingStartsAndEveryCallIsEmpty)
{
    // The holder is global to the process, so a shuffled or repeated run may get here with an
    // endpoint already set; the test has no meaning then.
    if (GetIPFSApiEndpoint() != nullptr) GTEST_SKIP() << "an earlier test in this process set the endpoint";
    const TempDir dir;
    OpenIPFSPadStore(dir.path());
    OpenZltSiteIndex(dir.path());
    // The pad is held, so the failed pin below comes from the absent endpoint and not from an
    // absent pad.
    const PadCase pad{MakePad(NumberedCid(1), 34)};
    ASSERT_EQ(GetIPFSPadStore()->Put(PadRecord(pad, 1)), CIPFSPadStore::PutResult::Stored);
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
    {
        const LogCapture log;
        StartIPFSPinService(signals, true);
        EXPECT_FALSE(TryPinEncryptedNow(pad.pad_id, pad.encrypted, "zlt3 tx=00"));
        // Asking for a reset changes nothing either: the result stays empty in each of its parts.
        const SiteRepinResult round{RepinIndexedSites(16, true)};
        EXPECT_EQ(round.requested, 0);
        EXPECT_EQ(round.pinned, 0);
        EXPECT_TRUE(round.given_up.empty());
        EnqueueSiteRepinRound();
        StopIPFSPinService(signals);
        // Not a single line with the service's prefix may appear, so the start, the calls and the
        // stop are all silent.
        EXPECT_EQ(log.Count("[IPFSPin]"), 0U);
    }
    // The store is global and its directory disappears with this test, so it is closed before a
    // later test can find it.
    g_ipfs_pad_store.reset();
}

/** A fake daemon as the process endpoint, the stores in a temporary directory, and signals served by a scheduler thread. */
class IPFSPinTest : public ::testing::Test
{
protected:
    static constexpr int32_t TIMEOUT_MS{8000};

    // The members, the fake daemon among them, are already constructed when this body runs, so its
    // port is known. The scheduler thread is needed because queued signals are delivered there:
    // without it SyncWithValidationInterfaceQueue would never return.
    IPFSPinTest()
    {
        SetIPFSApiEndpoint("127.0.0.1", kubo.Port(), TIMEOUT_MS);
        scheduler.serviceThread = std::thread{[this] { util::TraceThread("scheduler", [this] { scheduler.runTasks(); }); }};
    }
    // The order matters. The service stops first, while the daemon, the stores and the signals
    // still exist. The scheduler thread is joined next, so no delivery is running when the
    // listeners and the global stores go. CScheduler must have no thread serving it when it is
    // destroyed.
    ~IPFSPinTest() override
    {
        StopIPFSPinService(signals);
        scheduler.stopAndJoin();
        signals.UnregisterAllListeners();
        g_ipfs_pad_store.reset();
        g_ipfs_pin_tracker.reset();
    }

    /** A service of our own, not registered: blocks are handed to it directly. */
    std::shared_ptr<IPFSPinService> DirectService(bool auto_pin_sites = true, size_t max_jobs = DEFAULT_IPFS_PIN_QUEUE_JOBS)
    {
        return std::make_shared<IPFSPinService>(GetIPFSApiEndpoint(), auto_pin_sites, max_jobs);
    }
    // Calls the handler on the test thread and then waits for the worker to finish its jobs, so
    // the caller can check requests and log lines at once. The block index entry lives on this
    // stack frame until that wait is over.
    void Handle(IPFSPinService& service, const std::shared_ptr<const CBlock>& block, int height = 7)
    {
        CBlockIndex entry;
        entry.nHeight = height;
        service.BlockConnected(NORMAL_ROLE, block, &entry);
        service.WaitUntilIdle();
    }
    /** Opens the site index with one public site per number, each under its own owner. */
    void IndexSites(const std::vector<unsigned>& numbers)
    {
        OpenZltSiteIndex(dir.path());
        for (unsigned number : numbers) AddSite(number);
    }
    // A failed ASSERT returns from this helper only; the calling test goes on. Height and
    // timestamp are the same for each record, so a second record under an owner that is still
    // indexed would not be newer.
    void AddSite(unsigned number, uint8_t variant = ZLT_SITE_PUBLIC)
    {
        CZltSiteRecord record{.owner = Owner(number), .txid = Numbered256(1), .height = 1, .timestamp = 1, .cid = NumberedCid(number), .variant = variant, .pad_id = {}};
        ASSERT_TRUE(GetZltSiteDB()->PutIfNewer(record.owner, record));
    }
    // High byte first, as in NumberedCid: 258 gives the bytes 1, 2. Distinct numbers up to 65535
    // give distinct owners, so no site replaces another in the index.
    static uint160 Owner(unsigned number)
    {
        uint160 owner;
        owner.begin()[0] = static_cast<unsigned char>(number >> 8);
        owner.begin()[1] = static_cast<unsigned char>(number);
        return owner;
    }
    /** Rounds need the catch-up flag that only a started service sets. */
    void StartService(bool auto_pin_sites = true) { StartIPFSPinService(signals, auto_pin_sites); }

    // Members are destroyed in reverse order. The signals' task runner refers to the scheduler, so
    // the scheduler has to be declared before the signals and outlive them.
    TempDir dir;
    FakeKubo kubo;
    LogCapture log;
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
};

TEST_F(IPFSPinTest, StartRegistersTheListenerAndStopEndsItOnce)
{
    StartService();
    EXPECT_EQ(log.Count("[IPFSPin] auto-pin service started"), 1U);
    const uint256 anchor{Numbered256(9)};
    signals.BlockConnected(NORMAL_ROLE, BlockOf({commitment_test::Zlt1(anchor, NumberedCid(1))}), AnyEntry());
    // This waits for the delivery to the listener only. The pin request is made later by the
    // worker, hence the separate wait for the daemon to see it.
    signals.SyncWithValidationInterfaceQueue();
    ASSERT_TRUE(kubo.WaitForRequests(1));

    // Stop lets the request in flight finish, so its success line is already in the log when stop
    // returns.
    StopIPFSPinService(signals);
    EXPECT_EQ(log.Count("[IPFSPin] auto-pin service stopped"), 1U);
    EXPECT_EQ(log.Count("[IPFSPin] pinned CID " + Text(NumberedCid(1)) + " (anchor " + anchor.ToString() + ")"), 1U);
    signals.BlockConnected(NORMAL_ROLE, BlockOf({commitment_test::Zlt1(anchor, NumberedCid(2))}), AnyEntry());
    signals.SyncWithValidationInterfaceQueue();
    // The flag went with the listener: a round does nothing.
    IndexSites({3});
    // The index holds a site, so the zero is not the result of an empty index.
    EXPECT_EQ(RepinIndexedSites(16, false).requested, 0);
    // A second stop finds no service and logs nothing, which keeps the count at one.
    StopIPFSPinService(signals);
    EXPECT_EQ(log.Count("[IPFSPin] auto-pin service stopped"), 1U);
    // The only request is the first block's pin: neither the second block nor the refused round
    // reached the daemon, not even for a listing.
    EXPECT_EQ(kubo.Targets().size(), 1U);
}

TEST_F(IPFSPinTest, UnheldPadIsQueuedAndPinnedOnceImported)
{
    OpenIPFSPadStore(dir.path());
    OpenIPFSPinTracker(dir.path(), 10);
    // Fixes the clock so that the time stored in the pending entry can be compared exactly.
    const MockTimeScope time{std::chrono::seconds{1'700'000'000}};
    const auto service{DirectService()};
    const PadCase pad{MakePad(NumberedCid(5), 34)};
    const uint256 anchor{Numbered256(4)};
    const std::string context{"zlt2 anchor=" + anchor.ToString()};
    Handle(*service, BlockOf({commitment_test::ToScript(BuildZlt2CommitScript(anchor, pad.pad_id, pad.encrypted))}), 12);

    const std::string pad_hex{otp::PadIDToHex(pad.pad_id)};
    EXPECT_EQ(log.Count("[IPFSPin] " + context + ": pad " + pad_hex + " not held locally — skip"), 1U);
    EXPECT_EQ(log.Count("[IPFSPin] queued pending pin for pad " + pad_hex + " at height 12 (source " + anchor.ToString() + ")"), 1U);
    const std::vector<CIPFSPendingPin> pending{GetIPFSPinTracker()->ListPending()};
    ASSERT_EQ(pending.size(), 1U);
    // The last two values are the height given to Handle and the mocked time; the ciphertext is
    // kept as committed, since it cannot be decrypted yet.
    EXPECT_EQ(pending[0], (CIPFSPendingPin{pad.pad_id, pad.encrypted, 0, anchor, 12, 1'700'000'000}));
    EXPECT_TRUE(kubo.Targets().empty());

    ASSERT_EQ(GetIPFSPadStore()->Put(PadRecord(pad, 4)), CIPFSPadStore::PutResult::Stored);
    // The call makes its request on the calling thread and returns the outcome, so the checks
    // below need no wait. The context text passed in becomes the start of the log line.
    EXPECT_TRUE(TryPinEncryptedNow(pad.pad_id, pad.encrypted, context + " (replayed)"));
    EXPECT_EQ(log.Count("[IPFSPin] " + context + " (replayed): pinned CID " + Text(NumberedCid(5)) + " (pad " + pad_hex + ")"), 1U);
    EXPECT_EQ(kubo.PinnedArgs(), std::vector<std::string>{Text(NumberedCid(5))});
}

TEST_F(IPFSPinTest, HeldPadsArePinnedOrLoggedButNeverQueued)
{
    OpenIPFSPadStore(dir.path());
    OpenIPFSPinTracker(dir.path(), 10);
    const PadCase good{MakePad(NumberedCid(1), 34)};
    // The pad is two bytes longer than the ciphertext that will be committed, so the lengths 36
    // and 34 disagree and the pin is skipped before any request.
    PadCase longer{MakePad(NumberedCid(2), 36)};
    // Here the lengths match and decryption works, but it yields 34 bytes of 0x01, which are not a
    // CID.
    const PadCase garbage{MakePad(Bytes(34, 0x01), 34)};
    // The daemon refuses this one: the held pad's entry is still not queued.
    const PadCase refused{MakePad(NumberedCid(3), 34)};
    unsigned char txid_number{1};
    for (const PadCase* pad : std::vector<const PadCase*>{&good, &longer, &garbage, &refused}) ASSERT_EQ(GetIPFSPadStore()->Put(PadRecord(*pad, txid_number++)), CIPFSPadStore::PutResult::Stored);
    longer.encrypted.resize(34);
    kubo.SetRule([&](const std::string& target) { return target.ends_with(Text(NumberedCid(3))) ? FakeKubo::Error() : FakeKubo::Ok(); });

    const std::vector<CMutableTransaction> txs{TxWithOutputs(1, {Zlt3Of(good.pad_id, good.encrypted)}), TxWithOutputs(2, {Zlt3Of(longer.pad_id, longer.encrypted)}),
                                               TxWithOutputs(3, {Zlt3Of(garbage.pad_id, garbage.encrypted)}), TxWithOutputs(4, {Zlt3Of(refused.pad_id, refused.encrypted)})};
    const auto block{BlockOf({}, txs)};
    const auto service{DirectService()};
    Handle(*service, block);

    // The index is the position in the block. The coinbase holds 0, so 1 to 4 are the good,
    // longer, garbage and refused pads.
    const auto context{[&](size_t i) { return "[IPFSPin] zlt3 tx=" + block->vtx[i]->GetHash().ToUint256().ToString() + ": "; }};
    EXPECT_EQ(log.Count(context(1) + "pinned CID " + Text(NumberedCid(1)) + " (pad " + otp::PadIDToHex(good.pad_id) + ")"), 1U);
    EXPECT_EQ(log.Count(context(2) + "pad length 36 != encrypted_cid length 34 — skip"), 1U);
    EXPECT_EQ(log.Count(context(3) + "decrypted bytes did not parse as a valid CID — skip"), 1U);
    EXPECT_EQ(log.Count(context(4) + "failed to pin CID " + Text(NumberedCid(3)) + ": http-500"), 1U);
    // The list records requests, not successes: the refused CID appears, while the two pads that
    // failed their checks never led to a request.
    EXPECT_EQ(kubo.PinnedArgs(), (std::vector<std::string>{Text(NumberedCid(1)), Text(NumberedCid(3))}));
    EXPECT_EQ(GetIPFSPinTracker()->Size(), 0U);
    EXPECT_EQ(log.Count("queued pending pin"), 0U);
}

TEST_F(IPFSPinTest, WithoutPadStoreOrTrackerNothingIsQueued)
{
    const PadCase pad{MakePad(NumberedCid(1), 34)};
    const auto block{BlockOf({}, {TxWithOutputs(1, {Zlt3Of(pad.pad_id, pad.encrypted)})})};
    const auto service{DirectService()};
    // Two halves: the first block is handled with a tracker but no pad store, the second with a
    // pad store but no tracker. An entry needs both.
    OpenIPFSPinTracker(dir.path(), 10);
    Handle(*service, block);
    g_ipfs_pin_tracker.reset();
    OpenIPFSPadStore(dir.path());
    Handle(*service, block);
    // The tracker is opened again from the same directory, so an entry written during the first
    // half would be read back and counted.
    OpenIPFSPinTracker(dir.path(), 10);
    EXPECT_EQ(GetIPFSPinTracker()->Size(), 0U);
    EXPECT_EQ(log.Count("queued pending pin"), 0U);
    // Without a pad store the pin is not even tried.
    EXPECT_EQ(log.Count("not held locally"), 1U);
}

TEST_F(IPFSPinTest, SixteenPublicSitePinsPerBlockFailuresIncluded)
{
    std::vector<std::pair<unsigned, bool>> anchors;
    std::vector<std::string> expected;
    // Each public anchor is followed by a private one, so the sixteenth public anchor is
    // transaction 31. Private anchors must not use up the limit, or only eight public ones would
    // be pinned; numbers 17 to 20 fall beyond it.
    for (unsigned n = 1; n <= 20; ++n) {
        anchors.emplace_back(n, false);
        anchors.emplace_back(100 + n, true);
        if (n <= 16) expected.push_back(Text(NumberedCid(n)));
    }
    // Odd anchors fail: they still count towards the 16.
    kubo.SetRule([](const std::string& target) { return target.back() % 2 ? FakeKubo::Error() : FakeKubo::Ok(); });
    const auto block{SiteBlock(anchors)};
    const auto service{DirectService()};
    Handle(*service, block);
    const std::vector<std::string> pinned{kubo.PinnedArgs()};
    EXPECT_EQ(pinned, expected);
    const std::string first_txid{block->vtx[1]->GetHash().ToUint256().ToString()};
    const std::string first_cid{Text(NumberedCid(1))};
    // The daemon's rule looks at the character code that ends the CID text, which does not follow
    // the parity of the number. The expected outcome for the first site is therefore worked out
    // from the text in the same way.
    const bool first_fails{first_cid.back() % 2 != 0};
    EXPECT_EQ(log.Count(first_fails ? "[IPFSPin] failed to pin site CID " + first_cid + " (zltS tx " + first_txid + "): http-500"
                                    : "[IPFSPin] pinned site CID " + first_cid + " (zltS tx " + first_txid + ")"),
              1U);
    EXPECT_EQ(log.Count("pinned site CID") + log.Count("failed to pin site CID"), 16U);
}

TEST_F(IPFSPinTest, SitePinningOffLeavesCommitmentsAndStopsRounds)
{
    OpenIPFSPadStore(dir.path());
    OpenIPFSPinTracker(dir.path(), 10);
    IndexSites({1, 2});
    // The service is started for its effect on rounds: with site pinning off, starting it must
    // leave them disabled. The block below goes to a second, unregistered service, so it is
    // handled once.
    StartService(/*auto_pin_sites=*/false);
    const PadCase pad{MakePad(NumberedCid(8), 34)};
    const auto block{BlockOf({commitment_test::Zlt1(Numbered256(3), NumberedCid(7))},
                             {TxWithOutputs(1, {SiteAnchorScript(NumberedCid(1))}), TxWithOutputs(2, {Zlt3Of(pad.pad_id, pad.encrypted)})})};
    const auto service{DirectService(/*auto_pin_sites=*/false)};
    Handle(*service, block);
    EXPECT_EQ(kubo.PinnedArgs(), std::vector<std::string>{Text(NumberedCid(7))});
    // The encrypted commitment is still processed: its pad is not held, so it waits in the
    // tracker. Only the plain site anchor is ignored.
    EXPECT_EQ(GetIPFSPinTracker()->Size(), 1U);

    const SiteRepinResult round{RepinIndexedSites(16, true)};
    EXPECT_EQ(round.requested, 0);
    EXPECT_EQ(round.pinned, 0);
    EXPECT_TRUE(round.given_up.empty());
    // The one request is the coinbase pin; the disabled round did not even ask for a listing.
    EXPECT_EQ(kubo.Targets().size(), 1U);
}

TEST_F(IPFSPinTest, CatchUpKeepsTheCursorWhileTheListingFails)
{
    IndexSites({1, 2, 3});
    StartService();
    // The cursor outlives a test, so which of the three CIDs comes first depends on earlier rounds
    // in this process. The test reads it back instead of assuming it.
    EXPECT_EQ(RepinIndexedSites(1, false).requested, 1);
    const std::string first{kubo.PinnedArgs().at(0)};

    kubo.SetRule([](const std::string& target) { return target.starts_with("/api/v0/pin/ls") ? FakeKubo::Error() : FakeKubo::Ok(); });
    // A round asks for the list of existing pins first and ends when that fails. It must not move
    // the cursor, or the CIDs it never tried would lose their turn.
    const SiteRepinResult refused{RepinIndexedSites(16, false)};
    EXPECT_EQ(refused.requested, 0);
    EXPECT_EQ(log.Count("[IPFSPin] site catch-up: kubo not reachable (http-500)"), 1U);
    EXPECT_EQ(kubo.PinnedArgs().size(), 1U);

    kubo.SetRule([](const std::string&) { return FakeKubo::Ok(); });
    EXPECT_EQ(RepinIndexedSites(1, false).pinned, 1);
    std::vector<std::string> sorted{Text(NumberedCid(1)), Text(NumberedCid(2)), Text(NumberedCid(3))};
    std::sort(sorted.begin(), sorted.end());
    // Candidates are visited in the order of their CID text and the cursor wraps. If the first pin
    // was at position 2, the next is (2 + 1) % 3 = 0.
    const size_t at{static_cast<size_t>(std::find(sorted.begin(), sorted.end(), first) - sorted.begin())};
    EXPECT_EQ(kubo.PinnedArgs().at(1), sorted[(at + 1) % 3]);
}

TEST_F(IPFSPinTest, CatchUpGivesUpAfterThreeFailuresUntilReset)
{
    IndexSites({1});
    StartService();
    // A reset with a budget of zero clears failure counts left by earlier tests without requesting
    // a pin.
    RepinIndexedSites(0, true);
    const std::string cid{Text(NumberedCid(1))};
    // The listing has to succeed with no pins: if it failed, the round would end before any pin
    // was tried and no failure would be counted.
    kubo.SetRule([](const std::string& target) { return target.starts_with("/api/v0/pin/add") ? FakeKubo::Error() : FakeKubo::Ok(R"({"Keys":{}})"); });
    for (int round = 1; round <= 4; ++round) {
        const SiteRepinResult result{RepinIndexedSites(16, false)};
        EXPECT_EQ(result.requested, round <= 3 ? 1 : 0) << round;
        // The list of given-up CIDs is what the round found at its start. Round 3 makes the third
        // failing attempt but still reports nothing; round 4 reports the CID and no longer
        // requests it.
        EXPECT_EQ(result.given_up, round <= 3 ? std::vector<std::string>{} : std::vector<std::string>{cid}) << round;
    }
    EXPECT_EQ(log.Count("[IPFSPin] site catch-up: failed to pin site CID " + cid + ": http-500 (attempt 3 of 3)"), 1U);
    EXPECT_EQ(log.Count("[IPFSPin] site catch-up: giving up on site CID " + cid +
                        " after 3 failed attempts; it is not requested again until repinzltsites is called or the node is restarted"),
              1U);

    kubo.SetRule([](const std::string&) { return FakeKubo::Ok(); });
    const SiteRepinResult reset{RepinIndexedSites(16, true)};
    // A reset reports the CIDs that had been given up and then makes them candidates again in the
    // same round. That makes four requests: three failed ones and this one.
    EXPECT_EQ(reset.given_up, std::vector<std::string>{cid});
    EXPECT_EQ(reset.requested, 1);
    EXPECT_EQ(reset.pinned, 1);
    EXPECT_EQ(kubo.PinnedArgs().size(), 4U);
}

TEST_F(IPFSPinTest, CatchUpTakesTheListingsPinsAndForgetsTheirFailures)
{
    IndexSites({1});
    StartService();
    RepinIndexedSites(0, true);
    const std::string cid{Text(NumberedCid(1))};
    // Atomic because the rule reads it while answering a request, away from the test thread that
    // changes it.
    std::atomic<bool> listed{false};
    kubo.SetRule([&](const std::string& target) {
        if (target.starts_with("/api/v0/pin/ls")) return FakeKubo::Ok(listed ? R"({"Keys":{")" + cid + R"(":{"Type":"recursive"}}})" : R"({"Keys":{}})");
        return FakeKubo::Error();
    });
    RepinIndexedSites(16, false);
    RepinIndexedSites(16, false);
    // Two failures are on record now. Once the listing shows the CID as pinned, the round skips it
    // and drops its count.
    listed = true;
    EXPECT_EQ(RepinIndexedSites(16, false).requested, 0);
    listed = false;
    EXPECT_EQ(RepinIndexedSites(16, false).requested, 1);
    EXPECT_EQ(log.Count("(attempt 2 of 3)"), 1U);
    // The failure after the listing starts again at attempt 1, giving two such lines in all. Had
    // the old count survived, it would have been attempt 3.
    EXPECT_EQ(log.Count("(attempt 1 of 3)"), 2U);
    EXPECT_EQ(log.Count("(attempt 3 of 3)"), 0U);
}

TEST_F(IPFSPinTest, CatchUpWithNoBudgetPrunesReportsAndListsOnly)
{
    IndexSites({1, 2});
    StartService();
    RepinIndexedSites(0, true);
    kubo.SetRule([](const std::string& target) { return target.starts_with("/api/v0/pin/add") ? FakeKubo::Error() : FakeKubo::Ok(); });
    // Both sites fail in each round, 2 × 3 = 6 requests, which takes both to the limit.
    for (int round = 0; round < 3; ++round) RepinIndexedSites(16, false);
    const size_t listings{kubo.Targets().size() - kubo.PinnedArgs().size()};
    const size_t requests{kubo.PinnedArgs().size()};
    EXPECT_EQ(requests, 6U);

    // Site 1 leaves the index: its count goes with it.
    GetZltSiteDB()->Erase(Owner(1));
    const SiteRepinResult round{RepinIndexedSites(0, false)};
    EXPECT_EQ(round.requested, 0);
    EXPECT_EQ(round.given_up, std::vector<std::string>{Text(NumberedCid(2))});
    EXPECT_EQ(kubo.PinnedArgs().size(), requests);
    // Even without a budget the round fetches one listing, so pins made elsewhere are still
    // noticed.
    EXPECT_EQ(kubo.Targets().size() - kubo.PinnedArgs().size(), listings + 1);
    AddSite(1);
    // Site 1 is back but not reported, which shows that its count was removed and not merely
    // hidden while it was out of the index.
    EXPECT_EQ(RepinIndexedSites(0, false).given_up, std::vector<std::string>{Text(NumberedCid(2))});
}

TEST_F(IPFSPinTest, CatchUpEndsAtAVanishedDaemonAndResumesThere)
{
    IndexSites({1, 2, 3, 4});
    StartService();
    std::vector<std::string> sorted;
    for (unsigned n = 1; n <= 4; ++n) sorted.push_back(Text(NumberedCid(n)));
    std::sort(sorted.begin(), sorted.end());
    {
        // Aligns the cursor on a known CID whatever rounds ran before in this process.
        FakeKubo lister{[&](const std::string& target) {
            // With the other three listed as pinned, sorted[0] is the only candidate, so it is
            // pinned wherever the cursor stood, and the cursor moves on from it.
            return FakeKubo::Ok(target.starts_with("/api/v0/pin/ls") ? R"({"Keys":{")" + sorted[1] + R"(":{},")" + sorted[2] + R"(":{},")" + sorted[3] + R"(":{}}})" : "{}");
        }};
        SetIPFSApiEndpoint("127.0.0.1", lister.Port(), TIMEOUT_MS);
        RepinIndexedSites(1, true);
        ASSERT_EQ(lister.PinnedArgs(), std::vector<std::string>{sorted[0]});
    }
    // The cursor now points at sorted[1]; the daemon goes away after that pin.
    FakeKubo leaving{[](const std::string& target) { return target.starts_with(FakeKubo::PIN_ADD) ? FakeKubo::OkThenGoAway() : FakeKubo::Ok(); }};
    SetIPFSApiEndpoint("127.0.0.1", leaving.Port(), TIMEOUT_MS);
    const SiteRepinResult cut{RepinIndexedSites(16, false)};
    // The attempt that could not connect counts as requested: sorted[1] was pinned and sorted[2]
    // failed. The daemon saw only the first, and the round ended without trying sorted[3].
    EXPECT_EQ(cut.requested, 2);
    EXPECT_EQ(cut.pinned, 1);
    EXPECT_EQ(leaving.PinnedArgs(), std::vector<std::string>{sorted[1]});
    EXPECT_EQ(log.Count("[IPFSPin] site catch-up: kubo not reachable (connect-timeout), round ended"), 1U);

    FakeKubo back;
    SetIPFSApiEndpoint("127.0.0.1", back.Port(), TIMEOUT_MS);
    EXPECT_EQ(RepinIndexedSites(1, false).pinned, 1);
    // The cursor stayed on the CID that could not be delivered, so the next round starts there and
    // skips nothing.
    EXPECT_EQ(back.PinnedArgs(), std::vector<std::string>{sorted[2]});
    // An unreachable daemon says nothing about a CID, so it must not count as one of its three
    // attempts.
    EXPECT_EQ(log.Count("(attempt"), 0U);
}

TEST_F(IPFSPinTest, CatchUpRotatesOverMoreCandidatesThanTheBudget)
{
    std::vector<unsigned> numbers;
    std::set<std::string> all;
    for (unsigned n = 1; n <= 40; ++n) {
        numbers.push_back(n);
        all.insert(Text(NumberedCid(n)));
    }
    IndexSites(numbers);
    StartService();
    // Each reply leaves the pins unlisted, so all 40 sites remain candidates. Three rounds of 16
    // make 48 requests: the first 40 cover each site once and the last 8 wrap round to the start.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(RepinIndexedSites(16, false).pinned, 16);
    const std::vector<std::string> pinned{kubo.PinnedArgs()};
    ASSERT_EQ(pinned.size(), 48U);
    EXPECT_EQ(std::set<std::string>(pinned.begin(), pinned.end()), all);
    EXPECT_EQ(std::set<std::string>(pinned.begin(), pinned.begin() + 40).size(), 40U);
}

TEST_F(IPFSPinTest, BlockEventsNeverWaitForTheDaemon)
{
    kubo.SetRule([](const std::string&) { return FakeKubo::Hold(); });
    std::vector<std::pair<unsigned, bool>> anchors;
    for (unsigned n = 1; n <= 16; ++n) anchors.emplace_back(n, false);
    const auto block{SiteBlock(anchors)};
    // With room for 8 jobs, the 16 anchors overfill the queue: numbers 1 to 8 are kept and 9 to 16
    // are dropped with a log line each. The handler must not wait for space.
    const auto service{DirectService(true, 8)};
    CBlockIndex entry;
    const auto started{std::chrono::steady_clock::now()};
    service->BlockConnected(NORMAL_ROLE, block, &entry);
    // Far below one request's timeout, which a blocking handler would have waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{TIMEOUT_MS / 8});
    for (size_t i = 9; i <= 16; ++i) {
        EXPECT_EQ(log.Count("[IPFSPin] pin queue full, dropping zltS tx=" + block->vtx[i]->GetHash().ToUint256().ToString()), 1U) << i;
    }
    EXPECT_EQ(log.Count("pin queue full"), 8U);
    ASSERT_TRUE(kubo.WaitForRequests(1));
    // The rule changes before the release, so the requests that follow the held one are answered
    // at once and are not held in turn.
    kubo.SetRule([](const std::string&) { return FakeKubo::Ok(); });
    kubo.Release();
    service->WaitUntilIdle();
    const std::vector<std::string> pinned{kubo.PinnedArgs()};
    ASSERT_EQ(pinned.size(), 8U);
    for (unsigned n = 1; n <= 8; ++n) EXPECT_EQ(pinned[n - 1], Text(NumberedCid(n)));
}

TEST_F(IPFSPinTest, ScheduledRoundRunsOnTheWorker)
{
    // Thread names in the log are what tells the worker's lines from the scheduler's. The setting
    // belongs to the global logger and is put back after the stop.
    GetLogger().m_log_threadnames = true;
    IndexSites({1});
    StartService();
    kubo.SetRule([](const std::string&) { return FakeKubo::Error(); });
    scheduler.scheduleAfter([] { EnqueueSiteRepinRound(); }, std::chrono::milliseconds{0});
    ASSERT_TRUE(kubo.WaitForRequests(1));
    // Stop waits for the running round, so its log line is complete before it is counted.
    StopIPFSPinService(signals);
    GetLogger().m_log_threadnames = false;
    EXPECT_EQ(log.Count("[ipfspin] [IPFSPin] site catch-up: kubo not reachable (http-500)"), 1U);
    EXPECT_EQ(log.Count("[scheduler] [IPFSPin]"), 0U);
}

TEST_F(IPFSPinTest, StopWaitsForTheRequestInFlightAndDropsTheRest)
{
    // Must come before the start, because the service is created with the endpoint set at that
    // time. The short timeout bounds how long stop has to wait for the held request.
    SetIPFSApiEndpoint("127.0.0.1", kubo.Port(), 300);
    kubo.SetRule([](const std::string&) { return FakeKubo::Hold(); });
    StartService();
    std::vector<std::pair<unsigned, bool>> anchors;
    for (unsigned n = 1; n <= 5; ++n) anchors.emplace_back(n, false);
    signals.BlockConnected(NORMAL_ROLE, SiteBlock(anchors), AnyEntry());
    ASSERT_TRUE(kubo.WaitForRequests(1));
    StopIPFSPinService(signals);
    // The held request ended with the endpoint's read timeout before stop returned.
    EXPECT_EQ(log.Count("failed to pin site CID " + Text(NumberedCid(1))), 1U);
    EXPECT_EQ(log.Count("read-timeout"), 1U);
    signals.BlockConnected(NORMAL_ROLE, SiteBlock(anchors), AnyEntry());
    signals.SyncWithValidationInterfaceQueue();
    kubo.Release();
    // Jobs 2 to 5 were still queued at the stop and were discarded, and the later block found no
    // listener.
    EXPECT_EQ(kubo.Targets().size(), 1U);
}

namespace {
/** Holds its first delivery until released, so stop can run while a delivery is in progress. */
class HeldPinService : public IPFSPinService
{
public:
    // The promise and the counter are held by reference, so the test must keep both alive until
    // this service has been destroyed.
    HeldPinService(std::promise<void>& entered, std::shared_future<void> release, std::atomic<int>& destroyed)
        : IPFSPinService{GetIPFSApiEndpoint(), true}, m_entered{entered}, m_release{std::move(release)}, m_destroyed{destroyed}
    {
    }
    ~HeldPinService() override { m_destroyed = 1; }
    void BlockConnected(const kernel::ChainstateRole& role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) override
    {
        // A promise can be set only once, so a second delivery to this service would throw.
        m_entered.set_value();
        m_release.wait();
        IPFSPinService::BlockConnected(role, block, pindex);
        m_finished_alive = m_destroyed.load() == 0;
    }
    // Static, because the test reads it after the service has been destroyed.
    static inline std::atomic<bool> m_finished_alive{false};

private:
    std::promise<void>& m_entered;
    std::shared_future<void> m_release;
    std::atomic<int>& m_destroyed;
};
} // namespace

TEST_F(IPFSPinTest, StopDuringADeliveryLeavesTheListenerAliveUntilItReturns)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<int> destroyed{0};
    // The test keeps no pointer of its own, so the destructor runs as soon as the installation and
    // the signals have both let go.
    InstallIPFSPinService(signals, std::make_shared<HeldPinService>(entered, release.get_future().share(), destroyed));
    signals.BlockConnected(NORMAL_ROLE, SiteBlock({{1, false}}), AnyEntry());
    entered.get_future().wait();
    // Stop must return while the delivery is still blocked: the release comes only afterwards, on
    // this same thread, so waiting for the delivery here would deadlock.
    StopIPFSPinService(signals);
    EXPECT_EQ(destroyed, 0);
    release.set_value();
    // Once the queue has drained, the delivery has returned and its last reference to the service
    // is gone.
    signals.SyncWithValidationInterfaceQueue();
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(HeldPinService::m_finished_alive);
    // The base handler ran after the stop, and the block it was given led to no request.
    EXPECT_TRUE(kubo.Targets().empty());
}

TEST_F(IPFSPinTest, PadImportPinsWhileBlocksAreDelivered)
{
    OpenIPFSPadStore(dir.path());
    const PadCase pad{MakePad(NumberedCid(500), 34)};
    ASSERT_EQ(GetIPFSPadStore()->Put(PadRecord(pad, 1)), CIPFSPadStore::PutResult::Stored);
    StartService();
    constexpr int ROUNDS{20};
    auto importer{std::async(std::launch::async, [&] {
        int pinned{0};
        for (int i = 0; i < ROUNDS; ++i) pinned += TryPinEncryptedNow(pad.pad_id, pad.encrypted, "zlt2 anchor=00 (replayed)");
        return pinned;
    })};
    for (unsigned n = 1; n <= ROUNDS; ++n) signals.BlockConnected(NORMAL_ROLE, BlockOf({commitment_test::Zlt1(Numbered256(1), NumberedCid(n))}), AnyEntry());
    EXPECT_EQ(importer.get(), ROUNDS);
    signals.SyncWithValidationInterfaceQueue();
    // Stop discards queued jobs, so all 40 requests, 20 from the importer and 20 from the blocks,
    // must have reached the daemon first.
    ASSERT_TRUE(kubo.WaitForRequests(2 * ROUNDS));
    StopIPFSPinService(signals);
    // Only the worker's lines match this text. The importer's lines have their context between the
    // prefix and "pinned", so they are not counted.
    EXPECT_EQ(log.Count("[IPFSPin] pinned CID "), static_cast<size_t>(ROUNDS));
}

TEST_F(IPFSPinTest, ConcurrentRoundsTakeTurns)
{
    IndexSites({1, 2, 3});
    StartService();
    kubo.SetRule([](const std::string&) {
        // The delay keeps the first round busy long enough for the second to overlap with it if
        // nothing held it back.
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        return FakeKubo::Ok();
    });
    auto first{std::async(std::launch::async, [] { return RepinIndexedSites(16, false); })};
    auto second{std::async(std::launch::async, [] { return RepinIndexedSites(16, false); })};
    EXPECT_EQ(first.get().pinned, 3);
    EXPECT_EQ(second.get().pinned, 3);
    // Each round makes one listing and three pin requests, so two rounds make 8. The second pins
    // the same three again because the listing does not report them.
    EXPECT_EQ(kubo.Targets().size(), 8U);
    EXPECT_EQ(kubo.MostOpenAtOnce(), 1U);
}
