// Parsing descriptors of untrusted size, as RPCs do: a tapscript multi_a() over hundreds of extended
// keys and a tree of 1,024 leaves, per key, beside decoding one extended-key text, which every key
// of these descriptors pays. Time per key must not grow with the size of the text.
#include <bench/cpu_ratio.h>
#include <bench/xpub_texts.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

namespace {

/** 999 distinct extended public key texts of the main chain. */
const std::vector<std::string>& XpubTexts()
{
    static const std::vector<std::string> texts{MainChainXpubTexts(0x42, 999)};
    return texts;
}

std::string MultiADescriptor(size_t keys)
{
    std::string text = "tr(" + XpubTexts()[0] + ",multi_a(1";
    for (size_t i = 0; i < keys; ++i) text += "," + XpubTexts()[i] + "/0/*";
    return text + "))";
}

/** A balanced tree of 2^depth pk() leaves. */
std::string Tree(int depth, size_t& next)
{
    if (depth == 0) return "pk(" + XpubTexts()[next++ % XpubTexts().size()] + "/0/*)";
    const std::string left = Tree(depth - 1, next);
    return "{" + left + "," + Tree(depth - 1, next) + "}";
}

void ParseEach(benchmark::State& state, const std::string& text, size_t keys, const std::string& key)
{
    CpuRowTimer timer{state};
    for (auto _ : state) {
        FlatSigningProvider out;
        std::string error;
        benchmark::DoNotOptimize(ParseDescriptor(text, out, error));
    }
    const double best = timer.Finish(key, static_cast<double>(keys));
    state.counters["us_per_key"] = best / 1000;
    if (const double decode = BestNsPerItem("decode"); decode > 0) state.counters["x_decode"] = best / decode;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys));
}

// The floor registers first, so the parse rows of the same run find it.
void DescriptorDecodeExtPubKey(benchmark::State& state)
{
    const auto& texts = XpubTexts();
    CpuRowTimer timer{state};
    for (auto _ : state) {
        for (const auto& text : texts) benchmark::DoNotOptimize(DecodeExtPubKey(text));
    }
    timer.Finish("decode", static_cast<double>(texts.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(DescriptorDecodeExtPubKey);

void DescriptorParseMultiA(benchmark::State& state)
{
    const size_t keys = static_cast<size_t>(state.range(0));
    ParseEach(state, MultiADescriptor(keys), keys + 1, "multi_a/" + std::to_string(keys));
    const double smallest = BestNsPerItem("multi_a/250");
    if (smallest > 0) state.counters["x_smallest"] = BestNsPerItem("multi_a/" + std::to_string(keys)) / smallest;
}
BENCHMARK(DescriptorParseMultiA)->Arg(250)->Arg(500)->Arg(999)->Unit(benchmark::kMillisecond);

void DescriptorParseTree1024(benchmark::State& state)
{
    size_t next = 0;
    const std::string text = "tr(" + XpubTexts()[0] + "," + Tree(10, next) + ")";
    ParseEach(state, text, 1025, "tree");
}
BENCHMARK(DescriptorParseTree1024)->Unit(benchmark::kMillisecond);

} // namespace
