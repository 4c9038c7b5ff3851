// The real HTTP server on loopback for one test: its options, log capture and life, and handlers
// that hold a worker until the test lets them answer.
#ifndef ZELTAR_TEST_UTIL_HTTP_SERVER_FIXTURE_H
#define ZELTAR_TEST_UTIL_HTTP_SERVER_FIXTURE_H

#include <httpserver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <logging.h>
#include <netaddress.h>
#include <test/util/log_capture.h>
#include <util/signalinterrupt.h>

#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

/** Waits up to ten seconds for the condition; whether it came true. */
template <typename Condition>
bool Eventually(Condition condition)
{
    for (int i{0}; i < 10000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return condition();
}

inline bool TrackerEmpties()
{
    return Eventually([] { return GetHTTPRequestTracker().ConnectionCount() == 0; });
}

inline const char* const HTTP_OPTIONS[]{"-rpcallowip", "-rpcbind", "-rpcport", "-rpcservertimeout", "-rpcthreads", "-rpcworkqueue"};

/** Options, log capture and the server's life for one test; handlers are removed at the end. */
class HTTPServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectBaseChainParams(ChainType::REGTEST);
        m_log.emplace();
        m_http_log.emplace(KXLog::HTTP);
    }
    void TearDown() override
    {
        for (const auto& [prefix, exact] : m_registered) UnregisterHTTPHandler(prefix, exact);
        StopHTTPServer();
        m_http_log.reset();
        m_log.reset();
        globalArgs.ResetAll();
    }
    void SetOptions(const std::vector<std::string>& words)
    {
        globalArgs.ResetAll();
        for (const char* name : HTTP_OPTIONS) globalArgs.AddArg(std::string{name} + "=<v>", "", ANY_VALUE, CAT_RPC_SERVER);
        std::vector<const char*> argv{"test"};
        for (const auto& w : words) argv.push_back(w.c_str());
        std::string error;
        ASSERT_TRUE(globalArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    }
    void Register(const std::string& prefix, bool exact, const HTTPRequestHandler& handler, const HTTPHeadCheck& check = {})
    {
        RegisterHTTPHandler(prefix, exact, handler, check);
        m_registered.emplace_back(prefix, exact);
    }
    /** Init with the options (ephemeral ports on loopback unless they say otherwise) and start. */
    void Run(std::vector<std::string> words = {})
    {
        words.insert(words.begin(), "-rpcport=0");
        SetOptions(words);
        ASSERT_TRUE(InitHTTPServer(m_shutdown));
        StartHTTPServer();
    }
    /** 6 MiB: two such answers fit the budget of answers without credentials, a third does not. */
    static const std::string& LargeAnswer()
    {
        static const std::string answer(size_t{6} << 20, 'a');
        return answer;
    }
    /** Answers req with LargeAnswer(), by reference. */
    static void WriteLargeAnswer(HTTPRequest& req)
    {
        const std::string_view piece{LargeAnswer()};
        req.WriteReplyPieces(HTTP_OK, std::shared_ptr<const void>{&LargeAnswer(), [](const void*) {}}, {&piece, 1});
    }
    /** "/open" answers LargeAnswer() without credentials, estimated beforehand, counting each answer it makes in made. */
    void RegisterLargeOpen(std::atomic<int>& made)
    {
        Register("/open", true, [&made](HTTPRequest* req, const std::string&) {
            req->ReserveAnswer(LargeAnswer().size());
            ++made;
            WriteLargeAnswer(*req);
        });
    }
    /** The IPv4 loopback endpoint. */
    CService V4() const
    {
        for (const CService& s : GetHTTPBoundAddresses()) {
            if (s.IsIPv4()) return s;
        }
        throw std::runtime_error{"no IPv4 endpoint"};
    }
    /** Lines are read once the server is stopped (no thread logs any more). */
    const LogCapture& StoppedLog()
    {
        StopHTTPServer();
        return *m_log;
    }

    util::SignalInterrupt m_shutdown;
    std::optional<LogCapture> m_log;
    std::optional<LogCategoryOn> m_http_log;
    std::vector<std::pair<std::string, bool>> m_registered;
};

/** A handler that holds its worker until released, then answers. */
struct Blocker {
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<int> entered{0};
    std::atomic<int> answered{0};

    HTTPRequestHandler Handler(std::string answer)
    {
        return [this, answer](HTTPRequest* req, const std::string&) {
            ++entered;
            released.wait();
            req->WriteReply(HTTP_OK, answer);
            ++answered;
        };
    }
};

/** Holds the server's event loop from the moment it is made until Release(): what clients send meanwhile waits. */
class EventLoopHold
{
public:
    EventLoopHold()
    {
        std::promise<void> held;
        std::future<void> is_held{held.get_future()};
        m_held = &held;
        if (event_base_once(
                GetHTTPEventBase(), -1, EV_TIMEOUT, [](evutil_socket_t, short, void* arg) {
                    auto* hold{static_cast<EventLoopHold*>(arg)};
                    hold->m_held->set_value();
                    hold->m_freed.wait();
                },
                this, nullptr) != 0) {
            throw std::runtime_error{"the event loop took no event"};
        }
        is_held.wait();
    }
    ~EventLoopHold() { Release(); }
    EventLoopHold(const EventLoopHold&) = delete;
    EventLoopHold& operator=(const EventLoopHold&) = delete;

    void Release()
    {
        if (m_released) return;
        m_released = true;
        m_free.set_value();
    }

private:
    std::promise<void>* m_held{nullptr};
    std::promise<void> m_free;
    std::shared_future<void> m_freed{m_free.get_future().share()};
    bool m_released{false};
};

#endif // ZELTAR_TEST_UTIL_HTTP_SERVER_FIXTURE_H
