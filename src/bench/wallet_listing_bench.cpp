// listtransactions with count 10 through the RPC method, on a wallet of 10,000 confirmed records and
// on one of 100, both timed in turn within every iteration: the walk starts at the newest record and
// stops once enough entries are found, so the large wallet should cost about what the small one does.
// Records are paid from outside to the seeded receiving manager and claim blocks of a real regtest
// chain. Times are the thread's CPU time.
#include <bench/confirmed_records_wallet.h>
#include <bench/cpu_ratio.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/util/file_helpers.h>
#include <test/wallet/rescan_chain.h>
#include <univalue.h>
#include <wallet/context.h>
#include <wallet/rpc/transactions.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace wallet;

constexpr int BLOCKS{20};
constexpr int64_t POOL{1'000};

struct ListingWallets {
    RescanChain rescan_chain;
    TempDir dir;
    WalletContext context;
    std::shared_ptr<CWallet> large;
    std::shared_ptr<CWallet> small;

    ListingWallets()
    {
        PrepareListingChain(rescan_chain, context, BLOCKS);
        large = MakeConfirmedRecordsWallet(rescan_chain, context, dir.path() / "large", "large", 10'000, std::byte{0x5c}, 0xee, POOL);
        small = MakeConfirmedRecordsWallet(rescan_chain, context, dir.path() / "small", "small", 100, std::byte{0x5c}, 0xee, POOL);
    }
    ~ListingWallets()
    {
        std::lock_guard lock{context.wallets_mutex};
        context.wallets.clear();
    }

    UniValue ListNewest(const std::string& name)
    {
        JSONRPCRequest request;
        request.uri = "/wallet/" + name;
        request.context = &context;
        request.params.Read(R"(["*", 10])");
        return listtransactions().HandleRequest(request);
    }
};

void WalletListTransactions(benchmark::State& state)
{
    ListingWallets wallets;
    double large_ns{0}, small_ns{0};
    int64_t calls{0};
    for (auto _ : state) {
        double start{ThreadCpuNs()};
        const UniValue large{wallets.ListNewest("large")};
        large_ns += ThreadCpuNs() - start;

        start = ThreadCpuNs();
        const UniValue small{wallets.ListNewest("small")};
        small_ns += ThreadCpuNs() - start;
        if (large.Size() != 10 || small.Size() != 10) state.SkipWithError("not ten entries");
        ++calls;
    }
    state.counters["large_us"] = large_ns / calls / 1000;
    state.counters["small_us"] = small_ns / calls / 1000;
    state.counters["large_x_small"] = large_ns / small_ns;
}

} // namespace

BENCHMARK(WalletListTransactions)->Unit(benchmark::kMicrosecond)->MinTime(2);
