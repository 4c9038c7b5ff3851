// Compact block filters: a Golomb-coded set of byte strings (GCSFilter), the filter of one block
// of one type with its filter hash and the header that chains filters block by block
// (BlockFilter), and the table of filter types with their names as options and RPCs spell them.
// Filters are values without locking: their const operations may run on one object from many
// threads. The type table is constant after static initialisation.
#ifndef ZELTAR_BLOCKFILTER_H
#define ZELTAR_BLOCKFILTER_H

#include <serialize.h>
#include <uint256.h>
#include <util/hasher.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

class CBlock;
class CBlockUndo;

/** A set of byte strings coded as sorted hash differences; no false negatives, a 1/M false-positive rate. */
class GCSFilter
{
public:
    using Element = std::vector<unsigned char>;
    using ElementSet = std::unordered_set<Element, SaltedByteVectorHasher>;

    struct Params {
        uint64_t m_siphash_k0;
        uint64_t m_siphash_k1;
        /** Golomb-Rice parameter: low bits of each difference written verbatim. */
        uint8_t m_P;
        /** Inverse false-positive rate. */
        uint32_t m_M;

        Params(uint64_t siphash_k0 = 0, uint64_t siphash_k1 = 0, uint8_t P = 0, uint32_t M = 1)
            : m_siphash_k0{siphash_k0}, m_siphash_k1{siphash_k1}, m_P{P}, m_M{M}
        {
        }
    };

    /** The empty filter: the one byte 0x00. */
    explicit GCSFilter(const Params& params = Params());
    /**
     * Adopts encoded bytes. Throws std::ios_base::failure on a malformed N prefix and, unless
     * skip_decode_check, when the bytes do not hold exactly N codes.
     */
    GCSFilter(const Params& params, std::vector<unsigned char> encoded_filter, bool skip_decode_check);
    /** Builds the filter of the set; std::invalid_argument for 2^32 elements or more. */
    GCSFilter(const Params& params, const ElementSet& elements);

    uint32_t GetN() const { return m_N; }
    const Params& GetParams() const { return m_params; }
    const std::vector<unsigned char>& GetEncoded() const { return m_encoded; }

    /** Whether the element may be in the set. */
    bool Match(const Element& element) const;
    /** Whether any element of the query set may be in the set: one pass over the filter. */
    bool MatchAny(const ElementSet& elements) const;

private:
    /** The element's SipHash mapped onto [0, F) as the high half of h × F. */
    uint64_t HashToRange(const Element& element) const;
    std::vector<uint64_t> SortedHashes(const ElementSet& elements) const;
    bool MatchSorted(const uint64_t* element_hashes, size_t size) const;

    Params m_params;
    uint32_t m_N{0};
    /** N × M; a product of two 32-bit values, so it cannot overflow. */
    uint64_t m_F{0};
    std::vector<unsigned char> m_encoded;
};

constexpr uint8_t BASIC_FILTER_P{19};
constexpr uint32_t BASIC_FILTER_M{784931};

enum class BlockFilterType : uint8_t {
    BASIC = 0,
    INVALID = 255,
};

/** The type's name; empty for a type the node does not know. */
const std::string& BlockFilterTypeName(BlockFilterType filter_type);
/** Finds the type named name (case-sensitive); false, with filter_type untouched, when there is none. */
bool BlockFilterTypeByName(std::string_view name, BlockFilterType& filter_type);
/** Every known type, INVALID excluded. */
const std::set<BlockFilterType>& AllBlockFilterTypes();
/** The names of all types in ascending type order, joined by ", ". */
const std::string& ListBlockFilterTypes();

/** The filter of one block: the scripts it creates and spends, keyed by the block hash. */
class BlockFilter
{
public:
    /** Type INVALID, zero block hash, the empty filter. */
    BlockFilter() = default;
    /** Rebuilds a stored or received filter; std::invalid_argument "unknown filter_type" for a type without parameters. */
    BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter, bool skip_decode_check);
    /** Computes the filter of a block from the block and its undo data; the same type check. */
    BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo);

    BlockFilterType GetFilterType() const { return m_filter_type; }
    const uint256& GetBlockHash() const { return m_block_hash; }
    const GCSFilter& GetFilter() const { return m_filter; }
    const std::vector<unsigned char>& GetEncodedFilter() const { return m_filter.GetEncoded(); }

    /** The parameters of this filter's type and block; false, params untouched, for a type without them. */
    bool ParamsForType(GCSFilter::Params& params) const;
    /** Double SHA-256 of the encoded filter. */
    uint256 GetHash() const;
    /** Double SHA-256 of this filter's hash followed by the previous block's filter header. */
    uint256 ComputeHeader(const uint256& prev_header) const;

    /** The "cfilter" body: type byte, block hash, encoded filter with its length. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << static_cast<uint8_t>(m_filter_type) << m_block_hash << m_filter.GetEncoded();
    }

private:
    BlockFilterType m_filter_type{BlockFilterType::INVALID};
    uint256 m_block_hash;
    GCSFilter m_filter;
};

#endif // ZELTAR_BLOCKFILTER_H
