/*
 * Answers scantxoutset by turning descriptors into a set of output scripts and walking the unspent
 * output database for coins that carry one of them. A start call takes the reservation, clears the
 * abort flag, expands the scan objects, then flushes the chain state and opens a cursor under
 * cs_main. The walk itself runs without that lock and ends in one answer built from the collected
 * coins. Status and abort calls take no reservation: they read the reservation flag and then
 * report the progress or set the abort flag, which the walk polls.
 */
#include <rpc/scan.h>

#include <chain.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <script/descriptor.h>
#include <script/descriptor_inference.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <txdb.h>
#include <util/check.h>
#include <validation.h>

#include <memory>
#include <mutex>
#include <string>

using RType = RPCResult::Type;

// The actions named here are help text: the handler compares the string itself and rejects any
// other word, so a new action has to be added in both places.
const RPCArg SCAN_ACTION_ARG{"action", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
                             "The action to execute\n\"start\" for starting a scan\n\"abort\" for aborting the current scan (returns "
                             "true when abort was successful)\n\"status\" for progress report (in %) of the current scan"};
// Marked secret because a descriptor may carry a private key, and secret arguments are the ones
// whose text is hidden in error messages. It must stay defined above SCAN_OBJECTS_ARG, which takes
// its value during static initialization, in order of definition.
const RPCArg SCAN_DESCRIPTOR_OBJECT_ARG{"",
                                        RPCArg::Type::OBJ,
                                        RPCArg::Presence::MAY_OMIT,
                                        "An object with output descriptor and metadata",
                                        {
                                            {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "An output descriptor", RPCArgOptions{.secret = true}},
                                            {"range", RPCArg::Type::RANGE, RPCArg::Default{1000},
                                             "The range of HD chain indexes to explore (either end or [begin,end])"},
                                        }};
// The two inner entries are alternative forms of one element, a plain string or an object, and
// each marks its descriptor secret. The argument may be omitted because status and abort need
// none; the start action checks for it itself.
const RPCArg SCAN_OBJECTS_ARG{"scanobjects",
                              RPCArg::Type::ARR,
                              RPCArg::Presence::MAY_OMIT,
                              "Array of scan objects. Required for \"start\" action\nEvery scan object is either a string descriptor or an object:",
                              {
                                  {"descriptor", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "An output descriptor", RPCArgOptions{.secret = true}},
                                  SCAN_DESCRIPTOR_OBJECT_ARG,
                              },
                              RPCArgOptions{.oneline_description = "[scanobjects,...]"}};
// True means that the request was recorded, not that the walk has ended: the walk notices it at
// its next poll.
const RPCResult SCAN_RESULT_ABORT{"when action=='abort'", RType::BOOL, "success",
                                  "True if scan will be aborted (not necessarily before this RPC returns), or false if there is no scan to "
                                  "abort"};
const RPCResult SCAN_RESULT_STATUS_IDLE{"when action=='status' and no scan is in progress - possibly already completed",
                                        RType::NULL_VALUE, "", ""};
const RPCResult SCAN_RESULT_STATUS_RUNNING{"when action=='status' and a scan is currently in progress",
                                           RType::OBJ,
                                           "",
                                           "",
                                           {{RType::NUM, "progress", "Approximate percent complete"}}};

// Taken and freed through CoinsViewScanReserver only, so that an early return or an exception
// cannot leave it set.
std::atomic<bool> g_scan_reserved{false};
std::atomic<bool> g_scan_abort{false};
std::atomic<int> g_scan_progress{0};

bool CoinsViewScanReserver::reserve()
{
    // One object reserves at most once: a second call after a success would find its own flag set
    // and wrongly report another scan.
    CHECK_NONFATAL(!m_could_reserve);
    // Test and set are one atomic step, so of two start calls arriving together exactly one reads
    // false and goes on.
    if (g_scan_reserved.exchange(true)) return false;
    CHECK_NONFATAL(g_scan_progress == 0);
    m_could_reserve = true;
    return true;
}

CoinsViewScanReserver::~CoinsViewScanReserver()
{
    // A reserver that was refused must leave the flag alone, since it belongs to the call that is
    // still scanning.
    if (!m_could_reserve) return;
    // Progress first: the next holder checks that it finds 0.
    g_scan_progress.exchange(0);
    g_scan_reserved.exchange(false);
}

// Works only on what it is handed, without the globals or a lock; the caller keeps the cursor
// alive and decides which atomics other threads see.
bool ScanCoinsForScripts(std::atomic<int>& scan_progress, const std::atomic<bool>& should_abort, int64_t& count,
                         CCoinsViewCursor& cursor, const std::set<CScript>& needles, std::map<COutPoint, Coin>& out_results,
                         const std::function<void()>& interruption_point)
{
    scan_progress.exchange(0);
    count = 0;
    while (cursor.Valid()) {
        COutPoint key;
        Coin coin;
        // An unreadable entry ends the walk before it is counted, and the progress stays at its
        // last value instead of jumping to 100.
        if (!cursor.GetKey(key) || !cursor.GetValue(coin)) return false;
        // Polling at intervals keeps the loop cheap. A walk of fewer than 8,192 entries therefore
        // runs to its end even when an abort was requested.
        if (++count % 8192 == 0) {
            // The callback may be empty, and calling an empty std::function would throw.
            if (interruption_point) interruption_point();
            if (should_abort) return false;
        }
        if (count % 256 == 0) {
            // The database is ordered by the txid's stored bytes: the first two place the walk.
            const uint32_t high{(uint32_t{key.hash.data()[0]} << 8) + key.hash.data()[1]};
            // Txids are hashes and so spread evenly, which makes the position in the key space a
            // fair estimate of the work done. Leading bytes 0x80 0x00 give 32768, or 50.5 after
            // the rounding term, stored as 50; 0xff 0xff already rounds to 100 shortly before the
            // end.
            scan_progress.exchange(static_cast<int>(high * 100.0 / 65536.0 + 0.5));
        }
        // The match is on the exact script bytes. Keying the results by outpoint gives the answer
        // a fixed order.
        if (needles.contains(coin.out.scriptPubKey)) out_results.emplace(key, coin);
        cursor.Next();
    }
    // Status can still show 100 for a while, because the caller holds the reservation until its
    // answer is built.
    scan_progress.exchange(100);
    return true;
}

RPCMethod scantxoutset()
{
    const std::string example_descriptor{"raw(76a91411b366edfc0a8b66feebae5c2e25a7b6a5d1cf3188ac)#fm24fxxy"};
    return RPCMethod{
        "scantxoutset",
        "Scans the unspent transaction output set for entries that match certain output descriptors.\n"
        "Examples of output descriptors are:\n"
        "    addr(<address>)                      Outputs whose output script corresponds to the specified address (does not include P2PK)\n"
        "    raw(<hex script>)                    Outputs whose output script equals the specified hex-encoded bytes\n"
        "    combo(<pubkey>)                      P2PK, P2PKH, P2WPKH, and P2SH-P2WPKH outputs for the given pubkey\n"
        "    pkh(<pubkey>)                        P2PKH outputs for the given pubkey\n"
        "    sh(multi(<n>,<pubkey>,<pubkey>,...)) P2SH-multisig outputs for the given threshold and pubkeys\n"
        "    tr(<pubkey>)                         P2TR\n"
        "    tr(<pubkey>,{pk(<pubkey>)})          P2TR with single fallback pubkey in tapscript\n"
        "    rawtr(<pubkey>)                      P2TR with the specified key as output key rather than inner\n"
        "    wsh(and_v(v:pk(<pubkey>),after(2)))  P2WSH miniscript with mandatory pubkey and a timelock\n"
        "\nIn the above, <pubkey> either refers to a fixed public key in hexadecimal notation, or to an xpub/xprv optionally followed by one\n"
        "or more path elements separated by \"/\", and optionally ending in \"/*\" (unhardened), or \"/*'\" or \"/*h\" (hardened) to specify all\n"
        "unhardened or hardened child keys.\n"
        "In the latter case, a range needs to be specified by below if different from 1000.\n"
        "For more information on output descriptors, see the documentation in the doc/descriptors.md file.\n",
        {SCAN_ACTION_ARG, SCAN_OBJECTS_ARG},
        {
            RPCResult{"when action=='start'; only returns after scan completes",
                      RType::OBJ,
                      "",
                      "",
                      {
                          {RType::BOOL, "success", "Whether the scan was completed"},
                          {RType::NUM, "txouts", "The number of unspent transaction outputs scanned"},
                          {RType::NUM, "height", "The block height at which the scan was done"},
                          {RType::STR_HEX, "bestblock", "The hash of the block at the tip of the chain"},
                          {RType::ARR,
                           "unspents",
                           "",
                           {
                               {RType::OBJ,
                                "",
                                "",
                                {
                                    {RType::STR_HEX, "txid", "The transaction id"},
                                    {RType::NUM, "vout", "The vout value"},
                                    {RType::STR_HEX, "scriptPubKey", "The output script"},
                                    {RType::STR, "desc", "A specialized descriptor for the matched output script"},
                                    {RType::AMOUNT, "amount", std::string{"The total amount in "} + CURRENCY_UNIT + " of the unspent output"},
                                    {RType::BOOL, "coinbase", "Whether this is a coinbase output"},
                                    {RType::NUM, "height", "Height of the unspent transaction output"},
                                    {RType::STR_HEX, "blockhash", "Blockhash of the unspent transaction output"},
                                    {RType::NUM, "confirmations", "Number of confirmations of the unspent transaction output when the scan was done"},
                                }},
                           }},
                          {RType::AMOUNT, "total_amount", std::string{"The total amount of all found unspent outputs in "} + CURRENCY_UNIT},
                      }},
            SCAN_RESULT_ABORT,
            SCAN_RESULT_STATUS_RUNNING,
            SCAN_RESULT_STATUS_IDLE,
        },
        RPCExamples{HelpCliCommand("scantxoutset", "start '[\"" + example_descriptor + "\"]'") + HelpCliCommand("scantxoutset", "status") +
                    HelpCliCommand("scantxoutset", "abort") + HelpCurlCommand("scantxoutset", "\"start\", [\"" + example_descriptor + "\"]") +
                    HelpCurlCommand("scantxoutset", "\"status\"") + HelpCurlCommand("scantxoutset", "\"abort\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::string action{request.params[0].GetStr()};
            // Status and abort only look at the reservation: taking it, even for an instant, would
            // make a concurrent start fail.
            if (action == "status") {
                // Null tells "no scan" apart from a scan at 0 percent, which is what a caller sees
                // while descriptors are expanded and the state is flushed.
                if (!g_scan_reserved) return UniValue{};
                UniValue ret{UniValue::VOBJ};
                ret.AppendKeyValue("progress", g_scan_progress.load());
                return ret;
            }
            if (action == "abort") {
                if (!g_scan_reserved) return false;
                // If the walk ends between the check above and this line, the flag stays set
                // without effect on a later scan, as each start clears it before expanding.
                g_scan_abort.exchange(true);
                return true;
            }
            if (action != "start") throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Invalid action '%s'", action));

            // Lives until the handler is left, so a bad descriptor, an interruption or a normal
            // return all free the reservation.
            CoinsViewScanReserver reserver;
            if (!reserver.reserve()) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Scan already in progress, use action \"abort\" or \"status\"");
            }
            // Cleared here, not after the expansion, so that an abort during the expansion counts.
            g_scan_abort.exchange(false);
            // Checked after the reservation, so a start without scan objects during a running scan
            // reports the running scan instead.
            if (request.params.Size() < 2) {
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "scanobjects argument is required for the start action");
            }

            // Both containers are filled together from the same scripts: the set drives the walk,
            // the map later labels each match.
            std::set<CScript> needles;
            std::map<CScript, std::string> descriptors;
            // The node is looked for only after the scan objects are judged, as their errors come first.
            ScanExpansionBudget budget{MAX_SCAN_SCRIPTS, [&request] { EnsureAnyNodeContext(request.context).rpc_interruption_point(); }};
            // The same budget is passed for each scan object, so splitting a large request into
            // many objects does not start it afresh.
            for (const UniValue& scanobject : request.params[1].GetArray().GetValues()) {
                // A fresh provider per object: the expansion fills it, and InferDescriptor then
                // uses it to describe the scripts of that object.
                FlatSigningProvider provider;
                for (CScript& script : ExpandScanDescriptor(scanobject, provider, /*expand_private=*/false, &budget)) {
                    const std::string inferred{InferDescriptor(script, provider)->ToString()};
                    // Copied here because the next line moves the script away; swapping the two
                    // would insert a moved-from script. When two scan objects yield the same
                    // script, the map keeps the first description.
                    needles.emplace(script);
                    descriptors.emplace(std::move(script), inferred);
                }
            }

            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureNodeChainman(node)};
            std::unique_ptr<CCoinsViewCursor> cursor;
            const CBlockIndex* tip;
            {
                // Held across the flush and the opening of the cursor so that the chain cannot
                // advance in between, and released before the long walk so that the node can go on
                // working.
                std::lock_guard lock{cs_main};
                Chainstate& active_chainstate{chainman.ActiveChainstate()};
                // The cursor reads the database alone, so coins that exist only in the cache have
                // to be written first. The cache keeps its entries.
                active_chainstate.ForceFlushStateToDisk(/*wipe_cache=*/false);
                cursor = CHECK_NONFATAL(active_chainstate.CoinsDB().NewCursor());
                CHECK_NONFATAL(active_chainstate.m_chain.Tip());
                // A failed flush leaves the database behind the chain: every label of the answer
                // names the block the cursor actually sees.
                tip = CHECK_NONFATAL(chainman.m_blockman.LookupBlockIndex(cursor->GetBestBlock()));
            }

            int64_t count{0};
            std::map<COutPoint, Coin> coins;
            // False does not discard anything: the answer is still built, with unspents and
            // total_amount covering only the part that was walked.
            const bool success{ScanCoinsForScripts(g_scan_progress, g_scan_abort, count, *cursor, needles, coins, node.rpc_interruption_point)};

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("success", success);
            result.AppendKeyValue("txouts", count);
            result.AppendKeyValue("height", tip->nHeight);
            result.AppendKeyValue("bestblock", tip->GetBlockHash().ToHex());
            UniValue unspents{UniValue::VARR};
            CAmount total_in{0};
            for (const auto& [outpoint, coin] : coins) {
                // The creating block is looked up as an ancestor of the scanned tip, not in the
                // active chain, which may have moved on during the walk.
                const CBlockIndex* coin_block{CHECK_NONFATAL(tip->GetAncestor(static_cast<int>(coin.nHeight)))};
                total_in += coin.out.nValue;
                UniValue unspent{UniValue::VOBJ};
                unspent.AppendKeyValue("txid", outpoint.hash.ToString());
                unspent.AppendKeyValue("vout", outpoint.n);
                unspent.AppendKeyValue("scriptPubKey", HexEncode(coin.out.scriptPubKey));
                // The lookup cannot miss: a coin is collected only if its script is in needles,
                // and each of those has an entry here.
                unspent.AppendKeyValue("desc", descriptors.at(coin.out.scriptPubKey));
                unspent.AppendKeyValue("amount", AmountToUniValue(coin.out.nValue));
                unspent.AppendKeyValue("coinbase", static_cast<bool>(coin.fCoinBase));
                unspent.AppendKeyValue("height", static_cast<int64_t>(coin.nHeight));
                unspent.AppendKeyValue("blockhash", coin_block->GetBlockHash().ToHex());
                // The creating block counts as the first confirmation: with the tip at 100, a coin
                // from height 98 has 3 and one from height 100 has 1.
                unspent.AppendKeyValue("confirmations", int64_t{tip->nHeight - static_cast<int>(coin.nHeight) + 1});
                unspents.PushBack(std::move(unspent));
            }
            result.AppendKeyValue("unspents", std::move(unspents));
            result.AppendKeyValue("total_amount", AmountToUniValue(total_in));
            return result;
        },
    };
}
