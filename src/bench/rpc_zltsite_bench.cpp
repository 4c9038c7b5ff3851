// The site-index RPCs through the command table's dispatch over 100,000 entries in a temporary index,
// beside a bare walk of the same index: every listing, count and metrics call walks it whole. The
// resolution of a hit writes its event to a temporary file, as the node does.
#include <rpc/zltsite.h>

#include <addresstype.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <ipfscid.h>
#include <key_io.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <util/ocsf_log.h>
#include <zltsiteidx.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_chainman.h>
#include <test/util/test_chain.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {
constexpr uint32_t ENTRIES{100'000};

uint160 OwnerOf(uint32_t n)
{
    std::vector<unsigned char> bytes(20, 0x5a);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
    return uint160{bytes};
}

/** The index installed as at start-up and filled, a regtest chain lent to requests, the group registered. */
struct FilledSiteIndex {
    TempDir dir;
    std::unique_ptr<TestChain> chain;
    std::unique_ptr<LentChainman> lent;

    FilledSiteIndex()
    {
        SelectBaseChainParams(ChainType::REGTEST);
        SelectChainParams(ChainType::REGTEST);
        chain = std::make_unique<TestChain>();
        lent = std::make_unique<LentChainman>(chain->chainman());
        OpenZltSiteIndex(dir.path());
        const std::vector<unsigned char> cid{ParseCidText("QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG")->bytes};
        for (uint32_t n = 0; n < ENTRIES; ++n) {
            CZltSiteRecord record;
            record.owner = OwnerOf(n);
            std::vector<unsigned char> txid(32, 0x33);
            for (int i = 0; i < 4; ++i) txid[i] = static_cast<unsigned char>(n >> (8 * i));
            record.txid = uint256{txid};
            // Heights in a scrambled order, so the listing has something to sort.
            record.height = static_cast<int32_t>((uint64_t{n} * 2'654'435'761u) % 800'000);
            record.timestamp = 1'700'000'000 + record.height;
            record.cid = cid;
            record.variant = static_cast<uint8_t>(1 + n % 4);
            GetZltSiteDB()->PutIfNewer(record.owner, record);
        }
        // One walk first, so every row meets the same warm store rather than the first paying for it.
        GetZltSiteDB()->ForEach([](const uint160&, const CZltSiteRecord&) { return true; });
        ocsf::SetSink(std::make_shared<ocsf::FileSink>(dir.path() / "events.jsonl"));
        RegisterZltSiteRPCCommands(g_rpc_table);
        if (RPCWarmupActive(nullptr)) EndRPCWarmup();
    }
};

FilledSiteIndex& Index()
{
    static FilledSiteIndex index;
    return index;
}

void Dispatch(benchmark::State& state, const char* method, const std::string& params)
{
    JSONRPCRequest request;
    request.method = method;
    request.params.Read(params);
    request.context = Index().lent->Context();
    for (auto _ : state) benchmark::DoNotOptimize(g_rpc_table.dispatch(request));
}

void ZltSiteBareWalk(benchmark::State& state)
{
    Index();
    for (auto _ : state) {
        uint64_t count{0};
        GetZltSiteDB()->ForEach([&](const uint160&, const CZltSiteRecord&) {
            ++count;
            return true;
        });
        if (count != ENTRIES) state.SkipWithError("walk short");
    }
}

void ZltSiteRPCList50(benchmark::State& state) { Dispatch(state, "listzltsites", "[50]"); }
void ZltSiteRPCStats(benchmark::State& state) { Dispatch(state, "getzltsitestats", "[]"); }
void ZltSiteRPCMetrics(benchmark::State& state) { Dispatch(state, "getmetrics", "[]"); }
void ZltSiteRPCResolveHit(benchmark::State& state)
{
    Index();
    Dispatch(state, "resolvezltsite", "[\"" + EncodeDestination(PKHash{OwnerOf(4'000)}) + "\"]");
}
} // namespace

BENCHMARK(ZltSiteBareWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(ZltSiteRPCList50)->Unit(benchmark::kMillisecond);
BENCHMARK(ZltSiteRPCStats)->Unit(benchmark::kMillisecond);
BENCHMARK(ZltSiteRPCMetrics)->Unit(benchmark::kMillisecond);
BENCHMARK(ZltSiteRPCResolveHit)->Unit(benchmark::kMicrosecond);
