// Mempool acceptance of one transaction: the result records, the order and texts of the checks, the
// fee floors, replacement, the script checks and their cache, test mode, trimming, the added event
// and the network's per-transaction block rules.
#include <consensus/validation.h>
#include <kernel/disconnected_transactions.h>
#include <logging.h>
#include <policy/policy.h>
#include <policy/truc.h>
#include <script/script.h>
#include <test/script/raw_signer.h>
#include <test/util/log_capture.h>
#include <test/util/mempool_accept.h>
#include <test/util/mock_time.h>
#include <validation_mempool_accept.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace mempool_test;

namespace {

// Fees are written as differences from this amount: a lone input of COIN_VALUE with one output of
// COIN_VALUE - 1000 pays 1000. A test that spends an output of another transaction must subtract
// from that output's value instead, so a child with COIN_VALUE - 3000 under a parent with
// COIN_VALUE - 1000 pays 2000.
constexpr CAmount COIN_VALUE{1'000'000};

/** Enables the mempool debug category for the life of the object. */
class MempoolCategory
{
public:
    // Lines of this category are only written while its flag is set, so a test that counts them
    // needs this object alive during the calls it watches. The destructor clears the flag
    // outright, so two objects must not overlap.
    MempoolCategory() { GetLogger().EnableCategoryFlags(KXLog::MEMPOOL); }
    ~MempoolCategory() { GetLogger().DisableCategoryFlags(KXLog::MEMPOOL); }
};

// The empty default for debug is a check too: a case that passes no text asserts that the
// rejection carries no debug message. Fee rejections go through ExpectFeeRejected, which leaves
// the debug text to the caller.
void ExpectRejected(const MempoolAcceptResult& result, TxValidationResult code, const std::string& reason, const std::string& debug = "")
{
    EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::REJECTED) << reason;
    EXPECT_EQ(result.m_validation_state.GetResult(), code) << result.m_validation_state.ToString();
    EXPECT_EQ(result.m_validation_state.GetRejectReason(), reason);
    EXPECT_EQ(result.m_validation_state.GetDebugMessage(), debug);
}

/** A fee rejection: the rate that decided it and the one wtxid, nothing else. */
void ExpectFeeRejected(const MempoolAcceptResult& result, const CTransaction& tx, const std::string& reason)
{
    EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::REJECTED);
    EXPECT_EQ(result.m_validation_state.GetResult(), TxValidationResult::TX_RECONSIDERABLE);
    EXPECT_EQ(result.m_validation_state.GetRejectReason(), reason);
    // The ASSERT lines guard the dereference below. A failed ASSERT leaves only this helper, and
    // the calling test runs on, so a caller that reads m_effective_rate afterwards gets no
    // protection from here.
    ASSERT_TRUE(result.m_effective_rate.has_value());
    ASSERT_TRUE(result.m_fee_calc_wtxids.has_value());
    EXPECT_EQ(*result.m_fee_calc_wtxids, std::vector<Wtxid>{tx.GetWitnessHash()});
    EXPECT_FALSE(result.m_virtual_size.has_value());
    EXPECT_FALSE(result.m_base_fee.has_value());
}

void ExpectAccepted(const MempoolAcceptResult& result)
{
    EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_validation_state.ToString();
}

// The lookup is by txid, so a pool entry with the same txid and a different witness would also
// count as present.
bool InPool(AcceptChain& f, const CTransactionRef& tx) { return f.pool->exists(tx->GetHash()); }

/** OP_RETURN followed by one push of data (any length below 76). */
CScript NullData(const std::vector<unsigned char>& data) { return CScript() << OP_RETURN << data; }

// The tag comes first, then the flag byte, then filler up to size. With a four-letter tag and size
// 47 that is 4 + 1 + 42 bytes. A size below the tag length plus one would cut the tag or the flag
// off, and NullData sets the upper bound of 75.
std::vector<unsigned char> TaggedPayload(const std::string& tag, size_t size)
{
    std::vector<unsigned char> payload(tag.begin(), tag.end());
    payload.push_back(0x02); // the encrypted flag of a zlt3 payload
    payload.resize(size, 0x5a);
    return payload;
}

// ---- Result records ----

TEST(MempoolAcceptResultTest, EachFactorySetsOnlyItsFields)
{
    TxValidationState invalid;
    invalid.Invalid(TxValidationResult::TX_CONSENSUS, "bad");
    const CFeeRate rate{500, 100};
    const std::vector<Wtxid> wtxids{Wtxid::FromUint256(TaggedHash(1))};

    const MempoolAcceptResult rejected{MempoolAcceptResult::Rejected(invalid)};
    EXPECT_EQ(rejected.m_validation_state.GetRejectReason(), "bad");
    EXPECT_TRUE(rejected.m_replaced_txs.empty());
    // The optionals are tested for presence, not value: a field that held a fee of 0 would still
    // count as set and fail this line.
    EXPECT_FALSE(rejected.m_virtual_size || rejected.m_base_fee || rejected.m_effective_rate || rejected.m_fee_calc_wtxids || rejected.m_pool_wtxid);

    const MempoolAcceptResult fee_rejected{MempoolAcceptResult::FeeRejected(invalid, rate, wtxids)};
    EXPECT_EQ(fee_rejected.m_result_type, MempoolAcceptResult::ResultType::REJECTED);
    EXPECT_EQ(fee_rejected.m_effective_rate, rate);
    EXPECT_EQ(fee_rejected.m_fee_calc_wtxids, wtxids);
    EXPECT_FALSE(fee_rejected.m_virtual_size || fee_rejected.m_base_fee || fee_rejected.m_pool_wtxid);

    const MempoolAcceptResult in_pool{MempoolAcceptResult::AlreadyInMempool(120, 900)};
    EXPECT_EQ(in_pool.m_result_type, MempoolAcceptResult::ResultType::MEMPOOL_ENTRY);
    // Comparing an optional with a plain value also proves it is set, since an empty optional
    // equals no value.
    EXPECT_EQ(in_pool.m_virtual_size, 120);
    EXPECT_EQ(in_pool.m_base_fee, 900);
    EXPECT_FALSE(in_pool.m_effective_rate || in_pool.m_fee_calc_wtxids || in_pool.m_pool_wtxid);

    const MempoolAcceptResult other{MempoolAcceptResult::OtherWitnessInMempool(wtxids[0])};
    EXPECT_EQ(other.m_result_type, MempoolAcceptResult::ResultType::OTHER_WITNESS);
    EXPECT_EQ(other.m_pool_wtxid, wtxids[0]);
    EXPECT_FALSE(other.m_virtual_size || other.m_base_fee || other.m_effective_rate || other.m_fee_calc_wtxids);

    // Every kind but a rejection carries a default state: valid, unset, empty texts.
    for (const MempoolAcceptResult* result : {&in_pool, &other}) {
        EXPECT_TRUE(result->m_validation_state.IsValid());
        EXPECT_EQ(result->m_validation_state.GetResult(), TxValidationResult::TX_UNSET);
        EXPECT_EQ(result->m_validation_state.GetRejectReason(), "");
        EXPECT_TRUE(result->m_replaced_txs.empty());
    }
}

// The emptied source list shows that the list was moved, and the unchanged raw pointer shows that
// the result refers to the same transaction object instead of a rebuilt one.
TEST(MempoolAcceptResultTest, AcceptedMovesTheReplacedListIn)
{
    std::list<CTransactionRef> replaced{MakeTransactionRef(CMutableTransaction{})};
    const CTransaction* const kept{replaced.front().get()};
    const MempoolAcceptResult accepted{MempoolAcceptResult::Accepted(std::move(replaced), 150, 1000, CFeeRate{1000, 150}, {})};
    EXPECT_TRUE(replaced.empty());
    ASSERT_EQ(accepted.m_replaced_txs.size(), 1u);
    EXPECT_EQ(accepted.m_replaced_txs.front().get(), kept);
    EXPECT_TRUE(accepted.m_validation_state.IsValid());
    EXPECT_EQ(accepted.m_virtual_size, 150);
    EXPECT_EQ(accepted.m_base_fee, 1000);
    EXPECT_FALSE(accepted.m_pool_wtxid.has_value());
}

TEST(MempoolAcceptTest, AcceptedWithoutReplacementsAndLateRejectionsCarryTheirFields)
{
    AcceptChain f;
    const CTransactionRef tx{MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000}))};
    const MempoolAcceptResult accepted{f.Accept(tx)};
    ExpectAccepted(accepted);
    EXPECT_TRUE(accepted.m_replaced_txs.empty());
    EXPECT_EQ(accepted.m_base_fee, 1000);
    ASSERT_TRUE(accepted.m_virtual_size.has_value());
    // With no prioritisation delta the modified fee equals the fee paid, so the effective rate is
    // exactly 1000 over the reported virtual size.
    EXPECT_EQ(accepted.m_effective_rate, (CFeeRate{1000, static_cast<int32_t>(*accepted.m_virtual_size)}));
    EXPECT_EQ(accepted.m_fee_calc_wtxids, std::vector<Wtxid>{tx->GetWitnessHash()});

    // A script failure comes after the fee is known, and still reports neither size nor fee.
    CMutableTransaction bad{SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
    // Only the witness is altered. Inputs, outputs and fee stay those of a good spend, so the
    // earlier checks pass and the failure comes from running the script.
    bad.vin[0].scriptWitness.stack[0] = {OP_FALSE};
    const MempoolAcceptResult rejected{f.Accept(MakeTransactionRef(bad))};
    EXPECT_EQ(rejected.m_result_type, MempoolAcceptResult::ResultType::REJECTED);
    EXPECT_FALSE(rejected.m_virtual_size || rejected.m_base_fee || rejected.m_effective_rate || rejected.m_fee_calc_wtxids);
}

// ---- The checks before the pool change, in order ----

struct PreCheckCase {
    const char* name;
    std::function<CTransactionRef(AcceptChain&)> make;
    TxValidationResult code;
    std::string reason;
    std::string debug;
};

TEST(MempoolAcceptTest, PreChecksRefuseInOrderWithTheirCodes)
{
    // Returns a transaction that would be accepted as it stands, still mutable, so that a case can
    // break one property and leave the rest good. By default it spends a new coin and pays 1000.
    const auto spend{[](AcceptChain& f, std::vector<CAmount> values = {COIN_VALUE - 1000}) {
        return SpendAnyone({f.AddCoin(COIN_VALUE)}, values);
    }};
    const auto sized_null_data{[](AcceptChain& f, size_t push) {
        // Version, counts, one input without scriptSig and one output: 60 bytes plus the script.
        CMutableTransaction tx{SpendAnyone({f.AddCoin(COIN_VALUE)}, {})};
        // The script adds OP_RETURN, one length byte and the data. A push of 2 gives 60 + 4 = 64
        // bytes, which is refused, and a push of 3 gives 65, the smallest size let through. Longer
        // pushes must stay below 76 bytes for this count to hold.
        tx.vout.emplace_back(0, NullData(std::vector<unsigned char>(push, 0x11)));
        return tx;
    }};
    // The rows follow the order of the checks, so each transaction has to pass whatever is tested
    // before its own rule. The last row, for instance, pays 1,000,000 - 998,000 - 1 = 1,999, and
    // it is this non-zero fee that makes its output of 1 a reason to refuse.
    const std::vector<PreCheckCase> cases{
        {"coinbase",
         [](AcceptChain&) {
             CMutableTransaction tx;
             // A null outpoint in the only input is what makes this a coinbase. The two opcodes
             // give a scriptSig of 2 bytes, the least that consensus allows there, so the
             // context-free checks pass and the refusal is for being a coinbase outside a block.
             tx.vin.emplace_back(COutPoint{}, CScript() << OP_1 << OP_1);
             tx.vout.emplace_back(COIN_VALUE, TestChain::AnyoneCanSpendScript());
             return MakeTransactionRef(tx);
         },
         TxValidationResult::TX_CONSENSUS, "coinbase", ""},
        {"version", [&](AcceptChain& f) { auto tx{spend(f)}; tx.version = 4; return MakeTransactionRef(tx); },
         TxValidationResult::TX_NONSTANDARD, "version", ""},
        {"64 bytes without witness", [&](AcceptChain& f) { return MakeTransactionRef(sized_null_data(f, 2)); },
         TxValidationResult::TX_NONSTANDARD, "tx-size-small", ""},
        {"non-final",
         [&](AcceptChain& f) {
             auto tx{spend(f)};
             tx.nLockTime = f.Tip()->nHeight + 5;
             // The lock time only counts if some input has a sequence below the final value. Were
             // every input final, the height set above would be ignored and the transaction
             // accepted.
             tx.vin[0].nSequence = 0;
             return MakeTransactionRef(tx);
         },
         TxValidationResult::TX_PREMATURE, "non-final", ""},
        {"same transaction",
         [&](AcceptChain& f) {
             const CTransactionRef tx{MakeTransactionRef(spend(f))};
             // The first submission happens while the case is being built, and the loop below
             // makes the second one, which is the one judged.
             ExpectAccepted(f.Accept(tx));
             return tx;
         },
         TxValidationResult::TX_MEMPOOL_CONFLICT, "txn-already-in-mempool", ""},
        {"same transaction, other witness",
         [&](AcceptChain& f) {
             auto tx{spend(f)};
             ExpectAccepted(f.Accept(MakeTransactionRef(tx)));
             // An extra item at the front changes the wtxid and leaves the txid alone. The scripts
             // never get to run, because the txid is found in the pool first.
             tx.vin[0].scriptWitness.stack.insert(tx.vin[0].scriptWitness.stack.begin(), {0x01});
             return MakeTransactionRef(tx);
         },
         TxValidationResult::TX_MEMPOOL_CONFLICT, "txn-same-nonwitness-data-in-mempool", ""},
        {"outputs already coins",
         [&](AcceptChain& f) {
             // The input names a coin that does not exist, as in the next case. The only
             // difference is that this transaction's own output is already in the coins cache,
             // which turns the answer from missing inputs into an already known transaction.
             const CTransactionRef tx{MakeTransactionRef(SpendAnyone({COutPoint{Txid::FromUint256(TaggedHash(0x77)), 0}}, {1000}))};
             std::lock_guard lock{cs_main};
             f.CoinsTip().InsertCoin(COutPoint{tx->GetHash(), 0}, Coin{tx->vout[0], 2, false}, false);
             return tx;
         },
         TxValidationResult::TX_MEMPOOL_CONFLICT, "txn-already-known", ""},
        {"input missing",
         [](AcceptChain&) { return MakeTransactionRef(SpendAnyone({COutPoint{Txid::FromUint256(TaggedHash(0x78)), 0}}, {1000})); },
         TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent", ""},
        {"relative lock",
         [&](AcceptChain& f) {
             auto tx{spend(f)};
             // The type bit is clear, so the value counts blocks: a coin of height 1 can first be
             // spent in block 11, far beyond the next block of this short chain.
             tx.vin[0].nSequence = 10; // ten blocks after the coin's height 1
             return MakeTransactionRef(tx);
         },
         TxValidationResult::TX_PREMATURE, "non-KEP68-final", ""},
        {"witness item too large",
         [&](AcceptChain& f) {
             auto tx{spend(f)};
             // Policy allows stack items of up to 80 bytes in a P2WSH spend, so 81 is the first
             // size refused. Consensus would allow far more, which is why the code is a witness
             // standardness one.
             tx.vin[0].scriptWitness.stack.insert(tx.vin[0].scriptWitness.stack.begin(), std::vector<unsigned char>(81, 0x01));
             return MakeTransactionRef(tx);
         },
         TxValidationResult::TX_WITNESS_NONSTANDARD, "bad-witness-nonstandard", ""},
        {"dust with a fee", [&](AcceptChain& f) { return MakeTransactionRef(spend(f, {COIN_VALUE - 2000, 1})); },
         TxValidationResult::TX_NONSTANDARD, "dust", "tx with dust output must be 0-fee"},
    };
    for (const PreCheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own chain and pool, since some of them leave an entry or a coin
        // behind that would disturb the next.
        AcceptChain f;
        const CTransactionRef tx{c.make(f)};
        // Taken after make has run, because a case may have put one entry in the pool itself. The
        // refused submission must leave that number as it is.
        const size_t pool_size{f.pool->size()};
        ExpectRejected(f.Accept(tx), c.code, c.reason, c.debug);
        EXPECT_EQ(f.pool->size(), pool_size);
    }

    // 65 bytes without witness is enough.
    AcceptChain f;
    ExpectAccepted(f.Accept(MakeTransactionRef(sized_null_data(f, 3))));
}

// The rule concerns unconfirmed parents, so the parent has to be accepted into the pool first. The
// child pays 1000 like its parent, which leaves the version mismatch as the only reason to refuse
// it. The expected text names both transactions by txid and wtxid.
TEST(MempoolAcceptTest, TrucViolationCarriesTheRuleText)
{
    AcceptChain f;
    const CTransactionRef parent{MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000}))};
    ExpectAccepted(f.Accept(parent));
    CMutableTransaction child{SpendAnyone({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 2000})};
    child.version = TRUC_TX_VERSION;
    const CTransactionRef child_ref{MakeTransactionRef(child)};
    ExpectRejected(f.Accept(child_ref), TxValidationResult::TX_MEMPOOL_RULE, "TRUC-violation",
                   tinyformat::FormatToString("version=3 tx %s (wtxid=%s) cannot spend from non-version=3 tx %s (wtxid=%s)", child_ref->GetHash().ToString(),
                                      child_ref->GetWitnessHash().ToString(), parent->GetHash().ToString(),
                                      parent->GetWitnessHash().ToString()));
}

/** With standardness off, so that the signature-operation cost can be built from bare output scripts. */
TEST(MempoolAcceptTest, SigopCostLimitIsInclusive)
{
    // A legacy operation costs 4 and a witness operation 1. The bare output gives 3,999 * 4 =
    // 15,996, so 4 witness operations reach exactly 16,000 and pass, while 5 make 16,001, the
    // number reported in the debug text.
    for (const int witness_sigops : {4, 5}) {
        kernel::MemPoolOptions opts;
        opts.require_standard = false;
        AcceptChain f{opts};
        // Counted, never run: the branch is not taken.
        CScript witness_script{CScript() << OP_0 << OP_IF};
        for (int i = 0; i < witness_sigops; ++i) witness_script << OP_CHECKSIG;
        // OP_1 after the skipped branch leaves the single true item that a witness script must end
        // with, so in the accepted case the script check succeeds too.
        witness_script << OP_ENDIF << OP_1;
        CMutableTransaction tx{SpendAnyone({f.AddCoin(COIN_VALUE, PayToWitnessScriptHash(witness_script))}, {})};
        tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(witness_script.begin(), witness_script.end())};
        // 3,999 legacy operations weigh 15,996.
        CScript legacy;
        for (int i = 0; i < 3999; ++i) legacy << OP_CHECKSIG;
        tx.vout.emplace_back(COIN_VALUE - 200'000, legacy);
        const MempoolAcceptResult result{f.Accept(MakeTransactionRef(tx))};
        if (witness_sigops == 4) {
            ExpectAccepted(result);
        } else {
            ExpectRejected(result, TxValidationResult::TX_NONSTANDARD, "bad-txns-too-many-sigops", "16001");
        }
    }
}

// ---- Fee floors ----

TEST(MempoolAcceptTest, FeeFloorsJudgeTheModifiedFee)
{
    kernel::MemPoolOptions opts;
    opts.min_relay_feerate = CFeeRate{10'000}; // 10 zlettins per vbyte
    AcceptChain f{opts};
    const CTransactionRef cheap{MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 500}))};
    const MempoolAcceptResult below_relay{f.Accept(cheap)};
    ExpectFeeRejected(below_relay, *cheap, "min relay fee not met");
    // A fee rejection leaves m_virtual_size empty, so the size is read out of the effective rate,
    // which keeps the fee and the size it was built from.
    const int32_t vsize{below_relay.m_effective_rate->Size()};
    EXPECT_EQ(below_relay.m_effective_rate, (CFeeRate{500, vsize}));
    EXPECT_EQ(below_relay.m_validation_state.GetDebugMessage(), tinyformat::FormatToString("%d < %d", 500, CFeeRate{10'000}.GetFee(vsize)));

    // A prioritisation delta lifts the modified fee over the floor; the result shows the fee paid.
    f.pool->PrioritiseTransaction(cheap->GetHash(), 10'000);
    const MempoolAcceptResult prioritised{f.Accept(cheap)};
    ExpectAccepted(prioritised);
    EXPECT_EQ(prioritised.m_base_fee, 500);
    EXPECT_EQ(prioritised.m_effective_rate, (CFeeRate{10'500, vsize}));

    // The rolling minimum comes first.
    {
        std::lock_guard lock{f.pool->m_pool_mutex};
        // The rolling minimum is pool state guarded by m_pool_mutex, hence the lock. At 100 per
        // vbyte, the fee of 5000 offered next covers only 50 vbytes, less than any such spend
        // takes.
        f.pool->RaiseRollingFee(CFeeRate{100'000});
    }
    const CTransactionRef second{MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 5000}))};
    const MempoolAcceptResult below_pool{f.Accept(second)};
    ExpectFeeRejected(below_pool, *second, "mempool min fee not met");
    // The floor is read back from the pool and not computed from the 100,000 set above, so the
    // expected text follows whatever rate the pool itself reports for its size limit.
    const CAmount floor{f.pool->GetMinFee(opts.max_size_bytes).GetFee(below_pool.m_effective_rate->Size())};
    EXPECT_EQ(below_pool.m_validation_state.GetDebugMessage(), tinyformat::FormatToString("%d < %d", 5000, floor));
}

// ---- Replacement ----

TEST(MempoolAcceptTest, ReplacementNeedsNoSignalOnlyMoreFee)
{
    MempoolCategory category;
    LogCapture log;
    AcceptChain f;
    const COutPoint coin{f.AddCoin(COIN_VALUE)};
    CMutableTransaction original{SpendAnyone({coin}, {COIN_VALUE - 1000})};
    original.vin[0].nSequence = CTxIn::SEQUENCE_FINAL; // no opt-in signal
    const CTransactionRef original_ref{MakeTransactionRef(original)};
    ExpectAccepted(f.Accept(original_ref));

    // This one pays 1001, a single unit above the original. Paying more in total is not enough:
    // the increase must also cover the newcomer's own size at the incremental relay rate, and 1
    // does not.
    const CTransactionRef same_fee{MakeTransactionRef(SpendAnyone({coin}, {COIN_VALUE - 1001}))};
    ExpectFeeRejected(f.Accept(same_fee), *same_fee, "insufficient fee");
    EXPECT_TRUE(InPool(f, original_ref));

    const CTransactionRef better{MakeTransactionRef(SpendAnyone({coin}, {COIN_VALUE - 5000}))};
    const MempoolAcceptResult replaced{f.Accept(better)};
    ExpectAccepted(replaced);
    ASSERT_EQ(replaced.m_replaced_txs.size(), 1u);
    EXPECT_EQ(replaced.m_replaced_txs.front()->GetHash(), original_ref->GetHash());
    EXPECT_FALSE(InPool(f, original_ref));
    // Both sizes in the expected line come from the new transaction. The original has the same
    // shape, one input, one output and the same kind of witness, and differs only in amount and
    // sequence, which is also why the summary reports 0 delta bytes.
    EXPECT_EQ(log.Count(tinyformat::FormatToString("replacing mempool tx %s (wtxid=%s, fees=1000, vsize=%d). New tx %s (wtxid=%s, fees=5000, vsize=%d)",
                                           original_ref->GetHash().ToString(), original_ref->GetWitnessHash().ToString(),
                                           *replaced.m_virtual_size, better->GetHash().ToString(), better->GetWitnessHash().ToString(),
                                           *replaced.m_virtual_size)),
              1u);
    EXPECT_EQ(log.Count("replaced 1 mempool transactions with 1 new transaction for 4000 additional fees, 0 delta bytes"), 1u);

    // Events wait in a queue until delivered, so the recorder must not be read before this call.
    // Only the last two entries are compared, since earlier ones come from the original's own
    // acceptance.
    f.Deliver();
    const std::vector<std::string> expected_order{"replaced " + original_ref->GetHash().ToString(), "added " + better->GetHash().ToString()};
    ASSERT_GE(f.recorder.order.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(f.recorder.order.end() - 2, f.recorder.order.end()), expected_order);
}

TEST(MempoolAcceptTest, ReplacementRefusals)
{
    {
        SCOPED_TRACE("conflicts in 101 clusters");
        AcceptChain f;
        std::vector<COutPoint> coins;
        // Each transaction spends its own confirmed coin, so none are linked and each forms a
        // cluster by itself. The limit is 100 clusters, and the spend of all 101 coins is one over
        // it.
        for (int i = 0; i < 101; ++i) {
            coins.push_back(f.AddCoin(COIN_VALUE));
            ExpectAccepted(f.Accept(MakeTransactionRef(SpendAnyone({coins.back()}, {COIN_VALUE - 1000}))));
        }
        // The inputs add up to 101,000,000 and the output to 50,000,000, so the fee of 51,000,000
        // cannot be what fails.
        const MempoolAcceptResult result{f.Accept(MakeTransactionRef(SpendAnyone(coins, {50 * COIN_VALUE})))};
        EXPECT_EQ(result.m_validation_state.GetResult(), TxValidationResult::TX_MEMPOOL_RULE);
        EXPECT_EQ(result.m_validation_state.GetRejectReason(), "too many potential replacements");
        EXPECT_EQ(f.pool->size(), 101u);
    }
    {
        SCOPED_TRACE("worse diagram");
        AcceptChain f;
        const COutPoint coin{f.AddCoin(COIN_VALUE)};
        ExpectAccepted(f.Accept(MakeTransactionRef(SpendAnyone({coin}, {COIN_VALUE - 1000}))));
        // More fee in all, but spread over twenty times the size: the diagram gets worse at the start.
        const CTransactionRef wide{MakeTransactionRef(SpendAnyone({coin}, std::vector<CAmount>(60, (COIN_VALUE - 1400) / 60)))};
        ExpectFeeRejected(f.Accept(wide), *wide, "replacement-failed");
    }
    {
        SCOPED_TRACE("spends the transaction it conflicts with");
        AcceptChain f;
        const COutPoint coin{f.AddCoin(COIN_VALUE)};
        const CTransactionRef parent{MakeTransactionRef(SpendAnyone({coin}, {COIN_VALUE / 2, COIN_VALUE / 2 - 1000}))};
        ExpectAccepted(f.Accept(parent));
        // The first input conflicts with the parent and the second needs the parent's output.
        // Accepting it would evict the transaction it depends on, so no fee can help, and the code
        // is a consensus one.
        const CTransactionRef both{MakeTransactionRef(SpendAnyone({coin, COutPoint{parent->GetHash(), 0}}, {COIN_VALUE / 2}))};
        ExpectRejected(f.Accept(both), TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx",
                       tinyformat::FormatToString("%s spends conflicting transaction %s", both->GetHash().ToString(), parent->GetHash().ToString()));
        EXPECT_TRUE(InPool(f, parent));
    }
}

/** A second child of a TRUC parent conflicts with the first one: the sibling. */
TEST(MempoolAcceptTest, TrucSiblingIsEvictedLikeAConflict)
{
    AcceptChain f;
    const auto truc{[](CMutableTransaction tx) {
        tx.version = TRUC_TX_VERSION;
        return MakeTransactionRef(tx);
    }};
    // The two outputs are worth 500,000 and 499,000. The children spend different outputs and so
    // share no input, and they clash only because the TRUC rules allow a parent one unconfirmed
    // child.
    const CTransactionRef parent{truc(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE / 2, COIN_VALUE / 2 - 1000}))};
    const CTransactionRef first{truc(SpendAnyone({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE / 2 - 1000}))};
    ExpectAccepted(f.Accept(parent));
    ExpectAccepted(f.Accept(first));

    // From 499,000 to 498,500 is a fee of 500, below the 1000 that the first child pays. The
    // better one further down leaves 494,000 and pays 5,000. The suffix in the reason tells such a
    // refusal from one over a direct conflict.
    const CTransactionRef cheaper{truc(SpendAnyone({COutPoint{parent->GetHash(), 1}}, {COIN_VALUE / 2 - 1500}))};
    ExpectFeeRejected(f.Accept(cheaper), *cheaper, "insufficient fee (including sibling eviction)");
    EXPECT_TRUE(InPool(f, first));

    const CTransactionRef better{truc(SpendAnyone({COutPoint{parent->GetHash(), 1}}, {COIN_VALUE / 2 - 6000}))};
    const MempoolAcceptResult evicted{f.Accept(better)};
    ExpectAccepted(evicted);
    ASSERT_EQ(evicted.m_replaced_txs.size(), 1u);
    EXPECT_EQ(evicted.m_replaced_txs.front()->GetHash(), first->GetHash());
    EXPECT_FALSE(InPool(f, first));
}

TEST(MempoolAcceptTest, ClusterOverTheLimitIsRefused)
{
    kernel::MemPoolOptions opts;
    // The first two transactions form a chain that fills the cluster exactly, and the third would
    // make it three. Each pays 1000, so fees play no part.
    opts.limits.cluster_count = 2;
    AcceptChain f{opts};
    const CTransactionRef a{MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000}))};
    const CTransactionRef b{MakeTransactionRef(SpendAnyone({COutPoint{a->GetHash(), 0}}, {COIN_VALUE - 2000}))};
    ExpectAccepted(f.Accept(a));
    ExpectAccepted(f.Accept(b));
    ExpectRejected(f.Accept(MakeTransactionRef(SpendAnyone({COutPoint{b->GetHash(), 0}}, {COIN_VALUE - 3000}))),
                   TxValidationResult::TX_MEMPOOL_RULE, "too-large-cluster");
}

// ---- Script checks ----

TEST(MempoolAcceptTest, StrippedWitnessAndScriptCacheForBlockConnection)
{
    AcceptChain f;
    const RawSigner signer;
    const CScript p2wpkh{PayToWitnessKeyHash(signer.PubKey())};
    const COutPoint coin{f.AddCoin(COIN_VALUE, p2wpkh)};
    const CMutableTransaction signed_tx{TestChain::SpendP2wpkh(signer, {coin}, COIN_VALUE, {CTxOut{COIN_VALUE - 1000, p2wpkh}})};

    // The stripped copy has the same txid as the signed one and must be tried first. Once the
    // signed one is in the pool, this copy would be refused for its matching txid before any
    // script ran.
    CMutableTransaction stripped{signed_tx};
    stripped.vin[0].scriptWitness.SetNull();
    const MempoolAcceptResult no_witness{f.Accept(MakeTransactionRef(stripped))};
    EXPECT_EQ(no_witness.m_validation_state.GetResult(), TxValidationResult::TX_WITNESS_REMOVED);
    // rfind with position 0 tests for a prefix. The script error in the parentheses is left open.
    EXPECT_EQ(no_witness.m_validation_state.GetRejectReason().rfind("mempool-script-verify-flag-failed (", 0), 0u)
        << no_witness.m_validation_state.GetRejectReason();

    const CTransactionRef tx{MakeTransactionRef(signed_tx)};
    ExpectAccepted(f.Accept(tx));

    // Block connection asks the script cache under the tip's flags: a hit queues no check at all.
    ChainstateManager& chainman{f.chain.chainman()};
    {
        std::lock_guard lock{cs_main};
        const script_verify_flags flags{GetBlockScriptFlags(*f.Tip(), chainman)};
        // Given a vector, CheckInputScripts queues its checks there instead of running them, so
        // the count shows whether the cache answered: 0 for a hit, 1 for this single input
        // otherwise. The flags are part of the cache key, so an entry stored under one set does
        // not serve another.
        const auto queued_checks{[&](const CTransaction& checked, script_verify_flags with) {
            std::vector<CScriptCheck> checks;
            TxValidationState state;
            PrecomputedTransactionData data;
            EXPECT_TRUE(CheckInputScripts(checked, state, f.CoinsTip(), with, true, true, data, chainman.m_validation_cache, &checks));
            return checks.size();
        }};
        EXPECT_EQ(queued_checks(*tx, flags), 0u);
        EXPECT_EQ(queued_checks(*tx, flags & ~SCRIPT_VERIFY_WITNESS), 1u); // other flags: not cached
    }

    const CBlock block{f.chain.MakeBlock(f.Tip(), {signed_tx})};
    CBlockIndex* const entry{f.chain.IndexHeader(block)};
    f.chain.StoreBlock(block, *entry);
    std::lock_guard lock{cs_main};
    // The block is connected on a view layered over the coins tip and with fJustCheck set, so the
    // view takes the coin changes and the chain's tip stays where it is.
    CCoinsViewCache view{&f.CoinsTip()};
    BlockValidationState state;
    EXPECT_TRUE(f.chainstate().ConnectBlock(block, state, entry, view, /*fJustCheck=*/true)) << state.ToString();
}

// ---- Test mode and the coins tip ----

TEST(MempoolAcceptTest, TestModeChangesNothingButTheCoinsItCached)
{
    AcceptChain f;
    const COutPoint coin{f.AddCoin(COIN_VALUE)};
    // Writes the coin to the database and empties it from the cache. Without this, finding it
    // cached at the end would not show that the test acceptance had fetched it.
    f.FlushCoins();
    {
        std::lock_guard lock{cs_main};
        ASSERT_FALSE(f.CoinsTip().HasCachedCoin(coin));
    }
    const CTransactionRef tx{MakeTransactionRef(SpendAnyone({coin}, {COIN_VALUE - 1000}))};
    // Both counters are taken before the call. An unchanged sequence and callback count show that
    // test mode neither entered the pool nor queued an event, though it reports size, fee and rate
    // like a real acceptance.
    const uint64_t sequence{f.pool->CurrentSequence()};
    const size_t pending{f.signals.PendingCallbackCount()};

    const MempoolAcceptResult result{f.Accept(tx, /*test_accept=*/true)};
    ExpectAccepted(result);
    EXPECT_TRUE(result.m_virtual_size.has_value());
    EXPECT_EQ(result.m_base_fee, 1000);
    EXPECT_TRUE(result.m_effective_rate.has_value());
    EXPECT_EQ(f.pool->size(), 0u);
    EXPECT_EQ(f.pool->CurrentSequence(), sequence);
    EXPECT_EQ(f.signals.PendingCallbackCount(), pending);
    std::lock_guard lock{cs_main};
    EXPECT_TRUE(f.CoinsTip().HasCachedCoin(coin));
}

TEST(MempoolAcceptTest, RejectionDropsTheCoinsItPulledInAndEveryCallFlushes)
{
    AcceptChain f;
    // This coin is flushed and so lives in the database alone, while the next one is added after
    // the flush and lives in the cache alone. A refused call drops only what it fetched itself, so
    // the first must vanish again and the second must stay.
    const COutPoint stored{f.AddCoin(COIN_VALUE)};
    f.FlushCoins();
    const COutPoint dirty{f.AddCoin(COIN_VALUE)};
    // Outputs above the inputs: refused after both coins were fetched.
    const CTransactionRef tx{MakeTransactionRef(SpendAnyone({stored, dirty}, {3 * COIN_VALUE}))};
    std::lock_guard lock{cs_main};
    // Puts the next periodic write in the past, so it is due as soon as a call asks for it. The
    // refused submissions are the only calls that follow, so the write seen at the end came from
    // them.
    f.chainstate().m_next_write_time = NodeClock::time_point::min();
    for (const bool test_accept : {false, true}) {
        const MempoolAcceptResult result{f.Accept(tx, test_accept)};
        EXPECT_EQ(result.m_validation_state.GetRejectReason(), "bad-txns-in-belowout");
        EXPECT_FALSE(f.CoinsTip().HasCachedCoin(stored));
        // A dirty coin is the only copy there is.
        EXPECT_TRUE(f.CoinsTip().HasCachedCoin(dirty));
    }
    // The periodic write was due: the coins database now holds the dirty coin.
    EXPECT_EQ(f.chainstate().CoinsDB().GetBestBlock(), f.Tip()->GetBlockHash());
    EXPECT_TRUE(f.chainstate().CoinsDB().GetCoin(dirty).has_value());
}

// ---- Trimming and expiry ----

TEST(MempoolAcceptTest, TrimmedAtOnceIsMempoolFullAndReplacementsStayDone)
{
    kernel::MemPoolOptions opts;
    opts.max_size_bytes = 1000; // less than one entry
    AcceptChain f{opts};
    const COutPoint coin{f.AddCoin(COIN_VALUE)};
    const CTransactionRef original{MakeTransactionRef(SpendAnyone({coin}, {COIN_VALUE - 1000}))};
    // The pool is smaller than one entry, so the original only stays because its limits are
    // bypassed. The replacement comes without that, evicts the original and is then trimmed
    // itself. It pays 5000 against 1000, so the replacement rules are met and the refusal is due
    // to size alone.
    ExpectAccepted(f.Accept(original, false, /*bypass_limits=*/true));
    ASSERT_TRUE(InPool(f, original));

    const CTransactionRef replacement{MakeTransactionRef(SpendAnyone({coin}, {COIN_VALUE - 5000}))};
    const MempoolAcceptResult result{f.Accept(replacement)};
    ExpectFeeRejected(result, *replacement, "mempool full");
    EXPECT_EQ(result.m_validation_state.GetDebugMessage(), "");
    EXPECT_FALSE(InPool(f, original));
    EXPECT_FALSE(InPool(f, replacement));
}

TEST(MempoolAcceptTest, OldEntriesExpireOnTheNextAcceptance)
{
    MempoolCategory category;
    LogCapture log;
    kernel::MemPoolOptions opts;
    opts.expiry = 60;
    AcceptChain f{opts};
    const CTransactionRef old{MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000}))};
    // The entry time is set 61 seconds back, one past the expiry of 60. Bypassing the limits also
    // skips expiry, without which the old entry would be removed by its own acceptance. The next
    // ordinary acceptance then removes it.
    ExpectAccepted(f.Accept(old, false, /*bypass_limits=*/true, GetTimeSeconds() - 61));
    EXPECT_TRUE(InPool(f, old));
    ExpectAccepted(f.Accept(MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000}))));
    EXPECT_FALSE(InPool(f, old));
    EXPECT_EQ(log.Count("Expired 1 transactions from the memory pool"), 1u);
}

// ---- The added event ----

TEST(MempoolAcceptTest, AddedEventCarriesFeeSizeHeightFlagsAndSequence)
{
    AcceptChain f;
    // The clock is set shortly after the tip's time and before UpdateIBDStatus, which judges the
    // tip by its age. In the opposite order the node could stay in initial download, and the
    // events would not report a current chain.
    const MockTimeScope time{std::chrono::seconds{int64_t{f.Tip()->nTime} + 60}};
    {
        std::lock_guard lock{cs_main};
        f.chain.chainman().UpdateIBDStatus();
    }
    const CTransactionRef parent{MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000}))};
    const CTransactionRef child{MakeTransactionRef(SpendAnyone({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 3000}))};
    const CTransactionRef bypassed{MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE}))};
    const uint64_t first{f.pool->CurrentSequence()};
    ExpectAccepted(f.Accept(parent));
    ExpectAccepted(f.Accept(child));
    ExpectAccepted(f.Accept(bypassed, false, /*bypass_limits=*/true));
    // Each acceptance takes one sequence number, so the events carry first, first + 1 and first +
    // 2. The loop relies on the recorder keeping them in that order.
    EXPECT_EQ(f.pool->CurrentSequence(), first + 3);
    f.Deliver();
    ASSERT_EQ(f.recorder.added.size(), 3u);
    struct Expected {
        CAmount fee;
        bool bypassed, in_package, current, no_parents;
    };
    // The rows are parent, child and bypassed. The child pays 999,000 - 997,000 = 2000 and is the
    // only one with a parent in the pool. The last returns its whole input, so it pays 0 and needs
    // the bypass.
    const Expected expected[]{{1000, false, false, true, true}, {2000, false, false, true, false}, {0, true, false, true, true}};
    for (size_t i = 0; i < 3; ++i) {
        const NewMempoolTransactionInfo& info{f.recorder.added[i].info};
        EXPECT_EQ(f.recorder.added[i].sequence, first + i);
        EXPECT_EQ(info.m_fee, expected[i].fee);
        EXPECT_EQ(info.m_virtual_transaction_size, f.pool->GetEntry(info.m_tx->GetHash())->GetTxSize());
        EXPECT_EQ(info.txHeight, static_cast<uint32_t>(f.Tip()->nHeight));
        EXPECT_EQ(info.m_mempool_limit_bypassed, expected[i].bypassed);
        EXPECT_EQ(info.m_submitted_in_package, expected[i].in_package);
        EXPECT_EQ(info.m_chainstate_is_current, expected[i].current);
        EXPECT_EQ(info.m_has_no_mempool_parents, expected[i].no_parents);
    }
}

TEST(MempoolAcceptTest, TipIsCurrentForFeeEstimatesOnlyWhenRecentAndCaughtUp)
{
    AcceptChain f;
    const int64_t tip_time{int64_t{f.Tip()->nTime}};
    MockTimeScope time{std::chrono::seconds{tip_time}};
    const auto current{[&] {
        std::lock_guard lock{cs_main};
        return IsTipCurrentForFeeEstimates(f.chainstate());
    }};
    // The tip is as fresh as it can be here, so this failure is due to the initial download flag
    // alone. The same clock gives true once the flag is updated.
    EXPECT_FALSE(current()); // still in initial download
    {
        std::lock_guard lock{cs_main};
        f.chain.chainman().UpdateIBDStatus();
    }
    EXPECT_TRUE(current());
    // The age limit is inclusive: a tip exactly MAX_FEE_ESTIMATION_TIP_AGE seconds old still
    // counts, and one second more does not.
    time.Set(std::chrono::seconds{tip_time + MAX_FEE_ESTIMATION_TIP_AGE});
    EXPECT_TRUE(current());
    time.Set(std::chrono::seconds{tip_time + MAX_FEE_ESTIMATION_TIP_AGE + 1});
    EXPECT_FALSE(current());

    // The clock goes back first, so that age no longer decides and only the distance to the best
    // header is tested. Two blocks behind is too far, one is still accepted.
    time.Set(std::chrono::seconds{tip_time});
    const std::vector<CBlock> ahead{f.chain.Extend(f.Tip(), 2)};
    ASSERT_EQ(f.chain.chainman().m_best_header->nHeight, f.Tip()->nHeight + 2);
    EXPECT_FALSE(current());
    {
        std::lock_guard lock{cs_main};
        // Moves the active tip by hand to the first new block without connecting it, so the coins
        // are not updated. That is enough here, as only the distance to the best header matters.
        f.chainstate().m_chain.SetTipIndex(f.chain.Lookup(ahead[0].GetHash()));
    }
    EXPECT_TRUE(current());
}

// ---- Entry through the manager ----

TEST(MempoolAcceptTest, ProcessTransactionWithoutPoolTouchesNothing)
{
    TestChain chain;
    std::lock_guard lock{cs_main};
    Chainstate& chainstate{chain.chainstate()};
    const CBlockIndex* const tip{chainstate.m_chain.Tip()};
    const unsigned cached{chainstate.CoinsTip().CachedEntryCount()};
    // The input names no existing coin, so getting no-mempool instead of a missing-input reason
    // shows that the absent pool is noticed before any coin is looked up. The unchanged tip and
    // cache count confirm it.
    const MempoolAcceptResult result{
        chain.chainman().ProcessTransaction(MakeTransactionRef(SpendAnyone({COutPoint{Txid::FromUint256(TaggedHash(9)), 0}}, {1000})))};
    ExpectRejected(result, TxValidationResult::TX_NO_MEMPOOL, "no-mempool");
    EXPECT_EQ(chainstate.m_chain.Tip(), tip);
    EXPECT_EQ(chainstate.CoinsTip().CachedEntryCount(), cached);
}

TEST(MempoolAcceptTest, ProcessTransactionRunsThePoolCheck)
{
    kernel::MemPoolOptions opts;
    opts.check_ratio = 1; // every call; an inconsistent pool would stop the program
    AcceptChain f{opts};
    const CTransactionRef tx{MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000}))};
    std::lock_guard lock{cs_main};
    // The test-mode call runs first, while the pool is empty. The real one then adds the entry, so
    // the consistency check runs both with and without content.
    ExpectAccepted(f.chain.chainman().ProcessTransaction(tx, /*test_accept=*/true));
    EXPECT_EQ(f.pool->size(), 0u);
    ExpectAccepted(f.chain.chainman().ProcessTransaction(tx));
    EXPECT_TRUE(InPool(f, tx));
}

TEST(MempoolAcceptDeathTest, EntriesWithoutCsMainStop)
{
#ifdef NDEBUG
    GTEST_SKIP() << "AssertLockHeld is compiled out in builds with NDEBUG";
#else
    // In this style the child process runs the test program again up to the death statement
    // instead of continuing from a bare fork, which matters if other threads exist. The setup
    // below is therefore repeated for each expected death.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AcceptChain f;
    const CTransactionRef tx{MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000}))};
    // The expected deaths depend on the lock being free, so this must hold before them, and the
    // guards that take it must come after.
    ASSERT_FALSE(cs_main.IsHeldByCurrentThread());
    EXPECT_DEATH(f.chain.chainman().ProcessTransaction(tx), "cs_main held");
    EXPECT_DEATH(AcceptToMemoryPool(f.chain.chainstate(), tx, GetTimeSeconds(), /*bypass_limits=*/false, /*test_accept=*/true),
                 "cs_main held");
    // Held, also recursively, the same calls run.
    std::lock_guard lock{cs_main};
    std::lock_guard again{cs_main};
    ExpectAccepted(f.chain.chainman().ProcessTransaction(tx, /*test_accept=*/true));
#endif
}

/** The re-acceptance of a reorganisation bypasses the limits: below the fee floor it still enters. */
TEST(MempoolAcceptTest, BypassedLimitsAdmitBelowTheFeeFloor)
{
    kernel::MemPoolOptions opts;
    opts.min_relay_feerate = CFeeRate{10'000};
    AcceptChain f{opts};
    const CTransactionRef cheap{MakeTransactionRef(SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 10}))};
    // The refusal leaves nothing behind, so the same transaction can be offered again with the
    // limits bypassed. It pays 10, which covers a single vbyte at this floor.
    ExpectFeeRejected(f.Accept(cheap), *cheap, "min relay fee not met");
    ExpectAccepted(f.Accept(cheap, false, /*bypass_limits=*/true));
    EXPECT_TRUE(InPool(f, cheap));
}

// ---- The network's per-transaction block rules ----

struct NetworkRuleCase {
    const char* name;
    CScript script;
    bool refused;
};

TEST(MempoolAcceptTest, PrematureZlt3PayloadNeverEntersThePool)
{
    // Only a payload whose first push starts with zlt3 is refused. The other rows are near misses:
    // the same payload behind another push, and other tags with the same length and flag byte.
    // They keep the rule from growing wider than intended.
    const std::vector<NetworkRuleCase> cases{
        {"zlt3", NullData(TaggedPayload("zlt3", 47)), true},
        {"zlt3 after a second push", CScript() << OP_RETURN << std::vector<unsigned char>{0x01} << TaggedPayload("zlt3", 47), false},
        {"zlt1", NullData(TaggedPayload("zlt1", 47)), false},
        {"zlt2", NullData(TaggedPayload("zlt2", 47)), false},
        {"iso1", NullData(TaggedPayload("iso1", 47)), false},
    };
    // One way for a transaction to reach the pool. The rule must hold in all of them, including
    // those that relax policy or skip the limits. With offered_by_reorg the transaction goes
    // through the reorganisation code, which returns no result, so the pool and the coins cache
    // are examined instead.
    struct Mode {
        const char* name;
        bool require_standard, test_accept, bypass_limits, offered_by_reorg;
    };
    const Mode modes[]{{"default", true, false, false, false},
                       {"non-standard allowed", false, false, false, false},
                       {"test mode", true, true, false, false},
                       {"re-added after a reorganisation", true, false, true, false},
                       {"offered back by a reorganisation", true, false, true, true}};
    for (const Mode& mode : modes) {
        for (const NetworkRuleCase& c : cases) {
            SCOPED_TRACE(std::string{mode.name} + ": " + c.name);
            kernel::MemPoolOptions opts;
            opts.require_standard = mode.require_standard;
            AcceptChain f{opts};
            const COutPoint coin{f.AddCoin(COIN_VALUE)};
            // Takes the coin out of the cache, so the later checks can show that a refused
            // transaction does not leave it there.
            f.FlushCoins();
            CMutableTransaction tx{SpendAnyone({coin}, {COIN_VALUE - 1000})};
            tx.vout.emplace_back(0, c.script);
            const CTransactionRef ref{MakeTransactionRef(tx)};
            if (mode.offered_by_reorg) {
                // The limit is far above the size of one small transaction, so it cannot be
                // dropped from this holding area before it is offered back.
                DisconnectedBlockTransactions disconnected{20'000'000};
                disconnected.AddFromBlock({ref});
                std::lock_guard lock{cs_main};
                f.chainstate().MaybeUpdateMempoolForReorg(disconnected, /*fAddToMempool=*/true);
                EXPECT_EQ(InPool(f, ref), !c.refused);
                if (c.refused) {
                    EXPECT_FALSE(f.CoinsTip().HasCachedCoin(coin));
                }
                continue;
            }
            const MempoolAcceptResult result{f.Accept(ref, mode.test_accept, mode.bypass_limits)};
            if (c.refused) {
                // The code is the one used for non-standard transactions, yet the result is the
                // same with require_standard off. The rule does not depend on that option, or on
                // the bypass.
                ExpectRejected(result, TxValidationResult::TX_NONSTANDARD, "ipfs-commit-v3-premature");
                EXPECT_EQ(f.pool->size(), 0u);
                std::lock_guard lock{cs_main};
                EXPECT_FALSE(f.CoinsTip().HasCachedCoin(coin));
            } else {
                ExpectAccepted(result);
            }
        }
    }
}

} // namespace
