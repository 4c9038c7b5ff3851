/*
 * Runs CheckTransactionSanity on small transactions and pins which rule rejects them, in what
 * order the rules run and where the limits lie. Spend() and Coinbase() build the starting
 * transactions, the tests alter them, and Check() reduces the outcome to a reject reason while
 * asserting that the return value and the state agree. No coins or chain are supplied, since the
 * check needs just the transaction itself.
 */
#include <consensus/tx_check.h>

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

Txid TxidFilled(unsigned char byte)
{
    std::vector<unsigned char> bytes(32, byte);
    return Txid::FromUint256(uint256{bytes});
}

// The tests use these scripts for their length; the bytes are filler and are not executed here.
CScript ScriptOfSize(size_t n)
{
    std::vector<unsigned char> bytes(n, 0x51);
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

/** One ordinary input, one output of 1. */
CMutableTransaction Spend()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(TxidFilled(7), 0);
    tx.vout.emplace_back(1, CScript());
    return tx;
}

// One input with a null outpoint is what makes this a coinbase, so the script length rule applies
// to it. Sizes 2 to 100 pass.
CMutableTransaction Coinbase(size_t script_size)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{}, ScriptOfSize(script_size));
    tx.vout.emplace_back(50, CScript());
    return tx;
}

/** The empty string when the transaction passes, else the reject reason. */
std::string Check(const CMutableTransaction& mtx)
{
    // A fresh state for each call matters, because an earlier failure would stay recorded and hide
    // a later pass.
    TxValidationState state;
    const bool ok = CheckTransactionSanity(CTransaction{mtx}, state);
    EXPECT_EQ(ok, state.IsValid());
    if (ok) {
        EXPECT_EQ(state.GetRejectReason(), "");
        return "";
    }
    EXPECT_TRUE(state.IsInvalid());
    // Every rejection that goes through this helper must be a consensus failure without a debug
    // message, so a new rule that adds detail text would fail here.
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
    EXPECT_EQ(state.GetDebugMessage(), "");
    return state.GetRejectReason();
}

// Legacy size of Spend() with its output script replaced by one of n bytes (n >= 65,536):
// 4 + 1 + 41 + 1 + 8 + 5 + n + 4.
constexpr size_t LegacySizeWithScript(size_t n) { return 64 + n; }

TEST(CheckTransactionSanity, ReportsTheFirstBrokenRuleInOrder)
{
    // The change is applied to a fresh Spend(), and an empty reason means the result must pass.
    struct Case {
        const char* name;
        std::function<void(CMutableTransaction&)> change;
        const char* reason;
    };
    // Cases that break two rules at once fix the order. Two null outpoints violate both the
    // duplicate rule and the null rule, and must be reported as duplicates. The oversize case uses
    // a script of 1,000,001 - 64 = 999,937 bytes, one byte more than fits.
    const Case cases[] = {
        {"valid", [](CMutableTransaction&) {}, ""},
        {"no inputs and no outputs", [](CMutableTransaction& tx) { tx.vin.clear(); tx.vout.clear(); }, "bad-txns-vin-empty"},
        {"no outputs", [](CMutableTransaction& tx) { tx.vout.clear(); }, "bad-txns-vout-empty"},
        {"legacy size 1,000,001", [](CMutableTransaction& tx) { tx.vout[0].scriptPubKey = ScriptOfSize(1'000'001 - LegacySizeWithScript(0)); }, "bad-txns-oversize"},
        {"negative output", [](CMutableTransaction& tx) { tx.vout[0].nValue = -1; }, "bad-txns-vout-negative"},
        {"output above the money limit", [](CMutableTransaction& tx) { tx.vout[0].nValue = MAX_MONEY + 1; }, "bad-txns-vout-toolarge"},
        {"outputs summing above the limit", [](CMutableTransaction& tx) { tx.vout = {CTxOut{MAX_MONEY, {}}, CTxOut{MAX_MONEY, {}}}; }, "bad-txns-txouttotal-toolarge"},
        {"same outpoint twice", [](CMutableTransaction& tx) { tx.vin.push_back(tx.vin[0]); }, "bad-txns-inputs-duplicate"},
        {"coinbase script of 1 byte", [](CMutableTransaction& tx) { tx = Coinbase(1); }, "bad-cb-length"},
        {"null outpoint among two inputs", [](CMutableTransaction& tx) { tx.vin.insert(tx.vin.begin(), CTxIn{COutPoint{}}); }, "bad-txns-prevout-null"},
        // Rules 4 to 6 run output by output: the running sum breaks at the second output before
        // the negative third is looked at; a too-large output is named as such, not as a sum.
        {"sum breaks before a later negative", [](CMutableTransaction& tx) { tx.vout = {CTxOut{MAX_MONEY, {}}, CTxOut{1, {}}, CTxOut{-1, {}}}; }, "bad-txns-txouttotal-toolarge"},
        {"too large after a full output", [](CMutableTransaction& tx) { tx.vout = {CTxOut{MAX_MONEY, {}}, CTxOut{MAX_MONEY + 1, {}}}; }, "bad-txns-vout-toolarge"},
        {"outputs before duplicates", [](CMutableTransaction& tx) { tx.vin.push_back(tx.vin[0]); tx.vout[0].nValue = -1; }, "bad-txns-vout-negative"},
        {"duplicate null outpoints", [](CMutableTransaction& tx) { tx.vin = {CTxIn{COutPoint{}}, CTxIn{COutPoint{}}}; }, "bad-txns-inputs-duplicate"},
    };
    for (const Case& c : cases) {
        CMutableTransaction tx = Spend();
        c.change(tx);
        EXPECT_EQ(Check(tx), c.reason) << c.name;
    }
}

TEST(CheckTransactionSanity, BoundaryValuesPass)
{
    CMutableTransaction tx = Spend();
    tx.vout[0].nValue = 0;
    EXPECT_EQ(Check(tx), "");
    tx.vout[0].nValue = MAX_MONEY;
    EXPECT_EQ(Check(tx), "");
    EXPECT_EQ(Check(Coinbase(2)), "");
    EXPECT_EQ(Check(Coinbase(100)), "");
    // Both ends of the range are inclusive, so 101 is the first length refused at the top.
    EXPECT_EQ(Check(Coinbase(101)), "bad-cb-length");
    // A zero hash with a real index is an ordinary outpoint.
    tx.vin[0].prevout = COutPoint{Txid{}, 0};
    // An outpoint is null when the hash is zero and the index has its maximum value. Going by the
    // hash alone would make this a coinbase, whose empty script would then fail with
    // bad-cb-length.
    EXPECT_EQ(Check(tx), "");
}

TEST(CheckTransactionSanity, SizeLimitCountsOnlyTheLegacyForm)
{
    CMutableTransaction tx = Spend();
    tx.vout[0].scriptPubKey = ScriptOfSize(1'000'000 - LegacySizeWithScript(0));
    // The boundary checks mean nothing unless the size is exact: a 999,936-byte script plus 64
    // bytes of other fields.
    ASSERT_EQ(GetSerializeSize(TX_SER_NO_WITNESS(CTransaction{tx})), 1'000'000u);
    EXPECT_EQ(Check(tx), "");
    // Witness bytes weigh a quarter and are left to the block weight check.
    tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(3'000'000, 0x01)};
    EXPECT_EQ(Check(tx), "");

    tx.vout[0].scriptPubKey = ScriptOfSize(1'000'001 - LegacySizeWithScript(0));
    // The large witness is still attached, so the single extra legacy byte is what turns the pass
    // into a rejection.
    EXPECT_EQ(Check(tx), "bad-txns-oversize");
}

TEST(CheckTransactionSanity, KeepsAnErrorStateInErrorMode)
{
    CMutableTransaction tx = Spend();
    tx.vout.clear();
    TxValidationState state;
    // Error mode is set before the check runs. The failing rule then replaces the reject reason
    // but must not turn a system error into an ordinary invalid result.
    state.Error("disk failure");
    EXPECT_FALSE(CheckTransactionSanity(CTransaction{tx}, state));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-vout-empty");
}

} // namespace
