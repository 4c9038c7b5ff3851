// The heap that one large listing takes on its way to the client: listtransactions "*" 100000 on
// a wallet of 20,000 confirmed records, wrapped as a JSON-RPC reply and handed to a send buffer
// as the server does it, against the size of its JSON text. The peak is the rise of the process's resident
// high-water mark over the call, after the heap has been trimmed and the mark reset, so it counts
// every page the values and texts touched. A second row writes the text the way a writer without
// sizing does (a buffer grown by doubling, then copied once with the line feed and once more into
// the send buffer) as the yardstick. Linux only: the mark is reset through /proc/self/clear_refs.
#include <bench/confirmed_records_wallet.h>
#include <compat/heap_trim.h>
#include <httprpc.h>
#include <httpserver.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/util/file_helpers.h>
#include <test/wallet/rescan_chain.h>
#include <univalue.h>
#include <wallet/context.h>
#include <wallet/rpc/transactions.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>
#include <event2/buffer.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace wallet;

constexpr int BLOCKS{20};
constexpr int RECORDS{20'000};
constexpr int64_t POOL{1'000};

/** A kibibyte figure of /proc/self/status ("VmRSS", "VmHWM") in bytes; nullopt when unreadable. */
std::optional<double> StatusBytes(const std::string& name)
{
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) * 1024;
    }
    return std::nullopt;
}

/** Resets the resident high-water mark to the current resident size. */
bool ResetResidentPeak()
{
    std::ofstream clear{"/proc/self/clear_refs"};
    clear << "5";
    clear.flush();
    return bool{clear};
}

struct LargeWallet {
    RescanChain rescan_chain;
    TempDir dir;
    WalletContext context;
    std::shared_ptr<CWallet> wallet;

    LargeWallet()
    {
        PrepareListingChain(rescan_chain, context, BLOCKS);
        wallet = MakeConfirmedRecordsWallet(rescan_chain, context, dir.path() / "large", "large", RECORDS, std::byte{0x6d}, 0xdd, POOL);
    }
    ~LargeWallet()
    {
        std::lock_guard lock{context.wallets_mutex};
        context.wallets.clear();
    }

    /** The reply's values as the RPC server hands them to the HTTP layer. */
    UniValue ListAll()
    {
        JSONRPCRequest request;
        request.uri = "/wallet/large";
        request.context = &context;
        request.params.Read(R"(["*", 100000])");
        request.id = UniValue{1};
        return MakeJSONRPCReply(listtransactions().HandleRequest(request), UniValue{}, request.id, JSONRPCDialect::V2);
    }
};

/** The body as the server sends it: entries kept as text named in place, the rest written once into a send buffer. */
size_t WriteSized(UniValue reply)
{
    evbuffer* sent{evbuffer_new()};
    if (!sent) throw std::runtime_error{"no send buffer"};
    std::shared_ptr<const JSONReplyBody> body{MakeJSONReplyBody(std::move(reply))};
    const std::vector<std::string_view>& pieces{body->pieces};
    const size_t size{AddSharedPieces(sent, std::move(body), pieces)};
    benchmark::DoNotOptimize(evbuffer_get_length(sent));
    evbuffer_free(sent);
    return size;
}

/** The yardstick: a doubling buffer, a copy for the line feed and a copy into the send buffer, all while the values live. */
size_t WriteGrowing(UniValue reply)
{
    std::string grown;
    reply.WriteTo(grown);
    const std::string with_line_feed{grown + "\n"};
    const std::string sent{with_line_feed};
    benchmark::DoNotOptimize(sent.data());
    return sent.size();
}

void RpcLargeListingPeak(benchmark::State& state)
{
    const bool sized{state.range(0) == 1};
    LargeWallet large;
    double peak_sum{0}, values_sum{0}, json_bytes{0};
    int64_t calls{0};
    for (auto _ : state) {
        state.PauseTiming();
        TrimHeap();
        const std::optional<double> resident{StatusBytes("VmRSS")};
        if (!ResetResidentPeak() || !resident) {
            state.SkipWithError("no resident high-water mark to reset here");
            break;
        }
        state.ResumeTiming();
        UniValue reply{large.ListAll()};
        state.PauseTiming();
        values_sum += StatusBytes("VmRSS").value_or(0) - *resident;
        state.ResumeTiming();
        json_bytes = double(sized ? WriteSized(std::move(reply)) : WriteGrowing(std::move(reply)));
        state.PauseTiming();
        peak_sum += StatusBytes("VmHWM").value_or(0) - *resident;
        ++calls;
        state.ResumeTiming();
    }
    if (calls == 0) return;
    const double peak{peak_sum / double(calls)};
    state.counters["json_MB"] = json_bytes / 1e6;
    // What the listing's values hold once built: the part of the peak the writer does not decide.
    state.counters["values_MB"] = values_sum / double(calls) / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_x_json"] = peak / json_bytes;
}

} // namespace

BENCHMARK(RpcLargeListingPeak)->ArgName("sized")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
