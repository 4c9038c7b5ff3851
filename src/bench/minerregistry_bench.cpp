// The miner registry database on a temporary on-disk database: the active-miner check on a warm
// store beside a bare read of the same key, the commit of a block's 100 changed records with its
// undo record (the block's overlay is made outside the timing), and the listing of 10,000 records
// (5,000 chain records, 5,000 registrations).
#include <minerregistry.h>

#include <minerregistryview.h>
#include <test/util/file_helpers.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

CMinerRecord Approved(const std::string& address, int64_t registered_at)
{
    CMinerRecord record;
    record.address = address;
    record.status = static_cast<uint8_t>(MinerStatus::APPROVED);
    record.registered_at = registered_at;
    return record;
}

// Different numbers give different addresses, so a range of numbers stands for that many separate
// records.
std::string Address(uint64_t n) { return "zt1qminer" + std::to_string(n); }

// Writes n into the first eight bytes, lowest byte first, so distinct numbers give distinct
// hashes. For n = 258 the first two bytes are 2 and 1.
uint256 Hash(uint64_t n)
{
    uint256 hash;
    for (int i = 0; i < 8; ++i) *(hash.begin() + i) = static_cast<unsigned char>(n >> (8 * i));
    return hash;
}

// Member order matters: db is opened under dir's path, and because members are destroyed in
// reverse, the database is closed before dir's destructor runs.
struct RegistryOnDisk {
    TempDir dir;
    std::unique_ptr<CMinerRegistryDB> db{std::make_unique<CMinerRegistryDB>(dir.path() / "minerregistry", MINER_REGISTRY_CACHE_SIZE, false)};
    uint64_t blocks{0};

    /** A block's overlay that writes count records starting at first. */
    MinerRegistryOverlay Block(uint64_t first, uint64_t count) const
    {
        MinerRegistryOverlay overlay{*db};
        // The multiplication and remainder scatter the registration times, so they do not rise
        // with the address number: n = 1 gives 4,435,761 and n = 2 gives 8,871,522. All stay below
        // 10,000,000.
        for (uint64_t n = first; n < first + count; ++n) overlay.UpdateMiner(Approved(Address(n), static_cast<int64_t>((n * 2'654'435'761u) % 10'000'000)));
        return overlay;
    }
    bool Commit(const MinerRegistryOverlay& overlay)
    {
        // Takes the database's current best block as parent, so each commit extends the one before
        // it. The counter is raised before use, so the first block's hash comes from 1.
        const uint256 parent{db->GetBestBlock()};
        return db->CommitBlock(overlay.Changes(), overlay.Undo(), Hash(++blocks), parent);
    }
    void Commit(uint64_t first, uint64_t count) { Commit(Block(first, count)); }
};

void MinerRegistryIsActiveMinerWarm(benchmark::State& state)
{
    RegistryOnDisk registry;
    registry.Commit(0, 1);
    const std::string address{Address(0)};
    // Asks for the one committed record each time; its registration time is 0, well before the
    // time passed here.
    for (auto _ : state) benchmark::DoNotOptimize(registry.db->IsActiveMiner(address, 1'700'000'000));
}

void MinerRegistryBareReadWarm(benchmark::State& state)
{
    RegistryOnDisk registry;
    registry.Commit(0, 1);
    // The key has to match the one under which the registry stores the record, or the loop would
    // time a failed lookup instead of a read.
    const std::pair<uint8_t, std::string> key{uint8_t{'M'}, Address(0)};
    CMinerRecord record;
    for (auto _ : state) benchmark::DoNotOptimize(registry.db->Read(key, record));
}

void MinerRegistryCommitBlockOf100Records(benchmark::State& state)
{
    RegistryOnDisk registry;
    uint64_t next{0};
    for (auto _ : state) {
        state.PauseTiming();
        // Every pass takes the next 100 addresses, 0 to 99, then 100 to 199, so a commit adds new
        // records and the store grows as the benchmark runs.
        const MinerRegistryOverlay overlay{registry.Block(next, 100)};
        next += 100;
        state.ResumeTiming();
        if (!registry.Commit(overlay)) state.SkipWithError("commit refused");
    }
}

void MinerRegistryListTenThousand(benchmark::State& state)
{
    static RegistryOnDisk registry;
    // The library may call this function several times while it settles the iteration count; the
    // statics fill the store only once. 50 commits of 100 records cover numbers 0 to 4,999, and
    // StoreMiner adds 5,000 to 9,999 one by one.
    static const bool filled{[] {
        for (uint64_t n = 0; n < 5'000; n += 100) registry.Commit(n, 100);
        for (uint64_t n = 5'000; n < 10'000; ++n) registry.db->StoreMiner(Approved(Address(n), static_cast<int64_t>(n)));
        return true;
    }()};
    benchmark::DoNotOptimize(filled);
    for (auto _ : state) {
        const std::vector<CMinerRecord> records{registry.db->ListMiners(-1)};
        // Confirms that the listing returned both groups; a shorter list would make the time look
        // better than it is.
        if (records.size() != 10'000) state.SkipWithError("records missing");
        benchmark::DoNotOptimize(records.data());
    }
}

} // namespace

BENCHMARK(MinerRegistryIsActiveMinerWarm);
BENCHMARK(MinerRegistryBareReadWarm);
BENCHMARK(MinerRegistryCommitBlockOf100Records)->Unit(benchmark::kMicrosecond);
BENCHMARK(MinerRegistryListTenThousand)->Unit(benchmark::kMillisecond);
