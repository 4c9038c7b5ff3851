/*
 * Derives, prints and looks up private keys for the key forms of a descriptor: fixed keys,
 * extended keys with path and range, keys with an origin, and musig() aggregates. GetPubKey
 * expands one position and records the public key and its origin in the output provider; the
 * origin wrapper and musig() call the providers they hold and build on what those wrote. An
 * extended key is worked out from public data, from a private root key in the signing provider, or
 * from a descriptor cache that an earlier expansion filled. GetPrivKey follows the same paths with
 * private keys and adds nothing when the root key is not at hand.
 */
#include <script/descriptor_keys.h>

#include <crypto/hex_base.h>
#include <key_io.h>
#include <musig.h>
#include <util/check.h>
#include <util/keypath.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

namespace {

constexpr uint32_t HARDENED_BIT{0x80000000U};

// Reads exactly four bytes from the pointer and gives eight hex digits.
std::string FingerprintText(const unsigned char* fingerprint)
{
    return HexEncode(std::span<const uint8_t>{fingerprint, 4});
}

// The fingerprint is the first four bytes of the key ID. The key passed in is the one the path
// starts from, not the one it leads to.
KeyOrigin OriginOf(const CPubKey& pubkey, const KeyPath& path)
{
    KeyOrigin origin;
    const CKeyID id = pubkey.GetID();
    std::memcpy(origin.fingerprint.data(), id.begin(), 4);
    origin.path = path;
    return origin;
}

} // namespace

// Orders by the key at position 0, with no private keys available. A provider that needs them
// yields nothing and sorts before those with a key, and two such providers count as equal.
bool PubkeyProvider::operator<(const PubkeyProvider& other) const
{
    FlatSigningProvider dummy;
    const auto a = GetPubKey(0, dummy, dummy);
    const auto b = other.GetPubKey(0, dummy, dummy);
    return a < b;
}

// Fixed key.

ConstPubkeyProvider::ConstPubkeyProvider(uint32_t exp_index, const CPubKey& pubkey, bool xonly)
    : PubkeyProvider(exp_index), m_pubkey(pubkey), m_xonly(xonly)
{
}

// The position is ignored, as the key is the same everywhere. Its origin is the key's own
// fingerprint with an empty path, which OriginPubkeyProvider later extends.
std::optional<CPubKey> ConstPubkeyProvider::GetPubKey(int, const SigningProvider&, FlatSigningProvider& out, const DescriptorCache*, DescriptorCache*) const
{
    const CKeyID id = m_pubkey.GetID();
    out.origins.emplace(id, std::make_pair(m_pubkey, OriginOf(m_pubkey, {})));
    out.pubkeys.emplace(id, m_pubkey);
    return m_pubkey;
}

// Judged by the prefix byte. An x-only key is stored with a prefix as well and so also reports 33.
size_t ConstPubkeyProvider::GetSize() const
{
    switch (m_pubkey[0]) {
    case 0x02:
    case 0x03:
        return 33;
    case 0x04:
    case 0x06:
    case 0x07:
        return 65;
    default:
        return 0;
    }
}

std::string ConstPubkeyProvider::ToString(TextKind) const
{
    const std::string hex = HexEncode(std::span<const uint8_t>{m_pubkey.begin(), m_pubkey.size()});
    // Cuts the two hex digits of the prefix, which an x-only key did not have in its text.
    return m_xonly ? hex.substr(2) : hex;
}

std::optional<CKey> ConstPubkeyProvider::GetPrivateKey(const SigningProvider& arg) const
{
    CKey key;
    if (m_xonly) {
        // The x coordinate does not tell the parity of the key behind it, so the private key may
        // be filed under a different ID than that of m_pubkey. The candidates are tried in turn.
        for (const CKeyID& id : XOnlyPubKey(m_pubkey).CandidateKeyIDs()) {
            if (arg.GetKey(id, key)) return key;
        }
        return std::nullopt;
    }
    if (!arg.GetKey(m_pubkey.GetID(), key)) return std::nullopt;
    return key;
}

bool ConstPubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    const auto key = GetPrivateKey(arg);
    if (!key) {
        // The output is filled in either case; only the return value tells whether a private key
        // is in it.
        out = ToString(TextKind::PUBLIC);
        return false;
    }
    out = EncodeSecret(*key);
    return true;
}

bool ConstPubkeyProvider::ToNormalizedString(const SigningProvider&, std::string& out, const DescriptorCache*) const
{
    out = ToString(TextKind::PUBLIC);
    return true;
}

void ConstPubkeyProvider::GetPrivKey(int, const SigningProvider& arg, FlatSigningProvider& out, PrivateKeyPathCache*) const
{
    // The ID comes from the private key that was found, because for an x-only key it can differ
    // from the ID of m_pubkey.
    if (auto key = GetPrivateKey(arg)) out.keys.emplace(key->GetPubKey().GetID(), std::move(*key));
}

std::unique_ptr<PubkeyProvider> ConstPubkeyProvider::Clone() const
{
    return std::make_unique<ConstPubkeyProvider>(m_expr_index, m_pubkey, m_xonly);
}

// Extended key.

KEP32PubkeyProvider::KEP32PubkeyProvider(uint32_t exp_index, const CExtPubKey& extkey, KeyPath path, DeriveType derive, bool apostrophe)
    : PubkeyProvider(exp_index), m_root_extkey(extkey), m_path(std::move(path)), m_derive(derive), m_apostrophe(apostrophe)
{
}

// Decides whether GetPubKey needs private keys: one hardened step anywhere, or a hardened range,
// is enough.
bool KEP32PubkeyProvider::IsHardened() const
{
    if (m_derive == DeriveType::HARDENED_RANGED) return true;
    return std::any_of(m_path.begin(), m_path.end(), [](uint32_t step) { return (step & HARDENED_BIT) != 0; });
}

std::string KEP32PubkeyProvider::PathText(bool apostrophe) const
{
    std::string text = FormatKeyPath(m_path, apostrophe);
    if (m_derive == DeriveType::UNHARDENED_RANGED) text += "/*";
    if (m_derive == DeriveType::HARDENED_RANGED) text += apostrophe ? "/*'" : "/*h";
    return text;
}

// Walks the fixed path from the private root, without the range position. For 1h/2h/3,
// last_hardened ends as the key after 2h and xprv as the key after 3. Without a hardened step
// last_hardened is left as the caller passed it, which callers detect by its invalid key.
bool KEP32PubkeyProvider::GetDerivedExtKey(const SigningProvider& arg, CExtKey& xprv, CExtKey& last_hardened) const
{
    CKey key;
    if (!arg.GetKey(m_root_extkey.pubkey.GetID(), key)) return false;
    // The signing provider holds only the bare key. Depth, parent fingerprint, child number and
    // chain code are the same in the public and the private form, so they come from the public
    // root.
    xprv.nDepth = m_root_extkey.nDepth;
    std::memcpy(xprv.vchFingerprint, m_root_extkey.vchFingerprint, 4);
    xprv.nChild = m_root_extkey.nChild;
    xprv.chaincode = m_root_extkey.chaincode;
    xprv.key = key;
    for (const uint32_t step : m_path) {
        CExtKey child;
        if (!xprv.Derive(child, step)) return false;
        xprv = child;
        if (step & HARDENED_BIT) last_hardened = xprv;
    }
    return true;
}

std::optional<CPubKey> KEP32PubkeyProvider::GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                                      const DescriptorCache* read_cache, DescriptorCache* write_cache) const
{
    const uint32_t position = static_cast<uint32_t>(pos);
    // The origin names the full path from the root, range position included: path 0 at position 7
    // is recorded as 0/7, or as 0/7h for a hardened range.
    KeyPath origin_path = m_path;
    if (m_derive == DeriveType::UNHARDENED_RANGED) origin_path.push_back(position);
    if (m_derive == DeriveType::HARDENED_RANGED) origin_path.push_back(position | HARDENED_BIT);

    CExtPubKey final_extkey = m_root_extkey;
    CExtPubKey parent_extkey = m_root_extkey;
    CExtPubKey last_hardened_extkey;
    if (read_cache) {
        // The key of this very position is preferred, then the parent with one public step. A
        // hardened range has no such second way, since a hardened child does not follow from a
        // public parent, so a miss ends there.
        if (!read_cache->GetCachedDerivedExtPubKey(m_expr_index, position, final_extkey)) {
            if (m_derive == DeriveType::HARDENED_RANGED) return std::nullopt;
            if (!read_cache->GetCachedParentExtPubKey(m_expr_index, parent_extkey)) return std::nullopt;
            final_extkey = parent_extkey;
            if (m_derive == DeriveType::UNHARDENED_RANGED) {
                if (!parent_extkey.Derive(final_extkey, position)) return std::nullopt;
                // Asked to, the position's key is kept so the next expansion reads it.
                if (write_cache) write_cache->CacheDerivedExtPubKey(m_expr_index, position, final_extkey);
            }
        }
    } else if (IsHardened()) {
        CExtKey xprv;
        CExtKey last_hardened;
        // Hardened steps need the private root key; without it in arg the expansion fails and
        // nothing is written to out.
        if (!GetDerivedExtKey(arg, xprv, last_hardened)) return std::nullopt;
        parent_extkey = xprv.Neuter();
        bool derived = true;
        CExtKey child = xprv;
        if (m_derive == DeriveType::UNHARDENED_RANGED) derived = xprv.Derive(child, position);
        if (m_derive == DeriveType::HARDENED_RANGED) derived = xprv.Derive(child, position | HARDENED_BIT);
        final_extkey = child.Neuter();
        // Stays invalid when only the range is hardened and the path has no such step. The cache
        // write below tests for that.
        if (last_hardened.key.IsValid()) last_hardened_extkey = last_hardened.Neuter();
        if (!derived) return std::nullopt;
    } else {
        for (const uint32_t step : m_path) {
            CExtPubKey child;
            if (!parent_extkey.Derive(child, step)) return std::nullopt;
            parent_extkey = child;
        }
        final_extkey = parent_extkey;
        if (m_derive == DeriveType::UNHARDENED_RANGED && !parent_extkey.Derive(final_extkey, position)) return std::nullopt;
        // Cannot trigger, because IsHardened sends a hardened range into the branch above.
        assert(m_derive != DeriveType::HARDENED_RANGED);
    }

    const CPubKey pubkey = final_extkey.pubkey;
    const CKeyID id = pubkey.GetID();
    // The fingerprint is that of the root key, since origin_path starts there.
    KeyOrigin origin = OriginOf(m_root_extkey.pubkey, origin_path);
    out.origins.emplace(id, std::make_pair(pubkey, std::move(origin)));
    out.pubkeys.emplace(id, pubkey);

    // Skipped when reading from a cache: after a hit on the position's key, parent_extkey still
    // holds the root, and storing it as the parent would be wrong.
    if (write_cache && !read_cache) {
        // Positions of a hardened range cannot be rebuilt from a public parent, so each one is
        // stored by itself. The last hardened key stored in the other case lets ToNormalizedString
        // work without private keys.
        if (m_derive == DeriveType::HARDENED_RANGED) {
            write_cache->CacheDerivedExtPubKey(m_expr_index, position, final_extkey);
        } else {
            write_cache->CacheParentExtPubKey(m_expr_index, parent_extkey);
            if (last_hardened_extkey.pubkey.IsValid()) write_cache->CacheLastHardenedExtPubKey(m_expr_index, last_hardened_extkey);
            // A position's key follows from the parent, but one public derivation costs more than
            // reading it back: a loaded wallet then derives none of its range again.
            if (m_derive == DeriveType::UNHARDENED_RANGED) write_cache->CacheDerivedExtPubKey(m_expr_index, position, final_extkey);
        }
    }
    return pubkey;
}

std::string KEP32PubkeyProvider::ToString(TextKind type) const
{
    // COMPAT forces apostrophes whatever marker was read; otherwise the style of the text is kept.
    return EncodeExtPubKey(m_root_extkey) + PathText(type == TextKind::COMPAT || m_apostrophe);
}

bool KEP32PubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    CKey key;
    // The private text shows the root key followed by the path, so the lookup is for the root, not
    // for a derived key.
    if (!arg.GetKey(m_root_extkey.pubkey.GetID(), key)) {
        out = ToString(TextKind::PUBLIC);
        return false;
    }
    CExtKey extkey;
    extkey.nDepth = m_root_extkey.nDepth;
    std::memcpy(extkey.vchFingerprint, m_root_extkey.vchFingerprint, 4);
    extkey.nChild = m_root_extkey.nChild;
    extkey.chaincode = m_root_extkey.chaincode;
    extkey.key = key;
    out = EncodeExtKey(extkey) + PathText(m_apostrophe);
    return true;
}

bool KEP32PubkeyProvider::ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const
{
    // No public key can stand above a hardened range and still give its children, so the root and
    // the whole path are kept and only the markers become "h".
    if (m_derive == DeriveType::HARDENED_RANGED) {
        out = EncodeExtPubKey(m_root_extkey) + PathText(false);
        return true;
    }
    // Searched from the end to find the last hardened step. Without one the public text already
    // derives everything.
    const auto last = std::find_if(m_path.rbegin(), m_path.rend(), [](uint32_t step) { return (step & HARDENED_BIT) != 0; });
    if (last == m_path.rend()) {
        out = ToString(TextKind::PUBLIC);
        return true;
    }
    // base() of the reverse iterator points just past the step found. For 44h/0h/1 the origin path
    // is 44h/0h and the end path is 1, so the result reads "[fingerprint/44h/0h]" followed by the
    // key after 0h and "/1".
    const auto split = last.base();
    const KeyPath origin_path(m_path.begin(), split);
    const KeyPath end_path(split, m_path.end());

    CExtPubKey xpub;
    if (cache) cache->GetCachedLastHardenedExtPubKey(m_expr_index, xpub);
    // The key is still invalid after a cache miss or without a cache. It is then derived from the
    // private root, and the text fails if arg does not have it.
    if (!xpub.pubkey.IsValid()) {
        CExtKey xprv;
        CExtKey last_hardened;
        if (!GetDerivedExtKey(arg, xprv, last_hardened)) return false;
        xpub = last_hardened.Neuter();
    }
    assert(xpub.pubkey.IsValid());

    const CKeyID root_id = m_root_extkey.pubkey.GetID();
    out = "[" + FingerprintText(root_id.begin()) + FormatKeyPath(origin_path, false) + "]" + EncodeExtPubKey(xpub) + FormatKeyPath(end_path, false);
    if (m_derive != DeriveType::NON_RANGED) {
        // Hardened ranges returned at the top, so the unhardened suffix is the only one left to
        // write.
        assert(m_derive == DeriveType::UNHARDENED_RANGED);
        out += "/*";
    }
    return true;
}

void KEP32PubkeyProvider::GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out, PrivateKeyPathCache* cache) const
{
    const uint32_t position = static_cast<uint32_t>(pos);
    // Without a cache the whole path is walked again for every call. With one, the key at the end
    // of the fixed path is kept, and a further position costs a single step.
    if (!cache) {
        CExtKey xprv;
        CExtKey last_hardened;
        if (!GetDerivedExtKey(arg, xprv, last_hardened)) return;
        CExtKey child = xprv;
        if (m_derive == DeriveType::UNHARDENED_RANGED && !xprv.Derive(child, position)) return;
        if (m_derive == DeriveType::HARDENED_RANGED && !xprv.Derive(child, position | HARDENED_BIT)) return;
        out.keys.emplace(child.key.GetPubKey().GetID(), child.key);
        return;
    }
    // Entries are found by root key and path. The position plays no part, which is why positions
    // of the same expression can share one.
    const PrivateKeyPathCache::Entry* end{cache->Find(m_root_extkey, m_path)};
    if (!end) {
        CExtKey xprv;
        CExtKey last_hardened;
        if (!GetDerivedExtKey(arg, xprv, last_hardened)) return;
        const CPubKey pubkey{xprv.key.GetPubKey()};
        // The public key is kept next to the private one so that it is computed once per path and
        // not again for each position.
        end = &cache->Add({m_root_extkey, m_path, std::move(xprv), pubkey});
    }
    if (m_derive == DeriveType::NON_RANGED) {
        out.keys.emplace(end->end_pubkey.GetID(), end->end.key);
        return;
    }
    // The leaf's chain code and fingerprint are never used: only its key is kept.
    CKey child;
    ChainCode child_chain;
    const bool hardened{m_derive == DeriveType::HARDENED_RANGED};
    // Position 5 becomes step 5, or 0x80000005 for a hardened range.
    if (!end->end.key.Derive(child, child_chain, hardened ? position | HARDENED_BIT : position, end->end.chaincode, end->end_pubkey)) return;
    // When a sole key is set, the child is filed under its ID without computing the child's own
    // public key. It must therefore be the key that this position derives.
    const CKeyID id{cache->SoleKey() ? cache->SoleKey()->GetID() : child.GetPubKey().GetID()};
    out.keys.emplace(id, std::move(child));
}

std::unique_ptr<PubkeyProvider> KEP32PubkeyProvider::Clone() const
{
    return std::make_unique<KEP32PubkeyProvider>(m_expr_index, m_root_extkey, m_path, m_derive, m_apostrophe);
}

// Key with origin.

OriginPubkeyProvider::OriginPubkeyProvider(uint32_t exp_index, KeyOrigin origin, std::unique_ptr<PubkeyProvider> provider, bool apostrophe)
    : PubkeyProvider(exp_index), m_origin(std::move(origin)), m_provider(std::move(provider)), m_apostrophe(apostrophe)
{
}

std::string OriginPubkeyProvider::OriginText(bool apostrophe) const
{
    return "[" + FingerprintText(m_origin.fingerprint.data()) + FormatKeyPath(m_origin.path, apostrophe) + "]";
}

std::optional<CPubKey> OriginPubkeyProvider::GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                                       const DescriptorCache* read_cache, DescriptorCache* write_cache) const
{
    // The inner provider has to run first: it creates the entry for the key in out.origins, which
    // is then edited in place.
    const auto pubkey = m_provider->GetPubKey(pos, arg, out, read_cache, write_cache);
    if (!pubkey) return std::nullopt;
    const CKeyID id = pubkey->GetID();
    Assert(out.pubkeys.contains(id));
    auto& [origin_pubkey, origin] = out.origins[id];
    Assert(origin_pubkey == *pubkey);
    std::memcpy(origin.fingerprint.data(), m_origin.fingerprint.data(), 4);
    // The outer path goes in front of the inner one, and the outer fingerprint has replaced the
    // inner. With an outer 44h and an inner 0/5 the recorded origin is 44h/0/5.
    origin.path.insert(origin.path.begin(), m_origin.path.begin(), m_origin.path.end());
    return pubkey;
}

std::string OriginPubkeyProvider::ToString(TextKind type) const
{
    return OriginText(type == TextKind::COMPAT || m_apostrophe) + m_provider->ToString(type);
}

bool OriginPubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    std::string sub;
    const bool found = m_provider->ToPrivateString(arg, sub);
    // The inner text is usable whether or not a private key was found, so the origin is put before
    // it in both cases.
    out = OriginText(m_apostrophe) + sub;
    return found;
}

bool OriginPubkeyProvider::ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const
{
    std::string sub;
    if (!m_provider->ToNormalizedString(arg, sub, cache)) return false;
    if (!sub.empty() && sub[0] == '[') {
        // The inner key brought its own origin: join both paths under the outer fingerprint.
        out = "[" + FingerprintText(m_origin.fingerprint.data()) + FormatKeyPath(m_origin.path, false) + sub.substr(9);
    } else {
        out = OriginText(false) + sub;
    }
    return true;
}

void OriginPubkeyProvider::GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out, PrivateKeyPathCache* cache) const
{
    // The origin only describes where a key came from and does not affect its derivation.
    m_provider->GetPrivKey(pos, arg, out, cache);
}

std::unique_ptr<PubkeyProvider> OriginPubkeyProvider::Clone() const
{
    return std::make_unique<OriginPubkeyProvider>(m_expr_index, m_origin, m_provider->Clone(), m_apostrophe);
}

// musig() aggregate.

MuSigPubkeyProvider::MuSigPubkeyProvider(uint32_t exp_index, std::vector<std::unique_ptr<PubkeyProvider>> participants, KeyPath path, DeriveType derive)
    : PubkeyProvider(exp_index), m_participants(std::move(participants)), m_path(std::move(path)), m_derive(derive),
      m_ranged_participants(std::any_of(m_participants.begin(), m_participants.end(), [](const auto& p) { return p->IsRange(); }))
{
    // ParseMuSigParts reports these cases as parse errors before it gets here; the exceptions hold
    // the rule for any other way of construction.
    if (m_ranged_participants && m_derive != DeriveType::NON_RANGED) {
        throw std::runtime_error("musig(): Cannot have both ranged participants and ranged derivation");
    }
    if (m_derive == DeriveType::HARDENED_RANGED) throw std::runtime_error("musig(): Cannot have hardened derivation");
}

// Builds the aggregate once and keeps it. This is valid only for participants without a range,
// whose key at position 0 is their key everywhere, and GetPubKey calls it only then. A failure
// gives null and is not remembered, so a later call with the needed keys can still succeed. The
// returned pointer stays owned by this object.
const PubkeyProvider* MuSigPubkeyProvider::AggregateProvider(const SigningProvider& arg, const DescriptorCache* read_cache, DescriptorCache* write_cache) const
{
    // Two expansions of a shared descriptor may arrive here at once: fill the members under the lock.
    const std::lock_guard lock{m_aggregate_mutex};
    if (m_aggregate_provider) return m_aggregate_provider.get();

    FlatSigningProvider dummy;
    std::vector<CPubKey> keys;
    keys.reserve(m_participants.size());
    for (const auto& participant : m_participants) {
        const auto key = participant->GetPubKey(0, arg, dummy, read_cache, write_cache);
        if (!key) return nullptr;
        keys.push_back(*key);
    }
    // Sorting makes the aggregate independent of the order in which the participants are written.
    std::sort(keys.begin(), keys.end());
    const auto aggregate = AggregateMuSig2Keys(keys);
    if (!aggregate) return nullptr;

    if (m_derive != DeriveType::NON_RANGED || !m_path.empty()) {
        // Derivation below the aggregate starts from its synthetic extended key; paths print with "h".
        m_aggregate_provider = std::make_unique<KEP32PubkeyProvider>(m_expr_index, MuSig2AggregateXpub(*aggregate), m_path, m_derive,
                                                                    /*apostrophe=*/false);
    } else {
        m_aggregate_provider = std::make_unique<ConstPubkeyProvider>(m_expr_index, *aggregate, /*xonly=*/false);
    }
    m_aggregate_pubkey = aggregate;
    return m_aggregate_provider.get();
}

std::optional<CPubKey> MuSigPubkeyProvider::GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                                      const DescriptorCache* read_cache, DescriptorCache* write_cache) const
{
    const PubkeyProvider* aggregate_provider = nullptr;
    if (!m_ranged_participants) {
        aggregate_provider = AggregateProvider(arg, read_cache, write_cache);
        if (!aggregate_provider) return std::nullopt;
    }

    std::vector<CPubKey> keys;
    keys.reserve(m_participants.size());
    // Runs even when the aggregate is already known: AggregateProvider expanded the participants
    // into a dummy, and this pass is what records their keys and origins in out.
    for (const auto& participant : m_participants) {
        const auto key = participant->GetPubKey(pos, arg, out, read_cache, write_cache);
        if (!key) return std::nullopt;
        keys.push_back(*key);
    }
    std::sort(keys.begin(), keys.end());

    FlatSigningProvider dummy;
    std::optional<CPubKey> result;
    if (aggregate_provider) {
        // The empty dummy serves as key source because derivation below the aggregate is public.
        // The result may be a child of the aggregate, while the participants are filed under the
        // aggregate key itself.
        result = aggregate_provider->GetPubKey(pos, dummy, out, read_cache, write_cache);
        if (!result) return std::nullopt;
        // Set together with the provider under the lock and never changed after.
        out.musig2_participants.emplace(*Assert(m_aggregate_pubkey), std::move(keys));
    } else if (m_path.empty()) {
        // With ranged participants every position has its own aggregate, so it is computed here
        // and not kept in the members.
        const auto aggregate = AggregateMuSig2Keys(keys);
        if (!aggregate) return std::nullopt;
        // Called for what it writes to out, namely the aggregate's public key and origin; the
        // returned key is already known.
        ConstPubkeyProvider(m_expr_index, *aggregate, /*xonly=*/false).GetPubKey(0, dummy, out, read_cache, write_cache);
        out.musig2_participants.emplace(*aggregate, std::move(keys));
        result = aggregate;
    } else {
        // A path below an aggregate that changes with the position is not supported;
        // ParseMuSigParts refuses such text.
        return std::nullopt;
    }
    if (!result->IsValid()) return std::nullopt;
    return result;
}

std::string MuSigPubkeyProvider::Wrap(const std::vector<std::string>& parts) const
{
    std::string text = "musig(";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += ",";
        text += parts[i];
    }
    text += ")" + FormatKeyPath(m_path, false);
    if (m_derive != DeriveType::NON_RANGED) text += "/*";
    return text;
}

std::string MuSigPubkeyProvider::ToString(TextKind type) const
{
    std::vector<std::string> parts;
    for (const auto& participant : m_participants) parts.push_back(participant->ToString(type));
    return Wrap(parts);
}

bool MuSigPubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    bool any = false;
    std::vector<std::string> parts;
    for (const auto& participant : m_participants) {
        std::string text;
        // One private key found is enough for true. The other participants then appear with their
        // public text.
        any |= participant->ToPrivateString(arg, text);
        parts.push_back(std::move(text));
    }
    out = Wrap(parts);
    return any;
}

bool MuSigPubkeyProvider::ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const
{
    std::vector<std::string> parts;
    for (const auto& participant : m_participants) {
        std::string text;
        // One participant that cannot be normalized fails the whole text, and out is left as it
        // was.
        if (!participant->ToNormalizedString(arg, text, cache)) return false;
        parts.push_back(std::move(text));
    }
    out = Wrap(parts);
    return true;
}

void MuSigPubkeyProvider::GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out, PrivateKeyPathCache* cache) const
{
    // Only the participants have private keys to give, so the aggregate adds none. Each
    // participant whose root key is missing from arg is passed over.
    for (const auto& participant : m_participants) participant->GetPrivKey(pos, arg, out, cache);
}

std::unique_ptr<PubkeyProvider> MuSigPubkeyProvider::Clone() const
{
    std::vector<std::unique_ptr<PubkeyProvider>> participants;
    participants.reserve(m_participants.size());
    for (const auto& participant : m_participants) participants.push_back(participant->Clone());
    // The stored aggregate is not copied; the clone works out its own on first use.
    return std::make_unique<MuSigPubkeyProvider>(m_expr_index, std::move(participants), m_path, m_derive);
}

bool MuSigPubkeyProvider::IsKEP32() const
{
    return std::all_of(m_participants.begin(), m_participants.end(), [](const auto& p) { return p->IsKEP32(); });
}
