/*
 * Drives the ZMQ notification interface from its command-line options to the messages a real
 * subscriber receives. The creation tests parse options, build the interface and compare its
 * notifier list and log lines, including the rule that one failed endpoint leaves no interface at
 * all. The event tests pass validation events through a scheduler thread, so they have to wait for
 * the queue before looking at results, and connect the subscriber before the first event. Others
 * make a notifier fail and check that it alone is dropped, also while another thread lists the
 * notifiers. The last test follows the destructor through its log lines and libzmq's threads.
 */
#include <zmq/zmqnotificationinterface.h>

#include <chain.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <common/args.h>
#include <kernel/chainstate_role.h>
#include <kernel/mempool_entry.h>
#include <kernel/mempool_removal_reason.h>
#include <logging.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <span.h>
#include <test/util/blocktree.h>
#include <test/util/log_capture.h>
#include <test/util/zmq_subscriber.h>
#include <test/zmq/zmq_test_util.h>
#include <validationinterface.h>
#include <zmq/zmqpublishnotifier.h>
#include <zmq/zmqrpc.h>

#include <gtest/gtest.h>

#include <zmq.h>

#include <dirent.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Listed in the order in which the interface creates its notifiers. Each name gives two options,
// -zmq<type> and -zmq<type>hwm.
constexpr const char* ZMQ_TYPES[]{"pubhashblock", "pubhashtx", "pubrawblock", "pubrawtx", "pubsequence"};

/** Reads every block as the text "block@<height>". */
bool ReadBlockByHeight(std::vector<std::byte>& out, const CBlockIndex& index)
{
    // The text stands in for a serialized block, so a test can tell from the message body which
    // index was asked for: height 3 gives "block@3".
    const std::string text{"block@" + std::to_string(index.nHeight)};
    const auto* bytes{reinterpret_cast<const std::byte*>(text.data())};
    out.assign(bytes, bytes + text.size());
    return true;
}

/** The global arguments with the ten ZMQ options registered by hand, as start-up would. */
class ZmqInterfaceTest : public ::testing::Test
{
protected:
    IpcDir dir;
    LogCapture log;

    // The arguments are global to the process, so they are cleared before and after each test; an
    // option left behind would add a notifier elsewhere.
    void SetUp() override { globalArgs.ResetAll(); }
    void TearDown() override { globalArgs.ResetAll(); }

    // Registers the options before parsing, as the parser refuses names it does not know. A test
    // that sets options more than once calls ResetAll in between, so no address from the previous
    // round stays.
    void SetOptions(const std::vector<std::string>& words)
    {
        for (const char* type : ZMQ_TYPES) {
            globalArgs.AddArg(std::string{"-zmq"} + type + "=<address>", "", ANY_VALUE, CAT_ZEROMQ);
            globalArgs.AddArg(std::string{"-zmq"} + type + "hwm=<n>", "", ANY_VALUE, CAT_ZEROMQ);
        }
        // The first entry takes the place of the program name, which the parser does not treat as
        // an option. The other pointers refer to the strings in words, which outlive the call.
        std::vector<const char*> argv{"zeltard"};
        for (const std::string& word : words) argv.push_back(word.c_str());
        std::string error;
        ASSERT_TRUE(globalArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }

    // Turns each listed notifier into "type address hwm", so one vector comparison checks the
    // order, the addresses and the limits together.
    static std::vector<std::string> Rows(const CZMQNotificationInterface& zmq)
    {
        std::vector<std::string> rows;
        for (const NotifierInfo& row : zmq.ListNotifiers()) rows.push_back(row.type + " " + row.address + " " + std::to_string(row.hwm));
        return rows;
    }
};

using ZmqInterfaceCreate = ZmqInterfaceTest;

TEST_F(ZmqInterfaceCreate, NoAddressOptionNoInterface)
{
    LogCategoryOn zmq_debug{KXLog::ZMQ};
    // A high water mark by itself asks for no notifier, so there is nothing to create.
    SetOptions({"-zmqpubhashtxhwm=5"});
    EXPECT_EQ(CZMQNotificationInterface::Create(ReadBlockByHeight), nullptr);
    EXPECT_EQ(log.Count("Initialize notification interface"), 0u);
    EXPECT_EQ(ZMQNotificationsToUniValue(nullptr).Write(), "[]");
}

TEST_F(ZmqInterfaceCreate, TypesInFixedOrderAddressesInGivenOrder)
{
    LogCategoryOn zmq_debug{KXLog::ZMQ};
    SetOptions({"-zmqpubsequence=" + dir.Endpoint("s"), "-zmqpubrawtx=" + dir.Endpoint("rt"),
                "-zmqpubhashtx=" + dir.Endpoint("h2"), "-zmqpubrawblock=unix:" + dir.Path("rb"),
                "-zmqpubhashtx=" + dir.Endpoint("h1"), "-zmqpubhashblock=" + dir.Endpoint("hb"),
                "-zmqpubhashtxhwm=77"});
    const auto zmq{CZMQNotificationInterface::Create(ReadBlockByHeight)};
    ASSERT_NE(zmq, nullptr);
    EXPECT_EQ(Rows(*zmq), (std::vector<std::string>{
                              "pubhashblock " + dir.Endpoint("hb") + " 1000",
                              "pubhashtx " + dir.Endpoint("h2") + " 77",
                              "pubhashtx " + dir.Endpoint("h1") + " 77",
                              "pubrawblock " + dir.Endpoint("rb") + " 1000",
                              "pubrawtx " + dir.Endpoint("rt") + " 1000",
                              "pubsequence " + dir.Endpoint("s") + " 1000",
                          }));
    int major{0}, minor{0}, patch{0};
    // Asks the linked library for its version, so the expected log line holds for whichever libzmq
    // is in use.
    zmq_version(&major, &minor, &patch);
    EXPECT_EQ(log.Count("version " + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch)), 1u);
    EXPECT_EQ(log.Count("Initialize notification interface"), 1u);
    EXPECT_EQ(log.Count("Notifier pubrawblock ready (address = " + dir.Endpoint("rb") + ")"), 1u);
    // One line for each of the six notifiers, the two pubhashtx ones counted separately.
    EXPECT_EQ(log.Count(" ready (address = "), 6u);
}

TEST_F(ZmqInterfaceCreate, OnlyALeadingUnixPrefixIsRewritten)
{
    LogCategoryOn zmq_debug{KXLog::ZMQ};
    // libzmq knows no "xunix" scheme: the unchanged text fails to bind, which makes Create give up.
    const std::string kept{"xunix:" + dir.Path("x")};
    SetOptions({"-zmqpubhashtx=" + kept});
    EXPECT_EQ(CZMQNotificationInterface::Create(ReadBlockByHeight), nullptr);
    EXPECT_EQ(log.Count("Notifier pubhashtx failed (address = " + kept + ")"), 1u);
}

TEST_F(ZmqInterfaceCreate, HighWaterMarksSaturateAndNegativesKeepTheDefault)
{
    // A negative value falls back to 1000, while 0 is kept as a real setting. Values above the int
    // range are clamped: 4294967296 is 2^32 and would turn into 0 if it were simply cut to 32
    // bits.
    const std::vector<std::pair<std::string, int>> cases{
        {"-5", 1000}, {"0", 0}, {"500", 500}, {"2147483647", 2147483647}, {"3000000000", 2147483647}, {"4294967296", 2147483647},
    };
    for (const auto& [text, hwm] : cases) {
        globalArgs.ResetAll();
        SetOptions({"-zmqpubsequence=" + dir.Endpoint("q"), "-zmqpubsequencehwm=" + text});
        // Goes out of scope at the end of each round, which frees the endpoint for the next one.
        const auto zmq{CZMQNotificationInterface::Create(ReadBlockByHeight)};
        ASSERT_NE(zmq, nullptr) << text;
        ASSERT_EQ(zmq->ListNotifiers().size(), 1u);
        EXPECT_EQ(zmq->ListNotifiers()[0].hwm, hwm) << text;
    }
}

using ZmqInterfaceAllOrNothing = ZmqInterfaceTest;

TEST_F(ZmqInterfaceAllOrNothing, OneEndpointThatCannotBeBoundStopsEveryNotifier)
{
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "with -debug=zmq" : "without -debug=zmq");
        // Holds the debug category on for one round only; the optional makes that depend on the
        // loop variable.
        std::optional<LogCategoryOn> zmq_debug;
        if (debug) zmq_debug.emplace(KXLog::ZMQ);
        // The capture spans both rounds, so the counts below start at this line and leave out the
        // messages of the first round.
        const size_t lines_before{log.lines().size()};
        // Someone else holds the second endpoint (over tcp: an ipc bind would take the path over).
        const std::string taken{"tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort(AF_INET))};
        // The endpoint opened before it is tcp as well, so binding it afterwards shows it was closed.
        const std::string first{"tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort(AF_INET))};
        // A context of its own, so the occupied port belongs to a socket that the interface knows
        // nothing about.
        void* other_context{zmq_ctx_new()};
        void* other{zmq_socket(other_context, ZMQ_PUB)};
        ASSERT_EQ(zmq_bind(other, taken.c_str()), 0);

        globalArgs.ResetAll();
        // Notifiers start in type order: pubhashblock binds its port, pubhashtx meets the occupied
        // one, and pubrawtx must not be tried at all.
        SetOptions({"-zmqpubhashblock=" + first, "-zmqpubhashtx=" + taken,
                    "-zmqpubrawtx=" + dir.Endpoint("c")});
        EXPECT_EQ(CZMQNotificationInterface::Create(ReadBlockByHeight), nullptr);
        const auto count{[&](const std::string& text) {
            size_t n{0};
            for (size_t i = lines_before; i < log.lines().size(); ++i) n += log.lines()[i].find(text) != std::string::npos;
            return n;
        }};
        // The reason for giving up is logged in both rounds, while the libzmq error and the
        // per-notifier lines depend on the debug category.
        EXPECT_EQ(count("Unable to start ZMQ notifications: notifier pubhashtx failed (address = " + taken + ")"), 1u);
        EXPECT_EQ(count("Error: Failed to bind address, msg: "), debug ? 1u : 0u);
        EXPECT_EQ(count("Notifier pubhashtx failed (address = " + taken + ")"), debug ? 1u : 0u);
        EXPECT_EQ(count("Notifier pubrawtx"), 0u);

        // Every socket opened before is closed again: the test can bind the endpoints itself.
        EXPECT_EQ(count("Notifier pubhashblock ready"), debug ? 1u : 0u);
        for (const std::string& endpoint : {first, dir.Endpoint("c")}) {
            void* probe{zmq_socket(other_context, ZMQ_PUB)};
            EXPECT_EQ(zmq_bind(probe, endpoint.c_str()), 0) << endpoint;
            // Every socket has to be closed before the context ends, because zmq_ctx_term waits
            // for open sockets and the test would hang.
            zmq_close(probe);
        }
        zmq_close(other);
        zmq_ctx_term(other_context);
    }
}

/** Scripted validation events delivered through the signals' queue to one subscriber. */
class ZmqInterfaceEvents : public ZmqInterfaceTest
{
protected:
    // Declared before the signals, whose task runner refers to it, so it is destroyed after them.
    CScheduler scheduler;
    std::unique_ptr<ValidationSignals> signals;
    TestBlockTree tree;

    void SetUp() override
    {
        ZmqInterfaceTest::SetUp();
        signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
        // Events are only queued by the calling thread; this thread runs them. Without it,
        // SyncWithValidationInterfaceQueue would wait forever.
        scheduler.serviceThread = std::thread{[this] { scheduler.runTasks(); }};
    }
    // The order matters. The interface is unregistered first, then the queue is drained so that no
    // pending callback can still reach it, and only then is it destroyed. The scheduler has to
    // keep running until the drain is over, and the signals go after its thread has been joined.
    void TearDown() override
    {
        if (m_zmq) signals->UnregisterValidationInterface(m_zmq.get());
        signals->SyncWithValidationInterfaceQueue();
        m_zmq.reset();
        scheduler.stopAndJoin();
        signals.reset();
        ZmqInterfaceTest::TearDown();
    }

    /** Keeps the interface and registers it until the test ends; null stays null. */
    CZMQNotificationInterface* Listen(std::unique_ptr<CZMQNotificationInterface> zmq)
    {
        // The fixture owns the interface from here on. The returned pointer is for looking at it
        // and stays valid until TearDown.
        m_zmq = std::move(zmq);
        if (m_zmq) signals->RegisterValidationInterface(m_zmq.get());
        return m_zmq.get();
    }

    static NewMempoolTransactionInfo Added(const CTransactionRef& tx)
    {
        return NewMempoolTransactionInfo{tx, /*fee=*/100, /*vsize=*/200, /*height=*/3, false, false, true, true};
    }

    // The header is left at its defaults, so this block's own hash says nothing about the index
    // passed with it. The expected messages take the block hash from the index.
    static std::shared_ptr<const CBlock> Block(std::vector<CTransactionRef> txs)
    {
        auto block{std::make_shared<CBlock>()};
        block->vtx = std::move(txs);
        return block;
    }

private:
    std::unique_ptr<CZMQNotificationInterface> m_zmq;
};

/** What one message says, in short: topic and body, the hashes as their hex texts. */
std::string Describe(const ZmqMessage& m)
{
    const std::string& body{m.body()};
    // These bodies carry the hash in the order of its hex text, so plain encoding gives the same
    // string as ToString.
    if (m.topic() == "hashblock" || m.topic() == "hashtx") return m.topic() + " " + HexEncode(MakeUCharSpan(body));
    if (m.topic() == "sequence") {
        // A sequence body is 32 hash bytes, one letter at offset 32 and, for mempool events, an
        // eight-byte little-endian number from offset 33. That makes 33 bytes for a block and 41
        // for a transaction; a body below 33 bytes must not get here.
        std::string text{"sequence " + HexEncode(MakeUCharSpan(body).first(32)) + " " + body[32]};
        if (body.size() == 41) text += " " + std::to_string(ReadLE64(reinterpret_cast<const unsigned char*>(body.data()) + 33));
        return text;
    }
    if (m.topic() == "rawtx") return "rawtx " + HexEncode(MakeUCharSpan(body));
    return m.topic() + " " + body;
}

TEST_F(ZmqInterfaceEvents, EachEventPublishesItsTopicsInOrder)
{
    const std::string endpoint{dir.Endpoint("e")};
    std::vector<std::string> words;
    // All five types share one endpoint, so the subscriber sees a single stream and the order
    // between topics can be checked.
    for (const char* type : ZMQ_TYPES) words.push_back(std::string{"-zmq"} + type + "=" + endpoint);
    SetOptions(words);
    CZMQNotificationInterface* const zmq{Listen(CZMQNotificationInterface::Create(ReadBlockByHeight))};
    ASSERT_NE(zmq, nullptr);
    ZmqSubscriber sub{endpoint};
    // A PUB socket drops what it sends while nobody is subscribed, so events fired before this
    // point could be lost.
    ASSERT_TRUE(sub.WaitConnected());

    CBlockIndex* genesis{tree.Add(nullptr, 1, 0x207fffff)};
    CBlockIndex* b1{tree.Add(genesis, 2, 0x207fffff)};
    CBlockIndex* b2{tree.Add(b1, 3, 0x207fffff)};
    CBlockIndex* b3{tree.Add(b2, 4, 0x207fffff)};
    // Two of the three carry witness data. For them the hashtx body has to be the txid, while the
    // rawtx body includes the witness.
    const CTransactionRef t1{SampleTx(11, true)}, t2{SampleTx(12, false)}, t3{SampleTx(13, true)};
    const auto hex{[](const uint256& h) { return h.ToString(); }};
    const auto raw{[](const CTransactionRef& tx) { return "rawtx " + HexEncode(MakeUCharSpan(Serialized(*tx, TX_SER_WITH_WITNESS))); }};

    signals->UpdatedBlockTip(b3, genesis, /*fInitialDownload=*/true); // initial download: nothing
    signals->UpdatedBlockTip(b1, b1, false);                          // only disconnected: nothing
    signals->UpdatedBlockTip(b3, genesis, false);                     // three connected: the tip only
    signals->BlockConnected(kernel::ChainstateRole{}, Block({t1, t2}), b3);
    // A block connected in the historical role publishes nothing, so t3 first appears in the
    // output when it enters the mempool.
    signals->BlockConnected(kernel::ChainstateRole{.validated = false, .historical = true}, Block({t3}), b2);
    // The transactions are published in the order the block holds them, here t2 before t1.
    signals->BlockDisconnected(Block({t2, t1}), b3);
    signals->TransactionAddedToMempool(Added(t3), 41);
    // Each removal gets its own number, 50 to 54, which ties every message to one reason and shows
    // that none is left out or sent twice.
    uint64_t removal_sequence{50};
    for (MemPoolRemovalReason reason : {MemPoolRemovalReason::EXPIRY, MemPoolRemovalReason::SIZELIMIT, MemPoolRemovalReason::REORG,
                                        MemPoolRemovalReason::CONFLICT, MemPoolRemovalReason::REPLACED}) {
        signals->TransactionRemovedFromMempool(t3, reason, removal_sequence++);
    }
    signals->SyncWithValidationInterfaceQueue();

    // Twenty messages: two for the tip, five for the connected block, five for the disconnected
    // one, three for the added transaction and five for the removals. The events meant to be
    // ignored would shift the sequence if they published anything.
    const std::vector<std::string> expected{
        "hashblock " + hex(b3->GetBlockHash()),
        "rawblock block@3",
        // BlockConnected: each transaction to every notifier, then the block.
        "hashtx " + hex(t1->GetHash().ToUint256()), raw(t1),
        "hashtx " + hex(t2->GetHash().ToUint256()), raw(t2),
        "sequence " + hex(b3->GetBlockHash()) + " C",
        "hashtx " + hex(t2->GetHash().ToUint256()), raw(t2),
        "hashtx " + hex(t1->GetHash().ToUint256()), raw(t1),
        "sequence " + hex(b3->GetBlockHash()) + " D",
        "hashtx " + hex(t3->GetHash().ToUint256()), raw(t3),
        "sequence " + hex(t3->GetHash().ToUint256()) + " A 41",
        "sequence " + hex(t3->GetHash().ToUint256()) + " R 50",
        "sequence " + hex(t3->GetHash().ToUint256()) + " R 51",
        "sequence " + hex(t3->GetHash().ToUint256()) + " R 52",
        "sequence " + hex(t3->GetHash().ToUint256()) + " R 53",
        "sequence " + hex(t3->GetHash().ToUint256()) + " R 54",
    };
    std::vector<std::string> got;
    for (const ZmqMessage& m : sub.ReceiveN(expected.size())) got.push_back(Describe(m));
    EXPECT_EQ(got, expected);
    // Reading exactly the expected count would miss extra messages at the end, so the stream has
    // to stay quiet as well.
    EXPECT_TRUE(sub.NothingWithin(std::chrono::milliseconds{200}));

}

TEST_F(ZmqInterfaceEvents, AnUnreadableBlockDropsTheRawBlockNotifierWithAWarning)
{
    const std::string endpoint{dir.Endpoint("u")};
    // The hash and raw block notifiers share a socket on purpose: dropping one must not close it
    // for the other.
    SetOptions({"-zmqpubhashblock=" + endpoint, "-zmqpubrawblock=" + endpoint, "-zmqpubrawtx=" + dir.Endpoint("u2")});
    // Reports every block as unreadable, which makes the raw block notifier fail on its first
    // event.
    CZMQNotificationInterface* const zmq{Listen(CZMQNotificationInterface::Create([](std::vector<std::byte>&, const CBlockIndex&) { return false; }))};
    ASSERT_NE(zmq, nullptr);
    ZmqSubscriber sub{endpoint};
    ASSERT_TRUE(sub.WaitConnected());
    CBlockIndex* genesis{tree.Add(nullptr, 1, 0x207fffff)};
    CBlockIndex* tip{tree.Add(genesis, 2, 0x207fffff)};

    {
        // Debug logging covers the first event only, since the read error is looked for there; the
        // later event runs without it.
        LogCategoryOn zmq_debug{KXLog::ZMQ};
        signals->UpdatedBlockTip(tip, genesis, false);
        signals->SyncWithValidationInterfaceQueue();
    }
    EXPECT_EQ(log.Count("Error: Can't read block from disk, msg: "), 1u);
    EXPECT_EQ(log.Count("ZMQ notifier pubrawblock (address = " + endpoint + ") stopped after a failed publication"), 1u);
    EXPECT_EQ(Rows(*zmq), (std::vector<std::string>{"pubhashblock " + endpoint + " 1000", "pubrawtx " + dir.Endpoint("u2") + " 1000"}));
    EXPECT_EQ(ZMQNotificationsToUniValue(zmq).Size(), 2u);

    // The warning is written without -debug=zmq too; the hash block notifier on the shared socket goes on.
    signals->UpdatedBlockTip(tree.Add(tip, 3, 0x207fffff), tip, false);
    signals->SyncWithValidationInterfaceQueue();
    std::vector<std::string> topics;
    for (const ZmqMessage& m : sub.ReceiveN(2)) topics.push_back(m.topic() + " " + std::to_string(m.counter()));
    // The counters run 0 and 1 without a gap: the failed raw block publication neither reset nor
    // used up a number of the hash block notifier.
    EXPECT_EQ(topics, (std::vector<std::string>{"hashblock 0", "hashblock 1"}));
}

/** A hash transaction notifier whose publications fail; counts the calls it gets. */
class FailingHashTxNotifier : public CZMQPublishHashTransactionNotifier
{
public:
    // The counter belongs to the test, because the notifier is destroyed as soon as it is dropped
    // and could not be asked afterwards.
    explicit FailingHashTxNotifier(std::atomic<int>& calls) : m_calls{calls} {}
    bool NotifyTransaction(const CTransaction&) override
    {
        ++m_calls;
        // Returning false is how a notifier reports failure, and the interface answers by removing
        // it.
        return false;
    }

private:
    std::atomic<int>& m_calls;
};

// Sets by hand what option parsing would otherwise supply, for notifiers passed straight to
// CreateWithNotifiers. The high water mark keeps its default of 1000.
std::unique_ptr<CZMQAbstractNotifier> Configured(std::unique_ptr<CZMQAbstractNotifier> notifier, const std::string& type, const std::string& address)
{
    notifier->SetType(type);
    notifier->SetAddress(address);
    return notifier;
}

TEST_F(ZmqInterfaceEvents, AFailedNotifierIsDroppedWhileLaterOnesPublishTheSameEvent)
{
    std::atomic<int> calls{0};
    const std::string endpoint{dir.Endpoint("f")};
    std::list<std::unique_ptr<CZMQAbstractNotifier>> notifiers;
    // The failing notifier comes first, so the second can publish the same event only if the loop
    // carries on correctly after removing an entry.
    notifiers.push_back(Configured(std::make_unique<FailingHashTxNotifier>(calls), "pubhashtx", dir.Endpoint("f2")));
    notifiers.push_back(Configured(CZMQAbstractNotifier::Create<CZMQPublishSequenceNotifier>(), "pubsequence", endpoint));
    CZMQNotificationInterface* const zmq{Listen(CZMQNotificationInterface::CreateWithNotifiers(std::move(notifiers)))};
    ASSERT_NE(zmq, nullptr);
    ZmqSubscriber sub{endpoint};
    ASSERT_TRUE(sub.WaitConnected());

    const CTransactionRef tx{SampleTx(21, false)};
    signals->TransactionAddedToMempool(Added(tx), 7);
    signals->TransactionAddedToMempool(Added(tx), 8);
    signals->SyncWithValidationInterfaceQueue();

    // Two events but one call: after its first failure the notifier was already gone when the
    // second event came.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.Count("ZMQ notifier pubhashtx (address = " + dir.Endpoint("f2") + ") stopped after a failed publication"), 1u);
    EXPECT_EQ(Rows(*zmq), (std::vector<std::string>{"pubsequence " + endpoint + " 1000"}));
    std::vector<std::string> got;
    for (const ZmqMessage& m : sub.ReceiveN(2)) got.push_back(Describe(m));
    EXPECT_EQ(got, (std::vector<std::string>{"sequence " + tx->GetHash().ToString() + " A 7", "sequence " + tx->GetHash().ToString() + " A 8"}));
}

TEST_F(ZmqInterfaceEvents, ListingWhileNotifiersAreDroppedNeverReadsADestroyedOne)
{
    std::atomic<int> calls{0};
    std::list<std::unique_ptr<CZMQAbstractNotifier>> notifiers;
    // Forty removals during a single event give the listing thread many chances to meet a list
    // that is being changed.
    for (int i = 0; i < 40; ++i) {
        notifiers.push_back(Configured(std::make_unique<FailingHashTxNotifier>(calls), "pubhashtx", dir.Endpoint("l" + std::to_string(i))));
    }
    notifiers.push_back(Configured(CZMQAbstractNotifier::Create<CZMQPublishSequenceNotifier>(), "pubsequence", dir.Endpoint("keep")));
    CZMQNotificationInterface* const zmq{Listen(CZMQNotificationInterface::CreateWithNotifiers(std::move(notifiers)))};
    ASSERT_NE(zmq, nullptr);

    std::atomic<bool> done{false};
    // Lists without pause while the scheduler thread drops notifiers. A row read from a destroyed
    // notifier would show a wrong type or limit, or be caught by a memory checker.
    std::thread lister{[&] {
        while (!done) {
            for (const NotifierInfo& row : zmq->ListNotifiers()) {
                EXPECT_TRUE(row.type == "pubhashtx" || row.type == "pubsequence");
                EXPECT_EQ(row.hwm, 1000);
            }
        }
    }};
    const CTransactionRef tx{SampleTx(22, false)};
    signals->TransactionAddedToMempool(Added(tx), 1);
    signals->SyncWithValidationInterfaceQueue();
    // Set after the queue is drained, so listing overlaps the whole event. The join has to follow
    // before the test ends, as the thread uses local variables by reference.
    done = true;
    lister.join();
    EXPECT_EQ(calls, 40);
    EXPECT_EQ(zmq->ListNotifiers().size(), 1u);
}

// Counts the entries of /proc/self/task, one per thread, leaving out the names that begin with a
// dot. Returns 0 if the directory cannot be opened.
size_t ThreadCount()
{
    size_t n{0};
    if (DIR* tasks{::opendir("/proc/self/task")}) {
        while (const dirent* entry{::readdir(tasks)}) n += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return n;
}

using ZmqInterfaceLifeCycle = ZmqInterfaceTest;

TEST_F(ZmqInterfaceLifeCycle, TheDestructorShutsDownInListOrderAndEndsTheContext)
{
    LogCategoryOn zmq_debug{KXLog::ZMQ};
    // Taken before the interface exists, because its context starts threads of its own; the count
    // has to return to this value at the end.
    const size_t threads_before{ThreadCount()};
    // pubhashtx and pubrawtx share the endpoint t, so three notifiers use two sockets.
    SetOptions({"-zmqpubsequence=" + dir.Endpoint("s"), "-zmqpubhashtx=" + dir.Endpoint("t"), "-zmqpubrawtx=" + dir.Endpoint("t")});
    auto zmq{CZMQNotificationInterface::Create(ReadBlockByHeight)};
    ASSERT_NE(zmq, nullptr);
    EXPECT_GT(ThreadCount(), threads_before);
    const size_t lines_before{log.lines().size()};
    zmq.reset();

    std::vector<std::string> shutdown_lines;
    for (size_t i = lines_before; i < log.lines().size(); ++i) {
        const std::string& line{log.lines()[i]};
        if (line.find("Shutdown notif") != std::string::npos || line.find("Close socket") != std::string::npos) shutdown_lines.push_back(line);
    }
    // One line for the interface, three for the notifiers and two for the sockets. The shared
    // socket is closed after pubrawtx, its last user, and not after pubhashtx.
    ASSERT_EQ(shutdown_lines.size(), 6u);
    EXPECT_NE(shutdown_lines[0].find("Shutdown notification interface"), std::string::npos);
    EXPECT_NE(shutdown_lines[1].find("Shutdown notifier pubhashtx at " + dir.Endpoint("t")), std::string::npos);
    EXPECT_NE(shutdown_lines[2].find("Shutdown notifier pubrawtx at " + dir.Endpoint("t")), std::string::npos);
    EXPECT_NE(shutdown_lines[3].find("Close socket at address " + dir.Endpoint("t")), std::string::npos);
    EXPECT_NE(shutdown_lines[4].find("Shutdown notifier pubsequence at " + dir.Endpoint("s")), std::string::npos);
    EXPECT_NE(shutdown_lines[5].find("Close socket at address " + dir.Endpoint("s")), std::string::npos);
    // zmq_ctx_term joined libzmq's threads; a joined thread can stay listed in /proc for a moment
    // on a busy machine, so the count is polled against a deadline.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{10}};
    while (ThreadCount() != threads_before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    EXPECT_EQ(ThreadCount(), threads_before);
}

} // namespace
