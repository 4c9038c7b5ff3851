// The constant parameters of one network: consensus rules, the network's own fork values (IPFS
// commitments, miner-registry authority), peer-to-peer identity, genesis block, snapshot and
// headers-sync data. Built by a factory, selected once at start-up and then read by validation,
// storage, networking, the registry, RPC and the wallet. Never changed after construction, so a
// const instance may be read from any thread without locks.
#ifndef ZELTAR_KERNEL_CHAINPARAMS_H
#define ZELTAR_KERNEL_CHAINPARAMS_H

#include <consensus/amount.h>
#include <consensus/params.h>
#include <primitives/block.h>
#include <protocol.h>
#include <script/script.h>
#include <uint256.h>
#include <util/chaintype.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

/** A UTXO snapshot that may be loaded: the block it ends at and the hash its serialized set must have. */
struct AssumeutxoData {
    int height{0};
    uint256 hashSerialized;
    /** Transactions in the chain up to and including the block. */
    uint64_t chainTxCount{0};
    uint256 blockHash;
};

/** Transaction-count estimate for the progress display. */
struct ChainTxData {
    int64_t time{0};
    uint64_t txCount{0};
    double txRate{0};
};

/** Parameters of the low-work headers synchronisation. */
struct HeadersSyncParams {
    /** One header commitment is kept per this many headers. */
    uint64_t commitmentPeriod{0};
    uint64_t redownloadBufferSize{0};
};

class CChainParams
{
public:
    enum Base58Type {
        PUBKEY_ADDRESS,
        SCRIPT_ADDRESS,
        SECRET_KEY,
        EXT_PUBLIC_KEY,
        EXT_SECRET_KEY,
        MAX_BASE58_TYPES,
    };

    struct SigNetOptions {
        std::optional<std::vector<unsigned char>> challenge;
        /** "hostname[:port]" texts. */
        std::optional<std::vector<std::string>> seeds;
    };

    struct VersionBitsParameters {
        int64_t startTime{0};
        int64_t timeout{0};
        int minActivationHeight{0};
    };

    struct RegTestOptions {
        std::unordered_map<Consensus::BuriedDeployment, int> activationHeights;
        std::unordered_map<Consensus::DeploymentPos, VersionBitsParameters> versionBitsParameters;
        bool fastprune{false};
        bool enforceKep94{false};
        std::optional<int> minerRegistryHeight;
        std::optional<std::string> minerAuthority;
        std::optional<int> zltmPQHeight;
        std::optional<std::vector<unsigned char>> minerAuthorityPQPubKey;
    };

    static std::unique_ptr<const CChainParams> Main();
    static std::unique_ptr<const CChainParams> TestNet();
    static std::unique_ptr<const CChainParams> TestNet4();
    static std::unique_ptr<const CChainParams> SigNet(const SigNetOptions& options);
    static std::unique_ptr<const CChainParams> RegTest(const RegTestOptions& options);

    virtual ~CChainParams() = default;

    /** The heights of assumeutxoData, in table order. */
    std::vector<int> ListSnapshotHeights() const;

    Consensus::Params consensus;
    MessageStartChars messageStart{};
    uint16_t defaultPort{0};
    /** Block files are pruned only once the chain is taller than this. */
    uint64_t pruneAfterHeight{0};
    uint64_t assumedBlockchainSize{0};
    uint64_t assumedChainStateSize{0};
    std::vector<std::string> dnsSeeds;
    std::array<std::vector<unsigned char>, MAX_BASE58_TYPES> base58Prefixes;
    std::string bech32Hrp;
    ChainType chainType{ChainType::MAIN};
    CBlock genesis;
    std::vector<uint8_t> fixedSeeds;
    /** Block tree, chain state and mempool consistency checks are on by default. */
    bool defaultConsistencyChecks{false};
    /** Mocked time is allowed (regression testing). */
    bool isMockableChain{false};
    std::vector<AssumeutxoData> assumeutxoData;
    ChainTxData chainTxData;
    HeadersSyncParams headersSyncParams;

protected:
    /** The record defaults every network constructor starts from. */
    CChainParams();
};

/**
 * The genesis block: a coinbase whose input pushes 486604799, 4 and the timestamp text, one output
 * of reward to output_script, and a version-1 header with the given time, nonce and bits.
 */
CBlock CreateGenesisBlock(std::string_view timestamp, const CScript& output_script, uint32_t time, uint32_t nonce, uint32_t bits, CAmount reward);

/** The network whose message start this is; builds all five networks (signet logs its challenge). */
std::optional<ChainType> GetNetworkForMagic(const MessageStartChars& message);

#endif // ZELTAR_KERNEL_CHAINPARAMS_H
