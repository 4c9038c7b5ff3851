// resolveisoid through the command table's dispatch on the process-wide registry opened on disk in a
// temporary regtest data directory and holding 100,000 LEIs, present identifiers in random order.
// Compare with the bare registry lookup of the same run (ISOIDRegResolve).
#include <bench/isoidreg_fill.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <isoidreg.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/file_helpers.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

namespace {
constexpr uint64_t REGISTERED{100'000};

struct RegistryNode {
    TempDir dir;

    RegistryNode()
    {
        SelectBaseChainParams(ChainType::REGTEST);
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(dir.path()));
        globalArgs.ForgetCachedPaths();
        fs::create_directories(globalArgs.GetNetDataDir());
        InitISOIDRegDB(globalArgs.GetNetDataDir(), false);
        FillBenchRegistry(*GetISOIDRegDB(), REGISTERED);
        RegisterISO20022RPCCommands(g_rpc_table);
        if (RPCWarmupActive(nullptr)) EndRPCWarmup();
    }
};

void ISO20022RPCResolveIsoId(benchmark::State& state)
{
    static RegistryNode node;
    std::mt19937_64 rng{7};
    JSONRPCRequest request;
    request.method = "resolveisoid";
    for (auto _ : state) {
        request.params = UniValue{UniValue::VARR};
        request.params.PushBack(BenchLEINumber(rng() % REGISTERED));
        benchmark::DoNotOptimize(g_rpc_table.dispatch(request));
    }
}
} // namespace

BENCHMARK(ISO20022RPCResolveIsoId)->Unit(benchmark::kMicrosecond);
