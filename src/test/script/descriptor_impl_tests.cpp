/*
 * Builds descriptor trees directly from node classes and checks their sizes, classification,
 * scripts, text, key listing and cloning. Small factory functions wrap the constructors, and the
 * fixture selects the main chain and turns table entries such as "1:m" into matching private and
 * public extended keys. Expansion tests follow one path: key expressions yield public keys, nodes
 * turn them into scripts, and scripts, origins and taproot trees land in a FlatSigningProvider,
 * optionally with a DescriptorCache for replay without private keys. The last test parses text
 * instead and compares private expansion with and without a path cache.
 */
#include <chainparams.h>
#include <hash.h>
#include <key_io.h>
#include <script/descriptor_impl.h>
#include <script/solver.h>
#include <test/script/descriptor_test_util.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Marks a hardened derivation step: 44 | H in a path is printed as 44h.
constexpr uint32_t H{0x80000000U};

// The flag selects the 32-byte key push used inside taproot leaves. Callers that set it for a
// constant key also build that key as x-only, so script and text agree.
std::unique_ptr<DescriptorImpl> Pk(std::unique_ptr<PubkeyProvider> key, bool xonly = false)
{
    return std::make_unique<PKDescriptor>(std::move(key), xonly);
}

std::unique_ptr<DescriptorImpl> Pkh(std::unique_ptr<PubkeyProvider> key) { return std::make_unique<PKHDescriptor>(std::move(key)); }
std::unique_ptr<DescriptorImpl> Wpkh(std::unique_ptr<PubkeyProvider> key) { return std::make_unique<WPKHDescriptor>(std::move(key)); }
std::unique_ptr<DescriptorImpl> Sh(std::unique_ptr<DescriptorImpl> sub) { return std::make_unique<SHDescriptor>(std::move(sub)); }
std::unique_ptr<DescriptorImpl> Wsh(std::unique_ptr<DescriptorImpl> sub) { return std::make_unique<WSHDescriptor>(std::move(sub)); }

// The keys keep the order given here in the text; sorting affects only the script that is made
// from them.
std::unique_ptr<DescriptorImpl> Multi(int threshold, Keys keys, bool sorted = false)
{
    return std::make_unique<MultisigDescriptor>(threshold, std::move(keys), sorted);
}

std::unique_ptr<DescriptorImpl> MultiA(int threshold, Keys keys, bool sorted = false)
{
    return std::make_unique<MultiADescriptor>(threshold, std::move(keys), sorted);
}

// The depths run parallel to the leaves, one for each, in left-to-right order. With neither, the
// output can be spent by key path only.
std::unique_ptr<DescriptorImpl> Tr(std::unique_ptr<PubkeyProvider> key, Subs leaves = {}, std::vector<int> depths = {})
{
    return std::make_unique<TRDescriptor>(std::move(key), std::move(leaves), std::move(depths));
}

/** The scripts of one successful expansion without private keys. */
std::vector<CScript> ExpandAt(const Descriptor& desc, FlatSigningProvider& out, int pos = 0)
{
    std::vector<CScript> scripts;
    EXPECT_TRUE(desc.Expand(pos, EMPTY_SIGNING_PROVIDER, scripts, out));
    return scripts;
}

std::string Hex(const CScript& script) { return ToHexText(script); }
std::string Hex160(const uint160& hash) { return ToHexText(hash); }

// Cuts off the checksum. Without a '#', find returns npos and the whole text comes back.
std::string Payload(const std::string& text)
{
    return text.substr(0, text.find('#'));
}

/** The first fill whose key has the given first byte (02 or 03). */
unsigned char FillWithPrefix(unsigned char prefix)
{
    // The loop has no upper limit and relies on a small fill giving the wanted prefix; only
    // compressed keys start with 02 or 03.
    for (unsigned char fill = 1;; ++fill) {
        if (FixedKey(fill).GetPubKey()[0] == prefix) return fill;
    }
}

/** A node with its own warnings and an optional sub-descriptor: only miniscript carries real ones. */
class WarnedDescriptor final : public DescriptorImpl
{
public:
    // The pointer is tested before it is moved from, so a null sub-descriptor yields an empty list
    // and not a list holding null.
    WarnedDescriptor(std::vector<std::string> warnings, std::unique_ptr<DescriptorImpl> sub = nullptr)
        : DescriptorImpl({}, sub ? List<DescriptorImpl>(std::move(sub)) : Subs{}, "warned")
    {
        // Set in the body because the base constructor takes no warnings.
        m_warnings = std::move(warnings);
    }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const override
    {
        return {CScript() << OP_TRUE};
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        // The copy needs its own clone of the sub-descriptor, since the original may be destroyed
        // first.
        return std::make_unique<WarnedDescriptor>(m_warnings, m_subdescriptor_args.empty() ? nullptr : m_subdescriptor_args[0]->Clone());
    }
};

class Descriptors : public ::testing::Test
{
protected:
    // Decoding and encoding of keys and addresses depends on the globally selected chain, so each
    // test sets it anew.
    void SetUp() override { SelectChainParams(ChainType::MAIN); }

    static CExtKey Prv(std::string_view path) { return DecodeExtKey(Kep32Text(path).ext_prv); }
    static CExtPubKey Pub(std::string_view path) { return DecodeExtPubKey(Kep32Text(path).ext_pub); }

    // The first argument is the key expression index, under which the cache files this key's
    // entries. It has to differ between the keys of one descriptor.
    static std::unique_ptr<PubkeyProvider> Xpub(uint32_t index, std::string_view root, KeyPath path, DeriveType derive, bool apostrophe = false)
    {
        return std::make_unique<KEP32PubkeyProvider>(index, Pub(root), std::move(path), derive, apostrophe);
    }

    // Private keys are looked up by the ID of their public key. Adding only the root is enough, as
    // the steps below it are derived from there.
    static void AddRootKey(FlatSigningProvider& provider, std::string_view root)
    {
        provider.keys.emplace(Pub(root).pubkey.GetID(), Prv(root).key);
    }

};

// Sizes.

struct SizeCase {
    // One row of the size table. The _u fields are what is added when the caller asks for the
    // larger signature size, and nullopt means that the node can give no figure.
    const char* name;
    std::function<std::unique_ptr<DescriptorImpl>()> make;
    std::optional<int64_t> script;
    std::optional<int64_t> satisfaction; // at u = 0
    int64_t satisfaction_u;               // added at u = 1
    std::optional<int64_t> weight;
    int64_t weight_u;
    std::optional<int64_t> elems;
};

std::optional<int64_t> Plus(std::optional<int64_t> base, int64_t add)
{
    // An unknown size stays unknown, whatever would be added to it.
    if (!base) return std::nullopt;
    return *base + add;
}

TEST_F(Descriptors, SizesFollowTheFormulas)
{
    // OP_RETURN, a length byte and five data bytes: the 7 bytes expected in the table.
    CScript raw_script = CScript() << OP_RETURN << std::vector<unsigned char>(5, 1);
    // pk(K) has 1 + 33 + 1 = 35 script bytes and a satisfaction of 1 + 71 = 72, or 73 with the
    // larger signature. Outside a witness a byte weighs 4, so 288; in wpkh it weighs 1, so 106.
    // sh(wpkh(K)) adds a 23-byte push: 4 * 23 + 106 = 198. For wsh(multi(1,7 keys)) the sum is 73
    // + 1 + 241 = 315, and an eighth key makes it 73 + 3 + 275 = 351. Tree leaves do not change
    // the figure of tr(), which covers the key path.
    const std::vector<SizeCase> cases{
        {"pk(K) x-only", [] { return Pk(ConstKey(0, 1, true, true), true); }, 34, 66, 0, 264, 0, 1},
        {"pk(K)", [] { return Pk(ConstKey(0, 1)); }, 35, 72, 1, 288, 4, 1},
        {"pkh(K)", [] { return Pkh(ConstKey(0, 1)); }, 25, 106, 1, 424, 4, 2},
        {"wpkh(K)", [] { return Wpkh(ConstKey(0, 1)); }, 22, 106, 1, 106, 1, 2},
        {"sh(wpkh(K))", [] { return Sh(Wpkh(ConstKey(0, 1))); }, 23, std::nullopt, 0, 198, 1, 3},
        {"sh(multi(2,K1,K2,K3))", [] { return Sh(Multi(2, ConstKeys({1, 2, 3}))); }, 23, std::nullopt, 0, 1004, 8, 4},
        {"wsh(multi(1,7 keys))", [] { return Wsh(Multi(1, ConstKeys({1, 2, 3, 4, 5, 6, 7}))); }, 34, 315, 1, 315, 1, 3},
        {"wsh(multi(1,8 keys))", [] { return Wsh(Multi(1, ConstKeys({1, 2, 3, 4, 5, 6, 7, 8}))); }, 34, 351, 1, 351, 1, 3},
        {"multi_a(2,3 keys)", [] { return MultiA(2, ConstKeys({1, 2, 3})); }, 104, 133, 0, std::nullopt, 0, 3},
        {"tr(K)", [] { return Tr(ConstKey(0, 1)); }, 34, std::nullopt, 0, 66, 0, 1},
        {"tr(K,{pk(A),pk(B)})", [] { return Tr(ConstKey(0, 1), List<DescriptorImpl>(Pk(ConstKey(1, 2, true, true), true), Pk(ConstKey(2, 3, true, true), true)), {1, 1}); }, 34, std::nullopt, 0, 66, 0, 1},
        {"rawtr(K)", [] { return std::make_unique<RawTRDescriptor>(ConstKey(0, 1)); }, 34, std::nullopt, 0, 66, 0, 1},
        {"combo(K)", [] { return std::make_unique<ComboDescriptor>(ConstKey(0, 1)); }, std::nullopt, std::nullopt, 0, std::nullopt, 0, std::nullopt},
        {"addr(P2WPKH)", [] { return std::make_unique<AddressDescriptor>(WitnessV0KeyHash(FixedKey(1).GetPubKey())); }, 22, std::nullopt, 0, std::nullopt, 0, std::nullopt},
        {"raw(6a0501..)", [&] { return std::make_unique<RawDescriptor>(raw_script); }, 7, std::nullopt, 0, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto desc = c.make();
        EXPECT_EQ(desc->ScriptSize(), c.script);
        EXPECT_EQ(desc->MaxSatisfactionSize(false), c.satisfaction);
        EXPECT_EQ(desc->MaxSatisfactionSize(true), Plus(c.satisfaction, c.satisfaction_u));
        EXPECT_EQ(desc->MaxSatisfactionWeight(false), c.weight);
        EXPECT_EQ(desc->MaxSatisfactionWeight(true), Plus(c.weight, c.weight_u));
        EXPECT_EQ(desc->MaxSatisfactionElems(), c.elems);
        // combo() is the one row that expands to more than one kind of script.
        EXPECT_EQ(desc->IsSingleType(), std::string_view(c.name) != "combo(K)");
    }
}

TEST_F(Descriptors, WitnessScriptLengthPrefixGrowsAt253Bytes)
{
    // The 241- and 275-byte scripts of the size table, measured rather than assumed.
    FlatSigningProvider out;
    // Each compressed key adds 34 bytes to 3 fixed ones: 3 + 7 * 34 = 241 and 3 + 8 * 34 = 275. A
    // compact size takes one byte below 253 and three from there on, which is the jump between the
    // two table rows.
    EXPECT_EQ(ExpandAt(*Multi(1, ConstKeys({1, 2, 3, 4, 5, 6, 7})), out)[0].size(), 241U);
    EXPECT_EQ(ExpandAt(*Multi(1, ConstKeys({1, 2, 3, 4, 5, 6, 7, 8})), out)[0].size(), 275U);
}

// Classification.

TEST_F(Descriptors, RangeSolvableAndPrivateKeys)
{
    // A single ranged key deep inside makes the whole descriptor ranged, so the question has to
    // pass through every wrapper.
    EXPECT_TRUE(Sh(Wsh(Pkh(Xpub(0, "1:m", {0}, DeriveType::UNHARDENED_RANGED))))->IsRange());
    EXPECT_FALSE(Sh(Wsh(Pkh(Xpub(0, "1:m", {0}, DeriveType::NON_RANGED))))->IsRange());

    FlatSigningProvider all_keys;
    // This provider does hold the key behind both descriptors below. They still answer false,
    // because an address or raw script carries no key expression to look up.
    all_keys.keys.emplace(FixedKey(1).GetPubKey().GetID(), FixedKey(1));
    const AddressDescriptor addr(PKHash(FixedKey(1).GetPubKey()));
    const RawDescriptor raw(GetScriptForRawPubKey(FixedKey(1).GetPubKey()));
    for (const DescriptorImpl* desc : {static_cast<const DescriptorImpl*>(&addr), static_cast<const DescriptorImpl*>(&raw)}) {
        EXPECT_FALSE(desc->IsRange());
        EXPECT_FALSE(desc->IsSolvable());
        EXPECT_FALSE(desc->HavePrivateKeys(all_keys));
    }
    EXPECT_TRUE(Sh(Wsh(Pkh(ConstKey(0, 1))))->IsSolvable());

    // Every key of every node must have its private key.
    const auto nested = Sh(Multi(1, ConstKeys({1, 2})));
    FlatSigningProvider first_only;
    first_only.keys.emplace(FixedKey(1).GetPubKey().GetID(), FixedKey(1));
    EXPECT_FALSE(nested->HavePrivateKeys(first_only));
    FlatSigningProvider both = first_only;
    both.keys.emplace(FixedKey(2).GetPubKey().GetID(), FixedKey(2));
    EXPECT_TRUE(nested->HavePrivateKeys(both));
    // The internal key is available but the leaf key is not, so a check that stopped at the node's
    // own keys would wrongly succeed.
    EXPECT_FALSE(Tr(ConstKey(0, 1), List<DescriptorImpl>(Pk(ConstKey(1, 2, true, true), true)), {0})->HavePrivateKeys(first_only));

    // A hardened-derived extended key counts when its root private key is there.
    FlatSigningProvider root;
    AddRootKey(root, "1:m");
    EXPECT_TRUE(Wpkh(Xpub(0, "1:m", {H}, DeriveType::HARDENED_RANGED))->HavePrivateKeys(root));
}

TEST_F(Descriptors, OutputTypes)
{
    const CPubKey key = FixedKey(1).GetPubKey();
    const CScript p2wsh = GetScriptForDestination(WitnessV0ScriptHash(CScript() << OP_TRUE));
    // sh() depends on what it wraps: a witness program inside gives P2SH_SEGWIT, anything else
    // LEGACY. raw() is judged by the script itself, so a pay-to-pubkey script, which has no
    // address form, gives no type.
    const struct {
        const char* name;
        std::unique_ptr<DescriptorImpl> desc;
        std::optional<OutputType> type;
    } cases[]{
        {"pkh", Pkh(ConstKey(0, 1)), OutputType::LEGACY},
        {"wpkh", Wpkh(ConstKey(0, 1)), OutputType::BECH32},
        {"wsh", Wsh(Pkh(ConstKey(0, 1))), OutputType::BECH32},
        {"tr", Tr(ConstKey(0, 1)), OutputType::BECH32M},
        {"rawtr", std::make_unique<RawTRDescriptor>(ConstKey(0, 1)), OutputType::BECH32M},
        {"sh(wpkh)", Sh(Wpkh(ConstKey(0, 1))), OutputType::P2SH_SEGWIT},
        {"sh(wsh)", Sh(Wsh(Pkh(ConstKey(0, 1)))), OutputType::P2SH_SEGWIT},
        {"sh(pkh)", Sh(Pkh(ConstKey(0, 1))), OutputType::LEGACY},
        {"addr(anchor)", std::make_unique<AddressDescriptor>(PayToAnchor()), std::nullopt},
        {"addr(p2tr)", std::make_unique<AddressDescriptor>(WitnessV1Taproot(XOnlyPubKey(key))), OutputType::BECH32M},
        {"raw(p2wsh)", std::make_unique<RawDescriptor>(p2wsh), OutputType::BECH32},
        {"raw(p2pk)", std::make_unique<RawDescriptor>(GetScriptForRawPubKey(key)), std::nullopt},
        {"pk", Pk(ConstKey(0, 1)), std::nullopt},
        {"combo", std::make_unique<ComboDescriptor>(ConstKey(0, 1)), std::nullopt},
        {"multi", Multi(1, ConstKeys({1})), std::nullopt},
        {"multi_a", MultiA(1, ConstKeys({1})), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.desc->GetOutputType(), c.type) << c.name;
}

// Expansion.

class MultiExpansion : public Descriptors
{
protected:
    // multi(1,A/0/*,B/0h/*): A derives publicly, B needs its private key.
    std::unique_ptr<DescriptorImpl> Make() const
    {
        // The two keys are treated differently on purpose: the first succeeds without secrets and
        // the second fails, which exposes what a partly finished expansion leaves behind.
        return Multi(1, List<PubkeyProvider>(Xpub(0, "1:m", {0}, DeriveType::UNHARDENED_RANGED), Xpub(1, "2:m", {0 | H}, DeriveType::UNHARDENED_RANGED)));
    }
    static CPubKey KeyA(uint32_t pos)
    {
        // Both steps are unhardened, so the public key alone is enough to compute the expected
        // child.
        CExtPubKey step, child;
        EXPECT_TRUE(Pub("1:m").Derive(step, 0) && step.Derive(child, pos));
        return child.pubkey;
    }
    static CExtKey PrvB(uint32_t pos)
    {
        // The first step is hardened and cannot be taken from a public key; hence the private
        // chain here.
        CExtKey step, child;
        EXPECT_TRUE(Prv("2:m").Derive(step, 0 | H) && step.Derive(child, pos));
        return child;
    }
};

TEST_F(MultiExpansion, FailureLeavesOutputsButKeepsCacheWrites)
{
    const auto desc = Make();
    // Both outputs start with content, so a failed call that clears or extends them is noticed.
    std::vector<CScript> scripts{CScript() << OP_TRUE};
    FlatSigningProvider out;
    out.scripts.emplace(CScriptID(scripts[0]), scripts[0]);
    DescriptorCache cache;
    // Key 0 derives, then key 1 fails for lack of its private key. The public key of key 0 must
    // not reach the output even though it was already computed.
    EXPECT_FALSE(desc->Expand(5, EMPTY_SIGNING_PROVIDER, scripts, out, &cache));
    ASSERT_EQ(scripts.size(), 1U);
    EXPECT_EQ(scripts[0], CScript() << OP_TRUE);
    EXPECT_EQ(out.scripts.size(), 1U);
    EXPECT_TRUE(out.pubkeys.empty());
    EXPECT_TRUE(out.origins.empty());

    CExtPubKey parent_a, expected_parent;
    ASSERT_TRUE(Pub("1:m").Derive(expected_parent, 0));
    // Cache entries are written while the keys are being derived and are not rolled back, so the
    // parent of key 0 is there and key 1 has none.
    ASSERT_TRUE(cache.GetCachedParentExtPubKey(0, parent_a));
    EXPECT_EQ(parent_a, expected_parent);
    CExtPubKey none;
    EXPECT_FALSE(cache.GetCachedParentExtPubKey(1, none));
}

TEST_F(MultiExpansion, CacheReplaysWithoutPrivateKeys)
{
    const auto desc = Make();
    FlatSigningProvider provider;
    AddRootKey(provider, "2:m");
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache cache;
    ASSERT_TRUE(desc->Expand(5, provider, scripts, out, &cache));

    const CPubKey a = KeyA(5);
    const CPubKey b = PrvB(5).key.GetPubKey();
    ASSERT_EQ(scripts.size(), 1U);
    EXPECT_EQ(scripts[0], GetScriptForMultisig(1, {a, b}));
    EXPECT_EQ(out.pubkeys.size(), 2U);
    EXPECT_EQ(out.pubkeys.at(a.GetID()), a);
    // Origins record the full path from the root, including the position that replaces the
    // wildcard.
    EXPECT_EQ(out.origins.at(a.GetID()).second.path, (KeyPath{0, 5}));
    EXPECT_EQ(out.origins.at(b.GetID()).second.path, (KeyPath{0 | H, 5}));
    // Expand uses the private root for the hardened step but does not hand out private keys; that
    // is the job of ExpandPrivate.
    EXPECT_TRUE(out.keys.empty());
    CExtPubKey entry;
    EXPECT_TRUE(cache.GetCachedParentExtPubKey(0, entry));
    EXPECT_TRUE(cache.GetCachedParentExtPubKey(1, entry));
    EXPECT_TRUE(cache.GetCachedLastHardenedExtPubKey(1, entry));

    std::vector<CScript> replayed;
    FlatSigningProvider replay_out;
    // No signing provider is passed, so a match shows that the cache replaces the hardened
    // derivation completely.
    ASSERT_TRUE(desc->ExpandFromCache(5, cache, replayed, replay_out));
    EXPECT_EQ(replayed, scripts);
    EXPECT_EQ(replay_out.pubkeys, out.pubkeys);
    EXPECT_EQ(replay_out.origins.size(), out.origins.size());
    for (const auto& [id, origin] : out.origins) {
        EXPECT_EQ(replay_out.origins.at(id).first, origin.first);
        EXPECT_EQ(replay_out.origins.at(id).second.path, origin.second.path);
    }
    // Another position of the unhardened range derives from the cached parents alone.
    ASSERT_TRUE(desc->ExpandFromCache(6, cache, replayed, replay_out));
    EXPECT_EQ(replayed[0], GetScriptForMultisig(1, {KeyA(6), PrvB(6).key.GetPubKey()}));
    // The previous success came from the cached parents and not from anything kept in the
    // descriptor: with an empty cache the same position fails.
    EXPECT_FALSE(desc->ExpandFromCache(6, DescriptorCache(), replayed, replay_out));
}

TEST_F(MultiExpansion, ExpandPrivateSkipsMissingKeys)
{
    const auto desc = Make();
    FlatSigningProvider provider;
    AddRootKey(provider, "2:m");
    FlatSigningProvider out;
    // There is no result to test. A key whose private root is missing is left out and the others
    // are still added, so only the child of "2:m" appears.
    desc->ExpandPrivate(5, provider, out);
    ASSERT_EQ(out.keys.size(), 1U);
    EXPECT_EQ(out.keys.begin()->second, PrvB(5).key);

    AddRootKey(provider, "1:m");
    // Results are added to the same provider: the key already present is not duplicated, and the
    // count goes from 1 to 2.
    desc->ExpandPrivate(5, provider, out);
    EXPECT_EQ(out.keys.size(), 2U);
}

TEST_F(Descriptors, NoScriptIsStillSuccess)
{
    std::vector<unsigned char> bytes(33, 0);
    bytes[0] = 0x02; // x = 0 is no point of the curve
    const CPubKey off_curve(bytes);
    ASSERT_FALSE(XOnlyPubKey(off_curve).IsFullyValid());
    // Success with no scripts is a separate outcome from failure, so callers must check for an
    // empty list before taking the first element. The old script has to be cleared in this case.
    for (const auto& desc : List<DescriptorImpl>(std::make_unique<RawTRDescriptor>(ConstKey(0, off_curve)), Tr(ConstKey(0, off_curve)))) {
        std::vector<CScript> scripts{CScript() << OP_TRUE};
        FlatSigningProvider out;
        EXPECT_TRUE(desc->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, out));
        EXPECT_TRUE(scripts.empty());
        EXPECT_TRUE(out.taproot_trees.empty());
    }
}

// Scripts.

TEST_F(Descriptors, KeyAndScriptHashLayouts)
{
    const CPubKey key = FixedKey(1).GetPubKey();
    const std::string id = Hex160(key.GetID());
    FlatSigningProvider out;
    EXPECT_EQ(Hex(ExpandAt(*Pkh(ConstKey(0, 1)), out)[0]), "76a914" + id + "88ac");
    EXPECT_EQ(Hex(ExpandAt(*Wpkh(ConstKey(0, 1)), out)[0]), "0014" + id);
    EXPECT_EQ(Hex(ExpandAt(*Pk(ConstKey(0, 1)), out)[0]), "21" + KeyHex(key) + "ac");
    EXPECT_EQ(Hex(ExpandAt(*Pk(ConstKey(0, 1, true, true), true), out)[0]), "20" + KeyHex(key, true) + "ac");
    // The forms above commit straight to a key, so there is no inner script to record.
    EXPECT_TRUE(out.scripts.empty());

    const CScript pkh = ExpandAt(*Pkh(ConstKey(0, 1)), out)[0];
    const uint160 pkh_id = Hash160(pkh);
    EXPECT_EQ(Hex(ExpandAt(*Sh(Pkh(ConstKey(0, 1))), out)[0]), "a914" + Hex160(pkh_id) + "87");
    // The hash in the output does not reveal the inner script, so a signer needs the recorded one
    // to spend.
    ASSERT_EQ(out.scripts.size(), 1U);
    EXPECT_EQ(out.scripts.begin()->first, CScriptID(pkh_id));
    EXPECT_EQ(out.scripts.begin()->second, pkh);

    // wsh(): the output commits to SHA-256, the script map still keys by HASH160.
    FlatSigningProvider wsh_out;
    // Computed separately from the descriptor code, with a single SHA-256 of the inner script. The
    // map key stays the 20-byte hash, so one lookup serves both kinds of wrapper.
    uint256 sha;
    CSHA256().Write(pkh.data(), pkh.size()).Finalize(sha.begin());
    EXPECT_EQ(Hex(ExpandAt(*Wsh(Pkh(ConstKey(0, 1))), wsh_out)[0]), "0020" + ToHexText(sha));
    ASSERT_EQ(wsh_out.scripts.size(), 1U);
    EXPECT_EQ(wsh_out.scripts.begin()->first, CScriptID(pkh_id));
}

TEST_F(Descriptors, ScriptMapKeepsTheFirstEntry)
{
    const CScript pkh = GetScriptForDestination(PKHash(FixedKey(1).GetPubKey()));
    const CScript earlier = CScript() << OP_TRUE;
    for (const auto& desc : List<DescriptorImpl>(Sh(Pkh(ConstKey(0, 1))), Wsh(Pkh(ConstKey(0, 1))))) {
        FlatSigningProvider out;
        // A deliberately wrong script under the right ID shows whether expansion overwrites. It
        // must not, and expanding twice must not add a second entry.
        out.scripts.emplace(CScriptID(pkh), earlier);
        ExpandAt(*desc, out);
        ExpandAt(*desc, out);
        ASSERT_EQ(out.scripts.size(), 1U);
        EXPECT_EQ(out.scripts.at(CScriptID(pkh)), earlier);
    }
}

TEST_F(Descriptors, ComboFormsByCompression)
{
    const CPubKey key = FixedKey(1).GetPubKey();
    const std::string id = Hex160(key.GetID());
    const CScript p2wpkh = GetScriptForDestination(WitnessV0KeyHash(key));
    FlatSigningProvider out;
    const auto scripts = ExpandAt(ComboDescriptor(ConstKey(0, 1)), out);
    // The order is fixed: pay-to-pubkey, pay-to-pubkey-hash, then the two witness forms, bare and
    // wrapped. Only the wrapped one needs an inner script in the map.
    ASSERT_EQ(scripts.size(), 4U);
    EXPECT_EQ(Hex(scripts[0]), "21" + KeyHex(key) + "ac");
    EXPECT_EQ(Hex(scripts[1]), "76a914" + id + "88ac");
    EXPECT_EQ(Hex(scripts[2]), "0014" + id);
    EXPECT_EQ(Hex(scripts[3]), "a914" + Hex160(Hash160(p2wpkh)) + "87");
    ASSERT_EQ(out.scripts.size(), 1U);
    EXPECT_EQ(out.scripts.at(CScriptID(p2wpkh)), p2wpkh);

    // Witness outputs require compressed keys, so an uncompressed one yields just the first two
    // forms. Its push is 41, for 65 bytes.
    const CPubKey uncompressed = FixedKey(1, false).GetPubKey();
    FlatSigningProvider none;
    const auto two = ExpandAt(ComboDescriptor(ConstKey(0, 1, false)), none);
    ASSERT_EQ(two.size(), 2U);
    EXPECT_EQ(Hex(two[0]), "41" + KeyHex(uncompressed) + "ac");
    EXPECT_EQ(Hex(two[1]), "76a914" + Hex160(uncompressed.GetID()) + "88ac");
    EXPECT_TRUE(none.scripts.empty());
}

TEST_F(Descriptors, MultisigKeyOrderAndNumbers)
{
    // One key for each prefix, so with the uncompressed 04 key the sorted order is settled by the
    // first byte: 02, 03, 04.
    const unsigned char even = FillWithPrefix(0x02);
    const unsigned char odd = FillWithPrefix(0x03);
    const CPubKey k02 = FixedKey(even).GetPubKey();
    const CPubKey k03 = FixedKey(odd).GetPubKey();
    const CPubKey k04 = FixedKey(1, false).GetPubKey();
    auto keys = [&] { return List<PubkeyProvider>(ConstKey(0, k04), ConstKey(1, k03), ConstKey(2, k02)); };
    FlatSigningProvider out;
    // 51 and 53 are the small-number opcodes for 1 and 3, and ae checks the signatures. The keys
    // are passed in the order 04, 03, 02, so this call must reverse them and the next one must
    // not.
    EXPECT_EQ(Hex(ExpandAt(*Multi(1, keys(), true), out)[0]), "5121" + KeyHex(k02) + "21" + KeyHex(k03) + "41" + KeyHex(k04) + "53ae");
    EXPECT_EQ(Hex(ExpandAt(*Multi(1, keys()), out)[0]), "5141" + KeyHex(k04) + "21" + KeyHex(k03) + "21" + KeyHex(k02) + "53ae");

    Keys seventeen;
    std::string pushes;
    for (unsigned char fill = 1; fill <= 17; ++fill) {
        seventeen.push_back(ConstKey(fill - 1, fill));
        pushes += "21" + KeyHex(FixedKey(fill).GetPubKey());
    }
    // Small-number opcodes end at 16. For 17 both the threshold and the key count turn into a
    // one-byte push, 01 11.
    EXPECT_EQ(Hex(ExpandAt(*Multi(17, std::move(seventeen)), out)[0]), "0111" + pushes + "0111ae");
}

TEST_F(Descriptors, MultiALayoutAndXOrder)
{
    const CPubKey key = FixedKey(1).GetPubKey();
    FlatSigningProvider out;
    // The first key is checked with ac and later ones with ba, which adds to a running count. 51
    // 9c then demands that the count equals 1 exactly.
    EXPECT_EQ(Hex(ExpandAt(*MultiA(1, ConstKeys({1})), out)[0]), "20" + KeyHex(key, true) + "ac519c");

    // Keys differing only in parity have the same x: the sort treats them as equal.
    std::vector<unsigned char> flipped(key.begin(), key.end());
    // Flipping the lowest bit of the prefix turns 02 into 03 or back, which gives the other point
    // with the same x coordinate.
    flipped[0] ^= 0x01;
    const CPubKey twin(flipped);
    const CPubKey other = FixedKey(2).GetPubKey();
    const std::string x = KeyHex(key, true);
    const std::string y = KeyHex(other, true);
    // Comparing hex strings gives the same order as comparing the bytes. The equal pair cannot be
    // told apart in the script, because only x is pushed.
    const std::string sorted = x < y ? "20" + x + "ac20" + x + "ba20" + y + "ba" : "20" + y + "ac20" + x + "ba20" + x + "ba";
    const auto make = [&](const CPubKey& a, const CPubKey& b, const CPubKey& c) {
        return MultiA(2, List<PubkeyProvider>(ConstKey(0, a), ConstKey(1, b), ConstKey(2, c)), true);
    };
    EXPECT_EQ(Hex(ExpandAt(*make(other, twin, key), out)[0]), sorted + "529c");
    EXPECT_EQ(Hex(ExpandAt(*make(key, other, twin), out)[0]), sorted + "529c");
    // Without sorting the keys stay as given, so the larger x may come first.
    EXPECT_EQ(Hex(ExpandAt(*MultiA(2, List<PubkeyProvider>(ConstKey(0, other), ConstKey(1, key))), out)[0]), "20" + y + "ac20" + x + "ba529c");
}

TEST_F(Descriptors, TaprootKeyPathAndTreeStore)
{
    const CPubKey key = FixedKey(1).GetPubKey();
    // The null argument means no script tree: the tweak commits to the internal key alone.
    const auto tweaked = XOnlyPubKey(key).CreateTapTweak(nullptr);
    ASSERT_TRUE(tweaked);
    const XOnlyPubKey output = tweaked->first;

    FlatSigningProvider out;
    // Unlike the script map, where the first entry stays, a tree under the same output key is
    // replaced. Without that the empty builder would survive and have no output key to compare.
    out.taproot_trees.emplace(output, TaprootBuilder()); // a stale entry, to be replaced
    const auto scripts = ExpandAt(*Tr(ConstKey(0, 1)), out);
    ASSERT_EQ(scripts.size(), 1U);
    EXPECT_EQ(Hex(scripts[0]), "5120" + ToHexText(output));
    ASSERT_EQ(out.taproot_trees.size(), 1U);
    EXPECT_EQ(out.taproot_trees.at(output).GetOutputKey(), WitnessV1Taproot(output));

    // With leaves the builder keeps the leaf scripts under version 0xc0.
    FlatSigningProvider with_leaves;
    const auto tree = Tr(ConstKey(0, 1), List<DescriptorImpl>(Pk(ConstKey(1, 2, true, true), true), Pk(ConstKey(2, 3, true, true), true)), {1, 1});
    const auto leaf_scripts = ExpandAt(*tree, with_leaves);
    ASSERT_EQ(leaf_scripts.size(), 1U);
    const TaprootBuilder& builder = with_leaves.taproot_trees.begin()->second;
    EXPECT_EQ(Hex(leaf_scripts[0]), "5120" + ToHexText(builder.GetOutputKey()));
    const auto leaves = builder.GetLeafTuples();
    ASSERT_EQ(leaves.size(), 2U);
    // The tuple holds depth, leaf version and script, in that order.
    EXPECT_EQ(std::get<1>(leaves[0]), TAPROOT_LEAF_TAPSCRIPT);
}

TEST_F(Descriptors, IncompleteTreeMakesNoScript)
{
    FlatSigningProvider out;
    // A single leaf at depth 1 lacks its sibling, so the tree cannot be closed and no output key
    // exists. As with an invalid key, Expand reports success with no scripts, and no tree is
    // stored.
    const auto desc = Tr(ConstKey(0, 1), List<DescriptorImpl>(Pk(ConstKey(1, 2, true, true), true)), {1});
    std::vector<CScript> scripts{CScript() << OP_TRUE};
    EXPECT_TRUE(desc->Expand(0, EMPTY_SIGNING_PROVIDER, scripts, out));
    EXPECT_TRUE(scripts.empty());
    EXPECT_TRUE(out.taproot_trees.empty());
}

// Text.

TEST_F(Descriptors, TextForms)
{
    const std::string k1 = KeyHex(FixedKey(1).GetPubKey());
    const std::string k2 = KeyHex(FixedKey(2).GetPubKey());
    const std::string k3 = KeyHex(FixedKey(3).GetPubKey());
    // The sortedmulti rows list their keys out of order on purpose: the text must repeat the order
    // given, even though the script sorts them.
    const struct {
        std::unique_ptr<DescriptorImpl> desc;
        std::string payload;
    } cases[]{
        {Multi(1, ConstKeys({1})), "multi(1," + k1 + ")"},
        {Multi(2, ConstKeys({3, 1, 2}), true), "sortedmulti(2," + k3 + "," + k1 + "," + k2 + ")"},
        {MultiA(1, ConstKeys({2, 1}), true), "sortedmulti_a(1," + k2 + "," + k1 + ")"},
        {Tr(ConstKey(0, 1)), "tr(" + k1 + ")"},
        {Sh(Wsh(Pkh(ConstKey(0, 1)))), "sh(wsh(pkh(" + k1 + ")))"},
        {std::make_unique<ComboDescriptor>(ConstKey(0, 1)), "combo(" + k1 + ")"},
        {std::make_unique<RawTRDescriptor>(ConstKey(0, 1)), "rawtr(" + k1 + ")"},
        {std::make_unique<RawDescriptor>(CScript() << OP_TRUE << OP_DROP), "raw(5175)"},
        {std::make_unique<AddressDescriptor>(PKHash(uint160())), "addr(" + EncodeDestination(PKHash(uint160())) + ")"},
    };
    for (const auto& c : cases) {
        const std::string text = c.desc->ToString();
        EXPECT_EQ(text, c.payload + "#" + ComputeDescriptorChecksum(c.payload));
        // The compatible form differs only in how hardened steps are marked. None of these
        // descriptors has one, so both texts are equal, checksum included.
        EXPECT_EQ(c.desc->ToString(true), text);
    }
}

TEST_F(Descriptors, TreeBracesFollowDepths)
{
    // A depth greater than the current level opens braces, and two finished siblings close one.
    // For 1, 2, 2 leaf A sits at the first level, then B and C share a deeper pair: {A,{B,C}}.
    const struct {
        std::vector<int> depths;
        const char* shape;
    } cases[]{
        {{0}, "A"},
        {{1, 1}, "{A,B}"},
        {{1, 2, 2}, "{A,{B,C}}"},
        {{2, 2, 1}, "{{A,B},C}"},
        {{2, 2, 2, 2}, "{{A,B},{C,D}}"},
    };
    const std::string internal = KeyHex(FixedKey(9).GetPubKey());
    for (const auto& c : cases) {
        Subs leaves;
        std::string expected = c.shape;
        for (size_t i = 0; i < c.depths.size(); ++i) {
            leaves.push_back(Pk(ConstKey(static_cast<uint32_t>(i + 1), static_cast<unsigned char>(i + 1), true, true), true));
            const std::string letter(1, static_cast<char>('A' + i));
            // The inserted text has only lower-case letters, so the search for the next upper-case
            // placeholder cannot hit a key that is already in place.
            expected.replace(expected.find(letter), 1, "pk(" + KeyHex(FixedKey(static_cast<unsigned char>(i + 1)).GetPubKey(), true) + ")");
        }
        const auto desc = Tr(ConstKey(0, 9), std::move(leaves), c.depths);
        EXPECT_EQ(Payload(desc->ToString()), "tr(" + internal + "," + expected + ")") << c.shape;
    }
}

TEST_F(Descriptors, HardenedMarkersAndIdentifier)
{
    // Has a hardened step, a plain one and a hardened wildcard, so the marker is tested in the
    // middle of the path and at its end.
    const auto with_h = Pkh(Xpub(0, "1:m", {44 | H, 0}, DeriveType::HARDENED_RANGED));
    const auto with_apostrophe = Pkh(Xpub(0, "1:m", {44 | H, 0}, DeriveType::HARDENED_RANGED, true));
    const std::string xpub = EncodeExtPubKey(Pub("1:m"));
    EXPECT_EQ(Payload(with_h->ToString()), "pkh(" + xpub + "/44h/0/*h)");
    EXPECT_EQ(Payload(with_h->ToString(true)), "pkh(" + xpub + "/44'/0/*')");
    EXPECT_EQ(with_h->ToString(true), with_apostrophe->ToString());
    // The identifier is taken from the apostrophe form, so the two spellings of one descriptor
    // share it. Hashing the plain text would give two identifiers; changing the path, as below,
    // must still change it.
    EXPECT_EQ(DescriptorID(*with_h), DescriptorID(*with_apostrophe));
    EXPECT_NE(DescriptorID(*with_h), DescriptorID(*Pkh(Xpub(0, "1:m", {44 | H, 1}, DeriveType::HARDENED_RANGED))));
}

TEST_F(Descriptors, IdentifierIsSingleShaOfCompatText)
{
    // printf 'raw(deadbeef)#89f8spxm' | sha256sum
    const std::vector<unsigned char> bytes = HexBytes("deadbeef");
    CScript script;
    // The bytes are inserted directly. Streaming them with << would put a push opcode in front and
    // change the text.
    script.insert(script.end(), bytes.begin(), bytes.end());
    const RawDescriptor deadbeef(script);
    ASSERT_EQ(deadbeef.ToString(true), "raw(deadbeef)#89f8spxm");
    // The expected digest is in the byte order that sha256sum prints, not reversed.
    EXPECT_EQ(ToHexText(DescriptorID(deadbeef)), "387ee73ca8b2b7f3550b2e4ee323045e80d8d582e8dcf979634ec66b80f87883");
}

TEST_F(Descriptors, PrivateText)
{
    const auto desc = Multi(2, ConstKeys({1, 2, 3}));
    FlatSigningProvider second;
    second.keys.emplace(FixedKey(2).GetPubKey().GetID(), FixedKey(2));
    std::string out;
    // One known private key is enough for success: it is shown as a secret, while the others stay
    // public. Keys without a match are not an error.
    EXPECT_TRUE(desc->ToPrivateString(second, out));
    const std::string k1 = KeyHex(FixedKey(1).GetPubKey());
    const std::string k3 = KeyHex(FixedKey(3).GetPubKey());
    EXPECT_EQ(out, AppendDescriptorChecksum("multi(2," + k1 + "," + EncodeSecret(FixedKey(2)) + "," + k3 + ")"));

    // With no private key at all the call returns false but still fills the output with the public
    // text. A caller must go by the result to know whether secrets are inside.
    EXPECT_FALSE(desc->ToPrivateString(EMPTY_SIGNING_PROVIDER, out));
    EXPECT_EQ(out, desc->ToString());

    // A private key in a nested node or a tree leaf counts as well.
    const auto leaf_key = Tr(ConstKey(0, 1), List<DescriptorImpl>(Pk(ConstKey(1, 2, true, true), true)), {0});
    EXPECT_TRUE(leaf_key->ToPrivateString(second, out));
    EXPECT_NE(out.find(EncodeSecret(FixedKey(2))), std::string::npos);
    EXPECT_TRUE(Sh(Wsh(Pkh(ConstKey(0, 2))))->ToPrivateString(second, out));

    FlatSigningProvider all = second;
    all.keys.emplace(FixedKey(1).GetPubKey().GetID(), FixedKey(1));
    for (const auto& keyless : List<DescriptorImpl>(std::make_unique<RawDescriptor>(CScript() << OP_TRUE), std::make_unique<AddressDescriptor>(PKHash(FixedKey(1).GetPubKey())))) {
        std::string untouched = "untouched";
        // Nodes without key expressions return false before writing, so here the old content
        // stays, unlike in the multisig case above.
        EXPECT_FALSE(keyless->ToPrivateString(all, untouched));
        EXPECT_EQ(untouched, "untouched");
    }
}

TEST_F(Descriptors, NormalizedText)
{
    const auto desc = Multi(1, List<PubkeyProvider>(ConstKey(0, 1), Xpub(1, "1:m", {0 | H}, DeriveType::UNHARDENED_RANGED)));
    std::string out;
    // The constant key is no obstacle, but the hardened step of the second key needs either its
    // private root or a cache.
    EXPECT_FALSE(desc->ToNormalizedString(EMPTY_SIGNING_PROVIDER, out));

    FlatSigningProvider root;
    AddRootKey(root, "1:m");
    ASSERT_TRUE(desc->ToNormalizedString(root, out));
    CExtKey last_hardened;
    ASSERT_TRUE(Prv("1:m").Derive(last_hardened, 0 | H));
    // A fingerprint is the first four bytes of the root key's ID.
    const std::string fingerprint = ToHexText(std::span{Pub("1:m").pubkey.GetID().begin(), 4});
    // The path is split at the last hardened step: what leads up to it goes into the origin
    // brackets, and the public key reached there is followed by the unhardened rest. From then on
    // the text can be expanded without secrets.
    const std::string expected = "multi(1," + KeyHex(FixedKey(1).GetPubKey()) + ",[" + fingerprint + "/0h]" + EncodeExtPubKey(last_hardened.Neuter()) + "/*)";
    EXPECT_EQ(out, AppendDescriptorChecksum(expected));

    // The cache's last hardened key serves without the private key.
    DescriptorCache cache;
    std::vector<CScript> scripts;
    FlatSigningProvider expanded;
    // This expansion has the root key, so it leaves the last hardened key in the cache for the
    // call below.
    ASSERT_TRUE(desc->Expand(0, root, scripts, expanded, &cache));
    std::string from_cache;
    ASSERT_TRUE(desc->ToNormalizedString(EMPTY_SIGNING_PROVIDER, from_cache, &cache));
    EXPECT_EQ(from_cache, out);
}

// Keys, warnings, copies.

TEST_F(Descriptors, PubKeysFromEveryLevelOnce)
{
    // Key 1 is both the internal key and a multi_a member, and "1:m" is used with two different
    // paths. Each must be reported once, and extended keys are reported as the root, without the
    // path.
    const auto desc = Tr(ConstKey(0, 1),
                         List<DescriptorImpl>(Pk(ConstKey(1, 2, true, true), true),
                                              MultiA(1, List<PubkeyProvider>(ConstKey(2, 1), Xpub(3, "1:m", {0}, DeriveType::UNHARDENED_RANGED), Xpub(4, "1:m", {1}, DeriveType::NON_RANGED))),
                                              Pk(Xpub(5, "2:m", {}, DeriveType::UNHARDENED_RANGED), true)),
                         {1, 2, 2});
    std::set<CPubKey> pubkeys;
    std::set<CExtPubKey> ext_pubs;
    desc->GetPubKeys(pubkeys, ext_pubs);
    EXPECT_EQ(pubkeys, (std::set<CPubKey>{FixedKey(1).GetPubKey(), FixedKey(2).GetPubKey()}));
    EXPECT_EQ(ext_pubs, (std::set<CExtPubKey>{Pub("1:m"), Pub("2:m")}));

    // Cleared first because GetPubKeys adds to the sets it is given.
    pubkeys.clear();
    ext_pubs.clear();
    Sh(Wsh(Multi(1, List<PubkeyProvider>(ConstKey(0, 3), Xpub(1, "3:m", {}, DeriveType::NON_RANGED)))))->GetPubKeys(pubkeys, ext_pubs);
    EXPECT_EQ(pubkeys, (std::set<CPubKey>{FixedKey(3).GetPubKey()}));
    EXPECT_EQ(ext_pubs, (std::set<CExtPubKey>{Pub("3:m")}));
}

TEST_F(Descriptors, WarningsOwnBeforeSubDescriptors)
{
    const auto desc = Tr(ConstKey(0, 1),
                         List<DescriptorImpl>(std::make_unique<WarnedDescriptor>(std::vector<std::string>{"a", "b"}),
                                              std::make_unique<WarnedDescriptor>(std::vector<std::string>{"outer"}, std::make_unique<WarnedDescriptor>(std::vector<std::string>{"inner"}))),
                         {1, 1});
    // The walk goes depth first: a node reports its own warnings, then those of its
    // sub-descriptors from left to right, so "outer" precedes "inner".
    EXPECT_EQ(desc->Warnings(), (std::vector<std::string>{"a", "b", "outer", "inner"}));
    EXPECT_TRUE(Sh(Pkh(ConstKey(0, 1)))->Warnings().empty());
}

TEST_F(Descriptors, KeyCountsCoverEveryLevel)
{
    const auto tr = Tr(ConstKey(0, 1), List<DescriptorImpl>(Pk(ConstKey(1, 2, true, true), true), Pk(ConstKey(2, 3, true, true), true)), {1, 1});
    // This is the highest key index, not a count: indices 0, 1 and 2 give 2, whereas three keys
    // give a count of 3. A maximum of 0 can therefore mean either one key or none, as the raw
    // descriptor below shows.
    EXPECT_EQ(tr->GetMaxKeyExpr(), 2U);
    EXPECT_EQ(tr->GetKeyCount(), 3U);
    const auto nested = Sh(Wsh(Multi(1, ConstKeys({1, 2, 3, 4}))));
    EXPECT_EQ(nested->GetMaxKeyExpr(), 3U);
    EXPECT_EQ(nested->GetKeyCount(), 4U);
    EXPECT_EQ(RawDescriptor(CScript() << OP_TRUE).GetMaxKeyExpr(), 0U);
    EXPECT_EQ(RawDescriptor(CScript() << OP_TRUE).GetKeyCount(), 0U);

    // A musig() counts its participants and itself; the index is the expression's own.
    auto musig = std::make_unique<MuSigPubkeyProvider>(7, List<PubkeyProvider>(ConstKey(0, 1), ConstKey(1, 2)), KeyPath{}, DeriveType::NON_RANGED);
    const auto with_musig = Tr(std::move(musig));
    // Two participants and the combined key make 3, while the highest index is the 7 given to the
    // expression itself.
    EXPECT_EQ(with_musig->GetKeyCount(), 3U);
    EXPECT_EQ(with_musig->GetMaxKeyExpr(), 7U);
}

TEST_F(Descriptors, CloneIsDeepAndOutlivesTheOriginal)
{
    auto original = Sh(Wsh(Multi(1, List<PubkeyProvider>(ConstKey(0, 1), Xpub(1, "1:m", {0}, DeriveType::UNHARDENED_RANGED)), true)));
    const std::string text = original->ToString();
    FlatSigningProvider original_out;
    const auto original_scripts = ExpandAt(*original, original_out, 3);
    auto copy = original->Clone();
    // The original is destroyed before the copy is used, so a shared node or key provider would be
    // found out here.
    original.reset();
    EXPECT_EQ(copy->ToString(), text);
    FlatSigningProvider out;
    EXPECT_EQ(ExpandAt(*copy, out, 3), original_scripts);

    auto tree = Tr(ConstKey(0, 1), List<DescriptorImpl>(Pk(ConstKey(1, 2, true, true), true), std::make_unique<WarnedDescriptor>(std::vector<std::string>{"w"})), {1, 1});
    const std::string tree_text = tree->ToString();
    auto tree_copy = tree->Clone();
    tree.reset();
    EXPECT_EQ(tree_copy->ToString(), tree_text);
    EXPECT_EQ(tree_copy->Warnings(), std::vector<std::string>{"w"});
    // The depths are kept apart from the leaves and have to be copied with them; without them the
    // copy could not rebuild its tree.
    EXPECT_EQ(static_cast<const TRDescriptor&>(*tree_copy).Depths(), (std::vector<int>{1, 1}));

    // Covers node types that the two trees above do not use, by comparing text and script size
    // with the original.
    for (const auto& desc : List<DescriptorImpl>(MultiA(1, ConstKeys({1}), true), Pk(ConstKey(0, 1, true, true), true), std::make_unique<ComboDescriptor>(ConstKey(0, 1)),
                                          std::make_unique<RawTRDescriptor>(ConstKey(0, 1)), Wpkh(ConstKey(0, 1)), std::make_unique<AddressDescriptor>(PKHash(uint160())),
                                          std::make_unique<RawDescriptor>(CScript() << OP_TRUE))) {
        EXPECT_EQ(desc->Clone()->ToString(), desc->ToString());
        EXPECT_EQ(desc->Clone()->ScriptSize(), desc->ScriptSize());
    }
}

} // namespace

namespace {

TEST_F(Descriptors, APrivateKeyPathCacheGivesTheKeysOfTheUncachedExpansionAtEveryPosition)
{
    CExtKey master;
    // Fixed seeds keep the keys, and so any failure, the same in every run.
    master.SetSeed(std::vector<std::byte>(32, std::byte{0x5a}));
    CExtKey other;
    other.SetSeed(std::vector<std::byte>(32, std::byte{0x5b}));
    const std::string xprv{EncodeExtKey(master)};
    const std::string xprv2{EncodeExtKey(other)};
    // Every shape of extended key expression: hardened path then a wildcard, a hardened wildcard,
    // no wildcard, two roots under an origin, taproot, and a key beside a fixed one.
    const std::vector<std::string> texts{
        "wpkh(" + xprv + "/84h/1h/0h/0/*)",
        "wpkh(" + xprv + "/0h/*h)",
        "pkh(" + xprv + "/1/2)",
        "sh(multi(1," + xprv + "/0/*,[01020304/7h]" + xprv2 + "/1h/*))",
        "tr(" + xprv + "/86h/1h/0h/1/*)",
        "wsh(multi(1," + xprv + "/3/*," + xprv + "/4/*))",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        FlatSigningProvider keys;
        std::string error;
        // Parsing also places the private keys found in the text into the provider, which both
        // expansions below then use.
        auto parsed{ParseDescriptor(text, keys, error)};
        ASSERT_EQ(parsed.size(), 1U) << error;
        // One cache serves all five positions of a descriptor: position 0 meets it empty and the
        // later ones may reuse what it holds. It is created anew for the next text, so nothing
        // carries over between descriptors.
        PrivateKeyPathCache paths;
        for (int pos = 0; pos < 5; ++pos) {
            FlatSigningProvider plain;
            // The reference result, derived in full from the root at this position.
            parsed[0]->ExpandPrivate(pos, keys, plain);
            FlatSigningProvider cached;
            parsed[0]->ExpandPrivate(pos, keys, cached, paths);
            // Two empty maps would also compare equal, so an expansion that produced no keys must
            // not pass.
            ASSERT_FALSE(plain.keys.empty());
            EXPECT_EQ(cached.keys, plain.keys) << "position " << pos;
        }
        // A provider without the root keys gets nothing from an empty cache.
        PrivateKeyPathCache empty;
        FlatSigningProvider none;
        // With no root key and nothing cached there is no source to derive from. The call must
        // leave the output empty and not fail.
        parsed[0]->ExpandPrivate(0, FlatSigningProvider{}, none, empty);
        EXPECT_TRUE(none.keys.empty());
    }
}

} // namespace
