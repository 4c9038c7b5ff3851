/*
 * Checks what happens when PSBTs are combined, either by MergeFrom into a receiver or by
 * CombinePSBTs over a list. In a conflict the receiver, or the earlier PSBT in the list, wins, so
 * the order of arguments is part of what is tested. Results are compared field by field or as
 * serialized hex from Bytes, and ReadBackError proves that a result can be decoded again. That
 * matters because an extended key or a control block is a record key in the bytes but a member of
 * a set in memory, where nothing stops it from standing under two entries. The last test tries
 * this on random PSBTs.
 */
#include <psbt.h>

#include <primitives/transaction.h>
#include <pubkey.h>
#include <random.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>

#include <test/script/signing_test_util.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace {

// G and 2G (SEC 2), compressed.
const CPubKey K1{HexBytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
const CPubKey K2{HexBytes("02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5")};

// The lock time is the handle for making a different transaction: Psbt(0) and Psbt(7) are alike
// otherwise but cannot be merged.
PartiallySignedTransaction Psbt(uint32_t lock_time)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, 3});
    tx.vout.emplace_back(900, CScript{} << OP_TRUE);
    tx.nLockTime = lock_time;
    return PartiallySignedTransaction{tx};
}

// Serves as the equality test for whole PSBTs. It sees what the serializer writes, so a difference
// in a field that is left out does not show.
std::string Bytes(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return ToHexText(s);
}

CExtPubKey Xpub(const CPubKey& key)
{
    CExtPubKey xpub;
    xpub.pubkey = key;
    return xpub;
}

/** A PSBT whose records differ from those of another writer by the byte fill. */
PartiallySignedTransaction Filled(unsigned char fill)
{
    // The fill goes mainly into values under fixed keys such as {0x30}, K1 and K2, so two
    // different fills collide there. In the proprietary records it is part of the key, so two of
    // those could stand side by side.
    PartiallySignedTransaction psbt{Psbt(0)};
    PSBTInput& in{psbt.inputs[0]};
    in.witness_utxo = CTxOut{fill, CScript{} << OP_TRUE};
    in.redeem_script = CScript{} << std::vector<unsigned char>(3, fill);
    in.hd_keypaths[K1] = KeyOrigin{{fill, 0, 0, 0}, {}};
    // Nine equal bytes are no valid signature encoding, so these PSBTs are for merging and writing
    // and are not passed to ReadBackError.
    in.partial_sigs[K2.GetID()] = {K2, std::vector<unsigned char>(9, fill)};
    in.sighash_type = fill;
    in.proprietary.insert(PSBTProprietary{0, {}, {0xfc, 0x00, fill}, {fill}});
    in.unknown[{0x30}] = {fill};
    PSBTOutput& out{psbt.outputs[0]};
    out.witness_script = CScript{} << std::vector<unsigned char>(2, fill);
    out.unknown[{0x30}] = {fill};
    out.proprietary.insert(PSBTProprietary{0, {}, {0xfc, 0x00, fill}, {fill}});
    psbt.unknown[{0x30}] = {fill};
    psbt.proprietary.insert(PSBTProprietary{0, {}, {0xfc, 0x00, fill}, {fill}});
    // The origin is the same for each fill, but fill 1 brings K1 and the others K2, so merging 1
    // with 2 shows whether the sets are united.
    psbt.xpubs[KeyOrigin{{1, 2, 3, 4}, {}}].insert(Xpub(fill == 1 ? K1 : K2));
    return psbt;
}

/** Empty when the PSBT's bytes decode to a PSBT that writes the same bytes; the reader's error otherwise. */
std::string ReadBackError(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    PartiallySignedTransaction decoded;
    std::string error;
    // Decoding works on a view of the stream's bytes and consumes nothing, so s can still be
    // compared with the second serialization below.
    if (!DecodeRawPSBT(decoded, std::as_bytes(std::span{s}), error)) return error;
    return Bytes(decoded) == ToHexText(s) ? "" : "decoded to other bytes";
}

// 33 bytes is the smallest size the reader accepts for a control block. Different fills give
// different record keys.
std::vector<unsigned char> ControlBlock(unsigned char fill) { return std::vector<unsigned char>(33, fill); }

uint256 Filled256(unsigned char fill) { return uint256{std::vector<unsigned char>(32, fill)}; }

} // namespace

TEST(PSBTMerge, TheReceiverWinsAndNothingIsCleared)
{
    // Merging an equal PSBT must change nothing, which would fail if any list gained a second
    // copy.
    PartiallySignedTransaction same{Filled(1)};
    ASSERT_TRUE(same.MergeFrom(Filled(1)));
    EXPECT_EQ(Bytes(same), Bytes(Filled(1)));

    PartiallySignedTransaction merged{Filled(1)};
    ASSERT_TRUE(merged.MergeFrom(Filled(2)));
    const PSBTInput& in{merged.inputs[0]};
    EXPECT_EQ(in.witness_utxo.nValue, 1);
    EXPECT_EQ(in.redeem_script, Filled(1).inputs[0].redeem_script);
    EXPECT_EQ(in.hd_keypaths.at(K1).fingerprint[0], 1);
    EXPECT_EQ(in.partial_sigs.at(K2.GetID()).second[0], 1);
    EXPECT_EQ(in.unknown.at({0x30}), std::vector<unsigned char>{1});
    EXPECT_EQ(merged.outputs[0].witness_script, Filled(1).outputs[0].witness_script);
    EXPECT_EQ(merged.unknown.at({0x30}), std::vector<unsigned char>{1});
    // Sighash types and proprietary records stay the receiver's own.
    EXPECT_EQ(in.sighash_type, 1);
    // The two records have different keys, fc0001 and fc0002, so a union would give 2 here. One is
    // left because the other side's record is not taken over at all.
    EXPECT_EQ(in.proprietary.size(), 1U);
    EXPECT_EQ(merged.outputs[0].proprietary.size(), 1U);
    EXPECT_EQ(merged.proprietary.size(), 1U);
    // Extended keys of one origin unite.
    EXPECT_EQ(merged.xpubs.at(KeyOrigin{{1, 2, 3, 4}, {}}).size(), 2U);

    // A finalised receiver keeps its final scriptSig and gains the other's partial signatures.
    PartiallySignedTransaction final_one{Psbt(0)};
    final_one.inputs[0].final_script_sig = CScript{} << OP_TRUE;
    ASSERT_TRUE(final_one.MergeFrom(Filled(2)));
    EXPECT_EQ(final_one.inputs[0].final_script_sig, CScript{} << OP_TRUE);
    EXPECT_EQ(final_one.inputs[0].partial_sigs.size(), 1U);
    // The receiver had no sighash type and still gets none, so this field is not even filled when
    // it is empty.
    EXPECT_FALSE(final_one.inputs[0].sighash_type.has_value());
}

TEST(PSBTMerge, AnotherTransactionIsRefusedWithNothingChanged)
{
    PartiallySignedTransaction psbt{Filled(1)};
    PartiallySignedTransaction other{Psbt(7)};
    // The refused PSBT carries records that psbt lacks or holds with other values, so a merge that
    // began before the transactions were compared would change the bytes.
    other.inputs[0].witness_utxo = CTxOut{5, CScript{}};
    other.unknown[{0x31}] = {5};
    EXPECT_FALSE(psbt.MergeFrom(other));
    EXPECT_EQ(Bytes(psbt), Bytes(Filled(1)));

    PartiallySignedTransaction out;
    // On failure out is not left untouched: it holds the merge of everything before the refused
    // PSBT. Callers have to look at the return value before they use it.
    EXPECT_FALSE(CombinePSBTs(out, {Filled(1), Filled(2), other, Filled(3)}));
    PartiallySignedTransaction first_two{Filled(1)};
    ASSERT_TRUE(first_two.MergeFrom(Filled(2)));
    EXPECT_EQ(Bytes(out), Bytes(first_two));

    // The result left in out by the failed call is replaced and does not take part in the new
    // merge.
    ASSERT_TRUE(CombinePSBTs(out, {Filled(2)}));
    EXPECT_EQ(Bytes(out), Bytes(Filled(2)));
}

TEST(PSBTMerge, AnExtendedKeyKeepsTheReceiversOrigin)
{
    // An extended key is written as a record key with its origin as the value. The same key under
    // two origins would give two records with one key, which the reader refuses as a duplicate.
    const KeyOrigin first{{1, 1, 1, 1}, {0x80000000}};
    const KeyOrigin second{{2, 2, 2, 2}, {7}};
    PartiallySignedTransaction a{Psbt(0)};
    a.xpubs[first].insert(Xpub(K1));
    PartiallySignedTransaction b{Psbt(0)};
    b.xpubs[second].insert(Xpub(K1));
    b.xpubs[second].insert(Xpub(K2));
    // Both sides have to read back on their own first, so that an error found later comes from
    // combining them.
    ASSERT_EQ(ReadBackError(a), "");
    ASSERT_EQ(ReadBackError(b), "");

    PartiallySignedTransaction out;
    ASSERT_TRUE(CombinePSBTs(out, {a, b}));
    EXPECT_EQ(ReadBackError(out), "");
    // K1 stays under the origin from a and is dropped from b's, which keeps K2 alone.
    EXPECT_EQ(out.xpubs.at(first), std::set<CExtPubKey>{Xpub(K1)});
    EXPECT_EQ(out.xpubs.at(second), std::set<CExtPubKey>{Xpub(K2)});

    // The other way round, the other origin wins; an origin left with no key is not written.
    ASSERT_TRUE(CombinePSBTs(out, {b, a}));
    EXPECT_EQ(ReadBackError(out), "");
    EXPECT_EQ(out.xpubs.at(second).size(), 2U);
    EXPECT_FALSE(out.xpubs.contains(first));
}

TEST(PSBTMerge, AControlBlockKeepsTheReceiversLeafScript)
{
    // A leaf is its script and leaf version. The two leaves share the version and differ in the
    // script, 51 against 52.
    const std::pair<std::vector<unsigned char>, int> leaf_a{{0x51}, 0xc0};
    const std::pair<std::vector<unsigned char>, int> leaf_b{{0x52}, 0xc0};
    PartiallySignedTransaction a{Psbt(0)};
    a.inputs[0].tap_scripts[leaf_a].insert(ControlBlock(0xc0));
    PartiallySignedTransaction b{Psbt(0)};
    // The same control block that a holds for leaf_a. Kept under both leaves it would be written
    // as two records with the same key.
    b.inputs[0].tap_scripts[leaf_b].insert(ControlBlock(0xc0));
    b.inputs[0].tap_scripts[leaf_b].insert(ControlBlock(0xc1));
    ASSERT_EQ(ReadBackError(a), "");
    ASSERT_EQ(ReadBackError(b), "");

    PartiallySignedTransaction out;
    ASSERT_TRUE(CombinePSBTs(out, {a, b}));
    EXPECT_EQ(ReadBackError(out), "");
    const auto& tap_scripts{out.inputs[0].tap_scripts};
    EXPECT_EQ(tap_scripts.at(leaf_a).size(), 1U);
    // The leaf script keeps only the control block that proves nothing else here.
    ASSERT_EQ(tap_scripts.at(leaf_b).size(), 1U);
    EXPECT_EQ(*tap_scripts.at(leaf_b).begin(), ControlBlock(0xc1));

    // A leaf script present on both sides keeps its own set, as before.
    PartiallySignedTransaction c{Psbt(0)};
    c.inputs[0].tap_scripts[leaf_a].insert(ControlBlock(0xc2));
    // Control blocks under a shared leaf are not united: the result has 0xc0 but not 0xc2. This
    // differs from extended keys, whose sets under one origin do unite.
    ASSERT_TRUE(CombinePSBTs(out, {a, c}));
    EXPECT_EQ(out.inputs[0].tap_scripts.at(leaf_a), a.inputs[0].tap_scripts.at(leaf_a));
}

namespace {

/**
 * PSBTs over one transaction whose records are drawn from small pools, so that combining them
 * often meets one key, control block or hash under different values and origins.
 */
class RandomPSBTs
{
public:
    // Fills the pools that Make draws from; they do not change afterwards. The keys must come
    // first, because the extended keys are derived from them.
    RandomPSBTs()
    {
        for (unsigned char fill = 1; fill <= 3; ++fill) keys.push_back(FixedKey(fill).GetPubKey());
        for (const CPubKey& key : keys) {
            CExtPubKey xpub{Xpub(key)};
            // Gives the extended keys chain codes of their own, taken from the first byte of each
            // x coordinate.
            xpub.chaincode = Filled256(key[1]);
            xpubs.push_back(xpub);
        }
        for (unsigned char fill = 1; fill <= 3; ++fill) origins.push_back(KeyOrigin{{fill, 0, 0, fill}, {fill}});
        // Sizes of 33 and 65 bytes, both of the form 33 + 32k that the reader requires.
        control_blocks = {ControlBlock(0xc0), ControlBlock(0xc1), std::vector<unsigned char>(65, 0xc0)};
        // The first and third leaf share a script but differ in version, so they are separate
        // entries.
        leaves = {{{0x51}, 0xc0}, {{0x52}, 0xc0}, {{0x51}, 0xc2}};
    }

    // Each extended key is put under at most one origin and each control block under at most one
    // leaf, so a single result is readable by itself. Conflicts arise only between two results.
    PartiallySignedTransaction Make()
    {
        PartiallySignedTransaction psbt{Psbt(0)};
        for (const CExtPubKey& xpub : xpubs) {
            if (Chance()) psbt.xpubs[Pick(origins)].insert(xpub);
        }
        if (Chance()) psbt.unknown[{0x30, Small()}] = {Small()};

        PSBTInput& in{psbt.inputs[0]};
        if (Chance()) in.witness_utxo = CTxOut{Small(), CScript{} << OP_TRUE};
        if (Chance()) in.redeem_script = CScript{} << std::vector<unsigned char>(2, Small());
        // Kept to one in eight because a finalised input is written without its signing records,
        // which would hide most of what the merge did.
        if (rng.Below(8) == 0) in.final_script_sig = CScript{} << OP_TRUE;
        if (Chance()) in.sighash_type = 1 + rng.Below(3);
        for (const CPubKey& key : keys) {
            // Both signatures have a valid encoding, as the reader checks it; they differ in r,
            // which is 1 or 2.
            if (Chance()) in.partial_sigs[key.GetID()] = {key, HexBytes(Chance() ? "300602010102010101" : "300602010202010101")};
            if (Chance()) in.hd_keypaths[key] = Pick(origins);
            if (Chance()) in.tap_key_paths[XOnlyPubKey{key}] = {{Filled256(Small())}, Pick(origins)};
            if (Chance()) in.tap_script_sigs[{XOnlyPubKey{key}, Filled256(Small())}] = std::vector<unsigned char>(64, Small());
        }
        for (const auto& control_block : control_blocks) {
            if (Chance()) in.tap_scripts[Pick(leaves)].insert(control_block);
        }
        if (Chance()) in.sha256_preimages[Filled256(Small())] = {Small()};
        if (Chance()) in.unknown[{0x30, Small()}] = {Small()};

        PSBTOutput& out{psbt.outputs[0]};
        if (Chance()) out.witness_script = CScript{} << std::vector<unsigned char>(2, Small());
        for (const CPubKey& key : keys) {
            if (Chance()) out.hd_keypaths[key] = Pick(origins);
            if (Chance()) out.tap_key_paths[XOnlyPubKey{key}] = {{}, Pick(origins)};
        }
        if (Chance()) out.tap_internal_key = XOnlyPubKey{Pick(keys)};
        return psbt;
    }

    bool Chance() { return rng.Below(2) == 0; }

private:
    // Gives 1, 2 or 3. The narrow range makes two PSBTs often meet on the same key or hash.
    unsigned char Small() { return static_cast<unsigned char>(1 + rng.Below(3)); }
    // Returns a reference into the pool, which must not be empty.
    template <typename T>
    const T& Pick(const std::vector<T>& pool)
    {
        return pool[rng.Below(pool.size())];
    }

    // The fixed seed makes each run draw the same sequence, so a reported round can be repeated.
    // Adding or removing a draw in Make shifts all later ones and changes what a round number
    // refers to.
    FastRandomContext rng{Filled256(0x5e)};
    std::vector<CPubKey> keys;
    std::vector<CExtPubKey> xpubs;
    std::vector<KeyOrigin> origins;
    std::vector<std::vector<unsigned char>> control_blocks;
    std::vector<std::pair<std::vector<unsigned char>, int>> leaves;
};

} // namespace

TEST(PSBTMerge, EveryRandomCombinationReadsBack)
{
    RandomPSBTs random;
    int failures{0};
    std::string first_error;
    for (int round = 0; round < 10'000; ++round) {
        std::vector<PartiallySignedTransaction> psbts{random.Make(), random.Make()};
        // In about half of the rounds a third PSBT is added, so the result of one merge becomes
        // the receiver of the next.
        if (random.Chance()) psbts.push_back(random.Make());
        // The generator's own output is checked for a start; the results in every round.
        if (round < 100) {
            for (const auto& psbt : psbts) ASSERT_EQ(ReadBackError(psbt), "") << "round " << round;
        }
        PartiallySignedTransaction out;
        ASSERT_TRUE(CombinePSBTs(out, psbts));
        const std::string error{ReadBackError(out)};
        if (error.empty()) continue;
        // Counts on instead of stopping, and keeps only the first error with its round, so a
        // broken merge gives one short report instead of thousands.
        if (failures++ == 0) first_error = "round " + std::to_string(round) + ": " + error;
    }
    EXPECT_EQ(failures, 0) << first_error;
}
