/*
 * Checks block header validation in layers, from the standalone and parent-dependent rules up to
 * adding headers to the index, processing batches and reporting header tips. Contextual tests
 * mostly build a header with HeaderAt, run it through CheckAgainstParent and hand refusals to
 * ExpectRefused, while index tests go through Accept or ProcessNewBlockHeaders. A header's hash
 * covers its fields, so a block edited after MakeBlock has to be ground again unless bad work or
 * bad bits are the point. Each test builds its own TestChain, but cs_main is global and is held
 * only around the calls and writes that need it.
 */
#include <validation.h>

#include <test/util/log_capture.h>
#include <test/util/mock_time.h>
#include <test/util/test_chain.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {
// Holds copies of what the check reported, so a test can compare them after the validation state
// and the cs_main lock are gone.
struct HeaderOutcome {
    bool accepted;
    BlockValidationResult result;
    std::string reason;
    std::string debug;
};

// Runs only the contextual rules: the header is neither added to the index nor put through
// CheckBlockHeader here. cs_main stays held until the outcome has been copied out of the state.
HeaderOutcome CheckAgainstParent(TestChain& chain, const CBlockHeader& header, const CBlockIndex* parent)
{
    BlockValidationState state;
    std::lock_guard lock{cs_main};
    const bool accepted{ContextualCheckBlockHeader(header, state, chain.chainman().m_blockman, chain.chainman(), parent)};
    return {accepted, state.GetResult(), state.GetRejectReason(), state.GetDebugMessage()};
}

/** A header on `parent` at `time` with `version`, otherwise as the miner makes it. */
CBlockHeader HeaderAt(TestChain& chain, const CBlockIndex* parent, int64_t time, int32_t version = 4)
{
    CBlock block{chain.MakeBlock(parent)};
    block.nTime = static_cast<uint32_t>(time);
    block.nVersion = version;
    // Must come after both edits, because a new time or version changes the hash and the nonce
    // found earlier no longer counts.
    chain.Grind(block);
    // Returning the CBlock as a CBlockHeader keeps the header part and drops the transactions.
    return block;
}

// Uses EXPECT rather than ASSERT, so one wrong refusal shows every field that differs instead of
// stopping at the first.
void ExpectRefused(const HeaderOutcome& outcome, BlockValidationResult result, const std::string& reason, const std::string& debug)
{
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.result, result);
    EXPECT_EQ(outcome.reason, reason);
    EXPECT_EQ(outcome.debug, debug);
}

/** Mines blocks up to `height` one second apart, the last two 2,000 s after their parents (room for old times). */
const CBlockIndex* ChainWithGap(TestChain& chain, int height)
{
    const CBlockIndex* tip{chain.Genesis()};
    for (int h = 1; h <= height; ++h) {
        CBlock block{chain.MakeBlock(tip)};
        // With height 12 this picks blocks 11 and 12. Two late blocks let a test go back 601 s
        // from either the tip or its parent and still land 1,399 s after the block before. A
        // height of 0 skips the loop and returns genesis.
        if (h > height - 2) {
            block.nTime = tip->nTime + 2'000;
            chain.Grind(block);
        }
        tip = chain.IndexHeader(block);
    }
    return tip;
}
} // namespace

TEST(CheckBlockHeader, ProofOfWorkFailsAsHighHash)
{
    TestChain chain;
    CBlock block{chain.MakeBlock(chain.Genesis())};
    BlockValidationState state;
    EXPECT_TRUE(CheckBlockHeader(block, state, chain.consensus()));
    while (CheckProofOfWork(block.GetHash(), block.nBits, chain.consensus())) ++block.nNonce;
    // The loop above moved the nonce until the hash missed the target. Nothing else in the block
    // changed since the accepted call, so proof of work alone explains the refusal.
    EXPECT_FALSE(CheckBlockHeader(block, state, chain.consensus()));
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_BAD_HEADER);
    EXPECT_EQ(state.GetRejectReason(), "high-hash");
    EXPECT_EQ(state.GetDebugMessage(), "proof of work failed");
    // A fresh state is needed because the first one already carries the failure. The same bad
    // block now passes, which shows that the flag skips the work check.
    BlockValidationState unchecked;
    EXPECT_TRUE(CheckBlockHeader(block, unchecked, chain.consensus(), /*fCheckPOW=*/false));
}

TEST(ContextualCheckBlockHeader, DifficultyAndMedianTimePast)
{
    TestChain chain;
    const CBlockIndex* parent{ChainWithGap(chain, 12)};
    // The gap keeps this far below the parent's own time, so a header at mtp + 1 is older than its
    // parent and still valid.
    const int64_t mtp{parent->GetMedianTimePast()};

    CBlockHeader wrong_bits{HeaderAt(chain, parent, mtp + 1)};
    // Set after grinding on purpose: the refusal expected here is that nBits differs from the
    // value required on this parent, not that the hash misses its target.
    wrong_bits.nBits = 0x207ffffe;
    ExpectRefused(CheckAgainstParent(chain, wrong_bits, parent), BlockValidationResult::BLOCK_BAD_HEADER, "bad-diffbits", "incorrect proof of work");
    // A time equal to the median is refused and one second more is accepted, so the bound is
    // strict.
    ExpectRefused(CheckAgainstParent(chain, HeaderAt(chain, parent, mtp), parent), BlockValidationResult::BLOCK_BAD_HEADER, "time-too-old",
                  "block's timestamp is too early");
    EXPECT_TRUE(CheckAgainstParent(chain, HeaderAt(chain, parent, mtp + 1), parent).accepted);
}

TEST(ContextualCheckBlockHeader, TimewarpRuleOnlyAtRetargetHeightsWithTheFlag)
{
    // Regtest retargets every 144 blocks.
    for (const bool enforce : {true, false}) {
        CChainParams::RegTestOptions options;
        options.enforceKep94 = enforce;
        TestChain chain{options};
        // The parent is at height 143, which puts the tested header at 144, a retarget height.
        const CBlockIndex* parent{ChainWithGap(chain, 143)};
        // Height 142, so a header on it lands at 143. It is a late block as well, which keeps a
        // time 601 s before it above the median time and leaves the timewarp rule as the only one
        // in question.
        const CBlockIndex* before_parent{parent->pprev};
        // Exactly 600 s before the parent is still allowed, with or without the flag; one second
        // earlier is where the two settings part.
        EXPECT_TRUE(CheckAgainstParent(chain, HeaderAt(chain, parent, int64_t{parent->nTime} - 600), parent).accepted);
        const HeaderOutcome early{CheckAgainstParent(chain, HeaderAt(chain, parent, int64_t{parent->nTime} - 601), parent)};
        if (enforce) {
            ExpectRefused(early, BlockValidationResult::BLOCK_BAD_HEADER, "time-timewarp-attack", "block's timestamp is too early on diff adjustment block");
        } else {
            EXPECT_TRUE(early.accepted);
        }
        // Height 143 is no retarget height.
        EXPECT_TRUE(CheckAgainstParent(chain, HeaderAt(chain, before_parent, int64_t{before_parent->nTime} - 601), before_parent).accepted);
    }
}

TEST(ContextualCheckBlockHeader, FutureLimitIsTwoHoursInclusive)
{
    TestChain chain;
    const CBlockIndex* parent{chain.Genesis()};
    const int64_t now{int64_t{parent->nTime} + 1'000};
    // The limit is measured from this mocked clock and not from the parent. With now at parent +
    // 1,000, a header at parent + 8,200 passes and one at parent + 8,201 fails.
    MockTimeScope mock{std::chrono::seconds{now}};
    EXPECT_TRUE(CheckAgainstParent(chain, HeaderAt(chain, parent, now + 7'200), parent).accepted);
    ExpectRefused(CheckAgainstParent(chain, HeaderAt(chain, parent, now + 7'201), parent), BlockValidationResult::BLOCK_TIME_TOO_NEW, "time-too-new",
                  "block timestamp too far in the future");
}

TEST(ContextualCheckBlockHeader, OldVersionsFailFromTheirHeights)
{
    // Each rule starts at its own height, so the header's height decides the lowest version: 3 at
    // height 2, 4 at height 3.
    TestChain chain{RegTestWithHeights({{Consensus::DEPLOYMENT_KEP34, 1}, {Consensus::DEPLOYMENT_KEP66, 2}, {Consensus::DEPLOYMENT_KEP65, 3}})};
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 2)};
    const CBlockIndex* before_cltv{chain.Lookup(blocks[0].GetHash())};
    const CBlockIndex* at_cltv_parent{chain.Lookup(blocks[1].GetHash())};
    // One second after block 2, so it is late enough for a header on either parent and no time
    // rule gets in before the version check.
    const int64_t time{int64_t{at_cltv_parent->nTime} + 1};

    EXPECT_TRUE(CheckAgainstParent(chain, HeaderAt(chain, before_cltv, time, 3), before_cltv).accepted);
    ExpectRefused(CheckAgainstParent(chain, HeaderAt(chain, before_cltv, time, 2), before_cltv), BlockValidationResult::BLOCK_BAD_HEADER,
                  "bad-version(0x00000002)", "rejected nVersion=0x00000002 block");
    ExpectRefused(CheckAgainstParent(chain, HeaderAt(chain, at_cltv_parent, time, 3), at_cltv_parent), BlockValidationResult::BLOCK_BAD_HEADER,
                  "bad-version(0x00000003)", "rejected nVersion=0x00000003 block");
    EXPECT_TRUE(CheckAgainstParent(chain, HeaderAt(chain, at_cltv_parent, time, 4), at_cltv_parent).accepted);
    // Versions compare as signed numbers, so -1 is below 4 and refused, although the message
    // prints it as 0xffffffff.
    ExpectRefused(CheckAgainstParent(chain, HeaderAt(chain, at_cltv_parent, time, -1), at_cltv_parent), BlockValidationResult::BLOCK_BAD_HEADER,
                  "bad-version(0xffffffff)", "rejected nVersion=0xffffffff block");
}

TEST(HeaderBatches, ProofOfWorkAndClaimedWork)
{
    TestChain chain;
    // An empty batch counts as valid and claims zero work, so callers have to treat emptiness as a
    // case of its own.
    EXPECT_TRUE(HasValidProofOfWork({}, chain.consensus()));
    EXPECT_EQ(CalculateClaimedHeadersWork({}), arith_uint256{0});

    CBlock good{chain.MakeBlock(chain.Genesis())};
    CBlock bad{good};
    while (CheckProofOfWork(bad.GetHash(), bad.nBits, chain.consensus())) ++bad.nNonce;
    // The same header twice is accepted, since this check looks at each header's own work and not
    // at whether they link up.
    const std::vector<CBlockHeader> valid{good, good};
    const std::vector<CBlockHeader> second_bad{good, bad};
    EXPECT_TRUE(HasValidProofOfWork(valid, chain.consensus()));
    EXPECT_FALSE(HasValidProofOfWork(second_bad, chain.consensus()));
    // Each header claims 2 units of work at this difficulty, and the repeated one is counted
    // again: 2 + 2 = 4.
    EXPECT_EQ(CalculateClaimedHeadersWork(valid), arith_uint256{4});
}

namespace {
// Drops the bool from AcceptBlockHeader and returns the state, so tests judge the result by
// IsValid and the reject reason. The index entry comes back through `entry`.
BlockValidationState Accept(TestChain& chain, const CBlockHeader& header, CBlockIndex** entry, bool min_pow_checked = true)
{
    BlockValidationState state;
    std::lock_guard lock{cs_main};
    chain.chainman().AcceptBlockHeader(header, state, entry, min_pow_checked);
    return state;
}
} // namespace

TEST(AcceptBlockHeader, KnownHeadersAndRefusals)
{
    TestChain chain;
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 2)};
    CBlockIndex* first{chain.Lookup(blocks[0].GetHash())};

    CBlockIndex* entry{nullptr};
    // A header already in the index succeeds even with min_pow_checked false, because the lookup
    // of known headers comes before the work condition.
    EXPECT_TRUE(Accept(chain, blocks[0], &entry, /*min_pow_checked=*/false).IsValid());
    EXPECT_EQ(entry, first);

    first->nStatus |= BLOCK_FAILED_VALID;
    // Cleared so that the later comparison proves the refused call itself filled in the entry.
    entry = nullptr;
    BlockValidationState known_invalid{Accept(chain, blocks[0], &entry)};
    EXPECT_EQ(known_invalid.GetResult(), BlockValidationResult::BLOCK_KNOWN_INVALID);
    EXPECT_EQ(known_invalid.GetRejectReason(), "duplicate-invalid");
    EXPECT_EQ(known_invalid.GetDebugMessage(), "block " + blocks[0].GetHash().ToString() + " was previously marked invalid");
    EXPECT_EQ(entry, first);

    const CBlock child_of_failed{chain.MakeBlock(first)};
    BlockValidationState prev_invalid{Accept(chain, child_of_failed, &entry)};
    EXPECT_EQ(prev_invalid.GetResult(), BlockValidationResult::BLOCK_PREV_INVALID);
    EXPECT_EQ(prev_invalid.GetRejectReason(), "bad-prevblk");
    // Clears just the failure bit and leaves the other status bits alone. The cast makes the
    // complement work on an unsigned value.
    first->nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_VALID);

    CBlock orphan{chain.MakeBlock(chain.Lookup(blocks[1].GetHash()))};
    // Points the header at a hash that is not in the index. The parent hash is part of the header,
    // so it is ground again to keep the proof of work valid and let the missing parent be the
    // reason.
    orphan.hashPrevBlock = TaggedHash(7);
    chain.Grind(orphan);
    BlockValidationState prev_missing{Accept(chain, orphan, &entry)};
    EXPECT_EQ(prev_missing.GetResult(), BlockValidationResult::BLOCK_PREV_MISSING);
    EXPECT_EQ(prev_missing.GetRejectReason(), "prev-blk-not-found");
    EXPECT_EQ(prev_missing.GetDebugMessage(), "");
}

TEST(AcceptBlockHeader, EnoughWorkFlagGuardsNewHeadersAndGenesis)
{
    TestChain chain;
    const CBlock block{chain.MakeBlock(chain.Genesis())};
    CBlockIndex* entry{nullptr};
    // Genesis is already indexed, yet it gets the same refusal as the new header: the shortcut for
    // known headers does not cover it.
    for (const CBlockHeader& header : {CBlockHeader{block}, CBlockHeader{chain.params().genesis}}) {
        BlockValidationState low_work{Accept(chain, header, &entry, /*min_pow_checked=*/false)};
        EXPECT_EQ(low_work.GetResult(), BlockValidationResult::BLOCK_LOW_WORK_HEADER);
        EXPECT_EQ(low_work.GetRejectReason(), "too-little-chainwork");
    }
    // The refusal came before anything was added to the index.
    EXPECT_EQ(chain.Lookup(block.GetHash()), nullptr);
}

TEST(AcceptBlockHeader, NewHeaderIsTreeValidDirtyAndBestOnlyWithMoreWork)
{
    TestChain chain;
    ChainstateManager& chainman{chain.chainman()};
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 2)};
    CBlockIndex* tip{chain.Lookup(blocks[1].GetHash())};
    EXPECT_EQ(chainman.m_best_header, tip);

    // At height 1 this branch has less work than the tip at height 2, so it is indexed but must
    // not replace the best header.
    const CBlock sibling{chain.MakeBlock(chain.Genesis())};
    CBlockIndex* entry{nullptr};
    EXPECT_TRUE(Accept(chain, sibling, &entry).IsValid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->nStatus & BLOCK_VALID_MASK, BLOCK_VALID_TREE);
    EXPECT_EQ(chainman.m_blockman.m_dirty_block_entries.count(entry), 1U);
    EXPECT_EQ(chainman.m_best_header, tip);

    const CBlock longer{chain.MakeBlock(tip)};
    EXPECT_TRUE(Accept(chain, longer, &entry).IsValid());
    EXPECT_EQ(chainman.m_best_header, entry);
}

TEST(ProcessNewBlockHeaders, StopsAtTheFirstRefusedHeaderAndKeepsTheEarlierOnes)
{
    TestChain chain;
    const CBlock first{chain.MakeBlock(chain.Genesis())};
    CBlock refused{first};
    // Every other field is made to fit a child of `first`, with the right parent, a later time and
    // fresh work, so the version is the only ground for refusal.
    refused.nVersion = 1;
    refused.hashPrevBlock = first.GetHash();
    refused.nTime = first.nTime + 1;
    chain.Grind(refused);
    const std::vector<CBlockHeader> headers{first, refused, chain.params().genesis};

    BlockValidationState state;
    const CBlockIndex* last{nullptr};
    EXPECT_FALSE(chain.chainman().ProcessNewBlockHeaders(headers, true, state, &last));
    EXPECT_EQ(state.GetRejectReason(), "bad-version(0x00000001)");
    ASSERT_NE(last, nullptr);
    // On failure `last` still names the last header accepted, which tells a caller how far the
    // batch got.
    EXPECT_EQ(last->GetBlockHash(), first.GetHash());
    EXPECT_NE(chain.Lookup(first.GetHash()), nullptr);
    EXPECT_EQ(chain.Lookup(refused.GetHash()), nullptr);

    BlockValidationState empty_state;
    EXPECT_TRUE(chain.chainman().ProcessNewBlockHeaders({}, true, empty_state));
}

TEST(ProcessNewBlockHeaders, ReportsEachNewBestHeaderOnceWithoutTheLockAndLogsProgress)
{
    // Created before the chain, because the total of 3 progress lines counted below includes those
    // for heights 1 and 2 from Extend.
    LogCapture log;
    TestChain chain;
    const std::vector<CBlock> blocks{chain.Extend(chain.Genesis(), 2)};
    const CBlockIndex* parent{chain.Lookup(blocks[1].GetHash())};
    const CBlock third{chain.MakeBlock(parent)};
    // Ten target spacings after the third block: 100 x 3 / (3 + 10).
    MockTimeScope now{std::chrono::seconds{int64_t{third.nTime} + 10 * 600}};
    BlockValidationState state;
    const std::vector<CBlockHeader> headers{third};
    const CBlockIndex* last{nullptr};
    ASSERT_TRUE(chain.chainman().ProcessNewBlockHeaders(headers, true, state, &last));
    EXPECT_EQ(log.Count("Synchronizing blockheaders, height: 3 (~23.08%)"), 1U);
    // Sending the same header again succeeds but leaves the best header where it was, so it adds
    // neither a log line nor a notification.
    ASSERT_TRUE(chain.chainman().ProcessNewBlockHeaders(headers, true, state, &last));
    EXPECT_EQ(log.Count("Synchronizing blockheaders"), 3U);

    const auto tips{chain.notifications().HeaderTips()};
    ASSERT_EQ(tips.size(), 3U); // heights 1, 2, 3; the repeated batch changed nothing
    for (size_t i = 0; i < tips.size(); ++i) {
        EXPECT_EQ(tips[i].height, static_cast<int64_t>(i + 1));
        EXPECT_EQ(tips[i].state, SynchronizationState::INITIAL_DOWNLOAD);
        EXPECT_FALSE(tips[i].presync);
        EXPECT_FALSE(tips[i].cs_main_held);
    }
    // The tip at height 3 has already been reported, so there is nothing new to announce and the
    // call returns false.
    EXPECT_FALSE(chain.chainman().ReportHeaderTip());
}

TEST(ReportHeadersPresync, AtMostEveryQuarterSecondAndOnlyBelowTheMinimumWork)
{
    // The raised minimum keeps the best header's work below it, the condition under which presync
    // progress is reported.
    TestChain chain{ChangedRegTest([](CChainParams& params) { params.consensus.nMinimumChainWork = TaggedHash(100); })};
    MockSteadyTimeScope steady{10'000ms};
    ChainstateManager& chainman{chain.chainman()};
    chainman.ReportHeadersPresync(500, 1'000);
    // 249 ms after the first report, so this call is dropped. It does not restart the interval
    // either: 10,250 is measured from 10,000, not from 10,249.
    steady.Set(10'249ms);
    chainman.ReportHeadersPresync(501, 1'001);
    ASSERT_EQ(chain.notifications().HeaderTips().size(), 1U);
    EXPECT_TRUE(chain.notifications().HeaderTips()[0].presync);
    EXPECT_EQ(chain.notifications().HeaderTips()[0].height, 500);
    steady.Set(10'250ms);
    chainman.ReportHeadersPresync(502, 1'002);
    EXPECT_EQ(chain.notifications().HeaderTips().size(), 2U);

    {
        std::lock_guard lock{cs_main};
        // Work equal to the minimum is already enough to end presync reports.
        chainman.m_best_header->nChainWork = UintToArith256(chain.consensus().nMinimumChainWork);
    }
    // 9,750 ms after the last report, so the rate limit cannot be what silences the next call.
    steady.Set(20'000ms);
    chainman.ReportHeadersPresync(503, 1'003);
    EXPECT_EQ(chain.notifications().HeaderTips().size(), 2U);
}

TEST(ProcessNewBlockHeaders, TwoHundredFixtureBlocksPassEveryCheck)
{
    TestChain chain;
    const CBlockIndex* parent{chain.Genesis()};
    // Goes past height 144, so the made blocks must also satisfy the rules at a retarget. Each
    // block is indexed only after both checks pass, then serves as the next parent.
    for (int i = 0; i < 200; ++i) {
        CBlock block{chain.MakeBlock(parent)};
        BlockValidationState state;
        ASSERT_TRUE(CheckBlock(block, state, chain.consensus())) << i << " " << state.ToString();
        {
            std::lock_guard lock{cs_main};
            ASSERT_TRUE(ContextualCheckBlock(block, state, chain.chainman(), parent)) << i << " " << state.ToString();
        }
        parent = chain.IndexHeader(block);
    }
    EXPECT_EQ(parent->nHeight, 200);
}
