// submitiso20022msg and getiso20022msg through the command table's dispatch, on the process-wide
// message store holding 100,000 records. The read is of an anchored record, so every call also
// looks its block up under cs_main in a regtest chain-state manager. Run beside the bare store
// benchmarks (filter "ISO20022") to see what the RPC layer adds.
#include <rpc/iso20022.h>

#include <bench/iso20022_records.h>
#include <iso20022msg.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <test/util/file_helpers.h>
#include <test/util/lent_chainman.h>
#include <test/util/test_chain.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {
using namespace bench_iso20022;

constexpr uint64_t ANCHORED{PREFILLED};

/** The store installed as at start-up and prefilled, one anchored record, the group registered. */
struct ISO20022RPCNode {
    TempDir dir;
    TestChain chain;
    LentChainman lent{chain.chainman()};
    uint64_t next{ANCHORED + 1};

    ISO20022RPCNode()
    {
        InitISO20022MsgDB(dir.path(), /*in_memory=*/false);
        CISO20022MsgDB& db{*GetISO20022MsgDB()};
        Prefill(db);
        const CISO20022Message anchored{Record(ANCHORED)};
        db.RecordAnchor(anchored.ipfs_cid, CISO20022Anchor{*uint256::FromHex(std::string(63, '0') + "1"), chain.Genesis()->GetBlockHash(), 0, 1'700'000'000}, {});
        db.StoreMessage(anchored);
        RegisterISO20022RPCCommands(g_rpc_table);
        if (RPCWarmupActive(nullptr)) EndRPCWarmup();
    }

    UniValue Dispatch(const std::string& method, const std::string& params)
    {
        JSONRPCRequest request;
        request.method = method;
        request.context = lent.Context();
        request.params.Read(params);
        return g_rpc_table.dispatch(request);
    }
};

ISO20022RPCNode& Node()
{
    static ISO20022RPCNode node;
    return node;
}

void ISO20022RPCSubmitMessage(benchmark::State& state)
{
    ISO20022RPCNode& node{Node()};
    for (auto _ : state) {
        const CISO20022Message msg{Record(node.next++)};
        const UniValue record{node.Dispatch("submitiso20022msg", "[1, \"" + msg.uetr + "\", \"" + msg.sender_lei + "\", \"" + msg.receiver_lei +
                                                                      "\", \"EUR\", \"12.5\", \"" + msg.ipfs_cid + "\"]")};
        benchmark::DoNotOptimize(record);
    }
}

void ISO20022RPCGetAnchoredMessage(benchmark::State& state)
{
    ISO20022RPCNode& node{Node()};
    const std::string params{"[\"" + UETRNumber(ANCHORED) + "\"]"};
    for (auto _ : state) {
        const UniValue record{node.Dispatch("getiso20022msg", params)};
        if (!record["anchor_in_active_chain"].IsTrue()) state.SkipWithError("record not anchored");
        benchmark::DoNotOptimize(record);
    }
}
} // namespace

BENCHMARK(ISO20022RPCSubmitMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(ISO20022RPCGetAnchoredMessage)->Unit(benchmark::kMicrosecond);
