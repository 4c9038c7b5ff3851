// The wallet's transaction JSON, its listing entries and gettransaction on records in the states a
// node's RPC cannot line up at will (confirmed in a chosen block, inactive, conflicted by a block
// some blocks deep, with stored conflicts and notes), and listsinceblock over blocks without data.
// Real regtest chain, real SQLite wallets; every call checks its result against its help.
#include <wallet/rpc/transactions.h>

#include <addresstype.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/tx_verify.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <node/blockstorage.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <script/script.h>
#include <test/wallet/rpc_call_fixture.h>
#include <uint256.h>
#include <univalue.h>
#include <validation.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {
namespace {

// Builds unsigned or wallet-signed transactions, hands them straight to the wallet in a chosen
// state, and compares the resulting JSON with expected keys, order and amounts. The shared fixture
// prepares a wallet and a short chain; Tx makes a transaction, Store turns it into a record, and
// Json, Entries and GetTransaction read that record back through the three layers under test. A
// derived fixture adds one payment with four kinds of output. Blocks are announced asynchronously,
// so a test that mines to the wallet must call Sync before looking up the record. References
// returned by Store point at the wallet's own records, so a later change to a record shows through
// them.
const CTxDestination FOREIGN{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x77)}}};

// Joins the keys in the object's own order, so comparing the result checks the order and the
// absence of extra keys as well as presence. An empty object gives an empty string.
std::string Keys(const UniValue& object)
{
    std::string text;
    for (const std::string& key : object.GetKeys()) text += (text.empty() ? "" : ",") + key;
    return text;
}

class RpcTransactionsTest : public RpcCallTest
{
protected:
    void SetUp() override
    {
        // Makes each RPC call compare its result with its documented result. The setting lives in
        // the process-wide globalArgs, so TearDown has to erase it or it would carry over into
        // later tests.
        globalArgs.ForceSetOption("-rpcdoccheck", "1");
        wallet = Create("w", CreateOptions());
        ASSERT_TRUE(wallet) << error.original;
        // With a birth time of zero no block can predate the wallet, whatever timestamps the mined
        // blocks carry.
        wallet->m_birth_time = 0;
        // The tests name heights 2, 3 and 4 and blocks just below the tip, so these blocks must
        // exist before any record claims one.
        for (int i = 0; i < 5; ++i) Mine();
        Sync();
    }
    void TearDown() override
    {
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("rpcdoccheck"); });
    }

    // Waits until the validation callbacks queued so far have run, which is when the wallet learns
    // of a freshly mined block. Callers here take cs_wallet only afterwards.
    void Sync() { rescan_chain.signals.SyncWithValidationInterfaceQueue(); }
    int Height() { return rescan_chain.Tip()->nHeight; }

    // Gives a new address of the wallet on each call. A failure throws rather than asserts,
    // because ASSERT macros cannot be used in a function that returns a value.
    CTxDestination Receiving(const std::string& label = "")
    {
        const util::Result<CTxDestination> dest{wallet->GetNewDestination(OutputType::BECH32, label)};
        if (!dest) throw std::runtime_error{"no address"};
        return *dest;
    }
    // Like Receiving, but from the change side and without a label, which is what lets the listing
    // code tell change from a payment to oneself.
    CTxDestination Change()
    {
        const util::Result<CTxDestination> dest{wallet->NewChangeDestination(OutputType::BECH32)};
        if (!dest) throw std::runtime_error{"no change address"};
        return *dest;
    }

    /** A transaction spending inputs (a fresh foreign outpoint when none) to (destination, value) outputs. */
    CMutableTransaction Tx(const std::vector<std::pair<CTxDestination, CAmount>>& outputs, std::vector<COutPoint> inputs = {},
                           uint32_t sequence = CTxIn::SEQUENCE_FINAL)
    {
        // Fills all 32 bytes with the next counter value: 0x01 repeated, then 0x02 repeated, and
        // so on. Distinct outpoints keep otherwise equal transactions from sharing a txid and keep
        // records from conflicting by accident. The counter is cut to one byte, so a test has 255
        // distinct non-zero values.
        if (inputs.empty()) inputs.emplace_back(Txid::FromUint256(uint256{std::vector<unsigned char>(32, uint8_t(++m_foreign))}), 0);
        CMutableTransaction mtx;
        // The inputs get an empty script and no witness. That is enough for records that go to the
        // wallet directly and never through block validation; a test that needs a witness signs
        // afterwards.
        for (const COutPoint& prevout : inputs) mtx.vin.emplace_back(prevout, CScript{}, sequence);
        for (const auto& [dest, value] : outputs) mtx.vout.emplace_back(value, GetScriptForDestination(dest));
        return mtx;
    }
    /** Stores the transaction as the wallet's record in that state; confirmed ones claim a block of the chain. */
    const CWalletTx& Store(const CMutableTransaction& mtx, const TxState& state)
    {
        std::lock_guard lock{wallet->cs_wallet};
        const CWalletTx* wtx{wallet->AddToWallet(MakeTransactionRef(mtx), state)};
        if (!wtx) throw std::runtime_error{"not stored"};
        return *wtx;
    }
    // Only the hash and height are taken from the chain; the block does not contain the
    // transaction. The index defaults to 1 because position 0 in a block belongs to the coinbase.
    TxStateConfirmed InBlock(int height, int index = 1) { return TxStateConfirmed{rescan_chain.At(height)->GetBlockHash(), height, index}; }

    // The entry is taken by value, so a caller may pass a prefilled object to see how existing
    // keys are treated and still keep its own copy unchanged.
    UniValue Json(const CWalletTx& wtx, UniValue entry = UniValue{UniValue::VOBJ})
    {
        std::lock_guard lock{wallet->cs_wallet};
        WalletTxToJSON(*wallet, wtx, entry);
        return entry;
    }
    // No label means no filtering, while an empty string is a filter that matches outputs without
    // a label. The two must not be merged into one default.
    std::vector<UniValue> Entries(const CWalletTx& wtx, int min_depth, bool long_form, const std::optional<std::string>& label = std::nullopt,
                                  bool include_change = false)
    {
        std::vector<UniValue> entries;
        std::lock_guard lock{wallet->cs_wallet};
        ListTxEntries(*wallet, wtx, min_depth, long_form, entries, label, include_change);
        return entries;
    }
    // The extra text is pasted as raw JSON after the txid, so it must begin with a comma, as in ",
    // false, true".
    UniValue GetTransaction(const CWalletTx& wtx, const std::string& more = "")
    {
        return Call(&gettransaction, "[\"" + wtx.GetHash().ToString() + "\"" + more + "]");
    }

    std::shared_ptr<CWallet> wallet;

private:
    // Number of foreign outpoints handed out so far; Tx raises it before use, so the first one is
    // 1.
    int m_foreign{0};
};

TEST_F(RpcTransactionsTest, MembersFollowTheState)
{
    // Taken before the test mines another block, so the expected depths below refer to this
    // height.
    const int tip{Height()};
    const CTxDestination mine{Receiving()};
    // Every record signals replaceability but the last inactive one.
    const uint32_t signals{0xfffffffd};
    // The sequence 0xfffffffd is the highest one that signals replaceability; Tx's default,
    // SEQUENCE_FINAL, does not signal.
    const CWalletTx& confirmed{Store(Tx({{mine, COIN}}, {}, signals), InBlock(3, 2))};
    const CWalletTx& inactive_signalling{Store(Tx({{mine, COIN}}, {}, signals), TxStateInactive{})};
    const CWalletTx& inactive{Store(Tx({{mine, COIN}}), TxStateInactive{})};
    // The conflicting block is two below the tip and so has 3 confirmations itself. The record's
    // depth is that number negated, -3.
    const CWalletTx& conflicted{Store(Tx({{mine, COIN}}, {}, signals), TxStateBlockConflicted{rescan_chain.At(tip - 2)->GetBlockHash(), tip - 2})};

    const UniValue at3{Json(confirmed)};
    EXPECT_EQ(Keys(at3), "confirmations,blockhash,blockheight,blockindex,blocktime,txid,wtxid,walletconflicts,mempoolconflicts,time,"
                         "timereceived,kep125-replaceable");
    // The block itself counts as one confirmation: with the tip at 5, a record at height 3 has 5 -
    // 3 + 1 = 3.
    EXPECT_EQ(at3["confirmations"].GetInt<int>(), tip - 3 + 1);
    EXPECT_EQ(at3["blockhash"].GetStr(), rescan_chain.At(3)->GetBlockHash().ToString());
    EXPECT_EQ(at3["blockheight"].GetInt<int>(), 3);
    EXPECT_EQ(at3["blockindex"].GetInt<int>(), 2);
    EXPECT_EQ(at3["blocktime"].GetInt<int64_t>(), int64_t{rescan_chain.At(3)->nTime});
    EXPECT_EQ(at3["txid"].GetStr(), confirmed.GetHash().ToString());
    EXPECT_EQ(at3["wtxid"].GetStr(), confirmed.tx->GetWitnessHash().ToString());
    // The input does signal, but a confirmed transaction can no longer be replaced, so
    // confirmation overrides the sequence.
    EXPECT_EQ(at3["kep125-replaceable"].GetStr(), "no");
    EXPECT_EQ(at3["walletconflicts"].Write(), "[]");
    EXPECT_EQ(at3["mempoolconflicts"].Write(), "[]");

    struct Row {
        const CWalletTx& wtx;
        int confirmations;
        std::string replaceable;
    };
    // Being unconfirmed or conflicted does not hide the signal, so both signalling rows answer
    // "yes". The record with final sequences gets "unknown" rather than "no", since it is not
    // confirmed either.
    for (const Row& row : {Row{inactive_signalling, 0, "yes"}, Row{inactive, 0, "unknown"}, Row{conflicted, -3, "yes"}}) {
        const UniValue json{Json(row.wtx)};
        SCOPED_TRACE(json.Write());
        // The block members give way to "trusted" here, even for the conflicted record, whose
        // state does hold a block hash and height.
        EXPECT_EQ(Keys(json), "confirmations,trusted,txid,wtxid,walletconflicts,mempoolconflicts,time,timereceived,kep125-replaceable");
        EXPECT_EQ(json["confirmations"].GetInt<int>(), row.confirmations);
        EXPECT_FALSE(json["trusted"].GetBool());
        EXPECT_EQ(json["kep125-replaceable"].GetStr(), row.replaceable);
    }

    const Txid coinbase_txid{Mine(GetScriptForDestination(mine)).vtx[0]->GetHash()};
    // The lookup below uses at(), which throws if the wallet has not yet processed the block.
    Sync();
    // The lambda holds the lock just for the lookup and returns a reference to the record, not a
    // copy.
    const CWalletTx& coinbase{[&]() -> const CWalletTx& {
        std::lock_guard lock{wallet->cs_wallet};
        return wallet->mapWallet.at(coinbase_txid);
    }()};
    EXPECT_TRUE(Json(coinbase)["generated"].GetBool());
    // Reading a missing key yields a null value, so this checks that "generated" is left out for
    // ordinary transactions, not that it is false.
    EXPECT_EQ(Json(confirmed)["generated"].GetType(), UniValue::VNULL);
}

TEST_F(RpcTransactionsTest, ConflictsAreInStoredByteOrderAndNotesFollowInKeyOrder)
{
    const CTxDestination mine{Receiving()};
    const COutPoint shared{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0xee)}), 0};
    std::vector<Txid> spends;
    // All three spend the same outpoint and so conflict with one another; the differing values
    // give them different txids.
    for (CAmount value : {COIN, 2 * COIN, 3 * COIN}) spends.push_back(Store(Tx({{mine, value}}, {shared}), TxStateInactive{}).GetHash());
    std::vector<Txid> others{spends[1], spends[2]};
    // Txids print with their bytes reversed, so sorting by hex text could give another order than
    // this comparison of the stored bytes.
    std::sort(others.begin(), others.end(), [](const Txid& a, const Txid& b) { return std::memcmp(a.data(), b.data(), 32) < 0; });

    // A sorts before B by its hex text, after it by its stored bytes.
    std::vector<unsigned char> a(32, 0), b(32, 0);
    // Stored, a begins with 02 and b with 01, so b comes first. Printed in reverse, a begins with
    // 01 and b with 02, so text order would put a first.
    a[0] = 2, a[31] = 1, b[0] = 1, b[31] = 2;
    const Txid pool_a{Txid::FromUint256(uint256{a})}, pool_b{Txid::FromUint256(uint256{b})};
    {
        std::lock_guard lock{wallet->cs_wallet};
        CWalletTx& first{wallet->mapWallet.at(spends[0])};
        // Set on the record by hand, so these conflicts need no mempool transactions. The notes
        // are given out of key order on purpose: the output must list comment, replaced_by_txid,
        // to.
        first.mempool_conflicts = {pool_a, pool_b};
        first.mapValue = {{"to", "Bob"}, {"comment", "rent"}, {"replaced_by_txid", pool_a.ToString()}};
    }
    const CWalletTx& first{[&]() -> const CWalletTx& {
        std::lock_guard lock{wallet->cs_wallet};
        return wallet->mapWallet.at(spends[0]);
    }()};
    const UniValue json{Json(first)};
    EXPECT_EQ(json["walletconflicts"].Write(), "[\"" + others[0].ToString() + "\",\"" + others[1].ToString() + "\"]");
    EXPECT_EQ(json["mempoolconflicts"].Write(), "[\"" + pool_b.ToString() + "\",\"" + pool_a.ToString() + "\"]");
    EXPECT_EQ(Keys(json), "confirmations,trusted,txid,wtxid,walletconflicts,mempoolconflicts,time,timereceived,kep125-replaceable,"
                          "comment,replaced_by_txid,to");
    EXPECT_EQ(json["to"].GetStr(), "Bob");

    // A key already there keeps its place and takes the new value.
    UniValue held{UniValue::VOBJ};
    held.AppendKeyValue("txid", "old");
    held.AppendKeyValue("other", 1);
    const UniValue replaced{Json(first, held)};
    EXPECT_EQ(replaced.GetKeys().at(0), "txid");
    EXPECT_EQ(replaced.GetKeys().at(1), "other");
    EXPECT_EQ(replaced["txid"].GetStr(), first.GetHash().ToString());
}

TEST_F(RpcTransactionsTest, TheHelpCarriesTheSharedDocumentation)
{
    std::vector<std::string> keys;
    for (const RPCResult& result : WalletTxResultDoc()) keys.push_back(result.m_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"confirmations", "generated", "trusted", "blockhash", "blockheight", "blockindex", "blocktime", "txid",
                                              "wtxid", "walletconflicts", "replaced_by_txid", "replaces_txid", "mempoolconflicts", "to", "time",
                                              "timereceived", "comment", "kep125-replaceable", "parent_descs"}));
    // Positions count from zero in the key list above, so 17 is "kep125-replaceable" and 6 is
    // "blocktime"; adding a member before them shifts both. Searching backwards from position 0
    // makes this a prefix test.
    EXPECT_EQ(WalletTxResultDoc().at(17).m_description.rfind("(\"yes|no|unknown\") Whether this transaction signals KEP125 replaceability", 0), 0u);
    EXPECT_EQ(WalletTxResultDoc().at(6).m_description, "The block time expressed in UNIX epoch time.");
    EXPECT_EQ(TX_CATEGORY_HELP,
              "The transaction category.\n"
              "\"send\"                  Transactions sent.\n"
              "\"receive\"               Non-coinbase transactions received.\n"
              "\"generate\"              Coinbase transactions received with more than 100 confirmations.\n"
              "\"immature\"              Coinbase transactions received with 100 or fewer confirmations.\n"
              "\"orphan\"                Orphaned coinbase transactions received.");
    for (RPCMethod (*definition)() : {&gettransaction, &listtransactions, &listsinceblock}) {
        const std::string help{definition().ToString()};
        SCOPED_TRACE(definition().m_name);
        EXPECT_NE(help.find("\"kep125-replaceable\""), std::string::npos);
        EXPECT_NE(help.find("Whether this transaction signals KEP125 replaceability or has an unconfirmed ancestor"), std::string::npos);
        EXPECT_NE(help.find("\"orphan\"                Orphaned coinbase transactions received."), std::string::npos);
    }
    // The space before the line break is part of the expected text, so trimming trailing blanks in
    // the help would fail here.
    EXPECT_NE(gettransaction().ToString().find("only available for the \n"), std::string::npos);
}

/** A payment of the wallet: 0.5 to its own labelled address, 0.4 to a foreign key hash, 0.3 to a bare key, 0.7 change. */
class PaymentEntriesTest : public RpcTransactionsTest
{
protected:
    void SetUp() override
    {
        // Must come first: it creates the wallet that Receiving, Change and Store use.
        RpcTransactionsTest::SetUp();
        CKey key;
        key.MakeNewKey(true);
        const CWalletTx& funding{Store(Tx({{Receiving(), 2 * COIN}}), InBlock(2))};
        // The funding's 2 coins are spent to 0.5 + 0.4 + 0.3 + 0.7 = 1.9, leaving a fee of 0.1.
        // Output positions 0 to 3 follow the order written here, and the expected shapes name
        // them.
        payment = &Store(Tx({{Receiving("paid"), COIN / 2}, {FOREIGN, 4 * COIN / 10}, {PubKeyDestination{key.GetPubKey()}, 3 * COIN / 10}, {Change(), 7 * COIN / 10}},
                            {COutPoint{funding.GetHash(), 0}}),
                         InBlock(4));
    }

    /** Each entry as "category vout: keys". */
    std::vector<std::string> Shapes(const std::vector<UniValue>& entries)
    {
        std::vector<std::string> shapes;
        for (const UniValue& entry : entries) shapes.push_back(entry["category"].GetStr() + " " + entry["vout"].Write() + ": " + Keys(entry));
        return shapes;
    }

    // Points at the wallet's record and does not own it; set by SetUp.
    const CWalletTx* payment{nullptr};
};

TEST_F(PaymentEntriesTest, SendsThenReceivesWithTheirKeysInOrder)
{
    const std::string tx_keys{"confirmations,blockhash,blockheight,blockindex,blocktime,txid,wtxid,walletconflicts,mempoolconflicts,time,"
                              "timereceived,kep125-replaceable"};
    struct Row {
        bool long_form;
        std::optional<std::string> label;
        bool include_change;
        std::vector<std::string> shapes;
    };
    // The long form inserts the transaction's members before "abandoned" in a send but after it in
    // a receive. Output 2 pays a bare key, which has no address form, so its entry has no address.
    // Change at output 3 shows up only on request. Any label filter drops the sends altogether,
    // and the empty label finds just the change output.
    const std::vector<Row> rows{
        {false, std::nullopt, false,
         {"send 0: address,category,amount,label,vout,fee,abandoned", "send 1: address,category,amount,vout,fee,abandoned",
          "send 2: category,amount,vout,fee,abandoned", "receive 0: address,parent_descs,category,amount,label,vout,abandoned"}},
        {true, std::nullopt, false,
         {"send 0: address,category,amount,label,vout,fee," + tx_keys + ",abandoned", "send 1: address,category,amount,vout,fee," + tx_keys + ",abandoned",
          "send 2: category,amount,vout,fee," + tx_keys + ",abandoned",
          "receive 0: address,parent_descs,category,amount,label,vout,abandoned," + tx_keys}},
        {false, std::nullopt, true,
         {"send 0: address,category,amount,label,vout,fee,abandoned", "send 1: address,category,amount,vout,fee,abandoned",
          "send 2: category,amount,vout,fee,abandoned", "send 3: address,category,amount,vout,fee,abandoned",
          "receive 0: address,parent_descs,category,amount,label,vout,abandoned", "receive 3: address,parent_descs,category,amount,vout,abandoned"}},
        {false, "paid", false, {"receive 0: address,parent_descs,category,amount,label,vout,abandoned"}},
        {false, "", true, {"receive 3: address,parent_descs,category,amount,vout,abandoned"}},
        {false, "other", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string{row.long_form ? "long" : "short"} + " label " + row.label.value_or("(none)") + (row.include_change ? " change" : ""));
        const std::vector<UniValue> entries{Entries(*payment, 0, row.long_form, row.label, row.include_change)};
        EXPECT_EQ(Shapes(entries), row.shapes);
        for (const UniValue& entry : entries) {
            if (entry["category"].GetStr() == "send") {
                // Each send carries the fee of the whole transaction, 2 - 1.9 = 0.1 as a negative
                // number, so adding up the fees of several entries would count it more than once.
                EXPECT_EQ(entry["fee"].Write(), "-0.10000000");
            }
        }
    }
    const std::vector<UniValue> entries{Entries(*payment, 0, false)};
    // Entries 0 and 3 describe the same output, once as money sent and once as money received,
    // hence the opposite signs.
    EXPECT_EQ(entries[0]["label"].GetStr(), "paid");
    EXPECT_EQ(entries[0]["amount"].Write(), "-0.50000000");
    EXPECT_EQ(entries[3]["amount"].Write(), "0.50000000");
    EXPECT_EQ(entries[1]["address"].GetStr(), EncodeDestination(FOREIGN));
}

TEST_F(PaymentEntriesTest, APaymentABlockConflictedKeepsEveryEntryInTheListing)
{
    {
        std::lock_guard lock{wallet->cs_wallet};
        CWalletTx& record{wallet->mapWallet.at(payment->GetHash())};
        // The conflicting block is one below the tip and has 2 confirmations, which puts the
        // payment at depth -2.
        record.m_state = TxStateBlockConflicted{rescan_chain.At(Height() - 1)->GetBlockHash(), Height() - 1};
    }
    // Below its depth of -2 only the sends are made.
    EXPECT_EQ(Shapes(Entries(*payment, 0, false)).size(), 3u);
    // The funding's receive entry, then the payment's: its receive first, then its sends.
    const UniValue listed{Call(&listtransactions, "[]")};
    ASSERT_EQ(listed.Size(), 5u);
    EXPECT_EQ(listed[1]["category"].GetStr(), "receive");
    // Entry 0 belongs to the funding; the other four are the payment's.
    for (size_t i = 1; i < listed.Size(); ++i) {
        const UniValue& entry{listed[i]};
        EXPECT_EQ(entry["txid"].GetStr(), payment->GetHash().ToString());
        EXPECT_EQ(entry["confirmations"].GetInt<int>(), -2);
        EXPECT_FALSE(entry["trusted"].GetBool());
    }
    const UniValue details{GetTransaction(*payment)["details"]};
    // The details also keep the receive that a minimum depth of 0 dropped above: three sends and
    // one receive.
    EXPECT_EQ(details.Size(), 4u);
}

TEST_F(RpcTransactionsTest, CoinbaseCategoriesFollowTheDepth)
{
    const CScript mine{GetScriptForDestination(Receiving())};
    CMutableTransaction stale{Tx({{Receiving(), 50 * COIN}})};
    // A single input with a null outpoint is what makes a transaction a coinbase. Stored as
    // inactive, it stands for one whose block is not in the chain.
    stale.vin[0].prevout.SetNull();
    const CWalletTx& orphan{Store(stale, TxStateInactive{})};
    ASSERT_TRUE(orphan.IsCoinBase());
    EXPECT_EQ(Entries(orphan, 0, false).at(0)["category"].GetStr(), "orphan");

    const Txid coinbase{Mine(mine).vtx[0]->GetHash()};
    // Syncs before locking, then looks the record up anew. Entries locks cs_wallet again on the
    // same thread, so this relies on the mutex being recursive.
    const auto category = [&] {
        Sync();
        std::lock_guard lock{wallet->cs_wallet};
        return Entries(wallet->mapWallet.at(coinbase), 0, false).at(0)["category"].GetStr();
    };
    EXPECT_EQ(category(), "immature");
    // The coinbase starts at depth 1, and 99 more blocks bring it to 100, which still counts as
    // immature. The one after that makes 101, the first depth listed as "generate".
    for (int depth = 1; depth < COINBASE_MATURITY; ++depth) Mine();
    EXPECT_EQ(category(), "immature");
    Mine();
    EXPECT_EQ(category(), "generate");
}

TEST_F(RpcTransactionsTest, AmountAndFeeFollowWhoPaid)
{
    // Each funding gives 1 + 0.6 = 1.6 coins. There are two so that the two payments below spend
    // different outputs and do not conflict.
    const CWalletTx& funding{Store(Tx({{Receiving(), COIN}, {Receiving(), 6 * COIN / 10}}), InBlock(2))};
    const CWalletTx& funding_own{Store(Tx({{Receiving(), COIN}, {Receiving(), 6 * COIN / 10}}), InBlock(2, 2))};
    const auto pay = [&](const CWalletTx& from, const CTxDestination& to) -> const CWalletTx& {
        // Spends both funding outputs, 1.6 in all, to 1 coin for the recipient and 0.5 of change,
        // so the fee is 0.1.
        CMutableTransaction mtx{Tx({{to, COIN}, {Change(), COIN / 2}}, {COutPoint{from.GetHash(), 0}, COutPoint{from.GetHash(), 1}})};
        {
            std::lock_guard lock{wallet->cs_wallet};
            // Signing needs the funding record to be in the wallet already, and it fills in the
            // witnesses that the hex check below depends on.
            if (!wallet->SignTx(mtx)) throw std::runtime_error{"not signed"};
        }
        return Store(mtx, InBlock(3));
    };
    const CWalletTx& payment{pay(funding, FOREIGN)};
    const CWalletTx& to_self{pay(funding_own, Receiving())};
    const Txid coinbase_txid{Mine(GetScriptForDestination(Receiving())).vtx[0]->GetHash()};
    Sync();
    const CWalletTx& coinbase{[&]() -> const CWalletTx& {
        std::lock_guard lock{wallet->cs_wallet};
        return wallet->mapWallet.at(coinbase_txid);
    }()};

    const UniValue paid{GetTransaction(payment)};
    EXPECT_EQ(Keys(paid), "amount,fee,confirmations,blockhash,blockheight,blockindex,blocktime,txid,wtxid,walletconflicts,mempoolconflicts,"
                          "time,timereceived,kep125-replaceable,details,hex,lastprocessedblock");
    // The wallet gets 0.5 back of the 1.6 it spent, a net of -1.1. The fee is reported separately,
    // which leaves -1.0 here.
    EXPECT_EQ(paid["amount"].Write(), "-1.00000000");
    EXPECT_EQ(paid["fee"].Write(), "-0.10000000");
    ASSERT_EQ(paid["details"].Size(), 1u);
    EXPECT_EQ(Keys(paid["details"][0]), "address,category,amount,vout,fee,abandoned");
    EXPECT_EQ(paid["details"][0]["amount"].Write(), "-1.00000000");
    EXPECT_EQ(paid["hex"].GetStr(), EncodeHexTransaction(*payment.tx));
    // Without its witnesses the transaction encodes differently, which proves that the reported
    // hex includes them.
    EXPECT_NE(paid["hex"].GetStr(), EncodeHexTransaction(CTransaction{[&] {
                                         CMutableTransaction stripped{*payment.tx};
                                         for (CTxIn& in : stripped.vin) in.scriptWitness.SetNull();
                                         return stripped;
                                     }()}));
    EXPECT_EQ(GetTransaction(payment, ", true").Write(), paid.Write());
    EXPECT_EQ(GetTransaction(payment, ", false").Write(), paid.Write());

    const UniValue verbose{GetTransaction(payment, ", false, true")};
    // The decoded transaction goes between "hex" and the last member, "lastprocessedblock", so
    // both are found by counting from the end.
    EXPECT_EQ(verbose.GetKeys().at(verbose.Size() - 3), "hex");
    EXPECT_EQ(verbose.GetKeys().at(verbose.Size() - 2), "decoded");
    // The flag is left out for an ordinary output instead of being false.
    EXPECT_EQ(verbose["decoded"]["vout"][0]["ischange"].GetType(), UniValue::VNULL);
    EXPECT_TRUE(verbose["decoded"]["vout"][1]["ischange"].GetBool());

    const UniValue self{GetTransaction(to_self)};
    // Both outputs return to the wallet: 1.5 - 1.6 = -0.1, and with the fee taken out nothing is
    // left.
    EXPECT_EQ(self["amount"].Write(), "0.00000000");
    EXPECT_EQ(self["fee"].Write(), "-0.10000000");

    const UniValue received{GetTransaction(funding)};
    EXPECT_EQ(received["amount"].Write(), "1.60000000");
    // The inputs are foreign, so the wallet paid no fee and the member is missing.
    EXPECT_TRUE(received.FindValue("fee").IsNull());

    const UniValue generated{GetTransaction(coinbase)};
    EXPECT_TRUE(generated["generated"].GetBool());
    // The reward is still immature and does not count towards the amount.
    EXPECT_EQ(generated["amount"].Write(), "0.00000000");
    EXPECT_TRUE(generated.FindValue("fee").IsNull());

    // 64 hex digits form a valid id that the wallet does not know; with 63 the argument already
    // fails to parse and gives another code.
    EXPECT_EQ(CallError(&gettransaction, "[\"" + std::string(64, '1') + "\"]"), std::make_pair(-5, std::string{"Invalid or non-wallet transaction id"}));
    EXPECT_EQ(CallError(&gettransaction, "[\"" + std::string(63, '1') + "\"]").first, -8);
}

TEST_F(RpcTransactionsTest, ABlockToListWithoutDataFailsTheCall)
{
    // The blocks above the wallet's last one are read for "removed"; pruning leaves them without data.
    const uint256 tip_hash{rescan_chain.Tip()->GetBlockHash()};
    {
        std::lock_guard lock{wallet->cs_wallet};
        // Moves the wallet's last block back to height 2, so that the blocks from 3 up to the tip
        // lie above it.
        wallet->SetLastProcessedBlock(2, rescan_chain.At(2)->GetBlockHash());
    }
    const std::string params{"[\"" + tip_hash.ToString() + "\"]"};
    // The same call first succeeds while the data is there, so the later failure can only come
    // from the pruning.
    EXPECT_EQ(Call(&listsinceblock, params)["removed"].Write(), "[]");
    {
        node::BlockManager& blockman{rescan_chain.chain.chainman().m_blockman};
        std::lock_guard lock{cs_main};
        // Marks the blocks of file 0, which holds this short chain, as having no data; their index
        // entries and the active chain remain. The lock on cs_main is needed for this.
        blockman.PruneBlockFile(0);
        blockman.m_have_pruned = true;
    }
    EXPECT_EQ(CallError(&listsinceblock, params), std::make_pair(-32603, std::string{"Can't read block from disk"}));
    // Without "removed" no block is read.
    EXPECT_EQ(CallError(&listsinceblock, "[\"" + tip_hash.ToString() + "\", 1, false, false]").first, 0);
}

} // namespace
} // namespace wallet
