#include <wallet/stored_keys.h>

#include <hash.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/threadpool.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <limits>
#include <stdexcept>

namespace wallet {
namespace {

constexpr uint8_t FORMAT_SHAPED{1};
constexpr uint8_t FORMAT_GENERIC{2};
constexpr size_t DIGEST_SIZE{32};
/** A loaded range of fewer scripts is indexed on the loading thread: the handoff would cost more. */
constexpr size_t SCRIPTS_INDEXED_BESIDE{2000};

/** The standard script forms a block stores by their payload only. */
struct ScriptForm {
    uint8_t tag;
    std::array<unsigned char, 3> prefix;
    size_t prefix_size;
    size_t payload_size;
    std::array<unsigned char, 2> suffix;
    size_t suffix_size;

    size_t Size() const { return prefix_size + payload_size + suffix_size; }
    bool Matches(const CScript& script) const
    {
        return script.size() == Size() && std::memcmp(script.data(), prefix.data(), prefix_size) == 0 &&
               std::memcmp(script.data() + prefix_size + payload_size, suffix.data(), suffix_size) == 0;
    }
};

constexpr std::array<ScriptForm, 5> FORMS{{
    {1, {0x76, 0xa9, 0x14}, 3, 20, {0x88, 0xac}, 2}, // key hash
    {2, {0xa9, 0x14, 0x00}, 2, 20, {0x87, 0x00}, 1}, // script hash
    {3, {0x00, 0x14, 0x00}, 2, 20, {0x00, 0x00}, 0}, // witness key hash
    {4, {0x00, 0x20, 0x00}, 2, 32, {0x00, 0x00}, 0}, // witness script hash
    {5, {0x51, 0x20, 0x00}, 2, 32, {0x00, 0x00}, 0}, // taproot output key
}};

const ScriptForm* FormOf(const CScript& script)
{
    for (const ScriptForm& form : FORMS) {
        if (form.Matches(script)) return &form;
    }
    return nullptr;
}

const ScriptForm* FormByTag(uint8_t tag)
{
    for (const ScriptForm& form : FORMS) {
        if (form.tag == tag) return &form;
    }
    return nullptr;
}

std::vector<uint32_t> SortedKeys(const ExtPubKeyMap& map)
{
    std::vector<uint32_t> keys;
    keys.reserve(map.size());
    for (const auto& [index, xpub] : map) keys.push_back(index);
    std::ranges::sort(keys);
    return keys;
}

/** A key as it can be encoded; one that is no compressed key (a damaged one) encodes as none. */
std::array<unsigned char, EXTKEY_SIZE> EncodedXpub(const CExtPubKey& xpub)
{
    std::array<unsigned char, EXTKEY_SIZE> code{};
    if (xpub.pubkey.size() == CPubKey::COMPRESSED_SIZE) xpub.Encode(code.data());
    return code;
}

void WriteXpub(HashWriter& hasher, uint32_t index, const CExtPubKey& xpub)
{
    const std::array<unsigned char, EXTKEY_SIZE> code{EncodedXpub(xpub)};
    hasher << index;
    hasher.write(std::as_bytes(std::span{code}));
}

/** Binds the block to its descriptor, its place and the extended keys its scripts come from. */
uint256 BlockDigest(const uint256& desc_id, const DescriptorCache& cache, int32_t first, size_t count, std::span<const unsigned char> payload)
{
    HashWriter hasher;
    hasher << std::string{"zeltar stored position keys"} << desc_id << first << static_cast<uint64_t>(count);
    hasher.write(std::as_bytes(payload));
    const ExtPubKeyMap& parents{cache.GetCachedParentExtPubKeys()};
    for (const uint32_t index : SortedKeys(parents)) WriteXpub(hasher, index, parents.at(index));
    std::vector<uint32_t> own;
    for (const auto& [index, positions] : cache.GetCachedDerivedExtPubKeys()) own.push_back(index);
    std::ranges::sort(own);
    for (const uint32_t index : own) {
        const ExtPubKeyMap& positions{cache.GetCachedDerivedExtPubKeys().at(index)};
        // In 64 bits: a damaged record's first position may lie at the top of the range.
        for (int64_t pos = first; pos < int64_t{first} + static_cast<int64_t>(count); ++pos) {
            if (const auto it{positions.find(static_cast<uint32_t>(pos))}; it != positions.end()) WriteXpub(hasher, static_cast<uint32_t>(pos), it->second);
        }
    }
    return hasher.GetSHA256();
}

std::vector<unsigned char> EncodePayload(const StoredKeysBlock& block)
{
    DataStream out;
    const std::vector<CScript>* shape{block.positions.empty() ? nullptr : &block.positions.front()};
    std::vector<const ScriptForm*> forms;
    bool shaped{shape != nullptr && shape->size() < 256};
    if (shaped) {
        for (const CScript& script : *shape) {
            const ScriptForm* form{FormOf(script)};
            if (!form) {
                shaped = false;
                break;
            }
            forms.push_back(form);
        }
    }
    for (size_t p = 0; shaped && p < block.positions.size(); ++p) {
        const std::vector<CScript>& scripts{block.positions[p]};
        if (scripts.size() != forms.size()) shaped = false;
        for (size_t s = 0; shaped && s < scripts.size(); ++s) shaped = forms[s]->Matches(scripts[s]);
    }
    out << (shaped ? FORMAT_SHAPED : FORMAT_GENERIC);
    WriteCompactSize(out, block.positions.size());
    if (shaped) {
        out << static_cast<uint8_t>(forms.size());
        for (const ScriptForm* form : forms) out << form->tag;
        for (const std::vector<CScript>& scripts : block.positions) {
            for (size_t s = 0; s < scripts.size(); ++s) {
                out.write(std::as_bytes(std::span{scripts[s].data() + forms[s]->prefix_size, forms[s]->payload_size}));
            }
        }
    } else {
        for (const std::vector<CScript>& scripts : block.positions) out << scripts;
    }
    const auto bytes{std::as_bytes(std::span{out})};
    return {reinterpret_cast<const unsigned char*>(bytes.data()), reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
}

std::optional<std::vector<std::vector<CScript>>> DecodePayload(std::span<const unsigned char> payload)
{
    try {
        SpanReader in{payload};
        uint8_t format;
        in >> format;
        const uint64_t count{ReadCompactSize(in)};
        if (count > static_cast<uint64_t>(STORED_KEYS_BLOCK)) return std::nullopt;
        std::vector<std::vector<CScript>> positions(count);
        if (format == FORMAT_SHAPED) {
            uint8_t script_count;
            in >> script_count;
            std::vector<const ScriptForm*> forms;
            for (uint8_t s = 0; s < script_count; ++s) {
                uint8_t tag;
                in >> tag;
                const ScriptForm* form{FormByTag(tag)};
                if (!form) return std::nullopt;
                forms.push_back(form);
            }
            for (std::vector<CScript>& scripts : positions) {
                scripts.reserve(forms.size());
                for (const ScriptForm* form : forms) {
                    CScript& script{scripts.emplace_back()};
                    script.resize(form->Size());
                    unsigned char* out{script.data()};
                    std::memcpy(out, form->prefix.data(), form->prefix_size);
                    in.read(std::as_writable_bytes(std::span{out + form->prefix_size, form->payload_size}));
                    std::memcpy(out + form->prefix_size + form->payload_size, form->suffix.data(), form->suffix_size);
                }
            }
        } else if (format == FORMAT_GENERIC) {
            for (std::vector<CScript>& scripts : positions) in >> scripts;
        } else {
            return std::nullopt;
        }
        if (!in.empty()) return std::nullopt;
        return positions;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

/** The record value without its digest, and the first position its block index allows. */
std::optional<std::pair<int32_t, std::span<const unsigned char>>> SplitValue(std::span<const unsigned char> value)
{
    if (value.size() < sizeof(int32_t) + DIGEST_SIZE) return std::nullopt;
    uint32_t first{0};
    for (size_t i = 0; i < sizeof(first); ++i) first |= uint32_t{value[i]} << (8 * i);
    return std::pair{static_cast<int32_t>(first), value.subspan(sizeof(int32_t), value.size() - sizeof(int32_t) - DIGEST_SIZE)};
}

/** The same key, chain code and place, whatever version bytes either was read with. */
bool SameExtPubKey(const CExtPubKey& a, const CExtPubKey& b)
{
    return a.pubkey.size() == CPubKey::COMPRESSED_SIZE && EncodedXpub(a) == EncodedXpub(b);
}

/**
 * The cache without the keys that are no valid compressed keys: a damaged record. What they gave is
 * derived again or left out; nothing is derived from them or encodes them.
 */
DescriptorCache WithValidKeysOnly(const DescriptorCache& cache, int32_t begin, int32_t end)
{
    DescriptorCache valid;
    for (const auto& [key_exp, xpub] : cache.GetCachedParentExtPubKeys()) {
        if (xpub.pubkey.IsFullyValid()) valid.CacheParentExtPubKey(key_exp, xpub);
    }
    // A position's key outside the range was never written there: a top-up derives it anew. One
    // under a parent is only ever compared with what the parent gives, so its curve check is spared.
    for (const auto& [key_exp, positions] : cache.GetCachedDerivedExtPubKeys()) {
        const bool under_parent{valid.GetCachedParentExtPubKeys().contains(key_exp)};
        for (const auto& [pos, xpub] : positions) {
            if (int64_t{pos} < begin || int64_t{pos} >= end) continue;
            if (under_parent ? xpub.pubkey.size() == CPubKey::COMPRESSED_SIZE : xpub.pubkey.IsFullyValid()) valid.CacheDerivedExtPubKey(key_exp, pos, xpub);
        }
    }
    for (const auto& [key_exp, xpub] : cache.GetCachedLastHardenedExtPubKeys()) {
        if (xpub.pubkey.IsFullyValid()) valid.CacheLastHardenedExtPubKey(key_exp, xpub);
    }
    return valid;
}

/** What a check of the stored parents and last hardened keys against freshly derived ones found. */
struct KeyRepair {
    /** The keys to write: those the cache lacked or held otherwise. */
    DescriptorCache to_write;
    /** Key expressions whose stored key was there but wrong. */
    std::vector<uint32_t> parents;
    std::vector<uint32_t> last_hardened;
};

/** Puts fresh's parents and last hardened keys into cache where as_read lacks them or holds others. */
KeyRepair RepairKeys(const DescriptorCache& fresh, const DescriptorCache& as_read, DescriptorCache& cache)
{
    KeyRepair repair;
    for (const auto& [key_exp, xpub] : fresh.GetCachedParentExtPubKeys()) {
        CExtPubKey stored;
        const bool known{as_read.GetCachedParentExtPubKey(key_exp, stored)};
        if (known && SameExtPubKey(stored, xpub)) continue;
        if (known) repair.parents.push_back(key_exp);
        cache.CacheParentExtPubKey(key_exp, xpub);
        repair.to_write.CacheParentExtPubKey(key_exp, xpub);
    }
    for (const auto& [key_exp, xpub] : fresh.GetCachedLastHardenedExtPubKeys()) {
        CExtPubKey stored;
        const bool known{as_read.GetCachedLastHardenedExtPubKey(key_exp, stored)};
        cache.CacheLastHardenedExtPubKey(key_exp, xpub);
        if (known && SameExtPubKey(stored, xpub)) continue;
        if (known) repair.last_hardened.push_back(key_exp);
        repair.to_write.CacheLastHardenedExtPubKey(key_exp, xpub);
    }
    return repair;
}

/** Only the parents and last hardened keys of cache. */
DescriptorCache ParentsOf(const DescriptorCache& cache)
{
    DescriptorCache parents;
    for (const auto& [key_exp, xpub] : cache.GetCachedParentExtPubKeys()) parents.CacheParentExtPubKey(key_exp, xpub);
    for (const auto& [key_exp, xpub] : cache.GetCachedLastHardenedExtPubKeys()) parents.CacheLastHardenedExtPubKey(key_exp, xpub);
    return parents;
}

bool HasEmptyPosition(const StoredKeysBlock& block)
{
    return std::ranges::any_of(block.positions, [](const std::vector<CScript>& scripts) { return scripts.empty(); });
}

} // namespace

std::vector<unsigned char> EncodeStoredKeys(const uint256& desc_id, const DescriptorCache& cache, const StoredKeysBlock& block)
{
    const std::vector<unsigned char> payload{EncodePayload(block)};
    const uint256 digest{BlockDigest(desc_id, cache, block.first, block.positions.size(), payload)};
    std::vector<unsigned char> value(sizeof(int32_t));
    // Little-endian, as every integer of the wallet's records.
    const uint32_t first{static_cast<uint32_t>(block.first)};
    for (size_t i = 0; i < sizeof(first); ++i) value[i] = static_cast<unsigned char>(first >> (8 * i));
    value.insert(value.end(), payload.begin(), payload.end());
    value.insert(value.end(), digest.begin(), digest.end());
    return value;
}

std::optional<StoredKeysBlock> DecodeStoredKeysUnchecked(std::span<const unsigned char> value)
{
    const auto split{SplitValue(value)};
    if (!split) return std::nullopt;
    auto positions{DecodePayload(split->second)};
    if (!positions) return std::nullopt;
    return StoredKeysBlock{split->first, std::move(*positions)};
}

std::optional<StoredKeysBlock> DecodeStoredKeys(const uint256& desc_id, const DescriptorCache& cache, uint32_t index, std::span<const unsigned char> value)
{
    const auto split{SplitValue(value)};
    if (!split) return std::nullopt;
    const auto [first, payload]{*split};
    if (first < 0 || StoredKeysBlockIndex(first) != index) return std::nullopt;
    auto positions{DecodePayload(payload)};
    if (!positions || positions->empty()) return std::nullopt;
    const int64_t last{int64_t{first} + static_cast<int64_t>(positions->size()) - 1};
    if (last > std::numeric_limits<int32_t>::max() || StoredKeysBlockIndex(static_cast<int32_t>(last)) != index) return std::nullopt;
    const uint256 digest{BlockDigest(desc_id, cache, first, positions->size(), payload)};
    if (std::memcmp(digest.data(), value.data() + value.size() - DIGEST_SIZE, DIGEST_SIZE) != 0) return std::nullopt;
    return StoredKeysBlock{first, std::move(*positions)};
}

void StoredKeysProgress::Add(int64_t positions)
{
    if (positions == 0) return;
    done.fetch_add(positions);
    if (sealed.load()) ReportCrossed();
}

void StoredKeysProgress::Seal()
{
    sealed = true;
    ReportCrossed();
}

void StoredKeysProgress::ReportCrossed()
{
    if (total <= 0) return;
    std::lock_guard lock{m_report_mutex};
    const int tenths{static_cast<int>(std::min<int64_t>(10, done.load() * 10 / total))};
    while (m_reported_tenths < tenths) {
        ++m_reported_tenths;
        if (report) report(m_reported_tenths * 10);
    }
}

bool StoredKeysProgress::Finished()
{
    std::lock_guard lock{m_report_mutex};
    return m_reported_tenths == 10;
}

struct StoredKeysLoader::Block {
    uint32_t index;
    int32_t first;
    int32_t end;
    std::optional<std::vector<unsigned char>> stored;
    std::future<void> done;

    std::vector<std::vector<CScript>> scripts;
    std::vector<std::pair<int32_t, CPubKey>> pubkeys;
    /** Positions whose own stored keys failed the check: only private keys can tell. */
    std::vector<int32_t> unresolved;
    /** Positions that only unchecked keys would give. */
    std::vector<int32_t> deferred;
    /** Positions taken from their own stored keys with nothing to compare them to. */
    bool unchecked{false};
    bool write{false};
    bool repaired{false};
    bool stopped{false};
    bool failed{false};
};

StoredKeysLoader::StoredKeysLoader(const Descriptor& desc, const uint256& desc_id, DescriptorCache cache, int32_t begin, int32_t end,
                                   std::vector<std::pair<uint32_t, std::vector<unsigned char>>> stored, std::function<bool()> stop,
                                   StoredKeysProgress* progress, bool keys_unchecked, DescriptorCache stored_positions)
    : m_desc{desc}, m_desc_id{desc_id}, m_cache{std::move(cache)}, m_begin{begin}, m_end{std::max(begin, end)}, m_keys_unchecked{keys_unchecked},
      m_stored_positions{std::move(stored_positions)},
      m_stop{std::move(stop)}, m_progress{progress}
{
    std::ranges::sort(stored, {}, &std::pair<uint32_t, std::vector<unsigned char>>::first);
    auto next_stored{stored.begin()};
    for (int32_t first = m_begin; first < m_end;) {
        const uint32_t index{StoredKeysBlockIndex(first)};
        const int32_t block_end{static_cast<int32_t>(std::min<int64_t>(m_end, (int64_t{index} + 1) * STORED_KEYS_BLOCK))};
        auto block{std::make_unique<Block>()};
        block->index = index;
        block->first = first;
        block->end = block_end;
        while (next_stored != stored.end() && next_stored->first < index) ++next_stored;
        if (next_stored != stored.end() && next_stored->first == index) block->stored = std::move(next_stored->second);
        m_blocks.push_back(std::move(block));
        first = block_end;
    }
}

StoredKeysLoader::~StoredKeysLoader()
{
    // The work refers to this loader: it ends before the loader does.
    for (const auto& block : m_blocks) {
        if (block->done.valid()) block->done.wait();
    }
}

int64_t StoredKeysLoader::PositionsToDerive() const
{
    int64_t count{0};
    for (const auto& block : m_blocks) {
        if (!block->stored) count += block->end - block->first;
    }
    return count;
}

void StoredKeysLoader::Start(ThreadPool* pool)
{
    for (const auto& block : m_blocks) {
        Block* const target{block.get()};
        if (pool) {
            if (auto submitted{pool->Submit([this, target] { RunBlock(*target); })}) {
                block->done = std::move(*submitted);
                continue;
            }
        }
        std::promise<void> ran;
        block->done = ran.get_future();
        RunBlock(*target);
        ran.set_value();
    }
}

void StoredKeysLoader::RunBlock(Block& block)
{
    try {
        if (m_stop() || (m_progress && m_progress->abandoned.load())) {
            block.stopped = true;
            return;
        }
        const bool own_keys{!m_cache.GetCachedDerivedExtPubKeys().empty()};
        std::optional<StoredKeysBlock> unchecked;
        bool damaged{false};
        const bool converting{!block.stored};
        if (block.stored) {
            auto decoded{DecodeStoredKeys(m_desc_id, m_cache, block.index, *block.stored)};
            // A top-up stores a block from its first position on, while a range may begin later in it.
            if (decoded && decoded->first < block.first && decoded->first + static_cast<int64_t>(decoded->positions.size()) > block.first) {
                decoded->positions.erase(decoded->positions.begin(), decoded->positions.begin() + (block.first - decoded->first));
                decoded->first = block.first;
            }
            // A block may hold fewer positions than the range now does: another build topped it up.
            if (decoded && decoded->first == block.first && decoded->positions.size() <= static_cast<size_t>(block.end - block.first)) {
                block.scripts = std::move(decoded->positions);
                if (block.scripts.size() < static_cast<size_t>(block.end - block.first)) block.write = true;
            } else {
                damaged = true;
                block.write = true;
                if (own_keys) unchecked = DecodeStoredKeysUnchecked(*block.stored);
            }
            block.stored.reset();
        } else {
            block.write = true;
            block.unchecked = own_keys;
        }
        const int64_t derived_from{block.first + static_cast<int64_t>(block.scripts.size())};
        block.scripts.reserve(static_cast<size_t>(block.end - block.first));
        for (int32_t pos = static_cast<int32_t>(derived_from); pos < block.end; ++pos) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            DescriptorCache derived;
            const bool expanded{m_desc.ExpandFromCache(pos, m_cache, scripts, out, derived)};
            if (m_keys_unchecked && !(damaged && own_keys)) {
                // Deriving from a parent nothing has checked would seal whatever damage it holds. An
                // earlier build's file also kept each position's key under its parent: a parent that
                // gives every one of them is the one they were derived from.
                bool agrees{expanded && !damaged && !own_keys && !derived.GetCachedDerivedExtPubKeys().empty()};
                // A key that is no range (a fixed key beside a ranged one) left no position key to
                // vouch for its stored parent: what it gives waits for the unlock.
                for (const auto& [key_exp, parent] : m_cache.GetCachedParentExtPubKeys()) {
                    agrees = agrees && derived.GetCachedDerivedExtPubKeys().contains(key_exp);
                }
                for (const auto& [key_exp, keys] : derived.GetCachedDerivedExtPubKeys()) {
                    for (const auto& [index, xpub] : keys) {
                        CExtPubKey stored;
                        agrees = agrees && m_stored_positions.GetCachedDerivedExtPubKey(key_exp, index, stored) && SameExtPubKey(stored, xpub);
                    }
                }
                if (!agrees) {
                    (damaged ? block.unresolved : block.deferred).push_back(pos);
                    block.scripts.emplace_back();
                    continue;
                }
            } else if (damaged && own_keys) {
                // The positions' own keys are all there is: believed only where they give the scripts the block stored.
                const size_t offset{static_cast<size_t>(pos - block.first)};
                const bool agrees{expanded && unchecked && unchecked->first == block.first && offset < unchecked->positions.size() &&
                                  unchecked->positions[offset] == scripts};
                if (!agrees) {
                    block.unresolved.push_back(pos);
                    block.scripts.emplace_back();
                    continue;
                }
            } else if (!expanded) {
                // Its key was damaged beyond reading: only the private keys can give it again.
                block.unresolved.push_back(pos);
                block.scripts.emplace_back();
                continue;
            }
            for (const auto& [id, pubkey] : out.pubkeys) block.pubkeys.emplace_back(pos, pubkey);
            block.scripts.push_back(std::move(scripts));
        }
        // What failed its check is repaired only where something trustworthy derived it.
        block.repaired = damaged && (own_keys || !m_keys_unchecked);
        if (m_progress && converting) m_progress->Add(block.end - block.first);
    } catch (...) {
        // Out of memory on a worker: the position does not expand.
        block.failed = true;
    }
}

StoredKeysLoad StoredKeysLoader::Finish(ThreadPool* pool, const SigningProvider* private_keys)
{
    StoredKeysLoad load;
    for (const auto& block : m_blocks) {
        if (pool) {
            pool->WaitRunningQueued(block->done);
        } else {
            block->done.wait();
        }
    }
    load.positions.reserve(static_cast<size_t>(m_end - m_begin));
    for (const auto& block : m_blocks) {
        load.stopped |= block->stopped;
        load.failed |= block->failed;
        if (load.stopped || load.failed) continue;
        std::vector<int32_t> check;
        if (private_keys) {
            check = block->unresolved;
            if (block->unchecked) {
                for (int32_t pos = block->first; pos < block->end; ++pos) check.push_back(pos);
            }
        }
        bool rederived{false};
        for (const int32_t pos : check) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!m_desc.Expand(pos, *private_keys, scripts, out, &load.rederived)) continue;
            std::vector<CScript>& kept{block->scripts[static_cast<size_t>(pos - block->first)]};
            if (kept != scripts) {
                kept = std::move(scripts);
                rederived = true;
                for (const auto& [id, pubkey] : out.pubkeys) block->pubkeys.emplace_back(pos, pubkey);
            }
            std::erase(block->unresolved, pos);
        }
        if (rederived || block->repaired) load.repaired.emplace_back(block->first, block->end - 1);
        for (const int32_t pos : block->unresolved) load.left_out.push_back(pos);
        load.deferred.insert(load.deferred.end(), block->deferred.begin(), block->deferred.end());
        if (block->write) load.blocks_to_write.push_back(block->index);
        for (auto& scripts : block->scripts) load.positions.push_back(std::move(scripts));
        load.pubkeys.insert(load.pubkeys.end(), block->pubkeys.begin(), block->pubkeys.end());
        block->scripts.clear();
        block->pubkeys.clear();
    }
    if (!load.stopped && !load.failed && private_keys) {
        // Keys derived again from the private keys that match what was stored are no news.
        DescriptorCache changed;
        for (const auto& [key_exp, positions] : load.rederived.GetCachedDerivedExtPubKeys()) {
            for (const auto& [pos, xpub] : positions) {
                CExtPubKey stored;
                if (!m_cache.GetCachedDerivedExtPubKey(key_exp, pos, stored) || !(stored == xpub)) changed.CacheDerivedExtPubKey(key_exp, pos, xpub);
            }
        }
        load.rederived = std::move(changed);
    }
    return load;
}

std::vector<uint32_t> LastHardenedNotGivingParents(const Descriptor& desc, const DescriptorCache& cache, int32_t pos)
{
    std::vector<uint32_t> wrong;
    const ExtPubKeyMap& last_hardened{cache.GetCachedLastHardenedExtPubKeys()};
    if (last_hardened.empty()) return wrong;
    // The public form shows each last hardened key with the path below it: expanded, it gives the parents.
    FlatSigningProvider none;
    std::string text;
    if (!desc.ToNormalizedString(none, text, &cache)) return wrong;
    std::string error;
    const auto parsed{ParseDescriptor(text, none, error, /*require_checksum=*/false)};
    if (parsed.size() != 1) return wrong;
    DescriptorCache given;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!parsed.front()->Expand(pos, none, scripts, out, &given)) return wrong;
    for (const uint32_t key_exp : SortedKeys(last_hardened)) {
        CExtPubKey stored;
        CExtPubKey from_last_hardened;
        if (!cache.GetCachedParentExtPubKey(key_exp, stored) || !given.GetCachedParentExtPubKey(key_exp, from_last_hardened)) continue;
        if (!SameExtPubKey(stored, from_last_hardened)) wrong.push_back(key_exp);
    }
    return wrong;
}

std::optional<int32_t> LowestStoredPositionBelow(const uint256& desc_id, const DescriptorCache& cache,
                                                 std::span<const std::pair<uint32_t, std::vector<unsigned char>>> stored, int32_t range_start)
{
    std::optional<int32_t> lowest;
    // Only blocks that begin below the start are checked: a sound file costs no digest here.
    for (const auto& [index, value] : stored) {
        if (index > StoredKeysBlockIndex(range_start)) continue;
        const auto split{SplitValue(value)};
        if (!split || split->first < 0 || split->first >= range_start || (lowest && split->first >= *lowest)) continue;
        if (DecodeStoredKeys(desc_id, cache, index, value)) lowest = split->first;
    }
    const ExtPubKeyMap& parents{cache.GetCachedParentExtPubKeys()};
    for (const auto& [key_exp, positions] : cache.GetCachedDerivedExtPubKeys()) {
        const auto parent{parents.find(key_exp)};
        if (parent == parents.end()) continue;
        for (const auto& [pos, xpub] : positions) {
            if (int64_t{pos} >= range_start || (lowest && int64_t{pos} >= *lowest)) continue;
            CExtPubKey derived;
            if (parent->second.Derive(derived, pos) && SameExtPubKey(derived, xpub)) lowest = static_cast<int32_t>(pos);
        }
    }
    return lowest;
}

std::string DescribePositions(std::span<const int32_t> positions)
{
    std::string text;
    for (size_t i = 0; i < positions.size();) {
        size_t j{i};
        while (j + 1 < positions.size() && positions[j + 1] == positions[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += i == j ? tinyformat::FormatToString("%d", positions[i]) : tinyformat::FormatToString("%d-%d", positions[i], positions[j]);
        i = j + 1;
    }
    return text;
}

// The key manager's side: its load, its writes and its repairs of the stored keys.

void DescriptorScriptPubKeyMan::DeriveLeftOutPositions(const CKeyingMaterial& master_key)
{
    AssertLockHeld(m_desc_mutex);
    WalletDescriptor& wd{m_wallet_descriptor};
    FlatSigningProvider keys;
    for (const auto& [id, entry] : m_encrypted_keys) {
        const auto& [pubkey, secret]{entry};
        CKey key;
        if (DecryptKey(master_key, secret, pubkey, key)) keys.keys.emplace(pubkey.GetID(), std::move(key));
    }
    // The keys the load could not check are checked first: a wrong one is replaced before anything is derived.
    std::string text;
    const auto describe{[&]() -> const std::string& {
        if (text.empty()) wd.descriptor->ToNormalizedString(FlatSigningProvider{}, text, &wd.cache);
        if (text.empty()) text = wd.descriptor->ToString();
        return text;
    }};
    KeyRepair repair;
    if (std::exchange(m_keys_unchecked, false)) {
        DescriptorCache fresh;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        if (wd.descriptor->Expand(wd.range_start, keys, scripts, out, &fresh)) repair = RepairKeys(fresh, m_keys_as_read, wd.cache);
        m_keys_as_read = DescriptorCache{};
    }
    for (const uint32_t key_exp : repair.parents) {
        WalletLogPrintf("Warning: The stored parent key %u of descriptor %s did not match what it is derived from: it was derived again at the unlock and is written anew\n",
                        key_exp, describe());
    }
    for (const uint32_t key_exp : repair.last_hardened) {
        WalletLogPrintf("Warning: The stored last hardened key %u of descriptor %s did not match what it is derived from: it was derived again at the unlock and is written anew\n",
                        key_exp, describe());
    }
    DescriptorCache rederived;
    std::vector<CScript> new_scripts;
    std::vector<int32_t> derived;
    for (auto& [index, block] : m_left_out_blocks) {
        for (size_t offset = 0; offset < block.positions.size(); ++offset) {
            if (!block.positions[offset].empty()) continue;
            const int32_t pos{block.first + static_cast<int32_t>(offset)};
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            if (!wd.descriptor->Expand(pos, keys, scripts, out, &rederived) || scripts.empty()) continue;
            for (const CScript& script : scripts) {
                if (m_script_indexes.emplace(script, pos).second) new_scripts.push_back(script);
                m_spend_facts.erase(script);
            }
            for (const auto& [key_id, pubkey] : out.pubkeys) m_pubkey_indexes.emplace(pubkey, pos);
            m_provider_cache.erase(pos);
            block.positions[offset] = std::move(scripts);
            derived.push_back(pos);
        }
    }
    const bool keys_repaired{!repair.to_write.GetCachedParentExtPubKeys().empty() || !repair.to_write.GetCachedLastHardenedExtPubKeys().empty()};
    if (derived.empty() && !keys_repaired) return;
    // Only keys without a parent are kept: the digest of a block covers those alone.
    const ExtPubKeyMap& parents{wd.cache.GetCachedParentExtPubKeys()};
    for (const auto& [key_exp, positions] : rederived.GetCachedDerivedExtPubKeys()) {
        if (parents.contains(key_exp)) continue;
        for (const auto& [pos, xpub] : positions) {
            wd.cache.CacheDerivedExtPubKey(key_exp, pos, xpub);
            repair.to_write.CacheDerivedExtPubKey(key_exp, pos, xpub);
        }
    }
    WalletBatch batch{m_storage.Database()};
    bool written{batch.TxnBegin() && batch.WriteDescriptorCacheRecords(wd.id, repair.to_write)};
    for (auto it = m_left_out_blocks.begin(); it != m_left_out_blocks.end();) {
        if (HasEmptyPosition(it->second)) {
            ++it;
            continue;
        }
        written = written && batch.WriteStoredKeysRecord(wd.id, it->first, EncodeStoredKeys(wd.id, wd.cache, it->second));
        if (!m_stored_tail.positions.empty() && StoredKeysBlockIndex(m_stored_tail.first) == it->first) m_stored_tail = it->second;
        it = m_left_out_blocks.erase(it);
    }
    if (!written || !batch.TxnCommit()) WalletLogPrintf("Writing the descriptor's stored keys failed: the next load derives them again\n");
    if (derived.empty()) return;
    WalletLogPrintf("The positions %s of descriptor %s left out at load were derived again from its private keys and are written anew\n", DescribePositions(derived), describe());
    m_storage.OnScriptsToppedUp(new_scripts, this);
    m_storage.OnScriptsRecovered(new_scripts);
}

void DescriptorScriptPubKeyMan::WriteStoredTail(WalletBatch& batch)
{
    AssertLockHeld(m_desc_mutex);
    if (!m_stored_tail_dirty || m_stored_tail.positions.empty()) return;
    m_stored_tail_dirty = false;
    // A position left out stays so in the file until it can be derived again.
    if (HasEmptyPosition(m_stored_tail)) return;
    // A block that cannot be written leaves the next load deriving its positions.
    batch.WriteStoredKeysRecord(m_wallet_descriptor.id, StoredKeysBlockIndex(m_stored_tail.first),
                                EncodeStoredKeys(m_wallet_descriptor.id, m_wallet_descriptor.cache, m_stored_tail));
}

bool DescriptorScriptPubKeyMan::LoadCache(const DescriptorCache& cache)
{
    BeginLoadCache(cache, {}, false, nullptr, nullptr);
    return FinishLoadCache(nullptr);
}

void DescriptorScriptPubKeyMan::BeginLoadCache(DescriptorCache cache, std::vector<std::pair<uint32_t, std::vector<unsigned char>>> stored_blocks,
                                               bool drop_position_records, ThreadPool* pool, StoredKeysProgress* progress)
{
    std::lock_guard lock{m_desc_mutex};
    CHECK_NONFATAL(!m_pending_load);
    const WalletDescriptor& wd{m_wallet_descriptor};
    // Every position follows from the parents: each is derived again from what the descriptor holds
    // (its public key, or its private key where the path needs it and the wallet holds it in plain),
    // and one that differs is replaced. Only a parent that nothing here can derive is taken as stored.
    // The last hardened keys, which an export shows, are checked the same way. What a locked wallet
    // cannot check yet is kept to be checked at the unlock and nothing is derived from it meanwhile.
    m_unstored_parents = DescriptorCache{};
    const DescriptorCache as_read{cache};
    cache = WithValidKeysOnly(as_read, wd.range_start, wd.range_end);
    FlatSigningProvider keys;
    keys.keys = m_keys;
    DescriptorCache fresh;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    m_keys_unchecked = false;
    m_unverifiable_last_hardened.clear();
    if (wd.descriptor->Expand(wd.range_start, keys, scripts, out, &fresh)) {
        KeyRepair repair{RepairKeys(fresh, as_read, cache)};
        m_repaired_parents = std::move(repair.parents);
        m_repaired_last_hardened = std::move(repair.last_hardened);
        m_unstored_parents = std::move(repair.to_write);
    } else if (!m_encrypted_keys.empty()) {
        m_keys_unchecked = true;
        m_keys_as_read = ParentsOf(as_read);
        // What the export shows is checked as far as the locked wallet can: against the parent.
        for (const uint32_t key_exp : LastHardenedNotGivingParents(*wd.descriptor, cache, wd.range_start)) {
            const std::string message{tinyformat::FormatToString(
                "The stored last hardened key %u of descriptor %s and its stored parent do not agree: both are checked once the wallet is unlocked "
                "and the descriptor is not exported until then", key_exp, wd.descriptor->ToString())};
            WalletLogPrintf("Warning: %s\n", message);
            m_load_warnings.push_back(UntranslatedText(message));
        }
    } else {
        for (const auto& [key_exp, xpub] : as_read.GetCachedLastHardenedExtPubKeys()) m_unverifiable_last_hardened.push_back(key_exp);
    }
    // An earlier build's keys of positions under their parents can vouch for an unchecked parent.
    DescriptorCache stored_positions;
    if (m_keys_unchecked) {
        const ExtPubKeyMap& parents{cache.GetCachedParentExtPubKeys()};
        for (const auto& [key_exp, positions] : cache.GetCachedDerivedExtPubKeys()) {
            if (!parents.contains(key_exp)) continue;
            for (const auto& [pos, xpub] : positions) stored_positions.CacheDerivedExtPubKey(key_exp, pos, xpub);
        }
    }
    cache.DropDerivableExtPubKeys();
    m_drop_position_records = drop_position_records;
    m_pending_load = std::make_unique<StoredKeysLoader>(*wd.descriptor, wd.id, std::move(cache), wd.range_start, wd.range_end, std::move(stored_blocks),
                                                        [this] { return m_storage.IsShuttingDown(); }, progress, m_keys_unchecked,
                                                        std::move(stored_positions));
    if (progress) progress->total += m_pending_load->PositionsToDerive();
    m_pending_load->Start(pool);
}

size_t DescriptorScriptPubKeyMan::PendingLoadPositions() const
{
    std::lock_guard lock{m_desc_mutex};
    if (!m_pending_load || m_wallet_descriptor.range_end <= m_wallet_descriptor.range_start) return 0;
    return static_cast<size_t>(int64_t{m_wallet_descriptor.range_end} - m_wallet_descriptor.range_start);
}

bool DescriptorScriptPubKeyMan::FinishLoadCache(ThreadPool* pool)
{
    std::unique_ptr<StoredKeysLoader> pending;
    {
        std::lock_guard lock{m_desc_mutex};
        pending = std::exchange(m_pending_load, nullptr);
    }
    CHECK_NONFATAL(pending);
    // Waited for without the manager's lock: the workers never take it. Private keys are held in
    // plain form only by an unencrypted wallet, whose damaged own keys are derived again from them.
    std::optional<FlatSigningProvider> private_keys;
    {
        std::lock_guard lock{m_desc_mutex};
        if (!m_keys.empty()) {
            private_keys.emplace();
            private_keys->keys = m_keys;
        }
    }
    StoredKeysLoad load{pending->Finish(pool, private_keys ? &*private_keys : nullptr)};
    std::lock_guard lock{m_desc_mutex};
    if (load.failed) throw std::runtime_error{"Error: Unable to expand wallet descriptor from cache"};
    if (load.stopped) return false;
    WalletDescriptor& wd{m_wallet_descriptor};
    // A next index past the range's end is a damaged record: the top-up would derive every position up to it.
    if (wd.descriptor->IsRange() && wd.next_index > wd.range_end) {
        throw std::runtime_error{tinyformat::FormatToString("Error: The next index %d of a descriptor lies past its range's end %d", wd.next_index, wd.range_end)};
    }
    m_spend_facts.clear();
    // The range's scripts go into this manager's table and the wallet's at once: a worker fills
    // this one while the wallet takes them here, and nothing else touches either table until both
    // are done. The wallet's copies are made first, as the positions stay the blocks' own below.
    std::vector<CScript> new_scripts;
    size_t script_count{0};
    for (const std::vector<CScript>& scripts : load.positions) script_count += scripts.size();
    new_scripts.reserve(script_count);
    for (const std::vector<CScript>& scripts : load.positions) new_scripts.insert(new_scripts.end(), scripts.begin(), scripts.end());
    std::optional<std::string> duplicate;
    const auto index_scripts{[&] {
        m_script_indexes.reserve(m_script_indexes.size() + script_count);
        for (size_t offset = 0; offset < load.positions.size(); ++offset) {
            const int32_t i{wd.range_start + static_cast<int32_t>(offset)};
            for (const CScript& script : load.positions[offset]) {
                const auto [it, inserted]{m_script_indexes.emplace(script, i)};
                if (!inserted) {
                    duplicate = tinyformat::FormatToString("Error: Already loaded script at index %d as being at index %d", i, it->second);
                    return;
                }
            }
        }
    }};
    std::optional<std::future<void>> indexing;
    if (pool && script_count > SCRIPTS_INDEXED_BESIDE) {
        if (auto submitted{pool->Submit(index_scripts)}) indexing = std::move(*submitted);
    }
    if (!indexing) {
        index_scripts();
        if (duplicate) throw std::runtime_error{*duplicate};
    }
    {
        // The worker's table is whole on every way out, a throw of the wallet's included.
        const struct Join {
            ThreadPool* pool;
            std::optional<std::future<void>>& indexing;
            ~Join()
            {
                if (indexing) pool->WaitRunningQueued(*indexing);
            }
        } join{pool, indexing};
        m_storage.OnScriptsToppedUp(new_scripts, this);
    }
    // What the worker threw (its memory ran out) is the load's.
    if (indexing) indexing->get();
    if (duplicate) throw std::runtime_error{*duplicate};
    for (const auto& [pos, pubkey] : load.pubkeys) m_pubkey_indexes.emplace(pubkey, pos);
    if (!load.positions.empty()) {
        m_max_cached_index = std::max<int32_t>(m_max_cached_index, static_cast<int32_t>(int64_t{wd.range_start} + static_cast<int64_t>(load.positions.size()) - 1));
    }
    wd.cache = pending->Cache();
    for (const auto& [key_exp, positions] : load.rederived.GetCachedDerivedExtPubKeys()) {
        for (const auto& [pos, xpub] : positions) wd.cache.CacheDerivedExtPubKey(key_exp, pos, xpub);
    }
    m_unstored_rederived = std::move(load.rederived);

    // The blocks to write and the last one, which top-ups extend.
    const auto block_of{[&](uint32_t index) {
        StoredKeysBlock block;
        block.first = std::max<int32_t>(wd.range_start, static_cast<int32_t>(index) * STORED_KEYS_BLOCK);
        const int32_t end{static_cast<int32_t>(std::min<int64_t>(wd.range_end, (int64_t{index} + 1) * STORED_KEYS_BLOCK))};
        for (int32_t pos = block.first; pos < end; ++pos) block.positions.push_back(load.positions[static_cast<size_t>(pos - wd.range_start)]);
        return block;
    }};
    for (const uint32_t index : load.blocks_to_write) {
        StoredKeysBlock block{block_of(index)};
        if (HasEmptyPosition(block)) {
            m_left_out_blocks.emplace(index, std::move(block));
        } else {
            m_unstored_blocks.emplace(index, std::move(block));
        }
    }
    m_stored_tail = wd.range_end > wd.range_start ? block_of(StoredKeysBlockIndex(wd.range_end - 1)) : StoredKeysBlock{};
    m_stored_tail_dirty = false;

    std::string text;
    const std::vector<uint32_t> repaired_parents{std::exchange(m_repaired_parents, {})};
    const std::vector<uint32_t> repaired_last_hardened{std::exchange(m_repaired_last_hardened, {})};
    if (!load.repaired.empty() || !load.left_out.empty() || !load.deferred.empty() || !repaired_parents.empty() || !repaired_last_hardened.empty()) {
        wd.descriptor->ToNormalizedString(FlatSigningProvider{}, text, &wd.cache);
    }
    if (text.empty() && wd.descriptor) text = wd.descriptor->ToString();
    const auto warn{[&](const std::string& message) {
        WalletLogPrintf("Warning: %s\n", message);
        m_load_warnings.push_back(UntranslatedText(message));
    }};
    for (const uint32_t key_exp : repaired_parents) {
        warn(tinyformat::FormatToString(
            "The stored parent key %u of descriptor %s did not match what it is derived from: it was derived again and is written anew", key_exp, text));
    }
    for (const uint32_t key_exp : repaired_last_hardened) {
        warn(tinyformat::FormatToString(
            "The stored last hardened key %u of descriptor %s did not match what it is derived from: it was derived again and is written anew", key_exp, text));
    }
    if (!load.deferred.empty()) {
        warn(tinyformat::FormatToString("The stored keys of descriptor %s at positions %s cannot be checked while the wallet is locked: those positions "
                                        "are left out of the wallet's scripts until it is unlocked", text, DescribePositions(load.deferred)));
    }
    for (const auto& [first, last] : load.repaired) {
        const std::string message{tinyformat::FormatToString(
            "The stored keys of descriptor %s at positions %d-%d did not match what they were derived from: they were derived again and are written anew", text, first, last)};
        WalletLogPrintf("Warning: %s\n", message);
        m_load_warnings.push_back(UntranslatedText(message));
    }
    if (!load.left_out.empty()) {
        const std::string message{m_storage.HasMasterKeys()
            ? tinyformat::FormatToString("The stored keys of descriptor %s at positions %s did not match what they were derived from and are derived "
                                         "again once the wallet is unlocked: until then those positions are left out of the wallet's scripts", text, DescribePositions(load.left_out))
            : tinyformat::FormatToString("The stored keys of descriptor %s at positions %s did not match what they were derived from and the wallet holds "
                                         "nothing to derive them again from: those positions are left out of the wallet's scripts", text, DescribePositions(load.left_out))};
        WalletLogPrintf("Warning: %s\n", message);
        m_load_warnings.push_back(UntranslatedText(message));
    }
    return true;
}

std::vector<bilingual_str> DescriptorScriptPubKeyMan::TakeLoadWarnings(bool name_missing_private_key)
{
    std::lock_guard lock{m_desc_mutex};
    std::vector<bilingual_str> warnings{std::exchange(m_load_warnings, {})};
    const auto warn{[&](const std::string& message) {
        WalletLogPrintf("Warning: %s\n", message);
        warnings.push_back(UntranslatedText(message));
    }};
    const std::vector<uint32_t> unverifiable{std::exchange(m_unverifiable_last_hardened, {})};
    if (const std::optional<std::string> missing{name_missing_private_key ? MissingPrivateKeyText() : std::nullopt}) {
        // The missing key is the whole story: nothing of the range can be checked without it.
        warn(*missing);
        return warnings;
    }
    if (unverifiable.empty()) return warnings;
    std::string text;
    if (!m_wallet_descriptor.descriptor->ToNormalizedString(FlatSigningProvider{}, text, &m_wallet_descriptor.cache)) text = m_wallet_descriptor.descriptor->ToString();
    for (const uint32_t key_exp : unverifiable) {
        warn(tinyformat::FormatToString(
            "The stored last hardened key %u of descriptor %s cannot be checked: the wallet holds no private key it is derived from", key_exp, text));
    }
    return warnings;
}

bool DescriptorScriptPubKeyMan::HasLeftOutPositions() const
{
    std::lock_guard lock{m_desc_mutex};
    return !m_left_out_blocks.empty();
}

bool DescriptorScriptPubKeyMan::StoreDerivedKeys()
{
    std::lock_guard lock{m_desc_mutex};
    if (m_unstored_blocks.empty() && m_unstored_rederived.DerivedExtPubKeyCount() == 0 && !m_drop_position_records &&
        m_unstored_parents.GetCachedParentExtPubKeys().empty() && m_unstored_parents.GetCachedLastHardenedExtPubKeys().empty()) {
        return false;
    }
    const auto blocks{std::exchange(m_unstored_blocks, {})};
    DescriptorCache rederived{std::exchange(m_unstored_rederived, DescriptorCache{})};
    const DescriptorCache parents{std::exchange(m_unstored_parents, DescriptorCache{})};
    for (const auto& [key_exp, xpub] : parents.GetCachedParentExtPubKeys()) rederived.CacheParentExtPubKey(key_exp, xpub);
    for (const auto& [key_exp, xpub] : parents.GetCachedLastHardenedExtPubKeys()) rederived.CacheLastHardenedExtPubKey(key_exp, xpub);
    const bool drop{std::exchange(m_drop_position_records, false)};
    const WalletDescriptor& wd{m_wallet_descriptor};
    WalletBatch batch{m_storage.Database()};
    if (!batch.TxnBegin()) return false;
    bool written{batch.WriteDescriptorCacheRecords(wd.id, rederived)};
    if (drop) {
        for (const auto& [key_exp, parent] : wd.cache.GetCachedParentExtPubKeys()) {
            written = written && batch.EraseDescriptorPositionKeyRecords(wd.id, key_exp, parent);
        }
    }
    for (const auto& [index, block] : blocks) {
        written = written && batch.WriteStoredKeysRecord(wd.id, index, EncodeStoredKeys(wd.id, wd.cache, block));
    }
    if (!written) batch.TxnAbort();
    if (!written || !batch.TxnCommit()) {
        WalletLogPrintf("Writing the descriptor's stored keys failed: the next load derives them again\n");
        return false;
    }
    return drop;
}

} // namespace wallet
