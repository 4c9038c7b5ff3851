// getblocktemplate: the KEP 22 description of the next block for mining software, served from one
// template that every caller shares, with long polling on tip and pool changes, and the KEP 23
// proposal check of a caller's block. Requests run on RPC worker threads, several at once; the
// template cache is read and written only while cs_main is held.
#ifndef ZELTAR_RPC_BLOCKTEMPLATE_H
#define ZELTAR_RPC_BLOCKTEMPLATE_H

#include <univalue.h>

#include <cstdint>
#include <memory>

class CBlockIndex;
class RPCMethod;
namespace interfaces {
class BlockTemplate;
} // namespace interfaces

/**
 * The template that template-mode requests share. Empty at start; a request either reuses it or
 * rebuilds it, and a rebuild that fails leaves pindexPrev null so that the next request rebuilds.
 */
struct BlockTemplateCache {
    /** The block the template builds on (not owned); null while nothing usable is cached. */
    const CBlockIndex* pindexPrev{nullptr};
    std::unique_ptr<interfaces::BlockTemplate> block_template;
    /** The answer's "transactions" array for this template, frozen: every answer shares its text. */
    UniValue transactions;
    /** The pool's transactions-updated counter read just before the template was requested. */
    uint32_t template_tx_updates{0};
    /** GetTimeSeconds() taken just before the template was requested. */
    int64_t template_time{0};

    BlockTemplateCache();
    ~BlockTemplateCache();
    BlockTemplateCache(const BlockTemplateCache&) = delete;
    BlockTemplateCache& operator=(const BlockTemplateCache&) = delete;
};

/** The command as the mining table registers it, over the process-wide cache. */
RPCMethod getblocktemplate();

/** The same command over a cache of the caller's, which must outlive every request it serves. */
RPCMethod BlockTemplateMethod(BlockTemplateCache& cache);

#endif // ZELTAR_RPC_BLOCKTEMPLATE_H
