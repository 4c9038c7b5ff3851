// Test helpers for miniscript: a builder of trees through the node constructors, test keys
// (CPubKey for P2WSH, integer keys for tapscript) and a fake satisfier and key context whose
// answers a test sets. Test-only.
#ifndef ZELTAR_TEST_SCRIPT_MINISCRIPT_TEST_UTIL_H
#define ZELTAR_TEST_SCRIPT_MINISCRIPT_TEST_UTIL_H

#include <pubkey.h>
#include <script/miniscript.h>

#include <cstdint>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

namespace miniscript_test {

using miniscript::Availability;
using miniscript::Fragment;
using miniscript::MiniscriptContext;
using Bytes = std::vector<unsigned char>;

/** A compressed-form key whose x bytes all equal id; only its encoding matters here. */
inline CPubKey TestPubKey(unsigned char id)
{
    Bytes bytes(CPubKey::COMPRESSED_SIZE, id);
    bytes[0] = 0x02;
    return CPubKey{bytes};
}

inline unsigned KeyId(const CPubKey& key) { return key[1]; }
inline unsigned KeyId(uint32_t key) { return key; }
inline CPubKey MakeKey(CPubKey*, unsigned char id) { return TestPubKey(id); }
inline uint32_t MakeKey(uint32_t*, unsigned char id) { return id; }

/** Builds nodes of one context; every call goes through the public constructors. */
template <typename Key>
struct TreeBuilder {
    using N = miniscript::Node<Key>;
    MiniscriptContext ctx;

    static Key K(unsigned char id) { return MakeKey(static_cast<Key*>(nullptr), id); }

    template <typename... Ns>
    static std::vector<N> Subs(Ns&&... ns)
    {
        std::vector<N> v;
        v.reserve(sizeof...(ns));
        (v.push_back(std::forward<Ns>(ns)), ...);
        return v;
    }

    N Leaf(Fragment f, uint32_t k = 0) const { return N{ctx, f, k}; }
    N PkK(unsigned char id) const { return N{ctx, Fragment::PK_K, std::vector<Key>{K(id)}}; }
    N PkH(unsigned char id) const { return N{ctx, Fragment::PK_H, std::vector<Key>{K(id)}}; }
    /** c:pk_k, written pk(...) in text. */
    N Pk(unsigned char id) const { return Wrap(Fragment::C_WRAPPER, PkK(id)); }
    N Older(uint32_t k) const { return Leaf(Fragment::OLDER, k); }
    N After(uint32_t k) const { return Leaf(Fragment::AFTER, k); }
    /** A hash lock whose data bytes all equal fill (its size follows the fragment). */
    N Hash(Fragment f, unsigned char fill) const
    {
        const size_t len = f == Fragment::SHA256 || f == Fragment::HASH256 ? 32 : 20;
        return N{ctx, f, Bytes(len, fill)};
    }
    N Sha256(unsigned char fill) const { return Hash(Fragment::SHA256, fill); }
    N Wrap(Fragment f, N x) const { return N{ctx, f, Subs(std::move(x))}; }
    N V(N x) const { return Wrap(Fragment::V_WRAPPER, std::move(x)); }
    N Two(Fragment f, N x, N y) const { return N{ctx, f, Subs(std::move(x), std::move(y))}; }
    N AndV(N x, N y) const { return Two(Fragment::AND_V, std::move(x), std::move(y)); }
    N Andor(N x, N y, N z) const { return N{ctx, Fragment::ANDOR, Subs(std::move(x), std::move(y), std::move(z))}; }
    N Thresh(uint32_t k, std::vector<N> subs) const { return N{ctx, Fragment::THRESH, std::move(subs), k}; }
    N Multi(Fragment f, uint32_t k, const std::vector<unsigned char>& ids) const
    {
        std::vector<Key> keys;
        for (unsigned char id : ids) keys.push_back(K(id));
        return N{ctx, f, std::move(keys), k};
    }
    /** multi in P2WSH, multi_a in tapscript. */
    N MultiOf(uint32_t k, const std::vector<unsigned char>& ids) const
    {
        return Multi(miniscript::IsTapscript(ctx) ? Fragment::MULTI_A : Fragment::MULTI, k, ids);
    }
};

/** The signature the fake satisfier makes: the key's id repeated, at the context's length. */
inline Bytes FakeSig(MiniscriptContext ctx, unsigned id)
{
    return Bytes(miniscript::IsTapscript(ctx) ? 64 : 72, static_cast<unsigned char>(id));
}

/** Satisfier and key context with answers set by the test. */
template <typename Key>
struct FakeSatisfier {
    MiniscriptContext ctx;
    std::set<unsigned> signable{};
    bool sign_all{false};
    /** By the hash-lock data, for every hash kind. */
    std::map<Bytes, Bytes> preimages{};
    bool older_met{false};
    bool after_met{false};

    bool KeyCompare(const Key& a, const Key& b) const { return a < b; }
    Availability MakeSignature(const Key& key, Bytes& sig) const
    {
        if (!sign_all && !signable.count(KeyId(key))) return Availability::NO;
        sig = FakeSig(ctx, KeyId(key));
        return Availability::YES;
    }
    Bytes KeyBytes(const Key& key) const
    {
        if constexpr (std::is_same_v<Key, CPubKey>) {
            return Bytes(key.begin(), key.end());
        } else {
            return Bytes(32, static_cast<unsigned char>(key));
        }
    }
    bool RelativeLockMet(uint32_t) const { return older_met; }
    bool AbsoluteLockMet(uint32_t) const { return after_met; }
    Availability Lookup(const Bytes& hash, Bytes& preimage) const
    {
        const auto it = preimages.find(hash);
        if (it == preimages.end()) return Availability::NO;
        preimage = it->second;
        return Availability::YES;
    }
    Availability PreimageSHA256(const Bytes& hash, Bytes& preimage) const { return Lookup(hash, preimage); }
    Availability PreimageHASH256(const Bytes& hash, Bytes& preimage) const { return Lookup(hash, preimage); }
    Availability PreimageRIPEMD160(const Bytes& hash, Bytes& preimage) const { return Lookup(hash, preimage); }
    Availability PreimageHASH160(const Bytes& hash, Bytes& preimage) const { return Lookup(hash, preimage); }
};

} // namespace miniscript_test

#endif // ZELTAR_TEST_SCRIPT_MINISCRIPT_TEST_UTIL_H
