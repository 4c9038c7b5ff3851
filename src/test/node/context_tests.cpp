// The node context: an empty one is harmless, its owned members die in reverse declaration order,
// and a running load thread at its end stops the process.
#include <node/context.h>

#include <node/warnings.h>
#include <scheduler.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

/** Records its own end under a name. */
struct EndMark {
    std::vector<std::string>& ends;
    std::string name;
    ~EndMark() { ends.push_back(name); }
};

struct EndMarkListener final : CValidationInterface {
    EndMark mark;
    explicit EndMarkListener(std::vector<std::string>& ends) : mark{ends, "validation_signals"} {}
};

TEST(NodeContext, FreshContextIsHarmless)
{
    node::NodeContext node;
    node.rpc_interruption_point();
    EXPECT_EQ(node.exit_code.load(), 0);
    EXPECT_EQ(node.shutdown_signal, nullptr);
    EXPECT_FALSE(node.load_thread.joinable());
}

TEST(NodeContext, MembersEndInReverseDeclarationOrder)
{
    std::vector<std::string> ends;
    {
        node::NodeContext node;
        node.shutdown_request = [mark = std::make_shared<EndMark>(ends, "shutdown_request")] { return true; };
        node.scheduler = std::make_unique<CScheduler>();
        // Queued tasks are dropped with the scheduler, taking their captures with them.
        node.scheduler->scheduleAfter([mark = std::make_shared<EndMark>(ends, "scheduler")] {}, std::chrono::hours{1});
        node.rpc_interruption_point = [mark = std::make_shared<EndMark>(ends, "rpc_interruption_point")] {};
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));
        node.validation_signals->RegisterSharedValidationInterface(std::make_shared<EndMarkListener>(ends));
        node.warnings = std::make_unique<node::Warnings>();
        EXPECT_TRUE(ends.empty());
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"validation_signals", "rpc_interruption_point", "scheduler", "shutdown_request"}));
}

TEST(NodeContext, JoinableLoadThreadAtTheEndStopsTheProcess)
{
    EXPECT_DEATH(
        {
            node::NodeContext node;
            node.load_thread = std::thread{[] { std::this_thread::sleep_for(std::chrono::seconds{5}); }};
        },
        "");
}

} // namespace
