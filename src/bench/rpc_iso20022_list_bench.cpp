// The ISO 20022 message listing and statistics through the command table's dispatch, beside the
// store's bare full listing in the same run, on a temporary store of 100,000 made-up records.
// Every call scans and sorts the whole store; the handler pages afterwards.
#include <iso20022msg.h>
#include <rpc/iso20022.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <test/util/file_helpers.h>
#include <tinyformat.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {
constexpr const char* kLei{"ZZZZ00KORVX7QT4M9B78"};
constexpr const char* kOtherLei{"5493001KJTIIGC8Y1R12"};
constexpr uint64_t RECORDS{100'000};

/**
 * A made-up record with kLei as sender in one record of fifty and as receiver in another,
 * all statuses, and block times in a scrambled order with a tenth unanchored, so the listings have
 * something to filter and sort.
 */
CISO20022Message ListedRecord(uint64_t n)
{
    CISO20022Message msg;
    msg.uetr = tinyformat::FormatToString("%08x-%04x-4000-8000-%012x", n & 0xffffffff, (n >> 32) & 0xffff, n);
    msg.msg_type = static_cast<uint8_t>(1 + n % 4);
    msg.currency = "EUR";
    msg.amount = static_cast<int64_t>(n) * 100;
    msg.ipfs_cid = "bafkqaaa" + std::to_string(n);
    msg.sender_lei = n % 50 == 0 ? kLei : kOtherLei;
    msg.receiver_lei = n % 50 == 1 ? kLei : kOtherLei;
    msg.status = static_cast<uint8_t>(n % 4);
    if (n % 10 != 0) {
        msg.height = static_cast<int32_t>(n);
        msg.timestamp = 1'700'000'000 + static_cast<int64_t>((n * 2'654'435'761u) % 10'000'000);
    }
    return msg;
}

/** The store as start-up opens it, filled beforehand, with the group registered and warm-up over. */
struct FilledISO20022Store {
    TempDir dir;

    FilledISO20022Store()
    {
        {
            CISO20022MsgDB db{dir.path() / "iso20022msg", ISO20022MSG_DB_CACHE_SIZE, false};
            // Only the records: the listings read nothing else, and one unsynced batch per 16 MiB keeps the fill short.
            CDBBatch batch{db};
            for (uint64_t n = 0; n < RECORDS; ++n) {
                const CISO20022Message msg{ListedRecord(n)};
                batch.Write(std::pair<uint8_t, std::string>{'U', msg.uetr}, msg);
                if (batch.ApproximateSize() > (16 << 20)) {
                    db.WriteBatch(batch);
                    batch.Clear();
                }
            }
            db.WriteBatch(batch, /*sync=*/true);
        }
        InitISO20022MsgDB(dir.path(), false);
        RegisterISO20022RPCCommands(g_rpc_table);
        if (RPCWarmupActive(nullptr)) EndRPCWarmup();
    }
};

FilledISO20022Store& Store()
{
    static FilledISO20022Store store;
    return store;
}

void Dispatch(benchmark::State& state, const char* method, const std::string& params, size_t expected_size)
{
    Store();
    JSONRPCRequest request;
    request.method = method;
    request.params.Read(params);
    for (auto _ : state) {
        const UniValue answer{g_rpc_table.dispatch(request)};
        if (answer.Size() != expected_size) state.SkipWithError("unexpected answer size");
        benchmark::DoNotOptimize(answer);
    }
}

void ISO20022BareListMessages(benchmark::State& state)
{
    Store();
    for (auto _ : state) benchmark::DoNotOptimize(GetISO20022MsgDB()->ListMessages(0, 0));
}

void ISO20022RPCListPage(benchmark::State& state) { Dispatch(state, "listiso20022msgs", R"(["", 0, -1, 50])", 50); }
void ISO20022RPCListLeiPage(benchmark::State& state) { Dispatch(state, "listiso20022msgs", tinyformat::FormatToString(R"(["%s", 0, -1, 50])", kLei), 50); }
void ISO20022RPCStats(benchmark::State& state) { Dispatch(state, "getiso20022stats", "[]", 3); }
} // namespace

BENCHMARK(ISO20022BareListMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(ISO20022RPCListPage)->Unit(benchmark::kMillisecond);
BENCHMARK(ISO20022RPCListLeiPage)->Unit(benchmark::kMillisecond);
BENCHMARK(ISO20022RPCStats)->Unit(benchmark::kMillisecond);
