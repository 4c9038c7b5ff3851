/*
 * Checks the providers that stand behind the key expressions of a descriptor: a fixed key, an
 * extended key with a derivation path, an origin wrapper and musig(). The fixture decodes one
 * master key from a table of published texts, and the tests build providers on its public half
 * alone, handing the private half over through a signing provider when a derivation needs it. A
 * typical test asks a provider for the key at a position, then looks at what it wrote to the
 * output provider and the descriptor cache. Expected keys come from the table or are derived or
 * aggregated separately. The rest compares the public, private, compatible and normalized texts of
 * a provider.
 */
#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <musig.h>
#include <script/descriptor_keys.h>
#include <test/data/kep32_texts.h>
#include <test/script/signing_test_util.h>
#include <test/util/error_text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The hardened bit of a path step. For example 2 | H is 0x80000002, which the texts write as 2h or
// 2'.
constexpr uint32_t H{0x80000000U};

// Finds the table entry whose path text equals the argument exactly. Hardened steps are therefore
// written with an apostrophe here, as in "1:m/0'/1", even where the tested providers print h.
const ExtKeyTexts& Chain(std::string_view path)
{
    const auto it = std::find_if(std::begin(KEP32_TEXTS), std::end(KEP32_TEXTS), [&](const auto& t) { return path == t.path; });
    EXPECT_NE(it, std::end(KEP32_TEXTS)) << path;
    return *it;
}

// Holds the master key of chain 1 in both halves. Tests choose between with_root and
// EMPTY_SIGNING_PROVIDER to say whether its private key is available.
class KeyExpressions : public ::testing::Test
{
protected:
    // The chain is selected before any key text is decoded, since the prefix an extended key text
    // must carry depends on the chain. The ASSERTs stop a test at once if the table texts did not
    // decode.
    void SetUp() override
    {
        SelectChainParams(ChainType::MAIN);
        root = DecodeExtKey(Chain("1:m").ext_prv);
        root_pub = DecodeExtPubKey(Chain("1:m").ext_pub);
        ASSERT_TRUE(root.key.IsValid());
        ASSERT_TRUE(root_pub.pubkey.IsValid());
        // The private key is filed under the id of its public key, the id a provider that knows
        // only the public key can compute.
        with_root.keys.emplace(root_pub.pubkey.GetID(), root.key);
        const CKeyID id = root_pub.pubkey.GetID();
        // A fingerprint is the first four bytes of the key id, so it is copied from there and not
        // computed by a hash of its own.
        std::memcpy(root_fp.data(), id.begin(), 4);
    }

    // Four bytes give eight hex digits, the form in which a fingerprint stands inside the brackets
    // of an origin.
    std::string RootFp() const { return HexEncode(std::span<const uint8_t>{root_fp.data(), 4}); }

    // Takes the public key from a published extended key and drops the chain code, which is enough
    // to compare with what GetPubKey returns.
    CPubKey ChainKey(std::string_view path) const { return DecodeExtPubKey(Chain(path).ext_pub).pubkey; }

    // Builds the provider on the public master key only, so the result can derive hardened steps
    // solely with help from a signing provider or a cache. The index is the number under which its
    // cache entries are kept; two providers sharing a cache need different ones.
    std::unique_ptr<KEP32PubkeyProvider> Xpub(KeyPath path, DeriveType derive, bool apostrophe = false, uint32_t index = 0) const
    {
        return std::make_unique<KEP32PubkeyProvider>(index, root_pub, std::move(path), derive, apostrophe);
    }

    CExtKey root;
    CExtPubKey root_pub;
    std::array<unsigned char, 4> root_fp{};
    // Holds just the master private key. Children found through it must have been derived from the
    // master, as none is stored here.
    FlatSigningProvider with_root;
};

// A key without an origin is its own origin: the fingerprint comes from its own id and the path
// stays empty.
TEST_F(KeyExpressions, FixedKeyRecordsItselfAndItsSizes)
{
    const CPubKey pubkey = FixedKey(0x11).GetPubKey();
    const ConstPubkeyProvider provider(3, pubkey, false);
    FlatSigningProvider out;
    ASSERT_EQ(provider.GetPubKey(0, EMPTY_SIGNING_PROVIDER, out), pubkey);
    const CKeyID id = pubkey.GetID();
    EXPECT_EQ(out.pubkeys.at(id), pubkey);
    EXPECT_EQ(out.origins.at(id).first, pubkey);
    EXPECT_TRUE(std::equal(id.begin(), id.begin() + 4, out.origins.at(id).second.fingerprint.begin()));
    EXPECT_TRUE(out.origins.at(id).second.path.empty());
    // A compressed key is 33 bytes. The uncompressed form below is 65 bytes, hence 130 hex digits
    // of text.
    EXPECT_EQ(provider.GetSize(), 33U);
    EXPECT_EQ(provider.ToString(), HexEncode(std::span<const uint8_t>{pubkey.begin(), 33}));

    const CPubKey uncompressed = FixedKey(0x11, false).GetPubKey();
    EXPECT_EQ(ConstPubkeyProvider(0, uncompressed, false).GetSize(), 65U);
    EXPECT_EQ(ConstPubkeyProvider(0, uncompressed, false).ToString().size(), 130U);
}

// An x-only key does not say which parity the full key had, so a lookup by key id has to consider
// both 02 || x and 03 || x.
TEST_F(KeyExpressions, XOnlyKeyFindsPrivateKeyUnderOddCandidate)
{
    // A key whose public key is odd is held only under the id of 03 || x.
    CKey key;
    // The key starts invalid, and the first half of the condition keeps GetPubKey from being
    // called on it. The loop then goes through the fills until one gives a public key with the odd
    // prefix 03.
    for (unsigned char fill = 1; !key.IsValid() || key.GetPubKey()[0] != 0x03; ++fill) key = FixedKey(fill);
    const XOnlyPubKey xonly{key.GetPubKey()};
    // The provider is given the even form, whose id differs from the id the private key is filed
    // under. A lookup by that id alone would find nothing.
    const ConstPubkeyProvider provider(0, xonly.ToEvenCPubKey(), true);
    // The text leaves out the parity byte and shows 32 bytes, while GetSize still reports the 33
    // of the stored key.
    EXPECT_EQ(provider.ToString(), HexEncode(std::span<const uint8_t>{xonly.begin(), 32}));
    EXPECT_EQ(provider.GetSize(), 33U);

    FlatSigningProvider held;
    held.keys.emplace(key.GetPubKey().GetID(), key);
    FlatSigningProvider out;
    provider.GetPrivKey(0, held, out);
    ASSERT_EQ(out.keys.size(), 1U);
    // The private key is handed on under the id of its real, odd public key, not under that of the
    // even form the provider holds.
    EXPECT_EQ(out.keys.begin()->first, key.GetPubKey().GetID());

    std::string text;
    EXPECT_TRUE(provider.ToPrivateString(held, text));
    EXPECT_EQ(text, EncodeSecret(key));
    // The answer false does not mean an empty text: without the private key the public text is
    // written in its place.
    EXPECT_FALSE(provider.ToPrivateString(EMPTY_SIGNING_PROVIDER, text));
    EXPECT_EQ(text, provider.ToString());
}

// The public text keeps the marker the provider was built with, h or an apostrophe, while the
// compatible text has apostrophes whatever that flag says. The flag also governs the marker after
// the star of a hardened range.
TEST_F(KeyExpressions, ExtendedKeyTextKeepsOrForcesMarkers)
{
    const std::string xpub = Chain("1:m").ext_pub;
    struct Case {
        DeriveType derive;
        bool apostrophe;
        std::string pub;
        std::string compat;
    };
    const Case cases[] = {
        {DeriveType::NON_RANGED, false, "/1h/2", "/1'/2"},
        {DeriveType::NON_RANGED, true, "/1'/2", "/1'/2"},
        {DeriveType::UNHARDENED_RANGED, false, "/1h/2/*", "/1'/2/*"},
        {DeriveType::HARDENED_RANGED, false, "/1h/2/*h", "/1'/2/*'"},
        {DeriveType::HARDENED_RANGED, true, "/1'/2/*'", "/1'/2/*'"},
    };
    for (const auto& c : cases) {
        // All cases share the path 1h/2, so the differences in text come from the range type and
        // the marker flag alone. The unhardened step 2 never gets a marker.
        const auto provider = Xpub({1 | H, 2}, c.derive, c.apostrophe);
        EXPECT_EQ(provider->ToString(PubkeyProvider::TextKind::PUBLIC), xpub + c.pub);
        EXPECT_EQ(provider->ToString(PubkeyProvider::TextKind::COMPAT), xpub + c.compat);
    }
}

// Walks down the published chain one step at a time. In the ranged cases the last step is the
// position and not part of the provider's path: path 0h with position 1 must give m/0h/1.
TEST_F(KeyExpressions, ExtendedKeyDerivesThePublishedChains)
{
    // The fields path, derive and pos are the input; chain names the table entry expected, and
    // origin is the full path that must be recorded, position included.
    struct Case {
        KeyPath path;
        DeriveType derive;
        int pos;
        std::string_view chain;
        KeyPath origin;
    };
    // For a hardened range the position gets the hardened bit: path 0h/1 at position 2 records 2 |
    // H as its last step. The non-ranged first case adds no step, so its origin path is empty and
    // the key is the master itself.
    const Case cases[] = {
        {{}, DeriveType::NON_RANGED, 0, "1:m", {}},
        {{0 | H}, DeriveType::UNHARDENED_RANGED, 1, "1:m/0'/1", {0 | H, 1}},
        {{0 | H, 1}, DeriveType::HARDENED_RANGED, 2, "1:m/0'/1/2'", {0 | H, 1, 2 | H}},
        {{0 | H, 1, 2 | H}, DeriveType::UNHARDENED_RANGED, 2, "1:m/0'/1/2'/2", {0 | H, 1, 2 | H, 2}},
        {{0 | H, 1, 2 | H, 2}, DeriveType::UNHARDENED_RANGED, 1000000000, "1:m/0'/1/2'/2/1000000000", {0 | H, 1, 2 | H, 2, 1000000000}},
    };
    for (const auto& c : cases) {
        const auto provider = Xpub(c.path, c.derive);
        FlatSigningProvider out;
        const auto pubkey = provider->GetPubKey(c.pos, with_root, out);
        ASSERT_TRUE(pubkey) << c.chain;
        EXPECT_EQ(*pubkey, ChainKey(c.chain)) << c.chain;
        const auto& [origin_key, origin] = out.origins.at(pubkey->GetID());
        EXPECT_EQ(origin_key, *pubkey);
        // The fingerprint stays that of the master key however deep the child lies, because the
        // recorded path is counted from the master.
        EXPECT_EQ(origin.fingerprint, root_fp);
        EXPECT_EQ(origin.path, c.origin) << c.chain;
        EXPECT_EQ(out.pubkeys.at(pubkey->GetID()), *pubkey);

        FlatSigningProvider priv;
        provider->GetPrivKey(c.pos, with_root, priv);
        // Just the key of the final child is handed out. The master key and the steps between
        // them, which were needed to reach it, do not appear in the output.
        ASSERT_EQ(priv.keys.size(), 1U);
        EXPECT_EQ(priv.keys.at(pubkey->GetID()).GetPubKey(), *pubkey);
    }
}

// A hardened child cannot be computed from a public parent. The cache must therefore hold an entry
// for each position, and a parent entry would be of no use to a reader.
TEST_F(KeyExpressions, HardenedRangeReadsOnlyDerivedEntries)
{
    const auto provider = Xpub({0 | H, 1}, DeriveType::HARDENED_RANGED, false, 4);
    DescriptorCache written;
    FlatSigningProvider out;
    // The fourth argument is the cache to read and the fifth the one to write. Passing null for
    // the first forces a real derivation through the private master key.
    const auto key = provider->GetPubKey(2, with_root, out, nullptr, &written);
    ASSERT_TRUE(key);
    EXPECT_EQ(written.GetCachedDerivedExtPubKeys().at(4).size(), 1U);
    EXPECT_TRUE(written.GetCachedParentExtPubKeys().empty());

    // A parent entry is present but must not be used for a position that has no derived entry.
    DescriptorCache read = written;
    read.CacheParentExtPubKey(4, DecodeExtPubKey(Chain("1:m/0'/1").ext_pub));
    FlatSigningProvider from_cache;
    // With no private key at hand, the key for position 2 can come only from the derived entry
    // stored under index 4.
    EXPECT_EQ(provider->GetPubKey(2, EMPTY_SIGNING_PROVIDER, from_cache, &read), key);
    // Position 3 was never written, so the call gives no key instead of deriving an unhardened
    // child from the parent entry.
    EXPECT_FALSE(provider->GetPubKey(3, EMPTY_SIGNING_PROVIDER, from_cache, &read));
}

// For path 0h/1 with an unhardened range, the parent entry is m/0h/1, from which any position
// follows publicly, and the last hardened entry is m/0h, which normalization needs.
TEST_F(KeyExpressions, UnhardenedRangeCachesParentLastHardenedAndPositions)
{
    const auto provider = Xpub({0 | H, 1}, DeriveType::UNHARDENED_RANGED, false, 1);
    DescriptorCache cache;
    std::vector<CPubKey> keys;
    for (int pos = 0; pos < 3; ++pos) {
        FlatSigningProvider out;
        // The same cache is filled over three positions. The parent and last hardened entries
        // belong to the index as a whole, whereas the derived entries add up, one per position.
        const auto key = provider->GetPubKey(pos, with_root, out, nullptr, &cache);
        ASSERT_TRUE(key);
        keys.push_back(*key);
    }
    CExtPubKey entry;
    ASSERT_TRUE(cache.GetCachedParentExtPubKey(1, entry));
    EXPECT_EQ(EncodeExtPubKey(entry), Chain("1:m/0'/1").ext_pub);
    ASSERT_TRUE(cache.GetCachedLastHardenedExtPubKey(1, entry));
    EXPECT_EQ(EncodeExtPubKey(entry), Chain("1:m/0'").ext_pub);
    // Each position's own key is kept too, so reading a position derives nothing.
    ASSERT_EQ(cache.GetCachedDerivedExtPubKeys().size(), 1u);
    ASSERT_EQ(cache.GetCachedDerivedExtPubKeys().at(1).size(), 3u);
    for (int pos = 0; pos < 3; ++pos) {
        ASSERT_TRUE(cache.GetCachedDerivedExtPubKey(1, static_cast<uint32_t>(pos), entry));
        EXPECT_EQ(entry.pubkey, keys[pos]);
    }

    // Read with its positions' keys, or with the parent alone, the cache gives the same keys; read
    // from the parent alone with a write cache, the positions' keys go there and nothing else does.
    DescriptorCache parent_only;
    ASSERT_TRUE(cache.GetCachedParentExtPubKey(1, entry));
    // A cache holding the parent alone must be enough to get the keys, since the remaining step is
    // unhardened.
    parent_only.CacheParentExtPubKey(1, entry);
    DescriptorCache written;
    for (int pos = 0; pos < 3; ++pos) {
        for (const DescriptorCache* read : {&cache, &parent_only}) {
            FlatSigningProvider out;
            EXPECT_EQ(provider->GetPubKey(pos, EMPTY_SIGNING_PROVIDER, out, read), keys[pos]);
            // The origin is complete even when the key came from a cache: it holds the provider's
            // path followed by the position, for example 0h/1/2 for position 2.
            EXPECT_EQ(out.origins.at(keys[pos].GetID()).second.path, (KeyPath{0 | H, 1, static_cast<uint32_t>(pos)}));
        }
        FlatSigningProvider out;
        // Reading from one cache while writing to another: the parent was read, so it is not
        // written again, but the freshly derived child is.
        EXPECT_EQ(provider->GetPubKey(pos, EMPTY_SIGNING_PROVIDER, out, &parent_only, &written), keys[pos]);
    }
    EXPECT_EQ(written.GetCachedDerivedExtPubKeys(), cache.GetCachedDerivedExtPubKeys());
    EXPECT_TRUE(written.GetCachedParentExtPubKeys().empty());
    EXPECT_TRUE(written.GetCachedLastHardenedExtPubKeys().empty());
    DescriptorCache nothing_new;
    FlatSigningProvider unused;
    // Here the child itself was found in the read cache. Nothing was derived, so the write cache
    // has to stay empty.
    ASSERT_TRUE(provider->GetPubKey(1, EMPTY_SIGNING_PROVIDER, unused, &cache, &nothing_new));
    EXPECT_TRUE(nothing_new.GetCachedDerivedExtPubKeys().empty());

    // A non-ranged key keeps its own final key as its parent entry.
    DescriptorCache fixed;
    FlatSigningProvider out;
    // This provider uses the default index 0, which is why its entry is looked up under 0 and not
    // under 1 as above.
    ASSERT_TRUE(Xpub({0 | H, 1}, DeriveType::NON_RANGED)->GetPubKey(0, with_root, out, nullptr, &fixed));
    ASSERT_TRUE(fixed.GetCachedParentExtPubKey(0, entry));
    EXPECT_EQ(EncodeExtPubKey(entry), Chain("1:m/0'/1").ext_pub);
}

// A failed derivation must leave both the output provider and the write cache as they were, so a
// caller can go on using them.
TEST_F(KeyExpressions, HardenedPathWithoutPrivateKeyGivesNoneAndKeepsOut)
{
    FlatSigningProvider out;
    const CPubKey earlier = FixedKey(0x21).GetPubKey();
    // An unrelated key is put in first. A size of 1 after the failures shows that they neither
    // added a key nor cleared the output.
    out.pubkeys.emplace(earlier.GetID(), earlier);
    DescriptorCache cache;
    EXPECT_FALSE(Xpub({0 | H}, DeriveType::UNHARDENED_RANGED)->GetPubKey(0, EMPTY_SIGNING_PROVIDER, out, nullptr, &cache));
    // The path is empty here, but the range itself is hardened, and that alone makes the private
    // key necessary.
    EXPECT_FALSE(Xpub({}, DeriveType::HARDENED_RANGED)->GetPubKey(0, EMPTY_SIGNING_PROVIDER, out, nullptr, &cache));
    EXPECT_EQ(out.pubkeys.size(), 1U);
    EXPECT_TRUE(out.origins.empty());
    EXPECT_TRUE(cache.GetCachedParentExtPubKeys().empty());

    // Without hardened steps the public key alone suffices.
    EXPECT_TRUE(Xpub({1, 2}, DeriveType::UNHARDENED_RANGED)->GetPubKey(5, EMPTY_SIGNING_PROVIDER, out));
}

TEST_F(KeyExpressions, NormalizationReRootsAtLastHardenedStep)
{
    CExtKey at2h;
    ASSERT_TRUE(root.Derive(at2h, 2 | H));
    const std::string xpub2h = EncodeExtPubKey(at2h.Neuter());
    const std::string expected = "[" + RootFp() + "/2h]" + xpub2h + "/3/*";

    // Built with the apostrophe flag on, yet the expected text has h, as the normalized form does
    // not follow the flag.
    const auto provider = Xpub({2 | H, 3}, DeriveType::UNHARDENED_RANGED, true, 7);
    std::string out;
    ASSERT_TRUE(provider->ToNormalizedString(with_root, out));
    EXPECT_EQ(out, expected);

    DescriptorCache cache;
    // The cached key at the last hardened step, filed under the provider's index 7, stands in for
    // the private key.
    cache.CacheLastHardenedExtPubKey(7, at2h.Neuter());
    ASSERT_TRUE(provider->ToNormalizedString(EMPTY_SIGNING_PROVIDER, out, &cache));
    EXPECT_EQ(out, expected);

    // Two origins must melt into one. The inner text starts with [fingerprint/2h]; its fingerprint
    // is dropped and its path is appended to the outer 1h, giving [d34db33f/1h/2h].
    const OriginPubkeyProvider behind(7, KeyOrigin{{0xd3, 0x4d, 0xb3, 0x3f}, {1 | H}}, provider->Clone(), true);
    ASSERT_TRUE(behind.ToNormalizedString(with_root, out));
    EXPECT_EQ(out, "[d34db33f/1h/2h]" + xpub2h + "/3/*");

    const std::string xpub = Chain("1:m").ext_pub;
    // With a hardened range the last hardened step is the position itself, so there is no single
    // key to move to. The text stays at the master key, only its markers become h, and no private
    // key is needed.
    ASSERT_TRUE(Xpub({1 | H}, DeriveType::HARDENED_RANGED, true)->ToNormalizedString(EMPTY_SIGNING_PROVIDER, out));
    EXPECT_EQ(out, xpub + "/1h/*h");
    // Without any hardened step there is nothing to move, and the path is written as it stands.
    ASSERT_TRUE(Xpub({1, 2}, DeriveType::UNHARDENED_RANGED, true)->ToNormalizedString(EMPTY_SIGNING_PROVIDER, out));
    EXPECT_EQ(out, xpub + "/1/2/*");
    ASSERT_TRUE(OriginPubkeyProvider(0, KeyOrigin{{0xd3, 0x4d, 0xb3, 0x3f}, {1 | H}}, Xpub({1}, DeriveType::NON_RANGED), true)
                    .ToNormalizedString(EMPTY_SIGNING_PROVIDER, out));
    EXPECT_EQ(out, "[d34db33f/1h]" + xpub + "/1");

    // Neither cached nor derivable: false, out untouched.
    out = "untouched";
    DescriptorCache other_index;
    // The right key is cached, but under index 8 while the provider looks under 7, so it counts as
    // absent.
    other_index.CacheLastHardenedExtPubKey(8, at2h.Neuter());
    EXPECT_FALSE(provider->ToNormalizedString(EMPTY_SIGNING_PROVIDER, out, &other_index));
    EXPECT_FALSE(behind.ToNormalizedString(EMPTY_SIGNING_PROVIDER, out, nullptr));
    EXPECT_EQ(out, "untouched");
}

// An origin says where the given key itself came from. Its fingerprint replaces the one the inner
// provider recorded, and its path goes in front of the inner one: 44h/1h, then 0h, then position
// 1.
TEST_F(KeyExpressions, OriginRewritesFingerprintAndPrefixesPath)
{
    const KeyOrigin prefix{{0xd3, 0x4d, 0xb3, 0x3f}, {44 | H, 1 | H}};
    const OriginPubkeyProvider provider(0, prefix, Xpub({0 | H}, DeriveType::UNHARDENED_RANGED), false);
    FlatSigningProvider out;
    const auto key = provider.GetPubKey(1, with_root, out);
    ASSERT_TRUE(key);
    // The origin changes only the record. The key itself is still derived from the master by the
    // inner path.
    EXPECT_EQ(*key, ChainKey("1:m/0'/1"));
    const KeyOrigin& origin = out.origins.at(key->GetID()).second;
    EXPECT_EQ(origin.fingerprint, prefix.fingerprint);
    EXPECT_EQ(origin.path, (KeyPath{44 | H, 1 | H, 0 | H, 1}));

    const std::string xpub = Chain("1:m").ext_pub;
    EXPECT_EQ(provider.ToString(), "[d34db33f/44h/1h]" + xpub + "/0h/*");
    EXPECT_EQ(provider.ToString(PubkeyProvider::TextKind::COMPAT), "[d34db33f/44'/1']" + xpub + "/0'/*");
    EXPECT_EQ(provider.Clone()->ToString(), provider.ToString());
}

// The private text puts the extended private key in place of the public one and leaves path and
// range alone. The return value tells whether a private key was found; the text is written either
// way.
TEST_F(KeyExpressions, PrivateTextWhenTheProviderHoldsTheKey)
{
    const auto provider = Xpub({0 | H}, DeriveType::UNHARDENED_RANGED);
    std::string text;
    EXPECT_TRUE(provider->ToPrivateString(with_root, text));
    EXPECT_EQ(text, std::string(Chain("1:m").ext_prv) + "/0h/*");
    EXPECT_FALSE(provider->ToPrivateString(EMPTY_SIGNING_PROVIDER, text));
    EXPECT_EQ(text, provider->ToString());

    // The wrapper has its own marker flag. It applies to the bracketed part, so 5' stands there
    // while the inner expression keeps its 0h.
    const OriginPubkeyProvider behind(0, KeyOrigin{{1, 2, 3, 4}, {5 | H}}, provider->Clone(), true);
    EXPECT_TRUE(behind.ToPrivateString(with_root, text));
    EXPECT_EQ(text, "[01020304/5']" + std::string(Chain("1:m").ext_prv) + "/0h/*");
    EXPECT_FALSE(behind.ToPrivateString(EMPTY_SIGNING_PROVIDER, text));
    EXPECT_EQ(text, "[01020304/5']" + provider->ToString());

    FlatSigningProvider none;
    provider->GetPrivKey(0, EMPTY_SIGNING_PROVIDER, none);
    EXPECT_TRUE(none.keys.empty());
}

// musig().

std::vector<std::unique_ptr<PubkeyProvider>> FixedParticipants(const std::vector<unsigned char>& fills)
{
    // The participants keep the order of the fills, which lets the tests write musig() expressions
    // in an order other than the sorted one.
    std::vector<std::unique_ptr<PubkeyProvider>> participants;
    for (const unsigned char fill : fills) participants.push_back(std::make_unique<ConstPubkeyProvider>(0, FixedKey(fill).GetPubKey(), false));
    return participants;
}

// Gives the keys in the order in which musig() aggregates them. Aggregation depends on the order
// of its input, so expected values must be computed from this list and not from the order written.
std::vector<CPubKey> SortedKeys(const std::vector<unsigned char>& fills)
{
    std::vector<CPubKey> keys;
    for (const unsigned char fill : fills) keys.push_back(FixedKey(fill).GetPubKey());
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Two expressions that list the same keys in different orders must give the same aggregate,
// because the keys are sorted first.
TEST_F(KeyExpressions, MuSigOfFixedKeysIsTheSortedAggregate)
{
    const MuSigPubkeyProvider provider(5, FixedParticipants({0x31, 0x32, 0x33}), {}, DeriveType::NON_RANGED);
    const MuSigPubkeyProvider reordered(5, FixedParticipants({0x33, 0x31, 0x32}), {}, DeriveType::NON_RANGED);
    const auto expected = AggregateMuSig2Keys(SortedKeys({0x31, 0x32, 0x33}));
    ASSERT_TRUE(expected);

    FlatSigningProvider out;
    EXPECT_EQ(provider.GetPubKey(0, EMPTY_SIGNING_PROVIDER, out), expected);
    FlatSigningProvider out2;
    EXPECT_EQ(reordered.GetPubKey(0, EMPTY_SIGNING_PROVIDER, out2), expected);
    EXPECT_EQ(out.musig2_participants.at(*expected), SortedKeys({0x31, 0x32, 0x33}));
    EXPECT_EQ(out.pubkeys.at(expected->GetID()), *expected);
    // Three participants and the aggregate itself make four public keys.
    EXPECT_EQ(out.pubkeys.size(), 4U);

    // The key count also takes in the aggregate: three participants plus one.
    EXPECT_EQ(provider.GetKeyCount(), 4U);
    EXPECT_EQ(provider.GetSize(), 32U);
    EXPECT_FALSE(provider.IsRange());
    EXPECT_FALSE(provider.IsKEP32());
    const auto clone = provider.Clone();
    FlatSigningProvider out3;
    EXPECT_EQ(clone->GetPubKey(0, EMPTY_SIGNING_PROVIDER, out3), expected);
    EXPECT_EQ(clone->ToString(), provider.ToString());
}

// When a path follows musig(), the aggregate is turned into an extended key and the path is
// derived from that, not from the participants.
TEST_F(KeyExpressions, MuSigWithDerivationYieldsChildrenOfTheAggregateExtendedKey)
{
    const CPubKey aggregate{*AggregateMuSig2Keys(SortedKeys({0x31, 0x32}))};
    // This local root hides the fixture's member of the same name for the rest of the test; the
    // children below descend from the aggregate.
    const CExtPubKey root{MuSig2AggregateXpub(aggregate)};
    const MuSigPubkeyProvider ranged(3, FixedParticipants({0x32, 0x31}), {4}, DeriveType::UNHARDENED_RANGED);
    EXPECT_TRUE(ranged.IsRange());
    for (const int pos : {0, 7}) {
        CExtPubKey step, child;
        ASSERT_TRUE(root.Derive(step, 4));
        ASSERT_TRUE(step.Derive(child, static_cast<unsigned int>(pos)));
        FlatSigningProvider out;
        EXPECT_EQ(ranged.GetPubKey(pos, EMPTY_SIGNING_PROVIDER, out), child.pubkey);
        // Participants are filed under the aggregate before derivation.
        EXPECT_EQ(out.musig2_participants.size(), 1U);
        EXPECT_EQ(out.musig2_participants.at(aggregate), SortedKeys({0x31, 0x32}));
    }
    const auto hex = [](unsigned char fill) {
        const CPubKey key{FixedKey(fill).GetPubKey()};
        return HexEncode(std::span<const uint8_t>{key.begin(), key.size()});
    };
    // The text keeps the participants in the order written, 0x32 before 0x31, although aggregation
    // sorts them.
    EXPECT_EQ(ranged.ToString(), "musig(" + hex(0x32) + "," + hex(0x31) + ")/4/*");

    // A path without a range: one fixed child.
    const MuSigPubkeyProvider fixed_path(3, FixedParticipants({0x31, 0x32}), {2}, DeriveType::NON_RANGED);
    CExtPubKey child;
    ASSERT_TRUE(root.Derive(child, 2));
    FlatSigningProvider out;
    EXPECT_EQ(fixed_path.GetPubKey(0, EMPTY_SIGNING_PROVIDER, out), child.pubkey);
}

// Here the range lies in the participants, so each position has different participant keys and
// thus an aggregate of its own. One stored aggregate must not be reused for another position.
TEST_F(KeyExpressions, MuSigOfRangedParticipantsAggregatesPerPosition)
{
    const CExtPubKey other_root = DecodeExtPubKey(Chain("2:m").ext_pub);
    std::vector<std::unique_ptr<PubkeyProvider>> participants;
    participants.push_back(Xpub({0}, DeriveType::UNHARDENED_RANGED, false, 0));
    participants.push_back(std::make_unique<KEP32PubkeyProvider>(1, other_root, KeyPath{0}, DeriveType::UNHARDENED_RANGED, false));
    const MuSigPubkeyProvider provider(2, std::move(participants), {}, DeriveType::NON_RANGED);
    // The musig() expression has neither path nor range of its own; it counts as ranged because
    // its participants are.
    EXPECT_TRUE(provider.IsRange());
    EXPECT_TRUE(provider.IsKEP32());
    EXPECT_EQ(provider.ToString(), "musig(" + std::string(Chain("1:m").ext_pub) + "/0/*," + Chain("2:m").ext_pub + "/0/*)");

    for (int pos = 0; pos < 2; ++pos) {
        FlatSigningProvider scratch;
        // Expected keys come from separate providers outside the musig(), and are sorted for each
        // position anew because the order can change from one position to the next.
        std::vector<CPubKey> keys{*Xpub({0}, DeriveType::UNHARDENED_RANGED)->GetPubKey(pos, EMPTY_SIGNING_PROVIDER, scratch),
                                  *KEP32PubkeyProvider(1, other_root, {0}, DeriveType::UNHARDENED_RANGED, false).GetPubKey(pos, EMPTY_SIGNING_PROVIDER, scratch)};
        std::sort(keys.begin(), keys.end());
        FlatSigningProvider out;
        const auto key = provider.GetPubKey(pos, EMPTY_SIGNING_PROVIDER, out);
        ASSERT_TRUE(key);
        EXPECT_EQ(key, AggregateMuSig2Keys(keys));
        EXPECT_EQ(out.musig2_participants.at(*key), keys);
    }
}

// A position can drive either the participants or the aggregate's derivation, not both. A hardened
// derivation is refused because it needs a private key, and the aggregate has none that could be
// used.
TEST_F(KeyExpressions, MuSigConstructorRefusesRangedCombinations)
{
    std::vector<std::unique_ptr<PubkeyProvider>> ranged;
    ranged.push_back(Xpub({0}, DeriveType::UNHARDENED_RANGED));
    EXPECT_EQ(ErrorText([&] { MuSigPubkeyProvider(0, std::move(ranged), {}, DeriveType::UNHARDENED_RANGED); }),
              "musig(): Cannot have both ranged participants and ranged derivation");
    // The participants are fixed here, so the first rule is met and the message must come from the
    // ban on hardened steps.
    EXPECT_EQ(ErrorText([&] { MuSigPubkeyProvider(0, FixedParticipants({0x31, 0x32}), {}, DeriveType::HARDENED_RANGED); }),
              "musig(): Cannot have hardened derivation");
}

// The private and normalized forms are built participant by participant, and the order and the
// musig() frame stay the same.
TEST_F(KeyExpressions, MuSigPrivateAndNormalizedTextKeepTheShape)
{
    std::vector<std::unique_ptr<PubkeyProvider>> participants;
    participants.push_back(Xpub({0 | H}, DeriveType::NON_RANGED));
    participants.push_back(std::make_unique<ConstPubkeyProvider>(1, FixedKey(0x31).GetPubKey(), false));
    const MuSigPubkeyProvider provider(2, std::move(participants), {}, DeriveType::NON_RANGED);
    const std::string fixed = HexEncode(std::span<const uint8_t>{FixedKey(0x31).GetPubKey().begin(), 33});

    std::string text;
    // One participant with a known private key is enough for true. The fixed key, whose private
    // key is not in with_root, is written as its public text.
    EXPECT_TRUE(provider.ToPrivateString(with_root, text));
    EXPECT_EQ(text, "musig(" + std::string(Chain("1:m").ext_prv) + "/0h," + fixed + ")");
    EXPECT_FALSE(provider.ToPrivateString(EMPTY_SIGNING_PROVIDER, text));
    EXPECT_EQ(text, provider.ToString());

    ASSERT_TRUE(provider.ToNormalizedString(with_root, text));
    EXPECT_EQ(text, "musig([" + RootFp() + "/0h]" + Chain("1:m/0'").ext_pub + "," + fixed + ")");
    // Normalization is stricter than the private text: if one participant cannot reach its last
    // hardened step, the whole expression fails.
    EXPECT_FALSE(provider.ToNormalizedString(EMPTY_SIGNING_PROVIDER, text));

    FlatSigningProvider keys;
    // What comes out are the private keys of participants, here the one derived at 0h. The fixed
    // participant has none in with_root and adds nothing.
    provider.GetPrivKey(0, with_root, keys);
    ASSERT_EQ(keys.keys.size(), 1U);
    EXPECT_TRUE(keys.keys.contains(ChainKey("1:m/0'").GetID()));
}

// A provider may keep an aggregate once it has one, but a failure must not be kept, or a later
// call with the private key would fail as well.
TEST_F(KeyExpressions, MuSigRetriesAFailedAggregation)
{
    std::vector<std::unique_ptr<PubkeyProvider>> participants;
    participants.push_back(Xpub({0 | H}, DeriveType::NON_RANGED));
    participants.push_back(std::make_unique<ConstPubkeyProvider>(1, FixedKey(0x31).GetPubKey(), false));
    const MuSigPubkeyProvider provider(2, std::move(participants), {}, DeriveType::NON_RANGED);

    FlatSigningProvider out;
    // The first participant needs a hardened step and no private key is given, so there is no full
    // set to aggregate and no participants are recorded.
    EXPECT_FALSE(provider.GetPubKey(0, EMPTY_SIGNING_PROVIDER, out));
    EXPECT_TRUE(out.musig2_participants.empty());
    const auto key = provider.GetPubKey(0, with_root, out);
    ASSERT_TRUE(key);
    std::vector<CPubKey> keys{ChainKey("1:m/0'"), FixedKey(0x31).GetPubKey()};
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(key, AggregateMuSig2Keys(keys));
}

// Without ranged participants the aggregate is computed once and then reused, whatever cache later
// calls pass in. Cloning copies the expression but not that stored result.
TEST_F(KeyExpressions, MuSigKeepsItsFirstAggregateAndACloneStartsEmpty)
{
    std::vector<std::unique_ptr<PubkeyProvider>> participants;
    participants.push_back(Xpub({}, DeriveType::NON_RANGED, false, 0));
    participants.push_back(std::make_unique<ConstPubkeyProvider>(1, FixedKey(0x31).GetPubKey(), false));
    const MuSigPubkeyProvider provider(2, std::move(participants), {}, DeriveType::NON_RANGED);
    FlatSigningProvider out;
    const auto first = provider.GetPubKey(0, EMPTY_SIGNING_PROVIDER, out);
    ASSERT_TRUE(first);

    // A cache that makes the first participant another key: the filled provider keeps its
    // aggregate, the clone computes one of its own.
    DescriptorCache other_key;
    // Index 0 is that of the first participant. It is not ranged, so a parent entry under its
    // index is taken as its final key, here the master key of chain 2.
    other_key.CacheParentExtPubKey(0, DecodeExtPubKey(Chain("2:m").ext_pub));
    FlatSigningProvider again;
    EXPECT_EQ(provider.GetPubKey(0, EMPTY_SIGNING_PROVIDER, again, &other_key), first);
    const auto clone = provider.Clone();
    const auto cloned = clone->GetPubKey(0, EMPTY_SIGNING_PROVIDER, again, &other_key);
    ASSERT_TRUE(cloned);
    std::vector<CPubKey> keys{ChainKey("2:m"), FixedKey(0x31).GetPubKey()};
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(cloned, AggregateMuSig2Keys(keys));
    // Shows that the cache really changed the participant; with equal keys the checks above could
    // not tell a stored aggregate from a new one.
    EXPECT_NE(cloned, first);
}

// Providers compare by the key they give. One that can give none without a private key sorts
// before those that can.
TEST_F(KeyExpressions, ProvidersOrderByTheirFirstKey)
{
    const CPubKey a = FixedKey(0x31).GetPubKey();
    const CPubKey b = FixedKey(0x32).GetPubKey();
    // Which fill gives the smaller key is not obvious, so min and max decide it and the order of
    // the two providers is known.
    const ConstPubkeyProvider pa(0, std::min(a, b), false);
    const ConstPubkeyProvider pb(1, std::max(a, b), false);
    const auto missing = Xpub({0 | H}, DeriveType::NON_RANGED);
    EXPECT_TRUE(pa < pb);
    EXPECT_FALSE(pb < pa);
    EXPECT_TRUE(*missing < pa);
    EXPECT_FALSE(pa < *missing);
}

// Several threads make the first call on one shared provider, when the stored aggregate is still
// to be filled. All of them must get the same complete key.
TEST_F(KeyExpressions, MuSigFirstUseFromManyThreadsGivesOneKey)
{
    const MuSigPubkeyProvider provider(0, FixedParticipants({0x41, 0x42, 0x43, 0x44}), {}, DeriveType::NON_RANGED);
    constexpr int THREADS{8};
    // The vector gets its full size before the threads start and each thread writes its own
    // element, so the results need no lock.
    std::vector<std::optional<CPubKey>> keys(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        // The counter is captured by value because the loop goes on changing it; the provider and
        // the vector are captured by reference.
        threads.emplace_back([&, i] {
            FlatSigningProvider out;
            keys[i] = provider.GetPubKey(0, EMPTY_SIGNING_PROVIDER, out);
        });
    }
    // Joining comes before the results are read, and also keeps the referenced locals alive until
    // the last thread is done.
    for (auto& thread : threads) thread.join();
    const auto expected = AggregateMuSig2Keys(SortedKeys({0x41, 0x42, 0x43, 0x44}));
    ASSERT_TRUE(expected);
    for (const auto& key : keys) EXPECT_EQ(key, expected);
}

} // namespace
