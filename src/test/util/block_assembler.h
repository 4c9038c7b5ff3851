// A regtest chain whose active chain state uses a memory pool, for the block assembler's tests and
// benchmarks: transactions enter the pool through a change set, without acceptance, and templates
// are built on the chain's tip. Test-only; one thread at a time.
#ifndef ZELTAR_TEST_UTIL_BLOCK_ASSEMBLER_H
#define ZELTAR_TEST_UTIL_BLOCK_ASSEMBLER_H

#include <node/miner.h>
#include <test/util/mempool_accept.h>
#include <test/util/txmempool.h>
#include <validation.h>

#include <memory>
#include <mutex>

namespace node_test {

/** A regtest chain whose active chain state uses a pool, and templates built on it. */
struct AssemblerFixture {
    mempool_test::AcceptChain chain;
    CTxMemPool& pool{*chain.pool};
    mempool_test::TxMaker maker;

    explicit AssemblerFixture(int height = 3, std::unique_ptr<const CChainParams> params = CChainParams::RegTest({}),
                              const TestChain::AdjustOptions& adjust = {})
        : chain{{}, height, std::move(params), adjust}
    {
    }

    /** Options without the validity test: the pool's transactions spend made-up coins. */
    static node::BlockAssembler::Options Unchecked()
    {
        node::BlockAssembler::Options options;
        options.check_block_validity = false;
        return options;
    }

    std::unique_ptr<node::CBlockTemplate> Build(const node::BlockAssembler::Options& options = Unchecked())
    {
        return node::BlockAssembler{chain.chainstate(), &pool, options}.CreateNewBlock();
    }

    const CTxMemPoolEntry& Add(const CTransactionRef& tx, CAmount fee, int64_t sigops = 0)
    {
        return mempool_test::Add(pool, tx, mempool_test::AddArgs{.fee = fee, .sigops = sigops});
    }

    /** Indexes a block on the tip and makes it the active tip (the coins tip stays where it was); its entry. */
    CBlockIndex* ExtendTip()
    {
        CBlockIndex* const entry{chain.chain.IndexHeader(chain.chain.MakeBlock(chain.Tip()))};
        std::lock_guard lock{cs_main};
        chain.chainstate().m_chain.SetTipIndex(entry);
        return entry;
    }
};

} // namespace node_test

#endif // ZELTAR_TEST_UTIL_BLOCK_ASSEMBLER_H
