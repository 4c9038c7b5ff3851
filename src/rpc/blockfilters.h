// The blockchain group's methods over the compact block filters and the stored blocks:
// getblockfilter (one block's filter and header), scanblocks (one process-wide, abortable scan of
// the filters of a height range for the scripts of descriptors) and getdescriptoractivity (the
// exact spends and receipts of those scripts in chosen blocks and the pool). Handlers are safe on
// any RPC worker thread; "status" and "abort" calls meet the running scan only through the atomics.
#ifndef ZELTAR_RPC_BLOCKFILTERS_H
#define ZELTAR_RPC_BLOCKFILTERS_H

#include <blockfilter.h>
#include <consensus/amount.h>
#include <rpc/util.h>
#include <uint256.h>
#include <univalue.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class BlockFilterIndex;
class CBlockIndex;
class CScript;
class CTransaction;
class CTxIn;
class CTxOut;
namespace node {
class BlockManager;
} // namespace node

/** True while one scanblocks "start" holds the reservation. */
extern std::atomic<bool> g_filter_scan_in_progress;
/** Stop request for the running scan, read before each chunk. */
extern std::atomic<bool> g_filter_scan_abort;
/** Percent of the running scan's height range done. */
extern std::atomic<int32_t> g_filter_scan_progress;
/** Last height of the last chunk scanned; the start height until the first chunk is done. */
extern std::atomic<int32_t> g_filter_scan_height;

/** Scoped hold of the scan's reservation; released on every way out of the call that holds it. */
class BlockFiltersScanReserver
{
public:
    BlockFiltersScanReserver() = default;
    ~BlockFiltersScanReserver();
    BlockFiltersScanReserver(const BlockFiltersScanReserver&) = delete;
    BlockFiltersScanReserver& operator=(const BlockFiltersScanReserver&) = delete;

    /** False when another call holds the reservation. */
    bool reserve();

private:
    bool m_could_reserve{false};
};

/**
 * What the filter methods read of a block filter index: the running index serves it, tests put a
 * fake behind it to inject failures. Const methods, callable from any thread without cs_main.
 */
class BlockFilterSource
{
public:
    virtual ~BlockFilterSource() = default;
    virtual bool BlockUntilSyncedToCurrentChain() const = 0;
    virtual bool LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const = 0;
    virtual bool LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out) const = 0;
    virtual bool LookupFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const = 0;
};

/** The source of a filter type, or null when no index of the type runs. */
using FindBlockFilterSource = std::function<std::unique_ptr<const BlockFilterSource>(BlockFilterType)>;

/** The running index of the type (GetBlockFilterIndex) behind the source interface. */
std::unique_ptr<const BlockFilterSource> FindRunningBlockFilterIndex(BlockFilterType filter_type);

/**
 * Whether the block of a filter hit really pays to or spends from one of the scripts. Reads the
 * block and its undo data first; their errors (-1) pass through. Takes cs_main only for the reads'
 * availability checks.
 */
bool BlockMatchesScripts(const node::BlockManager& blockman, const CBlockIndex& block_index, const GCSFilter::ElementSet& needles);

/** A spend event; no block entry for a pool transaction. */
UniValue spendEventToJSON(const CScript& spent_script, CAmount spent_amount, const CTransaction& tx, uint32_t input_index,
                          const CTxIn& input, const CBlockIndex* block_index);
/** A receive event; no block entry for a pool transaction. */
UniValue receiveEventToJSON(const CTxOut& output, const CBlockIndex* block_index, uint32_t output_index, const CTransaction& tx);

RPCMethod getblockfilter();
RPCMethod scanblocks();
RPCMethod getdescriptoractivity();

/** The methods over the filter sources that `find_source` gives; the plain ones use the running indexes. */
RPCMethod GetBlockFilterMethod(FindBlockFilterSource find_source);
RPCMethod ScanBlocksMethod(FindBlockFilterSource find_source);

#endif // ZELTAR_RPC_BLOCKFILTERS_H
