// The IPFS link store on a temporary on-disk database holding 10,000 plain links: one page of 20
// (ListLinks(20, 0)), which reads, decodes and sorts every record of the kind before paging.
#include <ipfslink.h>

#include <test/util/file_helpers.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {
constexpr int LINKS{10'000};

struct FilledLinkStore {
    TempDir dir;
    std::unique_ptr<CIPFSLinkDB> db;

    FilledLinkStore() : db{std::make_unique<CIPFSLinkDB>(dir.path() / "ipfslinks", 1 << 20, false)}
    {
        for (uint64_t n = 0; n < LINKS; ++n) {
            std::vector<unsigned char> txid(32, 0);
            for (int i = 0; i < 8; ++i) txid[i] = static_cast<unsigned char>(n >> (8 * i));
            // Times in a scrambled order, so the listing has something to sort.
            SetMockTime(std::chrono::seconds{1'700'000'000 + static_cast<int64_t>((n * 2'654'435'761u) % 10'000'000)});
            db->StoreLinkForTx(uint256{txid}, "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG", "site snapshot");
        }
        SetMockTime(std::chrono::seconds{0});
    }
};

void IPFSLinkListFirstPage(benchmark::State& state)
{
    static FilledLinkStore store;
    for (auto _ : state) {
        const std::vector<CIPFSLinkRecord> page{store.db->ListLinks(20, 0)};
        if (page.size() != 20) state.SkipWithError("page short");
        benchmark::DoNotOptimize(page.data());
    }
}
} // namespace

BENCHMARK(IPFSLinkListFirstPage)->Unit(benchmark::kMillisecond);
