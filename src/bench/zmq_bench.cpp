// ZMQ publication of a 2,500-transaction block (hashtx and rawtx for each transaction, 5,000
// messages) to one ipc subscriber, against plain zmq_msg_send of the same frames. Both wait until
// the subscriber has received every message, so the figures are sustained rates, not queue fills.
#include <bench/synthetic_block.h>
#include <crypto/common.h>
#include <primitives/block.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <zmq/zmqpublishnotifier.h>

#include <benchmark/benchmark.h>

#include <zmq.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sends the same block's messages through the node's ZMQ notifiers in one row and through a raw
// PUB socket in the other. In both, an IpcBench runs a subscriber on its own thread, which raises
// an atomic counter for each complete message. A row first sends probes until one arrives, lets
// the rest drain, and then in each round resets the counter, sends everything and waits for the
// full count. Sockets made in the publisher context must be closed before the IpcBench goes away.
constexpr int kTransactions{2500};
// One hashtx and one rawtx message per transaction, 2 * 2,500 = 5,000. The block must hold exactly
// kTransactions entries, or the rounds would wait for the wrong count.
constexpr int kMessagesPerBlock{2 * kTransactions};

/** A publisher context, an ipc endpoint in a fresh short directory and a subscriber thread counting whole messages. */
class IpcBench
{
public:
    IpcBench()
    {
        // mkdtemp replaces the X characters in place, hence the writable string. The path is kept
        // short because a Unix socket path has a small length limit.
        std::string pattern{"/tmp/zqb_XXXXXX"};
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_dir = pattern;
        endpoint = "ipc://" + m_dir + "/p";
        // Started last, since the thread reads the endpoint at once and also uses m_stop, which is
        // declared after the thread member.
        m_subscriber = std::thread{[this] { Subscribe(); }};
    }
    // The thread is joined before anything it uses goes away. zmq_ctx_term then blocks until every
    // socket of the context is closed, so a row must close its own sockets first.
    ~IpcBench()
    {
        m_stop = true;
        m_subscriber.join();
        zmq_ctx_term(context);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    /** Waits for the subscription to cross, publishing probe messages through `send`. */
    template <typename Send>
    bool WaitConnected(Send&& send)
    {
        // A PUB socket drops messages while it knows of no subscriber, so one probe is not enough.
        // Up to 1,000 tries 5 ms apart give the connection about five seconds. The probes are
        // counted too, so the counter must be reset afterwards.
        for (int i = 0; i < 1000 && received.load() == 0; ++i) {
            send();
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        return received.load() > 0;
    }
    /** Waits until `count` messages have arrived since the last reset; false after 30 s. */
    bool WaitReceived(long count)
    {
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
        // The acquire load pairs with the release increment in Subscribe. Yielding instead of
        // sleeping keeps a sleep interval out of the measured time.
        while (received.load(std::memory_order_acquire) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    void* context{zmq_ctx_new()};
    std::string endpoint;
    // Raised by the subscriber thread and reset by the publishing one. A reset is exact only when
    // no message is still on its way.
    std::atomic<long> received{0};

private:
    // ZMQ sockets must not be shared between threads, so this one is created, used and closed
    // here, in a context of its own.
    void Subscribe()
    {
        void* sub_context{zmq_ctx_new()};
        void* sub{zmq_socket(sub_context, ZMQ_SUB)};
        const int timeout{50}, hwm{0};
        // A receive limit of 0 means no limit, so a slow subscriber queues messages instead of
        // losing them. It is set before the connect because it applies only to later connections.
        zmq_setsockopt(sub, ZMQ_RCVHWM, &hwm, sizeof(hwm));
        zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
        // With this timeout an idle receive returns -1 after 50 ms, so the loop sees m_stop soon
        // and the destructor's join does not hang.
        zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
        zmq_connect(sub, endpoint.c_str());
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        while (!m_stop) {
            if (zmq_msg_recv(&frame, sub, 0) == -1) continue;
            // A message of several frames counts once, at its last frame: topic, body and counter
            // add 1, not 3.
            if (!zmq_msg_more(&frame)) received.fetch_add(1, std::memory_order_release);
        }
        zmq_msg_close(&frame);
        const int linger{0};
        zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(sub);
        zmq_ctx_term(sub_context);
    }

    std::string m_dir;
    std::thread m_subscriber;
    std::atomic<bool> m_stop{false};
};

template <typename Notifier>
std::unique_ptr<CZMQAbstractPublishNotifier> Publisher(const std::string& type, const std::string& endpoint)
{
    auto notifier{std::make_unique<Notifier>()};
    notifier->SetType(type);
    notifier->SetAddress(endpoint);
    // Above the messages of one block, so nothing is dropped.
    notifier->SetOutboundMessageHighWaterMark(4 * kMessagesPerBlock);
    return notifier;
}

void ZmqPublishBlockTransactions(benchmark::State& state)
{
    const CBlock block{bench::SyntheticBlock(/*standard_scripts=*/true, kTransactions)};
    IpcBench bench;
    auto hash_tx{Publisher<CZMQPublishHashTransactionNotifier>("pubhashtx", bench.endpoint)};
    auto raw_tx{Publisher<CZMQPublishRawTransactionNotifier>("pubrawtx", bench.endpoint)};
    if (!hash_tx->Initialize(bench.context) || !raw_tx->Initialize(bench.context)) {
        state.SkipWithError("cannot bind");
        return;
    }
    if (!bench.WaitConnected([&] { hash_tx->NotifyTransaction(*block.vtx[0]); })) state.SkipWithError("no subscriber");
    // Lets late probes arrive before the first reset. One counted after it would complete the
    // 5,000 while a real message was still under way.
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    for (auto _ : state) {
        state.PauseTiming();
        bench.received = 0;
        state.ResumeTiming();
        for (const CTransactionRef& tx : block.vtx) {
            hash_tx->NotifyTransaction(*tx);
            raw_tx->NotifyTransaction(*tx);
        }
        // The wait is inside the timed part, so delivery is measured along with the sends.
        if (!bench.WaitReceived(kMessagesPerBlock)) state.SkipWithError("messages lost");
    }
    state.SetItemsProcessed(state.iterations() * kMessagesPerBlock);
    // Rate and invert together give elapsed seconds divided by messages: 50,000 messages in 0.5 s
    // yield 0.00001, which the console prints with a micro suffix.
    state.counters["us_per_msg"] = benchmark::Counter(static_cast<double>(state.iterations() * kMessagesPerBlock),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::OneK::kIs1000);
    // Done while the IpcBench still exists, because its destructor waits for the sockets of this
    // context to close.
    raw_tx->Shutdown();
    hash_tx->Shutdown();
}

/** The same frames, made beforehand and sent with plain zmq_msg_send: the floor for the above. */
void ZmqPlainSendBlockTransactions(benchmark::State& state)
{
    const CBlock block{bench::SyntheticBlock(/*standard_scripts=*/true, kTransactions)};
    struct Frames {
        std::string topic, body;
        std::array<unsigned char, 4> counter;
    };
    std::vector<Frames> messages;
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const uint256& hash{block.vtx[i]->GetHash().ToUint256()};
        Frames hash_msg{"hashtx", std::string(hash.begin(), hash.end()), {}};
        // The hash is sent with its bytes reversed, the order in which transaction ids are
        // displayed.
        std::reverse(hash_msg.body.begin(), hash_msg.body.end());
        // Each topic counts on its own, so both messages of transaction i carry i, as four
        // little-endian bytes.
        WriteLE32(hash_msg.counter.data(), static_cast<uint32_t>(i));
        DataStream ss;
        ss << TX_SER_WITH_WITNESS(*block.vtx[i]);
        Frames raw_msg{"rawtx", ss.str(), {}};
        WriteLE32(raw_msg.counter.data(), static_cast<uint32_t>(i));
        messages.push_back(std::move(hash_msg));
        messages.push_back(std::move(raw_msg));
    }
    IpcBench bench;
    void* sock{zmq_socket(bench.context, ZMQ_PUB)};
    const int hwm{4 * kMessagesPerBlock};
    // The limit has to be set before the bind to take effect. At 20,000 messages it holds four
    // whole rounds.
    zmq_setsockopt(sock, ZMQ_SNDHWM, &hwm, sizeof(hwm));
    zmq_bind(sock, bench.endpoint.c_str());
    const auto send{[sock](const Frames& m) {
        const std::array<std::pair<const void*, size_t>, 3> parts{{{m.topic.data(), m.topic.size()}, {m.body.data(), m.body.size()}, {m.counter.data(), 4}}};
        for (size_t p = 0; p < parts.size(); ++p) {
            zmq_msg_t msg;
            zmq_msg_init_size(&msg, parts[p].second);
            std::memcpy(zmq_msg_data(&msg), parts[p].first, parts[p].second);
            // ZMQ_SNDMORE on the first two parts joins them to the next one; the third goes
            // without it and completes the message.
            zmq_msg_send(&msg, sock, p + 1 < parts.size() ? ZMQ_SNDMORE : 0);
            zmq_msg_close(&msg);
        }
    }};
    if (!bench.WaitConnected([&] { send(messages[0]); })) state.SkipWithError("no subscriber");
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    for (auto _ : state) {
        state.PauseTiming();
        bench.received = 0;
        state.ResumeTiming();
        for (const Frames& m : messages) send(m);
        if (!bench.WaitReceived(kMessagesPerBlock)) state.SkipWithError("messages lost");
    }
    state.SetItemsProcessed(state.iterations() * kMessagesPerBlock);
    state.counters["us_per_msg"] = benchmark::Counter(static_cast<double>(state.iterations() * kMessagesPerBlock),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::OneK::kIs1000);
    // With no linger, closing discards anything unsent, so terminating the context in the IpcBench
    // destructor does not wait for it.
    const int linger{0};
    zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_close(sock);
}

} // namespace

// Wall-clock time is used because much of the work runs on ZMQ's I/O threads and the subscriber
// thread, which the calling thread's CPU time would miss.
BENCHMARK(ZmqPublishBlockTransactions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ZmqPlainSendBlockTransactions)->Unit(benchmark::kMillisecond)->UseRealTime();
