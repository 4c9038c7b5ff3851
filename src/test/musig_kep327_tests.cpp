// The published KEP 327 vectors run through the MuSig2 helpers: key aggregation, the tweak steps on
// the cache it fills, and the combination of partial signatures. The files are copies kept in
// src/test/data/kep327-musig2.
#include <musig.h>

#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <univalue.h>

#include <secp256k1_musig.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

// Empty text and text that is not JSON both throw, so an unreadable copy fails the test instead of
// leaving its loops with no case to run.
UniValue LoadVectors(const std::string& name)
{
    const std::string text{ReadRaw(fs::path{ZELTAR_TEST_DATA_DIR} / "kep327-musig2" / name)};
    UniValue vectors;
    if (text.empty() || !vectors.Read(text)) throw std::runtime_error{"cannot read " + name};
    return vectors;
}

// ToHexText output is compared character by character, which would tell "AB" from "ab", so the
// expected side goes through here first.
std::string Lower(std::string hex)
{
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
}

/** The listed entries of `pool` picked by the indices in test_case[field]. */
std::vector<std::string> Pick(const UniValue& pool, const UniValue& test_case, const std::string& field)
{
    // Order and repeats of the index list are kept: indices [2, 0, 2] give pool entries 2, 0 and
    // 2. The aggregate key depends on key order, so nothing may be sorted or merged here.
    std::vector<std::string> out;
    for (const UniValue& index : test_case[field].GetValues()) out.push_back(pool[index.GetInt<size_t>()].GetStr());
    return out;
}

// Keys are not checked here. The error cases need their bad keys to reach AggregateMuSig2Keys,
// whose refusal is what they test.
std::vector<CPubKey> Keys(const std::vector<std::string>& hex)
{
    std::vector<CPubKey> keys;
    for (const std::string& h : hex) keys.emplace_back(HexBytes(h));
    return keys;
}

uint256 Bytes32(const std::string& hex) { return uint256{HexBytes(hex)}; }

std::vector<std::pair<uint256, bool>> Tweaks(const UniValue& pool, const UniValue& test_case)
{
    std::vector<std::pair<uint256, bool>> tweaks;
    const std::vector<std::string> values{Pick(pool, test_case, "tweak_indices")};
    // is_xonly runs parallel to tweak_indices, not to the pool. With indices [1, 0] and flags
    // [true, false], pool entry 1 becomes an x-only tweak, then entry 0 a plain one.
    for (size_t i = 0; i < values.size(); ++i) tweaks.emplace_back(Bytes32(values[i]), test_case["is_xonly"][i].GetBool());
    return tweaks;
}

/** The library's tweak steps in list order, on a cache filled by AggregateMuSig2Keys; false at the first refused one. */
bool ApplyTweaks(secp256k1_musig_keyagg_cache& cache, const std::vector<std::pair<uint256, bool>>& tweaks)
{
    for (const auto& [tweak, xonly] : tweaks) {
        // Each step replaces the key held in the cache, so the next tweak acts on the result of
        // the last. The x-only form first takes the point with even Y, while the plain form adds
        // to the point as it is; the two differ when Y is odd.
        const int ok{xonly ? secp256k1_musig_pubkey_xonly_tweak_add(secp256k1_context_static, nullptr, &cache, tweak.data())
                           : secp256k1_musig_pubkey_ec_tweak_add(secp256k1_context_static, nullptr, &cache, tweak.data())};
        if (!ok) return false;
    }
    return true;
}

TEST(MuSig2Kep327, KeyAggregationVectors)
{
    const UniValue vectors{LoadVectors("key_agg_vectors.json")};
    for (const UniValue& test_case : vectors["valid_test_cases"].GetValues()) {
        const auto aggregate{AggregateMuSig2Keys(Keys(Pick(vectors["pubkeys"], test_case, "key_indices")))};
        ASSERT_TRUE(aggregate) << test_case.Write();
        // Fatal, because the span below reads bytes 1 to 32 of the key.
        ASSERT_EQ(aggregate->size(), 33u);
        // The vectors list the x-only key: the compressed key without its first byte.
        EXPECT_EQ(ToHexText(std::span{aggregate->data() + 1, 32}), Lower(test_case["expected"].GetStr())) << test_case.Write();
    }
    for (const UniValue& test_case : vectors["error_test_cases"].GetValues()) {
        const std::vector<CPubKey> keys{Keys(Pick(vectors["pubkeys"], test_case, "key_indices"))};
        secp256k1_musig_keyagg_cache cache;
        const auto aggregate{AggregateMuSig2Keys(keys, cache, std::nullopt)};
        // Two kinds of error share this list. A bad contribution has to be refused by both entry
        // points. In the other cases the keys aggregate and the refusal has to come from a tweak,
        // applied to the cache that the aggregation filled.
        if (test_case["error"]["type"].GetStr() == "invalid_contribution") {
            EXPECT_FALSE(aggregate) << test_case["comment"].GetStr();
            EXPECT_FALSE(BuildKeyAggregation(keys, cache)) << test_case["comment"].GetStr();
        } else {
            ASSERT_TRUE(aggregate) << test_case["comment"].GetStr();
            EXPECT_FALSE(ApplyTweaks(cache, Tweaks(vectors["tweaks"], test_case))) << test_case["comment"].GetStr();
        }
    }
}

TEST(MuSig2Kep327, KeySortVectorsAreNotSortedByAggregation)
{
    const UniValue vectors{LoadVectors("key_sort_vectors.json")};
    std::vector<std::string> listed, sorted;
    for (const UniValue& key : vectors["pubkeys"].GetValues()) listed.push_back(key.GetStr());
    for (const UniValue& key : vectors["sorted_pubkeys"].GetValues()) sorted.push_back(key.GetStr());
    // CPubKey's order is the vectors' sorting order, for the callers that sort before aggregating.
    std::vector<CPubKey> resorted{Keys(listed)};
    std::sort(resorted.begin(), resorted.end());
    EXPECT_EQ(resorted, Keys(sorted));

    const auto from_listed{AggregateMuSig2Keys(Keys(listed))};
    const auto from_sorted{AggregateMuSig2Keys(Keys(sorted))};
    ASSERT_TRUE(from_listed);
    ASSERT_TRUE(from_sorted);
    // Aggregation takes the list as given. Two signers holding the same keys in different orders
    // would get different aggregate keys, so sorting is up to the caller.
    EXPECT_NE(*from_listed, *from_sorted);
}

TEST(MuSig2Kep327, TweakVectorsVerifyTheListedPartialSignature)
{
    const UniValue vectors{LoadVectors("tweak_vectors.json")};
    const uint256 msg{Bytes32(vectors["msg"].GetStr())};
    // The order of steps matters: nonce_process reads the key in the cache to compute the
    // challenge, so the tweaks come before it. False means that a step was refused; cache and
    // session are then not to be used.
    const auto session_for = [&](const UniValue& test_case, secp256k1_musig_keyagg_cache& cache, secp256k1_musig_session& session) {
        if (!AggregateMuSig2Keys(Keys(Pick(vectors["pubkeys"], test_case, "key_indices")), cache, std::nullopt)) return false;
        if (!ApplyTweaks(cache, Tweaks(vectors["tweaks"], test_case))) return false;
        std::vector<secp256k1_musig_pubnonce> nonces;
        for (const std::string& hex : Pick(vectors["pnonces"], test_case, "nonce_indices")) {
            if (!secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonces.emplace_back(), HexBytes(hex).data())) return false;
        }
        std::vector<const secp256k1_musig_pubnonce*> pointers;
        // Pointers are collected only once nonces has its final size, because emplace_back can
        // move the elements.
        for (const auto& nonce : nonces) pointers.push_back(&nonce);
        secp256k1_musig_aggnonce aggnonce;
        std::vector<unsigned char> aggnonce_bytes(66);
        if (!secp256k1_musig_nonce_agg(secp256k1_context_static, &aggnonce, pointers.data(), pointers.size()) ||
            !secp256k1_musig_aggnonce_serialize(secp256k1_context_static, aggnonce_bytes.data(), &aggnonce)) {
            return false;
        }
        // EXPECT rather than ASSERT: the fatal macros return void, which a lambda returning bool
        // cannot do.
        EXPECT_EQ(ToHexText(aggnonce_bytes), Lower(vectors["aggnonce"].GetStr()));
        return secp256k1_musig_nonce_process(secp256k1_context_static, &session, &aggnonce, msg.data(), &cache) == 1;
    };

    for (const UniValue& test_case : vectors["valid_test_cases"].GetValues()) {
        secp256k1_musig_keyagg_cache cache;
        secp256k1_musig_session session;
        ASSERT_TRUE(session_for(test_case, cache, session)) << test_case["comment"].GetStr();
        // signer_index counts within the case's own lists, not within the pool. With key_indices
        // [1, 2, 0] and signer 2, the key is pool entry 0.
        const size_t signer{test_case["signer_index"].GetInt<size_t>()};
        secp256k1_pubkey key;
        secp256k1_musig_pubnonce nonce;
        secp256k1_musig_partial_sig sig;
        const std::vector<unsigned char> key_bytes{HexBytes(Pick(vectors["pubkeys"], test_case, "key_indices")[signer])};
        ASSERT_TRUE(secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, key_bytes.data(), key_bytes.size()));
        ASSERT_TRUE(secp256k1_musig_pubnonce_parse(secp256k1_context_static, &nonce, HexBytes(Pick(vectors["pnonces"], test_case, "nonce_indices")[signer]).data()));
        ASSERT_TRUE(secp256k1_musig_partial_sig_parse(secp256k1_context_static, &sig, Bytes32(test_case["expected"].GetStr()).data()));
        // The signer's key goes in untweaked: the cache carries the tweaks, the session the
        // challenge and the aggregate nonce.
        EXPECT_EQ(secp256k1_musig_partial_sig_verify(secp256k1_context_static, &sig, &nonce, &key, &cache, &session), 1) << test_case["comment"].GetStr();
    }
    for (const UniValue& test_case : vectors["error_test_cases"].GetValues()) {
        secp256k1_musig_keyagg_cache cache;
        // Asserted so that the refusal below can only come from a tweak.
        ASSERT_TRUE(AggregateMuSig2Keys(Keys(Pick(vectors["pubkeys"], test_case, "key_indices")), cache, std::nullopt));
        EXPECT_FALSE(ApplyTweaks(cache, Tweaks(vectors["tweaks"], test_case))) << test_case["comment"].GetStr();
    }
}

/** The inputs of one signature-aggregation case, as CombineMuSig2PartialSigs takes them. */
struct Combination {
    std::vector<CPubKey> participants;
    CPubKey aggregate;
    std::vector<std::pair<uint256, bool>> tweaks;
    uint256 sighash;
    std::map<CPubKey, std::vector<uint8_t>> pubnonces;
    std::map<CPubKey, uint256> partial_sigs;

    // Members are initialised in declaration order, so participants is complete when aggregate is
    // computed from it; keep them in that order. A list that does not aggregate leaves an empty
    // key, and the case still goes on to Combine().
    Combination(const UniValue& vectors, const UniValue& test_case)
        : participants{Keys(Pick(vectors["pubkeys"], test_case, "key_indices"))},
          aggregate{AggregateMuSig2Keys(participants).value_or(CPubKey{})},
          tweaks{Tweaks(vectors["tweaks"], test_case)},
          sighash{Bytes32(vectors["msg"].GetStr())}
    {
        const std::vector<std::string> nonces{Pick(vectors["pnonces"], test_case, "nonce_indices")};
        const std::vector<std::string> sigs{Pick(vectors["psigs"], test_case, "psig_indices")};
        // Nonces and signatures belong to participants by position here, but are stored by key. A
        // key listed twice would keep only its last entries.
        for (size_t i = 0; i < participants.size(); ++i) {
            pubnonces[participants[i]] = HexBytes(nonces[i]);
            partial_sigs[participants[i]] = Bytes32(sigs[i]);
        }
    }

    std::optional<std::vector<uint8_t>> Combine() const
    {
        return CombineMuSig2PartialSigs(participants, aggregate, tweaks, sighash, pubnonces, partial_sigs);
    }
};

TEST(MuSig2Kep327, SignatureAggregationVectors)
{
    const UniValue vectors{LoadVectors("sig_agg_vectors.json")};
    for (const UniValue& test_case : vectors["valid_test_cases"].GetValues()) {
        const auto signature{Combination{vectors, test_case}.Combine()};
        ASSERT_TRUE(signature) << test_case.Write();
        EXPECT_EQ(ToHexText(*signature), Lower(test_case["expected"].GetStr()));
    }
    for (const UniValue& test_case : vectors["error_test_cases"].GetValues()) {
        // The outer parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((Combination{vectors, test_case}.Combine()), std::nullopt) << test_case["comment"].GetStr();
    }
}

TEST(MuSig2Kep327, NonceAggregationErrorVectorsFailTheCombination)
{
    const UniValue sig_vectors{LoadVectors("sig_agg_vectors.json")};
    const UniValue nonce_vectors{LoadVectors("nonce_agg_vectors.json")};
    // A combination that succeeds, whose nonces are then replaced by each faulty pair.
    const Combination valid{sig_vectors, sig_vectors["valid_test_cases"][0]};
    // Without this, a nullopt below could come from the base case rather than from the nonces put
    // in.
    ASSERT_TRUE(valid.Combine());
    for (const UniValue& test_case : nonce_vectors["error_test_cases"].GetValues()) {
        const std::vector<std::string> nonces{Pick(nonce_vectors["pnonces"], test_case, "pnonce_indices")};
        Combination spoiled{valid};
        // Participant i takes nonces[i], so the base case may not have more participants than the
        // error case lists nonces.
        for (size_t i = 0; i < spoiled.participants.size(); ++i) spoiled.pubnonces[spoiled.participants[i]] = HexBytes(nonces[i]);
        EXPECT_EQ(spoiled.Combine(), std::nullopt) << test_case["comment"].GetStr();
        // Only the listed signer's nonce is faulty: putting it alone into the valid set fails too.
        const size_t signer{test_case["error"]["signer"].GetInt<size_t>()};
        Combination one_spoiled{valid};
        one_spoiled.pubnonces[one_spoiled.participants[signer]] = HexBytes(nonces[signer]);
        EXPECT_EQ(one_spoiled.Combine(), std::nullopt) << test_case["comment"].GetStr();
    }
}

} // namespace
