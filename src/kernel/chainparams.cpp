#include <kernel/chainparams.h>

#include <consensus/merkle.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <logging.h>
#include <script/opcodes.h>
#include <script/scriptnum.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <algorithm>
#include <limits>
#include <span>

namespace {

constexpr int NEVER = std::numeric_limits<int>::max();
constexpr uint32_t GENESIS_BITS = 0x207fffff;
constexpr CAmount GENESIS_REWARD = 5'000'000'000;

// Witness version 0 key-hash addresses. They carry the main network's prefix on every network, so
// off main they do not decode and no registry transaction passes the authority check there.
constexpr const char* MAIN_AUTHORITY_ADDRESS = "zt1quxxyaylnh05uxxdr5f205n2xuqfu4uw2zjyd3l";
constexpr const char* TEST_AUTHORITY_ADDRESS = "zt1qzdar5e33vzsduj9nu54zy0cd0t7p5rqcj875f4";
constexpr const char* DEVELOPMENT_AUTHORITY_ADDRESS = "zt1q3u5a2xd8g8hpn778m6dt46nl0tqtchhu2lzg5g";

// SLH-DSA-SHA2-256s public key of the main network's authority. Its owner's proof of possession is
// kept with the tests.
constexpr const char* MAIN_AUTHORITY_PQ_PUBKEY =
    "21da968adb55b350e86636b6452840c746debb789c65872a8d53e1d5d9fe4e11"
    "50672be6442891ec8dfcd3409babc053a7b5c743b33161bbac05def5fe8ee25f";

// One-of-two multisignature over the two default signet keys.
constexpr const char* DEFAULT_SIGNET_CHALLENGE =
    "5121026d633d39736a347a470f2615149c5eba488151e461e32cb7cd9ea4471c5fbf73"
    "2102faa7b13f3ea435dab0e5fd1d25257eb24429dee0a77cf429f1ca9eaf52ab566352ae";

// Genesis output keys are derived by contrib/genesis so that each network's fixed nonce meets its
// own target (the block-index loader checks the proof of work of every block, genesis included).
// Nobody holds their private keys; the outputs are never spent. The counter is the derivation's.
constexpr const char* MAIN_GENESIS_KEY = // counter 0
    "049c8a08bda13abcadb4b51d51f02dc288ca42abd0f10563f384d51e36558d73aa"
    "97d9f7772015deddbbfd2f307b62f6385bbf6390ed5d796439997f502775782e";
constexpr const char* TESTNET_GENESIS_KEY = // counter 0
    "02de85a5e863ffb4026b70ae8d17f1b8efd0ff49780654fdaab06342039ae545c1";
constexpr const char* TESTNET4_GENESIS_KEY = // counter 0
    "02810806d3d31d46fdb96475e3e038d8c103890119fe1646b30edb82cf180f5145";
constexpr const char* SIGNET_GENESIS_KEY = // counter 27702739
    "02558cd40ac9967c99f1d04328d4aac6650bed80e5517658b96e629d4fc687fb82";
constexpr const char* REGTEST_GENESIS_KEY = // counter 1
    "021607629bd22b770ccf6d83b3b20771a29fbbcb420b0c55a3a0e1073f571a045a";

std::vector<unsigned char> ParseHexConstant(std::string_view hex)
{
    return Assert(TryParseHex<unsigned char>(hex)).value();
}

uint256 HashConstant(std::string_view hex)
{
    return Assert(uint256::FromHex(hex)).value();
}

CScript GenesisOutputScript(std::string_view key_hex)
{
    const std::vector<unsigned char> key{ParseHexConstant(key_hex)};
    CScript script;
    script.AppendPushLength(key.size());
    script.insert(script.end(), key.begin(), key.end());
    script.push_back(OP_CHECKSIG);
    return script;
}

void SetTestBase58Prefixes(CChainParams& params)
{
    params.base58Prefixes[CChainParams::PUBKEY_ADDRESS] = {0x6f};
    params.base58Prefixes[CChainParams::SCRIPT_ADDRESS] = {0xc4};
    params.base58Prefixes[CChainParams::SECRET_KEY] = {0xef};
    params.base58Prefixes[CChainParams::EXT_PUBLIC_KEY] = {0x04, 0x35, 0x87, 0xcf};
    params.base58Prefixes[CChainParams::EXT_SECRET_KEY] = {0x04, 0x35, 0x83, 0x94};
}

void SetBuriedHeights(Consensus::Params& consensus, int height)
{
    consensus.kep34Height = height;
    consensus.kep34Hash = uint256{};
    consensus.kep65Height = height;
    consensus.kep66Height = height;
    consensus.csvHeight = height;
    consensus.segwitHeight = height;
    consensus.taprootHeight = height;
    consensus.extraHeight = 0;
}

// 0x7f followed by 31 bytes 0xff, as a number.
uint256 LoosestPowLimit()
{
    return HashConstant("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
}

class MainNetParams : public CChainParams
{
public:
    MainNetParams()
    {
        consensus.signetBlocks = false;
        consensus.signetChallenge.clear();
        chainType = ChainType::MAIN;
        consensus.subsidyHalvingInterval = 210000;
        SetBuriedHeights(consensus, 1);
        auto& dummy = consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY];
        dummy = {.bit = 28, .startTime = Consensus::VersionBitsDeployment::NEVER_ACTIVE,
                 .timeout = Consensus::VersionBitsDeployment::NO_TIMEOUT, .minActivationHeight = 0,
                 .period = 2016, .threshold = 1815};
        consensus.powLimit = LoosestPowLimit();
        consensus.allowMinDifficultyBlocks = false;
        consensus.enforceKep94 = false;
        consensus.noPowRetargeting = false;
        consensus.powTargetSpacing = 600;
        consensus.powTargetTimespan = 14 * 24 * 60 * 60;
        consensus.nMinimumChainWork = uint256{};
        consensus.defaultAssumeValid = uint256{};
        consensus.minerAuthorityAddress = MAIN_AUTHORITY_ADDRESS;
        consensus.MinerRegistryHeight = 1111;
        consensus.ZLTMv2Height = 5000;
        consensus.ZLTMPQHeight = 6333;
        consensus.minerAuthorityPQPubKey = TryParseHex<unsigned char>(MAIN_AUTHORITY_PQ_PUBKEY).value_or(std::vector<unsigned char>{});
        Assert(consensus.minerAuthorityPQPubKey.size() == 64);

        messageStart = {0xf9, 0xb4, 0xb4, 0xd9};
        defaultPort = 1618;
        pruneAfterHeight = 100000;
        assumedBlockchainSize = 0;
        assumedChainStateSize = 0;

        genesis = CreateGenesisBlock("Zeltar Genesis 2026-04-16 - Built for the community", GenesisOutputScript(MAIN_GENESIS_KEY),
                                     1744761600, 3, GENESIS_BITS, GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock == HashConstant("7d508d5285500c1b366d97a9134ddb7a204bf5b0629501393bc3401676e52805"));
        Assert(genesis.hashMerkleRoot == HashConstant("9c0f31d6348871be10be6653e70be3ac2e3c2cace325007328dec3ade7c1af93"));

        dnsSeeds.clear();
        // Reserved names: the project runs no seed servers yet, and no node may be pointed at a
        // domain nobody here controls. Until seeds exist, peers come from -addnode, -seednode or -connect.
        dnsSeeds.emplace_back("seed1.zeltar.invalid");
        dnsSeeds.emplace_back("seed2.zeltar.invalid");
        fixedSeeds.clear();
        base58Prefixes[PUBKEY_ADDRESS] = {0x00};
        base58Prefixes[SCRIPT_ADDRESS] = {0x05};
        base58Prefixes[SECRET_KEY] = {0x80};
        base58Prefixes[EXT_PUBLIC_KEY] = {0x04, 0x88, 0xb2, 0x1e};
        base58Prefixes[EXT_SECRET_KEY] = {0x04, 0x88, 0xad, 0xe4};
        bech32Hrp = "zt";
        defaultConsistencyChecks = false;
        isMockableChain = false;
        assumeutxoData.clear();
        chainTxData = ChainTxData{0, 0, 0};
        headersSyncParams = HeadersSyncParams{209, 6068};
    }
};

/** Testnet3 and testnet4 differ only in what the constructor arguments carry. */
class PublicTestNetParams : public CChainParams
{
protected:
    struct Identity {
        ChainType chain_type;
        bool enforce_kep94;
        MessageStartChars message_start;
        uint16_t port;
        const char* timestamp;
        uint32_t nonce;
        const char* genesis_key;
        const char* genesis_hash;
        const char* merkle_root;
    };

    explicit PublicTestNetParams(const Identity& id)
    {
        consensus.signetBlocks = false;
        consensus.signetChallenge.clear();
        chainType = id.chain_type;
        consensus.subsidyHalvingInterval = 210000;
        SetBuriedHeights(consensus, 1);
        auto& dummy = consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY];
        dummy = {.bit = 28, .startTime = Consensus::VersionBitsDeployment::NEVER_ACTIVE,
                 .timeout = Consensus::VersionBitsDeployment::NO_TIMEOUT, .minActivationHeight = 0,
                 .period = 2016, .threshold = 1512};
        consensus.powLimit = LoosestPowLimit();
        consensus.allowMinDifficultyBlocks = true;
        consensus.enforceKep94 = id.enforce_kep94;
        consensus.noPowRetargeting = false;
        consensus.powTargetSpacing = 600;
        consensus.powTargetTimespan = 14 * 24 * 60 * 60;
        consensus.nMinimumChainWork = uint256{};
        consensus.defaultAssumeValid = uint256{};
        consensus.minerAuthorityAddress = TEST_AUTHORITY_ADDRESS;
        consensus.MinerRegistryHeight = 1000;
        consensus.ZLTMv2Height = 0;

        messageStart = id.message_start;
        defaultPort = id.port;
        pruneAfterHeight = 1000;
        assumedBlockchainSize = 0;
        assumedChainStateSize = 0;

        genesis = CreateGenesisBlock(id.timestamp, GenesisOutputScript(id.genesis_key), 1776990761, id.nonce, GENESIS_BITS, GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock == HashConstant(id.genesis_hash));
        Assert(genesis.hashMerkleRoot == HashConstant(id.merkle_root));

        dnsSeeds.clear();
        fixedSeeds.clear();
        SetTestBase58Prefixes(*this);
        bech32Hrp = "tzt";
        defaultConsistencyChecks = false;
        isMockableChain = false;
        assumeutxoData.clear();
        chainTxData = ChainTxData{0, 0, 0};
        headersSyncParams = HeadersSyncParams{632, 15009};
    }
};

class TestNetParams : public PublicTestNetParams
{
public:
    TestNetParams()
        : PublicTestNetParams{{ChainType::TESTNET, false, {'Z', 'L', 'T', 'N'}, 11618, "Zeltar Testnet Genesis 2026-04-16", 2,
                               TESTNET_GENESIS_KEY,
                               "0ab46a0b93b54a43f0edabca6537ed265d6b2cdedcd03460c0e294b0cb3e2012",
                               "dcb7860ff401351385bf8224151de3ee72444f5bd37473ec2dbda3779baa2d90"}}
    {
    }
};

class TestNet4Params : public PublicTestNetParams
{
public:
    TestNet4Params()
        : PublicTestNetParams{{ChainType::TESTNET4, true, {'Z', 'L', 'T', '4'}, 21618, "Zeltar Testnet4 Genesis 2026-04-16", 0,
                               TESTNET4_GENESIS_KEY,
                               "6dbb0163a874b2320efc3374bf7c02eb88a1bd38404884c7d1661e26e9a1f0d8",
                               "90bf23f9eb20058c5ad8454f1c232c74e29c4c24c1e2f8b917f378228ed4f1a9"}}
    {
    }
};

class SigNetParams : public CChainParams
{
public:
    explicit SigNetParams(const SigNetOptions& options)
    {
        fixedSeeds.clear();
        dnsSeeds.clear();
        std::vector<unsigned char> challenge;
        if (options.challenge) {
            challenge = *options.challenge;
        } else {
            challenge = ParseHexConstant(DEFAULT_SIGNET_CHALLENGE);
        }
        chainTxData = ChainTxData{0, 0, 0};
        consensus.nMinimumChainWork = uint256{};
        consensus.defaultAssumeValid = uint256{};
        assumedBlockchainSize = 0;
        assumedChainStateSize = 0;
        LogInfo("Signet with challenge %s", HexEncode(challenge));
        if (options.seeds) dnsSeeds = *options.seeds;

        chainType = ChainType::SIGNET;
        consensus.signetBlocks = true;
        consensus.signetChallenge = challenge;
        consensus.subsidyHalvingInterval = 210000;
        SetBuriedHeights(consensus, 1);
        auto& dummy = consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY];
        dummy = {.bit = 28, .startTime = Consensus::VersionBitsDeployment::NEVER_ACTIVE,
                 .timeout = Consensus::VersionBitsDeployment::NO_TIMEOUT, .minActivationHeight = 0,
                 .period = 2016, .threshold = 1815};
        consensus.powLimit = HashConstant("00000377ae000000000000000000000000000000000000000000000000000000");
        consensus.allowMinDifficultyBlocks = false;
        consensus.enforceKep94 = false;
        consensus.noPowRetargeting = false;
        consensus.powTargetSpacing = 600;
        consensus.powTargetTimespan = 14 * 24 * 60 * 60;
        consensus.minerAuthorityAddress = DEVELOPMENT_AUTHORITY_ADDRESS;
        consensus.MinerRegistryHeight = 1000;
        consensus.ZLTMv2Height = 0;

        // The message start is the challenge serialized as a byte vector, double-hashed.
        HashWriter hasher;
        hasher << consensus.signetChallenge;
        const uint256 hash{hasher.GetHash()};
        std::copy_n(hash.begin(), messageStart.size(), messageStart.begin());

        defaultPort = 31618;
        pruneAfterHeight = 1000;

        // Every signet, default or custom, shares this genesis block.
        genesis = CreateGenesisBlock("Zeltar Signet Genesis 2026-04-16", GenesisOutputScript(SIGNET_GENESIS_KEY),
                                     1744761600, 8703756, 0x1e0377ae, GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock == HashConstant("00000284c0f13a4c7770afe54c88965d87749fe22e18c3d5490c14adf58bf949"));
        Assert(genesis.hashMerkleRoot == HashConstant("ea15c59553df697fdcfed2e6a54dc880f83140ac526e014a665e2687a81e4ca6"));

        assumeutxoData.clear();
        SetTestBase58Prefixes(*this);
        bech32Hrp = "tzt";
        defaultConsistencyChecks = false;
        isMockableChain = false;
        headersSyncParams = HeadersSyncParams{632, 15009};
    }
};

class RegTestParams : public CChainParams
{
public:
    explicit RegTestParams(const RegTestOptions& options)
    {
        consensus.signetBlocks = false;
        consensus.signetChallenge.clear();
        chainType = ChainType::REGTEST;
        consensus.subsidyHalvingInterval = 150;
        SetBuriedHeights(consensus, 1);
        auto& dummy = consensus.deployments[Consensus::DEPLOYMENT_TESTDUMMY];
        dummy = {.bit = 28, .startTime = 0, .timeout = Consensus::VersionBitsDeployment::NO_TIMEOUT,
                 .minActivationHeight = 0, .period = 144, .threshold = 108};
        consensus.powLimit = LoosestPowLimit();
        consensus.allowMinDifficultyBlocks = true;
        consensus.enforceKep94 = options.enforceKep94;
        consensus.noPowRetargeting = true;
        consensus.powTargetSpacing = 600;
        consensus.powTargetTimespan = 24 * 60 * 60;
        consensus.nMinimumChainWork = uint256{};
        consensus.defaultAssumeValid = uint256{};

        // Taken unchanged: the option reader checks emptiness and the key's length.
        consensus.minerAuthorityAddress = options.minerAuthority.value_or(DEVELOPMENT_AUTHORITY_ADDRESS);
        consensus.MinerRegistryHeight = options.minerRegistryHeight.value_or(1000);
        consensus.ZLTMv2Height = 0;
        consensus.ZLTMPQHeight = options.zltmPQHeight.value_or(NEVER);
        consensus.minerAuthorityPQPubKey = options.minerAuthorityPQPubKey.value_or(std::vector<unsigned char>{});

        messageStart = {'Z', 'L', 'R', 'T'};
        defaultPort = 41618;
        pruneAfterHeight = options.fastprune ? 100 : 1000;
        assumedBlockchainSize = 0;
        assumedChainStateSize = 0;

        for (const auto& [dep, height] : options.activationHeights) {
            switch (dep) {
            case Consensus::DEPLOYMENT_KEP34: consensus.kep34Height = height; break;
            case Consensus::DEPLOYMENT_KEP65: consensus.kep65Height = height; break;
            case Consensus::DEPLOYMENT_KEP66: consensus.kep66Height = height; break;
            case Consensus::DEPLOYMENT_CSV: consensus.csvHeight = height; break;
            case Consensus::DEPLOYMENT_SEGWIT: consensus.segwitHeight = height; break;
            case Consensus::DEPLOYMENT_TAPROOT: consensus.taprootHeight = height; break;
            }
        }
        for (const auto& [pos, vb] : options.versionBitsParameters) {
            auto& deployment = consensus.deployments[pos];
            deployment.startTime = vb.startTime;
            deployment.timeout = vb.timeout;
            deployment.minActivationHeight = vb.minActivationHeight;
        }

        genesis = CreateGenesisBlock("Zeltar Regtest Genesis 2026-04-16", GenesisOutputScript(REGTEST_GENESIS_KEY),
                                     1776990761, 0, GENESIS_BITS, GENESIS_REWARD);
        consensus.hashGenesisBlock = genesis.GetHash();
        Assert(consensus.hashGenesisBlock == HashConstant("7de7a127aa7ba0034f140f716f824a7e8f8beb370bebd2825022ddb7f58e3c3c"));
        Assert(genesis.hashMerkleRoot == HashConstant("65ba9b00a8ed5771b938bbb2ac85b8751432219a7ce89b7abce791303b67f44e"));

        fixedSeeds.clear();
        dnsSeeds.clear();
        dnsSeeds.emplace_back("seed.regtest.invalid"); // reserved top-level domain: never reaches a host
        defaultConsistencyChecks = true;
        isMockableChain = true;
        // The deterministic regtest chain of contrib/assumeutxo/regtest_records.py, which prints these.
        assumeutxoData = {
            {.height = 110,
             .hashSerialized = HashConstant("6f326e85bce3e32a39ce5264d14ce1552cb3b51bb9f6c082d9b40422b2970813"),
             .chainTxCount = 111,
             .blockHash = HashConstant("3b6b286f675e7e9626a40c70bb0b5cc3d99e631085010b35d95b7951f95f09ac")},
            {.height = 200,
             .hashSerialized = HashConstant("5f2f89c4035f1508c0f8a67d6199a1cf789ed4021db7bd5c5dec54bfaaa54ac8"),
             .chainTxCount = 201,
             .blockHash = HashConstant("2b3ab835660e14abf93d666b7e34f4d58cd0e560b6d6100b2cb002ac4c2e7090")},
            {.height = 299,
             .hashSerialized = HashConstant("0fd436b1a400224977e1da1bc7dce3221b29a74f6203704623cd3cf7fa0d5bac"),
             .chainTxCount = 334,
             .blockHash = HashConstant("6c25c2e6a52fbce1a35d63af448be2ce9ff2270d641721d433d0933efc0abed6")},
        };
        chainTxData = ChainTxData{0, 0, 0.001};
        SetTestBase58Prefixes(*this);
        bech32Hrp = "ztrt";
        headersSyncParams = HeadersSyncParams{275, 7017};
    }
};

} // namespace

CChainParams::CChainParams() = default;

std::unique_ptr<const CChainParams> CChainParams::Main() { return std::make_unique<const MainNetParams>(); }
std::unique_ptr<const CChainParams> CChainParams::TestNet() { return std::make_unique<const TestNetParams>(); }
std::unique_ptr<const CChainParams> CChainParams::TestNet4() { return std::make_unique<const TestNet4Params>(); }
std::unique_ptr<const CChainParams> CChainParams::SigNet(const SigNetOptions& options) { return std::make_unique<const SigNetParams>(options); }
std::unique_ptr<const CChainParams> CChainParams::RegTest(const RegTestOptions& options) { return std::make_unique<const RegTestParams>(options); }

std::vector<int> CChainParams::ListSnapshotHeights() const
{
    std::vector<int> heights;
    heights.reserve(assumeutxoData.size());
    for (const AssumeutxoData& data : assumeutxoData) heights.push_back(data.height);
    return heights;
}

CBlock CreateGenesisBlock(std::string_view timestamp, const CScript& output_script, uint32_t time, uint32_t nonce, uint32_t bits, CAmount reward)
{
    CMutableTransaction coinbase;
    coinbase.version = 1;
    coinbase.nLockTime = 0;
    coinbase.vin.resize(1);
    coinbase.vout.resize(1);
    const std::span<const unsigned char> text{reinterpret_cast<const unsigned char*>(timestamp.data()), timestamp.size()};
    coinbase.vin[0].scriptSig = CScript() << CScriptNum::serialize(486604799) << CScriptNum::serialize(4) << text;
    coinbase.vout[0].nValue = reward;
    coinbase.vout[0].scriptPubKey = output_script;

    CBlock genesis;
    genesis.nVersion = 1;
    genesis.hashPrevBlock.SetNull();
    genesis.nTime = time;
    genesis.nBits = bits;
    genesis.nNonce = nonce;
    genesis.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    genesis.hashMerkleRoot = ComputeBlockMerkleRoot(genesis);
    return genesis;
}

std::optional<ChainType> GetNetworkForMagic(const MessageStartChars& message)
{
    const auto main_start{CChainParams::Main()->messageStart};
    const auto test_start{CChainParams::TestNet()->messageStart};
    const auto test4_start{CChainParams::TestNet4()->messageStart};
    const auto regtest_start{CChainParams::RegTest({})->messageStart};
    const auto signet_start{CChainParams::SigNet({})->messageStart};

    if (message == main_start) return ChainType::MAIN;
    if (message == test_start) return ChainType::TESTNET;
    if (message == test4_start) return ChainType::TESTNET4;
    if (message == regtest_start) return ChainType::REGTEST;
    if (message == signet_start) return ChainType::SIGNET;
    return std::nullopt;
}
