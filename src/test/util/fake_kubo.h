// A stand-in for the IPFS daemon's HTTP API on loopback, for the pin service's tests and benchmark:
// each request's target is handed to a rule that picks the reply, holds the request open until
// Release, or replies and then stops listening (a daemon going away). Records every target in arrival order and the most
// requests it ever had open at once. Thread-safe.
#ifndef ZELTAR_TEST_UTIL_FAKE_KUBO_H
#define ZELTAR_TEST_UTIL_FAKE_KUBO_H

#include <test/util/scripted_http_responder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class FakeKubo
{
public:
    enum class Action { REPLY, HOLD, REPLY_THEN_GO_AWAY };
    struct Answer {
        Action action{Action::REPLY};
        int status{200};
        std::string body{"{}"};
    };
    /** Gets the request target ("/api/v0/pin/add?arg=..."). */
    using Rule = std::function<Answer(const std::string& target)>;

    static Answer Ok(std::string body = "{}") { return {Action::REPLY, 200, std::move(body)}; }
    static Answer Error() { return {Action::REPLY, 500, R"({"Message":"pin failed","Code":0,"Type":"error"})"}; }
    static Answer Hold() { return {Action::HOLD, 0, {}}; }
    static Answer OkThenGoAway() { return {Action::REPLY_THEN_GO_AWAY, 200, "{}"}; }

    explicit FakeKubo(Rule rule = [](const std::string&) { return Ok(); }) : m_rule{std::move(rule)} {}
    ~FakeKubo() { Release(); }
    FakeKubo(const FakeKubo&) = delete;
    FakeKubo& operator=(const FakeKubo&) = delete;

    uint16_t Port() const { return m_responder.Port(); }
    void SetRule(Rule rule)
    {
        std::lock_guard lock{m_mutex};
        m_rule = std::move(rule);
    }
    /** Ends every held request (closing it without a reply) and holds no later one. */
    void Release()
    {
        {
            std::lock_guard lock{m_mutex};
            m_released = true;
        }
        m_changed.notify_all();
    }
    /** Waits until `count` requests have arrived; false after 20 s. */
    bool WaitForRequests(size_t count)
    {
        std::unique_lock lock{m_mutex};
        return m_changed.wait_for(lock, std::chrono::seconds{20}, [&] { return m_targets.size() >= count; });
    }
    std::vector<std::string> Targets() const
    {
        std::lock_guard lock{m_mutex};
        return m_targets;
    }
    /** The arguments of the pin requests, in arrival order. */
    std::vector<std::string> PinnedArgs() const
    {
        std::vector<std::string> args;
        for (const std::string& target : Targets()) {
            if (target.starts_with(PIN_ADD)) args.push_back(target.substr(PIN_ADD.size()));
        }
        return args;
    }
    size_t MostOpenAtOnce() const
    {
        std::lock_guard lock{m_mutex};
        return m_most_open;
    }

    static constexpr std::string_view PIN_ADD{"/api/v0/pin/add?arg="};

private:
    void Serve(ScriptedHttpResponder::Connection& connection)
    {
        const std::string head{connection.ReadRequest()};
        const size_t start{head.find(' ') + 1};
        const std::string target{head.substr(start, head.find(' ', start) - start)};
        Rule rule;
        {
            std::lock_guard lock{m_mutex};
            m_targets.push_back(target);
            m_most_open = std::max(m_most_open, ++m_open);
            rule = m_rule;
        }
        m_changed.notify_all();
        // Outside the lock, so a slow rule keeps its request counted as open.
        const Answer answer{rule(target)};
        if (answer.action == Action::HOLD) {
            std::unique_lock lock{m_mutex};
            m_changed.wait_for(lock, std::chrono::seconds{60}, [&] { return m_released; });
        }
        {
            // Before the reply: the client cannot start its next request while this one counts as open.
            std::lock_guard lock{m_mutex};
            --m_open;
        }
        if (answer.action == Action::REPLY_THEN_GO_AWAY) m_responder.StopListening();
        if (answer.action != Action::HOLD) {
            connection.Send("HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body);
        }
        connection.Close();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Rule m_rule;
    bool m_released{false};
    std::vector<std::string> m_targets;
    size_t m_open{0};
    size_t m_most_open{0};
    ScriptedHttpResponder m_responder{[this](ScriptedHttpResponder::Connection& connection) { Serve(connection); }};
};

#endif // ZELTAR_TEST_UTIL_FAKE_KUBO_H
