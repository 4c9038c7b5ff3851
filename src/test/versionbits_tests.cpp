/*
 * Builds in-memory block chains with a chosen number of signalling blocks per period and checks
 * the deployment state machine on them, then the reports and block versions derived from it.
 * SignalledChain supplies the blocks, SmallDeployment the rules, and ParamsWith puts those rules
 * into chain parameters for the tests that go through VersionBitsStateCache. StateFor answers for
 * the block after the one it is given, whereas DeploymentInfoFor and SignallingStatsFor describe
 * the given block within its own period. Caches are local to a test, since a stored state is
 * reused without looking at the chain again.
 */
#include <versionbits.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <test/util/blocktree.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kGenesisTime{1'700'000'000};
// Carries the version-bits prefix with no deployment bit set, so such a block counts as a miss for
// any bit.
constexpr int32_t kNoSignal{VERSIONBITS_TOP_BITS};

/** A chain whose period p (from 0) has signal_counts[p] signalling blocks first, then plain ones. */
class SignalledChain
{
public:
    // Blocks are appended in height order, so an index into m_blocks is also the height. With
    // period 10 and counts {0, 8}, heights 0 to 9 are plain, 10 to 17 signal, and 18 and 19 are
    // plain. A count of at least the period makes every block in it signal.
    SignalledChain(int period, const std::vector<int>& signal_counts, int32_t signal_version)
    {
        CBlockIndex* tip{nullptr};
        for (const int count : signal_counts) {
            for (int i = 0; i < period; i++) {
                // Times rise by 600 per block, so the median time past is simply the time of the
                // middle block of the window. The tests derive start and timeout values from this.
                tip = m_tree.Add(tip, tip ? tip->nTime + 600 : kGenesisTime, 0x207fffff);
                tip->nVersion = i < count ? signal_version : kNoSignal;
                m_blocks.push_back(tip);
            }
        }
    }
    // The block list holds raw pointers obtained from this object's own tree, so a memberwise copy
    // would refer to blocks of the source's tree.
    SignalledChain(const SignalledChain&) = delete;
    SignalledChain& operator=(const SignalledChain&) = delete;

    // Bounds are checked: a height past the end, or a negative one, throws instead of reading a
    // stray pointer.
    const CBlockIndex* at(int height) const { return m_blocks.at(height); }
    CBlockIndex* at(int height) { return m_blocks.at(height); }
    // Needs at least one block, so the chain must be built with a non-empty count list and a
    // positive period.
    const CBlockIndex* tip() const { return m_blocks.back(); }

private:
    TestBlockTree m_tree;
    std::vector<CBlockIndex*> m_blocks;
};

constexpr int kBit{5};
constexpr int32_t kSignal{VERSIONBITS_TOP_BITS | (1 << kBit)};

// The defaults give a deployment that may start at once, does not time out and has no minimum
// height, so a test names only the limit it is about. The period of 10 is repeated as a literal in
// StatesByPeriod and in the chains built for this deployment; change them together.
Consensus::VersionBitsDeployment SmallDeployment(int64_t start = kGenesisTime, int64_t timeout = Consensus::VersionBitsDeployment::NO_TIMEOUT, int min_height = 0)
{
    return {.bit = kBit, .startTime = start, .timeout = timeout, .minActivationHeight = min_height, .period = 10, .threshold = 8};
}

/** The state of the period that follows each period end (heights 9, 19, ...). */
std::vector<DeploymentState> StatesByPeriod(const Consensus::VersionBitsDeployment& dep, const SignalledChain& chain, int periods)
{
    const VersionBitsConditionChecker checker{dep};
    ThresholdConditionCache cache;
    std::vector<DeploymentState> states;
    // Block p * 10 + 9 is the last of period p, so element p of the result is the state of period
    // p + 1. One cache serves the whole walk, letting later periods build on earlier ones. The
    // chain needs at least periods * 10 blocks.
    for (int p = 0; p < periods; p++) states.push_back(checker.StateFor(chain.at(p * 10 + 9), cache));
    return states;
}

using enum DeploymentState;

TEST(VersionBitsStateFor, SentinelsAnswerWithoutTheCache)
{
    const SignalledChain chain{10, {0}, kNoSignal};
    ThresholdConditionCache cache;
    // Both special start values decide the state by themselves, for a null block too, and give a
    // since-height of 0. The cache is checked for emptiness after the loop, so neither call may
    // store anything.
    for (const auto& [start, expected] : {std::pair{Consensus::VersionBitsDeployment::ALWAYS_ACTIVE, ACTIVE},
                                          std::pair{Consensus::VersionBitsDeployment::NEVER_ACTIVE, FAILED}}) {
        const auto dep{SmallDeployment(start)};
        const VersionBitsConditionChecker checker{dep};
        EXPECT_EQ(checker.StateFor(chain.tip(), cache), expected);
        EXPECT_EQ(checker.StateFor(nullptr, cache), expected);
        EXPECT_EQ(checker.GetStateSinceHeightFor(chain.tip(), cache), 0);
    }
    EXPECT_TRUE(cache.empty());

    const auto dep{SmallDeployment()};
    // Null means there is no previous block, so this asks about the first period. It is defined
    // even though the start time equals the time of the first block.
    EXPECT_EQ(VersionBitsConditionChecker{dep}.StateFor(nullptr, cache), DEFINED);
}

TEST(VersionBitsStateFor, FollowsThePeriodsThroughTheMachine)
{
    struct Case {
        const char* name;
        Consensus::VersionBitsDeployment dep;
        std::vector<int> signal_counts;
        // Element p is the state once period p has ended, hence the same length as signal_counts.
        std::vector<DeploymentState> expected;
    };
    // One second after the first block, so the timeout has already passed by the first period end.
    // A deployment still goes through started, and 8 signals lock it in, while 7 make it fail. The
    // 10 signals in the period after that failure do not revive it.
    const int64_t past{kGenesisTime + 1};
    const Case cases[] = {
        {"threshold reached", SmallDeployment(), {0, 8, 0, 0}, {STARTED, LOCKED_IN, ACTIVE, ACTIVE}},
        {"one short", SmallDeployment(), {0, 7, 7, 0}, {STARTED, STARTED, STARTED, STARTED}},
        // Block h has time genesis + 600 h, so the median time past of block 19 is genesis + 600 * 14.
        {"signals before the start do not count", SmallDeployment(kGenesisTime + 600 * 14), {0, 10, 0, 10}, {DEFINED, STARTED, STARTED, LOCKED_IN}},
        {"lock-in beats the timeout", SmallDeployment(kGenesisTime, past), {0, 8, 0}, {STARTED, LOCKED_IN, ACTIVE}},
        {"timeout without lock-in", SmallDeployment(kGenesisTime, past), {0, 7, 10}, {STARTED, FAILED, FAILED}},
        // Next heights 20, 30, 40: below 45; 50 reaches it.
        {"minimum activation height", SmallDeployment(kGenesisTime, Consensus::VersionBitsDeployment::NO_TIMEOUT, 45), {0, 8, 0, 0, 0, 0}, {STARTED, LOCKED_IN, LOCKED_IN, LOCKED_IN, ACTIVE, ACTIVE}},
    };
    for (const Case& c : cases) {
        const SignalledChain chain{10, c.signal_counts, kSignal};
        EXPECT_EQ(StatesByPeriod(c.dep, chain, static_cast<int>(c.signal_counts.size())), c.expected) << c.name;
    }
}

TEST(VersionBitsStateFor, SharesOneStatePerPeriodAndCachesByPeriodEnd)
{
    const SignalledChain chain{10, {0, 8, 0, 0}, kSignal};
    const auto dep{SmallDeployment()};
    const VersionBitsConditionChecker checker{dep};
    ThresholdConditionCache cache;
    // The blocks after heights 19 ... 28 form one period (20 ... 29).
    for (int height = 19; height <= 28; height++) EXPECT_EQ(checker.StateFor(chain.at(height), cache), LOCKED_IN) << height;
    // Keys: null and the ends of the two periods walked.
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.contains(nullptr));
    EXPECT_TRUE(cache.contains(chain.at(9)));
    // Block 29 is not a key yet: the queries stop at height 28, whose next block still belongs to
    // the period that follows block 19.
    EXPECT_TRUE(cache.contains(chain.at(19)));
    EXPECT_EQ(checker.StateFor(chain.at(29), cache), ACTIVE);
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(checker.StateFor(chain.at(33), cache), ACTIVE); // repeated period: no new entry
    EXPECT_EQ(cache.size(), 4u);

    // A cached state is never recomputed: a planted entry wins over the chain.
    cache[chain.at(29)] = FAILED;
    // Height 35 resolves to the period end at 29, the key just overwritten, so the planted value
    // comes back although the chain itself gives active.
    EXPECT_EQ(checker.StateFor(chain.at(35), cache), FAILED);
}

TEST(VersionBitsSince, IsTheFirstHeightOfTheFirstPeriodInTheState)
{
    const SignalledChain chain{10, {0, 8, 0, 0, 0, 0}, kSignal};
    const auto dep{SmallDeployment(kGenesisTime, Consensus::VersionBitsDeployment::NO_TIMEOUT, 45)};
    const VersionBitsConditionChecker checker{dep};
    ThresholdConditionCache cache;
    EXPECT_EQ(checker.GetStateSinceHeightFor(nullptr, cache), 0);      // defined
    EXPECT_EQ(checker.GetStateSinceHeightFor(chain.at(5), cache), 0);  // defined
    EXPECT_EQ(checker.GetStateSinceHeightFor(chain.at(15), cache), 10); // started
    // The next block, 40, is in a locked-in period. Walking back, the periods starting at 30 and
    // 20 are locked in too and the one at 10 is only started, so the answer is 20. The minimum
    // height of 45 is what stretches the state this far.
    EXPECT_EQ(checker.GetStateSinceHeightFor(chain.at(39), cache), 20); // locked in for three periods
    EXPECT_EQ(checker.GetStateSinceHeightFor(chain.at(55), cache), 50); // active
}

TEST(VersionBitsSignallingStats, CountsThePeriodUpToTheBlock)
{
    // Period 10-19: the first three miss, the rest signal.
    SignalledChain chain{10, {0, 0}, kNoSignal};
    // The non-const accessor edits versions in place, because the constructor can only put
    // signalling blocks at the front of a period. This must happen before any statistics are
    // taken.
    for (int height = 13; height <= 19; height++) chain.at(height)->nVersion = kSignal;
    const auto dep{SmallDeployment()};
    const VersionBitsConditionChecker checker{dep};

    std::vector<bool> signalling;
    SignallingStats first{checker.SignallingStatsFor(chain.at(10), &signalling)};
    EXPECT_EQ(first.elapsed, 1);
    EXPECT_EQ(first.count, 0);
    EXPECT_EQ(signalling.size(), 1u);
    EXPECT_TRUE(first.possible);

    // Success stays possible while misses do not exceed 10 - 8 = 2. At height 11 there are two
    // misses, so eight signals can still follow; at height 12 the third miss rules it out.
    EXPECT_TRUE(checker.SignallingStatsFor(chain.at(11)).possible); // 2 misses = period - threshold
    EXPECT_FALSE(checker.SignallingStatsFor(chain.at(12)).possible); // 3 misses

    // The same vector is passed again and ends up with exactly ten entries, so earlier contents
    // are replaced, not appended to.
    const SignallingStats last{checker.SignallingStatsFor(chain.at(19), &signalling)};
    EXPECT_EQ(last.period, 10);
    EXPECT_EQ(last.threshold, 8);
    EXPECT_EQ(last.elapsed, 10);
    EXPECT_EQ(last.count, 7);
    EXPECT_FALSE(last.possible);
    EXPECT_EQ(signalling, (std::vector<bool>{false, false, false, true, true, true, true, true, true, true}));

    // With no block there is no period to count, and success is reported as not possible, although
    // no miss has occurred.
    const SignallingStats none{checker.SignallingStatsFor(nullptr, &signalling)};
    EXPECT_EQ(none.elapsed, 0);
    EXPECT_FALSE(none.possible);
}

/** Regtest parameters with the small deployment in position 0. */
CChainParams ParamsWith(const Consensus::VersionBitsDeployment& dep)
{
    // Works on a copy, so the deployment is changed only in the parameters returned.
    CChainParams params{*CChainParams::RegTest({})};
    params.consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY] = dep;
    return params;
}

TEST(VersionBitsDeploymentInfo, ReportsStatusStatisticsAndActivation)
{
    const SignalledChain chain{10, {0, 8, 0, 0}, kSignal};
    const CChainParams params{ParamsWith(SmallDeployment())};
    VersionBitsStateCache cache;
    const auto info{[&](int height) { return cache.DeploymentInfoFor(*chain.at(height), params, Consensus::DEPLOYMENT_TESTDUMMY); }};

    // Block 12 is the third block of the period 10 to 19, and all three signal, so the count is 3
    // out of 3 elapsed.
    const DeploymentInfo started{info(12)};
    EXPECT_EQ(started.status, "started");
    EXPECT_EQ(started.since, 10);
    ASSERT_TRUE(started.statistics);
    EXPECT_EQ(started.statistics->threshold, 8);
    EXPECT_EQ(started.statistics->count, 3);
    EXPECT_EQ(started.signalling, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(started.active_since);

    const DeploymentInfo locked{info(25)};
    EXPECT_EQ(locked.status, "locked_in");
    EXPECT_EQ(locked.status_next, "locked_in");
    ASSERT_TRUE(locked.statistics);
    // Signals no longer decide anything once locked in, so statistics are still given but with a
    // threshold of 0 and possible set to false.
    EXPECT_EQ(locked.statistics->threshold, 0);
    EXPECT_FALSE(locked.statistics->possible);
    // The activation height is left out until the next block is active, even though activation at
    // 30 is already settled here.
    EXPECT_FALSE(locked.active_since);

    const DeploymentInfo last_locked{info(29)}; // the next block activates
    EXPECT_EQ(last_locked.status_next, "active");
    EXPECT_EQ(last_locked.active_since, 30);

    const DeploymentInfo active{info(35)};
    EXPECT_EQ(active.status, "active");
    EXPECT_EQ(active.since, 30);
    EXPECT_EQ(active.active_since, 30);
    EXPECT_FALSE(active.statistics);
    EXPECT_TRUE(active.signalling.empty());

    // Block 0 has no predecessor, so its own state is that of the first period.
    const DeploymentInfo defined{info(0)};
    EXPECT_EQ(defined.status, "defined");
    EXPECT_EQ(defined.since, 0);
    EXPECT_FALSE(defined.statistics);
}

TEST(VersionBitsBlockVersion, SignalsWhileStartedOrLockedInAndListsTheTemplateRule)
{
    struct Case {
        const char* name;
        Consensus::VersionBitsDeployment dep;
        // Height of the parent; the version and the lists are those for the block built on top of
        // it.
        int height;
        int32_t version;
        const char* listed_under; // null: not listed
    };
    const int32_t with_bit{VERSIONBITS_TOP_BITS | (1 << kBit)};
    // The start in the "defined" case is 100,000 seconds after the first block, while the last
    // block of the chain is only 39 * 600 = 23,400 seconds after it, so it is never reached.
    const Case cases[] = {
        {"defined", SmallDeployment(kGenesisTime + 100'000), 15, VERSIONBITS_TOP_BITS, nullptr},
        {"started", SmallDeployment(), 15, with_bit, "signalling"},
        {"locked in", SmallDeployment(), 25, with_bit, "locked_in"},
        {"active", SmallDeployment(), 35, VERSIONBITS_TOP_BITS, "active"},
        {"failed", SmallDeployment(Consensus::VersionBitsDeployment::NEVER_ACTIVE), 15, VERSIONBITS_TOP_BITS, nullptr},
        {"always active", SmallDeployment(Consensus::VersionBitsDeployment::ALWAYS_ACTIVE), 15, VERSIONBITS_TOP_BITS, "active"},
    };
    const SignalledChain chain{10, {0, 8, 0, 0}, kSignal};
    for (const Case& c : cases) {
        const CChainParams params{ParamsWith(c.dep)};
        // A fresh cache per case is required: the cases share the same blocks and deployment
        // position, so states kept from one case would answer for the next.
        VersionBitsStateCache cache;
        EXPECT_EQ(cache.BlockVersionFor(chain.at(c.height), params), c.version) << c.name;
        const TemplateDeploymentStatus status{cache.TemplateStatusFor(*chain.at(c.height), params)};
        const std::pair<const char*, const std::map<std::string, TemplateRuleInfo>*> groups[] = {
            {"signalling", &status.signalling}, {"locked_in", &status.locked_in}, {"active", &status.active}};
        for (const auto& [group, rules] : groups) {
            // The null check must come first, since a std::string cannot be built from null. Going
            // through std::string compares the text and not the pointers.
            const bool expect_listed{c.listed_under != nullptr && std::string{c.listed_under} == group};
            // Each group is checked, so a rule listed under the wrong heading fails as well as a
            // missing one.
            ASSERT_EQ(rules->size(), expect_listed ? 1u : 0u) << c.name << " " << group;
            if (!expect_listed) continue;
            const TemplateRuleInfo& rule{rules->at("testdummy")};
            EXPECT_EQ(rule.bit, kBit);
            EXPECT_EQ(rule.mask, uint32_t{1} << kBit);
            EXPECT_TRUE(rule.optional_rule);
        }
    }
}

TEST(VersionBits, StateNamesAndCacheClearing)
{
    EXPECT_EQ(DeploymentStateName(DEFINED), "defined");
    EXPECT_EQ(DeploymentStateName(STARTED), "started");
    EXPECT_EQ(DeploymentStateName(LOCKED_IN), "locked_in");
    EXPECT_EQ(DeploymentStateName(ACTIVE), "active");
    EXPECT_EQ(DeploymentStateName(FAILED), "failed");
    EXPECT_EQ(DeploymentStateName(static_cast<DeploymentState>(7)), "invalid");

    const SignalledChain chain{10, {0, 8, 0}, kSignal};
    const CChainParams params{ParamsWith(SmallDeployment())};
    VersionBitsStateCache cache;
    // These two calls are made only to fill the caches; their results are not needed.
    cache.BlockVersionFor(chain.tip(), params);
    cache.UnknownActivations(chain.tip(), params);
    const size_t warning_entries{cache.WarningCacheSize(0)};
    EXPECT_GT(cache.DeploymentCacheSize(Consensus::DEPLOYMENT_TESTDUMMY), 0u);
    EXPECT_GT(warning_entries, 0u);
    cache.ClearDeploymentCaches();
    EXPECT_EQ(cache.DeploymentCacheSize(Consensus::DEPLOYMENT_TESTDUMMY), 0u);
    // Clearing the deployment caches must leave the entries for unknown bits in place.
    EXPECT_EQ(cache.WarningCacheSize(0), warning_entries);
}

/** A chain of `periods` periods where period 1 sets `bits` in its first `count` blocks. */
SignalledChain UnknownBitsChain(int period, int periods, int count, int32_t bits)
{
    std::vector<int> counts(periods, 0);
    // Period 0 stays free of signals so that the bits are first seen in period 1. The caller must
    // ask for at least two periods, as this index is not checked.
    counts[1] = count;
    // The class cannot be copied, so this relies on the returned temporary being constructed
    // directly in the caller's variable.
    return SignalledChain{period, counts, VERSIONBITS_TOP_BITS | bits};
}

TEST(VersionBitsUnknownActivations, ReportsBitsOthersLockInOnMain)
{
    const CChainParams main{*CChainParams::Main()};
    ASSERT_EQ(main.consensus.extraHeight, 0);
    // Bits 7, 2 and 5 reach 1,815 of 2,016 blocks in the second period.
    {
        const SignalledChain chain{UnknownBitsChain(2016, 3, 1815, (1 << 7) | (1 << 2) | (1 << 5))};
        VersionBitsStateCache cache;
        using Activations = std::vector<std::pair<int, bool>>;
        // Blocks 2015, 4031 and 6047 are the last of periods 0, 1 and 2. The flag is false when
        // the bit is locked in for the next period and true once it is active. Results come in bit
        // order, whatever order the bits were set in.
        EXPECT_EQ(cache.UnknownActivations(chain.at(2015), main), Activations{});
        EXPECT_EQ(cache.UnknownActivations(chain.at(4031), main), (Activations{{2, false}, {5, false}, {7, false}}));
        EXPECT_EQ(cache.UnknownActivations(chain.at(6047), main), (Activations{{2, true}, {5, true}, {7, true}}));
    }
    {
        // One signal fewer, 1,814, is just under 90% of 2,016 (1,814.4), so nothing locks in or
        // activates later.
        const SignalledChain chain{UnknownBitsChain(2016, 3, 1814, 1 << 7)};
        VersionBitsStateCache cache;
        EXPECT_TRUE(cache.UnknownActivations(chain.at(4031), main).empty());
        EXPECT_TRUE(cache.UnknownActivations(chain.at(6047), main).empty());
    }
    {
        // This node's own deployment signals bit 3 while started: blocks setting it are expected.
        CChainParams own{main};
        own.consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY] = {.bit = 3, .startTime = kGenesisTime,
                                                                       .timeout = Consensus::VersionBitsDeployment::NO_TIMEOUT,
                                                                       .minActivationHeight = 0, .period = 2016, .threshold = 1916};
        const SignalledChain chain{UnknownBitsChain(2016, 3, 2016, (1 << 3) | (1 << 9))};
        VersionBitsStateCache cache;
        using Activations = std::vector<std::pair<int, bool>>;
        // Both bits are set in all 2,016 blocks of the period, yet only bit 9 is reported, because
        // bit 3 is one this node would set itself.
        EXPECT_EQ(cache.UnknownActivations(chain.at(4031), own), (Activations{{9, false}}));
    }
}

TEST(VersionBitsUnknownActivations, UsesTheRetargetIntervalOffMain)
{
    const CChainParams regtest{*CChainParams::RegTest({})};
    // The period and heights below are written for an interval of 144, so the test stops here if
    // the parameters differ.
    ASSERT_EQ(regtest.consensus.powTargetTimespan / regtest.consensus.powTargetSpacing, 144);
    using Activations = std::vector<std::pair<int, bool>>;
    // The limit is 75% of 144, which is 108, so 108 signals lock the bit in and 107 do not. Block
    // 287 is the last of the second period.
    for (const auto& [count, expected] : {std::pair{108, Activations{{11, false}}}, std::pair{107, Activations{}}}) {
        const SignalledChain chain{UnknownBitsChain(144, 2, count, 1 << 11)};
        VersionBitsStateCache cache;
        EXPECT_EQ(cache.UnknownActivations(chain.at(287), regtest), expected) << count;
    }
}

} // namespace
