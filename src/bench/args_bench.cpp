/*
 * Times reading option values and parsing a 20-word command line against a registry of about 200
 * options. Each row fills a registry of its own before its timed loop, so registration is not
 * measured.
 */
#include <common/args.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

/** A registry of node size: 200 options, a per-network one, values in every source. */
void FillRegistry(ArgsManager& args)
{
    for (int i{0}; i < 200; ++i) args.AddArg("-option" + std::to_string(i) + "=<n>", "Help text", ANY_VALUE, static_cast<OptionsCategory>(i % 15));
    args.AddArg("-port=<port>", "Port", ANY_VALUE | PER_NETWORK, CAT_CONNECTION);
    args.WithSettingsStore([](common::SettingsStore& store) {
        // Only even-numbered options get a config value, so -option100, which the lookup row
        // reads, has one.
        for (int i{0}; i < 200; i += 2) store.config_sections[""]["option" + std::to_string(i)] = {UniValue{"1"}};
        store.config_sections["regtest"]["port"] = {UniValue{"18444"}};
        store.rw_settings["option7"] = UniValue{"0"};
    });
    // The port value sits under regtest alone, so this section must be selected before -port is
    // looked up.
    args.SelectNetworkSection("regtest");
}

} // namespace

static void ArgsLookupFlag(benchmark::State& state)
{
    ArgsManager args;
    FillRegistry(args);
    for (auto _ : state) {
        benchmark::DoNotOptimize(args.GetOptionBoolOr("-option100", false));
        benchmark::DoNotOptimize(args.GetOptionIntOr("-port", 0));
    }
}
BENCHMARK(ArgsLookupFlag);

static void ArgsParseCommandLine(benchmark::State& state)
{
    ArgsManager args;
    FillRegistry(args);
    std::vector<std::string> words{"prog"};
    // The highest name is 19 * 9 = 171, below 200, so every word names a registered option.
    for (int i{0}; i < 20; ++i) words.push_back("-option" + std::to_string(i * 9) + "=" + std::to_string(i));
    std::vector<const char*> argv;
    // These pointers refer into words, which must not change from here on.
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::string error;
    for (auto _ : state) {
        benchmark::DoNotOptimize(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error));
    }
}
BENCHMARK(ArgsParseCommandLine);
