/*
 * Feeds "tx" messages to a peer manager through the fixture's Receive and checks what each one
 * leaves behind. The tests look at the pool, the ids a peer is taken to know, the queues of
 * announcements to other peers, the download manager's orphans and requests, and the debug log.
 * The first test runs while the node is still in initial download; the others use a derived
 * fixture that has left it. Tests with a table of cases mostly reuse one pool and log across the
 * loop, so they compare counts taken before and after, or match text that contains the ids of that
 * case's transactions. Where the test reads the download manager directly, it holds
 * m_tx_download_mutex.
 */
#include <net_processing_impl.h>

#include <consensus/validation.h>
#include <logging.h>
#include <policy/packages.h>
#include <test/util/peerman_message_fixture.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using CT = ConnectionType;
using NP = NetPermissionFlags;
using tinyformat::FormatToString;

/** Not a transaction: reading it throws. */
DataStream Malformed() { return DataStream{std::vector<uint8_t>{0x02, 0x00}}; }

TEST_F(PeerManagerMessageTest, TxDuringInitialDownloadChangesNothingNotEvenWhatThePeerKnows)
{
    // Guards the premise: without it, the checks below could pass or fail for reasons unrelated to
    // initial download.
    ASSERT_TRUE(m_setup->m_chain.chain.chainman().IsInitialBlockDownload());
    CNode* node{Ready("1.2.3.4")};
    const CTransactionRef tx{FreshSpend()};
    Receive(node, "tx", TxPayload(tx));
    // A payload that throws when read shows that the handler returns before deserializing. A
    // well-formed one could not tell an early return from a transaction that was parsed and then
    // dropped.
    EXPECT_NO_THROW(Receive(node, "tx", Malformed())) << "the payload is not read";
    EXPECT_FALSE(InPool(tx));
    EXPECT_FALSE(Knows(node, tx->GetHash().ToUint256()));
    EXPECT_TRUE(peerman().GetOrphanTransactions().empty());
    EXPECT_FALSE(node->m_disconnect_requested);
    EXPECT_FALSE(Misbehaved(node));
    // Zero is the value from before any acceptance;
    // ValidTxIsAcceptedRelayedTimedAndItsReplacementKept shows it moving to the current time once
    // a transaction enters the pool.
    EXPECT_EQ(node->m_last_tx_time.load(), 0s);
}

// Fixture for behaviour after initial download, when the handler processes transactions.
// GoogleTest constructs a new fixture for each test, so pool, log and peers are not carried from
// one test to the next, though the cases looped over within a test do share them.
class PeerManagerTxMessages : public PeerManagerMessageTest
{
protected:
    PeerManagerTxMessages() { LeaveInitialDownload(); }

    /** The debug lines of AcceptToMemoryPool since `from`, as the txids they name, in order. */
    std::vector<std::string> AcceptedSince(size_t from)
    {
        std::vector<std::string> txids;
        for (size_t i{from}; i < m_log.lines().size(); ++i) {
            const std::string& line{m_log.lines()[i]};
            const size_t at{line.find(": accepted ")};
            // Both fragments must be present, so other lines that merely mention an acceptance, or
            // AcceptToMemoryPool lines without one, are skipped.
            if (line.find("AcceptToMemoryPool: peer=") != std::string::npos && at != std::string::npos) {
                // The marker ": accepted " is 11 characters long, so the id starts at `at + 11`; a
                // txid prints as 64 hex digits.
                txids.push_back(line.substr(at + 11, 64));
            }
        }
        return txids;
    }

    // Many expectations here count debug lines, and these are written only while their category is
    // enabled. With a category off, checks for one line would fail and checks for zero lines would
    // pass without proving anything.
    LogCategoryOn m_tx_logs{KXLog::MEMPOOL | KXLog::MEMPOOLREJ | KXLog::TXPACKAGES | KXLog::PRIVATEBROADCAST};
};

TEST_F(PeerManagerTxMessages, RefusedSendersAreDisconnectedBeforeThePayloadIsRead)
{
    struct Case {
        std::string label;
        bool blocks_only;
        CT type;
        NP permissions;
        bool refused;
    };
    const std::vector<Case> cases{
        {"block-relay-only", false, CT::BLOCK_RELAY, NP::None, true},
        {"feeler", false, CT::FEELER, NP::None, true},
        {"-blocksonly, inbound without the relay permission", true, CT::INBOUND, NP::None, true},
        {"-blocksonly, inbound with the relay permission", true, CT::INBOUND, NP::Relay, false},
    };
    for (const Case& c : cases) {
        PeerManagerOptions opts;
        opts.ignore_incoming_txs = c.blocks_only;
        Remake(opts);
        // Remake brings in a new manager, so the step the constructor took for the first one is
        // repeated for each case.
        LeaveInitialDownload();
        CNode* node{Ready("1.2.3.4", {.type = c.type, .permissions = c.permissions})};
        // Node ids start again with each manager: count the lines this case adds.
        const std::string line{"transaction sent in violation of protocol, " + node->DisconnectMsg()};
        const size_t lines_before{m_log.Count(line)};
        if (c.refused) {
            // The payload is malformed, so the absence of a throw shows that the refusal comes
            // before parsing.
            EXPECT_NO_THROW(Receive(node, "tx", Malformed())) << c.label;
            EXPECT_EQ(m_log.Count(line), lines_before + 1) << c.label;
            EXPECT_TRUE(node->m_disconnect_requested) << c.label;
            EXPECT_FALSE(Misbehaved(node)) << c.label;
        } else {
            const CTransactionRef tx{FreshSpend()};
            Receive(node, "tx", TxPayload(tx));
            EXPECT_TRUE(InPool(tx)) << c.label;
            EXPECT_EQ(m_log.Count(line), lines_before) << c.label;
            EXPECT_FALSE(node->m_disconnect_requested) << c.label;
        }
    }
}

TEST_F(PeerManagerTxMessages, SenderKnowsTheIdItNegotiated)
{
    for (const bool wtxid_relay : {false, true}) {
        CNode* node{Ready(wtxid_relay ? "1.2.3.5" : "1.2.3.4", {.wtxid_relay = wtxid_relay})};
        // Rejected, so nothing but the handler itself marks it known.
        CMutableTransaction spend{*FreshSpend()};
        // The output exceeds the value of the coin being spent, which makes the transaction
        // invalid whatever its fee or script.
        spend.vout[0].nValue = 200'000;
        const CTransactionRef tx{MakeTransactionRef(std::move(spend))};
        // The two expectations below are opposites, so they can hold together only if the two ids
        // differ.
        ASSERT_NE(tx->GetHash().ToUint256(), tx->GetWitnessHash().ToUint256());
        Receive(node, "tx", TxPayload(tx));
        EXPECT_EQ(Knows(node, tx->GetWitnessHash().ToUint256()), wtxid_relay);
        EXPECT_EQ(Knows(node, tx->GetHash().ToUint256()), !wtxid_relay);
    }
}

TEST_F(PeerManagerTxMessages, ValidTxIsAcceptedRelayedTimedAndItsReplacementKept)
{
    CNode* sender{Ready("1.2.3.4")};
    CNode* other{Ready("1.2.3.5")};
    const COutPoint coin{m_setup->m_chain.AddCoin(100'000)};
    const CTransactionRef first{MakeTransactionRef(mempool_test::SpendAnyone({coin}, {99'000}))};
    // Spends the same coin as `first`, so the two conflict. From 100'000, `first` pays a fee of
    // 1'000 and this one 10'000, enough to replace it.
    const CTransactionRef replacement{MakeTransactionRef(mempool_test::SpendAnyone({coin}, {90'000}))};

    Receive(sender, "tx", TxPayload(first));
    ASSERT_TRUE(InPool(first));
    EXPECT_EQ(sender->m_last_tx_time.load(), NOW);
    EXPECT_EQ(Queued(other), std::set<Wtxid>{first->GetWitnessHash()});
    EXPECT_TRUE(Queued(sender).empty()) << "the sender knows it";

    // Moves the clock so that the second acceptance gives a different time from the first;
    // otherwise a stale m_last_tx_time would go unnoticed.
    m_time.Set(NOW + 5s);
    Receive(sender, "tx", TxPayload(replacement));
    ASSERT_TRUE(InPool(replacement));
    EXPECT_FALSE(InPool(first));
    EXPECT_EQ(sender->m_last_tx_time.load(), NOW + 5s);
    ASSERT_EQ(peerman().m_extra_txns.size(), 1u);
    EXPECT_EQ(peerman().m_extra_txns[0].first, first->GetWitnessHash()) << "the replaced transaction is kept for compact blocks";
    EXPECT_EQ(AcceptedSince(0), (std::vector<std::string>{first->GetHash().ToString(), replacement->GetHash().ToString()}));
}

TEST_F(PeerManagerTxMessages, InvalidTxIsAFirstTimeFailureNeverPunishedAndNotSubmittedAgain)
{
    CNode* sender{Ready("1.2.3.4")};
    CMutableTransaction spend{*FreshSpend()};
    spend.vout[0].nValue = 200'000;
    const CTransactionRef tx{MakeTransactionRef(std::move(spend))};
    // Includes the peer id and both transaction ids, so the count covers this sender's rejection
    // of this transaction alone.
    const std::string rejected{FormatToString("%s (wtxid=%s) from peer=%d was not accepted: bad-txns-in-belowout", tx->GetHash().ToString(),
                                              tx->GetWitnessHash().ToString(), sender->GetId())};

    Receive(sender, "tx", TxPayload(tx));
    EXPECT_EQ(m_log.Count(rejected), 1u);
    ASSERT_EQ(peerman().m_extra_txns.size(), 1u) << "only a first-time failure is kept for compact blocks";
    EXPECT_EQ(peerman().m_extra_txns[0].first, tx->GetWitnessHash());
    EXPECT_FALSE(Misbehaved(sender));
    EXPECT_FALSE(sender->m_disconnect_requested);
    EXPECT_EQ(sender->m_last_tx_time.load(), 0s);

    // Now a known reject, the download manager says not to validate it.
    Receive(sender, "tx", TxPayload(tx));
    // Both counts stay at one: a second validation would have logged the rejection again, and
    // treating it as a first-time failure would have stored the transaction twice.
    EXPECT_EQ(m_log.Count(rejected), 1u);
    EXPECT_EQ(peerman().m_extra_txns.size(), 1u);
}

TEST_F(PeerManagerTxMessages, MissingInputsKeepAnOrphanAndRequestItsParent)
{
    CNode* sender{Ready("1.2.3.4")};
    const CTransactionRef parent{FreshSpend()};
    // Spends output 0 of a parent that has not been sent yet, so its input cannot be found.
    const CTransactionRef orphan{MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{parent->GetHash(), 0}}, {90'000}))};
    Receive(sender, "tx", TxPayload(orphan));

    const std::vector<node::OrphanListEntry> orphans{peerman().GetOrphanTransactions()};
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].tx->GetWitnessHash(), orphan->GetWitnessHash());
    EXPECT_EQ(orphans[0].announcers, std::set<NodeId>{sender->GetId()});
    // A peer that sends a child is taken to have its parent, so the parent's txid is marked known
    // although the sender never announced it.
    EXPECT_TRUE(Knows(sender, parent->GetHash().ToUint256()));
    std::vector<GenTxid> requests;
    {
        // The guard ends with this block, so the test no longer holds the mutex when the next
        // Receive runs. Asking for an hour past NOW makes a request that was scheduled with a
        // delay due as well.
        const std::lock_guard lock{peerman().m_tx_download_mutex};
        requests = peerman().m_txdownload.GetRequestsToSend(sender->GetId(), NOW + 1h);
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].ToUint256(), parent->GetHash().ToUint256()) << "the parent by txid";

    // The parent's arrival lets the orphan be reconsidered before the sender's next message.
    Receive(sender, "tx", TxPayload(parent));
    EXPECT_TRUE(InPool(parent));
    const std::lock_guard lock{peerman().m_tx_download_mutex};
    // The orphan is only waiting in the sender's work queue at this point; the message that
    // brought the parent did not validate it.
    const CTransactionRef reconsidered{peerman().m_txdownload.GetTxToReconsider(sender->GetId())};
    ASSERT_NE(reconsidered, nullptr);
    EXPECT_EQ(reconsidered->GetWitnessHash(), orphan->GetWitnessHash());
}

TEST_F(PeerManagerTxMessages, LowFeeParentWithItsChildIsEvaluatedAsAPackage)
{
    CNode* sender{Ready("1.2.3.4")};
    CNode* other{Ready("1.2.3.5")};
    struct Case {
        std::string label;
        /** The parent goes first and is sent again after the child (the download manager offers the pair). */
        bool parent_first;
        CAmount child_fee;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"child first: the parent's rejection finds the pair", false, 10'000, true},
        {"parent first: its second arrival finds the pair", true, 10'000, true},
        {"the pair pays too little", false, 1, false},
    };
    for (const Case& c : cases) {
        // The parent pays no fee, so it cannot enter the pool alone and depends on the child to
        // pay for both. Its output is worth the full 100'000, so a child fee of 10'000 leaves an
        // output of 90'000, and a fee of 1 leaves 99'999.
        const CTransactionRef parent{FreshSpend(0)};
        const CTransactionRef child{MakeTransactionRef(mempool_test::SpendAnyone({COutPoint{parent->GetHash(), 0}}, {100'000 - c.child_fee}))};
        // Built only to obtain the text that the log prints for this pair and, further down, the
        // package hash. It is not handed to the manager, and both members name the sender because
        // both arrive from it.
        const node::PackageToValidate package{parent, child, sender->GetId(), sender->GetId()};
        const std::string evaluation{FormatToString("package evaluation for %s: ", package.ToString())};
        // Earlier cases have logged acceptances too; starting from here keeps them out of the
        // comparison below.
        const size_t lines_before{m_log.lines().size()};

        if (c.parent_first) {
            Receive(sender, "tx", TxPayload(parent));
            EXPECT_EQ(m_log.Count(evaluation), 0u) << c.label;
            Receive(sender, "tx", TxPayload(child));
            EXPECT_EQ(m_log.Count(evaluation), 0u) << c.label << ": the child alone is kept as an orphan";
        } else {
            Receive(sender, "tx", TxPayload(child));
        }
        // The step that triggers the evaluation in both orders. With the child first, this is the
        // parent's first arrival and its low-fee rejection finds the waiting orphan; with the
        // parent first, it is a repeat of a transaction already rejected.
        Receive(sender, "tx", TxPayload(parent));

        EXPECT_EQ(m_log.Count(evaluation + (c.accepted ? "package accepted" : "package rejected")), 1u) << c.label;
        EXPECT_EQ(InPool(parent), c.accepted) << c.label;
        EXPECT_EQ(InPool(child), c.accepted) << c.label;
        if (c.accepted) {
            EXPECT_EQ(AcceptedSince(lines_before), (std::vector<std::string>{child->GetHash().ToString(), parent->GetHash().ToString()}))
                << c.label << ": the child's result is handled first";
            // Tests for membership, not equality, because the queue is not cleared between cases
            // and still holds earlier announcements.
            EXPECT_TRUE(Queued(other).contains(child->GetWitnessHash())) << c.label;
        } else {
            // The package hash is wrapped as a Wtxid so that it can be offered like an announced
            // transaction. A true result means the download manager already has it on record, and
            // asking as `other` shows that the record is not tied to the sender.
            const Wtxid package_hash{Wtxid::FromUint256(GetPackageHash(package.m_txns))};
            const std::lock_guard lock{peerman().m_tx_download_mutex};
            EXPECT_TRUE(peerman().m_txdownload.AddTxAnnouncement(other->GetId(), package_hash, 0us))
                << c.label << ": the failed pair is remembered until the tip changes";
        }
    }
}

TEST_F(PeerManagerTxMessages, ForceRelayNeedsBothBitsAndAPoolTransaction)
{
    CNode* other{Ready("1.2.3.9")};
    struct Case {
        std::string label;
        NP permissions;
        bool in_pool;
    };
    const std::vector<Case> cases{
        {"force relay, in the pool", NP::ForceRelay, true},
        {"force relay, rejected earlier", NP::ForceRelay, false},
        {"relay only", NP::Relay, true},
    };
    int n{0};
    for (const Case& c : cases) {
        CNode* sender{Ready(FormatToString("1.2.3.%d", ++n), {.type = CT::INBOUND, .permissions = c.permissions})};
        CMutableTransaction spend{*FreshSpend()};
        // Overspending gets the transaction rejected, which gives the case where the second
        // arrival finds nothing in the pool.
        if (!c.in_pool) spend.vout[0].nValue = 200'000;
        const CTransactionRef tx{MakeTransactionRef(std::move(spend))};
        Receive(sender, "tx", TxPayload(tx));
        ASSERT_EQ(InPool(tx), c.in_pool) << c.label;
        {
            // Announced once already (or never); the queue shows only what this second arrival adds.
            const std::lock_guard lock{RelayOf(other).m_inventory_mutex};
            RelayOf(other).m_inventory_to_send.clear();
        }
        // The fragment occurs in both "Force relaying" and "Not relaying", and would also match a
        // capitalised "Relaying", so a single count catches whichever line is written.
        const size_t forced_before{m_log.Count("elaying")};
        Receive(sender, "tx", TxPayload(tx));
        const bool forced{c.permissions == NP::ForceRelay};
        const std::string ids{FormatToString("%s (wtxid=%s) from ", tx->GetHash().ToString(), tx->GetWitnessHash().ToString())};
        const std::string forced_line{FormatToString("Force relaying tx %speer=%d", ids, sender->GetId())};
        const std::string ignored_line{FormatToString("Not relaying non-mempool transaction %sforcerelay peer=%d", ids, sender->GetId())};
        EXPECT_EQ(m_log.Count(forced_line), forced && c.in_pool ? 1u : 0u) << c.label;
        EXPECT_EQ(m_log.Count(ignored_line), forced && !c.in_pool ? 1u : 0u) << c.label;
        // With force relay the second arrival adds exactly one line, whichever of the two it is;
        // with plain relay it adds none, even though the transaction is in the pool.
        EXPECT_EQ(m_log.Count("elaying"), forced_before + (forced ? 1 : 0)) << c.label;
        const bool announced{c.in_pool && forced};
        EXPECT_EQ(Queued(other), announced ? std::set<Wtxid>{tx->GetWitnessHash()} : std::set<Wtxid>{}) << c.label;
        EXPECT_TRUE(Queued(sender).empty()) << c.label << ": the sender knows it";
    }
}

TEST_F(PeerManagerTxMessages, OurPrivateTransactionComingBackStopsItsBroadcast)
{
    struct Case {
        size_t confirmations;
        size_t pending_before;
        size_t pending_after;
    };
    // The pending connections drop by the sends still owed out of three, and never below zero. No
    // confirmations: 5 - 3 = 2. One: 5 - 2 = 3, but from 1 the result stops at 0. With three or
    // four nothing is owed, so 5 stays 5; the last case guards against the unsigned difference
    // wrapping around.
    const std::vector<Case> cases{{0, 5, 2}, {1, 5, 3}, {1, 1, 0}, {3, 5, 5}, {4, 5, 5}};
    // Shared by carriers and senders and not reset between cases, so every peer gets an address of
    // its own.
    int n{0};
    for (const Case& c : cases) {
        const CTransactionRef tx{FreshSpend()};
        ASSERT_TRUE(peerman().m_private_broadcast.Add(tx));
        for (size_t i{0}; i < c.confirmations; ++i) {
            CNode* carrier{AddNode(CT::PRIVATE_BROADCAST, FormatToString("10.0.0.%d", ++n))};
            peerman().InitializeNode(*carrier, TEST_LOCAL_SERVICES);
            // Sending must be recorded before it can be confirmed, since the confirmation names
            // only the node. The pick is certain to be `tx` because each earlier case ended with
            // the private broadcast list empty.
            ASSERT_EQ(peerman().m_private_broadcast.PickTxForSend(carrier->GetId(), carrier->m_addr), tx);
            peerman().m_private_broadcast.NodeConfirmedReception(carrier->GetId());
        }
        // Subtracting 0 just returns the current count; subtracting that count then brings it to
        // zero. The next line can therefore set exactly pending_before, whatever the previous case
        // left.
        m_setup->m_connman->SubPendingBroadcastConnections(m_setup->m_connman->SubPendingBroadcastConnections(0));
        m_setup->m_connman->AddPendingBroadcastConnections(c.pending_before);

        CNode* sender{Ready(FormatToString("1.2.3.%d", ++n))};
        Receive(sender, "tx", TxPayload(tx));
        const std::string label{FormatToString("%d confirmations, %d pending", c.confirmations, c.pending_before)};
        EXPECT_EQ(m_log.Count(FormatToString("Received our privately broadcast transaction (txid=%s) from the network from %s; "
                                             "stopping private broadcast attempts",
                                             tx->GetHash().ToString(), sender->LogPeer())),
                  1u)
            << label;
        EXPECT_TRUE(peerman().GetPrivateBroadcastInfo().empty()) << label;
        EXPECT_EQ(m_setup->m_connman->SubPendingBroadcastConnections(0), c.pending_after) << label;
        EXPECT_TRUE(InPool(tx)) << label << ": then it is handled as any other";
    }
    Receive(Ready("1.2.4.1"), "tx", TxPayload(FreshSpend()));
    // One line for each case and none for the unrelated transaction just received.
    EXPECT_EQ(m_log.Count("Received our privately broadcast transaction"), cases.size()) << "not for other transactions";
}

} // namespace
