// Test fixtures of the transaction graph: a Ref with an id standing in for a txid, the fallback
// order on those ids, a seeded graph, a pool owning the Refs at stable addresses and a naive model
// of the dependencies for the randomized tests.
#ifndef ZELTAR_TEST_UTIL_TXGRAPH_POOL_H
#define ZELTAR_TEST_UTIL_TXGRAPH_POOL_H

#include <random.h>
#include <txgraph.h>
#include <uint256.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace txgraph_test {

using Level = TxGraph::Level;
using Rate = FeePerUnit<WeightTag>;
constexpr Level TOP{Level::TOP};
constexpr Level MAIN{Level::MAIN};

/** A transaction of the tests: a Ref with an id that stands in for the pool's txid. */
struct Tx : TxGraph::Ref {
    int id{0};
    Tx() = default;
    explicit Tx(int id_in) : id{id_in} {}
    Tx(Tx&&) = default;
};

inline std::strong_ordering ById(const TxGraph::Ref& a, const TxGraph::Ref& b)
{
    return static_cast<const Tx&>(a).id <=> static_cast<const Tx&>(b).id;
}

inline std::unique_ptr<TxGraph> MakeGraph(uint32_t max_count = 64, uint64_t max_size = 1'000'000, uint64_t acceptable = 75'000,
                                   uint64_t seed = 1)
{
    std::array<unsigned char, 32> key{};
    key[0] = static_cast<unsigned char>(seed);
    return MakeTxGraph(max_count, max_size, acceptable, ById, std::make_unique<FastRandomContext>(uint256{key}));
}

/** Owns the Refs of a test (stable addresses) and adds them to the graph. */
struct Pool {
    std::unique_ptr<TxGraph> graph;
    std::deque<Tx> txs;
    explicit Pool(std::unique_ptr<TxGraph> g) : graph{std::move(g)} {}
    Tx& Add(int64_t fee, int32_t size)
    {
        Tx& tx{txs.emplace_back(static_cast<int>(txs.size()))};
        graph->AddTransaction(tx, Rate{fee, size});
        return tx;
    }
};

inline std::vector<int> Ids(const std::vector<TxGraph::Ref*>& refs)
{
    std::vector<int> ids;
    for (const auto* ref : refs) ids.push_back(static_cast<const Tx*>(ref)->id);
    return ids;
}

inline std::vector<int> SortedIds(const std::vector<TxGraph::Ref*>& refs)
{
    auto ids{Ids(refs)};
    std::sort(ids.begin(), ids.end());
    return ids;
}

/** The naive model: ancestor sets kept transitively closed, dependencies applied when the graph applies them. */
struct Model {
    std::map<int, std::set<int>> ancestors; // existing transactions, each its own ancestor
    std::map<int, int32_t> sizes;
    std::vector<std::pair<int, int>> pending;

    void Remove(int id)
    {
        ancestors.erase(id);
        sizes.erase(id);
        for (auto& [tx, anc] : ancestors) anc.erase(id);
    }
    void Apply()
    {
        for (const auto& [parent, child] : pending) {
            if (!ancestors.contains(parent) || !ancestors.contains(child)) continue;
            const std::set<int> add{ancestors[parent]};
            for (auto& [tx, anc] : ancestors) {
                if (anc.contains(child)) anc.insert(add.begin(), add.end());
            }
        }
        pending.clear();
    }
    std::vector<int> Descendants(int id) const
    {
        std::vector<int> out;
        for (const auto& [tx, anc] : ancestors) {
            if (anc.contains(id)) out.push_back(tx);
        }
        return out;
    }
    std::vector<int> Component(int id) const
    {
        std::set<int> seen{id};
        std::vector<int> todo{id};
        while (!todo.empty()) {
            const int cur{todo.back()};
            todo.pop_back();
            std::vector<int> next(ancestors.at(cur).begin(), ancestors.at(cur).end());
            for (const int d : Descendants(cur)) next.push_back(d);
            for (const int n : next) {
                if (seen.insert(n).second) todo.push_back(n);
            }
        }
        return {seen.begin(), seen.end()};
    }
};

} // namespace txgraph_test

#endif // ZELTAR_TEST_UTIL_TXGRAPH_POOL_H
