// SelectNodeToEvict on 125 inbound candidates with random measures: the whole choice that a full
// node makes on its socket thread for each newcomer once the inbound slots are taken.
#include <node/eviction.h>

#include <random.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

void SelectNodeToEvict125(benchmark::State& state)
{
    FastRandomContext rng{/*deterministic=*/true};
    std::vector<NodeEvictionCandidate> candidates;
    for (NodeId id{0}; id < 125; ++id) {
        candidates.push_back(NodeEvictionCandidate{
            .id = id,
            .m_connected_time = std::chrono::seconds{rng.Below(100'000)},
            .m_min_ping_time = std::chrono::microseconds{rng.Below(1'000'000)},
            .m_last_block_time = std::chrono::seconds{rng.Below(100'000)},
            .m_last_tx_time = std::chrono::seconds{rng.Below(100'000)},
            .m_has_wanted_services = rng.Below(2) == 1,
            .m_relay_txs = rng.Below(4) != 0,
            .m_bloom_filter = rng.Below(8) == 0,
            .m_keyed_net_group = rng.Below(uint64_t{40}),
            .m_prefer_evict = false,
            .m_is_local = rng.Below(32) == 0,
            .m_network = rng.Below(8) == 0 ? NET_ONION : NET_IPV4,
            .m_noban = false,
            .m_conn_type = ConnectionType::INBOUND,
        });
    }
    for (auto _ : state) {
        std::vector<NodeEvictionCandidate> copy{candidates};
        benchmark::DoNotOptimize(SelectNodeToEvict(std::move(copy)));
    }
}
BENCHMARK(SelectNodeToEvict125)->Unit(benchmark::kMicrosecond);

} // namespace
