// The address file on a populated manager of 25,000 entries (20,000 new, 5,000 tried): writing it
// durably with DumpPeersFile and loading it back with LoadAddrman, placement restored slot by slot.
#include <addrdb.h>
#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <netgroup.h>
#include <test/util/file_helpers.h>
#include <init/node_options.h>
#include <util/chaintype.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Read once at start-up; the entry and Good times below are offsets from this one value.
const int64_t NOW{GetTimeSeconds()};

CNetAddr Ipv4(uint32_t ip) { return CNetAddr{in_addr{htonl(ip)}}; }

/** A data directory holding a "peers.dat" of 25,000 entries, and the registry that names it. */
struct PeersFile {
    TempDir dir;
    ArgsManager args;
    NetGroupManager netgroup{{}, {}};
    std::unique_ptr<AddrMan> addrman{std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*check_ratio=*/0)};

    PeersFile()
    {
        SelectChainParams(ChainType::REGTEST);
        fs::create_directories(dir.path() / "regtest");
        RegisterNodeOptions(args, /*can_listen_ipc=*/false, /*total_memory=*/size_t{4} << 30);
        const std::string datadir{"-datadir=" + fs::PathToUtf8String(dir.path())};
        // Holds a pointer into datadir, so that string must outlive the parse.
        const char* argv[]{"bench", "-regtest", datadir.c_str()};
        std::string error;
        if (!args.ParseCommandLine(3, argv, error)) throw std::runtime_error{error};
        args.SelectNetworkSection(ChainTypeName(args.GetSelectedChainType()));
        uint32_t index{0};
        const auto next{[&] {
            const CAddress addr{CService{Ipv4((11U << 24) + index * 257 + 1), 8333}, NODE_NETWORK, NOW - 3600};
            const bool added{addrman->Add({addr}, Ipv4((60U << 24) + (index % 4096) * 65536 + 1))};
            ++index;
            return std::pair{addr, added};
        }};
        // Loops on the table's count, not on attempts, because Add or Good may turn an address
        // down. Tried is filled first; the next loop then tops up the new table, whatever this one
        // left there.
        while (addrman->Count(std::nullopt, false) < 5000) {
            const auto [addr, added]{next()};
            if (added) addrman->Good(addr, NOW - 7200);
        }
        while (addrman->Count(std::nullopt, true) < 20000) next();
        DumpPeersFile(args, *addrman);
    }
};

void BM_DumpPeersFile(benchmark::State& state)
{
    PeersFile file;
    for (auto _ : state) {
        if (!DumpPeersFile(file.args, *file.addrman)) state.SkipWithError("write failed");
    }
}

void BM_LoadAddrman(benchmark::State& state)
{
    PeersFile file;
    for (auto _ : state) {
        auto loaded{LoadAddrman(file.netgroup, file.args)};
        // The null test must come before the dereference. 25,000 is the sum of the constructor's
        // two targets, so changing either means changing it here. The loaded manager is destroyed
        // inside the loop, so its teardown is timed too.
        if (!loaded || (*loaded)->Count() != 25000) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
}

} // namespace

BENCHMARK(BM_DumpPeersFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAddrman)->Unit(benchmark::kMillisecond);
