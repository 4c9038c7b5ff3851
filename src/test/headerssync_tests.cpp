/*
 * Tests the two-pass header sync on chains built in memory from regtest's genesis. The first pass,
 * PRESYNC, adds up work and stores one bit per commitment period. Once the work reaches the
 * minimum, the second pass, REDOWNLOAD, takes the headers again, checks them against those bits
 * and releases them from behind a buffer. StartTree supplies the chain the sync starts from,
 * MakeHeaders() the headers a peer would send, and the mock clock sets how many bits may be
 * stored. Tests feed messages to ProcessNextHeaders() and look at the returned headers, the phase
 * and the log.
 */
#include <headerssync.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <logging.h>
#include <primitives/block.h>
#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <tinyformat.h>
#include <util/hasher.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t EASY_BITS{0x207fffff}; // regtest's limit: 2 units of work per header
// The target is 0x7fffff * 2^232 and work is 2^256 / (target + 1), which is just over 2 and rounds
// down. WorkAfter() needs this to agree with GetBlockProof().
constexpr uint64_t EASY_WORK{2};
// For the difficulty rules: regtest's limit times four does not fit 256 bits, this target's does.
constexpr uint32_t STRICT_BITS{0x1d00ffff};

/** Our own block tree: regtest genesis and `height` blocks on it, ten minutes apart. */
class StartTree
{
public:
    /** Blocks after genesis carry `bits`. */
    StartTree(const CBlockHeader& genesis, int height, uint32_t bits = EASY_BITS)
    {
        Append(genesis, nullptr);
        for (int h{1}; h <= height; ++h) {
            CBlockHeader header{m_entries.back().GetBlockHeader()};
            // The header copied from the tip still names the tip's parent, so the link has to be
            // moved on to the tip itself.
            header.hashPrevBlock = m_entries.back().GetBlockHash();
            header.nTime += 600;
            header.nBits = bits;
            header.nNonce = static_cast<uint32_t>(h);
            Append(header, &m_entries.back());
        }
    }

    const CBlockIndex* Tip() const { return &m_entries.back(); }
    const CBlockIndex* At(int height) const { return &m_entries.at(height); }

private:
    void Append(const CBlockHeader& header, CBlockIndex* parent)
    {
        // The entry holds only a pointer to its hash, so the hash needs a place of its own that
        // lasts as long as the entry.
        m_hashes.push_back(header.GetHash());
        CBlockIndex& entry{m_entries.emplace_back()};
        entry.phashBlock = &m_hashes.back();
        entry.pprev = parent;
        entry.nHeight = parent ? parent->nHeight + 1 : 0;
        entry.nVersion = header.nVersion;
        entry.hashMerkleRoot = header.hashMerkleRoot;
        entry.nTime = header.nTime;
        entry.nBits = header.nBits;
        entry.nNonce = header.nNonce;
        // GetBlockProof() reads the entry's nBits and the sum needs the parent's total, so both
        // are set before this. BuildSkip() in turn needs pprev and nHeight.
        entry.nChainWork = (parent ? parent->nChainWork : arith_uint256{0}) + GetBlockProof(entry);
        entry.BuildSkip();
    }

    // These are deques because adding at the end of a deque leaves the existing elements where
    // they are. The phashBlock and pprev pointers, and those given out by Tip() and At(), point
    // into them; a vector could move its elements as it grows and leave the pointers dangling.
    std::deque<uint256> m_hashes;
    std::deque<CBlockIndex> m_entries;
};

/** A hash whose first byte is `byte`, the rest zero. */
uint256 HashOf(uint8_t byte)
{
    uint256 hash;
    hash.begin()[0] = byte;
    return hash;
}

/** `count` headers, each on the one before, the first on `prev`; `tag` makes one chain differ from another. */
std::vector<CBlockHeader> MakeHeaders(const CBlockHeader& prev, size_t count, uint32_t tag = 0, uint32_t bits = EASY_BITS,
                                      uint32_t first_nonce = 0)
{
    std::vector<CBlockHeader> headers;
    headers.reserve(count);
    uint256 prev_hash{prev.GetHash()};
    uint32_t time{prev.nTime};
    for (size_t i{0}; i < count; ++i) {
        CBlockHeader& header{headers.emplace_back()};
        header.nVersion = 4;
        header.hashPrevBlock = prev_hash;
        header.hashMerkleRoot = HashOf(static_cast<uint8_t>(tag));
        // One second per header keeps the times rising. Together with `first_nonce` this lets a
        // chain be made in parts: a call that starts on the last header of another, with the count
        // so far as its nonce, gives the same headers as one longer call.
        header.nTime = ++time;
        header.nBits = bits;
        // The tag takes the top byte of the nonce and the counter the lower three, so they stay
        // apart for chains shorter than 2^24 headers. Only the low eight bits of the tag count,
        // here and in the merkle root: tags 100 and 356 give the same header.
        header.nNonce = (first_nonce + static_cast<uint32_t>(i)) ^ (tag << 24);
        prev_hash = header.GetHash();
    }
    return headers;
}

std::span<const CBlockHeader> Slice(const std::vector<CBlockHeader>& headers, size_t begin, size_t end)
{
    return std::span<const CBlockHeader>{headers}.subspan(begin, end - begin);
}

// Used on headers that have been through the re-download buffer, where they are held in a smaller
// form, so the link to the previous block must come out as it went in.
bool Equal(const CBlockHeader& a, const CBlockHeader& b) { return a.GetHash() == b.GetHash() && a.hashPrevBlock == b.hashPrevBlock; }

class HeadersSyncTest : public ::testing::Test
{
protected:
    // The clock starts ten days past the start's median time. That allows 6 * (864000 + 7200) =
    // 5,227,200 headers' worth of commitments, so a test that does not set the clock itself stays
    // well below the bound.
    HeadersSyncTest()
        : m_params{CChainParams::RegTest({})}, m_tree{m_params->genesis, 20}, m_clock{MedianTimeOfStart() + std::chrono::hours{24 * 10}}
    {
        // Regtest's own rules let the bits change between retargets, which the heavy and easy
        // chains further down depend on. The difficulty tests need a copy with that turned off.
        m_strict = m_params->consensus;
        m_strict.allowMinDifficultyBlocks = false;
    }

    const CBlockIndex* Start() const { return m_tree.Tip(); }
    // The blocks are ten minutes apart, so the median of the last eleven is the time five blocks
    // back, 3000 seconds before the tip. The commitment bound counts from this time, so tests set
    // the clock relative to it.
    std::chrono::seconds MedianTimeOfStart() const { return std::chrono::seconds{m_tree.Tip()->GetMedianTimePast()}; }
    /** The work of the start plus `headers` easy headers. */
    arith_uint256 WorkAfter(uint64_t headers) const { return Start()->nChainWork + arith_uint256{EASY_WORK * headers}; }

    // With a salt, the commitment offset and the hash keys are fixed and a test can work out the
    // stored bits itself; without one, the sync chooses its own. The expected log lines name peer
    // 7 because of the id passed here. A null `consensus` means regtest's rules unchanged.
    std::unique_ptr<HeadersSyncState> Make(const arith_uint256& minimum_work, HeadersSyncParams params = {275, 7017},
                                           std::optional<HeadersSyncState::CommitmentSalt> salt = std::nullopt,
                                           const Consensus::Params* consensus = nullptr)
    {
        const Consensus::Params& rules{consensus ? *consensus : m_params->consensus};
        if (salt) return std::make_unique<HeadersSyncState>(7, rules, params, Start(), minimum_work, *salt);
        return std::make_unique<HeadersSyncState>(7, rules, params, Start(), minimum_work);
    }

    // The order of these members matters, since they are initialized in this order: the tree needs
    // the genesis block from the parameters, and the clock's starting time is read from the tree.
    std::unique_ptr<const CChainParams> m_params;
    Consensus::Params m_strict;
    StartTree m_tree;
    MockTimeScope m_clock;
    // The expected log lines belong to the net category, so it is on for the whole test.
    LogCategoryOn m_net{KXLog::NET};
};

TEST_F(HeadersSyncTest, ConstructionBoundsTheCommitmentsByElapsedTime)
{
    struct Case {
        uint64_t period;
        std::chrono::seconds elapsed;
        uint64_t max_commitments;
    };
    // The expected values follow 6 * (elapsed + 7200) / period, rounded down. For period 209 and
    // no elapsed time that is 43200 / 209 = 206, and a day later 561600 / 209 = 2687. At -7199
    // seconds one second is left, which gives 6 / 275 = 0 but 6 / 1 = 6.
    for (const Case& c : {Case{209, std::chrono::seconds{0}, 206}, Case{209, std::chrono::seconds{86400}, 2687},
                          Case{275, std::chrono::seconds{0}, 157}, Case{275, std::chrono::seconds{-7199}, 0},
                          // Behind the chain start by more than two hours: nothing, not a wrapped bound near 2^64.
                          Case{275, -std::chrono::seconds{3 * 3600}, 0}, Case{1, std::chrono::seconds{-7199}, 6}}) {
        m_clock.Set(MedianTimeOfStart() + c.elapsed);
        EXPECT_EQ(Make(WorkAfter(1000), {c.period, 10})->MaxCommitments(), c.max_commitments) << c.period << " " << c.elapsed.count();
    }
}

TEST_F(HeadersSyncTest, ConstructionLogsItsStart)
{
    m_clock.Set(MedianTimeOfStart());
    LogCapture log;
    // This puts the function name in front of the line, which the "[HeadersSyncState]" check below
    // looks for. The logger is global, so the setting is put back as soon as the object is built.
    GetLogger().m_log_sourcelocations = true;
    const auto sync{Make(WorkAfter(1000), {209, 6068})};
    GetLogger().m_log_sourcelocations = false;
    const std::string expected{"Initial headers sync started with peer=7: height=20, max_commitments=206, min_work=" +
                               WorkAfter(1000).ToString()};
    EXPECT_EQ(WorkAfter(1000).ToString().size(), 64U);
    ASSERT_EQ(log.Count(expected), 1U);
    EXPECT_EQ(log.Count("[HeadersSyncState] [net] " + expected), 1U);
    EXPECT_EQ(sync->GetPhase(), HeadersSyncState::Phase::PRESYNC);
    EXPECT_EQ(sync->PresyncHeight(), 20);
    EXPECT_EQ(sync->PresyncWork(), Start()->nChainWork);
}

TEST_F(HeadersSyncTest, CommitmentOffsetIsRandomAndBelowThePeriod)
{
    // The offset shows as the height at which the first commitment bit is stored.
    constexpr uint64_t period{16};
    std::vector<uint64_t> offsets;
    // One period of headers covers heights 21 to 36. Each remainder modulo 16 occurs once among
    // them, so exactly one commitment height is met whatever the offset.
    const std::vector<CBlockHeader> headers{MakeHeaders(Start()->GetBlockHeader(), period)};
    for (int object{0}; object < 8; ++object) {
        auto sync{Make(WorkAfter(1000), {period, 10})};
        for (size_t i{0}; i < headers.size() && sync->CommitmentCount() == 0; ++i) {
            // Headers go in one at a time so that the height after the call is the height of the
            // header that stored the bit. Each message is marked full, as one that is not would
            // end the sync.
            ASSERT_TRUE(sync->ProcessNextHeaders(Slice(headers, i, i + 1), true).success);
            if (sync->CommitmentCount() == 1) offsets.push_back(static_cast<uint64_t>(sync->PresyncHeight()) % period);
        }
        ASSERT_EQ(sync->CommitmentCount(), 1U);
    }
    for (const uint64_t offset : offsets) EXPECT_LT(offset, period);
    // Eight equal offsets would be a failure. With 16 equally likely offsets that happens by
    // chance once in 16^7, about 268 million runs.
    EXPECT_NE(std::count(offsets.begin(), offsets.end(), offsets[0]), static_cast<std::ptrdiff_t>(offsets.size()));
}

TEST(HeadersSyncDeathTest, ZeroCommitmentPeriodStopsTheProgram)
{
    const auto params{CChainParams::RegTest({})};
    const StartTree tree{params->genesis, 1};
    // EXPECT_DEATH runs the constructor in a child process and matches the text of the failed
    // check, so the test program itself goes on.
    EXPECT_DEATH(HeadersSyncState(1, params->consensus, HeadersSyncParams{0, 10}, tree.Tip(), arith_uint256{100}),
                 "commitmentPeriod > 0");
}

TEST_F(HeadersSyncTest, EmptyMessagesAndFinishedSyncsDoNothing)
{
    auto sync{Make(WorkAfter(1000))};
    // An empty message is reported as unsuccessful but does not end the sync: the phase is
    // unchanged and the next call still works.
    const auto empty{sync->ProcessNextHeaders({}, true)};
    EXPECT_FALSE(empty.success);
    EXPECT_FALSE(empty.request_more);
    EXPECT_EQ(sync->GetPhase(), HeadersSyncState::Phase::PRESYNC);

    const std::vector<CBlockHeader> headers{MakeHeaders(Start()->GetBlockHeader(), 10)};
    ASSERT_TRUE(sync->ProcessNextHeaders(headers, false).success); // not full, work short: ends
    ASSERT_EQ(sync->GetPhase(), HeadersSyncState::Phase::FINAL);
    // These headers link correctly to the last ones, so it is the finished phase alone that makes
    // the sync turn them down. A finished sync also has nothing more to ask for, hence the empty
    // locator.
    const auto after{sync->ProcessNextHeaders(MakeHeaders(headers.back(), 10), true)};
    EXPECT_FALSE(after.success);
    EXPECT_FALSE(after.request_more);
    EXPECT_TRUE(after.validated_headers.empty());
    EXPECT_TRUE(sync->NextRequestLocator().vHave.empty());
}

TEST_F(HeadersSyncTest, PresyncAsksForMoreAndEndsOnAnIncompleteMessage)
{
    auto sync{Make(WorkAfter(1000))};
    const std::vector<CBlockHeader> headers{MakeHeaders(Start()->GetBlockHeader(), 600)};
    const auto first{sync->ProcessNextHeaders(Slice(headers, 0, 300), true)};
    EXPECT_TRUE(first.success);
    EXPECT_TRUE(first.request_more);
    EXPECT_TRUE(first.validated_headers.empty());
    EXPECT_EQ(sync->PresyncHeight(), 320);
    EXPECT_EQ(sync->PresyncWork(), WorkAfter(300));
    EXPECT_EQ(sync->PresyncTime(), NodeClock::time_point{std::chrono::seconds{headers[299].nTime}});
    // The next request leads with the last header received, so the peer continues from there. The
    // start's locator follows it.
    std::vector<uint256> expected{headers[299].GetHash()};
    for (const uint256& hash : LocatorHashes(Start())) expected.push_back(hash);
    EXPECT_EQ(sync->NextRequestLocator().vHave, expected);

    LogCapture log;
    const auto second{sync->ProcessNextHeaders(Slice(headers, 300, 600), false)};
    // 600 headers fall short of the 1000 needed and the message is not full, so the peer has no
    // more to give. That ends the sync without counting as a failure: success stays true, only
    // request_more is false, and the stored commitments are dropped.
    EXPECT_TRUE(second.success);
    EXPECT_FALSE(second.request_more);
    EXPECT_EQ(sync->GetPhase(), HeadersSyncState::Phase::FINAL);
    EXPECT_EQ(log.Count("Initial headers sync aborted with peer=7: incomplete headers message at height=620 (presync phase)"), 1U);
    EXPECT_EQ(sync->CommitmentCount(), 0U);
}

TEST_F(HeadersSyncTest, PresyncFailuresEndTheSync)
{
    // Heights 141 onward; 144 is regtest's retarget height under the strict rules.
    StartTree deep{m_params->genesis, 140, STRICT_BITS};
    const CBlockHeader deep_start{deep.Tip()->GetBlockHeader()};
    const auto strict_chain{[&](size_t count) { return MakeHeaders(deep_start, count, 0, STRICT_BITS); }};
    // A thousand headers' worth of work is far more than these cases send, so none of them can
    // reach REDOWNLOAD before its failure.
    const arith_uint256 out_of_reach{deep.Tip()->nChainWork + GetBlockProof(STRICT_BITS) * 1000};
    std::vector<CBlockHeader> changed_early{strict_chain(2)};
    // The second header is at height 142, between retargets, where even the smallest change of the
    // bits is refused.
    changed_early[1] = MakeHeaders(changed_early[0], 1, 0, 0x1d00fffe)[0];
    std::vector<CBlockHeader> out_of_bounds{strict_chain(4)};
    // The fourth header is at height 144, where the bits may change, but lowering the exponent by
    // two makes the target 65536 times smaller, far beyond the factor of four a retarget allows.
    out_of_bounds[3] = MakeHeaders(out_of_bounds[2], 1, 0, 0x1b00ffff)[0];
    std::vector<CBlockHeader> unlinked{strict_chain(3)};
    unlinked[0].hashPrevBlock = HashOf(1);

    struct Case {
        std::string name;
        std::vector<CBlockHeader> headers;
        std::chrono::seconds elapsed;
        HeadersSyncParams params;
        std::string line;
    };
    const std::chrono::seconds ten_days{std::chrono::hours{240}};
    const std::vector<Case> cases{
        {"unlinked", unlinked, ten_days, {275, 10}, "non-continuous headers at height=140 (presync phase)"},
        {"change between retargets", changed_early, ten_days, {275, 10}, "invalid difficulty transition at height=142 (presync phase)"},
        {"retarget out of bounds", out_of_bounds, ten_days, {275, 10}, "invalid difficulty transition at height=144 (presync phase)"},
        // Period 1 and six commitments allowed: the seventh header is one too many.
        {"commitments exhausted", strict_chain(7), std::chrono::seconds{-7199}, {1, 10},
         "exceeded max commitments at height=147 (presync phase)"},
        // The clock three hours behind the chain start allows none at all.
        {"clock behind the chain", strict_chain(3), -std::chrono::seconds{3 * 3600}, {1, 10},
         "exceeded max commitments at height=141 (presync phase)"},
    };
    for (const Case& c : cases) {
        // The clock has to be set before the sync is built, because the bound on commitments is
        // worked out in the constructor.
        m_clock.Set(std::chrono::seconds{deep.Tip()->GetMedianTimePast()} + c.elapsed);
        HeadersSyncState sync{7, m_strict, c.params, deep.Tip(), out_of_reach};
        LogCapture log;
        const auto result{sync.ProcessNextHeaders(c.headers, true)};
        EXPECT_FALSE(result.success) << c.name;
        EXPECT_FALSE(result.request_more) << c.name;
        EXPECT_EQ(sync.GetPhase(), HeadersSyncState::Phase::FINAL) << c.name;
        EXPECT_EQ(sync.CommitmentCount(), 0U) << c.name;
        EXPECT_EQ(log.Count("Initial headers sync aborted with peer=7: " + c.line), 1U) << c.name;
    }

    // Six headers are within the bound of six commitments.
    m_clock.Set(std::chrono::seconds{deep.Tip()->GetMedianTimePast() - 7199});
    HeadersSyncState sync{7, m_strict, {1, 10}, deep.Tip(), out_of_reach};
    EXPECT_TRUE(sync.ProcessNextHeaders(strict_chain(6), true).success);
    EXPECT_EQ(sync.CommitmentCount(), 6U);
}

TEST_F(HeadersSyncTest, EnoughWorkSwitchesToRedownloadAfterTheWholeMessage)
{
    // The minimum is reached at the 100th header; the message's other 50 still count.
    auto sync{Make(WorkAfter(100))};
    const std::vector<CBlockHeader> headers{MakeHeaders(Start()->GetBlockHeader(), 150)};
    // 99 headers are one short of the minimum, so the next message crosses it with its first
    // header.
    ASSERT_TRUE(sync->ProcessNextHeaders(Slice(headers, 0, 99), true).request_more);
    EXPECT_EQ(sync->GetPhase(), HeadersSyncState::Phase::PRESYNC);

    LogCapture log;
    const auto result{sync->ProcessNextHeaders(Slice(headers, 99, 150), false)};
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.request_more); // though the message was not full
    EXPECT_TRUE(result.validated_headers.empty());
    EXPECT_EQ(sync->GetPhase(), HeadersSyncState::Phase::REDOWNLOAD);
    EXPECT_EQ(sync->PresyncHeight(), 170);
    EXPECT_EQ(sync->PresyncWork(), WorkAfter(150));
    EXPECT_EQ(log.Count("Initial headers sync transition with peer=7: reached sufficient work at height=170, redownloading from height=20"), 1U);
    // The second pass starts over, so the request leads with the chain start and not with the last
    // pre-synced header.
    std::vector<uint256> expected{Start()->GetBlockHash()};
    for (const uint256& hash : LocatorHashes(Start())) expected.push_back(hash);
    EXPECT_EQ(sync->NextRequestLocator().vHave, expected);
}

TEST_F(HeadersSyncTest, RedownloadReleasesBehindTheBufferThenEverything)
{
    constexpr uint64_t limit{10};
    // The commitment offset is left random here. The same headers are sent in both passes, so the
    // stored bits match whatever the offset is.
    auto sync{Make(WorkAfter(100), {4, limit})};
    const std::vector<CBlockHeader> headers{MakeHeaders(Start()->GetBlockHeader(), 100)};
    ASSERT_TRUE(sync->ProcessNextHeaders(headers, true).success);
    ASSERT_EQ(sync->GetPhase(), HeadersSyncState::Phase::REDOWNLOAD);

    std::vector<CBlockHeader> released;
    const auto take{[&](size_t begin, size_t end, bool full) {
        const auto result{sync->ProcessNextHeaders(Slice(headers, begin, end), full)};
        EXPECT_TRUE(result.success);
        released.insert(released.end(), result.validated_headers.begin(), result.validated_headers.end());
        return result;
    }};
    // The buffer has to fill before anything is released: a header comes out only when ten later
    // ones have been checked on top of it.
    EXPECT_TRUE(take(0, limit, true).validated_headers.empty());
    EXPECT_EQ(sync->RedownloadBufferSize(), limit);
    // Each further header releases exactly one, oldest first.
    EXPECT_EQ(take(limit, limit + 1, true).validated_headers.size(), 1U);
    EXPECT_EQ(take(limit + 1, limit + 6, true).validated_headers.size(), 5U);
    EXPECT_EQ(sync->RedownloadBufferSize(), limit);
    EXPECT_EQ(sync->NextRequestLocator().vHave.front(), headers[limit + 5].GetHash());

    LogCapture log;
    // The last message brings the re-downloaded work up to the minimum, so nothing is held back
    // any more: 10 buffered headers and 84 new ones make 94. Having finished, the sync does not
    // treat the message as incomplete although it is not full.
    const auto last{take(limit + 6, 100, false)};
    EXPECT_FALSE(last.request_more);
    EXPECT_EQ(last.validated_headers.size(), 100 - 6U); // the whole buffer, this message's headers too
    EXPECT_EQ(log.Count("Initial headers sync complete with peer=7: releasing all at height=120 (redownload phase)"), 1U);
    EXPECT_EQ(sync->GetPhase(), HeadersSyncState::Phase::FINAL);
    ASSERT_EQ(released.size(), headers.size());
    for (size_t i{0}; i < headers.size(); ++i) EXPECT_TRUE(Equal(released[i], headers[i])) << i;
}

class RedownloadFailureTest : public HeadersSyncTest
{
protected:
    // The offset must be below PERIOD. With 1, commitments fall on heights 21, 25, 29 and so on
    // above a start at height 20.
    static constexpr HeadersSyncState::CommitmentSalt SALT{1, 0x0123456789abcdef, 0xfedcba9876543210};
    static constexpr uint64_t PERIOD{4};

    // This has to be the same calculation the sync uses for its stored bits. If the two differed,
    // the headers picked by WithBit() would match or miss by chance.
    bool Bit(const CBlockHeader& header) const { return SaltedUint256Hasher{SALT.k0, SALT.k1}(header.GetHash()) & 1; }
    static bool CommitmentHeight(int64_t height) { return static_cast<uint64_t>(height) % PERIOD == SALT.offset; }

    /** A header on `prev` whose commitment bit is (or is not) `bit`, found by trying merkle roots. */
    CBlockHeader WithBit(const CBlockHeader& prev, bool bit, uint32_t bits = EASY_BITS) const
    {
        // About every second try has the wanted bit. The tag repeats after 256 values, which
        // leaves more than enough different headers to find one.
        for (uint32_t tag{100};; ++tag) {
            const CBlockHeader header{MakeHeaders(prev, 1, tag, bits)[0]};
            if (Bit(header) == bit) return header;
        }
    }

    /** The sync after pre-syncing `presync` with a minimum of `minimum_work`. */
    std::unique_ptr<HeadersSyncState> Presynced(const std::vector<CBlockHeader>& presync, const arith_uint256& minimum_work,
                                                const Consensus::Params* consensus = nullptr)
    {
        auto sync{Make(minimum_work, {PERIOD, 10}, SALT, consensus)};
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns one.
        EXPECT_TRUE(sync->ProcessNextHeaders(presync, true).success);
        EXPECT_EQ(sync->GetPhase(), HeadersSyncState::Phase::REDOWNLOAD);
        return sync;
    }
};

TEST_F(RedownloadFailureTest, EachFailureEndsTheSyncWithItsLine)
{
    const std::vector<CBlockHeader> chain{MakeHeaders(Start()->GetBlockHeader(), 40)};
    const int64_t start{Start()->nHeight};

    // Differs from the pre-synced chain at its first commitment height, with the other bit.
    size_t fork{0};
    while (!CommitmentHeight(start + 1 + static_cast<int64_t>(fork))) ++fork;
    std::vector<CBlockHeader> mismatched{chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(fork)};
    mismatched.push_back(WithBit(fork ? chain[fork - 1] : Start()->GetBlockHeader(), !Bit(chain[fork])));

    std::vector<CBlockHeader> unlinked{chain.begin(), chain.begin() + 5};
    // Index 3 is height 20 + 4 = 24. The header at 21 passes its commitment check first, and 25 is
    // not reached, so the broken link is the only reason to stop.
    unlinked[3].hashPrevBlock = HashOf(9);

    struct Case {
        std::string name;
        std::vector<CBlockHeader> headers;
        std::string line;
    };
    for (const Case& c : std::vector<Case>{
             {"mismatch", mismatched, tinyformat::FormatToString("commitment mismatch at height=%d (redownload phase)", start + 1 + fork)},
             {"unlinked", unlinked, "non-continuous headers at height=24 (redownload phase)"},
         }) {
        auto sync{Presynced(chain, WorkAfter(40))};
        LogCapture log;
        const auto result{sync->ProcessNextHeaders(c.headers, true)};
        EXPECT_FALSE(result.success) << c.name;
        EXPECT_TRUE(result.validated_headers.empty()) << c.name;
        EXPECT_EQ(sync->GetPhase(), HeadersSyncState::Phase::FINAL) << c.name;
        EXPECT_EQ(log.Count("Initial headers sync aborted with peer=7: " + c.line), 1U) << c.name;
    }
}

TEST_F(RedownloadFailureTest, DifficultyIsCheckedAgainstTheBufferedHeader)
{
    StartTree deep{m_params->genesis, 140, STRICT_BITS};
    std::vector<CBlockHeader> chain{MakeHeaders(deep.Tip()->GetBlockHeader(), 20, 0, STRICT_BITS)};
    m_clock.Set(std::chrono::seconds{deep.Tip()->GetMedianTimePast()} + std::chrono::hours{240});
    // The minimum is exactly the work of the 20 headers sent, so the first pass ends with this one
    // message. The chain passes height 144 with its bits unchanged, which the strict rules accept.
    HeadersSyncState sync{7, m_strict, {PERIOD, 10}, deep.Tip(), deep.Tip()->nChainWork + GetBlockProof(STRICT_BITS) * 20, SALT};
    ASSERT_TRUE(sync.ProcessNextHeaders(chain, true).success);
    ASSERT_EQ(sync.GetPhase(), HeadersSyncState::Phase::REDOWNLOAD);
    std::vector<CBlockHeader> changed{chain.begin(), chain.begin() + 2};
    // This header is at height 143, one before the retarget. The header it must agree with, 142,
    // has not been released yet and is only in the buffer, so the check has to take the previous
    // bits from there.
    changed.push_back(MakeHeaders(changed.back(), 1, 0, 0x1d00fffe)[0]);
    LogCapture log;
    EXPECT_FALSE(sync.ProcessNextHeaders(changed, true).success);
    EXPECT_EQ(log.Count("Initial headers sync aborted with peer=7: invalid difficulty transition at height=143 (redownload phase)"), 1U);
}

TEST_F(RedownloadFailureTest, LongerChainOverrunsTheCommitmentsUnlessItHadTheWork)
{
    // Pre-sync a short chain of heavy headers; re-download a longer chain of easy ones that agrees
    // with every stored bit and then keeps going.
    constexpr uint32_t heavy_bits{0x1f7fffff};
    const std::vector<CBlockHeader> heavy{MakeHeaders(Start()->GetBlockHeader(), 12, 0, heavy_bits)};
    arith_uint256 heavy_work{Start()->nChainWork};
    for (const CBlockHeader& header : heavy) heavy_work += GetBlockProof(header.nBits);
    auto sync{Presynced(heavy, heavy_work)};
    const size_t stored{sync->CommitmentCount()};
    ASSERT_EQ(stored, 3U); // heights 21, 25 and 29

    std::vector<CBlockHeader> longer;
    CBlockHeader prev{Start()->GetBlockHeader()};
    size_t matched{0};
    // The loop ends with the first commitment height that has no stored bit. Heights 21, 25 and 29
    // copy the bit of the heavy header at the same height, and 33 is the fourth, so the chain is
    // 13 headers long with only 26 units of work.
    for (int64_t height{Start()->nHeight + 1}; matched <= stored; ++height) {
        const bool commits{CommitmentHeight(height)};
        const CBlockHeader header{commits && matched < stored ? WithBit(prev, Bit(heavy[height - Start()->nHeight - 1]))
                                                              : MakeHeaders(prev, 1, 50)[0]};
        if (commits) ++matched;
        longer.push_back(header);
        prev = header;
    }
    LogCapture log;
    const auto result{sync->ProcessNextHeaders(longer, true)};
    EXPECT_FALSE(result.success);
    EXPECT_EQ(log.Count(tinyformat::FormatToString("Initial headers sync aborted with peer=7: commitment overrun at height=%d (redownload phase)",
                                                   Start()->nHeight + static_cast<int64_t>(longer.size()))),
              1U);

    // The same pre-synced chain sent again and then continued: its work reaches the minimum first.
    auto again{Presynced(heavy, heavy_work)};
    // The heavy headers reach the minimum at height 32, before the unmatched commitment height 33.
    // From there on no stored bits are needed, so the eight easy headers on top are accepted and
    // all 20 come out together.
    std::vector<CBlockHeader> continued{heavy};
    for (const CBlockHeader& header : MakeHeaders(heavy.back(), 8)) continued.push_back(header);
    const auto accepted{again->ProcessNextHeaders(continued, true)};
    EXPECT_TRUE(accepted.success);
    EXPECT_EQ(accepted.validated_headers.size(), continued.size());
    EXPECT_EQ(again->GetPhase(), HeadersSyncState::Phase::FINAL);
}

TEST_F(RedownloadFailureTest, IncompleteMessageStillReturnsWhatItReleased)
{
    const std::vector<CBlockHeader> chain{MakeHeaders(Start()->GetBlockHeader(), 40)};
    auto sync{Presynced(chain, WorkAfter(40))};
    LogCapture log;
    const auto result{sync->ProcessNextHeaders(Slice(chain, 0, 15), false)};
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.request_more);
    // Fifteen headers with a buffer of ten leave five that were already released. Ending the sync
    // must not lose them, so they are returned with success although nothing more is requested.
    ASSERT_EQ(result.validated_headers.size(), 5U);
    for (size_t i{0}; i < 5; ++i) EXPECT_TRUE(Equal(result.validated_headers[i], chain[i])) << i;
    EXPECT_EQ(sync->GetPhase(), HeadersSyncState::Phase::FINAL);
    EXPECT_EQ(log.Count("Initial headers sync aborted with peer=7: incomplete headers message at height=35 (redownload phase)"), 1U);
}

TEST_F(RedownloadFailureTest, PeriodOneChecksEveryHeader)
{
    const std::vector<CBlockHeader> chain{MakeHeaders(Start()->GetBlockHeader(), 30)};
    // With a period of 1 the only possible offset is 0. The keys stay those of SALT so that Bit()
    // still gives the stored bits.
    auto sync{Make(WorkAfter(30), {1, 10}, HeadersSyncState::CommitmentSalt{0, SALT.k0, SALT.k1})};
    ASSERT_TRUE(sync->ProcessNextHeaders(chain, true).success);
    EXPECT_EQ(sync->CommitmentCount(), 30U);
    std::vector<CBlockHeader> redownload{chain.begin(), chain.begin() + 17};
    // The first 17 headers match and the 18th, at height 20 + 18 = 38, carries the other bit, so
    // the failure must come exactly there.
    redownload.push_back(WithBit(chain[16], !Bit(chain[17])));
    LogCapture log;
    EXPECT_FALSE(sync->ProcessNextHeaders(redownload, true).success);
    EXPECT_EQ(log.Count("commitment mismatch at height=38 (redownload phase)"), 1U);
}

/** Streams a long easy chain in full messages, regenerating it for the second pass. */
class HeaderStream
{
public:
    explicit HeaderStream(const CBlockHeader& start) : m_prev{start} {}
    std::vector<CBlockHeader> Next(size_t count)
    {
        // Only the last header and the count made so far are kept between calls, so a long chain
        // need not be held in memory. Two streams from the same start give identical headers.
        // `count` must be at least 1, because the last header of the message becomes the next
        // starting point.
        std::vector<CBlockHeader> headers{MakeHeaders(m_prev, count, 0, EASY_BITS, m_made)};
        m_made += static_cast<uint32_t>(count);
        m_prev = headers.back();
        return headers;
    }

private:
    CBlockHeader m_prev;
    uint32_t m_made{0};
};

TEST_F(HeadersSyncTest, LowWorkFloodStaysWithinTheMemoryBound)
{
    constexpr size_t total{1'000'000};
    constexpr size_t message{2000};
    const HeadersSyncParams params{m_params->headersSyncParams};
    // The minimum equals the work of the whole chain, so the first pass lasts until the last of
    // the 500 messages and the second pass needs all of them too.
    auto sync{Make(WorkAfter(total), params)};
    ASSERT_GT(sync->MaxCommitments(), total / params.commitmentPeriod);

    HeaderStream presync{Start()->GetBlockHeader()};
    for (size_t sent{0}; sent < total; sent += message) {
        const auto result{sync->ProcessNextHeaders(presync.Next(message), true)};
        ASSERT_TRUE(result.success) << sent;
        ASSERT_TRUE(result.validated_headers.empty());
        ASSERT_LE(sync->CommitmentCount(), sync->MaxCommitments());
        // During the first pass only commitment bits may pile up; no header is kept.
        ASSERT_EQ(sync->RedownloadBufferSize(), 0U);
    }
    ASSERT_EQ(sync->GetPhase(), HeadersSyncState::Phase::REDOWNLOAD);
    const size_t stored{sync->CommitmentCount()};

    HeaderStream redownload{Start()->GetBlockHeader()};
    size_t released{0};
    for (size_t sent{0}; sent < total; sent += message) {
        const auto result{sync->ProcessNextHeaders(redownload.Next(message), true)};
        ASSERT_TRUE(result.success) << sent;
        released += result.validated_headers.size();
        // The last message finishes the sync and releases the buffer, so the limits are checked
        // only while the second pass is still running.
        if (sync->GetPhase() == HeadersSyncState::Phase::REDOWNLOAD) {
            ASSERT_LE(sync->RedownloadBufferSize(), params.redownloadBufferSize);
            // The second pass uses up the stored bits and adds none, so their number cannot rise
            // above what the first pass left.
            ASSERT_LE(sync->CommitmentCount(), stored);
        }
    }
    EXPECT_EQ(released, total);
    EXPECT_EQ(sync->GetPhase(), HeadersSyncState::Phase::FINAL);
    // The buffer's memory is its length times this size. 48 is the 80 bytes of a full header less
    // the 32 of the previous block's hash; a larger struct would raise the memory bound without
    // failing any check above.
    EXPECT_EQ(sizeof(StrippedHeader), 48U);
}

} // namespace
