#include <chainparams.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <deploymentinfo.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <versionbits.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::unique_ptr<const CChainParams> globalChainParams;

constexpr int MAX_HEIGHT = std::numeric_limits<int>::max();

/** A height option read by the registry's lenient integer rule (junk reads as 0), then range-checked. */
std::optional<int> ReadHeightOption(const ArgsManager& args, std::string_view name)
{
    const std::optional<int64_t> value{args.GetOptionInt<int64_t>(name)};
    if (!value) return std::nullopt;
    if (*value < 0 || *value > MAX_HEIGHT) {
        throw std::runtime_error(tinyformat::FormatToString("Invalid height value (%d) for %s.", *value, name));
    }
    return static_cast<int>(*value);
}

void ReadSigNetOptions(const ArgsManager& args, CChainParams::SigNetOptions& options)
{
    std::vector<std::string> seeds{args.GetOptionList("-signetseednode")};
    if (!seeds.empty()) options.seeds = std::move(seeds);
    const std::vector<std::string> challenges{args.GetOptionList("-signetchallenge")};
    if (challenges.empty()) return;
    if (challenges.size() > 1) throw std::runtime_error("-signetchallenge cannot be multiple values.");
    auto challenge{TryParseHex<unsigned char>(challenges[0])};
    if (!challenge) throw std::runtime_error(tinyformat::FormatToString("-signetchallenge must be hex, not '%s'.", challenges[0]));
    options.challenge = std::move(*challenge);
}

void ReadActivationHeights(const ArgsManager& args, CChainParams::RegTestOptions& options)
{
    for (const std::string& value : args.GetOptionList("-testactivationheight")) {
        const size_t at{value.find('@')};
        if (at == std::string::npos) {
            throw std::runtime_error(tinyformat::FormatToString("Invalid format (%s) for -testactivationheight=name@height.", value));
        }
        // The height is checked before the name; 2147483647 itself is refused.
        const std::optional<int> height{ParseIntegral<int>(std::string_view{value}.substr(at + 1))};
        if (!height || *height < 0 || *height >= MAX_HEIGHT) {
            throw std::runtime_error(tinyformat::FormatToString("Invalid height value (%s) for -testactivationheight=name@height.", value));
        }
        const auto deployment{GetBuriedDeployment(std::string_view{value}.substr(0, at))};
        if (!deployment) {
            throw std::runtime_error(tinyformat::FormatToString("Invalid name (%s) for -testactivationheight=name@height.", value));
        }
        options.activationHeights[*deployment] = *height;
    }
}

void ReadVersionBitsParameters(const ArgsManager& args, CChainParams::RegTestOptions& options)
{
    for (const std::string& value : args.GetOptionList("-vbparams")) {
        std::vector<std::string_view> fields;
        for (size_t start = 0;;) {
            const size_t colon{value.find(':', start)};
            fields.push_back(std::string_view{value}.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        if (fields.size() != 3 && fields.size() != 4) {
            throw std::runtime_error(tinyformat::FormatToString("Invalid format (%s) for -vbparams=deployment:start:end[:min_activation_height].", value));
        }
        std::optional<Consensus::DeploymentPos> pos;
        for (size_t i = 0; i < DeploymentTable.size(); ++i) {
            if (DeploymentTable[i].name == fields[0]) pos = static_cast<Consensus::DeploymentPos>(i);
        }
        if (!pos) {
            throw std::runtime_error(tinyformat::FormatToString("Invalid name (%s) for -vbparams=deployment:start:end[:min_activation_height].", value));
        }
        const auto start_time{ParseIntegral<int64_t>(fields[1])};
        const auto timeout{ParseIntegral<int64_t>(fields[2])};
        const auto min_height{fields.size() == 4 ? ParseIntegral<int>(fields[3]) : std::optional<int>{0}};
        if (!start_time || !timeout || !min_height || *min_height < 0) {
            throw std::runtime_error(tinyformat::FormatToString("Invalid value (%s) for -vbparams=deployment:start:end[:min_activation_height].", value));
        }
        options.versionBitsParameters[*pos] = {.startTime = *start_time, .timeout = *timeout, .minActivationHeight = *min_height};
    }
}

void ReadRegTestOptions(const ArgsManager& args, CChainParams::RegTestOptions& options)
{
    if (const auto fastprune{args.GetOptionBool("-fastprune")}) options.fastprune = *fastprune;
    // -kep94 is read although no registration names it.
    options.enforceKep94 = TestOptionGiven(args, "kep94") || args.GetOptionBoolOr("-kep94", false);
    options.minerRegistryHeight = ReadHeightOption(args, "-testminerregistryheight");
    if (auto authority{args.GetOptionString("-testminerauthority")}) {
        if (authority->empty()) throw std::runtime_error("Empty address for -testminerauthority.");
        options.minerAuthority = std::move(*authority);
    }
    options.zltmPQHeight = ReadHeightOption(args, "-testzltmpqheight");
    if (const auto key_hex{args.GetOptionString("-testminerauthoritypqpubkey")}) {
        auto key{TryParseHex<unsigned char>(*key_hex)};
        if (!key || key->size() != 64) {
            throw std::runtime_error("-testminerauthoritypqpubkey must be 64 bytes of hex (SLH-DSA-SHA2-256s public key).");
        }
        options.minerAuthorityPQPubKey = std::move(*key);
    }
    ReadActivationHeights(args, options);
    ReadVersionBitsParameters(args, options);
}

} // namespace

void RegisterChainOptions(ArgsManager& args)
{
    args.AddArg("-chain=<chain>", "Use the chain <chain> (default: main). Allowed values: main, test, testnet4, signet, regtest", ANY_VALUE, CAT_CHAIN_SELECTION);
    args.AddArg("-regtest", "Enter regression test mode, which uses a special chain in which blocks can be solved instantly. "
                            "This is intended for regression testing tools and app development. Equivalent to -chain=regtest.",
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_CHAIN_SELECTION);
    args.AddArg("-testminerregistryheight=<n>", "Set the height from which the miner registry is enforced (default: 1000). (regtest-only)",
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-testminerauthority=<address>", "Set the miner authority address (default: a fixed address that cannot be spent from on regtest). (regtest-only)",
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-testzltmpqheight=<n>", "Set the height from which ZLTM registry actions need the post-quantum authority proof (default: never). (regtest-only)",
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-testminerauthoritypqpubkey=<hex>", "Set the SLH-DSA-SHA2-256s public key (64 bytes hex) of the miner authority. (regtest-only)",
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-testactivationheight=name@height.", "Set the activation height of 'name' (segwit, kep34, dersig, cltv, csv). (regtest-only)",
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_DEBUG_TEST);
    args.AddArg("-testnet", "Use the testnet3 chain. Equivalent to -chain=test. Support for testnet3 is deprecated and will be removed in an upcoming release. "
                            "Consider moving to testnet4 now by using -testnet4.",
                ANY_VALUE, CAT_CHAIN_SELECTION);
    args.AddArg("-testnet4", "Use the testnet4 chain. Equivalent to -chain=testnet4.", ANY_VALUE, CAT_CHAIN_SELECTION);
    args.AddArg("-vbparams=deployment:start:end[:min_activation_height]", "Use given start/end times and min_activation_height for specified version bits deployment (regtest-only)",
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_CHAIN_SELECTION);
    args.AddArg("-signet", "Use the signet chain. Equivalent to -chain=signet. Note that the network is defined by the -signetchallenge parameter",
                ANY_VALUE, CAT_CHAIN_SELECTION);
    args.AddArg("-signetchallenge", "Blocks must satisfy the given script to be considered valid (only for signet networks; defaults to the global default signet test network challenge)",
                ANY_VALUE | NO_NEGATION, CAT_CHAIN_SELECTION);
    args.AddArg("-signetseednode", "Specify a seed node for the signet network, in the hostname[:port] format, e.g. signet-seed.example:1234 "
                                   "(may be used multiple times to specify multiple seed nodes; defaults to the global default signet test network seed node(s))",
                ANY_VALUE | NO_NEGATION, CAT_CHAIN_SELECTION);
}

std::unique_ptr<const CChainParams> BuildChainParams(const ArgsManager& args, ChainType chain)
{
    switch (chain) {
    case ChainType::MAIN: return CChainParams::Main();
    case ChainType::TESTNET: return CChainParams::TestNet();
    case ChainType::TESTNET4: return CChainParams::TestNet4();
    case ChainType::SIGNET: {
        CChainParams::SigNetOptions options;
        ReadSigNetOptions(args, options);
        return CChainParams::SigNet(options);
    }
    case ChainType::REGTEST: {
        CChainParams::RegTestOptions options;
        ReadRegTestOptions(args, options);
        return CChainParams::RegTest(options);
    }
    }
    Assert(false);
    return nullptr;
}

void SelectChainParams(ChainType chain)
{
    SelectBaseChainParams(chain);
    globalChainParams = BuildChainParams(globalArgs, chain);
}

const CChainParams& GetChainParams()
{
    Assert(globalChainParams);
    return *globalChainParams;
}
