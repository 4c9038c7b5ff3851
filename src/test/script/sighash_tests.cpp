#include <crypto/sha256.h>
#include <script/sighash.h>
#include <test/script/fake_checker.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

uint256 Sha256(const std::vector<unsigned char>& data)
{
    uint256 out;
    CSHA256().Write(data.data(), data.size()).Finalize(out.begin());
    return out;
}

CMutableTransaction MakeTx(size_t inputs, size_t outputs)
{
    CMutableTransaction tx;
    for (size_t i = 0; i < inputs; ++i) {
        uint256 prev;
        *prev.begin() = static_cast<unsigned char>(i + 1);
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), static_cast<uint32_t>(i)}, CScript{}, 0xfffffffe - i);
    }
    for (size_t i = 0; i < outputs; ++i) {
        tx.vout.emplace_back(1000 * (i + 1), HexScript("51"));
    }
    tx.nLockTime = 77;
    return tx;
}

CScript TaprootScript() { return HexScript("5120" + std::string(64, 'a')); }

void AddWitness(CMutableTransaction& tx, size_t input) { tx.vin[input].scriptWitness.stack = {{0x01}}; }

} // namespace

TEST(PrecomputedTransactionData, NoWitnessWithoutForceComputesNothing)
{
    PrecomputedTransactionData data;
    data.Init(MakeTx(2, 2), {});
    EXPECT_FALSE(data.m_segwit_v0_ready);
    EXPECT_FALSE(data.m_taproot_ready);
    EXPECT_TRUE(data.m_prevouts_sha256.IsNull());
    EXPECT_TRUE(data.m_outputs_hash.IsNull());
}

TEST(PrecomputedTransactionData, ForceWithoutSpentOutputsGivesVersionZeroOnly)
{
    const CMutableTransaction tx = MakeTx(2, 2);
    PrecomputedTransactionData data;
    data.Init(tx, {}, /*force=*/true);
    EXPECT_TRUE(data.m_segwit_v0_ready);
    EXPECT_FALSE(data.m_taproot_ready);
    EXPECT_EQ(data.m_prevouts_sha256, GetPrevoutsSHA256(tx));
    EXPECT_EQ(data.m_sequences_sha256, GetSequencesSHA256(tx.vin));
    EXPECT_EQ(data.m_outputs_sha256, GetOutputsSHA256(tx));
    EXPECT_EQ(data.m_prevouts_hash, Sha256Of32Bytes(data.m_prevouts_sha256));
    EXPECT_EQ(data.m_outputs_hash, Sha256Of32Bytes(data.m_outputs_sha256));
    EXPECT_TRUE(data.m_spent_amounts_sha256.IsNull());
}

TEST(PrecomputedTransactionData, TaprootSpendNeedsSpentOutputs)
{
    CMutableTransaction tx = MakeTx(2, 1);
    AddWitness(tx, 0);
    const std::vector<CTxOut> spent{CTxOut{5, TaprootScript()}, CTxOut{6, HexScript("51")}};

    PrecomputedTransactionData with_spent;
    with_spent.Init(tx, std::vector<CTxOut>{spent});
    EXPECT_TRUE(with_spent.m_taproot_ready);
    EXPECT_FALSE(with_spent.m_segwit_v0_ready);
    EXPECT_TRUE(with_spent.m_spent_outputs_ready);
    EXPECT_EQ(with_spent.m_spent_amounts_sha256, GetSpentAmountsSHA256(spent));
    EXPECT_EQ(with_spent.m_spent_scripts_sha256, GetSpentScriptsSHA256(spent));

    AddWitness(tx, 1); // a second witness input spending a non-taproot output
    PrecomputedTransactionData both;
    both.Init(tx, std::vector<CTxOut>{spent});
    EXPECT_TRUE(both.m_taproot_ready);
    EXPECT_TRUE(both.m_segwit_v0_ready);

    PrecomputedTransactionData without_spent;
    without_spent.Init(tx, {});
    EXPECT_FALSE(without_spent.m_taproot_ready);
    EXPECT_TRUE(without_spent.m_segwit_v0_ready);
}

TEST(PrecomputedTransactionData, EmptyTransactionWithForceHashesNothing)
{
    PrecomputedTransactionData data;
    data.Init(CMutableTransaction{}, {}, /*force=*/true);
    EXPECT_EQ(data.m_prevouts_sha256, Sha256({}));
    EXPECT_EQ(data.m_sequences_sha256, Sha256({}));
    EXPECT_EQ(data.m_outputs_sha256, Sha256({}));
    EXPECT_FALSE(data.m_taproot_ready);
}

TEST(PrecomputedTransactionData, StreamHashesOfKnownInputs)
{
    std::vector<CTxIn> inputs(1);
    inputs[0].nSequence = 0xffffffff;
    EXPECT_EQ(GetSequencesSHA256(inputs), Sha256({0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(GetSpentAmountsSHA256({}), Sha256({}));
    EXPECT_EQ(GetSpentAmountsSHA256({CTxOut{}}), Sha256(std::vector<unsigned char>(8, 0xff)));
}

TEST(PrecomputedTransactionDataDeathTest, MisuseStopsTheProgram)
{
    const CMutableTransaction tx = MakeTx(2, 1);
    const std::vector<CTxOut> spent{CTxOut{5, TaprootScript()}, CTxOut{6, TaprootScript()}};
    EXPECT_DEATH(
        {
            PrecomputedTransactionData data;
            data.Init(tx, std::vector<CTxOut>{spent});
            data.Init(tx, std::vector<CTxOut>{spent});
        },
        "!m_spent_outputs_ready");
    EXPECT_DEATH(
        {
            PrecomputedTransactionData data;
            data.Init(tx, std::vector<CTxOut>{spent[0]});
        },
        "m_spent_outputs.size\\(\\) == txTo.vin.size\\(\\)");
}

TEST(LegacySignatureHash, SingleBeyondOutputsIsOne)
{
    const CMutableTransaction tx = MakeTx(3, 2);
    uint256 one;
    *one.begin() = 1;
    for (int32_t hash_type : {0x03, 0x83}) {
        EXPECT_EQ(SignatureHash(HexScript("51"), tx, 2, hash_type, 0, SigVersion::BASE), one) << hash_type;
    }
    EXPECT_NE(SignatureHash(HexScript("51"), tx, 1, 0x03, 0, SigVersion::BASE), one);
}

TEST(LegacySignatureHash, ScriptCodeWritten)
{
    const CMutableTransaction tx = MakeTx(2, 2);
    const auto hash = [&](const char* hex) { return SignatureHash(HexScript(hex), tx, 0, 1, 0, SigVersion::BASE); };
    EXPECT_EQ(hash("ab51ab52"), hash("5152"));
    EXPECT_NE(hash("ab51ab52"), hash("ab51ab53"));
    // A push running past the end: the length counts the whole script, the bytes stop after "4c 05".
    EXPECT_EQ(hash("4c05aa"), hash("4c05bb"));
    EXPECT_NE(hash("4c05"), hash("4c05aa"));
}

TEST(LegacySignatureHash, MidstateCacheSharesSlotsByClass)
{
    const CMutableTransaction tx = MakeTx(2, 2);
    const CScript code = HexScript("76a9");
    SighashMidstateCache cache;
    const uint256 first = SignatureHash(code, tx, 0, 0x01, 0, SigVersion::BASE, nullptr, &cache);
    EXPECT_EQ(first, SignatureHash(code, tx, 0, 0x01, 0, SigVersion::BASE));

    HashWriter writer;
    EXPECT_TRUE(cache.Load(0x04, code, writer));
    EXPECT_TRUE(cache.Load(0x41, code, writer));
    EXPECT_FALSE(cache.Load(0x02, code, writer));
    EXPECT_FALSE(cache.Load(0x81, code, writer));
    EXPECT_FALSE(cache.Load(0x01, HexScript("76"), writer));
    EXPECT_EQ(SignatureHash(code, tx, 0, 0x41, 0, SigVersion::BASE, nullptr, &cache),
              SignatureHash(code, tx, 0, 0x41, 0, SigVersion::BASE));
}

TEST(LegacySignatureHashDeathTest, InputIndexBeyondInputsStops)
{
    const CMutableTransaction tx = MakeTx(2, 2);
    EXPECT_DEATH(SignatureHash(HexScript("51"), tx, 2, 1, 0, SigVersion::BASE), "nIn < txTo.vin.size\\(\\)");
}
