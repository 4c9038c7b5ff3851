/*
 * Checks how the peer manager treats a transaction once its validation result is known: which
 * peers it is queued for, what is kept for later and what is logged. The fixture builds spends of
 * fresh coins; the tests give peers a relay record or register them with the download manager,
 * then call the manager directly and read its state back. Some results come from submitting to the
 * test chain, others are made up where only their handling matters. The calls that process a
 * result run with m_tx_download_mutex held, while relay queues are read under the peer's own
 * m_inventory_mutex.
 */
#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <kernel/mempool_entry.h>
#include <logging.h>
#include <memusage.h>
#include <policy/packages.h>
#include <test/util/log_capture.h>
#include <test/util/mempool_accept.h>
#include <test/util/peerman_fixture.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <validation.h>
#include <validation_package_accept.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using tinyformat::FormatToString;
using Result = MempoolAcceptResult;

// A view of the hash's own bytes, not a copy, so the hash must outlive the span. Passing a
// temporary works only because it lives to the end of the full expression that uses the span.
std::span<const unsigned char> Key(const uint256& hash) { return {hash.begin(), uint256::size()}; }

class PeerManagerTxRelay : public PeerManagerTest
{
protected:
    /** A witness spend of a fresh coin (so its txid and wtxid differ), paying `fee`. */
    CTransactionRef FreshSpend(CAmount fee = 1000)
    {
        const COutPoint coin{m_setup->m_chain.AddCoin(100'000)};
        // The fee is what the single output leaves unspent: by default 100,000 - 1000 = 99,000
        // goes out, and with a fee of 0 the whole 100,000 does.
        return MakeTransactionRef(mempool_test::SpendAnyone({coin}, {100'000 - fee}));
    }

    /** A rejected transaction owning exactly `usage` bytes of heap (a multiple of 16). */
    static CTransactionRef TxOwning(size_t usage)
    {
        // Heap sizes are rounded up, so the witness item that gives a wanted total is found by
        // trying lengths from usage - 1000 upwards, and the first match is returned. A usage below
        // 1000 would wrap around, the loop would not run and the helper would report a failure.
        for (size_t item{usage - 1000}; item < usage; ++item) {
            CMutableTransaction tx;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(TaggedHash(7)), 0});
            tx.vin[0].scriptWitness.stack.emplace_back(item, 0x01);
            tx.vout.emplace_back(1000, CScript{} << OP_TRUE);
            CTransactionRef ref{MakeTransactionRef(std::move(tx))};
            if (RecursiveDynamicUsage(*ref) == usage) return ref;
        }
        // ADD_FAILURE only records the failure and carries on, so callers also have to check for
        // the null result.
        ADD_FAILURE() << "no transaction owns " << usage;
        return nullptr;
    }

    // Copies the peer's queue under its mutex, so that the caller can compare it without holding
    // the lock. The peer must have a relay record, because the pointer is not checked here.
    std::set<Wtxid> Queued(const CNode* node)
    {
        TxRelay* relay{peerman().GetPeerRef(node->GetId())->GetTxRelay()};
        std::lock_guard lock{relay->m_inventory_mutex};
        return relay->m_inventory_to_send;
    }

    // Registers the peer with the download manager, which the tests do before announcing
    // transactions for it or handing in its orphans. It takes m_tx_download_mutex itself, so it is
    // called before a test's own locked block.
    void ConnectToDownloads(const CNode* node)
    {
        std::lock_guard lock{peerman().m_tx_download_mutex};
        peerman().m_txdownload.ConnectedPeer(node->GetId(), {.m_preferred = true, .m_relay_permissions = false, .m_wtxid_relay = true});
    }

    // Several tests count or order log lines of these two categories; without them enabled, those
    // lines would be missing from the capture.
    LogCategoryOn m_mempool_logs{KXLog::MEMPOOL | KXLog::MEMPOOLREJ};
};

TEST_F(PeerManagerTxRelay, RelayQueuesTheWtxidForPeersThatDoNotKnowIt)
{
    const CTransactionRef tx{FreshSpend()};
    // If both hashes were equal, the cases below could not tell a peer that knows the txid from
    // one that knows the wtxid.
    ASSERT_NE(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
    enum class Known { NOTHING, TXID, WTXID };
    struct Case {
        std::string label;
        bool relay_record;
        bool handshake_done;
        bool wtxid_relay;
        Known known;
        bool queued;
    };
    // The known-inventory lookup uses the hash the peer itself speaks, while the queue holds the
    // wtxid for both kinds of peer. So a txid peer that knows only the wtxid is still sent the
    // transaction, and one that knows the txid is not.
    const std::vector<Case> cases{
        {"txid peer", true, true, false, Known::NOTHING, true},
        {"in the handshake", true, false, false, Known::NOTHING, false},
        {"no relay record", false, true, false, Known::NOTHING, false},
        {"txid peer knowing the txid", true, true, false, Known::TXID, false},
        {"txid peer knowing only the wtxid", true, true, false, Known::WTXID, true},
        {"wtxid peer knowing the wtxid", true, true, true, Known::WTXID, false},
        {"wtxid peer knowing only the txid", true, true, true, Known::TXID, true},
    };
    std::vector<const CNode*> nodes;
    for (const Case& c : cases) {
        const CNode* node{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3." + std::to_string(nodes.size() + 1))};
        nodes.push_back(node);
        const PeerRef peer{peerman().GetPeerRef(node->GetId())};
        peer->m_uses_wtxid = c.wtxid_relay;
        // GetTxRelay stays null for this peer, so RelayTransaction has to pass over it.
        if (!c.relay_record) continue;
        // A bare SetTxRelay creates the record but leaves the peer in its handshake, which is the
        // difference between the first two cases.
        TxRelay& relay{c.handshake_done ? m_setup->StartTxRelay(node->GetId()) : *peer->SetTxRelay()};
        if (c.known == Known::TXID) relay.m_known_inventory.Insert(Key(tx->GetHash().ToUint256()));
        if (c.known == Known::WTXID) relay.m_known_inventory.Insert(Key(tx->GetWitnessHash().ToUint256()));
    }
    // The invariant counts wtxid-relay peers; keep it true for the finalisation at the end.
    peerman().m_wtxid_relay_peers = 2;

    peerman().RelayTransaction(tx->GetHash(), tx->GetWitnessHash());
    for (size_t i{0}; i < cases.size(); ++i) {
        const TxRelay* relay{peerman().GetPeerRef(nodes[i]->GetId())->GetTxRelay()};
        // Queued would dereference the missing record, so a peer without one counts as having an
        // empty queue.
        const std::set<Wtxid> queued{relay ? Queued(nodes[i]) : std::set<Wtxid>{}};
        EXPECT_EQ(queued, cases[i].queued ? std::set<Wtxid>{tx->GetWitnessHash()} : std::set<Wtxid>{}) << cases[i].label;
    }
}

TEST_F(PeerManagerTxRelay, MarkTxKnownWaitsForTheInventoryMutex)
{
    const CNode* with_relay{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    const CNode* without{Connect(CT::BLOCK_RELAY, "1.2.3.5")};
    TxRelay& relay{m_setup->StartTxRelay(with_relay->GetId())};
    const uint256 hash{TaggedHash(42)};
    // This peer was given no relay record, so the call has nothing to mark and must simply return.
    peerman().MarkTxKnown(*peerman().GetPeerRef(without->GetId()), hash);

    // The first promise tells the test that the holder has the mutex, the second tells the holder
    // to let it go.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder{[&] {
        std::lock_guard lock{relay.m_inventory_mutex};
        held.set_value();
        release.get_future().wait();
    }};
    // Without this wait the marking thread could win the mutex, and the timeout check below would
    // fail.
    held.get_future().wait();
    // The async policy forces a separate thread; a deferred task would not start here, and
    // wait_for would report deferred instead of timeout.
    auto marking{std::async(std::launch::async, [&] { peerman().MarkTxKnown(*peerman().GetPeerRef(with_relay->GetId()), hash); })};
    // A slow machine cannot make this check fail, since a thread that starts late is also
    // unfinished after 100 ms.
    EXPECT_EQ(marking.wait_for(100ms), std::future_status::timeout);
    // The release has to come before the join and the get, both of which would otherwise wait
    // forever.
    release.set_value();
    holder.join();
    marking.get();
    std::lock_guard lock{relay.m_inventory_mutex};
    EXPECT_TRUE(relay.m_known_inventory.Contains(Key(hash)));
}

TEST_F(PeerManagerTxRelay, ValidTransactionIsForgottenByDownloadsRelayedAndItsReplacementsKept)
{
    const CNode* sender{Connect(CT::INBOUND, "1.2.3.4")};
    const CNode* other{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.5")};
    m_setup->StartTxRelay(other->GetId());
    ConnectToDownloads(other);
    const CTransactionRef tx{FreshSpend()};
    const CTransactionRef still_wanted{FreshSpend()};
    {
        std::lock_guard lock{peerman().m_tx_download_mutex};
        // Both transactions are announced by the same peer, so the one left over later shows that
        // only the accepted one was forgotten and not the peer's whole list.
        peerman().m_txdownload.AddTxAnnouncement(other->GetId(), tx->GetWitnessHash(), 0us);
        peerman().m_txdownload.AddTxAnnouncement(other->GetId(), still_wanted->GetWitnessHash(), 0us);
    }
    // The transaction has to be in the pool before ProcessValidTx, whose log line reports the pool
    // as holding one transaction.
    ASSERT_EQ(m_setup->m_chain.Accept(tx).m_result_type, Result::ResultType::ACCEPTED);
    const std::list<CTransactionRef> replaced{NumberedTx(1), NumberedTx(2)};

    {
        std::lock_guard lock{peerman().m_tx_download_mutex};
        peerman().ProcessValidTx(sender->GetId(), tx, replaced);
        // One hour is far past the announcement time of zero, so a request still being delayed
        // cannot explain a missing entry.
        const std::vector<GenTxid> requests{peerman().m_txdownload.GetRequestsToSend(other->GetId(), 1h)};
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].ToUint256(), still_wanted->GetWitnessHash().ToUint256());
    }
    // The expected line is built from the pool's current memory use, divided as an integer: 1999
    // bytes would print as 1 kB. It matches only while nothing changes the pool after the call.
    EXPECT_EQ(m_log.Count(FormatToString("AcceptToMemoryPool: peer=%d: accepted %s (wtxid=%s) (poolsz 1 txn, %u kB)", sender->GetId(),
                                         tx->GetHash().ToString(), tx->GetWitnessHash().ToString(),
                                         m_setup->m_chain.pool->DynamicMemoryUsage() / 1000)),
              1u);
    EXPECT_EQ(Queued(other), std::set<Wtxid>{tx->GetWitnessHash()});
    // Replaced transactions go into the extra list in the order they were passed.
    ASSERT_EQ(peerman().m_extra_txns.size(), 2u);
    EXPECT_EQ(peerman().m_extra_txns[0].second, replaced.front());
    EXPECT_EQ(peerman().m_extra_txns[1].second, replaced.back());
}

TEST_F(PeerManagerTxRelay, InvalidTransactionKeptOnlyWhenSmallAndNeverPunished)
{
    const CNode* sender{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    TxValidationState state;
    state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vout-negative", "output 0");
    // The two sizes stand on either side of the limit: usage equal to MAX_EXTRA_TX_USAGE is
    // already too large to keep, and the next lower multiple of 16 is kept.
    const CTransactionRef at_limit{TxOwning(MAX_EXTRA_TX_USAGE)};
    const CTransactionRef below_limit{TxOwning(MAX_EXTRA_TX_USAGE - 16)};
    ASSERT_TRUE(at_limit && below_limit);
    {
        std::lock_guard lock{peerman().m_tx_download_mutex};
        // The empty return value means that there is no package to try after this failure.
        EXPECT_EQ(peerman().ProcessInvalidTx(sender->GetId(), at_limit, state, true), std::nullopt);
        EXPECT_EQ(peerman().ProcessInvalidTx(sender->GetId(), below_limit, state, true), std::nullopt);
    }
    ASSERT_EQ(peerman().m_extra_txns.size(), 1u);
    EXPECT_EQ(peerman().m_extra_txns[0].second, below_limit);
    // Both rejections are logged, whether or not the transaction was kept, with the reason and the
    // debug message joined by a comma.
    for (const CTransactionRef& tx : {at_limit, below_limit}) {
        EXPECT_EQ(m_log.Count(FormatToString("%s (wtxid=%s) from peer=%d was not accepted: bad-txns-vout-negative, output 0",
                                             tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), sender->GetId())),
                  1u);
    }
    const PeerRef peer{peerman().GetPeerRef(sender->GetId())};
    std::lock_guard lock{peer->m_misbehaviour_mutex};
    // Even a consensus failure from this peer leaves it unmarked for discouragement.
    EXPECT_FALSE(peer->m_discourage_pending);
}

TEST_F(PeerManagerTxRelay, OrphanAndLowFeeParentBecomeAPackageAcceptedChildFirst)
{
    const CNode* sender{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    const CNode* other{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.5")};
    TxRelay& sender_relay{m_setup->StartTxRelay(sender->GetId())};
    m_setup->StartTxRelay(other->GetId());
    ConnectToDownloads(sender);
    // The parent pays nothing and passes on 100,000; the child sends 90,000 of that, so its fee of
    // 10,000 has to carry both.
    const CTransactionRef parent{FreshSpend(0)};
    const CTransactionRef child{MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{parent->GetHash(), 0}}, {90'000}))};

    // Submitting each one alone gives the real failures that the manager reacts to: missing inputs
    // for the child, a reconsiderable one for the parent.
    const Result child_alone{m_setup->m_chain.Accept(child)};
    ASSERT_EQ(child_alone.m_validation_state.GetResult(), TxValidationResult::TX_INPUTS_MISSING);
    const Result parent_alone{m_setup->m_chain.Accept(parent)};
    ASSERT_EQ(parent_alone.m_validation_state.GetResult(), TxValidationResult::TX_RECONSIDERABLE);
    std::optional<node::PackageToValidate> package;
    {
        std::lock_guard lock{peerman().m_tx_download_mutex};
        // The child goes in first and is stored as an orphan. Only then can the parent's failure
        // find a child to pair it with and return a package.
        EXPECT_EQ(peerman().ProcessInvalidTx(sender->GetId(), child, child_alone.m_validation_state, true), std::nullopt);
        package = peerman().ProcessInvalidTx(sender->GetId(), parent, parent_alone.m_validation_state, true);
    }
    {
        std::lock_guard lock{sender_relay.m_inventory_mutex};
        // The child's input names its parent by txid, so that is the hash marked as known.
        EXPECT_TRUE(sender_relay.m_known_inventory.Contains(Key(parent->GetHash().ToUint256()))) << "the orphan's parent is known to its sender";
    }
    const std::vector<node::OrphanListEntry> orphans{peerman().GetOrphanTransactions()};
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].tx, child);
    EXPECT_EQ(orphans[0].announcers, std::set<NodeId>{sender->GetId()});
    ASSERT_TRUE(package.has_value());
    // The parent stands before the child, and the senders match the transactions by index.
    EXPECT_EQ(package->m_txns, (std::vector<CTransactionRef>{parent, child}));
    EXPECT_EQ(package->m_senders, (std::vector<NodeId>{sender->GetId(), sender->GetId()}));

    PackageMempoolAcceptResult result{PackageValidationState{}};
    {
        std::lock_guard lock{cs_main};
        result = ProcessNewPackage(m_setup->m_chain.chainstate(), *m_setup->m_chain.pool, package->m_txns, false, std::nullopt);
    }
    ASSERT_TRUE(result.m_package_state.IsValid()) << result.m_package_state.ToString();
    // Remembers where the log stood, so that only lines written by ApplyPackageResult are
    // searched.
    const size_t lines_before{m_log.lines().size()};
    {
        std::lock_guard lock{peerman().m_tx_download_mutex};
        peerman().ApplyPackageResult(*package, result);
    }
    std::vector<std::string> accepted;
    for (size_t i{lines_before}; i < m_log.lines().size(); ++i) {
        if (m_log.lines()[i].find("AcceptToMemoryPool") != std::string::npos) accepted.push_back(m_log.lines()[i]);
    }
    ASSERT_EQ(accepted.size(), 2u);
    // Results are applied from the back of the package, so the child's line precedes the parent's.
    EXPECT_NE(accepted[0].find(child->GetHash().ToString()), std::string::npos);
    EXPECT_NE(accepted[1].find(parent->GetHash().ToString()), std::string::npos);
    EXPECT_EQ(Queued(other), (std::set<Wtxid>{parent->GetWitnessHash(), child->GetWitnessHash()}));
}

TEST_F(PeerManagerTxRelay, PackageResultsSplitPerTransaction)
{
    const CNode* sender{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.4")};
    const CNode* other{Connect(CT::OUTBOUND_FULL_RELAY, "1.2.3.5")};
    ConnectToDownloads(other);
    m_setup->StartTxRelay(other->GetId());
    const NodeId id{sender->GetId()};
    // These two do not depend on each other; ApplyPackageResult is handed finished results, so
    // here the names only mean first and second in the package.
    const CTransactionRef parent{FreshSpend()};
    const CTransactionRef child{FreshSpend()};
    const node::PackageToValidate pair{parent, child, id, id};
    TxValidationState rejected;
    rejected.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout");
    PackageValidationState failed;
    failed.Invalid(PackageValidationResult::PACKAGE_TX, "transaction failed");
    // Keys the results by wtxid, the way a package result holds them. A transaction left out of
    // the list simply has no entry, which the last case relies on.
    auto results{[&](std::vector<std::pair<CTransactionRef, Result>> entries) {
        std::map<Wtxid, Result> map;
        for (auto& [tx, result] : entries) map.emplace(tx->GetWitnessHash(), std::move(result));
        return map;
    }};
    // The made-up figures agree with each other: a fee of 1000 for a size of 100 is a rate of
    // 10,000 per 1000.
    auto accepted{[] { return Result::Accepted({}, 100, 1000, CFeeRate{10'000}, {}); }};
    auto accepted_line{[&](const CTransactionRef& tx) { return FormatToString("accepted %s (wtxid=%s)", tx->GetHash().ToString(), tx->GetWitnessHash().ToString()); }};
    auto rejected_line{[&](const CTransactionRef& tx) { return FormatToString("%s (wtxid=%s) from peer=%d was not accepted", tx->GetHash().ToString(), tx->GetWitnessHash().ToString(), id); }};

    // An invalid package is remembered by the download manager under the package's hash.
    const Wtxid package_hash{Wtxid::FromUint256(GetPackageHash(pair.m_txns))};
    const auto announce_package_hash{[&] {
        std::lock_guard lock{peerman().m_tx_download_mutex};
        return peerman().m_txdownload.AddTxAnnouncement(other->GetId(), package_hash, 0us);
    }};
    // False means the hash is still unknown. The same call after the loop must return true,
    // because the case with both rejected is the one that applies this pair with a failed package
    // state.
    EXPECT_FALSE(announce_package_hash());

    struct Case {
        std::string label;
        node::PackageToValidate package;
        PackageMempoolAcceptResult result;
        std::vector<std::string> lines;
        std::set<Wtxid> queued;
    };
    // Three transactions are not a parent and child pair, so the whole result is passed over, even
    // its two accepted entries.
    node::PackageToValidate three{parent, child, id, id};
    three.m_txns.push_back(NumberedTx(5));
    three.m_senders.push_back(id);
    std::vector<Case> cases;
    cases.push_back({"three transactions", three, {failed, results({{parent, accepted()}, {child, accepted()}})}, {}, {}});
    cases.push_back({"both rejected", pair,
                     {failed, results({{parent, Result::OtherWitnessInMempool(Wtxid::FromUint256(TaggedHash(8)))}, {child, Result::Rejected(rejected)}})},
                     {rejected_line(child), rejected_line(parent)}, {}});
    // A transaction that was already in the pool is neither logged nor queued again, while the
    // other is handled as usual.
    cases.push_back({"parent already in the pool", pair,
                     {PackageValidationState{}, results({{parent, Result::AlreadyInMempool(100, 1000)}, {child, accepted()}})},
                     {accepted_line(child)}, {child->GetWitnessHash()}});
    cases.push_back({"child without a result", pair, {PackageValidationState{}, results({{parent, accepted()}})}, {accepted_line(parent)},
                     {parent->GetWitnessHash()}});
    for (const Case& c : cases) {
        {
            // The peer list's mutex comes before an inventory mutex: look the peer up first.
            const auto other_peer{m_setup->m_peerman->GetPeerRef(other->GetId())};
            std::lock_guard lock{other_peer->GetTxRelay()->m_inventory_mutex};
            other_peer->GetTxRelay()->m_inventory_to_send.clear();
        }
        const size_t lines_before{m_log.lines().size()};
        {
            std::lock_guard lock{peerman().m_tx_download_mutex};
            peerman().ApplyPackageResult(c.package, c.result);
        }
        // Matches are collected in log order, so the comparison also checks that the second
        // transaction is handled before the first.
        std::vector<std::string> lines;
        for (size_t i{lines_before}; i < m_log.lines().size(); ++i) {
            for (const std::string& wanted : {accepted_line(parent), accepted_line(child), rejected_line(parent), rejected_line(child)}) {
                if (m_log.lines()[i].find(wanted) != std::string::npos) lines.push_back(wanted);
            }
        }
        EXPECT_EQ(lines, c.lines) << c.label;
        EXPECT_EQ(Queued(other), c.queued) << c.label;
    }
    EXPECT_TRUE(announce_package_hash());
    EXPECT_TRUE(peerman().m_extra_txns.empty()) << "package members are no first-time failures";
}

} // namespace
