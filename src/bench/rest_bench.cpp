// REST over loopback: the UTXO query with 15 outpoints on 1 and 8 keep-alive connections (requests
// per second, p50/p99), and the spent outputs of a synthetic 2,000-input block (p50 per call, warm)
// in JSON and hex, beside ReadBlockUndo of the same block alone, which is what REST adds its overhead to.
#include <rest.h>

#include <bench/http_load.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <node/context.h>
#include <rpc/server.h>
#include <test/util/file_helpers.h>
#include <test/util/test_chain.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

/** A regtest chain of 15 connected blocks, a 16th block with 2,000 spent coins in its undo data, and REST serving both. */
class RestServer
{
public:
    RestServer()
    {
        SelectBaseChainParams(ChainType::REGTEST);
        SelectChainParams(ChainType::REGTEST);
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        globalArgs.ForceSetOption("-rpcport", "0");
        globalArgs.ForceSetOption("-rpcworkqueue", "1000");
        globalArgs.ForceSetOption("-datadir", fs::PathToUtf8String(m_dir.path()));
        m_chain.ConnectGenesisToTip();
        for (const CBlock& block : m_chain.Extend(m_chain.Genesis(), 15)) {
            m_chain.ConnectToTip(block);
            m_outpoints += "/" + block.vtx[0]->GetHash().ToString() + "-0";
        }
        // The undo record of a block whose one transaction spends 2,000 coins.
        const CBlock wide{m_chain.MakeBlock(m_chain.chainstate().m_chain.Tip())};
        m_wide = m_chain.IndexHeader(wide);
        m_chain.StoreBlock(wide, *m_wide);
        CBlockUndo undo;
        undo.vtxundo.emplace_back();
        for (int i = 0; i < 2000; ++i) undo.vtxundo[0].vprevout.emplace_back(CTxOut{i, TestChain::AnyoneCanSpendScript()}, 1, false);
        BlockValidationState state;
        m_chain.chainman().m_blockman.WriteBlockUndo(undo, state, *m_wide);

        m_node.chainman.reset(&m_chain.chainman());
        if (RPCWarmupActive(nullptr)) {
            EndRPCWarmup();
            m_ended_warmup = true;
        }
        m_running = InitHTTPServer(m_interrupt);
        if (!m_running) return;
        StartREST(&m_node);
        StartHTTPServer();
        for (const CService& s : GetHTTPBoundAddresses()) {
            if (s.IsIPv4()) m_port = s.GetPort();
        }
    }
    ~RestServer()
    {
        InterruptHTTPServer();
        StopREST();
        StopHTTPServer();
        [[maybe_unused]] ChainstateManager* owned_by_chain{m_node.chainman.release()};
        if (m_ended_warmup) BeginRPCWarmup();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }
    RestServer(const RestServer&) = delete;
    RestServer& operator=(const RestServer&) = delete;

    bool Running() const { return m_running && m_port != 0; }
    uint16_t Port() const { return m_port; }
    static std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }
    const std::string& Outpoints() const { return m_outpoints; }
    const CBlockIndex& Wide() const { return *m_wide; }
    ChainstateManager& Chainman() { return m_chain.chainman(); }

private:
    TempDir m_dir;
    TestChain m_chain;
    node::NodeContext m_node;
    util::SignalInterrupt m_interrupt;
    std::string m_outpoints;
    CBlockIndex* m_wide{nullptr};
    uint16_t m_port{0};
    bool m_running{false};
    bool m_ended_warmup{false};
};

void RESTGetUtxos15Outpoints(benchmark::State& state)
{
    RestServer server;
    if (!server.Running()) return state.SkipWithError("server did not start");
    MeasureHttpLoad(state, server.Port(), HttpRound{RestServer::Get("/rest/getutxos" + server.Outpoints() + ".json"), "}]}\n"});
}

/** Arg 0: JSON (a script object per coin); 1: hex of the binary form. */
void RESTSpentTxOuts2000Inputs(benchmark::State& state)
{
    RestServer server;
    if (!server.Running()) return state.SkipWithError("server did not start");
    const bool hex{state.range(1) == 1};
    const std::string path{"/rest/spenttxouts/" + server.Wide().GetBlockHash().ToString() + (hex ? ".hex" : ".json")};
    // The hex form ends with the last coin's script.
    const std::string end{hex ? HexEncode(TestChain::AnyoneCanSpendScript()) + "\n" : "}]]\n"};
    MeasureHttpLoad(state, server.Port(), HttpRound{RestServer::Get(path), end, hex ? 2000 : 300});
}

void ReadBlockUndo2000Inputs(benchmark::State& state)
{
    RestServer server;
    CBlockUndo undo;
    for (auto _ : state) {
        if (!server.Chainman().m_blockman.ReadBlockUndo(undo, server.Wide())) return state.SkipWithError("undo not read");
        benchmark::DoNotOptimize(undo);
    }
}

} // namespace

BENCHMARK(RESTGetUtxos15Outpoints)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RESTSpentTxOuts2000Inputs)->Args({1, 0})->Args({1, 1})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBlockUndo2000Inputs)->Unit(benchmark::kMicrosecond);
