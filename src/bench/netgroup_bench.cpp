// GetGroup per call over a million mixed addresses, without an asmap and with the test asmap.
#include <netgroup.h>

#include <util/asmap.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace {

// The byte count is not checked against net; the callers here pass 4 for IPv4, 16 for IPv6 and 32
// for onion.
CNetAddr WithBytes(Network net, std::vector<uint8_t> bytes)
{
    CNetAddr addr;
    addr.m_net = net;
    addr.m_addr.assign(bytes.begin(), bytes.end());
    return addr;
}

/** Half IPv4, three in ten IPv6 (some inside the test asmap's prefixes), the rest onion; fixed seed. */
const std::vector<CNetAddr>& MixedAddresses()
{
    static const std::vector<CNetAddr> addresses{[] {
        std::mt19937 rng{20261220};
        std::vector<CNetAddr> out;
        out.reserve(1'000'000);
        while (out.size() < 1'000'000) {
            const uint32_t kind{static_cast<uint32_t>(rng() % 10)};
            std::vector<uint8_t> bytes;
            if (kind < 5) {
                // A braced list is evaluated left to right, so the four draws keep their order and
                // the seed gives the same addresses with any compiler.
                bytes = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
                if (kind == 0) { bytes[0] = 1; bytes[1] = 2; } // AS 64512 in the test asmap
                if (kind == 1) { bytes[0] = 5; bytes[1] = 6; } // AS 64513
                out.push_back(WithBytes(NET_IPV4, bytes));
            } else if (kind < 8) {
                for (int i{0}; i < 16; ++i) bytes.push_back(uint8_t(rng()));
                bytes[0] = 0x2a;
                if (kind == 5) bytes[1] = 0x00; // AS 64512
                // Kind 7 keeps only the leading 0x2a and leaves the rest random.
                if (kind == 6) { bytes[0] = 0x20; bytes[1] = 0x01; bytes[2] = 0x04; bytes[3] = 0x70; }
                out.push_back(WithBytes(NET_IPV6, bytes));
            } else {
                for (int i{0}; i < 32; ++i) bytes.push_back(uint8_t(rng()));
                out.push_back(WithBytes(NET_ONION, bytes));
            }
        }
        return out;
    }()};
    return addresses;
}

// Each iteration looks up one address and the index wraps at the end. With 1,000,000 fixed
// iterations and as many addresses, one run visits each exactly once, so both rows cover the same
// mix.
void RunGetGroup(benchmark::State& state, const NetGroupManager& netgroup)
{
    const std::vector<CNetAddr>& addresses{MixedAddresses()};
    size_t i{0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(netgroup.GetGroup(addresses[i]));
        if (++i == addresses.size()) i = 0;
    }
}

void NetGroupGetGroupWithoutAsmap(benchmark::State& state)
{
    const NetGroupManager netgroup{{}, {}};
    RunGetGroup(state, netgroup);
}

void NetGroupGetGroupWithTestAsmap(benchmark::State& state)
{
    std::vector<std::byte> loaded{DecodeAsmap(fs::path{ZELTAR_TEST_DATA_DIR} / "asmap_test.map")};
    // An empty result counts as a missing map and fails the row, rather than timing lookups
    // without an asmap under this name.
    if (loaded.empty()) {
        state.SkipWithError("test asmap missing");
        return;
    }
    // The span is taken before the move. Moving a std::vector hands over its heap buffer, so the
    // view still points at the bytes passed on to the manager.
    const std::span<const std::byte> view{loaded};
    const NetGroupManager netgroup{view, std::move(loaded)};
    RunGetGroup(state, netgroup);
}

} // namespace

BENCHMARK(NetGroupGetGroupWithoutAsmap)->Iterations(1'000'000);
BENCHMARK(NetGroupGetGroupWithTestAsmap)->Iterations(1'000'000);
