// A stored regtest block of 4,000 P2WPKH spends (two inputs and two outputs each, signature and key
// as witness) on the genesis block, with its undo record written: the block the block JSON and block
// statistics benchmarks read. Its transactions' undo entries are kept for the yardstick loops.
// Bench-only; build it once per benchmark, use it from one thread.
#ifndef ZELTAR_BENCH_STORED_SPENDING_BLOCK_H
#define ZELTAR_BENCH_STORED_SPENDING_BLOCK_H

#include <chainparams.h>
#include <primitives/block.h>
#include <script/script.h>
#include <test/util/test_chain.h>
#include <undo.h>
#include <validation.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace bench {

class StoredSpendingBlock
{
public:
    static constexpr int SPENDS{4000};

    StoredSpendingBlock()
    {
        // Script objects name addresses in the selected network's form.
        SelectChainParams(ChainType::REGTEST);
        std::mt19937 rng{11};
        const auto bytes{[&](size_t size) {
            std::vector<unsigned char> out(size);
            for (unsigned char& b : out) b = static_cast<unsigned char>(rng());
            return out;
        }};
        const auto p2wpkh{[&] { return CScript() << OP_0 << bytes(20); }};
        std::vector<CMutableTransaction> spends;
        for (int i = 0; i < SPENDS; ++i) {
            CMutableTransaction& tx{spends.emplace_back()};
            CTxUndo& spent{undo.vtxundo.emplace_back()};
            for (uint32_t n = 0; n < 2; ++n) {
                tx.vin.emplace_back(Txid::FromUint256(uint256{bytes(32)}), n, CScript{}, CTxIn::SEQUENCE_FINAL);
                tx.vin.back().scriptWitness.stack = {bytes(72), bytes(33)};
                spent.vprevout.emplace_back(CTxOut{100'000 + i, p2wpkh()}, 50 + i % 100, false);
            }
            tx.vout.emplace_back(90'000 + i, p2wpkh());
            tx.vout.emplace_back(100'000, p2wpkh());
        }
        block = chain.MakeBlock(chain.Genesis(), spends);
        entry = chain.Receive(block);
        BlockValidationState state;
        std::lock_guard lock{cs_main};
        if (!chain.chainman().m_blockman.WriteBlockUndo(undo, state, *entry)) throw std::runtime_error{"undo not written"};
        chain.chainstate().m_chain.SetTipIndex(entry);
    }

    node::BlockManager& blockman() { return chain.chainman().m_blockman; }

    TestChain chain;
    CBlock block;
    CBlockUndo undo;
    CBlockIndex* entry{nullptr};
};

} // namespace bench

#endif // ZELTAR_BENCH_STORED_SPENDING_BLOCK_H
