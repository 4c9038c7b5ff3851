/*
 * Drives the ZMQ publish notifiers through Initialize, Notify and Shutdown on a real libzmq
 * context, then reads what they sent back through a subscriber or looks at sockets, counters and
 * captured log lines. A published message has three frames: topic, body and a four-byte
 * little-endian counter. The counter belongs to one notifier and moves only on a successful send,
 * while the socket is shared by notifiers with the same endpoint text. Order matters: the
 * subscriber must be connected before the notifications it should see, and sockets must be closed
 * before their context is ended.
 */
#include <zmq/zmqpublishnotifier.h>

#include <chain.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <span.h>
#include <test/util/blocktree.h>
#include <test/util/log_capture.h>
#include <test/util/zmq_subscriber.h>
#include <test/zmq/zmq_test_util.h>
#include <zmq/zmqutil.h>

#include <gtest/gtest.h>

#include <zmq.h>

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using HashBlockNotifier = OpenNotifier<CZMQPublishHashBlockNotifier>;
using HashTxNotifier = OpenNotifier<CZMQPublishHashTransactionNotifier>;
using RawTxNotifier = OpenNotifier<CZMQPublishRawTransactionNotifier>;
using SequenceNotifier = OpenNotifier<CZMQPublishSequenceNotifier>;

// Joins a caller-supplied block reader to the raw block notifier, so a test decides which bytes a
// block has and whether reading it succeeds.
class RawBlockNotifier : public OpenNotifier<CZMQPublishRawBlockNotifier>
{
public:
    // The base constructor used here receives only the reader, so type and address have to be set
    // in the body, before Initialize needs them.
    RawBlockNotifier(const std::string& address, BlockReader reader)
        : OpenNotifier<CZMQPublishRawBlockNotifier>{std::move(reader)}
    {
        SetType("pubrawblock");
        SetAddress(address);
    }
};

/** A libzmq context of the test's own, ended after every notifier of the test shut down. */
class ZmqPublisherTest : public ::testing::Test
{
protected:
    void* context{zmq_ctx_new()};
    IpcDir dir;
    LogCapture log;
    // Turns the ZMQ category on for the whole test, since several tests count log lines as proof
    // of what the notifier did.
    LogCategoryOn zmq_debug{KXLog::ZMQ};

    // zmq_ctx_term blocks until every socket of the context is closed, so a test has to shut down
    // its initialised notifiers, and close sockets it opened itself, before it ends.
    ~ZmqPublisherTest() override { zmq_ctx_term(context); }
};

// Reads an option of type int straight from the socket, which shows what libzmq really holds and
// not what a notifier remembers. If the call fails, the result stays -1, a value none of the
// callers expects.
int SocketOption(void* socket, int option)
{
    int value{-1};
    size_t size{sizeof(value)};
    zmq_getsockopt(socket, option, &value, &size);
    return value;
}

using ZmqPublisherFrames = ZmqPublisherTest;

TEST_F(ZmqPublisherFrames, EveryTopicSendsTopicBodyAndCounter)
{
    const std::string endpoint{dir.Endpoint("f")};
    TestBlockTree tree;
    const CBlockIndex* block{tree.Add(nullptr, 1, 0x207fffff)};
    // The length is explicit because the text contains a zero byte, which would otherwise end it
    // after one byte: 2 + 18 + 1 = 21. The bytes are no valid block, so the test also shows that
    // the reader's output is published without being parsed.
    const std::string stored_block{"\x01\x00stored block bytes\xff", 21};
    HashBlockNotifier hash_block{"pubhashblock", endpoint};
    HashTxNotifier hash_tx{"pubhashtx", endpoint};
    RawBlockNotifier raw_block{endpoint, [&](std::vector<std::byte>& out, const CBlockIndex& index) {
                                   EXPECT_EQ(&index, block);
                                   const auto* bytes{reinterpret_cast<const std::byte*>(stored_block.data())};
                                   out.assign(bytes, bytes + stored_block.size());
                                   return true;
                               }};
    RawTxNotifier raw_tx{"pubrawtx", endpoint};
    SequenceNotifier sequence{"pubsequence", endpoint};
    for (CZMQAbstractNotifier* n : std::initializer_list<CZMQAbstractNotifier*>{&hash_block, &hash_tx, &raw_block, &raw_tx, &sequence}) {
        ASSERT_TRUE(n->Initialize(context));
    }
    // A PUB socket drops messages nobody has subscribed to, so nothing may be published until the
    // subscriber is connected, or the counters received would not start at 0.
    ZmqSubscriber sub{endpoint};
    ASSERT_TRUE(sub.WaitConnected());

    // Only a transaction with a witness has two different hashes. The ASSERT_NE below makes sure
    // of that, since otherwise publishing the witness hash by mistake would go unnoticed.
    const CTransactionRef witness_tx{SampleTx(1, /*witness=*/true)};
    const CTransactionRef plain_tx{SampleTx(2, /*witness=*/false)};
    ASSERT_NE(witness_tx->GetHash().ToUint256(), witness_tx->GetWitnessHash().ToUint256());
    ASSERT_TRUE(hash_block.NotifyBlock(block));
    ASSERT_TRUE(hash_tx.NotifyTransaction(*witness_tx));
    ASSERT_TRUE(raw_block.NotifyBlock(block));
    ASSERT_TRUE(raw_tx.NotifyTransaction(*witness_tx));
    ASSERT_TRUE(raw_tx.NotifyTransaction(*plain_tx));
    ASSERT_TRUE(sequence.NotifyBlockConnect(block));
    ASSERT_TRUE(sequence.NotifyBlockDisconnect(block));
    // Every byte of this mempool sequence number differs, so the expected body 08 07 ... 01 proves
    // the little-endian order.
    ASSERT_TRUE(sequence.NotifyTransactionAcceptance(*witness_tx, 0x0102030405060708));
    ASSERT_TRUE(sequence.NotifyTransactionRemoval(*plain_tx, 9));

    // All five notifiers use one endpoint text and so one socket, which is why the messages can be
    // compared in the order they were sent.
    const std::vector<ZmqMessage> got{sub.ReceiveN(9)};
    ASSERT_EQ(got.size(), 9u);
    for (const ZmqMessage& m : got) ASSERT_EQ(m.frames.size(), 3u) << m.topic();

    const std::string block_hash{ReversedBytes(block->GetBlockHash())};
    struct Expected {
        std::string topic;
        std::string body;
        uint32_t counter;
    };
    // Counters run per notifier: the second rawtx has 1 although five messages went before it, and
    // the four sequence messages count 0 to 3. Block events end in C or D right after the hash; A
    // and R are followed by the eight-byte mempool sequence.
    const std::vector<Expected> expected{
        {"hashblock", block_hash, 0},
        {"hashtx", ReversedBytes(witness_tx->GetHash().ToUint256()), 0},
        {"rawblock", stored_block, 0},
        {"rawtx", Serialized(*witness_tx, TX_SER_WITH_WITNESS), 0},
        {"rawtx", Serialized(*plain_tx, TX_SER_NO_WITNESS), 1},
        {"sequence", block_hash + "C", 0},
        {"sequence", block_hash + "D", 1},
        {"sequence", ReversedBytes(witness_tx->GetHash().ToUint256()) + "A" + std::string{"\x08\x07\x06\x05\x04\x03\x02\x01", 8}, 2},
        {"sequence", ReversedBytes(plain_tx->GetHash().ToUint256()) + "R" + std::string{"\x09\0\0\0\0\0\0\0", 8}, 3},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].topic(), expected[i].topic) << i;
        // Compared as hex so that a mismatch in binary data prints readably.
        EXPECT_EQ(HexEncode(MakeUCharSpan(got[i].body())), HexEncode(MakeUCharSpan(expected[i].body))) << i;
        EXPECT_EQ(got[i].counter(), expected[i].counter) << i;
    }
    // The hash bodies read as the texts the node shows everywhere else.
    EXPECT_EQ(HexEncode(MakeUCharSpan(got[0].body())), block->GetBlockHash().ToString());
    EXPECT_EQ(HexEncode(MakeUCharSpan(got[1].body())), witness_tx->GetHash().ToString());
    // 32 hash bytes plus the label letter make 33; the eight-byte mempool sequence brings a
    // transaction event to 41.
    EXPECT_EQ(got[5].body().size(), 33u);
    EXPECT_EQ(got[7].body().size(), 41u);
    EXPECT_EQ(log.Count("Publish hashblock " + block->GetBlockHash().ToString() + " to " + endpoint), 1u);
    EXPECT_EQ(log.Count("Publish hashtx mempool acceptance " + witness_tx->GetHash().ToString()), 1u);

    for (CZMQAbstractNotifier* n : std::initializer_list<CZMQAbstractNotifier*>{&hash_block, &hash_tx, &raw_block, &raw_tx, &sequence}) n->Shutdown();
}

using ZmqPublisherCounter = ZmqPublisherTest;

TEST_F(ZmqPublisherCounter, CountsFromZeroAndWrapsAfterTheLargestValue)
{
    const std::string endpoint{dir.Endpoint("c")};
    HashTxNotifier notifier{"pubhashtx", endpoint};
    ASSERT_TRUE(notifier.Initialize(context));
    ZmqSubscriber sub{endpoint};
    ASSERT_TRUE(sub.WaitConnected());
    const CTransactionRef tx{SampleTx(3, false)};

    for (int i = 0; i < 256; ++i) ASSERT_TRUE(notifier.NotifyTransaction(*tx));
    const std::vector<ZmqMessage> got{sub.ReceiveN(256)};
    ASSERT_EQ(got.size(), 256u);
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(got[i].counter(), i);
    // 255 is the largest value that fits the first byte, so ff 00 00 00 shows that the lowest byte
    // comes first.
    EXPECT_EQ(got[255].frames[2], std::string("\xff\x00\x00\x00", 4));

    // Jumps to the largest 32-bit value: the next message carries ff ff ff ff and the one after it
    // starts again from zero.
    notifier.set_sequence(4294967295u);
    ASSERT_TRUE(notifier.NotifyTransaction(*tx));
    ASSERT_TRUE(notifier.NotifyTransaction(*tx));
    const std::vector<ZmqMessage> wrap{sub.ReceiveN(2)};
    ASSERT_EQ(wrap.size(), 2u);
    EXPECT_EQ(wrap[0].frames[2], std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(wrap[1].frames[2], std::string("\x00\x00\x00\x00", 4));
    notifier.Shutdown();
}

TEST_F(ZmqPublisherCounter, AnUnreadableBlockSendsNothingAndKeepsTheCounter)
{
    const std::string endpoint{dir.Endpoint("r")};
    TestBlockTree tree;
    const CBlockIndex* block{tree.Add(nullptr, 1, 0x207fffff)};
    // Captured by reference, so changing it later turns the same reader from failing to
    // succeeding.
    bool readable{false};
    RawBlockNotifier notifier{endpoint, [&](std::vector<std::byte>& out, const CBlockIndex&) {
                                  // The buffer is filled even when the read is reported as failed,
                                  // so a notifier that ignored the result would send these bytes
                                  // and be caught. 0x5a is the letter Z, hence the body ZZZ below.
                                  out.assign(3, std::byte{0x5a});
                                  return readable;
                              }};
    ASSERT_TRUE(notifier.Initialize(context));
    ZmqSubscriber sub{endpoint};
    ASSERT_TRUE(sub.WaitConnected());

    EXPECT_FALSE(notifier.NotifyBlock(block));
    EXPECT_EQ(log.Count("Error: Can't read block from disk, msg: "), 1u);
    EXPECT_TRUE(sub.NothingWithin(std::chrono::milliseconds{200}));
    readable = true;
    ASSERT_TRUE(notifier.NotifyBlock(block));
    const std::optional<ZmqMessage> m{sub.Receive()};
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body(), "ZZZ");
    // Still 0: the failed attempt used up no number, so subscribers don't see a gap for a message
    // that was never sent.
    EXPECT_EQ(m->counter(), 0u);
    notifier.Shutdown();
}

TEST(ZmqPublisherSend, AFailedSendKeepsTheCounter)
{
    // A context shut down under the socket makes every send fail with ETERM (once the socket has
    // looked at its commands, which sends do at most every few milliseconds).
    void* context{zmq_ctx_new()};
    IpcDir dir;
    LogCapture log;
    LogCategoryOn zmq_debug{KXLog::ZMQ};
    HashTxNotifier notifier{"pubhashtx", dir.Endpoint("s")};
    ASSERT_TRUE(notifier.Initialize(context));
    const CTransactionRef tx{SampleTx(4, false)};
    // With no subscriber the PUB socket discards the message but reports success, so the counter
    // still advances to 1.
    ASSERT_TRUE(notifier.NotifyTransaction(*tx));
    EXPECT_EQ(notifier.sequence(), 1u);
    zmq_ctx_shutdown(context);
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    EXPECT_FALSE(notifier.NotifyTransaction(*tx));
    EXPECT_EQ(notifier.sequence(), 1u);
    EXPECT_EQ(log.Count("Error: Unable to send ZMQ msg, msg: "), 1u);
    // Shutting down the context only makes socket calls fail; the socket must still be closed
    // before zmq_ctx_term can return.
    notifier.Shutdown();
    zmq_ctx_term(context);
}

TEST(ZmqSendMultipart, SendsEveryFrameAsOneMessage)
{
    void* context{zmq_ctx_new()};
    // Both ends are PAIR sockets, which need no subscription, so the frames arrive without any
    // connection wait.
    void* push{zmq_socket(context, ZMQ_PAIR)};
    void* pull{zmq_socket(context, ZMQ_PAIR)};
    ASSERT_EQ(zmq_bind(pull, "inproc://frames"), 0);
    ASSERT_EQ(zmq_connect(push, "inproc://frames"), 0);
    // The empty middle frame has to arrive as a frame of length zero; it must neither be skipped
    // nor end the message.
    const std::string a{"topic"}, b{""}, c{"xyz"};
    ASSERT_EQ(SendMultipart(push, {std::as_bytes(std::span{a}), std::as_bytes(std::span{b}), std::as_bytes(std::span{c})}), 0);
    std::vector<std::string> frames;
    int more{1};
    while (more) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        ASSERT_NE(zmq_msg_recv(&msg, pull, 0), -1);
        // The bytes are copied out before zmq_msg_close releases them, and the more flag is
        // likewise read while the message is still open.
        frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
        more = zmq_msg_more(&msg);
        zmq_msg_close(&msg);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"topic", "", "xyz"}));
    zmq_close(push);
    zmq_close(pull);
    zmq_ctx_term(context);
}

using ZmqPublisherSharing = ZmqPublisherTest;

TEST_F(ZmqPublisherSharing, OneEndpointTextOneSocketUntilItsLastNotifierLeaves)
{
    const std::string endpoint{dir.Endpoint("shared")};
    // Different high water marks, 10 and 20, make it visible whose value reached the shared
    // socket.
    HashTxNotifier first{"pubhashtx", endpoint, 10};
    RawTxNotifier second{"pubrawtx", endpoint, 20};
    ASSERT_TRUE(first.Initialize(context));
    ASSERT_TRUE(second.Initialize(context));
    EXPECT_EQ(first.socket(), second.socket());
    EXPECT_EQ(log.Count("Reusing socket for address " + endpoint), 1u);
    EXPECT_EQ(log.Count("Outbound message high water mark for pubrawtx at " + endpoint + " is 20"), 1u);
    // The socket keeps the first notifier's options; the second keeps its own value.
    EXPECT_EQ(SocketOption(first.socket(), ZMQ_SNDHWM), 10);
    EXPECT_EQ(second.GetOutboundMessageHighWaterMark(), 20);

    ZmqSubscriber sub{endpoint};
    ASSERT_TRUE(sub.WaitConnected());
    const CTransactionRef tx{SampleTx(5, false)};
    ASSERT_TRUE(first.NotifyTransaction(*tx));
    ASSERT_TRUE(second.NotifyTransaction(*tx));
    const std::vector<ZmqMessage> both{sub.ReceiveN(2)};
    ASSERT_EQ(both.size(), 2u);
    // Both messages carry 0 although they left through one socket, since the counter is kept by
    // the notifier.
    EXPECT_EQ(both[0].counter(), 0u);
    EXPECT_EQ(both[1].counter(), 0u);

    // The first notifier leaves while the second still uses the socket, so no close may be logged
    // and the second must go on publishing with its own next number, 1.
    first.Shutdown();
    EXPECT_EQ(log.Count("Close socket at address"), 0u);
    ASSERT_TRUE(second.NotifyTransaction(*tx));
    const std::optional<ZmqMessage> after{sub.Receive()};
    ASSERT_TRUE(after);
    EXPECT_EQ(after->topic(), "rawtx");
    EXPECT_EQ(after->counter(), 1u);

    second.Shutdown();
    EXPECT_EQ(log.Count("Close socket at address " + endpoint), 1u);
    // Closed: the endpoint is free for a socket of the test's own.
    void* own{zmq_socket(context, ZMQ_PUB)};
    EXPECT_EQ(zmq_bind(own, endpoint.c_str()), 0);
    zmq_close(own);
}

TEST_F(ZmqPublisherSharing, DifferentTextsForOneAddressAreTwoEndpoints)
{
    const uint16_t port{FreeLoopbackPort(AF_INET)};
    // Both texts name the same loopback port, so the two notifiers can only collide if sharing
    // goes by the text and not by the resolved address.
    HashTxNotifier numeric{"pubhashtx", "tcp://127.0.0.1:" + std::to_string(port)};
    RawTxNotifier named{"pubrawtx", "tcp://localhost:" + std::to_string(port)};
    ASSERT_TRUE(numeric.Initialize(context));
    // Not shared: the second text opens a socket of its own, whose bind finds the port taken.
    EXPECT_FALSE(named.Initialize(context));
    EXPECT_EQ(log.Count("Reusing socket"), 0u);
    EXPECT_EQ(log.Count("Error: Failed to bind address, msg: "), 1u);
    // A failed Initialize leaves no socket behind, and Shutdown is still called on this notifier
    // at the end.
    EXPECT_EQ(named.socket(), nullptr);

    ZmqSubscriber sub{"tcp://127.0.0.1:" + std::to_string(port)};
    ASSERT_TRUE(sub.WaitConnected());
    // The failed bind of the other notifier must not have disturbed the one already publishing on
    // this port.
    ASSERT_TRUE(numeric.NotifyTransaction(*SampleTx(6, false)));
    const std::optional<ZmqMessage> m{sub.Receive()};
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic(), "hashtx");
    named.Shutdown();
    numeric.Shutdown();
}

TEST(ZmqIsIPv6TcpAddress, OnlyNumericIPv6HostsOfTcpEndpoints)
{
    // Both the tcp scheme and a bracketed host are required. The ipc and xtcp rows have the
    // brackets but the wrong scheme, and the bare scheme has no host to look at.
    const std::vector<std::pair<std::string, bool>> cases{
        {"tcp://[::1]:28332", true},
        {"tcp://[2001:db8::5]:1", true},
        {"tcp://127.0.0.1:1", false},
        {"tcp://*:1", false},
        {"tcp://localhost:1", false},
        {"tcp://", false},
        {"ipc:///tmp/a", false},
        {"ipc://[::1]:1", false},
        {"xtcp://[::1]:1", false},
    };
    for (const auto& [address, ipv6] : cases) EXPECT_EQ(IsIPv6TcpAddress(address), ipv6) << address;
}

using ZmqPublisherIPv6 = ZmqPublisherTest;

TEST_F(ZmqPublisherIPv6, AnIPv6EndpointIsOpenedWithIPv6On)
{
    const std::string endpoint{"tcp://[::1]:" + std::to_string(FreeLoopbackPort(AF_INET6))};
    HashBlockNotifier v6{"pubhashblock", endpoint};
    // The ipc endpoint is the counterpart: IPv6 must stay off there, so the option depends on the
    // address and is not set for every socket.
    HashBlockNotifier local{"pubhashblock", dir.Endpoint("v4")};
    ASSERT_TRUE(v6.Initialize(context));
    ASSERT_TRUE(local.Initialize(context));
    EXPECT_EQ(SocketOption(v6.socket(), ZMQ_IPV6), 1);
    EXPECT_EQ(SocketOption(local.socket(), ZMQ_IPV6), 0);
    // libzmq's own default for this option is -1, so 1 shows that the notifier set it.
    EXPECT_EQ(SocketOption(v6.socket(), ZMQ_TCP_KEEPALIVE), 1);

    ZmqSubscriber sub{endpoint};
    ASSERT_TRUE(sub.WaitConnected());
    TestBlockTree tree;
    ASSERT_TRUE(v6.NotifyBlock(tree.Add(nullptr, 1, 0x207fffff)));
    const std::optional<ZmqMessage> m{sub.Receive()};
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic(), "hashblock");
    v6.Shutdown();
    local.Shutdown();
}

TEST(ZmqNotifierLifeCycle, AFactoryNotifierStartsWithTheDefaultsAndDestroysCleanly)
{
    std::unique_ptr<CZMQAbstractNotifier> notifier{CZMQAbstractNotifier::Create<CZMQPublishSequenceNotifier>()};
    EXPECT_EQ(notifier->GetType(), "");
    EXPECT_EQ(notifier->GetAddress(), "");
    EXPECT_EQ(notifier->GetOutboundMessageHighWaterMark(), 1000);
    // A negative mark is ignored and the earlier 1000 stays, while 0 is accepted; to libzmq 0
    // means no limit.
    notifier->SetOutboundMessageHighWaterMark(-1);
    EXPECT_EQ(notifier->GetOutboundMessageHighWaterMark(), 1000);
    notifier->SetOutboundMessageHighWaterMark(0);
    EXPECT_EQ(notifier->GetOutboundMessageHighWaterMark(), 0);
    // Shutdown has to work on a notifier that was never initialised, and the destructor must then
    // run through the base class pointer.
    notifier->Shutdown();
    notifier.reset();
}

// The DeathTest suffix makes GoogleTest run this suite before the others, which matters because
// death tests fork and libzmq starts threads.
TEST(ZmqNotifierLifeCycleDeathTest, DestroyingAnInitialisedNotifierStopsTheProgram)
{
    // The statement runs in a child process, and its error output must contain the text of the
    // failed assertion. Reset destroys the notifier while it still holds its socket, as no
    // Shutdown came before it.
    EXPECT_DEATH(
        {
            void* context{zmq_ctx_new()};
            IpcDir dir;
            auto notifier{std::make_unique<HashTxNotifier>("pubhashtx", dir.Endpoint("d"))};
            if (notifier->Initialize(context)) notifier.reset();
        },
        "!psocket");
}

} // namespace
