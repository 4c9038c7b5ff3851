/*
 * Times four operations on network addresses: comparison, service keys, text form and subnet
 * matching. The address lists and the subnet table come from fixed seeds and are kept in
 * function-local statics, so they are built once and hold the same data in each run. The
 * comparison and key rows also count heap allocations, by reading a running counter before and
 * after each pass. The subnet row divides its best time by the one that the reference loop stored
 * under a name, so the reference has to run first in the same process.
 */
#include <bench/cpu_ratio.h>
#include <bench/heap_allocations.h>
#include <netaddress.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t ADDRESS_COUNT{1'000'000};
constexpr size_t SUBNET_COUNT{10'000};

CNetAddr Make(Network net, std::mt19937_64& rng)
{
    // Byte lengths indexed by the numeric Network value, so the order has to follow that enum and
    // net must stay within 0 to 6.
    static constexpr size_t SIZES[]{0, 4, 16, 32, 32, 16, 10};
    CNetAddr addr;
    addr.m_net = net;
    addr.m_addr.resize(SIZES[net]);
    // A few leading values repeat, so comparisons often run past the first byte.
    for (size_t i{0}; i < addr.m_addr.size(); ++i) addr.m_addr[i] = static_cast<uint8_t>(i < 2 ? rng() % 4 : rng());
    return addr;
}

/** ADDRESS_COUNT addresses; only IPv4 and IPv6 when ip_only, else every network in turn. */
const std::vector<CNetAddr>& Addresses(bool ip_only)
{
    static const auto build{[](bool only_ip) {
        std::mt19937_64 rng{only_ip ? 4u : 6u};
        std::vector<CNetAddr> out;
        out.reserve(ADDRESS_COUNT);
        for (size_t i{0}; i < ADDRESS_COUNT; ++i) {
            // With only_ip, even positions are IPv6 and odd ones IPv4. Otherwise i = 0 to 5 gives
            // the values 1 to 6 and i = 6 starts again at 1, so value 0 is not used.
            const Network net{only_ip ? (i % 2 ? NET_IPV4 : NET_IPV6) : static_cast<Network>(1 + i % 6)};
            out.push_back(Make(net, rng));
        }
        return out;
    }};
    // Both lists are built on the first call, whichever one is asked for, and live until the
    // program ends, so the returned references stay valid.
    static const std::vector<CNetAddr> ip{build(true)};
    static const std::vector<CNetAddr> mixed{build(false)};
    return ip_only ? ip : mixed;
}

// Each neighbouring pair once with operator< and once with operator==.
void NetAddrCompare(benchmark::State& state)
{
    const bool ip_only{state.range(0) == 1};
    state.SetLabel(ip_only ? "IPv4 and IPv6" : "all six networks");
    const std::vector<CNetAddr>& addrs{Addresses(ip_only)};
    uint64_t allocations{0};
    for (auto _ : state) {
        const uint64_t before{HeapAllocations()};
        size_t less{0}, equal{0};
        for (size_t i{1}; i < addrs.size(); ++i) {
            less += addrs[i - 1] < addrs[i];
            equal += addrs[i - 1] == addrs[i];
        }
        allocations += HeapAllocations() - before;
        benchmark::DoNotOptimize(less);
        benchmark::DoNotOptimize(equal);
    }
    // Two comparisons per neighbouring pair: 999,999 pairs make 1,999,998 operations per
    // iteration.
    const double ops{static_cast<double>(state.iterations()) * 2 * static_cast<double>(addrs.size() - 1)};
    state.counters["ns/op"] = benchmark::Counter(ops, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/op"] = static_cast<double>(allocations) / ops;
}
BENCHMARK(NetAddrCompare)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void ServiceGetKey(benchmark::State& state)
{
    const std::vector<CNetAddr>& addrs{Addresses(false)};
    std::vector<CService> services;
    services.reserve(addrs.size());
    // The port is the index cut to 16 bits, so it wraps: index 65,536 gets port 0 again. Building
    // the services here keeps their cost out of the timed loop.
    for (size_t i{0}; i < addrs.size(); ++i) services.emplace_back(addrs[i], static_cast<uint16_t>(i));
    uint64_t allocations{0};
    for (auto _ : state) {
        const uint64_t before{HeapAllocations()};
        size_t total{0};
        for (const CService& s : services) total += s.GetKey().size();
        allocations += HeapAllocations() - before;
        benchmark::DoNotOptimize(total);
    }
    const double ops{static_cast<double>(state.iterations()) * static_cast<double>(services.size())};
    state.counters["ns/op"] = benchmark::Counter(ops, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/op"] = static_cast<double>(allocations) / ops;
}
BENCHMARK(ServiceGetKey)->Unit(benchmark::kMillisecond);

void NetAddrToString(benchmark::State& state)
{
    CNetAddr addr;
    std::vector<uint8_t> bytes;
    switch (state.range(0)) {
    case 0:
        state.SetLabel("IPv4");
        bytes = {203, 0, 113, 45};
        addr.m_net = NET_IPV4;
        break;
    case 1:
        state.SetLabel("IPv6 with a zero run");
        // Bytes 4 to 11 are zero, which makes four 16-bit groups in a row, the kind of stretch
        // that IPv6 text can shorten to a double colon.
        bytes = {0x2a, 0x00, 0x14, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0xab, 0xcd};
        addr.m_net = NET_IPV6;
        break;
    case 2:
        state.SetLabel("onion");
        bytes.assign(ADDR_TORV3_SIZE, 0x5A);
        addr.m_net = NET_ONION;
        break;
    default:
        state.SetLabel("I2P");
        bytes.assign(ADDR_I2P_SIZE, 0xA5);
        addr.m_net = NET_I2P;
        break;
    }
    addr.m_addr.assign(bytes.begin(), bytes.end());
    for (auto _ : state) benchmark::DoNotOptimize(addr.ToStringAddr());
    state.counters["ns/call"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(NetAddrToString)->DenseRange(0, 3);

struct SubnetTable {
    std::vector<CSubNet> subnets;
    /** The same networks as addresses, for the reference loop. */
    std::vector<CNetAddr> networks;
    CNetAddr probe;
};

/** SUBNET_COUNT IPv6 /48 subnets, none containing the probe, which shares their first bytes. */
const SubnetTable& Subnets()
{
    static const SubnetTable table{[] {
        SubnetTable t;
        std::mt19937_64 rng{10'000};
        for (size_t i{0}; i < SUBNET_COUNT; ++i) {
            CNetAddr addr{Make(NET_IPV6, rng)};
            addr.m_addr[0] = 0x2a;
            addr.m_addr[1] = 0x00;
            // The third byte is 1, 2 or 3 here and 0 in the probe, and a /48 covers the first six
            // bytes, so no subnet can contain the probe.
            addr.m_addr[2] = static_cast<uint8_t>(i % 3 + 1);
            t.subnets.emplace_back(addr, uint8_t{48});
            // A /48 fixes six bytes; the other ten are cleared so that the reference holds the
            // bare network address.
            std::fill(addr.m_addr.begin() + 6, addr.m_addr.end(), 0);
            t.networks.push_back(addr);
        }
        t.probe = Make(NET_IPV6, rng);
        t.probe.m_addr[0] = 0x2a;
        t.probe.m_addr[1] = 0x00;
        t.probe.m_addr[2] = 0x00;
        return t;
    }()};
    return table;
}

// The floor: the probe's bytes against each network address's bytes, without masks or validity.
void SubnetMatchReference(benchmark::State& state)
{
    // Fetched before the timer exists, so building the table on the first call is not measured.
    const SubnetTable& t{Subnets()};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        size_t hits{0};
        for (const CNetAddr& net : t.networks) hits += net.m_addr == t.probe.m_addr;
        benchmark::DoNotOptimize(hits);
    }
    timer.Finish("reference", SUBNET_COUNT);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SUBNET_COUNT));
}
BENCHMARK(SubnetMatchReference);

// Target: at most twice the reference.
void SubnetMatch(benchmark::State& state)
{
    const SubnetTable& t{Subnets()};
    CpuRowTimer timer{state};
    for (auto _ : state) {
        size_t hits{0};
        for (const CSubNet& subnet : t.subnets) hits += subnet.Match(t.probe);
        benchmark::DoNotOptimize(hits);
    }
    const double best{timer.Finish("match", SUBNET_COUNT)};
    // The ratio is written only for a positive reference time, which also keeps the division
    // valid. A best of 6 ns against 4 ns gives 1.5.
    if (const double reference{BestNsPerItem("reference")}; reference > 0) state.counters["x_reference"] = best / reference;
    state.counters["ns/subnet"] = best;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SUBNET_COUNT));
}
BENCHMARK(SubnetMatch);

} // namespace
