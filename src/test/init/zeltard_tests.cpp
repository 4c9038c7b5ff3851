// The daemon's init object and the context wiring it does. InitContext runs once per process, so
// every check that makes a daemon init object runs in a child process.
#include <init.h>
#include <interfaces/init.h>

#include <common/args.h>
#include <node/context.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

// Checks the plain interfaces::Init in the test process and the daemon's init object in child
// processes. The base object answers with null, false or a throw, which is what a process without
// its own overrides would offer. The child check builds the daemon's object over a local context
// and compares pointers, to show that the interfaces it makes work on that same context. A failed
// expectation inside a child would not reach the parent, so the child gathers its failures as text
// and reports them through stderr and its exit status.
TEST(DaemonInit, DefaultsOfTheInitInterface)
{
    interfaces::Init init;
    EXPECT_EQ(init.makeNode(), nullptr);
    EXPECT_EQ(init.makeChain(), nullptr);
    EXPECT_EQ(init.makeMining(), nullptr);
    EXPECT_EQ(init.makeEcho(), nullptr);
    EXPECT_EQ(init.makeNothing(), nullptr);
    EXPECT_EQ(init.ipcHandle(), nullptr);
    EXPECT_FALSE(init.canListenForIpc());
    EXPECT_EQ(init.exeName(), nullptr);
    try {
        init.makeMiningLegacy();
        ADD_FAILURE() << "makeMiningLegacy returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Old mining interface (@2) not supported. Please update your client!");
    }
}

[[noreturn]] void CheckDaemonInitObject()
{
    std::string problems;
    // Records a failed check and carries on, so one run names every check that failed.
    const auto expect{[&problems](bool ok, const char* what) {
        if (!ok) problems += std::string{what} + "\n";
    }};
    node::NodeContext node;
    const std::unique_ptr<interfaces::Init> init{interfaces::MakeDaemonInit(node)};
    expect(node.init_interface == init.get(), "init_interface");
    expect(node.args == &globalArgs, "args");
    expect(node.shutdown_signal != nullptr, "shutdown_signal");
    expect(init->exeName() != nullptr && std::string{init->exeName()} == "zeltard", "exeName");
    expect(!init->canListenForIpc(), "canListenForIpc");
    expect(init->ipcHandle() == nullptr, "ipcHandle");
    const std::unique_ptr<interfaces::Node> node_interface{init->makeNode()};
    expect(node_interface && node_interface->context() == &node, "makeNode over the context");
    const std::unique_ptr<interfaces::Chain> chain{init->makeChain()};
    expect(chain && chain->context() == &node, "makeChain over the context");
    const std::unique_ptr<interfaces::Echo> echo{init->makeEcho()};
    expect(echo && echo->echo("zeltar") == "zeltar", "makeEcho");
    try {
        init->makeMiningLegacy();
        expect(false, "makeMiningLegacy returned");
    } catch (const std::runtime_error& e) {
        expect(std::string{e.what()} == "Old mining interface (@2) not supported. Please update your client!", "makeMiningLegacy text");
    }
    // Has to come before the first request, because nothing in this function clears the signal
    // again.
    expect(!ShutdownRequested(node), "requested before shutdown_request");
    expect(node.shutdown_request(), "shutdown_request delivered");
    expect(ShutdownRequested(node), "requested after shutdown_request");
    expect(node.shutdown_request() && ShutdownRequested(node), "a second request");
    std::fputs(problems.c_str(), stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(DaemonInit, MakesTheObjectAndWiresTheContext)
{
    EXPECT_EXIT(CheckDaemonInitObject(), ::testing::ExitedWithCode(0), "");
}

TEST(DaemonInit, ContextIsInitialisedOncePerProcess)
{
    // The second context is fresh, so only state kept for the whole process can make the second
    // call abort. The pattern is searched for in the child's stderr, where the failed assertion
    // prints its condition.
    EXPECT_DEATH(
        {
            node::NodeContext first;
            InitContext(first);
            node::NodeContext second;
            InitContext(second);
        },
        "!g_shutdown");
}

} // namespace
