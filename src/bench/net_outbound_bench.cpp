// One automatic-mode candidate search of the "opencon" thread against 20,000 new and 5,000 tried
// entries: the usual case, a full-relay pick beside 8 outbound peers, and the worst case, every
// candidate refused so that all 100 tries run.
#include <net_node.h>

#include <addrman.h>
#include <chainparams.h>
#include <netgroup.h>
#include <test/util/connman_socket_access.h>
#include <util/chaintype.h>
#include <util/threadinterrupt.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <set>
#include <vector>

namespace {

const int64_t NOW{GetTimeSeconds()};

// Takes the address in host order: 0x0B000001 becomes 11.0.0.1.
CNetAddr Ipv4(uint32_t ip) { return CNetAddr{in_addr{htonl(ip)}}; }

CAddress FreshAddress(uint32_t index)
{
    return CAddress{CService{Ipv4((11U << 24) + index * 257 + 1), 8333}, NODE_NETWORK | NODE_WITNESS, NOW - 3600};
}

CNetAddr SourceFor(uint32_t index) { return Ipv4((60U << 24) + (index % 4096) * 65536 + 1); }

/** The peer manager's default rule, or one that refuses everything. */
class ServiceRule final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags services) const override
    {
        // Both flags are required, not either one. FreshAddress sets both, so the default rule
        // accepts every address made here.
        return !m_refuse_all && (services & (NODE_NETWORK | NODE_WITNESS)) == (NODE_NETWORK | NODE_WITNESS);
    }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return true; }

    bool m_refuse_all{false};
};

struct Selection {
    NetGroupManager netgroup{{}, {}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*check_ratio=*/0};
    ServiceRule rule;
    std::unique_ptr<CConnman> connman;
    std::set<std::vector<unsigned char>> groups;

    Selection()
    {
        SelectChainParams(ChainType::REGTEST);
        uint32_t index{0};
        // Loops on the table's count and not on attempts, since a bucket collision can keep an
        // address out. The index advances either way, so a refused address is not tried again.
        while (addrman.Count(std::nullopt, false) < 5000) {
            const CAddress addr{FreshAddress(index)};
            if (addrman.Add({addr}, SourceFor(index++))) addrman.Good(addr, NOW - 7200);
        }
        // Filled after the tried entries, because Good moves entries out of the new table; the
        // index runs on, so no address is used twice.
        while (addrman.Count(std::nullopt, true) < 20000) {
            const uint32_t next{index++};
            addrman.Add({FreshAddress(next)}, SourceFor(next));
        }
        // The 8 outbound peers exist only as network groups. Steps of 1,000 put them in different
        // /16s: 11.0, 11.3, 11.7 and so on.
        for (uint32_t i{0}; i < 8; ++i) groups.insert(netgroup.GetGroup(FreshAddress(i * 1000)));
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, GetChainParams(), true, std::make_shared<CThreadInterrupt>());
        CConnman::Options options;
        options.m_automatic_limit = 125;
        options.m_msgproc = &rule;
        // Options are applied without starting the manager, so the search runs on the benchmark's
        // own thread.
        connman->ApplyOptions(options);
    }
};

void Run(benchmark::State& state, bool refuse_all)
{
    Selection selection;
    // Set once the tables are filled and before the first search, so both rows search the same
    // address tables.
    selection.rule.m_refuse_all = refuse_all;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ConnmanSocketTestAccess::SelectOutboundCandidate(
            *selection.connman, /*anchor=*/false, /*feeler=*/false, std::nullopt, selection.groups, ConnectionType::OUTBOUND_FULL_RELAY));
    }
}

void BM_OutboundSelectionFullRelay(benchmark::State& state) { Run(state, false); }
void BM_OutboundSelectionHundredTries(benchmark::State& state) { Run(state, true); }

} // namespace

BENCHMARK(BM_OutboundSelectionFullRelay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OutboundSelectionHundredTries)->Unit(benchmark::kMicrosecond);
