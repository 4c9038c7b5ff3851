// Consensus parameters of one network: the fixed rules every block of that network is checked
// against. Filled once by the network's constructor and then only read, so any thread may read a
// shared instance without locks.
#ifndef ZELTAR_CONSENSUS_PARAMS_H
#define ZELTAR_CONSENSUS_PARAMS_H

#include <consensus/amount.h>
#include <uint256.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace Consensus {

/** Deployments that activate at a fixed height. The values keep buried deployments apart from version-bits positions. */
enum BuriedDeployment : int16_t {
    DEPLOYMENT_KEP34 = std::numeric_limits<int16_t>::min(), // 0x8000
    DEPLOYMENT_KEP65,                                       // "cltv"
    DEPLOYMENT_KEP66,                                       // "dersig"
    DEPLOYMENT_CSV,
    DEPLOYMENT_SEGWIT,
    DEPLOYMENT_TAPROOT,
};
constexpr bool ValidDeployment(BuriedDeployment dep) { return dep >= DEPLOYMENT_KEP34 && dep <= DEPLOYMENT_TAPROOT; }

/** Positions of the version-bits deployments. */
enum DeploymentPos : uint16_t {
    DEPLOYMENT_TESTDUMMY,
    MAX_VERSION_BITS_DEPLOYMENTS,
};
constexpr bool ValidDeployment(DeploymentPos dep) { return dep < MAX_VERSION_BITS_DEPLOYMENTS; }

/** One deployment that activates by miners signalling a version bit. */
struct VersionBitsDeployment {
    int bit{28};
    /** Median time past from which the bit counts; ALWAYS_ACTIVE and NEVER_ACTIVE are special. */
    int64_t startTime{NEVER_ACTIVE};
    /** Median time past at which the deployment fails unless locked in. */
    int64_t timeout{NEVER_ACTIVE};
    int minActivationHeight{0};
    /** Blocks per signalling period. */
    int period{2016};
    /** Signalling blocks a period needs. */
    int threshold{1916};

    static constexpr int64_t NO_TIMEOUT = std::numeric_limits<int64_t>::max();
    static constexpr int64_t ALWAYS_ACTIVE = -1;
    static constexpr int64_t NEVER_ACTIVE = -2;
};

struct Params {
    uint256 hashGenesisBlock;
    int subsidyHalvingInterval{0};
    /** Blocks verified with other script flags than their height implies. */
    std::map<uint256, uint32_t> scriptFlagExceptions;
    // Heights of the buried deployments; kep34Hash is the block at kep34Height.
    int kep34Height{0};
    uint256 kep34Hash;
    int kep65Height{0};
    int kep66Height{0};
    int csvHeight{0};
    int segwitHeight{0};
    int taprootHeight{0};
    int extraHeight{0};
    VersionBitsDeployment deployments[MAX_VERSION_BITS_DEPLOYMENTS];
    /** The easiest (largest) target any block may carry. */
    uint256 powLimit;
    /** Between retargets a block may fall back to powLimit after a long gap; also lifts the transition bound. */
    bool allowMinDifficultyBlocks{false};
    /** A retarget starts from the window's first block instead of its last. */
    bool enforceKep94{false};
    /** The target never changes at a retarget boundary. */
    bool noPowRetargeting{false};
    /** Seconds per block; the retarget interval in blocks is powTargetTimespan / powTargetSpacing. */
    int64_t powTargetSpacing{0};
    /** Seconds per retarget window. */
    int64_t powTargetTimespan{0};
    uint256 nMinimumChainWork;
    /** Scripts of this block and its ancestors may go unchecked when it is in the chain. */
    uint256 defaultAssumeValid;
    /** Blocks carry a solution of signetChallenge. */
    bool signetBlocks{false};
    std::vector<unsigned char> signetChallenge;
    // IPFS commitment and iso1 rules; the heights are "never" and the amounts 0 on every network.
    int IPFSCommitEnforceHeight{std::numeric_limits<int>::max()};
    CAmount IPFSCommitBurnPerByte{0};
    int IPFSCommitV2Height{std::numeric_limits<int>::max()};
    CAmount IPFSCommitV2BurnPerByte{0};
    CAmount ISO1FeePerByte{0};
    // Miner registry. The authority text is kept as written: off main it does not decode, by design.
    std::string minerAuthorityAddress;
    int MinerRegistryHeight{std::numeric_limits<int>::max()};
    int ZLTMv2Height{std::numeric_limits<int>::max()};
    int ZLTMPQHeight{std::numeric_limits<int>::max()};
    /** SLH-DSA-SHA2-256s public key of the authority; 64 bytes when present. */
    std::vector<unsigned char> minerAuthorityPQPubKey;
};

} // namespace Consensus

#endif // ZELTAR_CONSENSUS_PARAMS_H
