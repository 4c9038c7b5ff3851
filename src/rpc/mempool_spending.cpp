// gettxspendingprevout. The pool is read under its own lock in one pass; the spender index is asked
// afterwards with no lock held, since waiting for it to catch up may block on the event queue.
#include <rpc/mempool_spending.h>

#include <core_io.h>
#include <index/txospenderindex.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <univalue.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using RType = RPCResult::Type;

/** One requested output the passes have not answered yet; `request` is the caller's own object. */
struct PendingOutput {
    COutPoint prevout;
    const UniValue* request;
};

/** The caller's object with the spender's members added; untouched when there is no spender. */
UniValue SpendEntry(const UniValue& request, const CTransaction* spender, bool return_spending_tx)
{
    UniValue entry{request};
    if (spender == nullptr) return entry;
    entry.AppendKeyValue("spendingtxid", spender->GetHash().ToString());
    if (return_spending_tx) entry.AppendKeyValue("spendingtx", EncodeHexTransaction(*spender));
    return entry;
}

/** The help examples' output, spent or not. */
UniValue ExampleOutputs()
{
    UniValue outputs;
    outputs.Read(R"([{"txid":"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0","vout":3}])");
    return outputs;
}

std::vector<PendingOutput> ParseOutputs(const UniValue& outputs)
{
    std::vector<PendingOutput> pending;
    pending.reserve(outputs.Size());
    for (const UniValue& output : outputs.GetValues()) {
        const UniValue& object{output.GetObj()};
        CheckObjectKeyTypes(object, {{"txid", {.m_type = UniValue::VSTR}}, {"vout", {.m_type = UniValue::VNUM}}},
                            /*allow_null=*/false, /*strict=*/true);
        const Txid txid{Txid::FromUint256(ParseHashField(object, "txid"))};
        const int vout{object.FindValue("vout").GetInt<int>()};
        if (vout < 0) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
        pending.push_back({COutPoint{txid, static_cast<uint32_t>(vout)}, &object});
    }
    return pending;
}

} // namespace

RPCMethod gettxspendingprevout()
{
    return RPCMethod{
        "gettxspendingprevout",
        "Scans the mempool (and the txospenderindex, if available) to find transactions spending any of the given outputs",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, "The transaction outputs that we want to check, and within each, the txid (string) vout (numeric).",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  }},
             }},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"mempool_only", RPCArg::Type::BOOL, RPCArg::DefaultText{"true if txospenderindex unavailable, otherwise false"},
                  "If false and mempool lacks a relevant spend, use txospenderindex (throws an exception if not available)."},
                 {"return_spending_tx", RPCArg::Type::BOOL, RPCArg::DefaultText{"false"}, "If true, return the full spending tx."},
             }},
        },
        RPCResult{RType::ARR, "", "",
                  {RPCResult{RType::OBJ, "", "",
                             {
                                 RPCResult{RType::STR_HEX, "txid", "the transaction id of the checked output"},
                                 RPCResult{RType::NUM, "vout", "the vout value of the checked output"},
                                 RPCResult{RType::STR_HEX, "spendingtxid", /*optional=*/true, "the transaction id of the transaction spending this output (omitted if unspent)"},
                                 RPCResult{RType::STR_HEX, "spendingtx", /*optional=*/true, "the transaction spending this output (only if return_spending_tx is set, omitted if unspent)"},
                                 RPCResult{RType::STR_HEX, "blockhash", /*optional=*/true, "the hash of the spending block (omitted if unspent or the spending tx is not confirmed)"},
                             }}}},
        RPCExamples{HelpNamedCliCommand("gettxspendingprevout", {{"outputs", ExampleOutputs()}}) +
                    HelpCurlCommand("gettxspendingprevout", ExampleOutputs().Write()) +
                    HelpCliCommand("gettxspendingprevout", "'" + ExampleOutputs().Write() + "'")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& outputs{request.params[0].GetArray()};
            if (outputs.Empty()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, outputs are missing");
            const UniValue options{request.params[1].IsNull() ? UniValue{UniValue::VOBJ} : request.params[1]};
            CheckObjectKeyTypes(options, {{"mempool_only", {.m_type = UniValue::VBOOL}}, {"return_spending_tx", {.m_type = UniValue::VBOOL}}},
                                /*allow_null=*/true, /*strict=*/true);
            // A member given as null is present: GetBool refuses it rather than falling back to the default.
            size_t position;
            const bool mempool_only{options.FindKey("mempool_only", position) ? options["mempool_only"].GetBool() : !g_spender_index};
            const bool return_spending_tx{options.FindKey("return_spending_tx", position) ? options["return_spending_tx"].GetBool() : false};

            std::vector<PendingOutput> pending{ParseOutputs(outputs)};
            UniValue result{UniValue::VARR};
            result.Reserve(pending.size());
            const CTxMemPool& pool{EnsureAnyNodeMempool(request.context)};
            {
                std::lock_guard lock{pool.m_pool_mutex};
                std::vector<PendingOutput> unresolved;
                for (const PendingOutput& output : pending) {
                    const CTransaction* spender{pool.GetSpendingTx(output.prevout)};
                    if (spender == nullptr && !mempool_only) {
                        unresolved.push_back(output);
                    } else {
                        result.PushBack(SpendEntry(*output.request, spender, return_spending_tx));
                    }
                }
                pending = std::move(unresolved);
            }
            if (pending.empty()) return result;

            if (!g_spender_index || !g_spender_index->BlockUntilSyncedToCurrentChain()) {
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Mempool lacks a relevant spend, and txospenderindex is unavailable.");
            }
            for (const PendingOutput& output : pending) {
                const auto found{g_spender_index->FindSpender(output.prevout)};
                if (!found) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, found.error());
                if (!found->has_value()) {
                    result.PushBack(*output.request);
                    continue;
                }
                UniValue entry{SpendEntry(*output.request, (*found)->tx.get(), return_spending_tx)};
                entry.AppendKeyValue("blockhash", (*found)->block_hash.ToString());
                result.PushBack(std::move(entry));
            }
            return result;
        },
    };
}
