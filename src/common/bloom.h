// The two bloom filters of the peer layer. PeerBloomFilter is the filter a light client loads with
// "filterload": the node tests the transactions it would relay or put into a filtered block against
// it, and the filter may learn the outpoints that matched. RollingBloomFilter is the bounded set of
// recently seen items (known addresses and transactions per peer, discouraged addresses, recent
// rejections) that forgets its oldest third as it fills. Neither locks anything; each owner guards
// its filter with its own mutex.
#ifndef ZELTAR_COMMON_BLOOM_H
#define ZELTAR_COMMON_BLOOM_H

#include <serialize.h>

#include <cstdint>
#include <span>
#include <vector>

class COutPoint;
class CTransaction;

class PeerBloomFilter
{
public:
    /** The largest filter a peer may load: 36,000 bytes (288,000 bits) and 50 hash functions. */
    static constexpr uint32_t MAX_DATA_BYTES{36'000};
    static constexpr uint32_t MAX_HASH_FUNCS{50};

    /** Update modes, in the low two bits of nFlags: what a matched output adds to the filter. */
    static constexpr uint8_t UPDATE_NONE{0};
    static constexpr uint8_t UPDATE_ALL{1};
    /** Only pay-to-pubkey and bare multisig outputs, whose spends do not repeat the matched data. */
    static constexpr uint8_t UPDATE_P2PUBKEY_ONLY{2};
    static constexpr uint8_t UPDATE_MASK{3};

    /** Bit k is bit (k mod 8) of byte k / 8. Empty: the filter matches everything. */
    std::vector<unsigned char> vData;
    uint32_t nHashFuncs{0};
    uint32_t nTweak{0};
    /** Update mode in the low two bits. */
    uint8_t nFlags{0};

    /** An empty filter, to be read from the wire. */
    PeerBloomFilter() = default;

    /**
     * Sized for `elements` items at false-positive rate `rate` (0 < rate < 1), capped at the size
     * limits. Zero elements is a programming error: callers pass constants.
     */
    PeerBloomFilter(unsigned int elements, double rate, uint32_t tweak, uint8_t flags);

    void insert(std::span<const unsigned char> key);
    /** Inserts the outpoint's 36-byte serialization. */
    void insert(const COutPoint& outpoint);
    bool contains(std::span<const unsigned char> key) const;
    bool contains(const COutPoint& outpoint) const;

    bool IsWithinSizeConstraints() const;

    /**
     * Whether the transaction is relevant to the filter: its txid, a push of an output script, a
     * spent outpoint or a push of an input script is in it. Matched outputs are added according
     * to the update mode, so later spends of them match too.
     */
    bool MatchAndUpdate(const CTransaction& tx);

    friend bool operator==(const PeerBloomFilter&, const PeerBloomFilter&) = default;

    SERIALIZE_METHODS(PeerBloomFilter, obj) { READWRITE(obj.vData, obj.nHashFuncs, obj.nTweak, obj.nFlags); }

private:
    /** The bit that hash function `hash_num` selects for the key; vData must not be empty. */
    uint32_t BitIndex(uint32_t hash_num, std::span<const unsigned char> key) const;
};

class RollingBloomFilter
{
public:
    /**
     * Remembers at least the last `elements` inserted keys (up to 1.5 times as many) with about the
     * false-positive rate `rate` (0 < rate < 1). A filter for zero elements holds nothing.
     */
    RollingBloomFilter(unsigned int elements, double rate);

    void Insert(std::span<const unsigned char> key);
    bool Contains(std::span<const unsigned char> key) const;
    /** Forgets everything, under a fresh random tweak. */
    void Reset();

    int HashFuncCount() const { return nHashFuncs; }
    int EntriesPerGeneration() const { return nEntriesPerGeneration; }
    size_t WordCount() const { return data.size(); }

private:
    int nEntriesPerGeneration;
    int nEntriesThisGeneration;
    /** 1, 2 or 3; a new generation erases the cells the oldest one set. */
    int nGeneration;
    /**
     * Cells of 2 bits, 0 empty, else the generation that set them. Word pair (2j, 2j + 1) holds the
     * cells of bit positions 0..63: the low bit in word 2j, the high bit in word 2j + 1, so a whole
     * generation is erased 64 cells at a time and a lookup reads two words.
     */
    std::vector<uint64_t> data;
    uint32_t nTweak;
    int nHashFuncs;
};

#endif // ZELTAR_COMMON_BLOOM_H
