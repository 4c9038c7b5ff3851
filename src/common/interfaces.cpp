#include <interfaces/echo.h>
#include <interfaces/handler.h>

#include <utility>

namespace common {
namespace {

class EchoImpl : public interfaces::Echo
{
public:
    std::string echo(const std::string& echo) override { return echo; }
};

class SignalHandler : public interfaces::Handler
{
public:
    explicit SignalHandler(kyxsignals::connection connection) : m_connection{std::move(connection)} {}
    ~SignalHandler() override { m_connection.disconnect(); }
    void disconnect() override { m_connection.disconnect(); }

private:
    kyxsignals::connection m_connection;
};

class CleanupHandler : public interfaces::Handler
{
public:
    explicit CleanupHandler(std::function<void()> cleanup) : m_cleanup{std::move(cleanup)} {}
    ~CleanupHandler() override { RunOnce(); }
    void disconnect() override { RunOnce(); }

private:
    void RunOnce()
    {
        if (!m_cleanup) return;
        // Emptied before the call, so a cleanup that ends up here again does nothing.
        const std::function<void()> cleanup{std::exchange(m_cleanup, nullptr)};
        cleanup();
    }

    std::function<void()> m_cleanup;
};

} // namespace
} // namespace common

namespace interfaces {

std::unique_ptr<Handler> MakeConnectionHandler(kyxsignals::connection&& connection)
{
    return std::make_unique<common::SignalHandler>(std::move(connection));
}

std::unique_ptr<Handler> MakeCleanupHandler(std::function<void()> cleanup)
{
    return std::make_unique<common::CleanupHandler>(std::move(cleanup));
}

std::unique_ptr<Echo> MakeEcho()
{
    return std::make_unique<common::EchoImpl>();
}

} // namespace interfaces
