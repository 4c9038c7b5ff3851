// The extended public keys derived for the key expressions of one descriptor, keyed by the key
// expression's index, so a descriptor expands again without private keys. Filled and read by key
// expressions, stored and merged by the wallet. Plain value type without locks: the owner serialises.
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_CACHE_H
#define ZELTAR_SCRIPT_DESCRIPTOR_CACHE_H

#include <pubkey.h>

#include <cstdint>
#include <unordered_map>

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

    ExtPubKeyMap GetCachedParentExtPubKeys() const { return m_parent_xpubs; }
    std::unordered_map<uint32_t, ExtPubKeyMap> GetCachedDerivedExtPubKeys() const { return m_derived_xpubs; }
    ExtPubKeyMap GetCachedLastHardenedExtPubKeys() const { return m_last_hardened_xpubs; }

    /**
     * Adds the entries of other that this cache lacks and returns them. An entry that differs from
     * a cached one (version bytes aside) throws std::runtime_error before anything is merged, so a
     * failed merge leaves this cache as it was.
     */
    DescriptorCache MergeAndDiff(const DescriptorCache& other);

private:
    std::unordered_map<uint32_t, ExtPubKeyMap> m_derived_xpubs;
    ExtPubKeyMap m_parent_xpubs;
    ExtPubKeyMap m_last_hardened_xpubs;
};

#endif // ZELTAR_SCRIPT_DESCRIPTOR_CACHE_H
