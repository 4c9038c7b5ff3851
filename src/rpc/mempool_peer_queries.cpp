// getorphantxs, getprivatebroadcastinfo and abortprivatebroadcast over the peer manager's snapshots.
#include <rpc/mempool_peer_queries.h>

#include <core_io.h>
#include <net_processing.h>
#include <node/context.h>
#include <node/txorphanage.h>
#include <policy/virtual_size.h>
#include <primitives/transaction.h>
#include <private_broadcast.h>
#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <univalue.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using RType = RPCResult::Type;

/** Whole seconds since the epoch, truncated toward zero. */
int64_t EpochSeconds(NodeClock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

UniValue PeerSendToUniValue(const PrivateBroadcast::PeerSendInfo& peer)
{
    UniValue object{UniValue::VOBJ};
    object.AppendKeyValue("address", peer.address.ToStringAddrPort());
    object.AppendKeyValue("sent", EpochSeconds(peer.sent));
    if (peer.received) object.AppendKeyValue("received", EpochSeconds(*peer.received));
    return object;
}

/** {"txid", "wtxid", "hex"}: the members both private-broadcast commands open a transaction with. */
UniValue BroadcastTxToUniValue(const CTransaction& tx)
{
    UniValue object{UniValue::VOBJ};
    object.AppendKeyValue("txid", tx.GetHash().ToString());
    object.AppendKeyValue("wtxid", tx.GetWitnessHash().ToString());
    object.AppendKeyValue("hex", EncodeHexTransaction(tx));
    return object;
}

std::vector<RPCResult> BroadcastTxResultFields()
{
    return {
        RPCResult{RType::STR_HEX, "txid", "The transaction hash in hex"},
        RPCResult{RType::STR_HEX, "wtxid", "The transaction witness hash in hex"},
        RPCResult{RType::STR_HEX, "hex", "The serialized, hex-encoded transaction data"},
    };
}

std::vector<RPCResult> QueuedTxResultFields()
{
    std::vector<RPCResult> fields{BroadcastTxResultFields()};
    fields.push_back(RPCResult{RType::TIMESTAMP, "time_added", "The time this transaction was added to the private broadcast queue (seconds since epoch)"});
    fields.push_back(RPCResult{RType::ARR, "peers", "Per-peer send and acknowledgment information for this transaction",
                               {RPCResult{RType::OBJ, "", "",
                                          {
                                              RPCResult{RType::STR, "address", "The address of the peer to which the transaction was sent"},
                                              RPCResult{RType::TIMESTAMP, "sent", "The time this transaction was picked for sending to this peer via private broadcast (seconds since epoch)"},
                                              RPCResult{RType::TIMESTAMP, "received", /*optional=*/true, "The time this peer acknowledged reception of the transaction (seconds since epoch)"},
                                          }}}});
    return fields;
}

std::vector<RPCResult> OrphanResultFields()
{
    return {
        RPCResult{RType::STR_HEX, "txid", "The transaction hash in hex"},
        RPCResult{RType::STR_HEX, "wtxid", "The transaction witness hash in hex"},
        RPCResult{RType::NUM, "bytes", "The serialized transaction size in bytes"},
        RPCResult{RType::NUM, "vsize", "The virtual transaction size as defined in KEP 141. This is different from actual serialized size for witness transactions as witness data is discounted."},
        RPCResult{RType::NUM, "weight", "The transaction weight as defined in KEP 141."},
        RPCResult{RType::ARR, "from", "List of peer ids that we store this transaction for.", {RPCResult{RType::NUM, "peer_id", "peer id"}}},
    };
}

} // namespace

UniValue OrphanToUniValue(const node::OrphanListEntry& orphan)
{
    const CTransaction& tx{*orphan.tx};
    const int64_t weight{TransactionWeight(tx)};
    UniValue object{UniValue::VOBJ};
    object.AppendKeyValue("txid", tx.GetHash().ToString());
    object.AppendKeyValue("wtxid", tx.GetWitnessHash().ToString());
    object.AppendKeyValue("bytes", static_cast<uint64_t>(tx.ComputeSerializedSize()));
    // The plain size of the weight: no signature-operation charge.
    object.AppendKeyValue("vsize", (weight + 3) / 4);
    object.AppendKeyValue("weight", weight);
    UniValue from{UniValue::VARR};
    for (const NodeId peer : orphan.announcers) from.PushBack(peer);
    object.AppendKeyValue("from", std::move(from));
    return object;
}

RPCMethod getprivatebroadcastinfo()
{
    return RPCMethod{
        "getprivatebroadcastinfo",
        "Returns information about transactions that are currently being privately broadcast.\n",
        {},
        RPCResult{RType::OBJ, "", "",
                  {RPCResult{RType::ARR, "transactions", "", {RPCResult{RType::OBJ, "", "", QueuedTxResultFields()}}}}},
        RPCExamples{HelpCliCommand("getprivatebroadcastinfo", "") + HelpCurlCommand("getprivatebroadcastinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const PeerManager& peerman{EnsureNodePeerman(EnsureAnyNodeContext(request.context))};
            const std::vector<PrivateBroadcast::TxBroadcastInfo> queue{peerman.GetPrivateBroadcastInfo()};
            UniValue transactions{UniValue::VARR};
            transactions.Reserve(queue.size());
            for (const PrivateBroadcast::TxBroadcastInfo& info : queue) {
                UniValue object{BroadcastTxToUniValue(*info.tx)};
                object.AppendKeyValue("time_added", EpochSeconds(info.time_added));
                UniValue peers{UniValue::VARR};
                for (const PrivateBroadcast::PeerSendInfo& peer : info.peers) peers.PushBack(PeerSendToUniValue(peer));
                object.AppendKeyValue("peers", std::move(peers));
                transactions.PushBack(std::move(object));
            }
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("transactions", std::move(transactions));
            return result;
        },
    };
}

RPCMethod abortprivatebroadcast()
{
    return RPCMethod{
        "abortprivatebroadcast",
        "Abort private broadcast attempts for a transaction currently being privately broadcast.\n"
        "The transaction will be removed from the private broadcast queue.\n",
        {{"id", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
          "A transaction identifier to abort. It will be matched against both txid and wtxid for all transactions in the private broadcast queue.\n"
          "If the provided id matches a txid that corresponds to multiple transactions with different wtxids, multiple transactions will be removed and returned."}},
        RPCResult{RType::OBJ, "", "",
                  {RPCResult{RType::ARR, "removed_transactions", "Transactions removed from the private broadcast queue",
                             {RPCResult{RType::OBJ, "", "", BroadcastTxResultFields()}}}}},
        RPCExamples{HelpCliCommand("abortprivatebroadcast", "\"id\"") + HelpCurlCommand("abortprivatebroadcast", "\"id\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            // The id is judged before the peer manager is asked for.
            const uint256 id{ParseHashParam(self.ArgValue<const UniValue&>(self.GetParamIndex("id")), "id")};
            PeerManager& peerman{EnsureNodePeerman(EnsureAnyNodeContext(request.context))};
            const std::vector<CTransactionRef> removed{peerman.AbortPrivateBroadcast(id)};
            if (removed.empty()) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Transaction not in private broadcast queue. Check getprivatebroadcastinfo.");
            }
            UniValue transactions{UniValue::VARR};
            transactions.Reserve(removed.size());
            for (const CTransactionRef& tx : removed) transactions.PushBack(BroadcastTxToUniValue(*tx));
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("removed_transactions", std::move(transactions));
            return result;
        },
    };
}

RPCMethod getorphantxs()
{
    std::vector<RPCResult> verbose_fields{OrphanResultFields()};
    std::vector<RPCResult> hex_fields{OrphanResultFields()};
    hex_fields.push_back(RPCResult{RType::STR_HEX, "hex", "The serialized, hex-encoded transaction data"});
    return RPCMethod{
        "getorphantxs",
        "Shows transactions in the tx orphanage.\n"
        "\nEXPERIMENTAL warning: this call may be changed in future releases.\n",
        {{"verbosity", RPCArg::Type::NUM, RPCArg::Default{0},
          "0 for an array of txids (may contain duplicates), 1 for an array of objects with tx details, and 2 for details from (1) and tx hex",
          RPCArgOptions{.no_type_check = true}}},
        {
            RPCResult{"for verbose = 0", RType::ARR, "", "", {RPCResult{RType::STR_HEX, "txid", "The transaction hash in hex"}}},
            RPCResult{"for verbose = 1", RType::ARR, "", "", {RPCResult{RType::OBJ, "", "", std::move(verbose_fields)}}},
            RPCResult{"for verbose = 2", RType::ARR, "", "", {RPCResult{RType::OBJ, "", "", std::move(hex_fields)}}},
        },
        RPCExamples{HelpCliCommand("getorphantxs", "2") + HelpCurlCommand("getorphantxs", "2")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            PeerManager& peerman{EnsureNodePeerman(EnsureAnyNodeContext(request.context))};
            const std::vector<node::OrphanListEntry> orphans{peerman.GetOrphanTransactions()};
            // Read only after the snapshot: a node without a peer manager answers -31 whatever was asked.
            const int verbosity{ParseVerbosityParam(request.params[0], /*default_verbosity=*/0, /*allow_bool=*/false)};
            if (verbosity < 0 || verbosity > 2) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid verbosity value " + std::to_string(verbosity));
            }
            UniValue result{UniValue::VARR};
            result.Reserve(orphans.size());
            for (const node::OrphanListEntry& orphan : orphans) {
                if (verbosity == 0) {
                    result.PushBack(orphan.tx->GetHash().ToString());
                    continue;
                }
                UniValue object{OrphanToUniValue(orphan)};
                if (verbosity == 2) object.AppendKeyValue("hex", EncodeHexTransaction(*orphan.tx));
                result.PushBack(std::move(object));
            }
            return result;
        },
    };
}
