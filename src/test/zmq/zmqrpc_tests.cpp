/*
 * Checks how the set of active ZMQ notifiers is turned into a JSON array, once for a null
 * interface and once for two notifiers built from parsed command-line options.
 */
#include <zmq/zmqrpc.h>

#include <common/args.h>
#include <test/zmq/zmq_test_util.h>
#include <univalue.h>
#include <zmq/zmqnotificationinterface.h>

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(ZmqNotificationsResult, NoInterfaceAnswersAnEmptyArray)
{
    const UniValue result{ZMQNotificationsToUniValue(nullptr)};
    EXPECT_TRUE(result.IsArray());
    EXPECT_EQ(result.Write(), "[]");
}

TEST(ZmqNotificationsResult, OneObjectPerNotifierInListOrder)
{
    IpcDir dir;
    globalArgs.ResetAll();
    for (const char* name : {"-zmqpubrawtx", "-zmqpubhashblock", "-zmqpubrawtxhwm"}) globalArgs.AddArg(name, "", ANY_VALUE, CAT_ZEROMQ);
    // One endpoint for both (the "unix:" form rewritten to the same text): the socket keeps the
    // first notifier's mark, the reply shows each notifier's own.
    const std::string rawtx{"-zmqpubrawtx=" + dir.Endpoint("s")}, hashblock{"-zmqpubhashblock=unix:" + dir.Path("s")};
    const char* argv[]{"zeltard", rawtx.c_str(), hashblock.c_str(), "-zmqpubrawtxhwm=3"};
    std::string error;
    ASSERT_TRUE(globalArgs.ParseCommandLine(4, argv, error)) << error;
    auto zmq{CZMQNotificationInterface::Create([](std::vector<std::byte>&, const CBlockIndex&) { return true; })};
    // The interface is already built here, so clearing the options before the conversion shows
    // that the reply draws on the notifiers and not on globalArgs.
    globalArgs.ResetAll();
    ASSERT_NE(zmq, nullptr);

    const UniValue result{ZMQNotificationsToUniValue(zmq.get())};
    ASSERT_EQ(result.Size(), 2u);
    EXPECT_EQ(result[0].GetKeys(), (std::vector<std::string>{"type", "address", "hwm"}));
    // pubhashblock comes first although the command line names pubrawtx first. It shows 1000
    // because a mark was given for pubrawtx alone.
    EXPECT_EQ(result.Write(), R"([{"type":"pubhashblock","address":")" + dir.Endpoint("s") + R"(","hwm":1000},)" +
                                  R"({"type":"pubrawtx","address":")" + dir.Endpoint("s") + R"(","hwm":3}])");
}

} // namespace
