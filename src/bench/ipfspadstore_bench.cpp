// The two node-local IPFS files on a temporary directory: Put into a pad store of 1,000 pads and
// RegisterPending into a tracker of 10,000 entries. Each call rewrites and syncs the whole file,
// so the figure is dominated by the disk of the machine that runs it.
#include <ipfspadstore.h>
#include <ipfspintracker.h>

#include <test/util/file_helpers.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

uint256 NumberedTxid(uint64_t n)
{
    std::vector<unsigned char> bytes(32, 0x00);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(n >> (8 * i));
    return uint256{bytes};
}

IPFSPadRecord PadRecord(uint64_t n)
{
    IPFSPadRecord record;
    record.pad = std::vector<unsigned char>(36, static_cast<unsigned char>(n));
    record.pad_id = otp::ComputePadID(record.pad);
    record.txid = NumberedTxid(n);
    record.encrypted_cid = std::vector<unsigned char>(36, 0x5a);
    record.description = "site snapshot";
    record.timestamp = 1'700'000'000;
    return record;
}

CIPFSPendingPin PendingPin(uint64_t n)
{
    return CIPFSPendingPin{otp::PadID{static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}, std::vector<unsigned char>(36, 0x5a), 1, NumberedTxid(n), 100, 1'700'000'000};
}

/** Writes the file of count records once, as the store would after as many changes. */
template <typename Make>
void Prefill(const fs::path& path, const char* magic, uint32_t count, Make make)
{
    IPFSStoreFile file{path, magic, "[bench]", true};
    file.Save(count, [&](HashingWriter<AutoFile>& out) {
        for (uint32_t n = 0; n < count; ++n) out << make(n);
    });
}

void IPFSPadStorePutInto1000(benchmark::State& state)
{
    TempDir dir;
    uint64_t next{999};
    Prefill(dir.path() / "ipfs_pads.dat", "ZPS1", next, PadRecord);
    CIPFSPadStore store{dir.path()};
    if (store.List().size() != next) state.SkipWithError("prefill not loaded");
    for (auto _ : state) {
        // Keep the store at 1,000 pads: put one, then take it out again untimed.
        if (store.Put(PadRecord(next)) != CIPFSPadStore::PutResult::Stored) state.SkipWithError("put failed");
        state.PauseTiming();
        store.Erase(PadRecord(next).txid);
        ++next;
        state.ResumeTiming();
    }
}

void IPFSPinTrackerRegisterInto10000(benchmark::State& state)
{
    TempDir dir;
    uint64_t next{9'999};
    Prefill(dir.path() / "ipfs_pintracker.dat", "ZPT1", next, PendingPin);
    CIPFSPinTracker tracker{dir.path(), 1'000'000};
    if (tracker.Size() != next) state.SkipWithError("prefill not loaded");
    for (auto _ : state) {
        if (!tracker.RegisterPending(PendingPin(next))) state.SkipWithError("register failed");
        state.PauseTiming();
        tracker.DrainByPadID(PendingPin(next).pad_id);
        ++next;
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(IPFSPadStorePutInto1000)->Unit(benchmark::kMillisecond);
BENCHMARK(IPFSPinTrackerRegisterInto10000)->Unit(benchmark::kMillisecond);
