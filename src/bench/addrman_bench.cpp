// The address manager on a populated table: Add of fresh routable addresses, Select on 20,000 new
// and 5,000 tried entries, Good, GetAddr and the full consistency check on 25,000 entries. The
// yardstick row is one double SHA-256 of 64 bytes through HashWriter, the unit of a placement hash.
#include <addrman.h>
#include <addrman_impl.h>

#include <hash.h>
#include <netgroup.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

/** The consistency check needs the manager's lock and its inside. */
class AddrManTestAccess
{
public:
    static int CheckAddrman(AddrMan& addrman)
    {
        AddrManImpl& impl{*addrman.m_impl};
        const std::lock_guard lock{impl.m_mutex};
        return impl.CheckAddrman();
    }
};

namespace {

/** Real time, so that the entries are fresh for the quality rules that GetAddr and Add apply. */
const int64_t NOW{GetTimeSeconds()};

CNetAddr Ipv4(uint32_t ip) { return CNetAddr{in_addr{htonl(ip)}}; }

/** Routable IPv4 addresses spread over many /16 groups: 11.0.0.1 upward, one per index. */
CAddress FreshAddress(uint32_t index)
{
    return CAddress{CService{Ipv4((11U << 24) + index * 257 + 1), 8333}, NODE_NETWORK, NOW - 3600};
}

/** Sources in 4,096 groups, so that the new table fills evenly. */
CNetAddr SourceFor(uint32_t index) { return Ipv4((60U << 24) + (index % 4096) * 65536 + 1); }

/** A deterministic manager with 20,000 new and 5,000 tried entries. */
struct Populated {
    NetGroupManager netgroup{{}, {}};
    std::unique_ptr<AddrMan> addrman{std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*check_ratio=*/0)};
    std::vector<CAddress> tried;
    std::vector<CAddress> fresh;
    uint32_t next_index{0};

    Populated()
    {
        while (addrman->Count(std::nullopt, false) < 5000) {
            const CAddress addr{FreshAddress(next_index)};
            if (addrman->Add({addr}, SourceFor(next_index++)) && addrman->Good(addr, NOW - 7200)) tried.push_back(addr);
        }
        while (addrman->Count(std::nullopt, true) < 20000) {
            const CAddress addr{FreshAddress(next_index)};
            if (addrman->Add({addr}, SourceFor(next_index++))) fresh.push_back(addr);
        }
    }
};

Populated& SharedTables()
{
    static Populated populated;
    return populated;
}

void BM_AddrManHashReference(benchmark::State& state)
{
    std::array<std::byte, 64> data{};
    for (auto _ : state) {
        HashWriter writer;
        writer.write(data);
        benchmark::DoNotOptimize(writer.GetHash());
        data[0] = static_cast<std::byte>(static_cast<uint8_t>(data[0]) + 1);
    }
}

void BM_AddrManAddFresh(benchmark::State& state)
{
    Populated& tables{SharedTables()};
    // Each address is new to the manager; the table stays near its populated size because most
    // fresh entries evict nothing and a few replace low-quality ones.
    uint32_t index{tables.next_index + 1'000'000};
    for (auto _ : state) {
        benchmark::DoNotOptimize(tables.addrman->Add({FreshAddress(index)}, SourceFor(index)));
        ++index;
    }
}

void BM_AddrManSelect(benchmark::State& state)
{
    Populated tables;
    for (auto _ : state) benchmark::DoNotOptimize(tables.addrman->Select());
}

void BM_AddrManGood(benchmark::State& state)
{
    Populated& tables{SharedTables()};
    size_t i{0};
    // Good of tried entries only refreshes their times: the cost of the lookup and the locked frame.
    for (auto _ : state) benchmark::DoNotOptimize(tables.addrman->Good(tables.tried[i++ % tables.tried.size()], NOW));
}

void BM_AddrManGoodMovesToTried(benchmark::State& state)
{
    Populated& tables{SharedTables()};
    size_t i{0};
    for (auto _ : state) {
        if (i == tables.fresh.size()) {
            state.SkipWithError("ran out of new entries");
            break;
        }
        benchmark::DoNotOptimize(tables.addrman->Good(tables.fresh[i++], NOW));
    }
}

void BM_AddrManGetAddr(benchmark::State& state)
{
    Populated tables;
    for (auto _ : state) benchmark::DoNotOptimize(tables.addrman->GetAddr(2500, 23, std::nullopt, true));
}

void BM_AddrManCheck(benchmark::State& state)
{
    Populated tables;
    for (auto _ : state) benchmark::DoNotOptimize(AddrManTestAccess::CheckAddrman(*tables.addrman));
}

} // namespace

BENCHMARK(BM_AddrManHashReference);
BENCHMARK(BM_AddrManSelect);
BENCHMARK(BM_AddrManGetAddr)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddrManCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddrManGood);
BENCHMARK(BM_AddrManAddFresh);
BENCHMARK(BM_AddrManGoodMovesToTried)->Iterations(10000);
