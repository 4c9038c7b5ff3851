// Miniscript text and script form at sizes an untrusted descriptor or script can reach: an and_v
// chain of 50,000 and 100,000 levels parsed, printed, encoded and decoded (the doubled chain must
// cost about double), and a tapscript thresh() over 999 extended keys, whose parse runs the
// duplicate-key check, against the floor of reading and deriving those 999 keys once each.
#include <bench/cpu_ratio.h>
#include <bench/signing_context.h>
#include <bench/xpub_texts.h>
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor_key_contexts.h>
#include <script/descriptor_key_parser.h>
#include <script/miniscript_decoder.h>
#include <script/miniscript_parser.h>

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

namespace {

using miniscript::MiniscriptContext;
constexpr MiniscriptContext TAP{MiniscriptContext::TAPSCRIPT};
const CPubKey& ChainKey()
{
    static const CPubKey key = [] {
        EnsureSigningContext();
        std::array<unsigned char, 32> secret;
        secret.fill(0x01);
        CKey priv;
        priv.Set(secret.begin(), secret.end(), true);
        return priv.GetPubKey();
    }();
    return key;
}

/** and_v(v:1, ... and_v(v:1,pk(K)) ...) with levels and_v nodes, in tapscript. */
std::string ChainText(size_t levels)
{
    std::string text;
    text.reserve(levels * 11 + 80);
    for (size_t i = 0; i < levels; ++i) text += "and_v(v:1,";
    const std::string hex{HexEncode(ChainKey())};
    text += "pk(" + hex.substr(2) + ")";
    text.append(levels, ')');
    return text;
}

/** One parse with its key context; the tree and keys live as long as this. */
struct ChainParse {
    explicit ChainParse(const std::string& text) : parser{&out, nullptr, TAP, counter}, node{miniscript::internal::Parse(std::span<const char>{text}, parser)} {}
    FlatSigningProvider out;
    uint32_t counter{0};
    KeyParser parser;
    std::optional<miniscript::Node<uint32_t>> node;
};

/** Records the row under op/levels and, for the longer chain, the ratio to the shorter one. */
void FinishChainRow(benchmark::State& state, CpuRowTimer& timer, const std::string& op)
{
    const auto levels{static_cast<size_t>(state.range(0))};
    timer.Finish(op + "/" + std::to_string(levels), 1);
    const double half{BestNsPerItem(op + "/" + std::to_string(levels / 2))};
    if (half > 0) state.counters["x_half"] = BestNsPerItem(op + "/" + std::to_string(levels)) / half;
}

void MiniscriptTextParseChain(benchmark::State& state)
{
    const std::string text{ChainText(static_cast<size_t>(state.range(0)))};
    ChainParse{text};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        const ChainParse parsed{text};
        benchmark::DoNotOptimize(parsed.node.has_value());
    }
    FinishChainRow(state, timer, "parse");
}
BENCHMARK(MiniscriptTextParseChain)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

void MiniscriptTextPrintChain(benchmark::State& state)
{
    const ChainParse parsed{ChainText(static_cast<size_t>(state.range(0)))};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        bool has_priv_key{false};
        benchmark::DoNotOptimize(parsed.node->ToString(parsed.parser, has_priv_key));
    }
    FinishChainRow(state, timer, "print");
}
BENCHMARK(MiniscriptTextPrintChain)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

void MiniscriptScriptEncodeChain(benchmark::State& state)
{
    const ChainParse parsed{ChainText(static_cast<size_t>(state.range(0)))};
    const std::vector<CPubKey> keys{ChainKey()};
    const ScriptMaker maker{keys, TAP};
    CpuRowTimer timer{state};
    for (auto _ : state) benchmark::DoNotOptimize(parsed.node->ToScript(maker));
    FinishChainRow(state, timer, "encode");
}
BENCHMARK(MiniscriptScriptEncodeChain)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

void MiniscriptScriptDecodeChain(benchmark::State& state)
{
    const ChainParse parsed{ChainText(static_cast<size_t>(state.range(0)))};
    const std::vector<CPubKey> keys{ChainKey()};
    const CScript script{parsed.node->ToScript(ScriptMaker{keys, TAP})};
    const FlatSigningProvider no_keys;
    CpuRowTimer timer{state};
    for (auto _ : state) {
        uint32_t counter{0};
        const KeyParser reader{nullptr, &no_keys, TAP, counter};
        benchmark::DoNotOptimize(miniscript::NodeFromScript(script, reader).has_value());
    }
    FinishChainRow(state, timer, "decode");
}
BENCHMARK(MiniscriptScriptDecodeChain)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

/** 999 distinct ranged key texts (xpub, then /0/ and the range star) of the main chain. */
const std::vector<std::string>& RangedKeyTexts()
{
    static const std::vector<std::string> texts{MainChainXpubTexts(0x17, 999, "/0/*")};
    return texts;
}

// The floor registers first, so the thresh row of the same run finds it.
void MiniscriptKeyFloor999(benchmark::State& state)
{
    const auto& texts{RangedKeyTexts()};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        FlatSigningProvider out;
        uint32_t counter{0};
        for (const std::string& text : texts) {
            std::string error;
            const auto keys{ParseKeyExpression(counter, text, ParseScriptContext::P2TR, out, error)};
            FlatSigningProvider scratch;
            benchmark::DoNotOptimize(keys.at(0)->GetPubKey(0, out, scratch));
        }
    }
    timer.Finish("keys", 999);
}
BENCHMARK(MiniscriptKeyFloor999)->Unit(benchmark::kMillisecond);

void MiniscriptTextParseThresh999(benchmark::State& state)
{
    const auto& texts{RangedKeyTexts()};
    std::string text{"thresh(1"};
    for (size_t i = 0; i < texts.size(); ++i) text += (i == 0 ? ",pk(" : ",s:pk(") + texts[i] + ")";
    text += ")";
    CpuRowTimer timer{state};
    for (auto _ : state) {
        const ChainParse parsed{text};
        if (!parsed.node || !parsed.node->NoDuplicateKeys()) state.SkipWithError("thresh did not parse clear of duplicates");
    }
    const double best{timer.Finish("thresh", 999)};
    if (const double floor{BestNsPerItem("keys")}; floor > 0) state.counters["x_keys"] = best / floor;
}
BENCHMARK(MiniscriptTextParseThresh999)->Unit(benchmark::kMillisecond);

} // namespace
