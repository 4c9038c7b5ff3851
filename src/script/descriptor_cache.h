// The extended public keys derived for the key expressions of one descriptor, keyed by the key
// expression's index, so a descriptor expands again without private keys. Filled and read by key
// expressions, stored and merged by the wallet. Plain value type without locks: the owner serialises.
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_CACHE_H
#define ZELTAR_SCRIPT_DESCRIPTOR_CACHE_H

#include <key.h>
#include <pubkey.h>

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

using ExtPubKeyMap = std::unordered_map<uint32_t, CExtPubKey>;

class DescriptorCache
{
public:
    /** The store operations replace an existing entry. */
    void CacheParentExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub);
    void CacheDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, const CExtPubKey& xpub);
    void CacheLastHardenedExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub);

    /** False with xpub untouched when the entry is missing. */
    bool GetCachedParentExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const;
    bool GetCachedDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, CExtPubKey& xpub) const;
    bool GetCachedLastHardenedExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const;

    const ExtPubKeyMap& GetCachedParentExtPubKeys() const { return m_parent_xpubs; }
    const std::unordered_map<uint32_t, ExtPubKeyMap>& GetCachedDerivedExtPubKeys() const { return m_derived_xpubs; }
    const ExtPubKeyMap& GetCachedLastHardenedExtPubKeys() const { return m_last_hardened_xpubs; }

    /**
     * Adds the entries of other that this cache lacks and returns them. An entry that differs from
     * a cached one (version bytes aside) throws std::runtime_error before anything is merged, so a
     * failed merge leaves this cache as it was.
     */
    DescriptorCache MergeAndDiff(const DescriptorCache& other);

    /**
     * Drops the positions' keys of every key expression whose parent is cached: they follow from it,
     * and a wallet keeps them in its database only, where its next load reads them.
     */
    void DropDerivableExtPubKeys();
    /** A copy without those keys, made without copying them first. */
    DescriptorCache WithoutDerivableExtPubKeys() const;
    size_t DerivedExtPubKeyCount() const;

private:
    std::unordered_map<uint32_t, ExtPubKeyMap> m_derived_xpubs;
    ExtPubKeyMap m_parent_xpubs;
    ExtPubKeyMap m_last_hardened_xpubs;
};

/**
 * The private extended key at the end of an extended key expression's fixed path, with its public
 * key, kept by a caller that takes the private keys of many positions of one descriptor from one
 * provider in a row (a signer going through a transaction's inputs): each position then costs one
 * derivation step instead of the whole path. It holds private keys, so it lives no longer than the
 * request that fills it; the wallet's stored caches never hold one.
 */
class PrivateKeyPathCache
{
public:
    struct Entry {
        CExtPubKey root;
        std::vector<uint32_t> path;
        CExtKey end;
        CPubKey end_pubkey;
    };

    /** Null when no entry has this root and path. */
    const Entry* Find(const CExtPubKey& root, std::span<const uint32_t> path) const;
    const Entry& Add(Entry entry);

    /**
     * For a descriptor of a single key: that key's public key at the position about to be expanded,
     * as the caller's public expansion gave it. The private key is then filed under it instead of
     * under a public key computed from it again; a caller that is wrong gets signatures that fail.
     */
    void SetSoleKey(std::optional<CPubKey> pubkey) { m_sole_key = std::move(pubkey); }
    const std::optional<CPubKey>& SoleKey() const { return m_sole_key; }

private:
    std::optional<CPubKey> m_sole_key;
    // A descriptor has a handful of key expressions: a list is the quickest to search.
    std::vector<Entry> m_entries;
};

#endif // ZELTAR_SCRIPT_DESCRIPTOR_CACHE_H
