// A node for the console tests whose RPC table is a handful of canned methods; it records every
// call (method, parameters, path and the internal name of the calling thread). Unknown methods
// fail as the node's table does. Calls may come from the executor's thread: the record is guarded.
#ifndef ZELTAR_QT_TEST_RPCFAKENODE_H
#define ZELTAR_QT_TEST_RPCFAKENODE_H

#include <qt/test/fakenode.h>

#include <univalue.h>
#include <util/threadnames.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class RpcFakeNode : public FakeNode
{
public:
    static constexpr const char* BLOCK_HASH{"00000000a3c4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e"};

    struct RpcCall {
        std::string method;
        UniValue params;
        std::string path;
        std::string thread_name;
    };

    /** Set before the parser runs; each answers the parameters or throws. */
    std::map<std::string, std::function<UniValue(const UniValue&)>> methods{
        {"getblockhash", [](const UniValue&) { return UniValue{std::string{BLOCK_HASH}}; }},
        {"getblock", [](const UniValue&) { return Block(); }},
        {"getblockcount", [](const UniValue&) { return UniValue{7}; }},
        // As the node's echo: the parameters back.
        {"echo", [](const UniValue& params) { return params; }},
        {"empty", [](const UniValue&) { return UniValue{""}; }},
        {"throwjson", [](const UniValue& params) -> UniValue {
             UniValue error;
             if (!error.Read(params[0].GetStr())) throw std::logic_error("bad test JSON");
             throw error;
         }},
        {"runtimeerror", [](const UniValue&) -> UniValue { throw std::runtime_error("broken"); }},
    };

    static UniValue Block()
    {
        UniValue block{UniValue::VOBJ};
        block.AppendKeyValue("hash", UniValue{std::string{BLOCK_HASH}});
        block.AppendKeyValue("height", UniValue{0});
        UniValue tx{UniValue::VARR};
        for (const char* id : {"tx-a", "tx-b", "tx-c"}) tx.PushBack(UniValue{std::string{id}});
        block.AppendKeyValue("tx", tx);
        return block;
    }

    UniValue runRpcCommand(const std::string& method, const UniValue& params, const std::string& path) override
    {
        {
            const std::lock_guard lock{m_rpc_mutex};
            m_rpc_calls.push_back({method, params, path, util::GetInternalThreadName()});
        }
        const auto found{methods.find(method)};
        if (found == methods.end()) {
            UniValue error{UniValue::VOBJ};
            error.AppendKeyValue("code", UniValue{-32601});
            error.AppendKeyValue("message", UniValue{"Method not found"});
            throw error;
        }
        return found->second(params);
    }

    std::vector<RpcCall> rpcCalls() const
    {
        const std::lock_guard lock{m_rpc_mutex};
        return m_rpc_calls;
    }
    /** Each call as "method" and its compact JSON parameters. */
    QStringList rpcCallTexts() const
    {
        QStringList texts;
        for (const RpcCall& call : rpcCalls()) texts.append(QString::fromStdString(call.method + " " + call.params.Write()));
        return texts;
    }
    void clearRpcCalls()
    {
        const std::lock_guard lock{m_rpc_mutex};
        m_rpc_calls.clear();
    }

private:
    mutable std::mutex m_rpc_mutex;
    std::vector<RpcCall> m_rpc_calls;
};

#endif // ZELTAR_QT_TEST_RPCFAKENODE_H
