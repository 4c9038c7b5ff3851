/*
 * Turns the scripts of a block into a compact probabilistic set and answers membership queries
 * against its encoded bytes. A BlockFilter derives hash keys from its block hash, then hands
 * either collected scripts or ready-made bytes to GCSFilter. Building and querying share one
 * hashing step, so a script in the set meets the same number again when it is looked up. Matching
 * decodes the bytes from the start on each call and keeps no decoded copy.
 */
#include <blockfilter.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <undo.h>
#include <util/check.h>
#include <util/golombrice.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace {

// In ascending type order: the name list and the type set are built from it in this order.
const std::array<std::pair<BlockFilterType, std::string>, 1> FILTER_TYPE_NAMES{{
    {BlockFilterType::BASIC, "basic"},
}};

// Gathers the scripts of created outputs and, from the undo data, of the outputs being spent. The
// set merges repeats, so a script paid twice, or paid and spent in one block, counts once towards
// N.
GCSFilter::ElementSet BasicFilterElements(const CBlock& block, const CBlockUndo& block_undo)
{
    GCSFilter::ElementSet elements;
    size_t scripts = 0;
    for (const CTransactionRef& tx : block.vtx) scripts += tx->vout.size();
    for (const CTxUndo& tx_undo : block_undo.vtxundo) scripts += tx_undo.vprevout.size();
    // An upper bound that avoids rehashing: skipped and repeated scripts only make the set
    // smaller.
    elements.reserve(scripts);
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& txout : tx->vout) {
            const CScript& script = txout.scriptPubKey;
            // Only the first byte is tested: any output starting with OP_RETURN is unspendable.
            if (script.empty() || script[0] == OP_RETURN) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        for (const Coin& prevout : tx_undo.vprevout) {
            const CScript& script = prevout.out.scriptPubKey;
            // No OP_RETURN test is needed here, as an output starting with it could never have
            // been spent.
            if (script.empty()) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    return elements;
}

} // namespace

// The braces make a vector holding one zero byte, which encodes N = 0; MatchSorted needs that
// prefix even for an empty set.
GCSFilter::GCSFilter(const Params& params) : m_params{params}, m_encoded{0} {}

GCSFilter::GCSFilter(const Params& params, std::vector<unsigned char> encoded_filter, bool skip_decode_check)
    : m_params{params}, m_encoded{std::move(encoded_filter)}
{
    SpanReader stream{m_encoded};
    const uint64_t N = ReadCompactSize(stream);
    // The size limit of the reader keeps N far below 2^32.
    m_N = static_cast<uint32_t>(N);
    m_F = static_cast<uint64_t>(m_N) * static_cast<uint64_t>(m_params.m_M);
    if (skip_decode_check) return;

    MsbBitReader<SpanReader> bitreader{stream};
    // The values are thrown away; decoding N codes only proves that they are there. When this is
    // skipped, missing codes go unnoticed until MatchSorted reads them.
    for (uint64_t i = 0; i < m_N; ++i) ReadGolombRice(bitreader, m_params.m_P);
    if (!stream.empty()) throw StreamError("encoded_filter contains excess data");
}

GCSFilter::GCSFilter(const Params& params, const ElementSet& elements) : m_params{params}
{
    if (elements.size() > std::numeric_limits<uint32_t>::max()) throw std::invalid_argument("N must be <2^32");
    m_N = static_cast<uint32_t>(elements.size());
    m_F = static_cast<uint64_t>(m_N) * static_cast<uint64_t>(m_params.m_M);

    ByteVectorWriter stream{m_encoded, 0};
    WriteCompactSize(stream, m_N);
    // The prefix alone is the whole encoding here, the same single byte that the default filter
    // holds.
    if (elements.empty()) return;

    MsbBitWriter<ByteVectorWriter> bitwriter{stream};
    uint64_t last_value = 0;
    for (const uint64_t value : SortedHashes(elements)) {
        // Differences are never negative because the hashes are sorted. Two elements with equal
        // hashes give a difference of 0, which is still written, so the number of codes stays
        // equal to N.
        WriteGolombRice(bitwriter, m_params.m_P, value - last_value);
        last_value = value;
    }
    // The codes need not end on a byte boundary; without this the last bits could be lost.
    bitwriter.Flush();
}

uint64_t GCSFilter::HashToRange(const Element& element) const
{
    const uint64_t hash = SipHasher{m_params.m_siphash_k0, m_params.m_siphash_k1}.Write(element).Finalize();
    // The 128-bit product keeps the high bits that a 64-bit one would drop. With N = 2 and M =
    // 784931, F is 1569862, and a hash of 2^63 maps to 784931, the middle of the range.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * m_F) >> 64);
}

std::vector<uint64_t> GCSFilter::SortedHashes(const ElementSet& elements) const
{
    std::vector<uint64_t> hashed;
    hashed.reserve(elements.size());
    for (const Element& element : elements) hashed.push_back(HashToRange(element));
    std::sort(hashed.begin(), hashed.end());
    return hashed;
}

// Walks two ascending sequences side by side, so element_hashes must be sorted. With filter values
// 5, 9, 20 and queries 7, 9, value 5 is passed because 7 is larger; at 9 the query 7 is dropped
// and the next one matches. No queries, or N = 0, gives false.
bool GCSFilter::MatchSorted(const uint64_t* element_hashes, size_t size) const
{
    SpanReader stream{m_encoded};
    const uint64_t N = ReadCompactSize(stream);
    Assert(N == m_N);

    MsbBitReader<SpanReader> bitreader{stream};
    uint64_t value = 0;
    size_t query = 0;
    for (uint32_t i = 0; i < m_N; ++i) {
        // Codes hold differences, so each one must be read in turn to know the next value.
        value += ReadGolombRice(bitreader, m_params.m_P);
        while (true) {
            if (query == size) return false;
            if (element_hashes[query] == value) return true;
            if (element_hashes[query] > value) break;
            ++query;
        }
    }
    return false;
}

bool GCSFilter::Match(const Element& element) const
{
    const uint64_t query = HashToRange(element);
    return MatchSorted(&query, 1);
}

// The queries are hashed with this filter's keys and range, so hashes computed for one block's
// filter cannot be reused for another's.
bool GCSFilter::MatchAny(const ElementSet& elements) const
{
    const std::vector<uint64_t> queries = SortedHashes(elements);
    return MatchSorted(queries.data(), queries.size());
}

const std::string& BlockFilterTypeName(BlockFilterType filter_type)
{
    static const std::string unknown;
    for (const auto& [type, name] : FILTER_TYPE_NAMES) {
        if (type == filter_type) return name;
    }
    return unknown;
}

bool BlockFilterTypeByName(std::string_view name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : FILTER_TYPE_NAMES) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::set<BlockFilterType>& AllBlockFilterTypes()
{
    // Built once, on the first call; being static, it lets callers keep the returned reference.
    static const std::set<BlockFilterType> types{[] {
        std::set<BlockFilterType> all;
        for (const auto& entry : FILTER_TYPE_NAMES) all.insert(entry.first);
        return all;
    }()};
    return types;
}

const std::string& ListBlockFilterTypes()
{
    static const std::string names{[] {
        std::string joined;
        for (const auto& [type, name] : FILTER_TYPE_NAMES) {
            if (!joined.empty()) joined += ", ";
            joined += name;
        }
        return joined;
    }()};
    return names;
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter, bool skip_decode_check)
    : m_filter_type{filter_type}, m_block_hash{block_hash}
{
    GCSFilter::Params params;
    // ParamsForType reads the type and block hash members, so both must be set before this call.
    if (!ParamsForType(params)) throw std::invalid_argument("unknown filter_type");
    m_filter = GCSFilter(params, std::move(filter), skip_decode_check);
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo)
    : m_filter_type{filter_type}, m_block_hash{block.GetHash()}
{
    GCSFilter::Params params;
    if (!ParamsForType(params)) throw std::invalid_argument("unknown filter_type");
    m_filter = GCSFilter(params, BasicFilterElements(block, block_undo));
}

bool BlockFilter::ParamsForType(GCSFilter::Params& params) const
{
    switch (m_filter_type) {
    case BlockFilterType::BASIC:
        params.m_siphash_k0 = ReadLE64(m_block_hash.begin());
        params.m_siphash_k1 = ReadLE64(m_block_hash.begin() + 8);
        params.m_P = BASIC_FILTER_P;
        params.m_M = BASIC_FILTER_M;
        return true;
    case BlockFilterType::INVALID:
        return false;
    }
    // Reached for a value that is none of the enumerators, such as one cast from an arbitrary
    // byte.
    return false;
}

uint256 BlockFilter::GetHash() const
{
    return Hash(GetEncodedFilter());
}

uint256 BlockFilter::ComputeHeader(const uint256& prev_header) const
{
    const uint256 filter_hash = GetHash();
    return Hash(filter_hash, prev_header);
}
