// The message store on a temporary on-disk database already holding 100,000 records:
// StoreMessage per call (synced, as the store writes), the same entries written unsynced through
// the bare wrapper for comparison, GetMessage of present records in random order, the full
// listing, and the commit of a block whose one commitment links one record (CID map or full scan).
#include <iso20022index.h>
#include <iso20022msg.h>

#include <bench/iso20022_records.h>
#include <dbwrapper.h>
#include <ipfscid.h>
#include <iso1commit.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/file_helpers.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>
#include <random>
#include <string>
#include <utility>

namespace {
using namespace bench_iso20022;

/** One store per process run, filled once in large unsynced batches. */
struct FilledStore {
    TempDir dir;
    std::unique_ptr<CISO20022MsgDB> db;
    uint64_t next{PREFILLED};

    FilledStore() : db{std::make_unique<CISO20022MsgDB>(dir.path() / "iso20022msg", ISO20022MSG_DB_CACHE_SIZE, false)}
    {
        Prefill(*db);
        // Reopened as at start-up, so that the CID map holds the records written behind its back.
        db.reset();
        db = std::make_unique<CISO20022MsgDB>(dir.path() / "iso20022msg", ISO20022MSG_DB_CACHE_SIZE, false);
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

void ISO20022ListAllMessages(benchmark::State& state)
{
    FilledStore& store{TheStore()};
    for (auto _ : state) benchmark::DoNotOptimize(store.db->ListMessages(0, 0));
}

/** Arg 1: the CID's records are found by walking all records instead of through the map. */
void ISO20022CommitBlockLinkingOneRecord(benchmark::State& state)
{
    FilledStore& store{TheStore()};
    std::vector<unsigned char> cid{0x01, 0x55, 0x12, 0x20};
    cid.resize(36, 0x5a);
    CISO20022Message linked{Record(store.next++)};
    linked.ipfs_cid = CidBytesToText(cid);
    if (!store.db->StoreMessage(linked)) state.SkipWithError("store failed");
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, 0});
    const std::vector<unsigned char> script{BuildISO1CommitScript(1, 0x02, cid)};
    tx.vout.emplace_back(0, CScript(script.data(), script.data() + script.size()));
    CBlock block;
    block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    store.db->SetCIDLookupByScanForTesting(state.range(0) == 1);
    // Each round replaces the previous round's anchor (no in-chain test) and relinks the record.
    for (auto _ : state) PrepareISO20022IndexUpdate(block, 1, 1'700'000'000, store.db.get(), {})->Commit();
    store.db->SetCIDLookupByScanForTesting(false);
}
} // namespace

BENCHMARK(ISO20022StoreMessageSynced)->Unit(benchmark::kMicrosecond);
BENCHMARK(ISO20022StoreMessageUnsyncedYardstick)->Unit(benchmark::kMicrosecond);
BENCHMARK(ISO20022GetMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(ISO20022ListAllMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(ISO20022CommitBlockLinkingOneRecord)->ArgName("scan")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
