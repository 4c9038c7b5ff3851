/*
 * Tests the providers that answer lookups by id for scripts, keys, origins, taproot data and
 * MuSig2 nonces. The first test runs thirteen operations against eight providers and compares each
 * answer with a table, with one FullProvider as the source of ids and expected values. The later
 * tests take up single rules: which provider or key parity wins, what a merge moves, which scripts
 * are stored, and how a destination leads to a key. Nonces live in a store outside the provider,
 * reached by pointer, so tests that share a store must reset it between steps.
 */
#include <addresstype.h>
#include <key.h>
#include <musig.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <support/lockedpool.h>
#include <test/script/signing_test_util.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The size serves as a tag: scripts of different sizes differ in content and so in CScriptID,
// which lets a test tell which one came back.
CScript ScriptOfSize(size_t size)
{
    CScript script;
    script.assign(size, OP_NOP);
    return script;
}

/** A flat provider that answers every one of the thirteen operations, over a store of its own. */
struct FullProvider {
    // Member order matters, since each initializer reads members above it: pubkey needs key, keyid
    // needs pubkey, and output_key needs tree.
    CKey key{FixedKey(0x11)};
    CPubKey pubkey{key.GetPubKey()};
    CKeyID keyid{pubkey.GetID()};
    CScript script{ScriptOfSize(5)};
    CScriptID scriptid{script};
    KeyOrigin origin{{0xde, 0xad, 0xbe, 0xef}, {0x80000000u, 1}};
    CPubKey aggregate{FixedKey(0x22).GetPubKey()};
    TaprootBuilder tree{TwoLeafTree(key)};
    XOnlyPubKey output_key{tree.GetOutputKey()};
    MuSig2SessionStore store;
    FlatSigningProvider flat;

    FullProvider()
    {
        flat.scripts[scriptid] = script;
        flat.pubkeys[keyid] = pubkey;
        flat.keys[keyid] = key;
        flat.origins[keyid] = {pubkey, origin};
        flat.taproot_trees[output_key] = tree;
        // The aggregate is just another fixed key, not one computed from these participants. That
        // is enough here, because the matrix only asks whether the list is empty.
        flat.musig2_participants[aggregate] = {pubkey, FixedKey(0x33).GetPubKey()};
        // This is a plain pointer into this object, so a copied FullProvider would still use the
        // store of the one it was copied from.
        flat.musig2_nonces = &store;
    }
};

// The order must match both the providers array and every expected array below. COLUMNS comes
// last, so its value is the number of kinds, 8.
enum Column { BARE, EMPTY, FLAT, FILLABLE, HIDE_KEYS, HIDE_ORIGINS, MULTI, MULTI_NONE, COLUMNS };

struct OperationRow {
    std::string name;
    /** Whether the provider answered: true, a non-empty result, a kept nonce, or an erased session. */
    std::function<bool(const SigningProvider&, FullProvider&)> answers;
    std::array<bool, COLUMNS> expected;
};

} // namespace

TEST(SigningProvider, ThirteenOperationMatrixAcrossProviderKinds)
{
    // The base class itself can be created and answers no to every operation, so a derived
    // provider overrides only what it supports.
    const SigningProvider bare;
    FullProvider full;
    FillableSigningProvider fillable;
    fillable.AddKey(full.key);
    fillable.AddCScript(full.script);
    // The first flag withholds private keys, the second origins. Hiding origins also withholds the
    // participants of a given aggregate, though the list of all aggregates still passes.
    const HidingSigningProvider hide_keys{&full.flat, true, false};
    const HidingSigningProvider hide_origins{&full.flat, false, true};
    MultiSigningProvider multi;
    // The copy inside still points at full.store, yet the MuSig2 rows expect no from this column:
    // the multi provider doesn't pass those operations on.
    multi.AppendProvider(std::make_unique<FlatSigningProvider>(full.flat));
    const MultiSigningProvider multi_none;
    const std::array<const SigningProvider*, COLUMNS> providers{&bare, &EMPTY_SIGNING_PROVIDER, &full.flat, &fillable,
                                                                &hide_keys, &hide_origins, &multi, &multi_none};

    const uint256 session{uint256{std::vector<unsigned char>(32, 0x5a)}};
    // The Have and Get forms need not agree. The flat provider finds the script through GetCScript
    // but says no to HaveCScript, and the hiding and multi providers say no to both Have forms
    // even where Get succeeds.
    const std::vector<OperationRow> rows{
        {"GetCScript", [](const SigningProvider& p, FullProvider& f) {
             CScript out{ScriptOfSize(1)};
             const bool found{p.GetCScript(f.scriptid, out)};
             EXPECT_EQ(out, found ? f.script : ScriptOfSize(1)) << "output written only on true";
             return found; }, {0, 0, 1, 1, 1, 1, 1, 0}},
        {"HaveCScript", [](const SigningProvider& p, FullProvider& f) { return p.HaveCScript(f.scriptid); }, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"GetPubKey", [](const SigningProvider& p, FullProvider& f) {
             CPubKey out;
             const bool found{p.GetPubKey(f.keyid, out)};
             EXPECT_EQ(out.IsValid(), found);
             if (found) {
                 EXPECT_EQ(out, f.pubkey);
             }
             return found; }, {0, 0, 1, 1, 1, 1, 1, 0}},
        {"GetKey", [](const SigningProvider& p, FullProvider& f) {
             CKey out;
             const bool found{p.GetKey(f.keyid, out)};
             EXPECT_EQ(out.IsValid(), found);
             return found; }, {0, 0, 1, 1, 0, 1, 1, 0}},
        {"HaveKey", [](const SigningProvider& p, FullProvider& f) { return p.HaveKey(f.keyid); }, {0, 0, 1, 1, 0, 0, 0, 0}},
        {"GetKeyOrigin", [](const SigningProvider& p, FullProvider& f) {
             // A recognizable starting origin, so that a write on a failed lookup would show.
             KeyOrigin out{{1, 2, 3, 4}, {7}};
             const bool found{p.GetKeyOrigin(f.keyid, out)};
             EXPECT_EQ(out, found ? f.origin : KeyOrigin({{1, 2, 3, 4}, {7}}));
             return found; }, {0, 0, 1, 0, 1, 0, 1, 0}},
        {"GetTaprootSpendData", [](const SigningProvider& p, FullProvider& f) {
             TaprootSpendInfo out;
             const bool found{p.GetTaprootSpendData(f.output_key, out)};
             // The two leaves hold different scripts, 0x51 and 0x52, so they make two entries; an
             // untouched output has none.
             EXPECT_EQ(out.scripts.size(), found ? 2U : 0U);
             return found; }, {0, 0, 1, 0, 1, 1, 1, 0}},
        {"GetTaprootBuilder", [](const SigningProvider& p, FullProvider& f) {
             TaprootBuilder out;
             const bool found{p.GetTaprootBuilder(f.output_key, out)};
             // The output key commits to the internal key and both leaves, so equal keys show that
             // the whole tree came back.
             EXPECT_EQ(out.IsComplete() && out.GetOutputKey() == f.tree.GetOutputKey(), found);
             return found; }, {0, 0, 1, 0, 1, 1, 1, 0}},
        {"GetMuSig2ParticipantPubkeys", [](const SigningProvider& p, FullProvider& f) { return !p.GetMuSig2ParticipantPubkeys(f.aggregate).empty(); },
         {0, 0, 1, 0, 1, 0, 0, 0}},
        {"GetAllMuSig2ParticipantPubkeys", [](const SigningProvider& p, FullProvider&) { return !p.GetAllMuSig2ParticipantPubkeys().empty(); },
         {0, 0, 1, 0, 1, 1, 0, 0}},
        {"SetMuSig2SecNonce", [&](const SigningProvider& p, FullProvider& f) {
             // Clears what an earlier column kept. Without this, the nonce stored by FLAT would
             // make HIDE_KEYS fail, since a session id accepts one nonce only.
             f.store.erase(session);
             const bool kept{p.SetMuSig2SecNonce(session, MuSig2SecNonce{})};
             EXPECT_EQ(f.store.contains(session), kept);
             return kept; }, {0, 0, 1, 0, 1, 1, 0, 0}},
        {"GetMuSig2SecNonce", [&](const SigningProvider& p, FullProvider& f) {
             // Puts a nonce in place for every column, even after a delete; try_emplace leaves an
             // existing one alone.
             f.store.try_emplace(session);
             const auto nonce{p.GetMuSig2SecNonce(session)};
             if (nonce) {
                 // Comparing addresses shows that the caller gets a reference to the stored nonce
                 // and not a copy.
                 EXPECT_EQ(&nonce->get(), &f.store.at(session));
             }
             return nonce.has_value(); }, {0, 0, 1, 0, 1, 1, 0, 0}},
        {"DeleteMuSig2Session", [&](const SigningProvider& p, FullProvider& f) {
             f.store.try_emplace(session);
             p.DeleteMuSig2Session(session);
             // The delete returns nothing, so the answer is read from the store itself.
             return !f.store.contains(session); }, {0, 0, 1, 0, 1, 1, 0, 0}},
    };
    ASSERT_EQ(rows.size(), 13U);
    for (const auto& row : rows) {
        for (size_t column = 0; column < COLUMNS; ++column) {
            EXPECT_EQ(row.answers(*providers[column], full), row.expected[column]) << row.name << " column " << column;
        }
    }
}

TEST(SigningProvider, FillablePubKeyFollowsTheKeyFlag)
{
    for (const bool compressed : {true, false}) {
        FillableSigningProvider provider;
        const CKey key{FixedKey(0x44, compressed)};
        provider.AddKey(key);
        CPubKey pubkey;
        // The id is a hash of the serialized key, so the compressed and uncompressed forms of one
        // secret have different ids and the lookup must use the matching form.
        ASSERT_TRUE(provider.GetPubKey(key.GetPubKey().GetID(), pubkey));
        EXPECT_EQ(pubkey.size(), compressed ? 33U : 65U);
    }
}

TEST(SigningProvider, MultiTakesTheFirstProviderThatAnswers)
{
    const CScript first{ScriptOfSize(3)};
    const CScriptID id{first};
    // The second provider stores a script under an id that isn't its hash. The lookup doesn't
    // check this, and so the size of the result, 3 or 4, tells which provider answered.
    auto a = std::make_unique<FlatSigningProvider>();
    auto b = std::make_unique<FlatSigningProvider>();
    b->scripts[id] = ScriptOfSize(4); // both know the id: the first must win
    a->scripts[id] = first;
    const CKey key{FixedKey(0x12)};
    b->keys[key.GetPubKey().GetID()] = key; // only the second knows the key
    MultiSigningProvider multi;
    multi.AppendProvider(std::move(a));
    multi.AppendProvider(std::move(b));
    CScript out;
    ASSERT_TRUE(multi.GetCScript(id, out));
    EXPECT_EQ(out, first);
    CKey found;
    EXPECT_TRUE(multi.GetKey(key.GetPubKey().GetID(), found));
    EXPECT_EQ(found, key);
}

TEST(SigningProvider, XOnlyLookupsTryTheEvenKeyFirst)
{
    const XOnlyPubKey xonly{FixedKey(0x13).GetPubKey()};
    // An x-only key carries no parity, so two full keys can stand for it, each with its own id.
    // Index 0 is the even one, index 1 the odd one.
    const std::vector<CPubKey> candidates{xonly.CandidatePubKeys()};
    ASSERT_EQ(candidates.size(), 2U);
    // These secrets don't belong to the candidates. They are only distinct markers that show which
    // id was looked up.
    const CKey even_key{FixedKey(0x14)};
    const CKey odd_key{FixedKey(0x15)};
    const KeyOrigin even_origin{{1, 1, 1, 1}, {1}};
    const KeyOrigin odd_origin{{2, 2, 2, 2}, {2}};

    FlatSigningProvider both;
    for (size_t i = 0; i < 2; ++i) {
        both.pubkeys[candidates[i].GetID()] = candidates[i];
        both.keys[candidates[i].GetID()] = i == 0 ? even_key : odd_key;
        both.origins[candidates[i].GetID()] = {candidates[i], i == 0 ? even_origin : odd_origin};
    }
    CPubKey pubkey;
    CKey key;
    KeyOrigin origin;
    ASSERT_TRUE(both.FindPubKeyForXOnly(xonly, pubkey));
    EXPECT_EQ(pubkey, candidates[0]);
    ASSERT_TRUE(both.FindKeyForXOnly(xonly, key));
    EXPECT_EQ(key, even_key);
    ASSERT_TRUE(both.FindKeyOriginForXOnly(xonly, origin));
    EXPECT_EQ(origin, even_origin);

    FlatSigningProvider odd_only;
    odd_only.pubkeys[candidates[1].GetID()] = candidates[1];
    odd_only.origins[candidates[1].GetID()] = {candidates[1], odd_origin};
    // pubkey still holds the even candidate from the lookup above, so this match proves that the
    // fallback to the odd key wrote a new value.
    ASSERT_TRUE(odd_only.FindPubKeyForXOnly(xonly, pubkey));
    EXPECT_EQ(pubkey, candidates[1]);
    ASSERT_TRUE(odd_only.FindKeyOriginForXOnly(xonly, origin));
    EXPECT_EQ(origin, odd_origin);
    CKey untouched;
    EXPECT_FALSE(odd_only.FindKeyForXOnly(xonly, untouched));
    EXPECT_FALSE(untouched.IsValid());
}

TEST(SigningProvider, MergeKeepsOursOnCollisionAndMovesTheRest)
{
    const CKey shared_key{FixedKey(0x21)};
    const CKeyID shared_id{shared_key.GetPubKey().GetID()};
    const CKey their_only{FixedKey(0x23)};
    const CScript ours_script{ScriptOfSize(2)};
    const CScript theirs_script{ScriptOfSize(6)};
    const CScriptID collide{ours_script};

    MuSig2SessionStore their_store;
    FlatSigningProvider ours;
    ours.keys[shared_id] = shared_key;
    ours.scripts[collide] = ours_script;
    FlatSigningProvider theirs;
    theirs.keys[shared_id] = FixedKey(0x22); // a different key under the same id
    theirs.keys[their_only.GetPubKey().GetID()] = their_only;
    theirs.scripts[collide] = theirs_script;
    theirs.pubkeys[shared_id] = shared_key.GetPubKey();
    theirs.musig2_nonces = &their_store;

    // Reading theirs after the move is intended. Of its two keys, their_only moves over and the
    // one under shared_id stays behind, because ours already has that id.
    ours.Merge(std::move(theirs));
    EXPECT_EQ(ours.keys.at(shared_id), shared_key);
    EXPECT_EQ(ours.scripts.at(collide), ours_script);
    EXPECT_EQ(ours.keys.at(their_only.GetPubKey().GetID()), their_only);
    EXPECT_TRUE(ours.pubkeys.contains(shared_id));
    EXPECT_EQ(ours.musig2_nonces, &their_store) << "a null store is taken from the other";
    // The other is left with its colliding entries only.
    ASSERT_EQ(theirs.keys.size(), 1U);
    EXPECT_EQ(theirs.keys.at(shared_id), FixedKey(0x22));
    EXPECT_EQ(theirs.scripts.at(collide), theirs_script);
    EXPECT_TRUE(theirs.pubkeys.empty());

    MuSig2SessionStore own_store;
    FlatSigningProvider with_store;
    with_store.musig2_nonces = &own_store;
    FlatSigningProvider other;
    other.musig2_nonces = &their_store;
    with_store.Merge(std::move(other));
    EXPECT_EQ(with_store.musig2_nonces, &own_store);

    // Copies point at one store: a nonce kept through one is found through the other.
    const FlatSigningProvider copy{with_store};
    const uint256 session{uint256{std::vector<unsigned char>(32, 0x01)}};
    EXPECT_TRUE(copy.SetMuSig2SecNonce(session, MuSig2SecNonce{}));
    EXPECT_TRUE(with_store.GetMuSig2SecNonce(session).has_value());
}

TEST(SigningProvider, MergeMovesKeysWithoutNewLockedMemory)
{
    FlatSigningProvider ours;
    FlatSigningProvider theirs;
    for (int i = 1; i <= 40; ++i) {
        // Odd fills go to ours and even ones to theirs, 20 each with no shared id, so every key
        // has to move.
        const CKey key{FixedKey(static_cast<unsigned char>(i))};
        (i % 2 ? ours : theirs).keys[key.GetPubKey().GetID()] = key;
    }
    // Key secrets live in the locked pool. Since theirs is still alive at the second reading, a
    // merge that copied secrets would raise the count.
    const size_t used_before{GlobalLockedPool().Stats().used};
    ours.Merge(std::move(theirs));
    EXPECT_EQ(GlobalLockedPool().Stats().used, used_before);
    EXPECT_EQ(ours.keys.size(), 40U);
}

TEST(SigningProvider, AddCScriptRefusesOversizedScriptsWithAnErrorLine)
{
    LogCapture log;
    ASSERT_TRUE(log.started());
    FillableSigningProvider provider;
    // 520 bytes is the largest push a script may make, and a redeem script has to be pushed to be
    // spent, so 520 passes and 521 doesn't.
    const CScript at_limit{ScriptOfSize(520)};
    const CScript over_limit{ScriptOfSize(521)};
    EXPECT_TRUE(provider.AddCScript(at_limit));
    EXPECT_TRUE(provider.HaveCScript(CScriptID{at_limit}));
    EXPECT_FALSE(provider.AddCScript(over_limit));
    EXPECT_FALSE(provider.HaveCScript(CScriptID{over_limit}));
    EXPECT_EQ(log.Count("FillableSigningProvider::AddCScript(): redeemScripts > 520 bytes are invalid"), 1U);
    EXPECT_EQ(provider.GetCScripts().size(), 1U);
}

TEST(SigningProvider, AddKeyLearnsTheWitnessScriptOfCompressedKeysOnly)
{
    for (const bool compressed : {true, false}) {
        FillableSigningProvider provider;
        const CKey key{FixedKey(0x31, compressed)};
        EXPECT_TRUE(provider.AddKeyPubKey(key, key.GetPubKey()));
        CScript p2wpkh;
        // Builds the witness program by hand: version 0, then the 20-byte key hash. The span
        // points into a temporary id, which lives until the end of this statement, after the bytes
        // have been copied.
        p2wpkh << OP_0 << std::span<const unsigned char>{key.GetPubKey().GetID().begin(), 20};
        // Witness v0 key hashes accept compressed keys only, so an uncompressed key has no such
        // script to learn.
        EXPECT_EQ(provider.HaveCScript(CScriptID{p2wpkh}), compressed);
        EXPECT_EQ(provider.GetCScripts().size(), compressed ? 1U : 0U);
    }
}

namespace {

// Counts calls to show that AddKey goes through the virtual AddKeyPubKey. If it wrote to the maps
// directly, a subclass that overrides the method would miss keys.
class CountingFillable : public FillableSigningProvider
{
public:
    int calls{0};
    bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override
    {
        ++calls;
        // Passing the call on keeps the key and its script stored, which the listing checks rely
        // on.
        return FillableSigningProvider::AddKeyPubKey(key, pubkey);
    }
};

} // namespace

TEST(SigningProvider, AddKeyReachesTheDerivedAddKeyPubKeyAndListsAscend)
{
    CountingFillable provider;
    std::vector<CKeyID> ids;
    for (unsigned char fill : {0x51, 0x52, 0x53, 0x54}) {
        const CKey key{FixedKey(fill)};
        provider.AddKey(key);
        ids.push_back(key.GetPubKey().GetID());
    }
    EXPECT_EQ(provider.calls, 4);
    std::sort(ids.begin(), ids.end());
    const std::set<CKeyID> keys{provider.GetKeys()};
    EXPECT_TRUE(std::equal(keys.begin(), keys.end(), ids.begin(), ids.end()));
    const std::set<CScriptID> scripts{provider.GetCScripts()};
    // Each of the four compressed keys brought its own P2WPKH script; the script added twice below
    // makes five.
    EXPECT_EQ(scripts.size(), 4U);
    EXPECT_TRUE(std::is_sorted(scripts.begin(), scripts.end()));
    // A replaced script keeps one entry.
    const CScript again{ScriptOfSize(9)};
    provider.AddCScript(again);
    provider.AddCScript(again);
    EXPECT_EQ(provider.GetCScripts().size(), 5U);
}

TEST(SigningProvider, GetKeyForDestinationFindsTheSingleKeyOnly)
{
    FillableSigningProvider fillable;
    const CKey key{FixedKey(0x61)};
    const CPubKey pubkey{key.GetPubKey()};
    fillable.AddKey(key); // learns the P2WPKH script
    const CScript p2wpkh{GetScriptForDestination(WitnessV0KeyHash{pubkey})};
    const CScript p2wsh{GetScriptForDestination(WitnessV0ScriptHash{CScript{} << OP_1})};
    fillable.AddCScript(p2wsh);

    EXPECT_EQ(GetKeyForDestination(fillable, PKHash{pubkey}), pubkey.GetID());
    EXPECT_EQ(GetKeyForDestination(fillable, WitnessV0KeyHash{pubkey}), pubkey.GetID());
    // The script hash is resolved to its stored script first, and that script leads on to the key
    // hash.
    EXPECT_EQ(GetKeyForDestination(fillable, ScriptHash{p2wpkh}), pubkey.GetID());
    // The inner script is known here too, but it pays to a script and not to one key, so the
    // result is the null id.
    EXPECT_EQ(GetKeyForDestination(fillable, ScriptHash{p2wsh}), CKeyID{});
    EXPECT_EQ(GetKeyForDestination(fillable, ScriptHash{CScript{} << OP_2}), CKeyID{});

    FlatSigningProvider flat;
    flat.pubkeys[pubkey.GetID()] = pubkey;
    // Both parities are registered, so the even id expected below comes from the order of the
    // lookup and not from a gap in the map.
    for (const auto& candidate : XOnlyPubKey{pubkey}.CandidatePubKeys()) flat.pubkeys[candidate.GetID()] = candidate;
    TaprootBuilder key_only;
    // With no leaves added, the internal key is the only way to spend this output. The second tree
    // also has script leaves, so no single key stands for it.
    key_only.FinishWithInternalKey(XOnlyPubKey{pubkey});
    flat.taproot_trees[key_only.GetOutputKey()] = key_only;
    const TaprootBuilder with_tree{TwoLeafTree(key)};
    flat.taproot_trees[with_tree.GetOutputKey()] = with_tree;
    const CKeyID even_id{XOnlyPubKey{pubkey}.ToEvenCPubKey().GetID()};
    EXPECT_EQ(GetKeyForDestination(flat, key_only.GetOutputKey()), even_id);
    EXPECT_EQ(GetKeyForDestination(flat, with_tree.GetOutputKey()), CKeyID{});
}

TEST(SigningProvider, GetKeyForDestinationRefusesAZeroInternalKey)
{
    // A provider handing out spend data with no internal key: the x-only lookup must not be tried.
    struct ZeroInternalKey : SigningProvider {
        bool GetTaprootSpendData(const XOnlyPubKey&, TaprootSpendInfo& info) const override
        {
            info = TaprootSpendInfo{};
            return true;
        }
        // Answers yes for every id, so if the lookup were tried, a real key id would come back in
        // place of the null one.
        bool GetPubKey(const CKeyID&, CPubKey& out) const override
        {
            out = FixedKey(0x62).GetPubKey();
            return true;
        }
    } provider;
    EXPECT_EQ(GetKeyForDestination(provider, WitnessV1Taproot{XOnlyPubKey{FixedKey(0x63).GetPubKey()}}), CKeyID{});
}

TEST(SigningProvider, NonceStoreKeepsOneNoncePerSession)
{
    const uint256 session{uint256{std::vector<unsigned char>(32, 0x77)}};
    // Without a store, a nonce is refused, a lookup finds nothing and a delete does nothing.
    FlatSigningProvider no_store;
    EXPECT_FALSE(no_store.SetMuSig2SecNonce(session, MuSig2SecNonce{}));
    EXPECT_FALSE(no_store.GetMuSig2SecNonce(session).has_value());
    no_store.DeleteMuSig2Session(session);

    MuSig2SessionStore store;
    FlatSigningProvider provider;
    provider.musig2_nonces = &store;
    MuSig2SecNonce first;
    // Taken before the move: the record keeps its address when its owner moves, so the same
    // pointer must come back from the store.
    secp256k1_musig_secnonce* const first_record{first.NoncePtr()};
    // A marker byte, read again after the refused inserts to show that the first nonce was not
    // overwritten.
    first.NoncePtr()->data[0] = 0xAA;
    ASSERT_TRUE(provider.SetMuSig2SecNonce(session, std::move(first)));
    const auto found{provider.GetMuSig2SecNonce(session)};
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->get().NoncePtr(), first_record);

    // A second nonce under the same id is refused (and reported); the first stays usable.
    const HidingSigningProvider hiding{&provider, true, true};
    // Tried once through the wrapper and once directly, since both reach the same store.
    EXPECT_FALSE(hiding.SetMuSig2SecNonce(session, MuSig2SecNonce{}));
    EXPECT_FALSE(provider.SetMuSig2SecNonce(session, MuSig2SecNonce{}));
    ASSERT_TRUE(provider.GetMuSig2SecNonce(session).has_value());
    EXPECT_TRUE(provider.GetMuSig2SecNonce(session)->get().IsValid());
    EXPECT_EQ(provider.GetMuSig2SecNonce(session)->get().NoncePtr()->data[0], 0xAA);

    const uint256 absent{uint256{std::vector<unsigned char>(32, 0x78)}};
    // Deleting an unknown session leaves the other entry in place, so the size stays 1.
    provider.DeleteMuSig2Session(absent);
    EXPECT_EQ(store.size(), 1U);
    provider.DeleteMuSig2Session(session);
    EXPECT_TRUE(store.empty());
}
