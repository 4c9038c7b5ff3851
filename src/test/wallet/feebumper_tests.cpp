// Fee bumping on real descriptor wallets over a regtest chain state with a real memory pool: the
// old transactions are signed, committed and in the pool, a second wallet signs foreign inputs, and
// the pool's replacement rules judge the signed replacements.
#include <wallet/feebumper.h>

#include <addresstype.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <key_io.h>
#include <kernel/mempool_options.h>
#include <policy/virtual_size.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/transaction_checker.h>
#include <script/verify_flags.h>
#include <serialize.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/mempool_accept.h>
#include <test/util/sqlite_access.h>
#include <test/util/wallet_fixture.h>
#include <test/wallet/coinselection_driver_chain.h>
#include <test/wallet/create_tx_wallet_test.h>
#include <test/wallet/wallet_tx_records.h>
#include <util/fs.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using feebumper::BumpResult;

// Below 0xFFFFFFFE, so an input with it signals replacement under BIP 125, while the transaction's
// lock time stays in force.
constexpr uint32_t RBF_SEQUENCE{0xFFFFFFFD};

/** A second wallet's keys, apart from the main wallet's. */
CExtKey OtherMaster()
{
    // The seed runs from 0x90 to 0xAF. Being fixed, it gives the same keys on each run, and so
    // signatures of repeatable length, which the foreign-input weight test counts on.
    std::vector<std::byte> seed(32);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = std::byte(0x90 + i);
    CExtKey key;
    key.SetSeed(seed);
    return key;
}

// Holds what CreateRateBump returns and writes. The fees start at -1, a value no real fee has, so
// a test can tell how far the call got before it failed: the old fee is written earlier than the
// new one.
struct Bumped {
    BumpResult result{BumpResult::OK};
    std::vector<bilingual_str> errors;
    CAmount old_fee{-1};
    CAmount new_fee{-1};
    CMutableTransaction mtx;
};

// Keeps the order and the number of messages, so a comparison also catches an extra message or a
// list that was not cleared.
std::vector<std::string> Texts(const std::vector<bilingual_str>& errors)
{
    std::vector<std::string> texts;
    for (const bilingual_str& error : errors) texts.push_back(error.original);
    return texts;
}

// Used only to explain a failed assertion; exact comparisons go through Texts.
std::string Joined(const std::vector<bilingual_str>& errors)
{
    std::string joined;
    for (const bilingual_str& error : errors) joined += error.original + "; ";
    return joined;
}

// Two wallets share one chain state and one pool. The main wallet creates, signs and commits; the
// second holds keys the main one lacks, so its coins serve as foreign inputs. The helpers mostly
// run in the order fund, send, bump, sign, commit, and several of them change just one of wallet,
// pool or chain state on purpose, to build situations in which these disagree.
class FeeBumpTest : public CreateTxWalletTest
{
protected:
    std::shared_ptr<CWallet> other{fx.MakeWallet("other")};
    const CExtKey other_master{OtherMaster()};

    FeeBumpTest()
    {
        // Committing hands a transaction to the pool only while broadcasting is on, and Send
        // expects its transaction to be there afterwards.
        wallet->fBroadcastTransactions = true;
        other->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
        // The second wallet is not synchronised with the chain, so it is told the tip by hand.
        // Without this it could not work out the depth of the coins it is given.
        std::lock_guard lock{other->cs_wallet};
        other->m_last_block_processed_height = HEIGHT;
        other->m_last_block_processed = tip->GetBlockHash();
    }

    /** Registered with its keys in w and active for its type on the receiving side. */
    void AddActive(CWallet& w, const std::string& text, OutputType type)
    {
        // The private keys are added before the scripts are derived, because the hardened steps of
        // these paths cannot be derived from public keys.
        std::lock_guard lock{w.cs_wallet};
        FlatSigningProvider keys;
        const WalletDescriptor desc{Parse(text, keys)};
        auto spk_man{std::make_unique<DescriptorScriptPubKeyMan>(w, desc, 5)};
        for (const auto& [id, key] : keys.keys) spk_man->AddDescriptorKey(key, key.GetPubKey());
        // The reference is taken before the pointer is moved into the wallet. It stays valid,
        // since the move changes the owner and not the object.
        DescriptorScriptPubKeyMan& added{*spk_man};
        w.RegisterScriptPubKeyMan(desc.id, std::move(spk_man));
        added.TopUp();
        // Only a ranged descriptor can hand out new addresses. A fixed one, such as the multisig
        // of a later test, is registered for ownership and signing, and its type argument is then
        // not used.
        if (desc.descriptor->IsRange()) w.LoadActiveScriptPubKeyMan(added.Id(), type, /*internal=*/false);
    }

    CScript OtherReceiving(OutputType type)
    {
        // Needs an active descriptor of this type, so AddActive must have been called for the
        // second wallet first.
        std::lock_guard lock{other->cs_wallet};
        auto dest{other->GetNewDestination(type, "")};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    /** A confirmed coin of the second wallet, known to it and to the chain state. */
    COutPoint FundOther(CAmount value, const CScript& script)
    {
        CMutableTransaction mtx;
        // The running count makes each funding input different, so two coins of equal value and
        // script still get different transaction ids.
        mtx.vin.emplace_back(Foreign(0xe0, funding_count++));
        mtx.vout.emplace_back(value, script);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        {
            std::lock_guard lock{other->cs_wallet};
            // Confirmed nine blocks below the tip, so the coin has ten confirmations.
            EXPECT_NE(other->AddToWallet(tx, TxStateConfirmed{tip->GetAncestor(HEIGHT - 9)->GetBlockHash(), HEIGHT - 9, 1}), nullptr);
        }
        // Both records are needed: the wallet signs from its own copy of the transaction, while
        // the pool looks the coin up in the chain state.
        AddToCoinsTip(*tx, HEIGHT - 9);
        return COutPoint{tx->GetHash(), 0};
    }

    bool InPool(const Txid& txid) { return pool->exists(txid); }

    bool Stored(const Txid& txid)
    {
        std::lock_guard lock{wallet->cs_wallet};
        return wallet->GetWalletTx(txid) != nullptr;
    }

    // Taken before and after a refused commit, to show that no record was added.
    size_t RecordsCount()
    {
        std::lock_guard lock{wallet->cs_wallet};
        return wallet->mapWallet.size();
    }

    // Returns an address from the change side, so an output paid to it is seen as change even when
    // a test names it as a recipient. On failure the test is marked failed and an empty
    // destination comes back.
    CTxDestination NewChange()
    {
        auto dest{wallet->NewChangeDestination(OutputType::BECH32)};
        EXPECT_TRUE(dest);
        return dest ? *dest : CTxDestination{};
    }

    /** Built, signed and committed by the wallet; in the pool. */
    CTransactionRef Send(const std::vector<CRecipient>& recipients, const CCoinControl& coin_control = {}, mapValue_t map_value = {},
                         std::vector<std::pair<std::string, std::string>> order_form = {})
    {
        // Creation signs, and committing stores the record and offers the transaction to the pool.
        // A failed creation marks the test and returns null, so callers assert on the result
        // before using it.
        auto created{Create(recipients, coin_control)};
        EXPECT_TRUE(created) << ErrorOf(created);
        if (!created) return nullptr;
        wallet->CommitTransaction(created->transaction, std::move(map_value), std::move(order_form));
        EXPECT_TRUE(InPool(created->transaction->GetHash()));
        return created->transaction;
    }

    /** 30,000 to the outside key from a fresh 100,000 coin, with change; in the pool. */
    CTransactionRef Payment()
    {
        // A new coin for each call keeps payments independent of each other. About 70,000 less the
        // fee comes back as change, which leaves ample room for a bump.
        FundOne(100'000);
        return Send({{OUTSIDE, 30'000, false}});
    }

    /** The default bump, signed with the wallet's keys when it was built. */
    Bumped SignedBump(const Txid& txid)
    {
        Bumped bumped{Bump(txid)};
        // A failed bump may leave an empty transaction, so there is something to sign only after
        // OK. The caller still has to check the result.
        if (bumped.result == BumpResult::OK) {
            EXPECT_TRUE(feebumper::SignBumpTransaction(*wallet, bumped.mtx));
        }
        return bumped;
    }

    /** Spends an own coin and a coin of the second wallet, signed by both, committed by the main wallet. */
    CTransactionRef SendWithForeignInput(const CScript& foreign_script = {})
    {
        // The own input comes first and the foreign one second, an order later tests rely on. The
        // inputs hold 150,000 and the outputs 149,000, which leaves a fee of 1,000.
        const COutPoint own{FundOne(100'000)};
        // Without a given script the second wallet must already have an active BECH32 descriptor
        // to supply one.
        const COutPoint foreign{FundOther(50'000, foreign_script.empty() ? OtherReceiving(OutputType::BECH32) : foreign_script)};
        CMutableTransaction mtx;
        mtx.vin.emplace_back(own, CScript{}, RBF_SEQUENCE);
        mtx.vin.emplace_back(foreign, CScript{}, RBF_SEQUENCE);
        mtx.vout.emplace_back(120'000, GetScriptForDestination(OUTSIDE));
        mtx.vout.emplace_back(29'000, GetScriptForDestination(NextChange()));
        SignBoth(mtx);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        ExpectAccepted(tx);
        wallet->CommitTransaction(tx, {}, {});
        EXPECT_TRUE(InPool(tx->GetHash()));
        return tx;
    }

    /** Each wallet signs its own input, knowing both spent coins. */
    void SignBoth(CMutableTransaction& mtx)
    {
        std::map<COutPoint, Coin> coins;
        // Indexing the map creates an empty entry for each outpoint; lookupCoins then fills in the
        // coins the node knows.
        for (const CTxIn& txin : mtx.vin) coins[txin.prevout];
        wallet->chain().lookupCoins(coins);
        std::map<int, bilingual_str> input_errors;
        {
            std::lock_guard lock{wallet->cs_wallet};
            // False is the expected answer here: the main wallet signs its own input but cannot
            // complete the foreign one. Its signature stays in the transaction.
            EXPECT_FALSE(wallet->SignTxWithCoins(mtx, coins, /*sighash=*/0, input_errors));
        }
        input_errors.clear();
        std::lock_guard lock{other->cs_wallet};
        // The last signature completes the transaction, so this call has to return true. The first
        // lock was released at the end of its block, so the two wallets are never locked together
        // here.
        EXPECT_TRUE(other->SignTxWithCoins(mtx, coins, /*sighash=*/0, input_errors));
    }

    Bumped Bump(const Txid& txid, const CCoinControl& coin_control = {}, bool require_mine = true, const std::vector<CTxOut>& outputs = {},
                std::optional<uint32_t> change_index = std::nullopt, std::vector<bilingual_str> errors = {})
    {
        Bumped bumped;
        // Messages passed in stand in the list before the call. This shows whether a refusal
        // appends to them or the list has been cleared by then.
        bumped.errors = std::move(errors);
        // By default this is a plain bump: the inputs must be the wallet's own, the old outputs
        // are kept and the change output is found by the wallet.
        bumped.result = feebumper::CreateRateBump(*wallet, txid, coin_control, bumped.errors, bumped.old_fee, bumped.new_fee, bumped.mtx,
                                                  require_mine, outputs, change_index);
        return bumped;
    }

    BumpResult Preconditions(const Txid& txid, bool require_mine, std::vector<bilingual_str>& errors)
    {
        // The lock is taken here, by the caller of the check, and covers the lookup as well. The
        // lookup throws for an id the wallet does not hold.
        std::lock_guard lock{wallet->cs_wallet};
        return feebumper::CheckBumpPreconditions(*wallet, wallet->mapWallet.at(txid), require_mine, errors);
    }

    // The reference can be written through; one test uses it to plant a note in the record. An
    // unknown id throws.
    CWalletTx& RecordOf(const Txid& txid)
    {
        std::lock_guard lock{wallet->cs_wallet};
        return wallet->mapWallet.at(txid);
    }

    CAmount FeeOf(const CTransaction& tx)
    {
        std::map<COutPoint, Coin> coins;
        // The fee is worked out from the coins themselves and not from the code under test: the
        // values of the spent coins less the outputs. For a 100,000 coin paying 30,000 and 69,000
        // it is 1,000.
        for (const CTxIn& txin : tx.vin) coins[txin.prevout];
        wallet->chain().lookupCoins(coins);
        CAmount fee{0};
        for (const auto& [outpoint, coin] : coins) fee += coin.out.nValue;
        for (const CTxOut& txout : tx.vout) fee -= txout.nValue;
        return fee;
    }

    /** A confirmed spend of outpoint, as if mined: the coin leaves the chain state. */
    void SpendInChain(const COutPoint& outpoint)
    {
        // Only the chain state changes. The wallet and the pool are told nothing, so a spending
        // transaction in the pool stays there.
        std::lock_guard lock{cs_main};
        fx.test_chain.chainstate().CoinsTip().SpendOutput(outpoint);
    }

    /** The output of tx paying value (the change sits anywhere). */
    static COutPoint OutputOf(const CTransaction& tx, CAmount value)
    {
        // The first match is taken, so the value should occur once among the outputs. Without a
        // match the test is marked failed.
        const auto found{std::ranges::find_if(tx.vout, [&](const CTxOut& txout) { return txout.nValue == value; })};
        EXPECT_NE(found, tx.vout.end());
        return COutPoint{tx.GetHash(), static_cast<uint32_t>(found - tx.vout.begin())};
    }

    /** tx leaves the pool for a block above the tip, whose coins it spends and adds; the wallet
     *  is not told. */
    void MineUnheard(const CTransactionRef& tx)
    {
        {
            // The chain lock is taken before the pool's, and removal from the pool is done under
            // both.
            std::lock_guard lock{cs_main};
            std::lock_guard pool_lock{pool->m_pool_mutex};
            pool->removeForBlock({tx}, static_cast<uint32_t>(HEIGHT + 1));
        }
        // The inputs must still be in the chain state at this point. To mine a parent and its
        // child, the parent therefore has to go first, so that its output exists when the child
        // spends it.
        for (const CTxIn& txin : tx->vin) SpendInChain(txin.prevout);
        AddToCoinsTip(*tx, HEIGHT + 1);
    }
};

// Preconditions

TEST_F(FeeBumpTest, PreconditionsInTheirOrder)
{
    CCoinControl final_sequences;
    // Gives the inputs the sequence 0xFFFFFFFE, which does not signal replacement.
    final_sequences.m_replaceable = false;
    FundOne(100'000);
    const CTransactionRef old_tx{Send({{OUTSIDE, 30'000, false}}, final_sequences)};
    ASSERT_TRUE(old_tx);
    // Sequences are not examined: a transaction that does not signal replacement may be bumped.
    for (const CTxIn& txin : old_tx->vin) EXPECT_EQ(txin.nSequence, 0xFFFFFFFEu);
    std::vector<bilingual_str> errors;
    EXPECT_EQ(Preconditions(old_tx->GetHash(), true, errors), BumpResult::OK);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(feebumper::CanBump(*wallet, old_tx->GetHash()));
    // An id the wallet does not hold gives plain false instead of an exception.
    EXPECT_FALSE(feebumper::CanBump(*wallet, Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x5a)})));

    // An unconfirmed wallet child not in the pool, then abandoned.
    uint32_t change_n{0};
    while (old_tx->vout[change_n].scriptPubKey == GetScriptForDestination(OUTSIDE)) ++change_n;
    // Left unsigned, since the child is only put into the wallet's records and never offered to
    // the pool.
    CMutableTransaction child;
    child.vin.emplace_back(COutPoint{old_tx->GetHash(), change_n});
    child.vout.emplace_back(1'000, GetScriptForDestination(OUTSIDE));
    const CTransactionRef child_tx{MakeTransactionRef(std::move(child))};
    {
        std::lock_guard lock{wallet->cs_wallet};
        // The inactive state means in neither the pool nor a block, so the wallet's own check for
        // descendants is the one that has to notice the child.
        ASSERT_NE(wallet->AddToWallet(child_tx, TxStateInactive{}), nullptr);
    }
    EXPECT_EQ(Preconditions(old_tx->GetHash(), true, errors), BumpResult::BAD_PARAMETER);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"Transaction has descendants in the wallet"});
    EXPECT_FALSE(feebumper::CanBump(*wallet, old_tx->GetHash()));
    // Abandoning the child frees the output it spent, after which the same check passes again.
    ASSERT_TRUE(wallet->AbandonTransaction(child_tx->GetHash()));
    errors.clear();
    EXPECT_EQ(Preconditions(old_tx->GetHash(), true, errors), BumpResult::OK);

    // Replaced: its own id first, the stored value unchanged.
    RecordOf(old_tx->GetHash()).mapValue["replaced_by_txid"] = "stored-id";
    EXPECT_EQ(Preconditions(old_tx->GetHash(), true, errors), BumpResult::WALLET_FAILURE);
    // The planted text is repeated word for word although it is no transaction id, so the note is
    // not parsed.
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"Cannot bump transaction " + old_tx->GetHash().ToString() +
                                                      " which was already bumped by transaction stored-id"});
    // The scratch list of the can-bump test is never seen.
    EXPECT_FALSE(feebumper::CanBump(*wallet, old_tx->GetHash()));
    // Still the single message from the direct check, so CanBump wrote its own message elsewhere.
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(FeeBumpTest, PreconditionsRefuseMinedConflictedAndPooledChildren)
{
    // A child in the pool that the wallet does not know: it spends an anyone-can-spend output.
    FundOne(100'000);
    // An output that needs no key lets a child be made without the wallet, so the pool knows of
    // the child and the wallet does not.
    const CScript anyone{TestChain::AnyoneCanSpendScript()};
    CTxDestination anyone_dest;
    ASSERT_TRUE(ExtractDestination(anyone, anyone_dest));
    const CTransactionRef old_tx{Send({{anyone_dest, 30'000, false}})};
    ASSERT_TRUE(old_tx);
    uint32_t n{0};
    while (old_tx->vout[n].scriptPubKey != anyone) ++n;
    // The child pays 29,000 out of 30,000, a fee of 1,000, which is enough for the pool to take
    // it.
    CMutableTransaction child{mempool_test::SpendAnyone({COutPoint{old_tx->GetHash(), n}}, {29'000})};
    const CTransactionRef child_tx{MakeTransactionRef(std::move(child))};
    // With test_accept false the child really enters the pool and stays there; a trial run would
    // leave no descendant to find.
    const MempoolAcceptResult accepted{TestAccept(child_tx, /*test_accept=*/false)};
    ASSERT_EQ(accepted.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << accepted.m_validation_state.ToString();

    std::vector<bilingual_str> errors;
    EXPECT_EQ(Preconditions(old_tx->GetHash(), true, errors), BumpResult::BAD_PARAMETER);
    // The message names the mempool, which tells this refusal from the one for descendants in the
    // wallet.
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"Transaction has descendants in the mempool"});

    // Confirmed, and in conflict with a confirmed transaction.
    const COutPoint funded{FundOne(10'000)};
    // Both situations give the same message, as the check looks at the depth: above zero for a
    // mined transaction, below zero for a conflicted one.
    const std::string mined{"Transaction has been mined, or is conflicted with a mined transaction"};
    errors.clear();
    // The funding transaction is itself a confirmed wallet record, so its own id serves as the
    // mined case.
    EXPECT_EQ(Preconditions(funded.hash, true, errors), BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{mined});

    FundOne(40'000);
    const CTransactionRef conflicted{Send({{OUTSIDE, 20'000, false}})};
    ASSERT_TRUE(conflicted);
    {
        std::lock_guard lock{wallet->cs_wallet};
        // Adding a known transaction again updates the state of its record. The next line makes
        // sure that the depth has become negative, which is what the check reads.
        ASSERT_NE(wallet->AddToWallet(conflicted, TxStateBlockConflicted{tip->GetBlockHash(), HEIGHT}), nullptr);
        ASSERT_LT(wallet->TxConfirmationDepth(wallet->mapWallet.at(conflicted->GetHash())), 0);
    }
    errors.clear();
    EXPECT_EQ(Preconditions(conflicted->GetHash(), true, errors), BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{mined});
}

TEST_F(FeeBumpTest, ForeignInputsNeedTheFlagClear)
{
    AddActive(*other, "wpkh(" + EncodeExtKey(other_master) + "/84h/1h/0h/0/*)", OutputType::BECH32);
    // The second wallet needed an active descriptor first, because this call asks it for a
    // receiving address.
    const CTransactionRef old_tx{SendWithForeignInput()};
    ASSERT_TRUE(old_tx);
    std::vector<bilingual_str> errors;
    EXPECT_EQ(Preconditions(old_tx->GetHash(), true, errors), BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"Transaction contains inputs that don't belong to this wallet"});
    EXPECT_FALSE(feebumper::CanBump(*wallet, old_tx->GetHash()));
    errors.clear();
    // The same transaction passes once ownership is not required, so the foreign input was the
    // only obstacle.
    EXPECT_EQ(Preconditions(old_tx->GetHash(), false, errors), BumpResult::OK);
    EXPECT_TRUE(errors.empty());
}

// The caller's fee rate

TEST_F(FeeBumpTest, CallerFeeRateChecksInOrderWithEqualityPassing)
{
    // A spent pool raises the minimum to the evicted rate plus the incremental rate.
    FundOne(100'000);
    const CTransactionRef evicted{Send({{OUTSIDE, 30'000, false}})};
    ASSERT_TRUE(evicted);
    // A limit of zero evicts the whole pool, which leaves a raised minimum rate behind. The rate
    // below would otherwise be zero and there would be nothing to fall short of.
    pool->TrimToSize(0);
    const CFeeRate pool_minimum{wallet->chain().mempoolMinimumFee()};
    ASSERT_GT(pool_minimum.GetFeePerK(), 0);

    CMutableTransaction mtx;
    mtx.vin.emplace_back(FundOne(50'000));
    // The size is handed to the check as a number, so the transaction need not have it; the
    // transaction itself supplies the inputs.
    constexpr int32_t SIZE{200};
    // Held to the end of the test, as the check and the wallet settings changed between its calls
    // are used under this lock.
    std::lock_guard lock{wallet->cs_wallet};
    // Keeps wallet, transaction and size fixed, so each case below differs only in the rate, the
    // old fee or a wallet setting.
    const auto check{[&](CFeeRate rate, CAmount old_fee, std::vector<bilingual_str>& errors) {
        return feebumper::CheckReplacementFeeRate(*wallet, mtx, rate, SIZE, old_fee, errors);
    }};
    std::vector<bilingual_str> errors;
    // One below the minimum is the nearest rate that must be refused.
    const CFeeRate below{pool_minimum.GetFeePerK() - 1};
    EXPECT_EQ(check(below, 0, errors), BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"New fee rate (" + FormatAmount(below.GetFeePerK()) + ") is lower than the minimum fee rate (" +
                                                      FormatAmount(pool_minimum.GetFeePerK()) + ") to get into the mempool -- "});

    // At the pool minimum: the total is its fee for the size; the incremental fee is 100 per kvB.
    const CAmount total{pool_minimum.GetFee(SIZE)};
    // At 100 per 1,000 vB, the increment for 200 vB is 20.
    const CAmount incremental{CFeeRate{kernel::DEFAULT_INCREMENTAL_RELAY_FEE}.GetFee(SIZE)};
    // The required fee is switched off and the upper limit is set to exactly the total, so this
    // case tests the increment and shows that a fee equal to the limit passes.
    wallet->m_min_tx_feerate = CFeeRate{0};
    wallet->m_default_max_tx_fee = total;
    errors.clear();
    // The new total must reach the old fee plus 20. With an old fee of total minus 20 it is just
    // reached; with one more, as in the next call, it is one short.
    EXPECT_EQ(check(pool_minimum, total - incremental, errors), BumpResult::OK);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(check(pool_minimum, total - incremental + 1, errors), BumpResult::BAD_PARAMETER);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"Insufficient total fee " + FormatAmount(total) + ", must be at least " +
                                                      FormatAmount(total + 1) + " (oldFee " + FormatAmount(total - incremental + 1) +
                                                      " + incrementalFee " + FormatAmount(incremental) + ")"});

    // Required fee: equal passes, one zlettin more is refused.
    errors.clear();
    wallet->m_min_tx_feerate = pool_minimum;
    EXPECT_EQ(check(pool_minimum, 0, errors), BumpResult::OK);
    // This rate is chosen so that 200 vB cost exactly one more than the total. The old fee is 0,
    // so the increment cannot be the reason for the refusal.
    wallet->m_min_tx_feerate = CFeeRate{pool_minimum.GetFee(SIZE) + 1, SIZE};
    EXPECT_EQ(check(pool_minimum, 0, errors), BumpResult::BAD_PARAMETER);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"Insufficient total fee (cannot be less than required fee " + FormatAmount(total + 1) + ")"});

    // -maxtxfee: equal passes (above), one zlettin below it is refused.
    errors.clear();
    wallet->m_min_tx_feerate = CFeeRate{0};
    wallet->m_default_max_tx_fee = total - 1;
    EXPECT_EQ(check(pool_minimum, 0, errors), BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"Specified or calculated fee " + FormatAmount(total) +
                                                      " is too high (cannot be higher than -maxtxfee " + FormatAmount(total - 1) + ")"});

    // No combined bump fee: refused before any total, even one that would fail later.
    ForwardingChain forwarding{wallet->chain()};
    // The forwarding chain passes calls on to the real one but withholds this one answer.
    forwarding.withhold_combined_bump_fee = true;
    interfaces::Chain* const real{wallet->m_chain};
    wallet->m_chain = &forwarding;
    errors.clear();
    // An old fee of MAX_MONEY would fail the total check for certain. That the bump fee message
    // appears instead shows which check comes first.
    EXPECT_EQ(check(pool_minimum, MAX_MONEY, errors), BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{
                                 "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed transactions."});
    // The forwarding object is local to the test, so the wallet must get its real chain back
    // before the object is destroyed.
    wallet->m_chain = real;
}

// The default rate

/** 1,410 zlettins over 141 vB: a one-input, two-output P2WPKH spend with a 71-byte signature. */
CWalletTx OldOf141VirtualBytes()
{
    CMutableTransaction mtx;
    CTxIn& txin{mtx.vin.emplace_back(Foreign(0x33))};
    // Without witness the transaction has 113 bytes: 41 for the input, 31 for each output and 10
    // for the rest. The witness has 109: 2 for marker and flag, 1 for the count, 72 and 34 for the
    // items. The weight is 4 * 113 + 109 = 561, and a quarter of it, rounded up, is 141.
    txin.scriptWitness.stack = {std::vector<unsigned char>(71, 0x30), std::vector<unsigned char>(33, 0x02)};
    const CScript wpkh{GetScriptForDestination(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x11)}})};
    mtx.vout.emplace_back(10'000, wpkh);
    mtx.vout.emplace_back(20'000, wpkh);
    return CWalletTx{MakeTransactionRef(std::move(mtx)), TxStateInactive{}};
}

TEST_F(FeeBumpTest, DefaultRateAddsTheLargerIncrementAndHonoursTheMinimum)
{
    const CWalletTx old_wtx{OldOf141VirtualBytes()};
    ASSERT_EQ(TransactionVirtualSize(*old_wtx.tx, 0, 0), 141);
    std::lock_guard lock{wallet->cs_wallet};
    const CCoinControl coin_control;
    // 1,410 over 141 vB is 10,000 per 1,000 vB. One is added, so the result exceeds the old rate
    // despite rounding, and then the wallet's increment of 5,000, which gives 15,001.
    EXPECT_EQ(feebumper::DefaultBumpFeeRate(*wallet, old_wtx, 1'410, coin_control).GetFeePerK(), 15'001);

    // A wallet minimum above the result wins.
    wallet->m_min_tx_feerate = CFeeRate{20'000};
    // The minimum replaces the result of 15,001 and is not added to it.
    EXPECT_EQ(feebumper::DefaultBumpFeeRate(*wallet, old_wtx, 1'410, coin_control), CFeeRate{20'000});
}

TEST_F(FeeBumpTest, DefaultRateTakesTheNodeIncrementAboveTheWallets)
{
    kernel::MemPoolOptions opts;
    opts.incremental_relay_feerate = CFeeRate{6'000};
    // The pool is replaced by one with an increment of 6,000, above the wallet's 5,000. The larger
    // of the two is used, not their sum: 10,000 + 1 + 6,000 = 16,001.
    UsePool(opts);
    const CWalletTx old_wtx{OldOf141VirtualBytes()};
    std::lock_guard lock{wallet->cs_wallet};
    EXPECT_EQ(feebumper::DefaultBumpFeeRate(*wallet, old_wtx, 1'410, CCoinControl{}).GetFeePerK(), 16'001);
}

// Creating the replacement: the order of the checks

TEST_F(FeeBumpTest, CreateChecksInOrder)
{
    const CTransactionRef old_tx{Payment()};
    ASSERT_TRUE(old_tx);

    // Refused before the list is cleared: the earlier messages stay in front.
    Bumped both{Bump(old_tx->GetHash(), {}, true, {CTxOut{1'000, GetScriptForDestination(OUTSIDE)}}, 0, {UntranslatedText("earlier")})};
    // Both options are given at once, and this is refused before anything else. The earlier
    // message is kept in front of the new one.
    EXPECT_EQ(both.result, BumpResult::BAD_PARAMETER);
    EXPECT_EQ(Texts(both.errors), (std::vector<std::string>{"earlier", "The options 'outputs' and 'original_change_index' are incompatible. You can only "
                                                                       "either specify a new set of outputs, or designate a change output to be recycled."}));

    const Bumped unknown{Bump(Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x5a)}), {}, true, {}, std::nullopt, {UntranslatedText("earlier")})};
    EXPECT_EQ(unknown.result, BumpResult::TX_NOT_FOUND);
    // Here the earlier message is gone, so the list was cleared before the transaction was looked
    // up.
    EXPECT_EQ(Texts(unknown.errors), std::vector<std::string>{"Invalid or non-wallet transaction id"});

    // An index equal to the number of outputs is the smallest one out of range.
    const Bumped out_of_range{Bump(old_tx->GetHash(), {}, true, {}, static_cast<uint32_t>(old_tx->vout.size()))};
    EXPECT_EQ(out_of_range.result, BumpResult::BAD_PARAMETER);
    EXPECT_EQ(Texts(out_of_range.errors), std::vector<std::string>{"Change position is out of range"});

    // The old transaction's own spending in the pool does not count; a spend in the chain does,
    // before the wallet has heard of its block: the old one, or a rival of it, was mined.
    SpendInChain(old_tx->vin[0].prevout);
    const Bumped spent{Bump(old_tx->GetHash())};
    EXPECT_EQ(spent.result, BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(spent.errors), std::vector<std::string>{"Transaction has been mined, or is conflicted with a mined transaction"});
    // Still at its starting value, so the refusal came before the old fee was worked out.
    EXPECT_EQ(spent.old_fee, -1);
}

TEST_F(FeeBumpTest, CreateTellsAMinedOriginalFromALostInput)
{
    // Mined with its parent a moment ago, the wallet not told: every input of the old one is
    // missing, and the parent's own input is spent in a block of the active chain.
    const COutPoint coin{FundOne(100'000)};
    CTxDestination self;
    ExtractDestination(Receiving(), self);
    CCoinControl only_coin;
    // With no other inputs allowed, the parent spends this coin alone, and the test knows
    // precisely which coin decides whether the parent was mined.
    only_coin.m_add_inputs = false;
    only_coin.SelectInput(coin);
    const CTransactionRef parent{Send({{self, 90'000, false}}, only_coin)};
    ASSERT_TRUE(parent);
    CCoinControl from_parent;
    from_parent.m_add_inputs = false;
    // The parent's change is under 10,000, so the value 90,000 picks out one output.
    from_parent.SelectInput(OutputOf(*parent, 90'000));
    const CTransactionRef old_tx{Send({{OUTSIDE, 50'000, false}}, from_parent)};
    ASSERT_TRUE(old_tx);
    // Parent before child: the child's input is the parent's output, which enters the chain state
    // only with this call.
    MineUnheard(parent);
    MineUnheard(old_tx);
    const Bumped mined{Bump(old_tx->GetHash())};
    EXPECT_EQ(mined.result, BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(mined.errors), std::vector<std::string>{"Transaction has been mined, or is conflicted with a mined transaction"});

    // A parent the pool dropped, whose own coin is still unspent, may come back: the input is only
    // spent as far as the node knows.
    const COutPoint second_coin{FundOne(100'000)};
    CCoinControl only_second;
    only_second.m_add_inputs = false;
    only_second.SelectInput(second_coin);
    const CTransactionRef dropped{Send({{self, 90'000, false}}, only_second)};
    ASSERT_TRUE(dropped);
    CCoinControl from_dropped;
    from_dropped.m_add_inputs = false;
    from_dropped.SelectInput(OutputOf(*dropped, 90'000));
    const CTransactionRef orphaned{Send({{OUTSIDE, 50'000, false}}, from_dropped)};
    ASSERT_TRUE(orphaned);
    {
        std::lock_guard lock{cs_main};
        std::lock_guard pool_lock{pool->m_pool_mutex};
        // Removal takes descendants along, so the child leaves the pool together with its parent,
        // as the assertion below confirms.
        pool->EraseRecursive(*dropped, MemPoolRemovalReason::EXPIRY);
    }
    ASSERT_FALSE(InPool(orphaned->GetHash()));
    const Bumped lost{Bump(orphaned->GetHash())};
    // A different result from the mined case above, although in both the node cannot find the old
    // input. What differs is the parent's own coin: spent by a block there, still unspent here.
    EXPECT_EQ(lost.result, BumpResult::OTHER_FAILURE);
    // The message names the missing input as transaction id and output index.
    EXPECT_EQ(Texts(lost.errors), std::vector<std::string>{dropped->GetHash().ToString() + ":" + std::to_string(OutputOf(*dropped, 90'000).n) + " is already spent"});
}

TEST_F(FeeBumpTest, OldFeeIsWrittenWhenALaterStepFails)
{
    const CTransactionRef old_tx{Payment()};
    ASSERT_TRUE(old_tx);
    CCoinControl too_low;
    // A caller's rate too low to cover the old fee plus the increment, so the call fails after the
    // old transaction has been priced.
    too_low.m_fee_rate = CFeeRate{1'000};
    const Bumped bumped{Bump(old_tx->GetHash(), too_low)};
    EXPECT_EQ(bumped.result, BumpResult::BAD_PARAMETER);
    ASSERT_EQ(bumped.errors.size(), 1u);
    EXPECT_TRUE(bumped.errors[0].original.starts_with("Insufficient total fee ")) << bumped.errors[0].original;
    // The old fee is already reported, and it agrees with the fee computed from the coins. The new
    // fee and the transaction keep their starting values.
    EXPECT_EQ(bumped.old_fee, FeeOf(*old_tx));
    EXPECT_EQ(bumped.new_fee, -1);
    EXPECT_TRUE(bumped.mtx.vin.empty());
}

// Outputs and change

TEST_F(FeeBumpTest, SingleChangeOutputTakesTheFee)
{
    FundOne(100'000);
    const CTxDestination change{NewChange()};
    // The whole coin goes to a change address with the fee taken out of the amount, so this output
    // is the only one.
    const CTransactionRef old_tx{Send({{change, 100'000, true}})};
    ASSERT_TRUE(old_tx);
    ASSERT_EQ(old_tx->vout.size(), 1u);
    const Bumped bumped{Bump(old_tx->GetHash())};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);
    ASSERT_EQ(bumped.mtx.vout.size(), 1u);
    EXPECT_EQ(bumped.mtx.vout[0].scriptPubKey, old_tx->vout[0].scriptPubKey);
    // The output and the fee still make up the whole coin: no input was added, and the higher fee
    // came out of the output.
    EXPECT_EQ(bumped.mtx.vout[0].nValue + bumped.new_fee, 100'000);
    EXPECT_GT(bumped.new_fee, bumped.old_fee);
}

TEST_F(FeeBumpTest, OwnOutputWithoutAddressFormIsNoRecipient)
{
    // A bare multisig output of the wallet's own key: owned, but without an address.
    AddActive(*wallet, "multi(1," + EncodeExtKey(m_master) + "/9/0)", OutputType::BECH32);
    FlatSigningProvider keys;
    const WalletDescriptor desc{Parse("multi(1," + EncodeExtKey(m_master) + "/9/0)", keys)};
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    // Expanding the fixed descriptor at index 0 gives the script that the wallet now owns.
    ASSERT_TRUE(desc.descriptor->Expand(0, keys, scripts, out));
    CMutableTransaction mtx;
    mtx.vin.emplace_back(FundOne(100'000), CScript{}, RBF_SEQUENCE);
    mtx.vout.emplace_back(90'000, scripts.at(0));
    {
        // Signed by hand, since the wallet pays addresses and this script has none. The check for
        // ownership makes sure that the index passed later is not refused as foreign.
        std::lock_guard lock{wallet->cs_wallet};
        ASSERT_TRUE(wallet->SignTx(mtx));
        ASSERT_TRUE(wallet->IsMine(mtx.vout[0]));
    }
    const CTransactionRef old_tx{MakeTransactionRef(std::move(mtx))};
    wallet->CommitTransaction(old_tx, {}, {});
    // The only output is taken as change, so no recipient is left. With an address it would be
    // paid itself, as in the single-change test; without one there is nothing to pay.
    const Bumped bumped{Bump(old_tx->GetHash(), {}, true, {}, 0)};
    EXPECT_EQ(bumped.result, BumpResult::BAD_PARAMETER);
    EXPECT_EQ(Texts(bumped.errors), std::vector<std::string>{"Unable to create transaction. Transaction must have at least one recipient"});
}

TEST_F(FeeBumpTest, TwoChangeOutputsLeaveTheRecipientsAndTheSecondWins)
{
    FundOne(100'000);
    const CTxDestination first_change{NewChange()};
    // One output is the automatic change, the other an explicit payment to a change address; the
    // wallet takes both for change.
    const CTransactionRef old_tx{Send({{OUTSIDE, 30'000, false}, {first_change, 20'000, false}})};
    ASSERT_TRUE(old_tx);
    ASSERT_EQ(old_tx->vout.size(), 3u);
    // The later of the two change outputs in output order.
    CScript second_change;
    {
        std::lock_guard lock{wallet->cs_wallet};
        for (const CTxOut& txout : old_tx->vout) {
            // Each match overwrites the one before, so the last change output in order remains.
            if (wallet->OutputIsChange(txout)) second_change = txout.scriptPubKey;
        }
    }
    const Bumped bumped{Bump(old_tx->GetHash())};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);
    // Neither old change output was carried over as a recipient. What is left is the outside
    // payment and one change output that takes all the surplus.
    ASSERT_EQ(bumped.mtx.vout.size(), 2u);
    CAmount outside{0}, change{0};
    for (const CTxOut& txout : bumped.mtx.vout) {
        if (txout.scriptPubKey == GetScriptForDestination(OUTSIDE)) outside += txout.nValue;
        if (txout.scriptPubKey == second_change) change += txout.nValue;
    }
    EXPECT_EQ(outside, 30'000);
    // Had the first change output been used, the amount counted for the second would be 0 and the
    // sum would fall short.
    EXPECT_EQ(change + outside + bumped.new_fee, 100'000);
}

TEST_F(FeeBumpTest, GivenOutputsReplaceTheOldOnesAndCreationErrorsAreWrapped)
{
    const CTransactionRef old_tx{Payment()};
    ASSERT_TRUE(old_tx);
    const CScript elsewhere{GetScriptForDestination(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x66)}})};
    const Bumped bumped{Bump(old_tx->GetHash(), {}, true, {CTxOut{50'000, elsewhere}})};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);
    bool paid_elsewhere{false};
    for (const CTxOut& txout : bumped.mtx.vout) {
        // The old recipient is gone completely: given outputs take the place of the old list and
        // are not added to it.
        EXPECT_NE(txout.scriptPubKey, GetScriptForDestination(OUTSIDE));
        if (txout.scriptPubKey == elsewhere && txout.nValue == 50'000) paid_elsewhere = true;
    }
    EXPECT_TRUE(paid_elsewhere);

    // Far more than the wallet holds, so coin selection fails. Its message comes back behind the
    // prefix that marks a creation error.
    const Bumped too_much{Bump(old_tx->GetHash(), {}, true, {CTxOut{10 * COIN, elsewhere}})};
    EXPECT_EQ(too_much.result, BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(too_much.errors), std::vector<std::string>{"Unable to create transaction. Insufficient funds"});
}

TEST_F(FeeBumpTest, WithoutACallerRateTheDefaultGoesToCreationUnchecked)
{
    const CTransactionRef old_tx{Payment()};
    ASSERT_TRUE(old_tx);
    // A required rate far above the old one: a caller's rate below it is refused, the default is raised to it.
    wallet->m_min_tx_feerate = CFeeRate{30'000};
    CCoinControl below_required;
    // Above the old transaction's rate but below the 30,000 now required, so it is the required
    // fee that refuses it.
    below_required.m_fee_rate = CFeeRate{20'000};
    const Bumped refused{Bump(old_tx->GetHash(), below_required)};
    EXPECT_EQ(refused.result, BumpResult::BAD_PARAMETER);
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_TRUE(refused.errors[0].original.starts_with("Insufficient total fee (cannot be less than required fee ")) << refused.errors[0].original;

    const Bumped bumped{Bump(old_tx->GetHash())};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);
    // The new transaction is still unsigned, so its size is estimated with signatures; the fee
    // must be exactly the required rate for that size.
    EXPECT_EQ(bumped.new_fee, CFeeRate{30'000}.GetFee(static_cast<int32_t>(Estimate(CTransaction{bumped.mtx}).vsize)));
}

TEST_F(FeeBumpTest, EveryOldInputAgainAddedOnesConfirmedCallerUntouched)
{
    // Paying 30,000 from 31,000 leaves at most 1,000 for the fee, so a bump at a high rate cannot
    // do without another input.
    const COutPoint small{FundOne(31'000)};
    CCoinControl only_small;
    only_small.SelectInput(small);
    only_small.m_add_inputs = false;
    const CTransactionRef old_tx{Send({{OUTSIDE, 30'000, false}}, only_small)};
    ASSERT_TRUE(old_tx);
    ASSERT_EQ(old_tx->vin.size(), 1u);
    // An unconfirmed own coin: the change of another pooled transaction.
    FundOne(60'000);
    // This leaves change of its own in the pool: a coin of the wallet, large enough to pay for the
    // bump, but unconfirmed.
    ASSERT_TRUE(Send({{OUTSIDE, 20'000, false}}));

    CCoinControl caller;
    // At 50 per vB, even one input and one output of about 110 vB cost some 5,500, well over the
    // 1,000 to spare.
    caller.m_fee_rate = CFeeRate{50'000};
    const CCoinControl before{caller};
    const Bumped without_confirmed{Bump(old_tx->GetHash(), caller)};
    // The unconfirmed change would have covered the fee, so the failure shows that it is not
    // considered.
    EXPECT_EQ(without_confirmed.result, BumpResult::WALLET_FAILURE);
    ASSERT_EQ(without_confirmed.errors.size(), 1u);
    EXPECT_TRUE(without_confirmed.errors[0].original.starts_with("Unable to create transaction. The total exceeds your balance"))
        << without_confirmed.errors[0].original;

    const COutPoint confirmed{FundOne(80'000)};
    const Bumped bumped{Bump(old_tx->GetHash(), caller)};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);
    ASSERT_EQ(bumped.mtx.vin.size(), 2u);
    // The old input keeps its place at the front and the added one follows.
    EXPECT_EQ(bumped.mtx.vin[0].prevout, small);
    EXPECT_EQ(bumped.mtx.vin[1].prevout, confirmed);
    // The old inputs and the demand for confirmed coins are settings of the bump itself; the
    // caller's object must show no trace of them.
    EXPECT_FALSE(caller.HasSelectedInputs());
    EXPECT_EQ(caller.m_min_conf, before.m_min_conf);
    EXPECT_EQ(caller.m_add_inputs, before.m_add_inputs);
    EXPECT_EQ(caller.m_fee_rate, before.m_fee_rate);
    EXPECT_EQ(caller.m_change_dest, before.m_change_dest);
}

// Foreign-input weights

TEST_F(FeeBumpTest, ForeignInputWeightCountsEachVerifiedEcdsaSignatureAt72Bytes)
{
    // One descriptor for each kind of signature: ECDSA in the witness, ECDSA in the scriptSig, and
    // Schnorr. The coins keep this order, so the inputs 0, 1 and 2 can be read as these kinds.
    const std::string xprv{EncodeExtKey(other_master)};
    AddActive(*other, "wpkh(" + xprv + "/84h/1h/0h/0/*)", OutputType::BECH32);
    AddActive(*other, "pkh(" + xprv + "/44h/1h/0h/0/*)", OutputType::LEGACY);
    AddActive(*other, "tr(" + xprv + "/86h/1h/0h/0/*)", OutputType::BECH32M);
    const std::vector<COutPoint> coins{FundOther(10'000, OtherReceiving(OutputType::BECH32)), FundOther(10'000, OtherReceiving(OutputType::LEGACY)),
                                       FundOther(10'000, OtherReceiving(OutputType::BECH32M))};
    CMutableTransaction mtx;
    for (const COutPoint& coin : coins) mtx.vin.emplace_back(coin);
    mtx.vout.emplace_back(25'000, GetScriptForDestination(OUTSIDE));
    {
        std::lock_guard lock{other->cs_wallet};
        ASSERT_TRUE(other->SignTx(mtx));
    }
    // Both ECDSA signatures have 71 bytes with the hash type, one fewer than the 72 counted for.
    // The expected weights below rest on this.
    ASSERT_EQ(mtx.vin[0].scriptWitness.stack.at(0).size(), 71u);
    std::vector<unsigned char> legacy_sig;
    CScript::const_iterator pc{mtx.vin[1].scriptSig.begin()};
    opcodetype opcode;
    // The first push of a key hash scriptSig is the signature; GetOp copies it out and moves pc
    // past it.
    ASSERT_TRUE(mtx.vin[1].scriptSig.GetOp(pc, opcode, legacy_sig));
    ASSERT_EQ(legacy_sig.size(), 71u);

    std::vector<CTxOut> spent;
    {
        std::lock_guard lock{other->cs_wallet};
        for (const COutPoint& coin : coins) spent.push_back(other->mapWallet.at(coin.hash).tx->vout[coin.n]);
    }
    // Returns for each input how far its weight goes beyond its real size. The hash data is
    // rebuilt on each call, because the altered transactions below hash differently.
    const auto weights{[&](const CMutableTransaction& signed_tx) {
        const CTransaction tx{signed_tx};
        PrecomputedTransactionData txdata;
        txdata.Init(tx, std::vector<CTxOut>{spent}, true);
        std::vector<int64_t> raised;
        for (unsigned int i = 0; i < tx.vin.size(); ++i) {
            // Non-witness bytes weigh 4 and witness bytes 1, so the same missing byte counts
            // differently by where the signature sits.
            const int64_t base{int64_t{WITNESS_SCALE_FACTOR} * static_cast<int64_t>(GetSerializeSize(tx.vin[i])) +
                               static_cast<int64_t>(GetSerializeSize(tx.vin[i].scriptWitness.stack))};
            raised.push_back(feebumper::ForeignInputWeight(tx, i, spent[i], txdata) - base);
        }
        return raised;
    }};
    // One byte missing in the witness adds 1, one in the scriptSig adds 4, and the Schnorr
    // signature adds nothing.
    EXPECT_EQ(weights(mtx), (std::vector<int64_t>{1, 4, 0}));

    // A script that fails (an extra item left on the stack) keeps the tally of what verified.
    CMutableTransaction unclean{mtx};
    // OP_1 lies beneath the signature and key, so the signature verifies but one item too many is
    // left at the end. The last 33 bytes of the old scriptSig are the public key. The added opcode
    // is part of the base as well and so does not change the difference.
    unclean.vin[1].scriptSig = CScript() << OP_1 << legacy_sig << std::vector<unsigned char>(mtx.vin[1].scriptSig.end() - 33, mtx.vin[1].scriptSig.end());
    {
        const CTransaction tx{unclean};
        PrecomputedTransactionData txdata;
        txdata.Init(tx, std::vector<CTxOut>{spent}, true);
        ASSERT_FALSE(VerifyScript(tx.vin[1].scriptSig, spent[1].scriptPubKey, &tx.vin[1].scriptWitness, StandardScriptVerifyFlags,
                                  TransactionSignatureChecker{&tx, 1, spent[1].nValue, txdata, MissingDataBehavior::FAIL_CHECK}));
    }
    EXPECT_EQ(weights(unclean)[1], 4);
    // A signature that no longer verifies counts nothing.
    CMutableTransaction broken{mtx};
    // The bit lies inside the signature's first number, so the encoding stays well formed and only
    // the verification fails.
    broken.vin[0].scriptWitness.stack[0][10] ^= 0x01;
    EXPECT_EQ(weights(broken)[0], 0);
}

// Signing and committing

TEST_F(FeeBumpTest, SignedReplacementIsAcceptedInPlaceOfTheOld)
{
    FundOne(100'000);
    // The notes include a "replaces_txid" that is out of date, to show that the commit overwrites
    // it while the other notes are carried over.
    const CTransactionRef old_tx{Send({{OUTSIDE, 30'000, false}}, {}, {{"comment", "rent"}, {"replaces_txid", "stale"}}, {{"Message", "m"}})};
    ASSERT_TRUE(old_tx);
    Bumped bumped{Bump(old_tx->GetHash())};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);
    ASSERT_TRUE(feebumper::SignBumpTransaction(*wallet, bumped.mtx));
    ExpectAccepted(MakeTransactionRef(bumped.mtx));

    Txid bumped_txid;
    std::vector<bilingual_str> errors;
    ASSERT_EQ(feebumper::CommitBump(*wallet, old_tx->GetHash(), std::move(bumped.mtx), errors, bumped_txid), BumpResult::OK);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(InPool(bumped_txid));
    // The pool removed the old transaction by its own replacement rules when it took the new one.
    EXPECT_FALSE(InPool(old_tx->GetHash()));

    const CWalletTx& replacement{RecordOf(bumped_txid)};
    // The comment is copied from the old record, and the link now points to the transaction really
    // replaced.
    EXPECT_EQ(replacement.mapValue, (mapValue_t{{"comment", "rent"}, {"replaces_txid", old_tx->GetHash().ToString()}}));
    EXPECT_EQ(replacement.vOrderForm, (std::vector<std::pair<std::string, std::string>>{{"Message", "m"}}));
    // The two records point at each other. This side of the link is what makes the second bump
    // below fail.
    EXPECT_EQ(RecordOf(old_tx->GetHash()).mapValue.at("replaced_by_txid"), bumped_txid.ToString());

    const Bumped again{Bump(old_tx->GetHash())};
    EXPECT_EQ(again.result, BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(again.errors), std::vector<std::string>{"Cannot bump transaction " + old_tx->GetHash().ToString() +
                                                            " which was already bumped by transaction " + bumped_txid.ToString()});
}

TEST_F(FeeBumpTest, CommitRefusals)
{
    const CTransactionRef old_tx{Payment()};
    ASSERT_TRUE(old_tx);
    Bumped bumped{SignedBump(old_tx->GetHash())};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);
    // The id does not cover witnesses, so it is the same for the signed and the unsigned
    // replacement.
    const Txid replacement_txid{CTransaction{bumped.mtx}.GetHash()};
    const size_t records{RecordsCount()};

    Txid bumped_txid;
    // A message left over from creation is enough for the commit to refuse, so a caller has to
    // pass an empty list. The refusal adds no message of its own.
    std::vector<bilingual_str> errors{UntranslatedText("from create")};
    // The commit takes the transaction by rvalue. A copy is passed because the same bump is
    // offered three times.
    EXPECT_EQ(feebumper::CommitBump(*wallet, old_tx->GetHash(), CMutableTransaction{bumped.mtx}, errors, bumped_txid), BumpResult::OTHER_FAILURE);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"from create"});

    errors.clear();
    EXPECT_EQ(feebumper::CommitBump(*wallet, Txid{}, CMutableTransaction{bumped.mtx}, errors, bumped_txid), BumpResult::OTHER_FAILURE);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"Invalid or non-wallet transaction id"});

    // Mined meanwhile.
    {
        std::lock_guard lock{wallet->cs_wallet};
        // The wallet itself learns of the block here, so the preconditions, checked again at the
        // commit, can refuse.
        ASSERT_NE(wallet->AddToWallet(old_tx, TxStateConfirmed{tip->GetBlockHash(), HEIGHT, 1}), nullptr);
    }
    errors.clear();
    EXPECT_EQ(feebumper::CommitBump(*wallet, old_tx->GetHash(), CMutableTransaction{bumped.mtx}, errors, bumped_txid), BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"Transaction has been mined, or is conflicted with a mined transaction"});
    // No record and no id: the refusal came before the replacement was stored.
    EXPECT_EQ(RecordsCount(), records);
    EXPECT_FALSE(Stored(replacement_txid));
    EXPECT_TRUE(bumped_txid.IsNull());
}

TEST_F(FeeBumpTest, CommitOfAnOriginalMinedUnheardIsRefusedAsMined)
{
    // Built and signed before the block; the wallet has not heard of it when the commit runs.
    const CTransactionRef old_tx{Payment()};
    ASSERT_TRUE(old_tx);
    Bumped bumped{SignedBump(old_tx->GetHash())};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);
    const Txid replacement_txid{CTransaction{bumped.mtx}.GetHash()};
    // Done after building and signing, since a bump of a transaction already mined would have been
    // refused earlier.
    MineUnheard(old_tx);

    Txid bumped_txid;
    std::vector<bilingual_str> errors;
    EXPECT_EQ(feebumper::CommitBump(*wallet, old_tx->GetHash(), std::move(bumped.mtx), errors, bumped_txid), BumpResult::WALLET_FAILURE);
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"Transaction has been mined, or is conflicted with a mined transaction"});
    EXPECT_TRUE(bumped_txid.IsNull());
    EXPECT_FALSE(InPool(replacement_txid));
    // Unlike a refusal by the preconditions, this one leaves a record: the replacement was stored,
    // the pool would not take it, and it was then given up. Abandoning it releases the inputs it
    // claimed.
    EXPECT_TRUE(RecordOf(replacement_txid).isAbandoned()) << "its inputs count again";
    // The original is marked only after success, so it does not point to a replacement that never
    // came about.
    EXPECT_FALSE(RecordOf(old_tx->GetHash()).mapValue.contains("replaced_by_txid"));
}

TEST_F(FeeBumpTest, ReplacementThePoolRefusesForARivalIsAbandoned)
{
    // Another replacement of the same payment, sent from elsewhere at a higher rate, got there first.
    const CTransactionRef old_tx{Payment()};
    ASSERT_TRUE(old_tx);
    Bumped bumped{SignedBump(old_tx->GetHash())};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);
    CCoinControl dearer;
    // A rate well above the default bump, so that the default one cannot replace the rival in
    // turn.
    dearer.m_fee_rate = CFeeRate{50'000};
    Bumped rival{Bump(old_tx->GetHash(), dearer)};
    ASSERT_EQ(rival.result, BumpResult::OK) << Joined(rival.errors);
    ASSERT_TRUE(feebumper::SignBumpTransaction(*wallet, rival.mtx));
    const CTransactionRef rival_tx{MakeTransactionRef(rival.mtx)};
    // Handed straight to the pool, so the wallet has no record of the rival and passes its own
    // checks before the pool refuses.
    ASSERT_EQ(TestAccept(rival_tx, /*test_accept=*/false).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    const Txid replacement_txid{CTransaction{bumped.mtx}.GetHash()};

    Txid bumped_txid;
    std::vector<bilingual_str> errors;
    EXPECT_EQ(feebumper::CommitBump(*wallet, old_tx->GetHash(), std::move(bumped.mtx), errors, bumped_txid), BumpResult::POOL_CONFLICT);
    ASSERT_EQ(errors.size(), 1u);
    // The message is the pool's own reason, with the replacement's id in it, and not a text of the
    // wallet.
    EXPECT_TRUE(errors[0].original.starts_with("insufficient fee, rejecting replacement " + replacement_txid.ToString())) << errors[0].original;
    EXPECT_TRUE(bumped_txid.IsNull());
    EXPECT_FALSE(InPool(replacement_txid));
    EXPECT_TRUE(InPool(rival_tx->GetHash()));
    EXPECT_TRUE(RecordOf(replacement_txid).isAbandoned());
    // The original carries no mark, so a later bump is not turned away as already done.
    EXPECT_FALSE(RecordOf(old_tx->GetHash()).mapValue.contains("replaced_by_txid"));
}

TEST_F(FeeBumpTest, ARefusedReplacementMadeAgainIsOfferedAgain)
{
    // A bump asked again is often the very transaction refused before (the same inputs, outputs
    // and lock time): its given-up record carries the notes of the first commit.
    const CTransactionRef old_tx{Payment()};
    ASSERT_TRUE(old_tx);
    Bumped bumped{SignedBump(old_tx->GetHash())};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);
    CCoinControl dearer;
    dearer.m_fee_rate = CFeeRate{50'000};
    Bumped rival{Bump(old_tx->GetHash(), dearer)};
    ASSERT_EQ(rival.result, BumpResult::OK) << Joined(rival.errors);
    ASSERT_TRUE(feebumper::SignBumpTransaction(*wallet, rival.mtx));
    const CTransactionRef rival_tx{MakeTransactionRef(rival.mtx)};
    ASSERT_EQ(TestAccept(rival_tx, /*test_accept=*/false).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);
    const Txid replacement_txid{CTransaction{bumped.mtx}.GetHash()};
    // The full set of notes expected on the record. Comparing the whole map also catches notes
    // added by a repeated commit.
    const mapValue_t notes{{"replaces_txid", old_tx->GetHash().ToString()}};

    // The first round stores and abandons the record; the second meets that abandoned record and
    // must end in the same way.
    for (const char* const round : {"refused", "refused again"}) {
        SCOPED_TRACE(round);
        Txid bumped_txid;
        std::vector<bilingual_str> errors;
        EXPECT_EQ(feebumper::CommitBump(*wallet, old_tx->GetHash(), CMutableTransaction{bumped.mtx}, errors, bumped_txid), BumpResult::POOL_CONFLICT);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].original.starts_with("insufficient fee, rejecting replacement " + replacement_txid.ToString())) << errors[0].original;
        EXPECT_TRUE(RecordOf(replacement_txid).isAbandoned());
        EXPECT_EQ(RecordOf(replacement_txid).mapValue, notes);
    }

    // Once the rival is gone the same bump is taken, and the original marked replaced by it.
    {
        std::lock_guard lock{cs_main};
        std::lock_guard pool_lock{pool->m_pool_mutex};
        // The original is not in the pool either, since the rival replaced it. The bump now enters
        // as an ordinary transaction with nothing to outbid.
        pool->EraseRecursive(*rival_tx, MemPoolRemovalReason::EXPIRY);
    }
    Txid bumped_txid;
    std::vector<bilingual_str> errors;
    ASSERT_EQ(feebumper::CommitBump(*wallet, old_tx->GetHash(), CMutableTransaction{bumped.mtx}, errors, bumped_txid), BumpResult::OK) << Joined(errors);
    EXPECT_EQ(bumped_txid, replacement_txid);
    EXPECT_TRUE(InPool(replacement_txid));
    // The same record is used again: taking the transaction into the pool ends its abandoned
    // state.
    EXPECT_FALSE(RecordOf(replacement_txid).isAbandoned());
    EXPECT_EQ(RecordOf(replacement_txid).mapValue, notes);
    EXPECT_EQ(RecordOf(old_tx->GetHash()).mapValue.at("replaced_by_txid"), replacement_txid.ToString());
}

TEST_F(FeeBumpTest, ReplacementOfATransactionWithAForeignInputCommits)
{
    AddActive(*other, "wpkh(" + EncodeExtKey(other_master) + "/84h/1h/0h/0/*)", OutputType::BECH32);
    const CTransactionRef old_tx{SendWithForeignInput()};
    ASSERT_TRUE(old_tx);
    // Ownership of all inputs must be waived here as well, or the preconditions would refuse the
    // foreign input.
    Bumped bumped{Bump(old_tx->GetHash(), {}, /*require_mine=*/false)};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);
    EXPECT_EQ(bumped.mtx.vin[1].prevout, old_tx->vin[1].prevout);
    // The wallet alone cannot complete it; the second wallet signs the foreign input.
    CMutableTransaction own_only{bumped.mtx};
    EXPECT_FALSE(feebumper::SignBumpTransaction(*wallet, own_only));
    SignBoth(bumped.mtx);
    ExpectAccepted(MakeTransactionRef(bumped.mtx));
    Txid bumped_txid;
    std::vector<bilingual_str> errors;
    ASSERT_EQ(feebumper::CommitBump(*wallet, old_tx->GetHash(), std::move(bumped.mtx), errors, bumped_txid), BumpResult::OK);
    EXPECT_TRUE(InPool(bumped_txid));
    EXPECT_FALSE(InPool(old_tx->GetHash()));
}

TEST_F(FeeBumpTest, FailedMarkIsAWarningBesideOk)
{
    const CTransactionRef old_tx{Payment()};
    ASSERT_TRUE(old_tx);
    Bumped bumped{SignedBump(old_tx->GetHash())};
    ASSERT_EQ(bumped.result, BumpResult::OK) << Joined(bumped.errors);

    // Only the old transaction's record is refused.
    DataStream key;
    // The database key of a transaction record is the serialised pair of record type and id. The
    // trigger compares the raw bytes, written as hex.
    key << std::make_pair(DBKeys::TX, old_tx->GetHash().ToUint256());
    // The trigger makes writes of this one key fail and lets the rest through, so the replacement
    // is stored and only the mark on the original fails. Being temporary, it belongs to the
    // connection and does not stay in the wallet file.
    ASSERT_EQ(SQLiteTestAccess::Exec(WalletFixture::Sqlite(*wallet), "CREATE TEMP TRIGGER refuse_old BEFORE INSERT ON main.main WHEN new.key = X'" +
                                                                         ToHexText(key) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    Txid bumped_txid;
    std::vector<bilingual_str> errors;
    // By then the replacement is stored and cannot be taken back, so the result is OK and the
    // failed mark is reported in the list. Callers must read the list even after OK.
    EXPECT_EQ(feebumper::CommitBump(*wallet, old_tx->GetHash(), std::move(bumped.mtx), errors, bumped_txid), BumpResult::OK);
    EXPECT_FALSE(bumped_txid.IsNull());
    EXPECT_TRUE(Stored(bumped_txid));
    EXPECT_EQ(Texts(errors), std::vector<std::string>{"Created new bumpfee transaction but could not mark the original transaction as replaced"});
}

/** The test signer program as "-signer", answering as ZELTAR_TEST_SIGNER_SIGN says; undone at the end. */
class TestSignerScope
{
public:
    TestSignerScope()
    {
        setenv("ZELTAR_TEST_SIGNER_LOG", fs::PathToUtf8String(m_dir.path() / "calls.jsonl").c_str(), 1);
        globalArgs.ForceSetOption("-signer", "/usr/bin/python3 " + std::string{ZELTAR_TEST_DATA_DIR} + "/test_signer.py");
    }
    ~TestSignerScope()
    {
        unsetenv("ZELTAR_TEST_SIGNER_LOG");
        unsetenv("ZELTAR_TEST_SIGNER_SIGN");
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("signer"); });
    }
    // A copy's destructor would remove the settings while the original still needs them.
    TestSignerScope(const TestSignerScope&) = delete;
    TestSignerScope& operator=(const TestSignerScope&) = delete;

private:
    TempDir m_dir;
};

TEST_F(FeeBumpTest, ExternalSignerWalletSignsThroughItsDevice)
{
    const TestSignerScope signer_program;
    // The test signer's fixed key, as its device descriptor.
    const std::vector<unsigned char> key_bytes{ParseHex("4f3b3128ce2254e32d2791043b399e37a7d0b55abe07f557e3248abdd13a4ae3")};
    CKey device_key;
    device_key.Set(key_bytes.begin(), key_bytes.end(), true);
    const CKeyID key_id{device_key.GetPubKey().GetID()};
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor("wpkh([" + HexEncode(std::span{key_id.begin(), 4}) + "]" + HexEncode(device_key.GetPubKey()) + ")", keys, error, false)};
    ASSERT_EQ(parsed.size(), 1u) << error;

    std::shared_ptr<CWallet> signer{fx.MakeWallet("signer")};
    // The wallet holds no private keys, so a signature can only come from the device.
    signer->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK);
    const CScript device_script{GetScriptForDestination(WitnessV0KeyHash{device_key.GetPubKey()})};
    CMutableTransaction funding;
    funding.vin.emplace_back(Foreign(0xd0));
    funding.vout.emplace_back(20'000, device_script);
    const CTransactionRef funding_tx{MakeTransactionRef(std::move(funding))};
    {
        std::lock_guard lock{signer->cs_wallet};
        auto manager{std::make_unique<ExternalSignerScriptPubKeyMan>(*signer, 10)};
        WalletBatch batch{signer->Database()};
        ASSERT_TRUE(manager->SetupDescriptor(batch, std::move(parsed.front())));
        // Read before the manager is moved into the wallet, because the pointer is empty
        // afterwards, and after the set-up, which gives the manager its descriptor.
        const uint256 id{manager->Id()};
        signer->RegisterScriptPubKeyMan(id, std::move(manager));
        signer->m_last_block_processed_height = HEIGHT;
        signer->m_last_block_processed = tip->GetBlockHash();
        ASSERT_NE(signer->AddToWallet(funding_tx, TxStateConfirmed{tip->GetAncestor(HEIGHT - 9)->GetBlockHash(), HEIGHT - 9, 1}), nullptr);
    }
    AddToCoinsTip(*funding_tx, HEIGHT - 9);

    CMutableTransaction unsigned_tx;
    unsigned_tx.vin.emplace_back(COutPoint{funding_tx->GetHash(), 0}, CScript{}, RBF_SEQUENCE);
    // Spends 20,000 and pays 18,000, which leaves a fee of 2,000.
    unsigned_tx.vout.emplace_back(18'000, GetScriptForDestination(OUTSIDE));

    // The device refuses: false, and nothing is written into the transaction.
    setenv("ZELTAR_TEST_SIGNER_SIGN", "fail", 1);
    CMutableTransaction refused{unsigned_tx};
    EXPECT_FALSE(feebumper::SignBumpTransaction(*signer, refused));
    // The witness hash covers the signatures too. The plain id would stay the same even if a
    // witness had been written.
    EXPECT_EQ(CTransaction{refused}.GetWitnessHash(), CTransaction{unsigned_tx}.GetWitnessHash());

    setenv("ZELTAR_TEST_SIGNER_SIGN", "sign", 1);
    CMutableTransaction signed_tx{unsigned_tx};
    ASSERT_TRUE(feebumper::SignBumpTransaction(*signer, signed_tx));
    ExpectAccepted(MakeTransactionRef(signed_tx));
}

// The change index names an output of the wallet.

TEST_F(FeeBumpTest, ChangeIndexMustNameAnOwnOutput)
{
    FundOne(100'000);
    const CScript own_receiving{Receiving()};
    CTxDestination own_dest;
    ASSERT_TRUE(ExtractDestination(own_receiving, own_dest));
    const CTransactionRef old_tx{Send({{OUTSIDE, 30'000, false}, {own_dest, 20'000, false}})};
    ASSERT_TRUE(old_tx);
    // The outputs can be in any order, so both positions are looked up in the transaction.
    uint32_t outside_n{0}, own_n{0};
    for (uint32_t i = 0; i < old_tx->vout.size(); ++i) {
        if (old_tx->vout[i].scriptPubKey == GetScriptForDestination(OUTSIDE)) outside_n = i;
        if (old_tx->vout[i].scriptPubKey == own_receiving) own_n = i;
    }

    const Bumped foreign{Bump(old_tx->GetHash(), {}, true, {}, outside_n)};
    EXPECT_EQ(foreign.result, BumpResult::BAD_PARAMETER);
    EXPECT_EQ(Texts(foreign.errors), std::vector<std::string>{"Change position " + std::to_string(outside_n) + " is not an output of this wallet"});
    // Refused before the old transaction was priced or a new one begun.
    EXPECT_EQ(foreign.old_fee, -1);
    EXPECT_TRUE(foreign.mtx.vin.empty());

    // A labelled own output named by index is recycled as change: the surplus goes to it.
    const Bumped own{Bump(old_tx->GetHash(), {}, true, {}, own_n)};
    ASSERT_EQ(own.result, BumpResult::OK) << Joined(own.errors);
    // The old automatic change is then an ordinary recipient, paid as before.
    CAmount to_own{0}, total{0};
    for (const CTxOut& txout : own.mtx.vout) {
        if (txout.scriptPubKey == own_receiving) to_own += txout.nValue;
        total += txout.nValue;
    }
    // The chosen output takes the place of the change, so their number stays the same and no
    // further change is made.
    EXPECT_EQ(own.mtx.vout.size(), old_tx->vout.size());
    for (uint32_t i = 0; i < old_tx->vout.size(); ++i) {
        if (i == own_n) continue;
        // Looks for the same script and value anywhere, as the new transaction may order its
        // outputs differently.
        EXPECT_NE(std::find(own.mtx.vout.begin(), own.mtx.vout.end(), old_tx->vout[i]), own.mtx.vout.end());
    }
    // The recycled output bears the whole difference between the fees: with an old fee of 1,000
    // and a new one of 1,500 it would receive 19,500.
    EXPECT_EQ(to_own, 20'000 + own.old_fee - own.new_fee);
    EXPECT_EQ(total + own.new_fee, 100'000);
}

} // namespace
} // namespace wallet
