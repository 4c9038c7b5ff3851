// Version-bits deployments: the per-period state machine of a deployment that miners signal through
// a bit of the block version, the height since which a state holds, signalling statistics, the
// version this node gives its blocks, the template report and the detection of unknown bits.
// VersionBitsStateCache is thread-safe (one mutex over its caches); the checkers take no lock.
#ifndef ZELTAR_VERSIONBITS_H
#define ZELTAR_VERSIONBITS_H

#include <consensus/params.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CBlockIndex;
class CChainParams;

struct VBDeploymentInfo {
    std::string_view name;
    /** Template clients may ignore the rule. */
    bool gbt_optional_rule;
};

inline constexpr std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> DeploymentTable{{
    {"testdummy", true},
}};

/** The version of a block that signals nothing: top bits 001. */
inline constexpr int32_t VERSIONBITS_TOP_BITS{0x20000000};
inline constexpr uint32_t VERSIONBITS_TOP_MASK{0xE0000000};
/** Bits 0 to 28 can signal. */
inline constexpr int VERSIONBITS_NUM_BITS{29};

enum class DeploymentState : uint8_t {
    DEFINED = 0,
    STARTED = 1,
    LOCKED_IN = 2,
    ACTIVE = 3,
    FAILED = 4,
};

/** "defined", "started", "locked_in", "active", "failed"; "invalid" for any other value. */
std::string DeploymentStateName(DeploymentState state);

/** Keyed by the last block of a period (or null, before genesis): the state of the following period. */
using ThresholdConditionCache = std::map<const CBlockIndex*, DeploymentState>;

struct SignallingStats {
    int period{0};
    int threshold{0};
    /** Blocks of the period up to and including the given one. */
    int elapsed{0};
    int count{0};
    /** Whether the threshold can still be reached in this period. */
    bool possible{false};
};

struct DeploymentInfo {
    /** First height of the period since which the block's state holds. */
    int since{0};
    std::string status;
    std::string status_next;
    /** While started or locked in. */
    std::optional<SignallingStats> statistics;
    /** Entry i: whether the period's i-th block signals; up to the given block. */
    std::vector<bool> signalling;
    /** When the rules are active, or will be from the next block. */
    std::optional<int> active_since;
};

struct TemplateRuleInfo {
    int bit{0};
    uint32_t mask{0};
    bool optional_rule{false};
};

struct TemplateDeploymentStatus {
    std::map<std::string, TemplateRuleInfo> signalling;
    std::map<std::string, TemplateRuleInfo> locked_in;
    std::map<std::string, TemplateRuleInfo> active;
};

/** One threshold deployment. The caller provides and guards the cache. */
class AbstractThresholdConditionChecker
{
protected:
    virtual bool IsSignalling(const CBlockIndex* pindex) const = 0;
    virtual int64_t StartTime() const = 0;
    virtual int64_t TimeoutTime() const = 0;
    virtual int MinimumActivationHeight() const { return 0; }
    virtual int PeriodLength() const = 0;
    virtual int ThresholdCount() const = 0;

public:
    virtual ~AbstractThresholdConditionChecker() = default;

    /** The state of the block after pindexPrev (null: the genesis block). */
    DeploymentState StateFor(const CBlockIndex* pindexPrev, ThresholdConditionCache& cache) const;
    /** First height of the first period in the state of the block after pindexPrev; 0 while defined. */
    int GetStateSinceHeightFor(const CBlockIndex* pindexPrev, ThresholdConditionCache& cache) const;
    /** Statistics for pindex's period up to pindex; fills `signalling` when given. */
    SignallingStats SignallingStatsFor(const CBlockIndex* pindex, std::vector<bool>* signalling = nullptr) const;
};

/** The checker of one deployment record. */
class VersionBitsConditionChecker : public AbstractThresholdConditionChecker
{
    const Consensus::VersionBitsDeployment& m_dep;

protected:
    bool IsSignalling(const CBlockIndex* pindex) const override;
    int64_t StartTime() const override { return m_dep.startTime; }
    int64_t TimeoutTime() const override { return m_dep.timeout; }
    int MinimumActivationHeight() const override { return m_dep.minActivationHeight; }
    int PeriodLength() const override { return m_dep.period; }
    int ThresholdCount() const override { return m_dep.threshold; }

public:
    explicit VersionBitsConditionChecker(const Consensus::VersionBitsDeployment& dep) : m_dep{dep} {}
    uint32_t Mask() const { return uint32_t{1} << m_dep.bit; }
};

/** The node's deployment and warning caches. Every operation takes the mutex. */
class VersionBitsStateCache
{
    std::mutex m_mutex;
    std::array<ThresholdConditionCache, VERSIONBITS_NUM_BITS> m_warning_caches;
    std::array<ThresholdConditionCache, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> m_caches;

    /** The version for a block on pindexPrev; the caller holds the mutex. */
    int32_t ComputeBlockVersion(const CBlockIndex* pindexPrev, const Consensus::Params& params);

    friend class WarningBitsConditionChecker;

public:
    int32_t BlockVersionFor(const CBlockIndex* pindexPrev, const CChainParams& params);
    /** (bit, active) for every unknown bit locked in or active after pindex, by increasing bit. */
    std::vector<std::pair<int, bool>> UnknownActivations(const CBlockIndex* pindex, const CChainParams& chainparams);
    DeploymentInfo DeploymentInfoFor(const CBlockIndex& block, const CChainParams& params, Consensus::DeploymentPos pos);
    /** The deployments of a block built on `block`. */
    TemplateDeploymentStatus TemplateStatusFor(const CBlockIndex& block, const CChainParams& params);
    /** Empties the deployment caches; the warning caches stay. */
    void ClearDeploymentCaches();

    /** Entries held; for tests and measurements. */
    size_t DeploymentCacheSize(Consensus::DeploymentPos pos);
    size_t WarningCacheSize(int bit);
};

#endif // ZELTAR_VERSIONBITS_H
