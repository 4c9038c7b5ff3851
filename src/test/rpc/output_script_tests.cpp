// The output-script group: its table and registration, validateaddress's check of the decoder's
// answer, the derivation loop over a recording descriptor (fresh provider per position, skipped
// bare keys, all-or-nothing results) and the largest range a request may derive.
#include <rpc/output_script.h>

#include <addresstype.h>
#include <chainparams.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <test/data/kep32_texts.h>
#include <test/util/rpc_error.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <univalue.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const CPubKey G{ParseHex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
const CPubKey G2{ParseHex("02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5")};

/** Regtest selected for the address and key texts; the main network again afterwards. */
class OutputScriptRegtest : public ::testing::Test
{
protected:
    void SetUp() override { SelectChainParams(ChainType::REGTEST); }
    void TearDown() override { SelectChainParams(ChainType::MAIN); }
};

TEST(OutputScriptCommands, TableHoldsTheFourUtilCommandsInOrder)
{
    std::vector<std::string> names;
    for (const CRPCCommand& command : OutputScriptRPCCommands()) {
        names.push_back(command.name);
        EXPECT_EQ(command.category, "util") << command.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"validateaddress", "createmultisig", "deriveaddresses", "getdescriptorinfo"}));

    CRPCTable table;
    AppendOutputScriptCommands(table);
    const std::string listing{table.helpText("", JSONRPCRequest{})};
    const size_t section{listing.find("== Util ==\n")};
    ASSERT_NE(section, std::string::npos);
    EXPECT_EQ(listing.substr(section, listing.find("\n\n", section) - section),
              "== Util ==\n"
              "createmultisig nrequired [\"key\",...] ( \"address_type\" )\n"
              "deriveaddresses \"descriptor\" ( range )\n"
              "getdescriptorinfo \"descriptor\"\n"
              "validateaddress \"address\"");
}

TEST_F(OutputScriptRegtest, ValidateAddressRefusesADecoderWhoseValidityAndErrorDisagree)
{
    const CTxDestination valid{WitnessV0KeyHash{G}};
    struct Case {
        CTxDestination dest;
        std::string error;
    };
    for (const Case& c : {Case{valid, "Invalid Bech32 checksum"}, Case{CNoDestination{}, ""}, Case{PubKeyDestination{G}, ""}}) {
        try {
            ValidateAddressResult(c.dest, c.error, {});
            ADD_FAILURE() << "no check error for destination kind " << c.dest.index();
        } catch (const NonFatalCheckError& e) {
            EXPECT_NE(std::string{e.what()}.find("isValid == error_msg.empty()"), std::string::npos) << e.what();
        }
    }

    // Agreeing answers: the decoder's positions in its order, then its text; the address re-encoded.
    EXPECT_EQ(ValidateAddressResult(CNoDestination{}, "Invalid Bech32 checksum", {7, 2}).Write(),
              R"({"isvalid":false,"error_locations":[7,2],"error":"Invalid Bech32 checksum"})");
    EXPECT_EQ(ValidateAddressResult(valid, "", {}).Write(),
              R"({"isvalid":true,"address":"ztrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kwwjp8g","scriptPubKey":"0014751e76e8199196d454941c45d1b3a323f1433bd6",)"
              R"("isscript":false,"iswitness":true,"witness_version":0,"witness_program":"751e76e8199196d454941c45d1b3a323f1433bd6"})");
}

/**
 * A descriptor whose expansion at each position gives the scripts of `scripts_at` (nothing when it
 * returns none, a failure when it returns an empty optional) and records what the loop handed it.
 */
class RecordingDescriptor final : public Descriptor
{
public:
    std::function<std::optional<std::vector<CScript>>(int)> scripts_at;
    mutable std::vector<int> positions;
    mutable bool every_out_was_empty{true};
    mutable bool every_cache_was_null{true};
    mutable std::set<const SigningProvider*> key_providers;

    bool IsRange() const override { return true; }
    bool IsSolvable() const override { return true; }
    std::string ToString(bool) const override { return "recording"; }
    bool IsSingleType() const override { return false; }
    bool HavePrivateKeys(const SigningProvider&) const override { return false; }
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    bool ToNormalizedString(const SigningProvider&, std::string&, const DescriptorCache*) const override { return false; }
    bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                DescriptorCache* write_cache) const override
    {
        positions.push_back(pos);
        key_providers.insert(&provider);
        every_out_was_empty &= out.scripts.empty() && out.pubkeys.empty();
        every_cache_was_null &= write_cache == nullptr;
        const std::optional<std::vector<CScript>> scripts{scripts_at(pos)};
        if (!scripts) return false;
        // What a real expansion leaves for signing; a reused provider would show it at the next position.
        out.pubkeys.emplace(G.GetID(), G);
        output_scripts = *scripts;
        return true;
    }
    bool ExpandFromCache(int, const DescriptorCache&, std::vector<CScript>&, FlatSigningProvider&) const override { return false; }
    void ExpandPrivate(int, const SigningProvider&, FlatSigningProvider&) const override {}
    std::optional<OutputType> GetOutputType() const override { return std::nullopt; }
    std::optional<int64_t> ScriptSize() const override { return std::nullopt; }
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return std::nullopt; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return std::nullopt; }
    void GetPubKeys(std::set<CPubKey>&, std::set<CExtPubKey>&) const override {}
    std::vector<std::string> Warnings() const override { return {}; }
    uint32_t GetMaxKeyExpr() const override { return 0; }
    size_t GetKeyCount() const override { return 0; }
};

CScript KeyHashScript(const CPubKey& key) { return GetScriptForDestination(PKHash{key}); }
CScript BareKeyScript(const CPubKey& key) { return GetScriptForDestination(PubKeyDestination{key}); }

TEST_F(OutputScriptRegtest, DeriveExpandsEveryPositionAfreshIntoItsOwnProvider)
{
    RecordingDescriptor descriptor;
    descriptor.scripts_at = [](int pos) { return std::vector<CScript>{KeyHashScript(pos % 2 ? G2 : G)}; };
    const FlatSigningProvider key_provider;
    const UniValue addresses{DeriveDescriptorAddresses(descriptor, 5, 8, key_provider)};
    EXPECT_EQ(descriptor.positions, (std::vector<int>{5, 6, 7, 8}));
    EXPECT_TRUE(descriptor.every_out_was_empty);
    EXPECT_TRUE(descriptor.every_cache_was_null);
    EXPECT_EQ(descriptor.key_providers, (std::set<const SigningProvider*>{&key_provider}));
    const std::string g2{EncodeDestination(PKHash{G2})};
    const std::string g{EncodeDestination(PKHash{G})};
    EXPECT_EQ(addresses.Write(), "[\"" + g2 + "\",\"" + g + "\",\"" + g2 + "\",\"" + g + "\"]");
}

TEST_F(OutputScriptRegtest, DeriveSkipsABareKeyOnlyBesideOtherScriptsAndFailsWhole)
{
    const CScript multisig{GetScriptForMultisig(1, {G, G2})};
    const std::string g{EncodeDestination(PKHash{G})};
    struct Case {
        const char* name;
        std::function<std::optional<std::vector<CScript>>(int)> scripts_at;
        std::string expected;
    };
    const Case cases[]{
        {"bare key beside a key hash", [&](int) { return std::vector<CScript>{BareKeyScript(G), KeyHashScript(G)}; }, "[\"" + g + "\",\"" + g + "\"]"},
        {"bare key alone", [&](int) { return std::vector<CScript>{BareKeyScript(G)}; }, "-5: Descriptor does not have a corresponding address"},
        {"multisig beside a key hash", [&](int) { return std::vector<CScript>{KeyHashScript(G), multisig}; },
         "-5: Descriptor does not have a corresponding address"},
        {"no script at any position", [](int) { return std::vector<CScript>{}; }, "-1: Unexpected empty result"},
        // The first positions had addresses; the request still answers only the failure.
        {"expansion fails at the last position", [&](int pos) -> std::optional<std::vector<CScript>> {
             if (pos == 1) return std::nullopt;
             return std::vector<CScript>{KeyHashScript(G)};
         },
         "-5: Cannot derive script without private keys"},
    };
    for (const Case& c : cases) {
        RecordingDescriptor descriptor;
        descriptor.scripts_at = c.scripts_at;
        std::string outcome;
        const std::string error{RPCErrorText([&] { outcome = DeriveDescriptorAddresses(descriptor, 0, 1, FlatSigningProvider{}).Write(); })};
        EXPECT_EQ(error == "no error" ? outcome : error, c.expected) << c.name;
    }
}

/** Runs the group's command as dispatch does, with positional parameters. */
UniValue Call(const std::string& method, const UniValue& params)
{
    for (const CRPCCommand& command : OutputScriptRPCCommands()) {
        if (command.name != method) continue;
        JSONRPCRequest request;
        request.method = method;
        request.params = params;
        UniValue result;
        command.handler(request, result, /*last_handler=*/true);
        return result;
    }
    throw std::runtime_error{"no command " + method};
}

UniValue Params(const std::string& descriptor, const std::string& range_json)
{
    UniValue params{UniValue::VARR};
    params.PushBack(descriptor);
    UniValue range;
    if (!range.Read(range_json)) throw std::runtime_error{"bad range " + range_json};
    params.PushBack(range);
    return params;
}

TEST_F(OutputScriptRegtest, DeriveAddressesServesTheLargestRangeWhole)
{
    // The command accepts a million positions: below a public key a hardened step then fails at
    // the first one, while one position more is refused before any expansion.
    SelectChainParams(ChainType::MAIN);
    const CExtPubKey master{DecodeExtPubKey(KEP32_TEXTS[6].ext_pub)};
    SelectChainParams(ChainType::REGTEST);
    UniValue describe{UniValue::VARR};
    describe.PushBack("wpkh(" + EncodeExtPubKey(master) + "/0h/*)");
    const std::string hardened{Call("getdescriptorinfo", describe)["descriptor"].GetStr()};
    EXPECT_EQ(RPCErrorText([&] { Call("deriveaddresses", Params(hardened, "[0,999999]")); }), "-5: Cannot derive script without private keys");
    EXPECT_EQ(RPCErrorText([&] { Call("deriveaddresses", Params(hardened, "[0,1000000]")); }), "-8: Range is too large");

    // A real extended key costs about 0.1 ms a position; the loop itself is what is counted here.
    RecordingDescriptor descriptor;
    const std::vector<CScript> p2wpkh{GetScriptForDestination(WitnessV0KeyHash{G})};
    descriptor.scripts_at = [&](int) { return p2wpkh; };
    EXPECT_EQ(DeriveDescriptorAddresses(descriptor, 0, 999999, FlatSigningProvider{}).Size(), 1000000u);
    EXPECT_EQ(descriptor.positions.back(), 999999);
}

} // namespace
