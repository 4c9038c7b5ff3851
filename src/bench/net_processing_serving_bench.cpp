// Serving a 1 MB witness block from the block files as "block" (ProcessGetBlockData on a
// MSG_WITNESS_BLOCK request, the bytes queued to a connection that takes them at once), against
// reading the same stored bytes alone (ReadRawBlock); bytes per second of each. And answering
// "getcfilters" for 1,000 blocks from a real filter index.
#include <bench/peerman_bench_peers.h>
#include <net_processing_impl.h>

#include <flatfile.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <test/util/block_index_builder.h>
#include <test/util/peerman_validated_chain.h>
#include <test/util/peerman_setup.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <optional>

#include <sys/socket.h>

namespace {

// All of this size goes into one witness item. Witness bytes weigh one unit each, so 1,000,000 of
// them stay well below the block weight limit of 4,000,000.
constexpr size_t WITNESS_BYTES{1'000'000};

/** A regtest chain whose tip is one stored block of about 1 MB; the peer manager's node list holds one peer. */
struct ServingBench {
    PeerManagerSetup setup{{}, false, [](ChainstateManager::Options& options) { options.check_block_index = 0; }};
    CBlockIndex* block{nullptr};
    // Declared after setup because it works on it; members are destroyed in reverse order, so the
    // peers go first.
    BenchPeers peers{setup};
    // Stays null when no socket pair could be made, so a benchmark that uses the peer has to test
    // it first.
    CNode* node{nullptr};

    ServingBench()
    {
        TestChain& chain{setup.m_chain.chain};
        {
            // Genesis has to be the active tip and a candidate before a child block is received
            // and connected. The lock ends with this scope, ahead of the calls below.
            const std::lock_guard lock{cs_main};
            setup.m_chain.chainstate().m_chain.SetTipIndex(chain.Genesis());
            setup.m_chain.chainstate().TryAddBlockIndexCandidate(chain.Genesis());
        }
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(TaggedHash(1)), 0});
        tx.vin[0].scriptWitness.stack.emplace_back(WITNESS_BYTES, 0x5a);
        tx.vout.emplace_back(1'000, CScript{} << OP_TRUE);
        block = chain.Receive(chain.MakeBlock(chain.Genesis(), {tx}));
        BlockIndexBuilder{chain}.Connect(*block);
        node = peers.Add("20.0.0.1", {.type = ConnectionType::INBOUND, .discard_sends = true});
    }

    FlatFilePos Position()
    {
        // cs_main guards the file number and offset. The returned position is a copy, so it can be
        // used after the lock is released.
        const std::lock_guard lock{cs_main};
        return FlatFilePos{block->nFile, block->nDataPos};
    }
};

void PeerManagerServeWitnessBlockFromDisk(benchmark::State& state)
{
    ServingBench bench;
    if (bench.node == nullptr) {
        state.SkipWithError("socketpair");
        return;
    }
    Peer& peer{*bench.setup.m_peerman->GetPeerRef(bench.node->GetId())};
    // The witness flag matters: a plain block request would be answered without the witness,
    // leaving only a tiny block to serve.
    const CInv request{MSG_WITNESS_BLOCK, bench.block->GetBlockHash()};
    // Read after set-up, so the difference at the end holds only what the loop sent.
    const uint64_t sent_before{bench.setup.m_connman->GetTotalBytesSent()};
    for (auto _ : state) bench.setup.m_peerman->ProcessGetBlockData(*bench.node, peer, request);
    state.SetBytesProcessed(static_cast<int64_t>(bench.setup.m_connman->GetTotalBytesSent() - sent_before));
}

void PeerManagerReadRawWitnessBlock(benchmark::State& state)
{
    ServingBench bench;
    // Looked up once, which keeps the locking out of the timed reads.
    const FlatFilePos position{bench.Position()};
    int64_t bytes{0};
    for (auto _ : state) {
        node::BlockManager::ReadRawBlockResult raw{bench.setup.m_chain.chain.chainman().m_blockman.ReadRawBlock(position)};
        if (!raw) {
            state.SkipWithError("read failed");
            return;
        }
        bytes += static_cast<int64_t>(raw->size());
        benchmark::DoNotOptimize(raw->data());
    }
    state.SetBytesProcessed(bytes);
}

void PeerManagerGetCFiltersOfAThousandBlocks(benchmark::State& state)
{
    PeerManagerValidatedChain chain;
    int fds[2];
    // The order counts: the descriptors are filled in only if mining and indexing have both
    // succeeded.
    if (!chain.Mine(1'000) || !chain.IndexAndStop() || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    // Owns the second descriptor and keeps it open until the function returns.
    const Sock far_end{fds[1]};
    CNode* node{chain.AddPeer(std::make_shared<DiscardingSock>(fds[0]), "20.0.0.1")};
    Peer& peer{chain.PeerOf(*node)};
    DataStream request;
    // Filter type 0, start height 1 and the tip as stop block: heights 1 to 1,000 are 1,000
    // filters, the most that one such request may span.
    request << uint8_t{0} << uint32_t{1} << chain.Tip()->GetBlockHash();
    const uint64_t sent_before{chain.connman().GetTotalBytesSent()};
    for (auto _ : state) {
        // Parsing consumes the stream, so every round reads its own copy.
        DataStream payload{request};
        chain.peerman().ProcessGetCFilters(*node, peer, payload);
    }
    if (chain.connman().GetTotalBytesSent() == sent_before || node->m_disconnect_requested) state.SkipWithError("nothing served");
}

} // namespace

BENCHMARK(PeerManagerServeWitnessBlockFromDisk)->Unit(benchmark::kMillisecond)->Iterations(1'000);
BENCHMARK(PeerManagerReadRawWitnessBlock)->Unit(benchmark::kMillisecond)->Iterations(1'000);
BENCHMARK(PeerManagerGetCFiltersOfAThousandBlocks)->Unit(benchmark::kMillisecond);
