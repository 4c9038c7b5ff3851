// The keys a wallet stores for the positions of a descriptor's range, so that a load does not derive
// them again: what is stored, how it is checked and how it is repaired.
//
// A stored key is used only after it matched what it was derived from.
//
// The positions are stored in blocks of STORED_KEYS_BLOCK, each as the output scripts the load needs
// (a key hash, a script hash, a taproot output key: 20 or 32 bytes a script) with a digest over the
// descriptor's id, the block's place, its scripts and the extended keys they were derived from (the
// parents, or the positions' own keys where a range has no parent). A block whose digest fails is
// derived again from the parent, or from the private keys where the wallet holds them; where
// nothing trustworthy is left its positions are left out of the wallet's scripts, never believed.
// The key manager's load, top-up writes and repairs of these blocks are defined in the source file.
#ifndef ZELTAR_WALLET_STORED_KEYS_H
#define ZELTAR_WALLET_STORED_KEYS_H

#include <script/descriptor.h>
#include <script/descriptor_cache.h>
#include <script/script.h>
#include <uint256.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

class ThreadPool;

namespace wallet {

/** Positions per stored block: the last one is written again on each top-up. */
constexpr int32_t STORED_KEYS_BLOCK{1024};

/** The scripts of each position of a block, from its first position on. */
struct StoredKeysBlock {
    int32_t first{0};
    std::vector<std::vector<CScript>> positions;
};

/** The block that holds a position. */
inline uint32_t StoredKeysBlockIndex(int32_t pos) { return static_cast<uint32_t>(pos / STORED_KEYS_BLOCK); }

/** The record value of a block; positions are consecutive from first, all in one block. */
std::vector<unsigned char> EncodeStoredKeys(const uint256& desc_id, const DescriptorCache& cache, const StoredKeysBlock& block);

/**
 * The block of a record value when it is well formed, lies in the block index names and its digest
 * matches desc_id and the extended keys of cache it was derived from; none otherwise.
 */
std::optional<StoredKeysBlock> DecodeStoredKeys(const uint256& desc_id, const DescriptorCache& cache, uint32_t index, std::span<const unsigned char> value);

/** The same scripts stored without a digest check, for comparing a damaged block position by position. */
std::optional<StoredKeysBlock> DecodeStoredKeysUnchecked(std::span<const unsigned char> value);

/** How a range's stored positions were taken at load. */
struct StoredKeysLoad {
    /** Scripts by position from the range's start; an empty entry for a position left out. */
    std::vector<std::vector<CScript>> positions;
    /** Public keys of the positions that were derived, by position. */
    std::vector<std::pair<int32_t, CPubKey>> pubkeys;
    /** Blocks to write: derived because the file lacked them, or repaired. */
    std::vector<uint32_t> blocks_to_write;
    /** Ranges [first, last] whose stored keys failed their check and were derived again. */
    std::vector<std::pair<int32_t, int32_t>> repaired;
    /** Positions whose stored keys failed their check with nothing to derive them from. */
    std::vector<int32_t> left_out;
    /** Positions that only keys nothing could check yet would give: left out until they are checked. */
    std::vector<int32_t> deferred;
    /** Extended keys of positions without a parent that were derived again from private keys. */
    DescriptorCache rederived;
    bool stopped{false};
    bool failed{false};
};

/**
 * Counts positions derived by a load, for its progress report. The total grows while the ranges are
 * begun; the tenths are reported once it is sealed, each once, on whichever thread crossed it.
 */
struct StoredKeysProgress {
    std::atomic<int64_t> done{0};
    /** Written by the loading thread before Seal. */
    int64_t total{0};
    std::atomic<bool> sealed{false};
    /** The load ended early: work not yet started is given up. */
    std::atomic<bool> abandoned{false};
    /** Called with the percentage at each tenth. */
    std::function<void(int)> report;
    void Add(int64_t positions);
    /** Every range has begun: the total is final. */
    void Seal();
    /** Whether the last tenth was reported. */
    bool Finished();

private:
    void ReportCrossed();
    // The tenths are reported in order.
    std::mutex m_report_mutex;
    int m_reported_tenths{0};
};

/**
 * Takes the positions [begin, end) of desc from the stored blocks (by block index), checking each,
 * and derives from cache what they lack or what failed its check; with a private-key provider a
 * position without a parent is derived from it. The work runs on pool (on the calling thread when
 * it has no workers); stop is asked between blocks. With keys_unchecked the cache's keys could not be
 * checked yet (a locked wallet): nothing is derived from them, only blocks that pass their check, and
 * positions whose keys in stored_positions the parent gives, are taken.
 */
class StoredKeysLoader
{
public:
    StoredKeysLoader(const Descriptor& desc, const uint256& desc_id, DescriptorCache cache, int32_t begin, int32_t end,
                     std::vector<std::pair<uint32_t, std::vector<unsigned char>>> stored, std::function<bool()> stop, StoredKeysProgress* progress,
                     bool keys_unchecked = false, DescriptorCache stored_positions = {});
    ~StoredKeysLoader();
    StoredKeysLoader(const StoredKeysLoader&) = delete;
    StoredKeysLoader& operator=(const StoredKeysLoader&) = delete;

    /** Positions that the file does not hold and are to be derived, for the progress report. */
    int64_t PositionsToDerive() const;
    void Start(ThreadPool* pool);
    /**
     * Waits for the blocks (running queued work of pool meanwhile), then derives from private the
     * positions without a parent whose stored keys failed; private may be null.
     */
    StoredKeysLoad Finish(ThreadPool* pool, const SigningProvider* private_keys);
    /** The cache the range was taken from. */
    const DescriptorCache& Cache() const { return m_cache; }

private:
    struct Block;
    void RunBlock(Block& block);

    const Descriptor& m_desc;
    const uint256 m_desc_id;
    const DescriptorCache m_cache;
    const int32_t m_begin;
    const int32_t m_end;
    const bool m_keys_unchecked;
    // Positions' keys an earlier build stored under their parents, which an unchecked parent must give.
    const DescriptorCache m_stored_positions;
    const std::function<bool()> m_stop;
    StoredKeysProgress* const m_progress;
    std::vector<std::unique_ptr<Block>> m_blocks;
};

/**
 * The key expressions of desc whose last hardened key in cache does not give the parent cache holds
 * for them (derived publicly along the rest of the path from position pos): one of the two is wrong.
 * Checks what a locked wallet can, so that its export never shows a key that contradicts the parent.
 */
std::vector<uint32_t> LastHardenedNotGivingParents(const Descriptor& desc, const DescriptorCache& cache, int32_t pos);

/**
 * The lowest position below range_start that the file holds keys for which their check vouches
 * for (a stored block whose digest holds, a position's key its parent gives): a range start
 * above it was changed, as no import or top-up ever raises it. None when there is none.
 */
std::optional<int32_t> LowestStoredPositionBelow(const uint256& desc_id, const DescriptorCache& cache,
                                                 std::span<const std::pair<uint32_t, std::vector<unsigned char>>> stored, int32_t range_start);

/** "positions a-b" text of a list of positions, joined by commas. */
std::string DescribePositions(std::span<const int32_t> positions);

} // namespace wallet

#endif // ZELTAR_WALLET_STORED_KEYS_H
