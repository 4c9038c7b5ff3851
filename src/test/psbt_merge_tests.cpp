#include <psbt.h>

#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <streams.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// G and 2G (SEC 2), compressed.
const CPubKey K1{HexBytes("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798")};
const CPubKey K2{HexBytes("02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5")};

PartiallySignedTransaction Psbt(uint32_t lock_time)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, 3});
    tx.vout.emplace_back(900, CScript{} << OP_TRUE);
    tx.nLockTime = lock_time;
    return PartiallySignedTransaction{tx};
}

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
    PartiallySignedTransaction psbt{Psbt(0)};
    PSBTInput& in{psbt.inputs[0]};
    in.witness_utxo = CTxOut{fill, CScript{} << OP_TRUE};
    in.redeem_script = CScript{} << std::vector<unsigned char>(3, fill);
    in.hd_keypaths[K1] = KeyOrigin{{fill, 0, 0, 0}, {}};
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
    psbt.xpubs[KeyOrigin{{1, 2, 3, 4}, {}}].insert(Xpub(fill == 1 ? K1 : K2));
    return psbt;
}

} // namespace

TEST(PSBTMerge, TheReceiverWinsAndNothingIsCleared)
{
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
    EXPECT_FALSE(final_one.inputs[0].sighash_type.has_value());
}

TEST(PSBTMerge, AnotherTransactionIsRefusedWithNothingChanged)
{
    PartiallySignedTransaction psbt{Filled(1)};
    PartiallySignedTransaction other{Psbt(7)};
    other.inputs[0].witness_utxo = CTxOut{5, CScript{}};
    other.unknown[{0x31}] = {5};
    EXPECT_FALSE(psbt.MergeFrom(other));
    EXPECT_EQ(Bytes(psbt), Bytes(Filled(1)));

    PartiallySignedTransaction out;
    EXPECT_FALSE(CombinePSBTs(out, {Filled(1), Filled(2), other, Filled(3)}));
    PartiallySignedTransaction first_two{Filled(1)};
    ASSERT_TRUE(first_two.MergeFrom(Filled(2)));
    EXPECT_EQ(Bytes(out), Bytes(first_two));

    ASSERT_TRUE(CombinePSBTs(out, {Filled(2)}));
    EXPECT_EQ(Bytes(out), Bytes(Filled(2)));
}
