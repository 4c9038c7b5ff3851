/*
 * Times a node::BlockManager's index database and undo records on regtest. IndexBench owns a
 * scratch directory and opens managers over it; AddChain fills one with mined headers,
 * PersistBlockIndex stores them, and a newly opened manager loads them back. UndoBench reuses that
 * fixture with an in-memory index and two hand-linked entries to write and read one large undo
 * record. A hash-only run over the same bytes shows how much of that cost is checksum.
 */
#include <node/blockstorage.h>

#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <pow.h>
#include <primitives/block.h>
#include <undo.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Declare this before any manager taken from Open: destruction runs in reverse, so the manager is
// gone before the directory is removed.
struct IndexBench {
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    fs::path dir;

    explicit IndexBench(const char* name)
        : dir{fs::path{std::filesystem::temp_directory_path() / (std::string{"zeltar_bench_"} + name + "_" + std::to_string(::getpid()))}}
    {
        // Entries left under the same name would otherwise be loaded along with the new ones;
        // removing a missing path is not an error.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~IndexBench() { std::filesystem::remove_all(dir); }

    // Each call builds a new manager over the same directory, so an index persisted by one is
    // found by the next unless in_memory is set.
    std::unique_ptr<node::BlockManager> Open(bool in_memory = false)
    {
        return std::make_unique<node::BlockManager>(interrupt, node::BlockManager::Options{
                                                                   .chain_params = *params,
                                                                   .blocks_dir = dir,
                                                                   .notifications = notifications,
                                                                   .block_tree_params = DBParams{.path = dir / "index", .cache_size = 8 << 20, .in_memory = in_memory},
                                                               });
    }

    /** A chain of `count` mined headers added to the manager; the entries are dirty. */
    void AddChain(node::BlockManager& manager, int count)
    {
        CBlockIndex* best{nullptr};
        // Starts as zero for the first header, then follows the entry just added, so the headers
        // link in height order.
        uint256 prev;
        for (int i = 0; i < count; ++i) {
            CBlockHeader header;
            header.nVersion = 4;
            header.hashPrevBlock = prev;
            // At 1,000,000 entries the last time is just under 2,300,000,000, which still fits in
            // 32 bits.
            header.nTime = 1'700'000'000 + 600 * static_cast<uint32_t>(i);
            // This target accepts about half of all hashes, so the nonce search below takes two
            // tries on average.
            header.nBits = 0x207fffff;
            while (!CheckProofOfWork(header.GetHash(), header.nBits, params->consensus)) ++header.nNonce;
            CBlockIndex* entry{manager.AddHeaderToIndex(header, best)};
            entry->nStatus |= BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO;
            entry->nTx = 2000;
            // The positions are made up, 500 blocks to a file; no block is written. Entry 1234
            // gets file 2, data position 234008 and undo position 23408.
            entry->nFile = i / 500;
            entry->nDataPos = 8 + 1000 * static_cast<unsigned>(i % 500);
            entry->nUndoPos = 8 + 100 * static_cast<unsigned>(i % 500);
            prev = entry->GetBlockHash();
        }
    }
};

/** LoadBlockIndexGuts and LoadBlockIndex over 1,000,000 entries on disk. */
void BlockIndexLoad(benchmark::State& state)
{
    IndexBench bench{"index_load"};
    const int count{static_cast<int>(state.range(0))};
    {
        // The scope releases the lock and then closes this manager, so the database is shut before
        // its files are measured and reopened.
        auto manager{bench.Open()};
        std::lock_guard lock{cs_main};
        bench.AddChain(*manager, count);
        manager->PersistBlockIndex();
    }
    uintmax_t bytes{0};
    for (const auto& entry : std::filesystem::recursive_directory_iterator{bench.dir / "index"}) {
        if (entry.is_regular_file()) bytes += entry.file_size();
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto manager{bench.Open()};
        state.ResumeTiming();
        std::lock_guard lock{cs_main};
        if (!manager->LoadBlockIndex(std::nullopt)) state.SkipWithError("load failed");
        state.PauseTiming();
        // Freeing the loaded entries happens here, while the clock is stopped, rather than at the
        // end of the timed iteration.
        manager.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["db_bytes_per_entry"] = static_cast<double>(bytes) / count;
}
BENCHMARK(BlockIndexLoad)->Arg(1'000'000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

/** PersistBlockIndex of 100,000 dirty entries in one synchronous batch. */
void BlockIndexPersist(benchmark::State& state)
{
    IndexBench bench{"index_persist"};
    auto manager{bench.Open()};
    std::lock_guard lock{cs_main};
    bench.AddChain(*manager, static_cast<int>(state.range(0)));
    const std::set<CBlockIndex*> dirty{manager->m_dirty_block_entries};
    for (auto _ : state) {
        // Restoring the saved set gives each round the same entries to write, whatever the last
        // round left. The copy counts in the measured time.
        manager->m_dirty_block_entries = dirty;
        if (!manager->PersistBlockIndex()) state.SkipWithError("persist failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * dirty.size()));
}
BENCHMARK(BlockIndexPersist)->Arg(100'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

/** A 5,000-input undo record: written, read back with its checksum, and hashed alone as the yardstick. */
struct UndoBench {
    IndexBench bench{"undo"};
    std::unique_ptr<node::BlockManager> manager{bench.Open(/*in_memory=*/true)};
    CBlockUndo undo;
    // Sized once and not grown, so the pprev and phashBlock pointers set in the constructor stay
    // valid.
    std::vector<CBlockIndex> entries{2};
    uint256 hashes[2];

    UndoBench()
    {
        CTxUndo& tx{undo.vtxundo.emplace_back()};
        for (int i = 0; i < 5000; ++i) {
            CScript script;
            // Each script is 22 bytes: a zero opcode, a push length and 20 data bytes that repeat
            // every 256 outputs.
            script << 0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i));
            tx.vprevout.emplace_back(CTxOut{1000 + i, script}, 100 + i, false);
        }
        hashes[0].data()[0] = 1;
        hashes[1].data()[0] = 2;
        for (int i = 0; i < 2; ++i) {
            entries[i].phashBlock = &hashes[i];
            entries[i].nHeight = i;
        }
        entries[1].pprev = &entries[0];
        // A block file record for file 0, as WriteBlock would leave.
        CBlock block;
        block.nTime = 1;
        std::lock_guard lock{cs_main};
        manager->AccountBlockInFile(block, 1, FlatFilePos{0, 8});
    }
};

void BlockUndoWrite(benchmark::State& state)
{
    UndoBench b;
    for (auto _ : state) {
        // Plain assignment also clears BLOCK_HAVE_UNDO, so each round starts as a block with data
        // but no undo record.
        b.entries[1].nStatus = BLOCK_HAVE_DATA;
        BlockValidationState validation;
        std::lock_guard lock{cs_main};
        if (!b.manager->WriteBlockUndo(b.undo, validation, b.entries[1])) state.SkipWithError("write failed");
    }
}
BENCHMARK(BlockUndoWrite)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BlockUndoRead(benchmark::State& state)
{
    UndoBench b;
    {
        BlockValidationState validation;
        std::lock_guard lock{cs_main};
        b.entries[1].nStatus = BLOCK_HAVE_DATA;
        b.manager->WriteBlockUndo(b.undo, validation, b.entries[1]);
    }
    for (auto _ : state) {
        // A new object each round makes the decode allocate from empty.
        CBlockUndo read;
        if (!b.manager->ReadBlockUndo(read, b.entries[1])) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(read.vtxundo.data());
    }
}
BENCHMARK(BlockUndoRead)->Unit(benchmark::kMicrosecond);

void BlockUndoHashOnly(benchmark::State& state)
{
    UndoBench b;
    DataStream payload;
    payload << b.undo;
    for (auto _ : state) {
        HashWriter hasher;
        hasher << b.hashes[0];
        // Hashing does not consume the stream, so every round covers the same bytes; serialization
        // stays outside the loop.
        hasher.write(payload);
        benchmark::DoNotOptimize(hasher.GetHash());
    }
}
BENCHMARK(BlockUndoHashOnly)->Unit(benchmark::kMicrosecond);

} // namespace
