// Test fixture for one RPC method group: the real HTTP server with the JSON-RPC endpoint and cookie
// authentication on loopback (-rpcport=0), regtest selected, a temporary data directory, the group
// registered before the start and warm-up ended; every answer is checked against its result
// documentation (-rpcdoccheck). Wire() posts one call over HTTP, Dispatch() goes through the
// command table; both answer {result, error}. Test-only; one fixture at a time.
#ifndef ZELTAR_TEST_UTIL_RPC_SERVER_FIXTURE_H
#define ZELTAR_TEST_UTIL_RPC_SERVER_FIXTURE_H

#include <chainparamsbase.h>
#include <common/args.h>
#include <httprpc.h>
#include <httpserver.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <test/util/file_helpers.h>
#include <test/util/http_client.h>
#include <test/util/rpc_doc_check.h>

#include <gtest/gtest.h>

#include <any>
#include <optional>
#include <span>
#include <string>
#include <vector>

class RPCServerFixture : public ::testing::Test
{
protected:
    using RegisterGroup = void (*)(CRPCTable&);
    using GroupCommands = std::span<const CRPCCommand> (*)();

    RPCServerFixture(RegisterGroup register_group, GroupCommands commands) : m_register{register_group}, m_commands{commands} {}

    void SetUp() override
    {
        SelectBaseChainParams(ChainType::REGTEST);
        m_register(g_rpc_table);
        EndRPCWarmup();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        for (const char* name : {"-datadir", "-rpcport", "-rpcthreads"}) {
            globalArgs.AddArg(std::string{name} + "=<v>", "", ANY_VALUE, CAT_RPC_SERVER);
        }
        const std::string datadir{"-datadir=" + fs::PathToUtf8String(m_dir.path())};
        const std::vector<const char*> argv{"zeltard", datadir.c_str(), "-rpcport=0", "-rpcthreads=8"};
        std::string error;
        ASSERT_TRUE(globalArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
        m_doc_check.emplace();
        fs::create_directories(NetDir());
        ASSERT_TRUE(InitHTTPServer(m_shutdown));
        ASSERT_TRUE(StartHTTPRPC(ServerContext()));
        StartHTTPServer();
        std::string cookie;
        ASSERT_EQ(ReadAuthCookie(cookie), AuthCookieResult::Ok);
        m_auth = "Authorization: Basic " + Base64Encode(std::span{reinterpret_cast<const unsigned char*>(cookie.data()), cookie.size()}) + "\r\n";
        for (const CService& s : GetHTTPBoundAddresses()) {
            if (s.IsIPv4()) m_server = s;
        }
    }
    void TearDown() override
    {
        StopHTTPRPC();
        StopHTTPServer();
        BeginRPCWarmup();
        for (const CRPCCommand& command : m_commands()) g_rpc_table.dropCommand(command.name, &command);
        DeleteAuthCookie();
        g_rpc_credentials.clear();
        m_doc_check.reset();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        SelectBaseChainParams(ChainType::MAIN);
    }

    /** What the server hands every request as its context; none unless a group's fixture provides one. */
    virtual std::any ServerContext() { return {}; }

    fs::path NetDir() const { return m_dir.path() / "regtest"; }

    static std::string Quoted(const std::string& text) { return UniValue{text}.Write(); }

    /** One call over HTTP; params is a JSON array text. The whole reply object. */
    UniValue Wire(const std::string& method, const std::string& params = "[]") const
    {
        Client client{m_server};
        client.Send("POST", "/", R"({"method":)" + Quoted(method) + R"(,"params":)" + params + R"(,"id":1})", m_auth);
        UniValue reply;
        const Response response{client.Read()};
        EXPECT_TRUE(reply.Read(response.body)) << method << " " << params << ": " << response.status << " " << response.body;
        return reply;
    }
    /** The same call through the table's dispatch, shaped like a reply; context as the request carries it. */
    static UniValue Dispatch(const std::string& method, const std::string& params = "[]", const std::any& context = {})
    {
        JSONRPCRequest request;
        request.method = method;
        request.context = context;
        EXPECT_TRUE(request.params.Read(params)) << params;
        UniValue reply{UniValue::VOBJ};
        try {
            reply.AppendKeyValue("result", g_rpc_table.dispatch(request));
            reply.AppendKeyValue("error", UniValue{});
        } catch (const UniValue& error) {
            reply.AppendKeyValue("result", UniValue{});
            reply.AppendKeyValue("error", error);
        }
        return reply;
    }
    /** The result of a call that must succeed. */
    UniValue Ok(const std::string& method, const std::string& params, bool wire = false) const
    {
        const UniValue reply{wire ? Wire(method, params) : Dispatch(method, params)};
        EXPECT_TRUE(reply["error"].IsNull()) << method << " " << params << ": " << reply.Write();
        return reply["result"];
    }

    std::optional<DocCheckOn> m_doc_check;
    TempDir m_dir;
    util::SignalInterrupt m_shutdown;
    CService m_server;
    std::string m_auth;

private:
    const RegisterGroup m_register;
    const GroupCommands m_commands;
};

#endif // ZELTAR_TEST_UTIL_RPC_SERVER_FIXTURE_H
