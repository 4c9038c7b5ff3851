// The block filter index: for every indexed block its filter (in the "fltr" flat files), filter hash
// and filter header (in LevelDB), and the process-wide registry of the running indexes, one per type.
// Peers, RPC, REST and the wallet's chain interface read it. The hooks run on one thread at a time
// (the framework's guarantee); the lookups are const and safe from any thread at the same time, as a
// record is complete and its file closed before the entry that points to it is written.
#ifndef ZELTAR_INDEX_BLOCKFILTERINDEX_H
#define ZELTAR_INDEX_BLOCKFILTERINDEX_H

#include <blockfilter.h>
#include <crypto/common.h>
#include <flatfile.h>
#include <index/base.h>
#include <uint256.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

class CBlockIndex;

/** Height interval of the filter-header checkpoints served to peers. */
static constexpr int CFCHECKPT_INTERVAL{1000};

class BlockFilterIndex final : public BaseIndex
{
public:
    /**
     * The directory is "indexes/blockfilter/<type name>" in the network data directory of the chain
     * interface's node. Throws std::invalid_argument "unknown filter_type" for a type without a name.
     * The disk-space check of the filter files defaults to the volume's real free space.
     */
    BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, size_t n_cache_size, bool f_memory = false,
                     bool f_wipe = false, FlatFileSeq::DiskSpaceCheck disk_space_check = {});
    ~BlockFilterIndex() override;

    BlockFilterType GetFilterType() const { return m_filter_type; }

    bool LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const;
    bool LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out) const;
    /** The filters from start_height up to stop_index on stop_index's chain, in height order. */
    bool LookupFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const;
    bool LookupFilterHashRange(int start_height, const CBlockIndex* stop_index, std::vector<uint256>& hashes_out) const;

    bool AllowPrune() const override { return true; }
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    IndexDB& GetDB() const override { return *m_db; }
    BlockDataOptions CustomOptions() override { return {.undo_on_append = true}; }

private:
    /** Bytes written (0 on failure); may move pos to the start of the next file. */
    size_t WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter);
    /** Fails unless the record's filter hash and block hash are the expected ones. */
    bool ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash, const uint256& block_hash, BlockFilter& filter) const;
    std::optional<uint256> ReadFilterHeader(int height, const uint256& expected_block_hash);
    bool StoreFilter(const BlockFilter& filter, int height, const uint256& filter_header);

    /** Block hashes are uniform already: their first eight bytes are the bucket hash. */
    struct BlockHashHasher {
        size_t operator()(const uint256& hash) const { return static_cast<size_t>(ReadLE64(hash.data())); }
    };

    const BlockFilterType m_filter_type;
    std::unique_ptr<IndexDB> m_db;
    FlatFilePos m_next_filter_pos;
    std::unique_ptr<FlatFileSeq> m_filter_files;
    /** Never evicted: keyed by block hash, an entry stays right across reorganisations. */
    mutable std::mutex m_header_cache_mutex;
    mutable std::unordered_map<uint256, uint256, BlockHashHasher> m_header_cache;
    uint256 m_last_header;
};

/** Makes a chain interface for each index the registry creates. */
using MakeChainFunction = std::function<std::unique_ptr<interfaces::Chain>()>;

/** The running index of the type, or null. Valid until the registry destroys it at shutdown. */
BlockFilterIndex* GetBlockFilterIndex(BlockFilterType filter_type);

/** Calls fn for every running index in ascending type order. */
void ForEachBlockFilterIndex(std::function<void(BlockFilterIndex&)> fn);

/** Creates and registers the index of the type; false, the new one discarded, when one runs already. */
bool InitBlockFilterIndex(const MakeChainFunction& make_chain, BlockFilterType filter_type, size_t n_cache_size, bool f_memory = false,
                          bool f_wipe = false);

/** True when an index of the type was running. */
bool DestroyBlockFilterIndex(BlockFilterType filter_type);

void DestroyAllBlockFilterIndexes();

#endif // ZELTAR_INDEX_BLOCKFILTERINDEX_H
