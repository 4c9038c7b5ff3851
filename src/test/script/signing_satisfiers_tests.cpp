/*
 * Checks how the miniscript satisfiers turn a key hash into a public key, and how
 * SatisfyMiniscript treats a script it can't decode. A satisfier reads keys from a provider and
 * reports misses through the SignatureData it was given, so the tests look at both the return
 * value and that shared record.
 */
#include <script/signing_satisfiers.h>

#include <script/signature_creator.h>
#include <script/signature_data.h>
#include <script/signing_bytes.h>
#include <script/signingprovider.h>
#include <test/script/signing_test_util.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes IdBytes(const CKeyID& id) { return Bytes(id.begin(), id.end()); }

} // namespace

TEST(WshSatisfier, KeyFromHashBytesFindsKnownKeysAndListsEveryMiss)
{
    const CPubKey known{FixedKey(0x61).GetPubKey()};
    const CKeyID unknown{FixedKey(0x62).GetPubKey().GetID()};
    FlatSigningProvider provider;
    provider.pubkeys[known.GetID()] = known;
    SignatureData sigdata;
    const CScript script;
    // The satisfier is const, yet its lookups append to sigdata, so sigdata must outlive it.
    const WshSatisfier satisfier{provider, sigdata, SMALL_DUMMY_SIGNATURE_CREATOR, script};

    const Bytes known_id{IdBytes(known.GetID())};
    EXPECT_EQ(satisfier.KeyFromHashBytes(known_id.begin(), known_id.end()), known);
    EXPECT_TRUE(sigdata.missing_pubkeys.empty());

    const Bytes unknown_id{IdBytes(unknown)};
    EXPECT_FALSE(satisfier.KeyFromHashBytes(unknown_id.begin(), unknown_id.end()));
    // The same miss is asked for twice on purpose: the list keeps duplicates, one entry per failed
    // lookup.
    EXPECT_FALSE(satisfier.KeyFromHashBytes(unknown_id.begin(), unknown_id.end()));
    EXPECT_EQ(sigdata.missing_pubkeys, (std::vector<CKeyID>{unknown, unknown}));

    // The tapscript satisfier answers with the x-only form of the same lookup.
    const TapSatisfier tap{provider, sigdata, SMALL_DUMMY_SIGNATURE_CREATOR, uint256{}};
    EXPECT_EQ(tap.KeyFromHashBytes(known_id.begin(), known_id.end()), XOnlyPubKey{known});
}

TEST(WshSatisfierDeathTest, KeyHashOfAnotherLengthStopsTheProgram)
{
    SignatureData sigdata;
    const CScript script;
    const WshSatisfier satisfier{EMPTY_SIGNING_PROVIDER, sigdata, SMALL_DUMMY_SIGNATURE_CREATOR, script};
    const Bytes nineteen(19, 0x01);
    // The pattern is the text of the asserted condition, so rewording that condition breaks this
    // test.
    EXPECT_DEATH(satisfier.KeyFromHashBytes(nineteen.begin(), nineteen.end()), "last - first == 20");
}

TEST(SatisfyMiniscript, RefusesAScriptWithAnUndecodedRest)
{
    const CKey key{FixedKey(0x61)};
    FlatSigningProvider provider;
    provider.keys[key.GetPubKey().GetID()] = key;
    // OP_IF has no OP_ENDIF here. The provider does hold the key, so a missing key can't be the
    // cause of the refusal.
    const CScript script{CScript{} << OP_IF << PubKeyToBytes(key.GetPubKey()) << OP_CHECKSIG};
    SignatureData sigdata;
    // The marker item shows that a refusal leaves the caller's stack as it was.
    std::vector<Bytes> items{Bytes{7}};
    EXPECT_FALSE(SatisfyMiniscript(WshSatisfier{provider, sigdata, SMALL_DUMMY_SIGNATURE_CREATOR, script}, script, items));
    EXPECT_EQ(items, std::vector<Bytes>{Bytes{7}});
    EXPECT_TRUE(sigdata.signatures.empty());
}
