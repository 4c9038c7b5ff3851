/*
 * Works out, period by period, how far each version-bit deployment has advanced along a chain.
 * StateFor is the core: it walks back over period ends to a cached or trivially defined state,
 * then replays the transitions forward and caches each one. The other checker methods build on it
 * or count signals directly, while VersionBitsStateCache supplies the caches and holds its mutex
 * around every StateFor call, because even a query may write entries. Warning checkers run the
 * same state machine for each signalling bit, and compare every block with the version this node
 * would have chosen on the same parent.
 */
#include <versionbits.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <util/check.h>

#include <limits>

std::string DeploymentStateName(DeploymentState state)
{
    switch (state) {
    case DeploymentState::DEFINED: return "defined";
    case DeploymentState::STARTED: return "started";
    case DeploymentState::LOCKED_IN: return "locked_in";
    case DeploymentState::ACTIVE: return "active";
    case DeploymentState::FAILED: return "failed";
    }
    // The switch has no default, so a compiler that checks enum switches can point out a new state
    // without a name.
    return "invalid";
}

// The result depends only on the ancestors of pindexPrev, so competing branches can share a cache:
// their period ends are different keys. The key holds no deployment parameters, so one cache must
// serve one deployment with unchanged parameters.
DeploymentState AbstractThresholdConditionChecker::StateFor(const CBlockIndex* pindexPrev, ThresholdConditionCache& cache) const
{
    const int nPeriod{PeriodLength()};
    const int nThreshold{ThresholdCount()};
    const int min_activation_height{MinimumActivationHeight()};
    const int64_t nTimeStart{StartTime()};
    const int64_t nTimeTimeout{TimeoutTime()};

    // The two special start times are answered before the cache is touched, and also for a null
    // pindexPrev.
    if (nTimeStart == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE) return DeploymentState::ACTIVE;
    if (nTimeStart == Consensus::VersionBitsDeployment::NEVER_ACTIVE) return DeploymentState::FAILED;

    // Every block of a period shares the state keyed by the last block of the period before it.
    if (pindexPrev != nullptr) {
        // With a period of 2016, height 5000 gives 5001 % 2016 = 969 and so moves back to 4031,
        // while 4031 itself stays put. Within the first period the result is height -1, which
        // stands for the null key.
        pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % nPeriod));
    }

    // Back to a known state, remembering the period ends that still need one.
    std::vector<const CBlockIndex*> vToCompute;
    // With a period of 2016, an empty cache and a request at 8063, the walk may push 8063 and
    // 6047, then find 4031 before the start time and store it as defined. The second loop then
    // handles 6047 before 8063.
    while (!cache.contains(pindexPrev)) {
        if (pindexPrev == nullptr) {
            cache[pindexPrev] = DeploymentState::DEFINED;
            break;
        }
        if (pindexPrev->GetMedianTimePast() < nTimeStart) {
            // Optimisation: nothing before the start time can have moved on from defined.
            cache[pindexPrev] = DeploymentState::DEFINED;
            break;
        }
        vToCompute.push_back(pindexPrev);
        pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    }

    Assert(cache.contains(pindexPrev));
    DeploymentState state{cache[pindexPrev]};

    // Forward again, oldest period first.
    while (!vToCompute.empty()) {
        // At most one transition happens per period, so a deployment cannot jump from defined to
        // locked in even if the blocks of that period already signalled.
        DeploymentState stateNext{state};
        pindexPrev = vToCompute.back();
        vToCompute.pop_back();

        switch (state) {
        case DeploymentState::DEFINED:
            if (pindexPrev->GetMedianTimePast() >= nTimeStart) stateNext = DeploymentState::STARTED;
            break;
        case DeploymentState::STARTED: {
            // A separate cursor counts the signals, since pindexPrev is still needed for the
            // timeout test and as the cache key. The blocks counted are those of the period that
            // ends at pindexPrev.
            const CBlockIndex* pindexCount{pindexPrev};
            int count{0};
            for (int i = 0; i < nPeriod; i++) {
                if (IsSignalling(pindexCount)) count++;
                pindexCount = pindexCount->pprev;
            }
            // Lock-in wins over the timeout in the same period.
            if (count >= nThreshold) {
                stateNext = DeploymentState::LOCKED_IN;
            } else if (pindexPrev->GetMedianTimePast() >= nTimeTimeout) {
                stateNext = DeploymentState::FAILED;
            }
            break;
        }
        case DeploymentState::LOCKED_IN:
            // nHeight + 1 is the first height of the period being decided. With a period of 2016
            // and a minimum of 5000, the period end 4031 gives 4032 and stays locked in; 6047
            // gives 6048 and activates.
            if (pindexPrev->nHeight + 1 >= min_activation_height) stateNext = DeploymentState::ACTIVE;
            break;
        case DeploymentState::ACTIVE:
        case DeploymentState::FAILED:
            break;
        }
        // The new state is both cached for later calls and carried into the next, younger period.
        cache[pindexPrev] = state = stateNext;
    }
    return state;
}

// Steps back one period at a time while the state is unchanged. States never recur on a chain, so
// the first different one marks the start. If a deployment is active from 6048 with a period of
// 2016, a query at 9000 aligns to 8063, moves to 6047, sees another state at 4031 and returns
// 6048.
int AbstractThresholdConditionChecker::GetStateSinceHeightFor(const CBlockIndex* pindexPrev, ThresholdConditionCache& cache) const
{
    const int64_t start_time{StartTime()};
    // Needed before the walk: for these start times StateFor reports active or failed even when
    // pindexPrev is null, which the code below would dereference.
    if (start_time == Consensus::VersionBitsDeployment::ALWAYS_ACTIVE || start_time == Consensus::VersionBitsDeployment::NEVER_ACTIVE) {
        return 0;
    }
    const DeploymentState initialState{StateFor(pindexPrev, cache)};
    if (initialState == DeploymentState::DEFINED) return 0;

    // Not defined, so pindexPrev is not null.
    const int nPeriod{PeriodLength()};
    pindexPrev = Assert(pindexPrev->GetAncestor(pindexPrev->nHeight - ((pindexPrev->nHeight + 1) % nPeriod)));
    const CBlockIndex* previousPeriodParent{pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod)};
    while (previousPeriodParent != nullptr && StateFor(previousPeriodParent, cache) == initialState) {
        pindexPrev = previousPeriodParent;
        previousPeriodParent = pindexPrev->GetAncestor(pindexPrev->nHeight - nPeriod);
    }
    return pindexPrev->nHeight + 1;
}

SignallingStats AbstractThresholdConditionChecker::SignallingStatsFor(const CBlockIndex* pindex, std::vector<bool>* signalling) const
{
    SignallingStats stats{};
    stats.period = PeriodLength();
    stats.threshold = ThresholdCount();
    // Without a block only the period and threshold are filled in, and `signalling` is left
    // untouched.
    if (pindex == nullptr) return stats;

    // Height 4040 with a period of 2016 gives 4040 % 2016 + 1 = 9 blocks, heights 4032 to 4040.
    const int blocks_in_period{(pindex->nHeight % stats.period) + 1};
    if (signalling != nullptr) signalling->assign(blocks_in_period, false);

    const CBlockIndex* current{pindex};
    for (int k = 0; k < blocks_in_period; k++) {
        stats.elapsed++;
        if (IsSignalling(current)) {
            stats.count++;
            // The walk runs from newest to oldest, so the index is reversed to put the first block
            // of the period at entry 0.
            if (signalling != nullptr) (*signalling)[blocks_in_period - 1 - k] = true;
        }
        current = current->pprev;
    }
    // Compares the misses so far with the misses the period can afford. With 2016 and 1815 that is
    // 201; the 202nd non-signalling block makes the threshold unreachable.
    stats.possible = (stats.period - stats.threshold) >= (stats.elapsed - stats.count);
    return stats;
}

bool VersionBitsConditionChecker::IsSignalling(const CBlockIndex* pindex) const
{
    // All three top bits must match, not just the set one: for bit 0, 0x20000001 signals, but
    // 0x60000001 and plain 1 do not.
    return (static_cast<uint32_t>(pindex->nVersion) & VERSIONBITS_TOP_MASK) == static_cast<uint32_t>(VERSIONBITS_TOP_BITS) &&
           (static_cast<uint32_t>(pindex->nVersion) & Mask()) != 0;
}

/** One version bit that this node has no deployment for; counts blocks that set it unasked. */
class WarningBitsConditionChecker : public AbstractThresholdConditionChecker
{
    const Consensus::Params& m_params;
    VersionBitsStateCache& m_owner;
    const int m_bit;
    int m_period;
    int m_threshold;

protected:
    // Start 0 and an unreachable timeout keep a bit open to counting indefinitely, so it never
    // fails. With the default minimum activation height of 0, lock-in lasts exactly one period.
    int64_t StartTime() const override { return 0; }
    int64_t TimeoutTime() const override { return std::numeric_limits<int64_t>::max(); }
    int PeriodLength() const override { return m_period; }
    int ThresholdCount() const override { return m_threshold; }

    bool IsSignalling(const CBlockIndex* pindex) const override
    {
        const uint32_t version{static_cast<uint32_t>(pindex->nVersion)};
        // The owner's mutex is held by UnknownActivations; the expected version reads the caches directly.
        const uint32_t expected{static_cast<uint32_t>(m_owner.ComputeBlockVersion(pindex->pprev, m_params))};
        // If the block carries 0x20000004 and the expected version is 0x20000000, bit 2 counts as
        // unknown. Once a known deployment on bit 2 is started or locked in, the expected version
        // has the bit too and the block no longer counts.
        return pindex->nHeight >= m_params.extraHeight &&
               (version & VERSIONBITS_TOP_MASK) == static_cast<uint32_t>(VERSIONBITS_TOP_BITS) &&
               ((version >> m_bit) & 1) != 0 &&
               ((expected >> m_bit) & 1) == 0;
    }

public:
    WarningBitsConditionChecker(const CChainParams& chainparams, VersionBitsStateCache& owner, int bit)
        : m_params{chainparams.consensus}, m_owner{owner}, m_bit{bit}
    {
        if (chainparams.chainType == ChainType::MAIN) {
            m_period = 2016;
            m_threshold = 1815;
        } else {
            m_period = static_cast<int>(m_params.powTargetTimespan / m_params.powTargetSpacing);
            // Multiplies before dividing, as integer 3 / 4 would be zero; a period of 144 gives
            // 108.
            m_threshold = m_period * 3 / 4;
        }
    }
};

// A locked-in deployment keeps its bit set although the outcome is decided; the bit is dropped
// once it is active. A started deployment on bit 28 turns 0x20000000 into 0x30000000.
int32_t VersionBitsStateCache::ComputeBlockVersion(const CBlockIndex* pindexPrev, const Consensus::Params& params)
{
    int32_t nVersion{VERSIONBITS_TOP_BITS};
    for (int i = 0; i < static_cast<int>(Consensus::MAX_VERSION_BITS_DEPLOYMENTS); i++) {
        const VersionBitsConditionChecker checker{params.deployments[i]};
        const DeploymentState state{checker.StateFor(pindexPrev, m_caches[i])};
        if (state == DeploymentState::STARTED || state == DeploymentState::LOCKED_IN) {
            nVersion |= static_cast<int32_t>(checker.Mask());
        }
    }
    return nVersion;
}

int32_t VersionBitsStateCache::BlockVersionFor(const CBlockIndex* pindexPrev, const CChainParams& params)
{
    // std::mutex is not recursive, so code already holding it must call ComputeBlockVersion
    // instead of this method.
    const std::lock_guard lock{m_mutex};
    return ComputeBlockVersion(pindexPrev, params.consensus);
}

std::vector<std::pair<int, bool>> VersionBitsStateCache::UnknownActivations(const CBlockIndex* pindex, const CChainParams& chainparams)
{
    const std::lock_guard lock{m_mutex};
    std::vector<std::pair<int, bool>> result;
    for (int bit = 0; bit < VERSIONBITS_NUM_BITS; bit++) {
        const WarningBitsConditionChecker checker{chainparams, *this, bit};
        // Evaluating a bit also fills the deployment caches through ComputeBlockVersion. Those are
        // separate maps, so the nested lookups never alter the warning cache being walked.
        const DeploymentState state{checker.StateFor(pindex, m_warning_caches[bit])};
        if (state == DeploymentState::LOCKED_IN || state == DeploymentState::ACTIVE) {
            result.emplace_back(bit, state == DeploymentState::ACTIVE);
        }
    }
    return result;
}

DeploymentInfo VersionBitsStateCache::DeploymentInfoFor(const CBlockIndex& block, const CChainParams& params, Consensus::DeploymentPos pos)
{
    Assert(Consensus::ValidDeployment(pos));
    const VersionBitsConditionChecker checker{params.consensus.deployments[pos]};
    DeploymentState current;
    DeploymentState next;
    DeploymentInfo result;
    {
        const std::lock_guard lock{m_mutex};
        // The parent gives the state that applies to the block itself, the block gives that of its
        // successor. The two can differ only when the block is the last of its period.
        current = checker.StateFor(block.pprev, m_caches[pos]);
        next = checker.StateFor(&block, m_caches[pos]);
        result.since = checker.GetStateSinceHeightFor(block.pprev, m_caches[pos]);
    }
    // Names and statistics read block-index entries only.
    result.status = DeploymentStateName(current);
    result.status_next = DeploymentStateName(next);
    if (current == DeploymentState::STARTED || current == DeploymentState::LOCKED_IN) {
        result.statistics = checker.SignallingStatsFor(&block, &result.signalling);
        if (current == DeploymentState::LOCKED_IN) {
            // Lock-in is already decided, so the counts remain informative but there is no
            // threshold left to reach.
            result.statistics->threshold = 0;
            result.statistics->possible = false;
        }
    }
    if (current == DeploymentState::ACTIVE) {
        result.active_since = result.since;
    } else if (next == DeploymentState::ACTIVE) {
        // The next state differs from the current one only at a period end, so the following
        // height is the first active one.
        result.active_since = block.nHeight + 1;
    }
    return result;
}

TemplateDeploymentStatus VersionBitsStateCache::TemplateStatusFor(const CBlockIndex& block, const CChainParams& params)
{
    const std::lock_guard lock{m_mutex};
    TemplateDeploymentStatus result;
    for (int i = 0; i < static_cast<int>(Consensus::MAX_VERSION_BITS_DEPLOYMENTS); i++) {
        const Consensus::VersionBitsDeployment& dep{params.consensus.deployments[i]};
        const VersionBitsConditionChecker checker{dep};
        const DeploymentState state{checker.StateFor(&block, m_caches[i])};
        // Index i must mean the same deployment in the parameters, the caches and DeploymentTable;
        // the name and the optional flag come from the table, the bit from the parameters.
        const TemplateRuleInfo info{dep.bit, checker.Mask(), DeploymentTable[i].gbt_optional_rule};
        const std::string name{DeploymentTable[i].name};
        switch (state) {
        case DeploymentState::STARTED: result.signalling.try_emplace(name, info); break;
        case DeploymentState::LOCKED_IN: result.locked_in.try_emplace(name, info); break;
        case DeploymentState::ACTIVE: result.active.try_emplace(name, info); break;
        case DeploymentState::DEFINED:
        case DeploymentState::FAILED: break;
        }
    }
    return result;
}

void VersionBitsStateCache::ClearDeploymentCaches()
{
    const std::lock_guard lock{m_mutex};
    for (ThresholdConditionCache& cache : m_caches) cache.clear();
}

size_t VersionBitsStateCache::DeploymentCacheSize(Consensus::DeploymentPos pos)
{
    const std::lock_guard lock{m_mutex};
    // An entry stands for a period end, not a block, so the count grows slowly with the chain.
    // at() throws std::out_of_range for a bad position.
    return m_caches.at(pos).size();
}

size_t VersionBitsStateCache::WarningCacheSize(int bit)
{
    const std::lock_guard lock{m_mutex};
    return m_warning_caches.at(bit).size();
}
