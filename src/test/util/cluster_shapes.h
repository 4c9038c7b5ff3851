// Deterministic cluster shapes (chain, star, bipartite, ...) shared by the linearization tests and
// benchmarks. Pure functions of their arguments.
#ifndef ZELTAR_TEST_UTIL_CLUSTER_SHAPES_H
#define ZELTAR_TEST_UTIL_CLUSTER_SHAPES_H

#include <cluster_linearize.h>
#include <random.h>

#include <array>
#include <cstdint>
#include <string>

enum class ClusterShape { CHAIN, REVERSE_FEE_CHAIN, STAR, FAN_IN, BIPARTITE, RANDOM_DENSE, EQUAL_RATE };

inline constexpr std::array<ClusterShape, 7> ALL_CLUSTER_SHAPES{
    ClusterShape::CHAIN, ClusterShape::REVERSE_FEE_CHAIN, ClusterShape::STAR, ClusterShape::FAN_IN,
    ClusterShape::BIPARTITE, ClusterShape::RANDOM_DENSE, ClusterShape::EQUAL_RATE};

inline std::string ClusterShapeName(ClusterShape shape)
{
    switch (shape) {
    case ClusterShape::CHAIN: return "chain";
    case ClusterShape::REVERSE_FEE_CHAIN: return "reverse_fee_chain";
    case ClusterShape::STAR: return "star";
    case ClusterShape::FAN_IN: return "fan_in";
    case ClusterShape::BIPARTITE: return "bipartite";
    case ClusterShape::RANDOM_DENSE: return "random_dense";
    case ClusterShape::EQUAL_RATE: return "equal_rate";
    }
    return "unknown";
}

/**
 * count transactions (at most 64) of random fees and sizes in the given shape: a chain, a chain
 * whose fees rise toward the end, one parent of all, one child of all, the first half parents of
 * every member of the second half, half of all possible dependencies, or that with equal rates.
 */
inline cluster_linearize::DependencyGraph MakeClusterShape(ClusterShape shape, cluster_linearize::Position count)
{
    using cluster_linearize::Position;
    using cluster_linearize::SetType;
    FastRandomContext rng{true};
    cluster_linearize::DependencyGraph graph;
    for (Position i{0}; i < count; ++i) {
        int64_t fee{1 + static_cast<int64_t>(rng.Below<uint32_t>(10'000))};
        int32_t size{100 + static_cast<int32_t>(rng.Below<uint32_t>(900))};
        if (shape == ClusterShape::REVERSE_FEE_CHAIN) {
            fee = 100 * (int64_t{i} + 1);
            size = 100;
        }
        if (shape == ClusterShape::EQUAL_RATE) {
            size = 100 * (1 + static_cast<int32_t>(i % 3));
            fee = 5 * size;
        }
        graph.AddTransaction({fee, size});
    }
    const Position half{count / 2};
    for (Position i{1}; i < count; ++i) {
        SetType parents;
        switch (shape) {
        case ClusterShape::CHAIN:
        case ClusterShape::REVERSE_FEE_CHAIN: parents.Set(i - 1); break;
        case ClusterShape::STAR: parents.Set(0); break;
        case ClusterShape::FAN_IN:
            if (i == count - 1) parents = SetType::Fill(count - 1);
            break;
        case ClusterShape::BIPARTITE:
            if (i >= half) parents = SetType::Fill(half);
            break;
        case ClusterShape::RANDOM_DENSE:
        case ClusterShape::EQUAL_RATE:
            for (Position parent{0}; parent < i; ++parent) {
                if (rng.Below<uint32_t>(2) == 0) parents.Set(parent);
            }
            break;
        }
        if (parents.Any()) graph.AddDependencies(parents, i);
    }
    return graph;
}

#endif // ZELTAR_TEST_UTIL_CLUSTER_SHAPES_H
