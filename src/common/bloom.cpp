#include <common/bloom.h>

#include <hash.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <script/solver.h>
#include <streams.h>
#include <util/check.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr double LN2{0.6931471805599453};
/** -1 / ln(2)^2: bits per element for a false-positive rate r are this times ln(r). */
constexpr double BITS_PER_LN_RATE{-1.0 / (LN2 * LN2)};

/** The seed of the i-th hash function, shared by both filters. */
uint32_t HashSeed(uint32_t hash_num, uint32_t tweak) { return hash_num * 0xFBA4C795 + tweak; }

std::vector<unsigned char> SerializedOutPoint(const COutPoint& outpoint)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(36);
    ByteVectorWriter{bytes, 0, outpoint};
    return bytes;
}

/**
 * Whether the script pushes non-empty data that the filter contains, walking operation by
 * operation and stopping at the first malformed one.
 */
bool PushesContainedData(const PeerBloomFilter& filter, const CScript& script)
{
    CScript::const_iterator pc{script.begin()};
    std::vector<unsigned char> data;
    opcodetype opcode;
    while (pc < script.end()) {
        if (!script.GetOp(pc, opcode, data)) return false;
        if (!data.empty() && filter.contains(data)) return true;
    }
    return false;
}

} // namespace

PeerBloomFilter::PeerBloomFilter(unsigned int elements, double rate, uint32_t tweak, uint8_t flags)
    : nTweak{tweak}, nFlags{flags}
{
    Assert(elements > 0);
    // Clamped in double before the conversion: a huge count or a rate outside (0, 1) must not
    // reach an out-of-range float-to-integer conversion.
    const double wanted_bits{BITS_PER_LN_RATE * elements * std::log(rate)};
    const double bits{wanted_bits > 0 ? std::min(wanted_bits, double{MAX_DATA_BYTES} * 8) : 0.0};
    vData.assign(static_cast<uint32_t>(bits) / 8, 0);
    const uint32_t bits_per_element{static_cast<uint32_t>(vData.size() * 8 / elements)};
    nHashFuncs = std::min(static_cast<uint32_t>(bits_per_element * LN2), MAX_HASH_FUNCS);
}

uint32_t PeerBloomFilter::BitIndex(uint32_t hash_num, std::span<const unsigned char> key) const
{
    return MurmurHash3(HashSeed(hash_num, nTweak), key) % (vData.size() * 8);
}

void PeerBloomFilter::insert(std::span<const unsigned char> key)
{
    // An empty filter already matches everything, and has no bit to set.
    if (vData.empty()) return;
    for (uint32_t i{0}; i < nHashFuncs; ++i) {
        const uint32_t bit{BitIndex(i, key)};
        vData[bit >> 3] |= static_cast<unsigned char>(1 << (bit & 7));
    }
}

void PeerBloomFilter::insert(const COutPoint& outpoint) { insert(SerializedOutPoint(outpoint)); }

bool PeerBloomFilter::contains(std::span<const unsigned char> key) const
{
    if (vData.empty()) return true;
    for (uint32_t i{0}; i < nHashFuncs; ++i) {
        const uint32_t bit{BitIndex(i, key)};
        if (!(vData[bit >> 3] & (1 << (bit & 7)))) return false;
    }
    return true;
}

bool PeerBloomFilter::contains(const COutPoint& outpoint) const { return contains(SerializedOutPoint(outpoint)); }

bool PeerBloomFilter::IsWithinSizeConstraints() const
{
    return vData.size() <= MAX_DATA_BYTES && nHashFuncs <= MAX_HASH_FUNCS;
}

bool PeerBloomFilter::MatchAndUpdate(const CTransaction& tx)
{
    if (vData.empty()) return true;
    const Txid& txid{tx.GetHash()};
    bool found{contains(std::span{txid.begin(), txid.end()})};

    // Every output is examined even after a match, so each matched output can be added.
    for (uint32_t i{0}; i < tx.vout.size(); ++i) {
        const CScript& script{tx.vout[i].scriptPubKey};
        if (!PushesContainedData(*this, script)) continue;
        found = true;
        const uint8_t mode{static_cast<uint8_t>(nFlags & UPDATE_MASK)};
        if (mode == UPDATE_ALL) {
            insert(COutPoint{txid, i});
        } else if (mode == UPDATE_P2PUBKEY_ONLY) {
            std::vector<std::vector<unsigned char>> solutions;
            const OutputScriptKind kind{ClassifyOutputScript(script, solutions)};
            if (kind == OutputScriptKind::PUBKEY || kind == OutputScriptKind::MULTISIG) insert(COutPoint{txid, i});
        }
    }
    if (found) return true;

    for (const CTxIn& txin : tx.vin) {
        if (contains(txin.prevout)) return true;
        if (PushesContainedData(*this, txin.scriptSig)) return true;
    }
    return false;
}

RollingBloomFilter::RollingBloomFilter(unsigned int elements, double rate)
{
    const double log_rate{std::log(rate)};
    nHashFuncs = std::clamp(static_cast<int>(std::lround(log_rate / std::log(0.5))), 1, 50);
    nEntriesPerGeneration = static_cast<int>((elements + 1) / 2);
    const uint32_t max_elements{static_cast<uint32_t>(nEntriesPerGeneration) * 3};
    const double wanted_bits{std::ceil(-1.0 * nHashFuncs * max_elements / std::log(1.0 - std::exp(log_rate / nHashFuncs)))};
    const uint32_t filter_bits{wanted_bits > 0 ? static_cast<uint32_t>(wanted_bits) : 0};
    data.assign(((uint64_t{filter_bits} + 63) / 64) * 2, 0);
    Reset();
}

void RollingBloomFilter::Insert(std::span<const unsigned char> key)
{
    // A filter for no elements has no cells; it holds nothing rather than writing past its end.
    if (data.empty()) return;
    if (nEntriesThisGeneration == nEntriesPerGeneration) {
        nEntriesThisGeneration = 0;
        nGeneration = nGeneration == 3 ? 1 : nGeneration + 1;
        const uint64_t low_mask{(nGeneration & 1) ? ~uint64_t{0} : 0};
        const uint64_t high_mask{(nGeneration & 2) ? ~uint64_t{0} : 0};
        // A cell survives unless both its bits equal the new generation's.
        for (size_t p{0}; p < data.size(); p += 2) {
            const uint64_t low{data[p]};
            const uint64_t high{data[p + 1]};
            const uint64_t keep{(low ^ low_mask) | (high ^ high_mask)};
            data[p] = low & keep;
            data[p + 1] = high & keep;
        }
    }
    ++nEntriesThisGeneration;

    const uint64_t low_bit{static_cast<uint64_t>(nGeneration & 1)};
    const uint64_t high_bit{static_cast<uint64_t>(nGeneration >> 1)};
    for (int i{0}; i < nHashFuncs; ++i) {
        const uint32_t h{MurmurHash3(HashSeed(static_cast<uint32_t>(i), nTweak), key)};
        const int bit{static_cast<int>(h & 63)};
        // Multiply and shift maps h onto the words without a division.
        const size_t pos{static_cast<size_t>((uint64_t{h} * data.size()) >> 32)};
        uint64_t& low{data[pos & ~size_t{1}]};
        uint64_t& high{data[pos | 1]};
        low = (low & ~(uint64_t{1} << bit)) | (low_bit << bit);
        high = (high & ~(uint64_t{1} << bit)) | (high_bit << bit);
    }
}

bool RollingBloomFilter::Contains(std::span<const unsigned char> key) const
{
    if (data.empty()) return false;
    for (int i{0}; i < nHashFuncs; ++i) {
        const uint32_t h{MurmurHash3(HashSeed(static_cast<uint32_t>(i), nTweak), key)};
        const int bit{static_cast<int>(h & 63)};
        const size_t pos{static_cast<size_t>((uint64_t{h} * data.size()) >> 32)};
        if (!(((data[pos & ~size_t{1}] | data[pos | 1]) >> bit) & 1)) return false;
    }
    return true;
}

void RollingBloomFilter::Reset()
{
    nTweak = static_cast<uint32_t>(FastRandomContext{}.Bits(32));
    nEntriesThisGeneration = 0;
    nGeneration = 1;
    std::fill(data.begin(), data.end(), 0);
}
