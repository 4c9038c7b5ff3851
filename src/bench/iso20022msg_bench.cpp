// The message store on a temporary on-disk database already holding 100,000 records:
// StoreMessage per call (synced, as the store writes), the same entries written unsynced through
// the bare wrapper for comparison, and GetMessage of present records in random order.
#include <iso20022msg.h>

#include <dbwrapper.h>
#include <test/util/file_helpers.h>
#include <tinyformat.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>

namespace {
constexpr int PREFILLED{100'000};
constexpr size_t PREFILL_BATCH_BYTES{16 << 20};

std::string UETRNumber(uint64_t n)
{
    return tinyformat::FormatToString("%08x-%04x-4000-8000-%012x", n & 0xffffffff, (n >> 32) & 0xffff, n);
}

CISO20022Message Record(uint64_t n)
{
    CISO20022Message msg;
    msg.uetr = UETRNumber(n);
    msg.msg_type = 1 + n % 4;
    msg.sender_lei = "ZZZZ00KORVX7QT4M9B78";
    msg.receiver_lei = "ZZZZ00KORVX7QT4M9B78";
    msg.currency = "EUR";
    msg.amount = static_cast<int64_t>(n) * 100;
    msg.ipfs_cid = "bafkqaaa" + std::to_string(n);
    msg.status_details = "booked";
    return msg;
}

/** The entries StoreMessage writes for an unanchored record with both parties. */
void AddEntries(CDBBatch& batch, const CISO20022Message& msg)
{
    using StoreKey = std::pair<uint8_t, std::string>;
    batch.Write(StoreKey{'U', msg.uetr}, msg);
    batch.Write(StoreKey{'S', msg.sender_lei + msg.uetr}, msg.anchor_txid);
    batch.Write(StoreKey{'R', msg.receiver_lei + msg.uetr}, msg.anchor_txid);
    batch.Write(StoreKey{'T', static_cast<char>(msg.msg_type) + msg.uetr}, msg.anchor_txid);
    batch.Write(StoreKey{'A', std::string(8, '\0') + msg.uetr}, msg.anchor_txid);
}

/** One store per process run, filled once in large unsynced batches. */
struct FilledStore {
    TempDir dir;
    std::unique_ptr<CISO20022MsgDB> db;
    uint64_t next{PREFILLED};

    FilledStore() : db{std::make_unique<CISO20022MsgDB>(dir.path() / "iso20022msg", ISO20022MSG_DB_CACHE_SIZE, false)}
    {
        CDBBatch batch{*db};
        for (int n = 0; n < PREFILLED; ++n) {
            AddEntries(batch, Record(n));
            if (batch.ApproximateSize() > PREFILL_BATCH_BYTES) {
                db->WriteBatch(batch);
                batch.Clear();
            }
        }
        db->WriteBatch(batch);
    }
};

FilledStore& TheStore()
{
    static FilledStore store;
    return store;
}

void ISO20022StoreMessageSynced(benchmark::State& state)
{
    FilledStore& store{TheStore()};
    for (auto _ : state) {
        if (!store.db->StoreMessage(Record(store.next++))) state.SkipWithError("store failed");
    }
}

void ISO20022StoreMessageUnsyncedYardstick(benchmark::State& state)
{
    FilledStore& store{TheStore()};
    for (auto _ : state) {
        const CISO20022Message msg{Record(store.next++)};
        benchmark::DoNotOptimize(store.db->Exists(std::pair<uint8_t, std::string>{'U', msg.uetr}));
        CDBBatch batch{*store.db};
        AddEntries(batch, msg);
        store.db->WriteBatch(batch, /*sync=*/false);
    }
}

void ISO20022GetMessage(benchmark::State& state)
{
    FilledStore& store{TheStore()};
    std::mt19937_64 rng{7};
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.db->GetMessage(UETRNumber(rng() % PREFILLED)));
    }
}
} // namespace

BENCHMARK(ISO20022StoreMessageSynced)->Unit(benchmark::kMicrosecond);
BENCHMARK(ISO20022StoreMessageUnsyncedYardstick)->Unit(benchmark::kMicrosecond);
BENCHMARK(ISO20022GetMessage)->Unit(benchmark::kMicrosecond);
