// The pad blob commands and the per-transaction commitment builder through the command table's
// dispatch, on a pad store in a temporary directory: export and import of a 158-byte blob (34-byte
// pad and ciphertext, no description) with an empty pending-pin tracker, where the import's synced
// rewrite of the pad store file dominates, and buildipfspertxcommit on the pad path, which only reads.
#include <rpc/ipfs.h>

#include <ipfscid.h>
#include <ipfspadstore.h>
#include <ipfspintracker.h>
#include <otp.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <test/util/file_helpers.h>
#include <uint256.h>
#include <univalue.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
constexpr const char* kCid{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
const std::string kHeldTxid(64, '1');
const std::string kImportedTxid(64, '2');

/** One pad held, the blob of another ready to import, the group registered and warm-up over. */
struct PadStoreWithBlob {
    TempDir dir;
    std::string held_pad_id;
    std::string blob;

    PadStoreWithBlob()
    {
        OpenIPFSPadStore(dir.path());
        OpenIPFSPinTracker(dir.path(), DEFAULT_IPFS_PIN_TRACKER_MAX);
        const std::vector<std::string> names{g_rpc_table.commandNames()};
        if (std::find(names.begin(), names.end(), "exportipfspad") == names.end()) RegisterIPFSRPCCommands(g_rpc_table);
        if (RPCWarmupActive(nullptr)) EndRPCWarmup();
        held_pad_id = Dispatch("buildipfspertxcommit", "[\"" + kHeldTxid + "\", \"" + kCid + "\"]")["pad_id"].GetStr();
        Dispatch("buildipfspertxcommit", "[\"" + kImportedTxid + "\", \"" + kCid + "\"]");
        blob = Dispatch("exportipfspad", "[\"" + kImportedTxid + "\"]")["blob"].GetStr();
        GetIPFSPadStore()->Erase(*uint256::FromHex(kImportedTxid));
    }

    static UniValue Dispatch(const std::string& method, const std::string& params)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params.Read(params);
        return g_rpc_table.dispatch(request);
    }
};

PadStoreWithBlob& Store()
{
    static PadStoreWithBlob store;
    return store;
}

void IPFSRPCExportPad(benchmark::State& state)
{
    Store();
    JSONRPCRequest request;
    request.method = "exportipfspad";
    request.params.Read("[\"" + kHeldTxid + "\"]");
    for (auto _ : state) benchmark::DoNotOptimize(g_rpc_table.dispatch(request));
}

void IPFSRPCImportPad(benchmark::State& state)
{
    const PadStoreWithBlob& store{Store()};
    if (store.blob.size() != 2 * 158) state.SkipWithError("blob not 158 bytes");
    JSONRPCRequest request;
    request.method = "importipfspad";
    request.params.Read("[\"" + store.blob + "\"]");
    const uint256 imported{*uint256::FromHex(kImportedTxid)};
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_rpc_table.dispatch(request));
        state.PauseTiming();
        GetIPFSPadStore()->Erase(imported);
        state.ResumeTiming();
    }
}

void IPFSRPCPerTxCommitPadPath(benchmark::State& state)
{
    const PadStoreWithBlob& store{Store()};
    JSONRPCRequest request;
    request.method = "buildipfspertxcommit";
    request.params.Read("[\"" + kHeldTxid + "\", \"\", \"" + store.held_pad_id + "\"]");
    for (auto _ : state) benchmark::DoNotOptimize(g_rpc_table.dispatch(request));
}
} // namespace

BENCHMARK(IPFSRPCExportPad)->Unit(benchmark::kMicrosecond);
BENCHMARK(IPFSRPCImportPad)->Unit(benchmark::kMicrosecond);
BENCHMARK(IPFSRPCPerTxCommitPadPath)->Unit(benchmark::kMicrosecond);
