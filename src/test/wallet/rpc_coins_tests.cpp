// The output-lock methods where the wallet file refuses a write or an erase, which a node's RPC
// cannot bring about: a temporary SQLite trigger on the real wallet database refuses exactly one
// record's insert or delete. Also abandoning a wallet payment the pool dropped together with a
// child of its change. Real regtest chain, real SQLite wallets.
#include <wallet/rpc/coins.h>
#include <wallet/rpc/transactions.h>

#include <key_io.h>
#include <script/descriptor_checksum.h>
#include <script/descriptor_inference.h>
#include <script/signingprovider.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <consensus/tx_verify.h>
#include <crypto/hex_base.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <streams.h>
#include <test/util/sqlite_access.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/rpc_call_fixture.h>
#include <uint256.h>
#include <univalue.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

// Runs the coin methods against a real wallet that owns two coinbase outputs on the regtest chain.
// The refusal tests first arm a trigger for one lock record, then make the call and compare the
// locks in memory with those that come back after a reload, which reads them from the wallet file.
// The last two tests use the same wallet to abandon a chain of payments and to compare listed
// descriptor texts with freshly rendered ones.
class RpcCoinsTest : public RpcCallTest
{
protected:
    void SetUp() override
    {
        wallet = Create("w", CreateOptions());
        ASSERT_TRUE(wallet) << error.original;
        // The test chain's blocks are dated long before the wallet was made.
        wallet->m_birth_time = 0;
        const util::Result<CTxDestination> dest{wallet->GetNewDestination(OutputType::BECH32, "")};
        ASSERT_TRUE(dest);
        // Both coinbases pay the same address. They are kept in mining order, which need not be
        // outpoint order, so a comparison with a listing of both has to sort them first.
        for (int i = 0; i < 2; ++i) coins.emplace_back(Mine(GetScriptForDestination(*dest)).vtx[0]->GetHash(), 0);
    }

    // Writes outpoints in the form that lockunspent takes and listlockunspent returns, so one text
    // serves as parameter and as expected answer. No outpoints give "[]".
    static std::string Json(const std::vector<COutPoint>& outpoints)
    {
        std::string text{"["};
        for (const COutPoint& outpoint : outpoints) {
            // The text is longer than the opening bracket once an object is in it, so the first
            // object gets no comma.
            if (text.size() > 1) text += ",";
            text += "{\"txid\":\"" + outpoint.hash.ToUint256().ToHex() + "\",\"vout\":" + std::to_string(outpoint.n) + "}";
        }
        return text + "]";
    }

    static std::vector<COutPoint> Sorted(std::vector<COutPoint> outpoints)
    {
        std::sort(outpoints.begin(), outpoints.end());
        return outpoints;
    }

    /** From now on the wallet file refuses the given operation on this outpoint's lock record. */
    void RefuseRecord(const COutPoint& outpoint, const std::string& operation)
    {
        // The key must be serialised byte for byte as the wallet stores it. Otherwise the trigger
        // would match no row and the write would succeed unnoticed.
        DataStream key;
        key << std::make_pair(DBKeys::LOCKED_UTXO, std::make_pair(outpoint.hash, outpoint.n));
        // SQLite offers only NEW to an insert trigger and only OLD to a delete trigger.
        const std::string row{operation == "INSERT" ? "NEW" : "OLD"};
        // A temporary trigger belongs to the database connection and is not stored in the file, so
        // it is gone after a reload. Its name holds only the operation: a second refusal of the
        // same operation on one connection would clash.
        const std::string sql{"CREATE TEMP TRIGGER refuse_" + operation + " BEFORE " + operation + " ON main WHEN " + row +
                              ".key = x'" + HexEncode(std::span{reinterpret_cast<const uint8_t*>(key.data()), key.size()}) +
                              "' BEGIN SELECT RAISE(ABORT, 'refused'); END"};
        ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), sql), SQLITE_OK);
    }

    std::string Locked() { return Call(&listlockunspent, "[]").Write(); }
    std::string LockedAfterReload()
    {
        // The fixture gives up its own reference here, so the locks held in memory go with the old
        // wallet and the next load can only know what was written.
        Unload(std::move(wallet));
        wallet = Load("w");
        // Throws because a fatal gtest assertion cannot be used in a function that returns a
        // value.
        if (!wallet) throw std::runtime_error{"not loaded: " + error.original};
        return Locked();
    }

    std::shared_ptr<CWallet> wallet;
    std::vector<COutPoint> coins;
};

TEST_F(RpcCoinsTest, AFailedLockWriteKeepsTheEarlierLock)
{
    RefuseRecord(coins[1], "INSERT");
    // The leading false asks to lock and the final true to store the locks. coins[0] is written
    // before coins[1] meets the trigger.
    EXPECT_EQ(CallError(&lockunspent, "[false," + Json(coins) + ",true]"), std::make_pair(-4, std::string{"Locking coin failed"}));
    // The refused one is in memory all the same; only the first has its record.
    EXPECT_EQ(Locked(), Json(Sorted(coins)));
    EXPECT_EQ(LockedAfterReload(), Json({coins[0]}));
}

TEST_F(RpcCoinsTest, AFailedEraseUnlocksInMemoryOnly)
{
    // The lock has to be stored, since a delete trigger fires only for a row that exists.
    ASSERT_TRUE(Call(&lockunspent, "[false," + Json({coins[0]}) + ",true]").GetBool());
    RefuseRecord(coins[0], "DELETE");
    EXPECT_EQ(CallError(&lockunspent, "[true," + Json({coins[0]}) + "]"), std::make_pair(-4, std::string{"Unlocking coin failed"}));
    EXPECT_EQ(Locked(), "[]");
    // The record survived the refused erase, so loading brings the lock back.
    EXPECT_EQ(LockedAfterReload(), Json({coins[0]}));
}

TEST_F(RpcCoinsTest, AFailedEraseInUnlockAllStillEmptiesMemory)
{
    ASSERT_TRUE(Call(&lockunspent, "[false," + Json(coins) + ",true]").GetBool());
    // The first record in map order: the erasures stop there, so both records stay.
    RefuseRecord(Sorted(coins).front(), "DELETE");
    // Without a list of outputs the call unlocks everything, and its failure has a message of its
    // own.
    EXPECT_EQ(CallError(&lockunspent, "[true]"), std::make_pair(-4, std::string{"Unlocking coins failed"}));
    EXPECT_EQ(Locked(), "[]");
    EXPECT_EQ(LockedAfterReload(), Json(Sorted(coins)));
}

TEST_F(RpcCoinsTest, AbandoningADroppedPaymentAbandonsTheChildOfItsChangeAndFreesItsInputs)
{
    // A coinbase can be spent only after 100 further blocks. These pay a script outside the
    // wallet, so the two coins from SetUp stay its only funds.
    for (int i = 0; i < COINBASE_MATURITY; ++i) Mine();
    // The wallet has taken every block in before it spends.
    rescan_chain.signals.SyncWithValidationInterfaceQueue();
    const CTxDestination outside{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x77)}}};
    // Builds a payment and stores it in the wallet without sending it; returns the transaction and
    // the outpoint of its change.
    const auto build = [&](CCoinControl coin_control) {
        coin_control.m_fee_rate = CFeeRate{2000};
        const auto created{CreateTransaction(*wallet, {CRecipient{outside, COIN / 10, false}}, std::nullopt, coin_control)};
        if (!created) throw std::runtime_error{util::ErrorString(created).original};
        if (!created->change_position) throw std::runtime_error{"no change"};
        // What the wallet keeps of a payment the node's pool has dropped.
        std::lock_guard lock{wallet->cs_wallet};
        if (!wallet->AddToWallet(created->transaction, TxStateInactive{})) throw std::runtime_error{"not stored"};
        return std::make_pair(created->transaction, COutPoint{created->transaction->GetHash(), *created->change_position});
    };
    const auto [parent, change]{build(CCoinControl{})};
    CCoinControl from_change;
    // With no other inputs allowed, the second payment must spend the first one's change. That
    // change is in neither a block nor the pool, hence the permission for unsafe inputs.
    from_change.m_add_inputs = false;
    from_change.m_include_unsafe = true;
    from_change.SelectInput(change);
    const CTransactionRef child{build(from_change).first};
    ASSERT_EQ(child->vin.at(0).prevout, change);

    const std::string inputs{Json({parent->vin.at(0).prevout})};
    const auto listed = [&] { return Call(&listunspent, "[0]").Write(); };
    // Each coinbase has its own txid, so finding that txid in the listing is enough to tell
    // whether the coin is listed.
    ASSERT_EQ(listed().find(parent->vin[0].prevout.hash.ToString()), std::string::npos);
    EXPECT_EQ(CallError(&lockunspent, "[false," + inputs + "]"), std::make_pair(-8, std::string{"Invalid parameter, expected unspent output"}));

    // Only the parent is named; the child must be abandoned along with it.
    EXPECT_TRUE(Call(&abandontransaction, "[\"" + parent->GetHash().ToString() + "\"]").IsNull());
    {
        std::lock_guard lock{wallet->cs_wallet};
        EXPECT_TRUE(wallet->mapWallet.at(parent->GetHash()).isAbandoned());
        EXPECT_TRUE(wallet->mapWallet.at(child->GetHash()).isAbandoned());
    }
    EXPECT_NE(listed().find(parent->vin[0].prevout.hash.ToString()), std::string::npos);
    // Spent only by an abandoned transaction: it counts as unspent and can be locked.
    EXPECT_TRUE(Call(&lockunspent, "[false," + inputs + "]").GetBool());
    EXPECT_EQ(Locked(), inputs);
}

TEST_F(RpcCoinsTest, ListingRendersEachDescriptorTextAsEachEntryAlone)
{
    const auto script_of{[&](OutputType type) {
        const util::Result<CTxDestination> dest{wallet->GetNewDestination(type, "")};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }};
    const CScript shared{script_of(OutputType::BECH32)};
    // The key of the shared script imported on its own: that script then has two parent descriptors.
    std::string key_descriptor;
    {
        std::lock_guard lock{wallet->cs_wallet};
        const auto* manager{dynamic_cast<const DescriptorScriptPubKeyMan*>(wallet->ActiveScriptPubKeyManFor(OutputType::BECH32, false))};
        ASSERT_TRUE(manager);
        // The private key is needed because the import below is of a descriptor with its key
        // written out.
        const std::unique_ptr<FlatSigningProvider> provider{manager->SigningProviderForScript(shared, /*include_private=*/true)};
        ASSERT_TRUE(provider && provider->keys.size() == 1);
        key_descriptor = AppendDescriptorChecksum("wpkh(" + EncodeSecret(provider->keys.begin()->second) + ")");
    }
    ASSERT_TRUE(Call(&importdescriptors, R"([[{"desc": ")" + key_descriptor + R"(", "timestamp": 0}]])")[0]["success"].GetBool());
    // One script three times gives repeated entries to compare; the other address types vary the
    // descriptor form, and P2SH also brings a redeemScript.
    for (const CScript& script : {shared, shared, script_of(OutputType::P2SH_SEGWIT), script_of(OutputType::BECH32M), script_of(OutputType::LEGACY), shared}) {
        Mine(script);
    }

    // These coinbases are too young to spend and are listed only because of the option.
    const UniValue listed{Call(&listunspent, R"([0, 9999999, [], true, {"include_immature_coinbase": true}])")};
    // Two outputs from SetUp and the six just mined.
    ASSERT_EQ(listed.Size(), 8u);
    std::map<std::string, int> parents_of_shared;
    std::lock_guard lock{wallet->cs_wallet};
    for (const UniValue& entry : listed.GetValues()) {
        const std::vector<unsigned char> bytes{*TryParseHex<unsigned char>(entry["scriptPubKey"].GetStr())};
        CScript script;
        script.insert(script.end(), bytes.begin(), bytes.end());
        UniValue alone{UniValue::VOBJ};
        // Rendering into an empty object gives the text for this script alone, as the reference
        // for the listed entry.
        PushParentDescriptors(*wallet, script, alone);
        EXPECT_EQ(entry["parent_descs"].Write(), alone["parent_descs"].Write());
        const std::unique_ptr<SigningProvider> provider{wallet->SolvingDataForScript(script)};
        ASSERT_TRUE(provider);
        EXPECT_EQ(entry["desc"].GetStr(), InferDescriptor(script, *provider)->ToString());
        EXPECT_EQ(entry.FindValue("redeemScript").IsNull(), !script.IsPayToScriptHash());
        if (script == shared) ++parents_of_shared[entry["parent_descs"].Write()];
    }
    // One distinct text counted three times means the repeated entries agree; parsed, it must name
    // both the wallet's own descriptor and the imported key.
    ASSERT_EQ(parents_of_shared.size(), 1u);
    EXPECT_EQ(parents_of_shared.begin()->second, 3);
    UniValue shared_parents;
    ASSERT_TRUE(shared_parents.Read(parents_of_shared.begin()->first));
    EXPECT_EQ(shared_parents.Size(), 2u);
}

} // namespace
} // namespace wallet
