/*
 * Stores extended public keys per key expression and moves them between caches, with a separate
 * list for private path ends. The setters overwrite what they find, while MergeAndDiff tests the
 * incoming entries of all three maps with IsNewEntry before it inserts one. The outer index of the
 * derived map is also the index of the parent map, so the two trimming methods decide by a plain
 * lookup.
 */
#include <script/descriptor_cache.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

/** Throws when the entry of map under key exists and differs from xpub; true when it is new. */
bool IsNewEntry(const ExtPubKeyMap* map, uint32_t key, const CExtPubKey& xpub, const char* what)
{
    // A null map stands for a key expression without cached positions, so whatever arrives for it
    // is new.
    if (!map) return true;
    const auto it = map->find(key);
    if (it == map->end()) return true;
    // The same key met again is no conflict: it falls through to false and stays out of the diff.
    if (!(it->second == xpub)) {
        throw std::runtime_error(std::string{"MergeAndDiff: New cached "} + what + " xpub does not match already cached " + what + " xpub");
    }
    return false;
}

} // namespace

void DescriptorCache::CacheParentExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub)
{
    m_parent_xpubs[key_exp_pos] = xpub;
}

void DescriptorCache::CacheDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, const CExtPubKey& xpub)
{
    m_derived_xpubs[key_exp_pos][der_index] = xpub;
}

void DescriptorCache::CacheLastHardenedExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub)
{
    m_last_hardened_xpubs[key_exp_pos] = xpub;
}

bool DescriptorCache::GetCachedParentExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const
{
    const auto it = m_parent_xpubs.find(key_exp_pos);
    if (it == m_parent_xpubs.end()) return false;
    xpub = it->second;
    return true;
}

bool DescriptorCache::GetCachedDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, CExtPubKey& xpub) const
{
    // Looked up with find at both levels, since a subscript would create an empty inner map on a
    // miss.
    const auto outer = m_derived_xpubs.find(key_exp_pos);
    if (outer == m_derived_xpubs.end()) return false;
    const auto inner = outer->second.find(der_index);
    if (inner == outer->second.end()) return false;
    xpub = inner->second;
    return true;
}

bool DescriptorCache::GetCachedLastHardenedExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const
{
    const auto it = m_last_hardened_xpubs.find(key_exp_pos);
    if (it == m_last_hardened_xpubs.end()) return false;
    xpub = it->second;
    return true;
}

DescriptorCache DescriptorCache::MergeAndDiff(const DescriptorCache& other)
{
    // Collect the new entries first and throw on any conflict before touching this cache: the
    // wallet writes only the returned diff, so a partial merge would leave entries that never
    // reach its database yet count as known afterwards.
    DescriptorCache diff;
    for (const auto& [index, xpub] : other.m_parent_xpubs) {
        if (IsNewEntry(&m_parent_xpubs, index, xpub, "parent")) diff.m_parent_xpubs.emplace(index, xpub);
    }
    for (const auto& [index, positions] : other.m_derived_xpubs) {
        const auto known = m_derived_xpubs.find(index);
        const ExtPubKeyMap* known_positions = known == m_derived_xpubs.end() ? nullptr : &known->second;
        for (const auto& [pos, xpub] : positions) {
            // The subscript makes the inner map only once there is a new entry for it. With
            // positions 0 and 1 of expression 2 cached here and 1 and 5 in other, diff gets
            // expression 2 with position 5 alone.
            if (IsNewEntry(known_positions, pos, xpub, "derived")) diff.m_derived_xpubs[index].emplace(pos, xpub);
        }
    }
    for (const auto& [index, xpub] : other.m_last_hardened_xpubs) {
        if (IsNewEntry(&m_last_hardened_xpubs, index, xpub, "last hardened")) diff.m_last_hardened_xpubs.emplace(index, xpub);
    }

    // The loops above let through absent entries only, so emplace finds no key taken here.
    for (const auto& [index, xpub] : diff.m_parent_xpubs) m_parent_xpubs.emplace(index, xpub);
    for (const auto& [index, positions] : diff.m_derived_xpubs) {
        for (const auto& [pos, xpub] : positions) m_derived_xpubs[index].emplace(pos, xpub);
    }
    for (const auto& [index, xpub] : diff.m_last_hardened_xpubs) m_last_hardened_xpubs.emplace(index, xpub);
    return diff;
}

void DescriptorCache::DropDerivableExtPubKeys()
{
    for (auto it = m_derived_xpubs.begin(); it != m_derived_xpubs.end();) {
        // erase invalidates the iterator it is given and returns the following one, so the loop
        // advances in both branches.
        it = m_parent_xpubs.contains(it->first) ? m_derived_xpubs.erase(it) : std::next(it);
    }
}

DescriptorCache DescriptorCache::WithoutDerivableExtPubKeys() const
{
    DescriptorCache lean;
    lean.m_parent_xpubs = m_parent_xpubs;
    lean.m_last_hardened_xpubs = m_last_hardened_xpubs;
    for (const auto& [index, positions] : m_derived_xpubs) {
        // Without a cached parent these keys cannot be derived again from this cache, so they
        // stay.
        if (!m_parent_xpubs.contains(index)) lean.m_derived_xpubs.emplace(index, positions);
    }
    return lean;
}

size_t DescriptorCache::DerivedExtPubKeyCount() const
{
    size_t count{0};
    // Counts positions, not key expressions: two positions under one index and one under another
    // give 3.
    for (const auto& [index, positions] : m_derived_xpubs) count += positions.size();
    return count;
}

const PrivateKeyPathCache::Entry* PrivateKeyPathCache::Find(const CExtPubKey& root, std::span<const uint32_t> path) const
{
    // Paths must agree in length and in every step. The pointer refers into m_entries, so the next
    // Add may invalidate it.
    for (const Entry& entry : m_entries) {
        if (entry.root == root && std::ranges::equal(entry.path, path)) return &entry;
    }
    return nullptr;
}

const PrivateKeyPathCache::Entry& PrivateKeyPathCache::Add(Entry entry)
{
    return m_entries.emplace_back(std::move(entry));
}
