// IsBanned of an address against 1,000 bans: the whole list is walked for an address no ban
// covers, as for most inbound peers, so the row shows the linear cost per call.
#include <banman.h>

#include <addrdb.h>
#include <net_types.h>
#include <netbase.h>
#include <util/fs.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

void BanManIsBanned1000(benchmark::State& state)
{
    const fs::path dir{std::filesystem::temp_directory_path() / ("zeltar_bench_banman_" + std::to_string(::getpid()))};
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Written as one file and loaded, rather than 1,000 bans each rewriting the list.
    const int64_t now{GetTimeSeconds()};
    banmap_t bans;
    for (int i{0}; i < 1000; ++i) {
        CBanEntry entry{now};
        entry.m_ban_until = now + 86'400;
        bans.emplace(LookupSubNet("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24"), entry);
    }
    CBanDB{dir / "banlist"}.Write(bans);
    {
        BanMan banman{dir / "banlist", nullptr, 86'400};
        const CNetAddr outside{*LookupHost("192.0.2.1", /*allow_lookup=*/false)};
        for (auto _ : state) benchmark::DoNotOptimize(banman.IsBanned(outside));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BanManIsBanned1000)->Unit(benchmark::kMicrosecond);

} // namespace
