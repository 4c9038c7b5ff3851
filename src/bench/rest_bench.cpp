// REST over loopback: the UTXO query with 15 outpoints on 1 and 8 keep-alive connections (requests
// per second, p50/p99), and the spent outputs of a synthetic 2,000-input block (p50 per call, warm)
// in JSON and hex, beside ReadBlockUndo of the same block alone, which is what REST adds its overhead to;
// a stored 1 MB block as .bin and .hex (bytes per second) beside ReadRawBlock of it alone, and a run
// of 2,000 headers.
#include <rest.h>

#include <bench/http_load.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <chain.h>
#include <flatfile.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/server.h>
#include <test/util/file_helpers.h>
#include <test/util/test_chain.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <ranges>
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
        // Counted as received, so later header checks find the entry consistent.
        m_chain.MarkReceived(*m_wide, static_cast<unsigned>(wide.vtx.size()));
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
    /** Stores a block of about 1 MB (never connected) on the tip; its entry. */
    const CBlockIndex& StoreLargeBlock()
    {
        CMutableTransaction tx{TestChain::SpendAnyoneCanSpend(COutPoint{Txid::FromUint256(TaggedHash(1)), 0}, 1)};
        for (int i = 0; i < 1000; ++i) {
            CScript script;
            script.insert(script.end(), 1000, static_cast<unsigned char>(i));
            tx.vout.emplace_back(1, script);
        }
        const CBlock block{m_chain.MakeBlock(m_chain.chainstate().m_chain.Tip(), {tx})};
        return *m_chain.Receive(block);
    }
    /** Makes `count` more headers the active chain (their blocks are never needed); the first new entry. */
    const CBlockIndex& ExtendActiveHeaders(int count)
    {
        CBlockIndex* tip{m_chain.chainstate().m_chain.Tip()};
        m_chain.Extend(tip, count);
        std::lock_guard lock{cs_main};
        CBlockIndex* last{tip};
        for (CBlockIndex& entry : m_chain.chainman().m_blockman.m_block_index | std::views::values) {
            if (entry.nHeight > last->nHeight) last = &entry;
        }
        m_chain.chainstate().m_chain.SetTipIndex(last);
        return *m_chain.chainstate().m_chain[tip->nHeight + 1];
    }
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

/** One keep-alive connection fetching path again and again, reading each body by its Content-Length; bytes per second. */
void FetchRepeatedly(benchmark::State& state, uint16_t port, const std::string& path)
{
    const int fd{ConnectLoopbackNoDelay(port)};
    if (fd < 0) return state.SkipWithError("no connection");
    const std::string request{RestServer::Get(path)};
    std::vector<char> chunk(1 << 16);
    std::string buffer;
    int64_t bytes{0};
    for (auto _ : state) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return state.SkipWithError("send");
        size_t body_start{std::string::npos};
        size_t length{0};
        while (body_start == std::string::npos || buffer.size() < body_start + length) {
            const ssize_t n{::recv(fd, chunk.data(), chunk.size(), 0)};
            if (n <= 0) {
                ::close(fd);
                return state.SkipWithError("connection closed");
            }
            buffer.append(chunk.data(), static_cast<size_t>(n));
            if (body_start == std::string::npos && (body_start = buffer.find("\r\n\r\n")) != std::string::npos) {
                const size_t field{buffer.find("Content-Length: ")};
                length = std::stoul(buffer.substr(field + 16, buffer.find("\r\n", field) - field - 16));
                body_start += 4;
            }
        }
        bytes += static_cast<int64_t>(length);
        buffer.erase(0, body_start + length);
    }
    ::close(fd);
    state.SetBytesProcessed(bytes);
}

/** Arg 0: the binary form; 1: hex. */
void RESTBlock1MB(benchmark::State& state)
{
    RestServer server;
    if (!server.Running()) return state.SkipWithError("server did not start");
    const CBlockIndex& block{server.StoreLargeBlock()};
    FetchRepeatedly(state, server.Port(), "/rest/block/" + block.GetBlockHash().ToString() + (state.range(0) == 1 ? ".hex" : ".bin"));
}

void ReadRawBlock1MB(benchmark::State& state)
{
    RestServer server;
    const CBlockIndex& block{server.StoreLargeBlock()};
    const FlatFilePos pos{block.nFile, block.nDataPos};
    int64_t bytes{0};
    for (auto _ : state) {
        const auto raw{server.Chainman().m_blockman.ReadRawBlock(pos)};
        if (!raw) return state.SkipWithError("block not read");
        bytes += static_cast<int64_t>(raw->size());
        benchmark::DoNotOptimize(raw);
    }
    state.SetBytesProcessed(bytes);
}

/** Arg 0: the binary form; 1: JSON. */
void RESTHeaders2000(benchmark::State& state)
{
    RestServer server;
    if (!server.Running()) return state.SkipWithError("server did not start");
    const CBlockIndex& first{server.ExtendActiveHeaders(2000)};
    FetchRepeatedly(state, server.Port(), "/rest/headers/" + first.GetBlockHash().ToString() + (state.range(0) == 1 ? ".json" : ".bin") + "?count=2000");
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
BENCHMARK(RESTBlock1MB)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadRawBlock1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(RESTHeaders2000)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
