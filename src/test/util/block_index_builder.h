// Block-index states built in memory on a TestChain, for the consistency check's tests and benchmark:
// entries for made-up headers (no proof of work, no block files) marked the way header acceptance,
// block acceptance and best-chain activation leave them. Runs no check itself. Test-only; one
// thread; cs_main is taken inside.
#ifndef ZELTAR_TEST_UTIL_BLOCK_INDEX_BUILDER_H
#define ZELTAR_TEST_UTIL_BLOCK_INDEX_BUILDER_H

#include <chain.h>
#include <primitives/block.h>
#include <test/util/test_chain.h>
#include <validation.h>

#include <cstdint>
#include <mutex>

/** A header-only entry on `parent` in the manager's index, its hash made its own by `nonce`. */
inline CBlockIndex* AddTestHeader(ChainstateManager& chainman, const CBlockIndex& parent, uint32_t nonce)
{
    CBlockHeader header;
    header.nVersion = 4;
    header.hashPrevBlock = parent.GetBlockHash();
    header.nTime = parent.nTime + 1;
    header.nBits = parent.nBits;
    header.nNonce = nonce;
    std::lock_guard lock{cs_main};
    return chainman.m_blockman.AddHeaderToIndex(header, chainman.m_best_header);
}

class BlockIndexBuilder
{
public:
    explicit BlockIndexBuilder(TestChain& chain) : m_chain{chain} {}

    /** A header-only entry on `parent` with a hash of its own; the best header follows it when it has more work. */
    CBlockIndex* AddHeader(CBlockIndex* parent) { return AddTestHeader(m_chain.chainman(), *parent, ++m_headers_made); }

    /** `count` header-only entries, each on the one before; the last. */
    CBlockIndex* AddHeaders(CBlockIndex* parent, int count)
    {
        for (int i = 0; i < count; ++i) parent = AddHeader(parent);
        return parent;
    }

    /** The entry's one-transaction block is in the block files (nominally) and received; its parent's count must be known. */
    void Receive(CBlockIndex& entry)
    {
        {
            std::lock_guard lock{cs_main};
            entry.nStatus |= BLOCK_HAVE_DATA;
        }
        m_chain.MarkReceived(entry, 1);
    }

    /** Headers on `parent`, each received; the last. */
    CBlockIndex* AddReceived(CBlockIndex* parent, int count)
    {
        for (int i = 0; i < count; ++i) {
            parent = AddHeader(parent);
            Receive(*parent);
        }
        return parent;
    }

    /**
     * Makes `tip` (received, as all its ancestors) the active tip as activation leaves it: every
     * newly connected block scripts-valid with undo data, the candidates behind the tip dropped.
     */
    void Connect(CBlockIndex& tip)
    {
        std::lock_guard lock{cs_main};
        Chainstate& chainstate{m_chain.chainman().CurrentChainstate()};
        for (CBlockIndex* block{&tip}; block->pprev != nullptr && !chainstate.m_chain.Includes(block); block = block->pprev) {
            block->nStatus = (block->nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | BLOCK_VALID_SCRIPTS | BLOCK_HAVE_UNDO;
        }
        chainstate.m_chain.SetTipIndex(&tip);
        chainstate.PruneBlockIndexCandidates();
    }


private:
    TestChain& m_chain;
    uint32_t m_headers_made{0};
};

#endif // ZELTAR_TEST_UTIL_BLOCK_INDEX_BUILDER_H
