// mempool.dat as start-up reads it back. Every transaction of the file goes through the acceptance
// function (here one that refuses them all, so the pool must stay empty), and reading the same file
// twice offers the same transactions and gives the same answer. The clock stands still at a fixed
// time: on the wall clock a transaction near the expiry line could be kept by one read and dropped
// by the next.
#include <kernel/mempool_options.h>
#include <node/mempool_persist.h>
#include <primitives/transaction.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>
#include <test/util/test_chain.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

/** The seeds' transactions are an hour old at this time; one seed holds two at the expiry line. */
constexpr std::chrono::seconds NOW{1'700'003'600};

TestChain& Chain()
{
    static TestChain chain;
    return chain;
}

const fs::path& ScratchFile()
{
    static const fs::path path{fs::path{fs::temp_directory_path()} / fs::PathFromUtf8String("fuzz_zeltar_mempool_" + std::to_string(::getpid()) + ".dat")};
    return path;
}

struct Load {
    bool complete{false};
    std::vector<Wtxid> offered;
    size_t pool_size{0};
};

Load LoadOnce(const fs::path& path)
{
    kernel::MemPoolOptions options;
    bilingual_str error;
    CTxMemPool pool{options, error};
    Load load;
    const auto refuse{[&](Chainstate&, const CTransactionRef& tx, int64_t) {
        load.offered.push_back(tx->GetWitnessHash());
        return false;
    }};
    load.complete = node::LoadMempool(pool, path, Chain().chainstate(), {}, refuse);
    load.pool_size = pool.size();
    return load;
}

} // namespace

FUZZ_TARGET_SETUP(mempool_dat, [] {
    fuzz::SetupRegtest();
    SetMockTime(NOW);
    (void)Chain();
})
{
    const fs::path& path{ScratchFile()};
    {
        std::ofstream file{path, std::ios::binary | std::ios::trunc};
        file.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    const Load first{LoadOnce(path)};
    const Load second{LoadOnce(path)};
    std::remove(path.c_str());
    FUZZ_CHECK(first.pool_size == 0);
    FUZZ_CHECK(first.complete == second.complete);
    FUZZ_CHECK(first.offered == second.offered);
}
