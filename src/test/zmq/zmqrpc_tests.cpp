#include <zmq/zmqrpc.h>

#include <common/args.h>
#include <rpc/server.h>
#include <test/util/rpc_doc_check.h>
#include <test/util/rpc_error.h>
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

/** An interface with -zmqpubrawtx (mark 3) and -zmqpubhashblock given in that order on one endpoint. */
std::unique_ptr<CZMQNotificationInterface> RawTxAndHashBlockInterface(const IpcDir& dir)
{
    globalArgs.ResetAll();
    for (const char* name : {"-zmqpubrawtx", "-zmqpubhashblock", "-zmqpubrawtxhwm"}) globalArgs.AddArg(name, "", ANY_VALUE, CAT_ZEROMQ);
    // One endpoint for both (the "unix:" form rewritten to the same text): the socket keeps the
    // first notifier's mark, the reply shows each notifier's own.
    const std::string rawtx{"-zmqpubrawtx=" + dir.Endpoint("s")}, hashblock{"-zmqpubhashblock=unix:" + dir.Path("s")};
    const char* argv[]{"zeltard", rawtx.c_str(), hashblock.c_str(), "-zmqpubrawtxhwm=3"};
    std::string error;
    EXPECT_TRUE(globalArgs.ParseCommandLine(4, argv, error)) << error;
    auto zmq{CZMQNotificationInterface::Create([](std::vector<std::byte>&, const CBlockIndex&) { return true; })};
    globalArgs.ResetAll();
    return zmq;
}

TEST(ZmqNotificationsResult, OneObjectPerNotifierInListOrder)
{
    IpcDir dir;
    const auto zmq{RawTxAndHashBlockInterface(dir)};
    ASSERT_NE(zmq, nullptr);

    const UniValue result{ZMQNotificationsToUniValue(zmq.get())};
    ASSERT_EQ(result.Size(), 2u);
    EXPECT_EQ(result[0].GetKeys(), (std::vector<std::string>{"type", "address", "hwm"}));
    EXPECT_EQ(result.Write(), R"([{"type":"pubhashblock","address":")" + dir.Endpoint("s") + R"(","hwm":1000},)" +
                                  R"({"type":"pubrawtx","address":")" + dir.Endpoint("s") + R"(","hwm":3}])");
}

JSONRPCRequest Call(const std::string& params_json)
{
    JSONRPCRequest request;
    request.method = "getzmqnotifications";
    EXPECT_TRUE(request.params.Read(params_json));
    return request;
}

/** Dispatches through a table of its own; the warm-up is ended for the test. */
class ZmqRPC : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EndRPCWarmup();
        RegisterZMQRPCs(m_table);
    }
    void TearDown() override
    {
        g_zmq_interface.reset();
        BeginRPCWarmup();
    }
    CRPCTable m_table;
};

TEST_F(ZmqRPC, RegisteredWithoutAnInterfaceAndAnswersEmpty)
{
    EXPECT_EQ(m_table.commandNames(), (std::vector<std::string>{"getrpcinfo", "getzmqnotifications", "help", "stop", "uptime"}));
    EXPECT_EQ(m_table.dispatch(Call("[]")).Write(), "[]");
    EXPECT_NE(m_table.helpText("", Call("[]")).find("== Zmq ==\ngetzmqnotifications"), std::string::npos);
}

TEST_F(ZmqRPC, AnyParameterIsRefusedWithTheHelpText)
{
    EXPECT_EQ(RPCErrorText([&] { m_table.dispatch(Call("[1]")); }), "-1: " + getzmqnotifications().ToString());
}

TEST_F(ZmqRPC, TheReplyPassesTheResultCheck)
{
    IpcDir dir;
    g_zmq_interface = RawTxAndHashBlockInterface(dir);
    ASSERT_NE(g_zmq_interface, nullptr);
    const DocCheckOn doc_check;
    const UniValue result{m_table.dispatch(Call("[]"))};
    ASSERT_EQ(result.Size(), 2u);
    EXPECT_EQ(result[0]["type"].GetStr(), "pubhashblock");
    EXPECT_EQ(result[1]["hwm"].GetInt<int>(), 3);
}

} // namespace
