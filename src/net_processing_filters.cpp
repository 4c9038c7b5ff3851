// Compact block filters for light clients: "getcfilters", "getcfheaders" and "getcfcheckpt". A bad
// request disconnects the peer; a missing index or missing index data only goes unanswered.
// Message-handler thread; cs_main is held for the stop-block checks only, never for index reads.
#include <net_processing_impl.h>

#include <blockfilter.h>
#include <chain.h>
#include <index/blockfilterindex.h>
#include <logging.h>
#include <protocol.h>
#include <validation.h>

#include <limits>
#include <mutex>
#include <vector>

namespace {

// Both limits count blocks with the two ends included, and are passed as max_height_diff.
constexpr uint32_t MAX_GETCFILTERS_SIZE{1'000};
constexpr uint32_t MAX_GETCFHEADERS_SIZE{2'000};

/** "getcfilters" and "getcfheaders" share their payload: filter type, start height, stop hash. */
struct RangeRequest {
    // Kept as the raw byte because it is sent back unchanged in the replies;
    // PrepareBlockFilterRequest refuses values it does not support.
    uint8_t filter_type;
    uint32_t start_height;
    uint256 stop_hash;
};

// Reads in wire order. A payload that is too short throws, and the exception is caught and logged
// in ProcessMessages. Callers unpack the result by position, so reordering the members would swap
// their values.
RangeRequest ReadRangeRequest(DataStream& payload)
{
    RangeRequest request;
    payload >> request.filter_type >> request.start_height >> request.stop_hash;
    return request;
}

} // namespace

// Shared gate of the three requests. stop_index and filter_index may be used only after it returns
// true; on false the caller just returns, as any disconnect has already been requested here.
bool PeerManagerImpl::PrepareBlockFilterRequest(CNode& node, Peer& peer, BlockFilterType filter_type, uint32_t start_height,
                                                const uint256& stop_hash, uint32_t max_height_diff, const CBlockIndex*& stop_index,
                                                BlockFilterIndex*& filter_index)
{
    if (filter_type != BlockFilterType::BASIC || !(peer.m_local_services & NODE_COMPACT_FILTERS)) {
        LogDebug(KXLog::NET, "peer requested unsupported block filter type: %d, %s\n", static_cast<uint8_t>(filter_type), node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return false;
    }
    {
        // stop_index is used after this lock is released, so the callers rely on block index
        // entries staying in place.
        const std::lock_guard lock{cs_main};
        stop_index = m_chainman.m_blockman.LookupBlockIndex(stop_hash);
        if (stop_index == nullptr || !MayServeBlock(stop_index)) {
            LogDebug(KXLog::NET, "peer requested invalid block hash: %s, %s\n", stop_hash.ToString(), node.DisconnectMsg());
            node.m_disconnect_requested = true;
            return false;
        }
    }
    const uint32_t stop_height{static_cast<uint32_t>(stop_index->nHeight)};
    // Has to come before the subtraction below, which is unsigned: start 10 and stop 9 would wrap
    // to 4,294,967,295.
    if (start_height > stop_height) {
        LogDebug(KXLog::NET, "peer sent invalid getcfilters/getcfheaders with start height %d and stop height %d, %s\n", start_height,
                 stop_height, node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return false;
    }
    // Both ends are included, hence >= here and + 1 in the log. With a limit of 1,000, heights 0
    // to 999 pass, while 0 to 1,000 make 1,001 blocks and are refused.
    if (stop_height - start_height >= max_height_diff) {
        LogDebug(KXLog::NET, "peer requested too many cfilters/cfheaders: %d / %d, %s\n", stop_height - start_height + 1, max_height_diff,
                 node.DisconnectMsg());
        node.m_disconnect_requested = true;
        return false;
    }
    filter_index = GetBlockFilterIndex(filter_type);
    // The service was offered and the request is valid, so the peer keeps its connection and just
    // gets no answer.
    if (filter_index == nullptr) {
        LogDebug(KXLog::NET, "Filter index for supported type %s not found\n", BlockFilterTypeName(filter_type));
        return false;
    }
    return true;
}

// Sends one message per block. The whole range is looked up first, so a failed lookup sends
// nothing rather than part of the range.
void PeerManagerImpl::ProcessGetCFilters(CNode& node, Peer& peer, DataStream& payload)
{
    const auto [filter_type_byte, start_height, stop_hash]{ReadRangeRequest(payload)};
    const BlockFilterType filter_type{static_cast<BlockFilterType>(filter_type_byte)};
    const CBlockIndex* stop_index;
    BlockFilterIndex* filter_index;
    if (!PrepareBlockFilterRequest(node, peer, filter_type, start_height, stop_hash, MAX_GETCFILTERS_SIZE, stop_index, filter_index)) return;

    std::vector<BlockFilter> filters;
    // The cast fits, since start_height is by now known not to exceed the stop block's height,
    // which is an int.
    if (!filter_index->LookupFilterRange(static_cast<int>(start_height), stop_index, filters)) {
        LogDebug(KXLog::NET, "Failed to find block filter in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeName(filter_type), start_height, stop_hash.ToString());
        return;
    }
    for (const BlockFilter& filter : filters) {
        MakeAndPushMessage(node, NetMsgType::CFILTER, filter_type_byte, filter.GetBlockHash(), filter.GetEncodedFilter());
    }
}

// Answers with a single message: the filter header before the range and the filter hashes inside
// it. The client can compute each header in turn from these, so the headers themselves are not
// sent.
void PeerManagerImpl::ProcessGetCFHeaders(CNode& node, Peer& peer, DataStream& payload)
{
    const auto [filter_type_byte, start_height, stop_hash]{ReadRangeRequest(payload)};
    const BlockFilterType filter_type{static_cast<BlockFilterType>(filter_type_byte)};
    const CBlockIndex* stop_index;
    BlockFilterIndex* filter_index;
    if (!PrepareBlockFilterRequest(node, peer, filter_type, start_height, stop_hash, MAX_GETCFHEADERS_SIZE, stop_index, filter_index)) return;

    uint256 prev_header;
    // Height 0 has no block before it, so prev_header keeps its initial zero value. For a start of
    // 500 it is the header at 499.
    if (start_height > 0) {
        const CBlockIndex* prev_block{stop_index->GetAncestor(static_cast<int>(start_height - 1))};
        if (!filter_index->LookupFilterHeader(prev_block, prev_header)) {
            LogDebug(KXLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n", BlockFilterTypeName(filter_type),
                     prev_block->GetBlockHash().ToString());
            return;
        }
    }
    std::vector<uint256> filter_hashes;
    if (!filter_index->LookupFilterHashRange(static_cast<int>(start_height), stop_index, filter_hashes)) {
        LogDebug(KXLog::NET, "Failed to find block filter hashes in index: filter_type=%s, start_height=%d, stop_hash=%s\n",
                 BlockFilterTypeName(filter_type), start_height, stop_hash.ToString());
        return;
    }
    MakeAndPushMessage(node, NetMsgType::CFHEADERS, filter_type_byte, stop_index->GetBlockHash(), prev_header, filter_hashes);
}

// Passes start height 0 and the largest limit, so the two range checks let any stop height
// through; the reply grows by just one header per interval.
void PeerManagerImpl::ProcessGetCFCheckPt(CNode& node, Peer& peer, DataStream& payload)
{
    uint8_t filter_type_byte;
    uint256 stop_hash;
    payload >> filter_type_byte >> stop_hash;
    const BlockFilterType filter_type{static_cast<BlockFilterType>(filter_type_byte)};
    const CBlockIndex* stop_index;
    BlockFilterIndex* filter_index;
    if (!PrepareBlockFilterRequest(node, peer, filter_type, 0, stop_hash, std::numeric_limits<uint32_t>::max(), stop_index, filter_index)) {
        return;
    }

    // The division rounds down. With an interval of 1,000, a stop height of 3,500 gives three
    // headers, for 1,000, 2,000 and 3,000; a stop height of 999 gives an empty list, which is
    // still sent.
    std::vector<uint256> headers(static_cast<size_t>(stop_index->nHeight / CFCHECKPT_INTERVAL));
    // From the last checkpoint down, so each ancestor walk starts where the previous one ended.
    const CBlockIndex* block{stop_index};
    // The test comes before the decrement, so the unsigned index ends cleanly at 0 and an empty
    // list skips the loop. Slot i belongs to height (i + 1) * CFCHECKPT_INTERVAL, so the reply is
    // in ascending order although it is filled from the back.
    for (size_t i{headers.size()}; i-- > 0;) {
        block = block->GetAncestor(static_cast<int>((i + 1) * CFCHECKPT_INTERVAL));
        if (!filter_index->LookupFilterHeader(block, headers[i])) {
            LogDebug(KXLog::NET, "Failed to find block filter header in index: filter_type=%s, block_hash=%s\n", BlockFilterTypeName(filter_type),
                     block->GetBlockHash().ToString());
            return;
        }
    }
    MakeAndPushMessage(node, NetMsgType::CFCHECKPT, filter_type_byte, stop_index->GetBlockHash(), headers);
}
