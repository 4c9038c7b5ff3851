// Output script classification per kind, script-to-address and address-to-destination, the
// Base58Check codec on an extended-key payload, and the bech32 error locator on a worst-case string.
#include <addresstype.h>
#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <key_io.h>
#include <script/solver.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

CScript ScriptFrom(Bytes bytes) { return CScript(bytes.data(), bytes.data() + bytes.size()); }

// Builds head, then n copies of fill, then tail. head is taken by value, so callers can pass a
// literal that is then extended in place. For the PUBKEYHASH script below this gives 3 + 20 + 2 =
// 25 bytes.
Bytes Join(Bytes head, size_t n, unsigned char fill, const Bytes& tail = {})
{
    head.insert(head.end(), n, fill);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// kind must be 0 to 10, as the lookup has no bounds check. The callers cast the same number to
// OutputScriptKind for the label, so the order of this list must follow that enum. The list is
// built on the first call and lives on, so the returned reference stays valid.
const CScript& ScriptOfKind(int kind)
{
    static const std::vector<CScript> scripts = [] {
        // The key carries its own push opcode: 0x21 pushes 33 bytes, the 0x02 prefix and 32 more.
        // Three copies can therefore be appended to the script as they are.
        const Bytes key = Join({0x21, 0x02}, 32, 1);
        Bytes multisig{0x52};
        for (int i = 0; i < 3; ++i) multisig.insert(multisig.end(), key.begin(), key.end());
        // Closes a 2-of-3 script: 0x52 is OP_2, 0x53 OP_3 and 0xae OP_CHECKMULTISIG, 1 + 3 * 34 +
        // 2 = 105 bytes in all.
        multisig.insert(multisig.end(), {0x53, 0xae});
        return std::vector<CScript>{
            ScriptFrom(Join({0x6a, 0xac}, 0, 0)),                    // NONSTANDARD
            ScriptFrom({0x51, 0x02, 0x4e, 0x73}),                    // ANCHOR
            ScriptFrom(Join({0x21, 0x02}, 32, 1, {0xac})),           // PUBKEY
            ScriptFrom(Join({0x76, 0xa9, 0x14}, 20, 2, {0x88, 0xac})), // PUBKEYHASH
            ScriptFrom(Join({0xa9, 0x14}, 20, 3, {0x87})),           // SCRIPTHASH
            ScriptFrom(multisig),                                    // MULTISIG
            ScriptFrom(Join({0x6a, 0x28}, 40, 4)),                   // NULLDATA
            ScriptFrom(Join({0x00, 0x20}, 32, 5)),                   // WITNESS_V0_SCRIPTHASH
            ScriptFrom(Join({0x00, 0x14}, 20, 6)),                   // WITNESS_V0_KEYHASH
            ScriptFrom(Join({0x51, 0x20}, 32, 7)),                   // WITNESS_V1_TAPROOT
            ScriptFrom(Join({0x52, 0x10}, 16, 8)),                   // WITNESS_UNKNOWN
        };
    }();
    return scripts[kind];
}

void ClassifyOutputScriptBench(benchmark::State& state)
{
    const CScript& script = ScriptOfKind(static_cast<int>(state.range(0)));
    std::vector<std::vector<unsigned char>> solutions;
    state.SetLabel(OutputScriptKindName(static_cast<OutputScriptKind>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(ClassifyOutputScript(script, solutions));
}
// DenseRange includes both ends, so this runs all eleven scripts.
BENCHMARK(ClassifyOutputScriptBench)->DenseRange(0, 10);

void ExtractAndEncodeDestination(benchmark::State& state)
{
    // The address prefixes come from the selected chain, so it must be set before anything is
    // encoded.
    SelectChainParams(ChainType::MAIN);
    const CScript& script = ScriptOfKind(static_cast<int>(state.range(0)));
    state.SetLabel(OutputScriptKindName(static_cast<OutputScriptKind>(state.range(0))));
    for (auto _ : state) {
        CTxDestination dest;
        ExtractDestination(script, dest);
        benchmark::DoNotOptimize(EncodeDestination(dest));
    }
}
// PUBKEYHASH, WITNESS_V0_KEYHASH and WITNESS_V1_TAPROOT: one address each in base58, bech32 and
// bech32m.
BENCHMARK(ExtractAndEncodeDestination)->Arg(3)->Arg(8)->Arg(9);

void DecodeDestinationBench(benchmark::State& state)
{
    SelectChainParams(ChainType::MAIN);
    CTxDestination dest;
    ExtractDestination(ScriptOfKind(state.range(0) ? 3 : 8), dest);
    const std::string text = EncodeDestination(dest);
    state.SetLabel(state.range(0) ? "base58" : "bech32");
    for (auto _ : state) benchmark::DoNotOptimize(DecodeDestination(text));
}
BENCHMARK(DecodeDestinationBench)->Arg(0)->Arg(1);

void Base58CheckExtKeyPayload(benchmark::State& state)
{
    // 4 + 74 = 78 bytes, exactly the maximum length given to DecodeBase58Check below; a longer
    // payload would be rejected there.
    const Bytes payload = Join({0x04, 0x88, 0xb2, 0x1e}, 74, 0x5a);
    const std::string text = EncodeBase58Check(payload);
    Bytes out;
    if (state.range(0) == 0) {
        state.SetLabel("encode");
        for (auto _ : state) benchmark::DoNotOptimize(EncodeBase58Check(payload));
    } else {
        state.SetLabel("decode");
        for (auto _ : state) benchmark::DoNotOptimize(DecodeBase58Check(text, out, 78));
    }
}
BENCHMARK(Base58CheckExtKeyPayload)->Arg(0)->Arg(1);

void Bech32LocateTwoErrors(benchmark::State& state)
{
    // Fills the 90 characters a bech32 string may have: 3 for "zt" and the separator, 81 values, 6
    // for the checksum.
    std::vector<uint8_t> values(90 - 3 - 6);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i % 32);
    std::string text = bech32::Encode(bech32::Encoding::BECH32M, "zt", values);
    // Picking 'p' when the character is already 'q' makes sure that it really changes. Indexes 10
    // and 70 both fall among the values, which take up indexes 3 to 83, so neither the prefix nor
    // the checksum is touched.
    text[10] = text[10] == 'q' ? 'p' : 'q';
    text[70] = text[70] == 'q' ? 'p' : 'q';
    for (auto _ : state) benchmark::DoNotOptimize(bech32::LocateErrors(text));
}
BENCHMARK(Bech32LocateTwoErrors);

} // namespace
