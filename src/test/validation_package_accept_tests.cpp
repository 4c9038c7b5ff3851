// Package acceptance: the shape rules, members already in the pool, child-pays-for-parent, the
// individual-first gate, joint failures, the client's fee-rate ceiling, trimming, package
// replacement, test acceptance, a consensus failure after the policy pass and the network's rules.
#include <consensus/validation.h>
#include <logging.h>
#include <policy/feerate.h>
#include <policy/packages.h>
#include <policy/truc.h>
#include <policy/virtual_size.h>
#include <script/script.h>
#include <test/util/log_capture.h>
#include <test/util/mempool_accept.h>
#include <tinyformat.h>
#include <validation_package_accept.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace mempool_test;

namespace {

// Runs packages through ProcessNewPackage against a test chain and its pool, then checks the
// package verdict, the per-transaction results and what stayed in the pool. A test adds coins to
// an AcceptChain, builds transactions with Spend or CpfpPair and hands them to Submit;
// ExpectPackageState reads the overall state, and ResultOf with ExpectRejected read the single
// results. A fee is never given directly: it is inputs minus outputs, so a transaction turning a
// coin of COIN_VALUE into COIN_VALUE - 1000 pays 1000. Many tests make the parent pay nothing,
// because that fee failure alone is what sends the package on to joint evaluation.
constexpr CAmount COIN_VALUE{1'000'000};
using ResultType = MempoolAcceptResult::ResultType;

// Takes cs_main for the length of the call. Tests that also need the lock to inspect the coins or
// the pool take it after their last Submit.
PackageMempoolAcceptResult Submit(AcceptChain& f, const Package& package, bool test_accept = false,
                                  const std::optional<CFeeRate>& max_feerate = std::nullopt)
{
    std::lock_guard lock{cs_main};
    return ProcessNewPackage(f.chainstate(), *f.pool, package, test_accept, max_feerate);
}

// The default debug text is compared too, so a caller that leaves it out asserts that the debug
// message is empty, not that it doesn't matter.
void ExpectPackageState(const PackageMempoolAcceptResult& result, PackageValidationResult code, const std::string& reason,
                        const std::string& debug = "")
{
    EXPECT_EQ(result.m_package_state.GetResult(), code) << result.m_package_state.ToString();
    EXPECT_EQ(result.m_package_state.GetRejectReason(), reason);
    EXPECT_EQ(result.m_package_state.GetDebugMessage(), debug);
}

// Looks up by witness hash, as the result map is keyed, so two transactions with one txid but
// different witnesses have separate entries. The reference points into the result passed in, which
// must therefore be held in a variable while the reference is used.
const MempoolAcceptResult& ResultOf(const PackageMempoolAcceptResult& result, const CTransactionRef& tx)
{
    const auto it{result.m_tx_results.find(tx->GetWitnessHash())};
    if (it == result.m_tx_results.end()) {
        ADD_FAILURE() << "no result for " << tx->GetHash().ToString();
        // A static object gives the reference something to point to after the lookup failed.
        // ADD_FAILURE marks the test failed without stopping it, so the caller goes on to read
        // this empty rejection.
        static const MempoolAcceptResult none{MempoolAcceptResult::Rejected({})};
        return none;
    }
    return it->second;
}

void ExpectRejected(const MempoolAcceptResult& result, TxValidationResult code, const std::string& reason)
{
    EXPECT_EQ(result.m_result_type, ResultType::REJECTED) << reason;
    EXPECT_EQ(result.m_validation_state.GetResult(), code) << result.m_validation_state.ToString();
    EXPECT_EQ(result.m_validation_state.GetRejectReason(), reason);
}

// Asks by txid, so a pool transaction with the same txid and another witness would also count as
// present.
bool InPool(AcceptChain& f, const CTransactionRef& tx) { return f.pool->exists(tx->GetHash()); }

// The sigop cost is passed as 0, so this is the size by weight alone. It equals the size the pool
// reports as long as signature operations don't raise that one.
int64_t VSize(const CTransactionRef& tx) { return TransactionVirtualSize(*tx, 0, g_bytes_per_sigop); }

// The version is set on the mutable form, before MakeTransactionRef, because the version is part
// of the data the txid is computed from.
CTransactionRef Spend(const std::vector<COutPoint>& inputs, const std::vector<CAmount>& values, int32_t version = 2)
{
    CMutableTransaction tx{SpendAnyone(inputs, values)};
    tx.version = version;
    return MakeTransactionRef(tx);
}

/** A parent paying parent_fee (nothing by default) and a child paying child_fee. */
struct Pair {
    CTransactionRef parent;
    CTransactionRef child;
    // Parent before child is the order the package rules demand; the reverse is refused as not
    // sorted.
    Package package() const { return {parent, child}; }
};

// The child's output is derived from the full coin and not from the parent's output, so child_fee
// is what the two pay together. With parent_fee 0 the child pays it all; with parent_fee 1000 and
// child_fee 5000 the child itself adds 4000.
Pair CpfpPair(AcceptChain& f, CAmount child_fee, int32_t version = 2, CAmount parent_fee = 0)
{
    Pair pair;
    pair.parent = Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - parent_fee}, version);
    pair.child = Spend({COutPoint{pair.parent->GetHash(), 0}}, {COIN_VALUE - child_fee}, version);
    return pair;
}

// ---- Shape ----

struct ShapeCase {
    const char* name;
    // Builds the package on the chain it will be submitted to, since the coins it spends must
    // exist there.
    std::function<Package(AcceptChain&)> make;
    std::string reason;
    // False for the rule that binds real submission only; test acceptance then has to pass the
    // same package.
    bool also_when_testing;
};

// An empty result map shows that these rules are decided before any single transaction is
// evaluated. Where a package breaks two rules, the expected reason also pins down which one is
// reported.
TEST(ProcessNewPackageTest, ShapeFailuresComeWithoutTransactionResults)
{
    const std::vector<ShapeCase> cases{
        {"26 transactions",
         [](AcceptChain& f) {
             Package package;
             // Every member has its own coin and pays 1000, so nothing is wrong with them singly.
             // They are also unrelated to each other, yet the count is what gets reported.
             for (int i = 0; i < 26; ++i) package.push_back(Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000}));
             return package;
         },
         "package-too-many-transactions", true},
        {"over the weight limit",
         [](AcceptChain& f) {
             Package package;
             for (int i = 0; i < 2; ++i) {
                 CMutableTransaction tx{SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
                 // Output bytes weigh four units each, so this filler alone takes a transaction
                 // past half the limit, and two of them past the whole. For a limit of 400,000 it
                 // would be 50,001 bytes, or 200,004 units each and 400,008 together.
                 const std::vector<unsigned char> filler(MAX_PACKAGE_TOTAL_WEIGHT / 8 + 1, 0x51);
                 tx.vout.emplace_back(0, CScript(filler.data(), filler.data() + filler.size()));
                 package.push_back(MakeTransactionRef(tx));
             }
             return package;
         },
         "package-too-large", true},
        {"one transaction twice",
         [](AcceptChain& f) {
             // The repeated transaction also spends its coin twice, so this case fixes that
             // duplicates are reported ahead of conflicts.
             const CTransactionRef tx{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
             return Package{tx, tx};
         },
         "package-contains-duplicates", true},
        {"child first",
         [](AcceptChain& f) {
             const Pair pair{CpfpPair(f, 2000)};
             return Package{pair.child, pair.parent};
         },
         "package-not-sorted", true},
        {"two members spending one outpoint",
         [](AcceptChain& f) {
             const COutPoint coin{f.AddCoin(COIN_VALUE)};
             // The different output values give the two different txids; with equal ones this
             // would be the duplicate case.
             return Package{Spend({coin}, {COIN_VALUE - 1000}), Spend({coin}, {COIN_VALUE - 2000})};
         },
         "conflict-in-package", true},
        {"second does not spend the first",
         [](AcceptChain& f) {
             // Two sound but unrelated transactions. Each pays its own way, so test acceptance has
             // no reason to refuse either.
             return Package{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000}), Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
         },
         "package-not-child-with-parents", false},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new chain for each case keeps coins and pool entries of one from affecting the next.
        // Within a case the same package is used for both runs, which works because the first
        // leaves the pool empty.
        AcceptChain f;
        const Package package{c.make(f)};
        const PackageMempoolAcceptResult submitted{Submit(f, package)};
        ExpectPackageState(submitted, PackageValidationResult::PACKAGE_POLICY, c.reason);
        EXPECT_TRUE(submitted.m_tx_results.empty());
        const PackageMempoolAcceptResult tested{Submit(f, package, /*test_accept=*/true)};
        if (c.also_when_testing) {
            ExpectPackageState(tested, PackageValidationResult::PACKAGE_POLICY, c.reason);
            EXPECT_TRUE(tested.m_tx_results.empty());
        } else {
            // Test acceptance takes any well-formed package.
            EXPECT_TRUE(tested.m_package_state.IsValid()) << tested.m_package_state.ToString();
            EXPECT_EQ(tested.m_tx_results.size(), 2u);
        }
        EXPECT_EQ(f.pool->size(), 0u);
    }
}

TEST(ProcessNewPackageDeathTest, EmptyPackageOrNullMemberStops)
{
    // In this style gtest starts the test binary afresh for each death assertion instead of only
    // forking, which is its advice where other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AcceptChain f;
    // The empty pattern matches any error output, so what is asserted is only that the process
    // ends, not with which message.
    EXPECT_DEATH(Submit(f, Package{}), "");
    // The valid first member shows that the null is found at a later position as well. The
    // statement runs in the child process, so the coin is not added to this process's chain.
    EXPECT_DEATH(Submit(f, Package{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000}), nullptr}), "");
}

// ---- Members already in the pool ----

TEST(ProcessNewPackageTest, MembersInThePoolAreReportedNotEvaluated)
{
    AcceptChain f;
    const CTransactionRef parent{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
    // The parent's output holds COIN_VALUE - 1000, so this output leaves the child a fee of 2000,
    // the figure expected below.
    const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 3000})};
    ASSERT_EQ(f.Accept(parent).m_result_type, ResultType::ACCEPTED);
    ASSERT_EQ(f.Accept(child).m_result_type, ResultType::ACCEPTED);
    // Taken after both are in the pool. If submitting them again added or removed anything, the
    // sequence would move on from this value.
    const uint64_t sequence{f.pool->CurrentSequence()};

    const PackageMempoolAcceptResult result{Submit(f, {parent, child})};
    EXPECT_TRUE(result.m_package_state.IsValid()) << result.m_package_state.ToString();
    ASSERT_EQ(result.m_tx_results.size(), 2u);
    for (const auto& [tx, fee] : {std::pair{parent, CAmount{1000}}, std::pair{child, CAmount{2000}}}) {
        const MempoolAcceptResult& entry{ResultOf(result, tx)};
        EXPECT_EQ(entry.m_result_type, ResultType::MEMPOOL_ENTRY);
        EXPECT_EQ(entry.m_virtual_size, VSize(tx));
        EXPECT_EQ(entry.m_base_fee, fee);
    }
    EXPECT_EQ(f.pool->CurrentSequence(), sequence);

    // The same parent with a witness that would fail every check: the pool's copy stands for it.
    CMutableTransaction other_witness{*parent};
    // The witness is not covered by the txid, so the extra 80-byte item changes the wtxid only.
    // Both copies then share a txid, and the outpoint the second child spends is the same for
    // either.
    other_witness.vin[0].scriptWitness.stack.insert(other_witness.vin[0].scriptWitness.stack.begin(), std::vector<unsigned char>(80, 0x01));
    const CTransactionRef malleated{MakeTransactionRef(other_witness)};
    // Spends the output the first child already uses, which makes it a conflict. Inputs of
    // 1,999,000 against outputs of 1,990,000 give a fee of 9000, well above the first child's
    // 2000.
    const CTransactionRef second_child{Spend({COutPoint{parent->GetHash(), 0}, f.AddCoin(COIN_VALUE)}, {2 * COIN_VALUE - 10'000})};
    const PackageMempoolAcceptResult other{Submit(f, {malleated, second_child})};
    const MempoolAcceptResult& witness_result{ResultOf(other, malleated)};
    EXPECT_EQ(witness_result.m_result_type, ResultType::OTHER_WITNESS);
    // The result names the witness hash that is in the pool, so a client can tell which copy was
    // kept.
    EXPECT_EQ(witness_result.m_pool_wtxid, parent->GetWitnessHash());
    // The second child replaces the first on its own.
    EXPECT_EQ(ResultOf(other, second_child).m_result_type, ResultType::ACCEPTED);
    EXPECT_TRUE(other.m_package_state.IsValid()) << other.m_package_state.ToString();
}

// ---- Child pays for parent ----

TEST(ProcessNewPackageTest, ChildPaysForParentBelowTheFeeFloor)
{
    AcceptChain f;
    // The parent pays 0 and the child 5000, so only the two together clear the floor.
    const Pair pair{CpfpPair(f, 5000)};

    // Each alone: the parent for its fee rate, the child for its missing input.
    const PackageMempoolAcceptResult parent_alone{Submit(f, {pair.parent})};
    // A package of one is reported like any other: a general failure on the package, with the
    // reason in the transaction's own result.
    ExpectPackageState(parent_alone, PackageValidationResult::PACKAGE_TX, "transaction failed");
    ExpectRejected(ResultOf(parent_alone, pair.parent), TxValidationResult::TX_RECONSIDERABLE, "min relay fee not met");
    const PackageMempoolAcceptResult child_alone{Submit(f, {pair.child})};
    ExpectRejected(ResultOf(child_alone, pair.child), TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");

    // Read after the two failed attempts and just before the joint one, so it is the number the
    // first added transaction should carry.
    const uint64_t sequence{f.pool->CurrentSequence()};
    const PackageMempoolAcceptResult result{Submit(f, pair.package())};
    EXPECT_TRUE(result.m_package_state.IsValid()) << result.m_package_state.ToString();
    // The rate both members must report: 0 + 5000 over the sum of the two sizes. Base fee and size
    // stay each transaction's own.
    const CFeeRate package_rate{5000, static_cast<int32_t>(VSize(pair.parent) + VSize(pair.child))};
    // The comparison is by order as well as content, so the parent's wtxid has to come first.
    const std::vector<Wtxid> both{pair.parent->GetWitnessHash(), pair.child->GetWitnessHash()};
    for (const auto& [tx, fee] : {std::pair{pair.parent, CAmount{0}}, std::pair{pair.child, CAmount{5000}}}) {
        const MempoolAcceptResult& accepted{ResultOf(result, tx)};
        EXPECT_EQ(accepted.m_result_type, ResultType::ACCEPTED) << accepted.m_validation_state.ToString();
        EXPECT_EQ(accepted.m_effective_rate, package_rate);
        EXPECT_EQ(accepted.m_fee_calc_wtxids, both);
        EXPECT_EQ(accepted.m_base_fee, fee);
        EXPECT_EQ(accepted.m_virtual_size, VSize(tx));
        EXPECT_TRUE(InPool(f, tx));
    }

    // Has to come before the recorder is read, as the checks below work on what it has recorded by
    // then.
    f.Deliver();
    ASSERT_EQ(f.recorder.added.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const EventRecorder::Added& added{f.recorder.added[i]};
        EXPECT_EQ(added.info.m_tx, i == 0 ? pair.parent : pair.child);
        EXPECT_TRUE(added.info.m_submitted_in_package);
        EXPECT_FALSE(added.info.m_mempool_limit_bypassed);
        // The parent is already in the pool when the child is added, so the flag holds for the
        // first event only.
        EXPECT_EQ(added.info.m_has_no_mempool_parents, i == 0);
        // The two additions take consecutive numbers: the parent the value read before submission,
        // the child one more.
        EXPECT_EQ(added.sequence, sequence + i);
    }
    std::lock_guard lock{cs_main};
    // Lets the pool check its own consistency against the coins at the tip. The height is the
    // tip's plus one, as pool transactions are candidates for the next block.
    f.pool->check(f.CoinsTip(), f.Tip()->nHeight + 1);
}

// ---- Individual first ----

TEST(ProcessNewPackageTest, IndividualFailureOtherThanFeeOrInputsStopsTheJointEvaluation)
{
    AcceptChain f;
    // Outputs above the inputs: a consensus failure that no child can mend.
    const CTransactionRef parent{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE + 1})};
    // Would pay 5001 if its parent were valid, so a lack of fee can't be what stops the package.
    const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 5000})};
    const PackageMempoolAcceptResult result{Submit(f, {parent, child})};
    ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "transaction failed");
    ExpectRejected(ResultOf(result, parent), TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout");
    // The child was tried alone as well, and the refused parent never reached the pool to provide
    // its input.
    ExpectRejected(ResultOf(result, child), TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
    EXPECT_EQ(f.pool->size(), 0u);
}

TEST(ProcessNewPackageTest, ParentAcceptedAloneStaysWhenTheChildFails)
{
    AcceptChain f;
    const CTransactionRef parent{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
    // Passes on exactly what it receives, COIN_VALUE - 1000, and so pays nothing.
    const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 1000})};
    const PackageMempoolAcceptResult result{Submit(f, {parent, child})};
    ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "transaction failed");
    const MempoolAcceptResult& parent_result{ResultOf(result, parent)};
    EXPECT_EQ(parent_result.m_result_type, ResultType::ACCEPTED);
    // Judged alone, not at the package rate.
    EXPECT_EQ(parent_result.m_fee_calc_wtxids, std::vector<Wtxid>{parent->GetWitnessHash()});
    // At the package rate this would be 1000 over both sizes, about half as much. The parent
    // passed alone, so it is measured by its own size.
    EXPECT_EQ(parent_result.m_effective_rate, (CFeeRate{1000, static_cast<int32_t>(VSize(parent))}));
    const MempoolAcceptResult& child_result{ResultOf(result, child)};
    ExpectRejected(child_result, TxValidationResult::TX_RECONSIDERABLE, "min relay fee not met");
    // With the parent in the pool the child's input is found, so it fails on its fee and not on a
    // missing input, again counted alone.
    EXPECT_EQ(child_result.m_fee_calc_wtxids, std::vector<Wtxid>{child->GetWitnessHash()});
    // A package is not all or nothing: a member that passed by itself is not taken back when a
    // later one fails.
    EXPECT_TRUE(InPool(f, parent));
    EXPECT_FALSE(InPool(f, child));
}

// ---- Joint failures ----

TEST(ProcessNewPackageTest, JointPreCheckFailureNamesTheTransaction)
{
    AcceptChain f;
    const CTransactionRef parent{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE})};
    // Asks for one unit more than the parent provides. Alone this can't be seen, because the input
    // is missing; the joint evaluation knows the parent's output and can compare the amounts.
    const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE + 1})};
    const PackageMempoolAcceptResult result{Submit(f, {parent, child})};
    ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "transaction failed");
    // The joint rejection replaces the child's missing inputs; the parent keeps its own.
    ExpectRejected(ResultOf(result, child), TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout");
    ExpectRejected(ResultOf(result, parent), TxValidationResult::TX_RECONSIDERABLE, "min relay fee not met");
    EXPECT_EQ(f.pool->size(), 0u);

    // The first failure ends the evaluation: nothing for the transactions after it.
    const CTransactionRef bad_parent{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE + 1})};
    const CTransactionRef later{Spend({COutPoint{bad_parent->GetHash(), 0}}, {COIN_VALUE - 5000})};
    // Test acceptance is used here because it has no individual pass, whose results would
    // otherwise fill in an entry for the second transaction.
    const PackageMempoolAcceptResult tested{Submit(f, {bad_parent, later}, /*test_accept=*/true)};
    ExpectPackageState(tested, PackageValidationResult::PACKAGE_TX, "transaction failed");
    ASSERT_EQ(tested.m_tx_results.size(), 1u);
    ExpectRejected(ResultOf(tested, bad_parent), TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout");
}

TEST(ProcessNewPackageTest, PackageRateBelowTheFloorIsOneFeeRejectionUnderTheLastWtxid)
{
    AcceptChain f;
    // A fee of 1 for two transactions stays below the floor even when shared.
    const Pair pair{CpfpPair(f, 1)};
    const PackageMempoolAcceptResult result{Submit(f, pair.package())};
    ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "transaction failed");
    const MempoolAcceptResult& child_result{ResultOf(result, pair.child)};
    ExpectRejected(child_result, TxValidationResult::TX_RECONSIDERABLE, "min relay fee not met");
    // The joint failure is about the pair, so the rate is 1 over both sizes although the result is
    // filed under the child.
    EXPECT_EQ(child_result.m_effective_rate, (CFeeRate{1, static_cast<int32_t>(VSize(pair.parent) + VSize(pair.child))}));
    EXPECT_EQ(child_result.m_fee_calc_wtxids, (std::vector<Wtxid>{pair.parent->GetWitnessHash(), pair.child->GetWitnessHash()}));
    // The parent's result is the one it got alone.
    EXPECT_EQ(ResultOf(result, pair.parent).m_fee_calc_wtxids, std::vector<Wtxid>{pair.parent->GetWitnessHash()});
    EXPECT_EQ(f.pool->size(), 0u);
}

TEST(ProcessNewPackageTest, PackageRuleFailuresCarryNoJointResults)
{
    // Test acceptance judges each member at its own rate, so there the parent pays for itself.
    for (const bool test_accept : {false, true}) {
        SCOPED_TRACE(test_accept ? "TRUC child of a non-TRUC parent, testing" : "TRUC child of a non-TRUC parent");
        AcceptChain f;
        // The parent pays 1000 in the testing round and nothing in the submission round. A paying
        // parent would be accepted alone when really submitted, and the pool would not stay empty.
        Pair pair{CpfpPair(f, 5000, 2, test_accept ? 1000 : 0)};
        CMutableTransaction child{*pair.child};
        // Changing the version gives the child a new txid, so the expected message below has to be
        // built from the rebuilt transaction.
        child.version = TRUC_TX_VERSION;
        pair.child = MakeTransactionRef(child);
        const std::string rule{tinyformat::FormatToString("version=3 tx %s (wtxid=%s) cannot spend from non-version=3 tx %s (wtxid=%s)",
                                                          pair.child->GetHash().ToString(), pair.child->GetWitnessHash().ToString(),
                                                          pair.parent->GetHash().ToString(), pair.parent->GetWitnessHash().ToString())};
        const PackageMempoolAcceptResult result{Submit(f, pair.package(), test_accept)};
        ExpectPackageState(result, PackageValidationResult::PACKAGE_POLICY, "TRUC-violation", rule);
        if (test_accept) {
            // With no individual pass before it, a failure of a package-wide rule leaves nothing
            // to report on single transactions.
            EXPECT_TRUE(result.m_tx_results.empty());
        } else {
            // Only what each got alone.
            ExpectRejected(ResultOf(result, pair.child), TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
        }
        EXPECT_EQ(f.pool->size(), 0u);
    }
    {
        SCOPED_TRACE("cluster over the limit");
        kernel::MemPoolOptions opts;
        // Room for the pool transaction and one relative. The package brings two, so the cluster
        // would have three members.
        opts.limits.cluster_count = 2;
        AcceptChain f{opts};
        const CTransactionRef pool_tx{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
        ASSERT_EQ(f.Accept(pool_tx).m_result_type, ResultType::ACCEPTED);
        // Passes on all that pool_tx left, paying nothing. It therefore fails alone on its fee and
        // the limit is met in the joint evaluation, with the child paying 5000.
        const CTransactionRef parent{Spend({COutPoint{pool_tx->GetHash(), 0}}, {COIN_VALUE - 1000})};
        const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 6000})};
        ExpectPackageState(Submit(f, {parent, child}), PackageValidationResult::PACKAGE_POLICY, "too-large-cluster");
        // For testing each member must cover its own rate, so the parent pays 1000 and the child
        // 4000.
        const CTransactionRef paying_parent{Spend({COutPoint{pool_tx->GetHash(), 0}}, {COIN_VALUE - 2000})};
        const CTransactionRef paying_child{Spend({COutPoint{paying_parent->GetHash(), 0}}, {COIN_VALUE - 6000})};
        const PackageMempoolAcceptResult tested{Submit(f, {paying_parent, paying_child}, /*test_accept=*/true)};
        ExpectPackageState(tested, PackageValidationResult::PACKAGE_POLICY, "too-large-cluster");
        EXPECT_TRUE(tested.m_tx_results.empty());
        // Only pool_tx is left, so neither attempt added anything.
        EXPECT_EQ(f.pool->size(), 1u);
    }
}

TEST(ProcessNewPackageTest, UnspentEphemeralDustNamesTheChild)
{
    AcceptChain f;
    // The second output has a value of zero and the first returns the whole coin, so the parent
    // pays no fee and depends on its child.
    const CTransactionRef parent{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE, 0})};
    // Spends output 0 and leaves the zero-value output 1 untouched, which is what gets the package
    // refused.
    const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 5000})};
    const PackageMempoolAcceptResult result{Submit(f, {parent, child})};
    // The package reason here is a specific one, not the usual general text, while the child's own
    // result carries a different reason.
    ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "unspent-dust");
    ExpectRejected(ResultOf(result, child), TxValidationResult::TX_MEMPOOL_RULE, "missing-ephemeral-spends");
    EXPECT_EQ(f.pool->size(), 0u);

    // Spending the dust too is fine.
    const CTransactionRef sweeping{Spend({COutPoint{parent->GetHash(), 0}, COutPoint{parent->GetHash(), 1}}, {COIN_VALUE - 5000})};
    // The same parent can be submitted again because the refusal left nothing of it in the pool.
    EXPECT_TRUE(Submit(f, {parent, sweeping}).m_package_state.IsValid());
}

// ---- Client ceiling ----

TEST(ProcessNewPackageTest, MaximumFeeRateIsInclusiveAloneAndJointly)
{
    struct Shape {
        const char* name;
        bool joint;
    };
    // Covers both routes to acceptance: a transaction that passes by itself, and a child that
    // passes only along with its free parent.
    for (const Shape& shape : {Shape{"alone", false}, Shape{"jointly", true}}) {
        for (const CAmount extra : {CAmount{0}, CAmount{1}}) {
            SCOPED_TRACE(std::string{shape.name} + (extra ? ", one zlettin more" : ", equal"));
            AcceptChain f;
            const Pair pair{CpfpPair(f, 5000 + extra)};
            const CTransactionRef lone{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 5000 - extra})};
            const CTransactionRef& judged{shape.joint ? pair.child : lone};
            const Package package{shape.joint ? pair.package() : Package{lone}};
            // The ceiling is 5000 over the judged transaction's own size. In the joint case the
            // package rate is only about half of that, so the refusal at 5001 shows that the child
            // is held to its own rate, not the shared one.
            const CFeeRate ceiling{5000, static_cast<int32_t>(VSize(judged))};
            const PackageMempoolAcceptResult result{Submit(f, package, false, ceiling)};
            if (extra == 0) {
                EXPECT_TRUE(result.m_package_state.IsValid()) << result.m_package_state.ToString();
                EXPECT_TRUE(InPool(f, judged));
                // The equal case ends here with acceptance; what follows concerns the fee that is
                // one unit higher.
                continue;
            }
            ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "transaction failed");
            const MempoolAcceptResult& rejected{ResultOf(result, judged)};
            ExpectRejected(rejected, TxValidationResult::TX_MEMPOOL_RULE, "max feerate exceeded");
            EXPECT_EQ(rejected.m_validation_state.GetDebugMessage(), "");
            // In the joint case this also shows that the parent is not left behind without its
            // child.
            EXPECT_EQ(f.pool->size(), 0u);
        }
    }
}

// ---- Trimming ----

TEST(ProcessNewPackageTest, MembersTrimmedAfterSubmissionAreMempoolFull)
{
    kernel::MemPoolOptions opts;
    opts.max_size_bytes = 1000; // less than one entry
    {
        SCOPED_TRACE("accepted jointly");
        AcceptChain f{opts};
        const Pair pair{CpfpPair(f, 5000)};
        const PackageMempoolAcceptResult result{Submit(f, pair.package())};
        ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "transaction failed");
        // Both had passed evaluation before the pool was cut to size, so their results have to be
        // turned into rejections; otherwise the client would be told of entries that are gone.
        for (const CTransactionRef& tx : pair.package()) ExpectRejected(ResultOf(result, tx), TxValidationResult::TX_MEMPOOL_RULE, "mempool full");
        EXPECT_EQ(f.pool->size(), 0u);
    }
    {
        SCOPED_TRACE("in the pool before, and accepted alone");
        AcceptChain f{opts};
        const CTransactionRef parent{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
        // Bypassing the limits lets the parent stay in a pool that is too small for it, so that it
        // is an existing entry when the package arrives.
        ASSERT_EQ(f.Accept(parent, false, /*bypass_limits=*/true).m_result_type, ResultType::ACCEPTED);
        const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 5000})};
        // The parent is found in the pool and the child pays enough to pass alone. The trimming
        // that follows removes both, so neither of those earlier results may stand.
        const PackageMempoolAcceptResult result{Submit(f, {parent, child})};
        ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "transaction failed");
        ExpectRejected(ResultOf(result, parent), TxValidationResult::TX_MEMPOOL_RULE, "mempool full");
        ExpectRejected(ResultOf(result, child), TxValidationResult::TX_MEMPOOL_RULE, "mempool full");
    }
}

// ---- Package replacement ----

/** A pool transaction spending `coin` with `fee`, and the coin for a conflicting parent. */
struct Conflict {
    COutPoint coin;
    CTransactionRef in_pool;
};

Conflict PoolSpend(AcceptChain& f, CAmount fee)
{
    const COutPoint coin{f.AddCoin(COIN_VALUE)};
    const CTransactionRef tx{Spend({coin}, {COIN_VALUE - fee})};
    // EXPECT is used because gtest's ASSERT macros return without a value and so can't be used in
    // a function that returns one.
    EXPECT_EQ(f.Accept(tx).m_result_type, ResultType::ACCEPTED);
    return {coin, tx};
}

TEST(ProcessNewPackageTest, PackageReplacementRefusals)
{
    {
        SCOPED_TRACE("three transactions");
        AcceptChain f;
        const Conflict conflict{PoolSpend(f, 1000)};
        const CTransactionRef parent_a{Spend({conflict.coin}, {COIN_VALUE})};
        const CTransactionRef parent_b{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE})};
        // The child pays 50,000 for all three, far above the 1000 being replaced, so the number of
        // transactions is the only obstacle.
        const CTransactionRef child{Spend({COutPoint{parent_a->GetHash(), 0}, COutPoint{parent_b->GetHash(), 0}}, {2 * COIN_VALUE - 50'000})};
        ExpectPackageState(Submit(f, {parent_a, parent_b, child}), PackageValidationResult::PACKAGE_POLICY,
                           "package RBF failed: package must be 1-parent-1-child");
        EXPECT_TRUE(InPool(f, conflict.in_pool));
    }
    {
        SCOPED_TRACE("parent with a pool parent");
        AcceptChain f;
        const Conflict conflict{PoolSpend(f, 1000)};
        const CTransactionRef pool_parent{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
        ASSERT_EQ(f.Accept(pool_parent).m_result_type, ResultType::ACCEPTED);
        // Takes in 1,999,000 and passes on the same amount. It pays nothing and needs its child,
        // yet one of its inputs comes from the pool.
        const CTransactionRef parent{Spend({conflict.coin, COutPoint{pool_parent->GetHash(), 0}}, {2 * COIN_VALUE - 1000})};
        const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {2 * COIN_VALUE - 50'000})};
        ExpectPackageState(Submit(f, {parent, child}), PackageValidationResult::PACKAGE_POLICY,
                           "package RBF failed: new transaction cannot have mempool ancestors");
        EXPECT_TRUE(InPool(f, conflict.in_pool));
    }
    {
        SCOPED_TRACE("too little added fee");
        AcceptChain f;
        const Conflict conflict{PoolSpend(f, 10'000)};
        const CTransactionRef parent{Spend({conflict.coin}, {COIN_VALUE})};
        const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 5000})};
        // The package pays 0 + 5000 against a conflict worth 10,000, shown in the message in whole
        // coins as 0.00005 and 0.0001. The message names the child although it is the parent that
        // conflicts.
        ExpectPackageState(Submit(f, {parent, child}), PackageValidationResult::PACKAGE_POLICY, "package RBF failed: insufficient anti-DoS fees",
                           tinyformat::FormatToString("rejecting replacement %s, less fees than conflicting txs; 0.00005 < 0.0001",
                                                      child->GetHash().ToString()));
        EXPECT_TRUE(InPool(f, conflict.in_pool));
    }
    {
        SCOPED_TRACE("package rate equal to the parent's");
        AcceptChain f;
        const Conflict conflict{PoolSpend(f, 10'000)};
        // Same shape, same fee: the child adds nothing to the parent's rate.
        const CTransactionRef parent{Spend({conflict.coin}, {COIN_VALUE - 6000})};
        // Pays 12,000 less the parent's 6000, so 6000 as well. Together that is 12,000, more than
        // the 10,000 being replaced, so the total is not what fails.
        const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 12'000})};
        // With equal sizes s the package rate is 12,000 / 2s, which equals the parent's 6000 / s.
        // Unequal sizes would move the package rate off the boundary being tested.
        ASSERT_EQ(VSize(parent), VSize(child));
        const CFeeRate rate{6000, static_cast<int32_t>(VSize(parent))};
        ExpectPackageState(Submit(f, {parent, child}), PackageValidationResult::PACKAGE_POLICY,
                           "package RBF failed: package feerate is less than or equal to parent feerate",
                           tinyformat::FormatToString("package feerate %s <= parent feerate is %s", rate.ToString(), rate.ToString()));
        EXPECT_TRUE(InPool(f, conflict.in_pool));
    }
}

TEST(ProcessNewPackageTest, PackageReplacementLogsAndHandsTheReplacedListToTheFirstResult)
{
    // Both categories and the capture are in place before the first submission, since the messages
    // are written while the package is processed.
    LogCategoryOn packages{KXLog::TXPACKAGES};
    LogCategoryOn mempool{KXLog::MEMPOOL};
    LogCapture log;
    AcceptChain f;
    const Conflict conflict{PoolSpend(f, 1000)};
    const CTransactionRef parent{Spend({conflict.coin}, {COIN_VALUE})};
    // Pays 20,000 for the pair. Less the 1000 lost with the conflict, that makes the 19,000
    // additional fees in the log line.
    const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 20'000})};

    const PackageMempoolAcceptResult result{Submit(f, {parent, child})};
    ASSERT_TRUE(result.m_package_state.IsValid()) << result.m_package_state.ToString();
    const MempoolAcceptResult& parent_result{ResultOf(result, parent)};
    ASSERT_EQ(parent_result.m_replaced_txs.size(), 1u);
    EXPECT_EQ(parent_result.m_replaced_txs.front(), conflict.in_pool);
    // The replacement is the package's as a whole, so its list appears once, with the first
    // transaction, even though the child paid for it.
    EXPECT_TRUE(ResultOf(result, child).m_replaced_txs.empty());
    EXPECT_FALSE(InPool(f, conflict.in_pool));

    EXPECT_EQ(log.Count(tinyformat::FormatToString("[txpackages] package RBF checks passed: parent %s (wtxid=%s), child %s (wtxid=%s), package hash (%s)",
                                                   parent->GetHash().ToString(), parent->GetWitnessHash().ToString(), child->GetHash().ToString(),
                                                   child->GetWitnessHash().ToString(), GetPackageHash({parent, child}).ToString())),
              1u);
    // Two sizes come in and one goes out. A signed type is used because a replacement can also
    // make the pool smaller.
    const int64_t delta{VSize(parent) + VSize(child) - VSize(conflict.in_pool)};
    EXPECT_EQ(log.Count(tinyformat::FormatToString("[mempool] replaced 1 mempool transactions with 2 new one(s) for 19000 additional fees, %d delta bytes",
                                                   delta)),
              1u);
}

// ---- Test acceptance ----

TEST(ProcessNewPackageTest, TestAcceptanceStopsAtTheFirstFailureAndChangesNothing)
{
    AcceptChain f;
    const CTransactionRef first{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
    CMutableTransaction bad{SpendAnyone({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
    // Only the witness is spoilt; coin and fee are as good as those of the other two transactions.
    bad.vin[0].scriptWitness.stack[0] = {OP_FALSE};
    const CTransactionRef second{MakeTransactionRef(bad)};
    const CTransactionRef third{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE - 1000})};
    const uint64_t sequence{f.pool->CurrentSequence()};

    const PackageMempoolAcceptResult result{Submit(f, {first, second, third}, /*test_accept=*/true)};
    ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "transaction failed");
    // The first passed and the second failed; the third was not reached and has no entry, although
    // it is sound.
    ASSERT_EQ(result.m_tx_results.size(), 2u);
    const MempoolAcceptResult& accepted{ResultOf(result, first)};
    EXPECT_EQ(accepted.m_result_type, ResultType::ACCEPTED);
    EXPECT_EQ(accepted.m_fee_calc_wtxids, std::vector<Wtxid>{first->GetWitnessHash()});
    EXPECT_EQ(ResultOf(result, second).m_result_type, ResultType::REJECTED);
    EXPECT_EQ(f.pool->size(), 0u);
    EXPECT_EQ(f.pool->CurrentSequence(), sequence);

    // No replacement when testing.
    const Conflict conflict{PoolSpend(f, 1000)};
    // Offers 50,000 against 1000, so the refusal can't be about the fee.
    const CTransactionRef replacing{Spend({conflict.coin}, {COIN_VALUE - 50'000})};
    const PackageMempoolAcceptResult conflicting{Submit(f, {replacing}, /*test_accept=*/true)};
    ExpectPackageState(conflicting, PackageValidationResult::PACKAGE_TX, "transaction failed");
    ExpectRejected(ResultOf(conflicting, replacing), TxValidationResult::TX_MEMPOOL_RULE, "kep125-replacement-disallowed");
    EXPECT_TRUE(InPool(f, conflict.in_pool));
}

TEST(ProcessNewPackageTest, TestAcceptanceDropsTheCoinsItCachedEvenWhenAllPass)
{
    AcceptChain f;
    const COutPoint coin{f.AddCoin(COIN_VALUE)};
    // Empties the cache first. Otherwise the coin might still be there from its creation, and the
    // last check would say nothing about what the evaluation left behind.
    f.FlushCoins();
    const CTransactionRef parent{Spend({coin}, {COIN_VALUE - 1000})};
    const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 2000})};
    const PackageMempoolAcceptResult result{Submit(f, {parent, child}, /*test_accept=*/true)};
    ASSERT_TRUE(result.m_package_state.IsValid()) << result.m_package_state.ToString();
    EXPECT_EQ(result.m_tx_results.size(), 2u);
    EXPECT_EQ(f.pool->size(), 0u);
    std::lock_guard lock{cs_main};
    // Looking up the coin for the parent brings it into the tip's cache. Since nothing entered the
    // pool, it has to be gone again even after a full pass.
    EXPECT_FALSE(f.CoinsTip().HasCachedCoin(coin));
}

// ---- Consensus failure after the policy pass ----

TEST(ProcessNewPackageTest, ConsensusFailureAfterPolicyTakesTheParentAndItsChildOut)
{
    // The tip's script rules made stricter than policy (push-only signature scripts) let a parent
    // pass the policy checks and fail the consensus ones.
    uint256 tip_hash;
    {
        // The exception below is keyed by the tip's hash, which must be known before the real
        // chain is built. This throwaway chain supplies it.
        AcceptChain probe;
        tip_hash = probe.Tip()->GetBlockHash();
    }
    // Works on a copy, so the changed rules apply to this test's chain only.
    auto params{std::make_unique<CChainParams>(*CChainParams::RegTest({}))};
    // These flags take the place of the usual script flags for this one block, adding the
    // push-only demand to the two common ones.
    params->consensus.scriptFlagExceptions[tip_hash] = static_cast<uint32_t>(SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_SIGPUSHONLY);
    kernel::MemPoolOptions opts;
    // With the standardness rules on, the unusual signature script below would be refused before
    // it reached the script checks.
    opts.require_standard = false;
    opts.check_ratio = 1;
    AcceptChain f{opts, 3, std::move(params)};
    // The test rests on both chains ending in the same block. With another tip the exception would
    // not apply and the parent would simply be accepted.
    ASSERT_EQ(f.Tip()->GetBlockHash(), tip_hash);

    CMutableTransaction parent_tx;
    parent_tx.version = 2;
    // OP_NOP in the signature script changes nothing, and the coin's OP_TRUE makes the spend
    // succeed. The only thing against it is that OP_NOP is not a push, which only the tip's flags
    // object to.
    parent_tx.vin.emplace_back(f.AddCoin(COIN_VALUE, CScript() << OP_TRUE), CScript() << OP_NOP, CTxIn::SEQUENCE_FINAL);
    // Returns the full coin, so the parent pays nothing and fails alone on its fee, before its
    // scripts matter. The child's 5000 then carries both as far as the consensus check.
    parent_tx.vout.emplace_back(COIN_VALUE, TestChain::AnyoneCanSpendScript());
    const CTransactionRef parent{MakeTransactionRef(parent_tx)};
    const CTransactionRef child{Spend({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 5000})};

    const PackageMempoolAcceptResult result{Submit(f, {parent, child})};
    ExpectPackageState(result, PackageValidationResult::PACKAGE_MEMPOOL_ERROR,
                       "BUG! PolicyScriptChecks succeeded but ConsensusScriptChecks failed: " + parent->GetHash().ToString());
    EXPECT_EQ(ResultOf(result, parent).m_result_type, ResultType::REJECTED);
    // This is still the result from the child's attempt alone; the failure concerns the parent,
    // whose txid the package message names.
    ExpectRejected(ResultOf(result, child), TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
    EXPECT_FALSE(InPool(f, parent));
    // The child spends the parent's output, so it can't remain once the parent is out.
    EXPECT_FALSE(InPool(f, child));
    std::lock_guard lock{cs_main};
    // Confirms that backing out half way left the pool consistent with the coins.
    f.pool->check(f.CoinsTip(), f.Tip()->nHeight + 1);
}

// ---- The network's own rules ----

TEST(ProcessNewPackageTest, PrematureZlt3ChildFailsTheJointEvaluation)
{
    AcceptChain f;
    // Pays no fee, so the package has to go through the joint evaluation.
    const CTransactionRef parent{Spend({f.AddCoin(COIN_VALUE)}, {COIN_VALUE})};
    CMutableTransaction child_tx{SpendAnyone({COutPoint{parent->GetHash(), 0}}, {COIN_VALUE - 5000})};
    std::vector<unsigned char> payload{'z', 'l', 't', '3', 0x02};
    // Pads the five leading bytes to a total of 47.
    payload.resize(47, 0x5a);
    // The added output has no value, so the child's fee stays at 5000 and the payload is the only
    // thing wrong with it.
    child_tx.vout.emplace_back(0, CScript() << OP_RETURN << payload);
    const CTransactionRef child{MakeTransactionRef(child_tx)};

    const PackageMempoolAcceptResult result{Submit(f, {parent, child})};
    ExpectPackageState(result, PackageValidationResult::PACKAGE_TX, "transaction failed");
    // Alone the child would fail for its missing input. That its payload is named here shows that
    // the joint rejection took the place of the earlier one.
    ExpectRejected(ResultOf(result, child), TxValidationResult::TX_NONSTANDARD, "ipfs-commit-v3-premature");
    ExpectRejected(ResultOf(result, parent), TxValidationResult::TX_RECONSIDERABLE, "min relay fee not met");
    EXPECT_EQ(f.pool->size(), 0u);
}

} // namespace
