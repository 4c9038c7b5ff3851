/*
 * Signs an encoded message in two stages: k FORS trees sign a part of its digest, and a hypertree
 * of d XMSS layers signs the resulting FORS key. SignInternal and VerifyInternal hash the message,
 * split the digest with SplitDigest and let its tree and leaf numbers choose the key pair, then
 * hand the FORS key to HtSign or HtVerify. Signing recomputes tree nodes recursively from the
 * seeds, while verification climbs from leaves to roots. Hash calls are told apart by the address
 * passed down, so its type, key pair and indices must be set before the call that uses them.
 */
#include <crypto/slhdsa_internal.h>

#include <support/cleanse.h>
#include <util/check.h>

#include <array>
#include <cstring>

namespace slhdsa {
namespace {

// Largest sizes over the six sets, for stack buffers.
constexpr size_t MAX_N = 32;
// With n = 32 this gives 67 digits: 64 for the message, two per byte, and 3 for the checksum.
constexpr size_t MAX_LEN = 2 * MAX_N + 3;
constexpr size_t MAX_K = 35;
constexpr size_t MAX_M = 49;

/** The len base-w digits of an n-byte message followed by its 3 checksum digits. */
void WotsDigits(const SlhDsaParams& params, const unsigned char* msg, std::array<uint32_t, MAX_LEN>& digits)
{
    const uint32_t len1 = params.Len1();
    Base2b(std::span{msg, params.n}, params.lg_w, std::span{digits.data(), len1});
    uint32_t checksum = 0;
    // Raising a message digit lowers the checksum, so moving one chain of a published signature
    // forward would mean walking a checksum chain backwards. With 64 digits of at most 15 the sum
    // is at most 960, which fits in 12 bits.
    for (uint32_t i = 0; i < len1; ++i) checksum += params.W() - 1 - digits[i];
    // Left-align the 12 checksum bits in two bytes: (8 − (len2·lg_w mod 8)) mod 8 = 4.
    checksum <<= 4;
    unsigned char checksum_bytes[2]{static_cast<unsigned char>(checksum >> 8), static_cast<unsigned char>(checksum)};
    // A sum of 960 is 15360 after the shift, bytes 3C 00, and yields the digits 3, 12 and 0.
    Base2b(checksum_bytes, params.lg_w, std::span{digits.data() + len1, 3});
}

/** Climbs from the leaf value in node to the root along an authentication path of `height`
 *  nodes; adrs carries the leaf's tree index and is updated level by level. */
void ClimbAuthPath(const SlhDsaHashContext& ctx, unsigned char* node, uint32_t leaf_index, const unsigned char* auth,
                   uint32_t height, SlhDsaAddress& adrs)
{
    const uint32_t n = ctx.Params().n;
    unsigned char pair[2 * MAX_N];
    for (uint32_t j = 0; j < height; ++j) {
        adrs.SetTreeHeight(j + 1);
        // The index must hold the leaf's own index on entry. In FORS it also counts the leaves of
        // the earlier trees, and halving keeps that offset right: leaf 5 of tree 2 with height 3
        // starts at 21 and goes to 10, 5 and 2.
        adrs.SetTreeIndex(adrs.GetTreeIndex() >> 1);
        // Bit j of leaf_index says whether the node is a right child at level j, and the pair must
        // be in left-right order or the root comes out different. For leaf 5, binary 101, the node
        // goes right, left, right.
        if (((leaf_index >> j) & 1) == 0) {
            std::memcpy(pair, node, n);
            std::memcpy(pair + n, auth + j * n, n);
        } else {
            std::memcpy(pair, auth + j * n, n);
            std::memcpy(pair + n, node, n);
        }
        ctx.H(adrs, pair, node);
    }
}

} // namespace

void Base2b(std::span<const unsigned char> in, uint32_t b, std::span<uint32_t> out)
{
    Assert(b >= 1 && b <= 16);
    // This bounds in_pos below: the loop never reads past the bytes that the requested digits
    // need.
    Assert(in.size() * 8 >= out.size() * b);
    size_t in_pos = 0;
    uint32_t bits = 0;
    uint64_t total = 0;
    for (uint32_t& digit : out) {
        while (bits < b) {
            // Used bits are not cleared but drift upwards and are masked off below. At most b + 7
            // bits are pending, so 64 bits are ample. With b = 6, the bytes A5 3C give 41 and then
            // 19, and the last four bits stay unread.
            total = (total << 8) | in[in_pos++];
            bits += 8;
        }
        bits -= b;
        digit = static_cast<uint32_t>(total >> bits) & ((1U << b) - 1);
    }
}

DigestParts SplitDigest(const SlhDsaParams& params, std::span<const unsigned char> digest)
{
    // Each part is rounded up to whole bytes on its own. With k = 14, a = 12, h = 63 and h' = 9
    // the parts take 21, 7 and 2 bytes, 30 in all.
    const size_t md_size = (params.k * params.a + 7) / 8;
    const uint32_t tree_bits = params.h - params.h_prime;
    const size_t tree_size = (tree_bits + 7) / 8;
    const size_t leaf_size = (params.h_prime + 7) / 8;
    Assert(tree_bits <= 64 && params.h_prime <= 32);
    Assert(digest.size() >= md_size + tree_size + leaf_size);

    // md is a view into digest, not a copy, so the caller's buffer must outlive the returned
    // parts.
    DigestParts parts{digest.first(md_size), 0, 0};
    for (size_t i = 0; i < tree_size; ++i) parts.tree = (parts.tree << 8) | digest[md_size + i];
    // A shift by 64 would be undefined; with 64 tree bits every bit is kept.
    if (tree_bits < 64) parts.tree &= (uint64_t{1} << tree_bits) - 1;
    uint64_t leaf = 0;
    for (size_t i = 0; i < leaf_size; ++i) leaf = (leaf << 8) | digest[md_size + tree_size + i];
    // With h' = 9 two bytes were read, and the mask drops their top seven bits.
    parts.leaf = static_cast<uint32_t>(leaf & ((uint64_t{1} << params.h_prime) - 1));
    return parts;
}

void Chain(const SlhDsaHashContext& ctx, unsigned char* x, uint32_t start, uint32_t steps, SlhDsaAddress adrs)
{
    // The hash index is the absolute position in the chain, so a chain walked in two parts ends at
    // the same value. With W() = 16 and digit 5, signing uses indices 0 to 4 and verification
    // continues with 5 to 14. Zero steps leave x unchanged.
    for (uint32_t j = start; j < start + steps; ++j) {
        adrs.SetHash(j);
        ctx.F(adrs, x, x);
    }
}

// Derives a secret for each chain, runs it to the chain's end and compresses all ends into one
// n-byte key. The address must arrive with type WOTS_HASH and its key pair set, as XmssNode
// prepares it.
void WotsPkGen(const SlhDsaHashContext& ctx, SlhDsaAddress adrs, unsigned char* pk)
{
    const SlhDsaParams& params = ctx.Params();
    const uint32_t n = params.n;
    SlhDsaAddress sk_adrs = adrs;
    sk_adrs.SetTypeAndClear(SlhDsaAddressType::WOTS_PRF);
    // Changing the type clears the key pair. Without setting it again, all key pairs of a tree
    // would derive the same secrets.
    sk_adrs.SetKeyPair(adrs.GetKeyPair());
    unsigned char chain_ends[MAX_LEN * MAX_N];
    unsigned char secret[MAX_N];
    for (uint32_t i = 0; i < params.Len(); ++i) {
        sk_adrs.SetChain(i);
        ctx.PRF(sk_adrs, secret);
        adrs.SetChain(i);
        Chain(ctx, secret, 0, params.W() - 1, adrs);
        std::memcpy(chain_ends + i * n, secret, n);
    }
    WipeMemory(secret, sizeof(secret));
    SlhDsaAddress pk_adrs = adrs;
    pk_adrs.SetTypeAndClear(SlhDsaAddressType::WOTS_PK);
    pk_adrs.SetKeyPair(adrs.GetKeyPair());
    ctx.T(pk_adrs, chain_ends, params.Len() * n, pk);
}

// Publishes each chain's value after digits[i] steps, so a digit of 0 reveals the secret itself.
// Signing two different values with one key pair would reveal earlier chain values than either
// needs, so a given address must always sign the same value.
void WotsSign(const SlhDsaHashContext& ctx, const unsigned char* msg, SlhDsaAddress adrs, unsigned char* sig)
{
    const SlhDsaParams& params = ctx.Params();
    const uint32_t n = params.n;
    std::array<uint32_t, MAX_LEN> digits;
    WotsDigits(params, msg, digits);
    SlhDsaAddress sk_adrs = adrs;
    sk_adrs.SetTypeAndClear(SlhDsaAddressType::WOTS_PRF);
    sk_adrs.SetKeyPair(adrs.GetKeyPair());
    unsigned char secret[MAX_N];
    for (uint32_t i = 0; i < params.Len(); ++i) {
        sk_adrs.SetChain(i);
        ctx.PRF(sk_adrs, secret);
        adrs.SetChain(i);
        Chain(ctx, secret, 0, digits[i], adrs);
        std::memcpy(sig + i * n, secret, n);
    }
    WipeMemory(secret, sizeof(secret));
}

// Walks each chain the steps the signer left out, reaching the ends that WotsPkGen compresses. It
// reports no failure: a wrong signature or message just gives another key, which shows up in the
// root comparison of HtVerify.
void WotsPkFromSig(const SlhDsaHashContext& ctx, const unsigned char* sig, const unsigned char* msg,
                   SlhDsaAddress adrs, unsigned char* pk)
{
    const SlhDsaParams& params = ctx.Params();
    const uint32_t n = params.n;
    std::array<uint32_t, MAX_LEN> digits;
    WotsDigits(params, msg, digits);
    unsigned char chain_ends[MAX_LEN * MAX_N];
    for (uint32_t i = 0; i < params.Len(); ++i) {
        adrs.SetChain(i);
        std::memcpy(chain_ends + i * n, sig + i * n, n);
        Chain(ctx, chain_ends + i * n, digits[i], params.W() - 1 - digits[i], adrs);
    }
    SlhDsaAddress pk_adrs = adrs;
    pk_adrs.SetTypeAndClear(SlhDsaAddressType::WOTS_PK);
    pk_adrs.SetKeyPair(adrs.GetKeyPair());
    ctx.T(pk_adrs, chain_ends, params.Len() * n, pk);
}

void XmssNode(const SlhDsaHashContext& ctx, uint32_t i, uint32_t z, SlhDsaAddress adrs, unsigned char* node)
{
    // Node i at height z covers the leaves from i · 2^z to (i + 1) · 2^z − 1, so node 3 at height
    // 2 covers leaves 12 to 15. A node costs one WotsPkGen call for each leaf it covers, which
    // makes whole trees the expensive part of key generation and signing.
    if (z == 0) {
        adrs.SetTypeAndClear(SlhDsaAddressType::WOTS_HASH);
        adrs.SetKeyPair(i);
        WotsPkGen(ctx, adrs, node);
        return;
    }
    const uint32_t n = ctx.Params().n;
    unsigned char children[2 * MAX_N];
    XmssNode(ctx, 2 * i, z - 1, adrs, children);
    XmssNode(ctx, 2 * i + 1, z - 1, adrs, children + n);
    adrs.SetTypeAndClear(SlhDsaAddressType::TREE);
    adrs.SetTreeHeight(z);
    adrs.SetTreeIndex(i);
    ctx.H(adrs, children, node);
}

void XmssSign(const SlhDsaHashContext& ctx, const unsigned char* msg, uint32_t idx, SlhDsaAddress adrs,
              unsigned char* sig)
{
    const SlhDsaParams& params = ctx.Params();
    // The authentication path follows the WOTS+ signature, and XmssPkFromSig relies on the same
    // layout.
    unsigned char* auth = sig + params.Len() * params.n;
    for (uint32_t j = 0; j < params.h_prime; ++j) {
        // Flipping the lowest bit gives the sibling of the path's node at height j. For idx 5 the
        // siblings are nodes 4, 3 and 0 at heights 0, 1 and 2.
        XmssNode(ctx, (idx >> j) ^ 1, j, adrs, auth + j * params.n);
    }
    adrs.SetTypeAndClear(SlhDsaAddressType::WOTS_HASH);
    adrs.SetKeyPair(idx);
    WotsSign(ctx, msg, adrs, sig);
}

void XmssPkFromSig(const SlhDsaHashContext& ctx, uint32_t idx, const unsigned char* sig, const unsigned char* msg,
                   SlhDsaAddress adrs, unsigned char* root)
{
    const SlhDsaParams& params = ctx.Params();
    adrs.SetTypeAndClear(SlhDsaAddressType::WOTS_HASH);
    adrs.SetKeyPair(idx);
    unsigned char node[MAX_N];
    WotsPkFromSig(ctx, sig, msg, adrs, node);
    adrs.SetTypeAndClear(SlhDsaAddressType::TREE);
    // ClimbAuthPath derives the higher indices from this one, so it must be set after the type
    // change, which clears it.
    adrs.SetTreeIndex(idx);
    ClimbAuthPath(ctx, node, idx, sig + params.Len() * params.n, params.h_prime, adrs);
    // Written last because HtSign and HtVerify pass one buffer as both msg and root, and the
    // message must stay intact until its digits have been taken.
    std::memcpy(root, node, params.n);
}

void HtSign(const SlhDsaHashContext& ctx, const unsigned char* msg, uint64_t tree, uint32_t leaf, unsigned char* sig)
{
    const SlhDsaParams& params = ctx.Params();
    const size_t xmss_size = params.XmssSignatureSize();
    const uint32_t leaf_mask = (1U << params.h_prime) - 1;
    SlhDsaAddress adrs;
    adrs.SetTree(tree);
    XmssSign(ctx, msg, leaf, adrs, sig);
    unsigned char root[MAX_N];
    // Rebuilding the root from the fresh signature costs one WOTS+ key and h_prime hashes instead
    // of another whole tree. The next layer signs this root.
    XmssPkFromSig(ctx, leaf, sig, msg, adrs, root);
    for (uint32_t j = 1; j < params.d; ++j) {
        // The low h_prime bits of the tree number choose the leaf in the next layer, and the rest
        // names the tree there. With h_prime = 3, tree 46, binary 101110, leads to leaf 6 of tree
        // 5.
        leaf = static_cast<uint32_t>(tree) & leaf_mask;
        tree >>= params.h_prime;
        adrs.SetLayer(j);
        adrs.SetTree(tree);
        unsigned char* layer_sig = sig + j * xmss_size;
        XmssSign(ctx, root, leaf, adrs, layer_sig);
        // The top layer's root is PK.root and need not be recomputed.
        if (j + 1 < params.d) XmssPkFromSig(ctx, leaf, layer_sig, root, adrs, root);
    }
}

bool HtVerify(const SlhDsaHashContext& ctx, const unsigned char* msg, const unsigned char* sig, uint64_t tree,
              uint32_t leaf, const unsigned char* pk_root)
{
    const SlhDsaParams& params = ctx.Params();
    const size_t xmss_size = params.XmssSignatureSize();
    const uint32_t leaf_mask = (1U << params.h_prime) - 1;
    SlhDsaAddress adrs;
    adrs.SetTree(tree);
    unsigned char node[MAX_N];
    XmssPkFromSig(ctx, leaf, sig, msg, adrs, node);
    for (uint32_t j = 1; j < params.d; ++j) {
        // These steps must mirror HtSign exactly, or the climb uses other addresses and valid
        // signatures are refused.
        leaf = static_cast<uint32_t>(tree) & leaf_mask;
        tree >>= params.h_prime;
        adrs.SetLayer(j);
        adrs.SetTree(tree);
        XmssPkFromSig(ctx, leaf, sig + j * xmss_size, node, adrs, node);
    }
    // Public data on both sides: an ordinary comparison suffices.
    return std::memcmp(node, pk_root, params.n) == 0;
}

// idx counts leaves across all k trees, not within one. The separate FORS_PRF type keeps deriving
// a secret apart from hashing the leaf at the same index.
void ForsSkGen(const SlhDsaHashContext& ctx, SlhDsaAddress adrs, uint32_t idx, unsigned char* sk)
{
    SlhDsaAddress sk_adrs = adrs;
    sk_adrs.SetTypeAndClear(SlhDsaAddressType::FORS_PRF);
    sk_adrs.SetKeyPair(adrs.GetKeyPair());
    sk_adrs.SetTreeIndex(idx);
    ctx.PRF(sk_adrs, sk);
}

void ForsNode(const SlhDsaHashContext& ctx, uint32_t i, uint32_t z, SlhDsaAddress adrs, unsigned char* node)
{
    if (z == 0) {
        unsigned char secret[MAX_N];
        ForsSkGen(ctx, adrs, i, secret);
        // The address already has its FORS type and key pair from the caller, so unlike XmssNode
        // this sets just the height and index.
        adrs.SetTreeHeight(0);
        adrs.SetTreeIndex(i);
        ctx.F(adrs, secret, node);
        WipeMemory(secret, sizeof(secret));
        return;
    }
    const uint32_t n = ctx.Params().n;
    unsigned char children[2 * MAX_N];
    ForsNode(ctx, 2 * i, z - 1, adrs, children);
    ForsNode(ctx, 2 * i + 1, z - 1, adrs, children + n);
    adrs.SetTreeHeight(z);
    adrs.SetTreeIndex(i);
    ctx.H(adrs, children, node);
}

void ForsSign(const SlhDsaHashContext& ctx, std::span<const unsigned char> md, SlhDsaAddress adrs, unsigned char* sig)
{
    const SlhDsaParams& params = ctx.Params();
    const uint32_t n = params.n;
    const uint32_t a = params.a;
    std::array<uint32_t, MAX_K> indices;
    Base2b(md, a, std::span{indices.data(), params.k});
    for (uint32_t i = 0; i < params.k; ++i) {
        // Each tree takes a + 1 values of n bytes: the revealed secret, then the a siblings on its
        // path.
        unsigned char* tree_sig = sig + i * (a + 1) * n;
        ForsSkGen(ctx, adrs, (i << a) + indices[i], tree_sig);
        for (uint32_t j = 0; j < a; ++j) {
            // At height j, tree i starts at node i · 2^(a − j). With a = 3, tree 2 and index 5,
            // the siblings are nodes 20, 11 and 4.
            ForsNode(ctx, (i << (a - j)) + ((indices[i] >> j) ^ 1), j, adrs, tree_sig + (1 + j) * n);
        }
    }
}

void ForsPkFromSig(const SlhDsaHashContext& ctx, const unsigned char* sig, std::span<const unsigned char> md,
                   SlhDsaAddress adrs, unsigned char* pk)
{
    const SlhDsaParams& params = ctx.Params();
    const uint32_t n = params.n;
    const uint32_t a = params.a;
    std::array<uint32_t, MAX_K> indices;
    Base2b(md, a, std::span{indices.data(), params.k});
    unsigned char roots[MAX_K * MAX_N];
    for (uint32_t i = 0; i < params.k; ++i) {
        const unsigned char* tree_sig = sig + i * (a + 1) * n;
        // The climb for the previous tree left the height at a, so it must go back to 0 before the
        // next leaf is hashed.
        adrs.SetTreeHeight(0);
        adrs.SetTreeIndex((i << a) + indices[i]);
        ctx.F(adrs, tree_sig, roots + i * n);
        ClimbAuthPath(ctx, roots + i * n, indices[i], tree_sig + n, a, adrs);
    }
    SlhDsaAddress pk_adrs = adrs;
    pk_adrs.SetTypeAndClear(SlhDsaAddressType::FORS_ROOTS);
    pk_adrs.SetKeyPair(adrs.GetKeyPair());
    ctx.T(pk_adrs, roots, params.k * n, pk);
}

void KeyGenInternal(const SlhDsaParams& params, std::span<const unsigned char> sk_seed,
                    std::span<const unsigned char> pk_seed, unsigned char* pk_root)
{
    const SlhDsaHashContext ctx{params, pk_seed, sk_seed};
    Assert(sk_seed.size() == params.n);
    SlhDsaAddress adrs;
    // The public root belongs to the single tree of the top layer. Trees in lower layers are not
    // built until a signature needs them.
    adrs.SetLayer(params.d - 1);
    XmssNode(ctx, 0, params.h_prime, adrs, pk_root);
}

std::optional<std::vector<unsigned char>> SignInternal(const SlhDsaParams& params,
                                                       std::span<const unsigned char> m_prime,
                                                       std::span<const unsigned char> secret_key,
                                                       std::span<const unsigned char> addrnd)
{
    const uint32_t n = params.n;
    if (secret_key.size() != params.SecretKeySize()) return std::nullopt;
    if (!addrnd.empty() && addrnd.size() != n) return std::nullopt;
    const auto sk_seed = secret_key.subspan(0, n);
    const auto sk_prf = secret_key.subspan(n, n);
    const auto pk_seed = secret_key.subspan(2 * n, n);
    const auto pk_root = secret_key.subspan(3 * n, n);
    const auto opt_rand = addrnd.empty() ? pk_seed : addrnd;

    std::vector<unsigned char> signature(params.signature_size, 0);
    unsigned char* r = signature.data();
    // Fills the first n bytes of the signature, which HashMessage reads next, so the order
    // matters. The FORS and hypertree signatures follow these bytes.
    PrfMsg(params, sk_prf, opt_rand, m_prime, r);
    unsigned char digest[MAX_M];
    HashMessage(params, std::span{r, n}, pk_seed, pk_root, m_prime, digest);
    const DigestParts parts = SplitDigest(params, std::span{digest, params.m});

    const SlhDsaHashContext ctx{params, pk_seed, sk_seed};
    SlhDsaAddress adrs;
    adrs.SetTree(parts.tree);
    adrs.SetTypeAndClear(SlhDsaAddressType::FORS_TREE);
    adrs.SetKeyPair(parts.leaf);
    unsigned char* fors_sig = r + n;
    ForsSign(ctx, parts.md, adrs, fors_sig);
    unsigned char fors_pk[MAX_N];
    // The hypertree signs the FORS key, which is rebuilt from the signature just made rather than
    // from all k trees.
    ForsPkFromSig(ctx, fors_sig, parts.md, adrs, fors_pk);
    HtSign(ctx, fors_pk, parts.tree, parts.leaf, fors_sig + params.ForsSignatureSize());
    return signature;
}

bool VerifyInternal(const SlhDsaParams& params, std::span<const unsigned char> m_prime,
                    std::span<const unsigned char> signature, std::span<const unsigned char> public_key)
{
    const uint32_t n = params.n;
    if (public_key.size() != params.public_key_size) return false;
    // Everything after this reads the signature at fixed offsets without further bounds checks, so
    // the exact length must be settled here.
    if (signature.size() != params.signature_size) return false;
    const auto pk_seed = public_key.subspan(0, n);
    const auto pk_root = public_key.subspan(n, n);

    const auto r = signature.subspan(0, n);
    unsigned char digest[MAX_M];
    HashMessage(params, r, pk_seed, pk_root, m_prime, digest);
    const DigestParts parts = SplitDigest(params, std::span{digest, params.m});

    // No secret seed is needed, because nothing on the verification path calls ctx.PRF.
    const SlhDsaHashContext ctx{params, pk_seed};
    SlhDsaAddress adrs;
    adrs.SetTree(parts.tree);
    adrs.SetTypeAndClear(SlhDsaAddressType::FORS_TREE);
    adrs.SetKeyPair(parts.leaf);
    const unsigned char* fors_sig = signature.data() + n;
    unsigned char fors_pk[MAX_N];
    ForsPkFromSig(ctx, fors_sig, parts.md, adrs, fors_pk);
    return HtVerify(ctx, fors_pk, fors_sig + params.ForsSignatureSize(), parts.tree, parts.leaf, pk_root.data());
}

} // namespace slhdsa
