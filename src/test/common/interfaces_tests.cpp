/*
 * Checks that handlers release what they hold exactly once, whether through disconnect() or
 * destruction, and that the echo interface returns its input unchanged. The handler tests count
 * calls in a local variable: they fire the signal or end the handler, then compare the count.
 */
#include <interfaces/echo.h>
#include <interfaces/handler.h>

#include <kyxsignals.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(Handlers, ConnectionHandlerEndsTheSlotAtDisconnectOrDestruction)
{
    kyxsignals::signal<void()> signal;
    int calls{0};
    kyxsignals::connection conn{signal.connect([&] { ++calls; })};
    std::unique_ptr<interfaces::Handler> handler{interfaces::MakeConnectionHandler(std::move(conn))};
    EXPECT_FALSE(conn.connected()); // moved into the handler
    signal();
    EXPECT_EQ(calls, 1);
    handler->disconnect();
    handler->disconnect();
    signal();
    EXPECT_EQ(calls, 1);

    // Adding 10 tells this slot from the first: 1 becomes 11, whereas a surviving first slot would
    // make it 12.
    handler = interfaces::MakeConnectionHandler(signal.connect([&] { calls += 10; }));
    signal();
    EXPECT_EQ(calls, 11);
    handler.reset();
    signal();
    EXPECT_EQ(calls, 11);

    // No connection at all: both ends are no-ops.
    handler = interfaces::MakeConnectionHandler(kyxsignals::connection{});
    handler->disconnect();
    handler.reset();
}

TEST(Handlers, CleanupHandlerRunsItsCleanupOnce)
{
    int runs{0};
    auto handler{interfaces::MakeCleanupHandler([&] { ++runs; })};
    handler->disconnect();
    handler->disconnect();
    handler.reset();
    EXPECT_EQ(runs, 1);

    handler = interfaces::MakeCleanupHandler([&] { ++runs; });
    handler.reset();
    EXPECT_EQ(runs, 2);

    // A null cleanup is accepted, and both ends do nothing.
    handler = interfaces::MakeCleanupHandler(nullptr);
    handler->disconnect();
    handler.reset();
    EXPECT_EQ(runs, 2);
}

TEST(Echo, ReturnsEveryByte)
{
    const std::unique_ptr<interfaces::Echo> echo{interfaces::MakeEcho()};
    // The explicit length 11 keeps both NUL bytes; without it the string would stop after "nul".
    for (const std::string& text : {std::string{}, std::string{"plain"}, std::string{"nul\0inside\0", 11}, std::string{"\xff\x80\xc3\xa9"}}) {
        EXPECT_EQ(echo->echo(text), text);
    }
}

} // namespace
