// The output-lock methods lockunspent and listlockunspent, listunspent, which lists what the
// coin-availability routine gathers with the scripts, descriptors and ancestry of each output, and
// the balance and received-amount methods after them.
#include <wallet/rpc/coins.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/descriptor_inference.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <univalue.h>
#include <util/check.h>
#include <util/hasher.h>
#include <util/moneystr.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/rpc/listing_texts.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wallet {

namespace {

// Used only in the help examples. It has to stay above EXAMPLE_OUTPUTS, because namespace-scope
// strings in one source file are initialised in order of definition and the next one is built from
// it.
const std::string EXAMPLE_TXID{"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0"};
// The value carries its own outer double quotes and backslash-escaped inner ones, so a shell hands
// the whole JSON array to the command line client as a single argument.
const std::string EXAMPLE_OUTPUTS{"\"[{\\\"txid\\\":\\\"" + EXAMPLE_TXID + "\\\",\\\"vout\\\":1}]\""};

} // namespace

// Works in two passes under one hold of cs_wallet: the first checks every listed output and
// collects it, the second changes the locks. A bad entry anywhere in the list therefore throws
// before any lock has changed. A request without a list takes a separate early path.
RPCMethod lockunspent()
{
    return RPCMethod{
        "lockunspent",
        "Updates list of temporarily unspendable outputs.\n"
        "Temporarily lock (unlock=false) or unlock (unlock=true) specified transaction outputs.\n"
        "If no transaction outputs are specified when unlocking then all current locked transaction outputs are unlocked.\n"
        "A locked transaction output will not be chosen by automatic coin selection, when spending zlettins.\n"
        "Manually selected coins are automatically unlocked.\n"
        "Locks are stored in memory only, unless persistent=true, in which case they will be written to the\n"
        "wallet database and loaded on node start. Unwritten (persistent=false) locks are always cleared\n"
        "(by virtue of process exit) when a node stops or fails. Unlocking will clear both persistent and not-persistent locks.\n"
        "Also see the listunspent call\n",
        {
            {"unlock", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED, "Whether to unlock (true) or lock (false) the specified transactions"},
            {"transactions", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "The transaction outputs and within each, the txid (string) vout (numeric).",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  }},
             }},
            {"persistent", RPCArg::Type::BOOL, RPCArg::Default{false}, "Whether to write/erase this lock in the wallet database, or keep the change in memory only. Ignored for unlocking."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Whether the command was successful or not"},
        RPCExamples{
            "\nList the unspent transactions\n" + HelpCliCommand("listunspent", "") +
            "\nLock an unspent transaction\n" + HelpCliCommand("lockunspent", "false " + EXAMPLE_OUTPUTS) +
            "\nList the locked transactions\n" + HelpCliCommand("listlockunspent", "") +
            "\nUnlock the transaction again\n" + HelpCliCommand("lockunspent", "true " + EXAMPLE_OUTPUTS) +
            "\nLock the transaction persistently in the wallet database\n" + HelpCliCommand("lockunspent", "false " + EXAMPLE_OUTPUTS + " true") +
            "\nAs a JSON-RPC call\n" + HelpCurlCommand("lockunspent", "false, " + EXAMPLE_OUTPUTS)},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet object alive for the whole call, even if other
            // holders let go of it meanwhile. A null wallet makes the reply a JSON null, here and
            // in the other methods below.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;
            // Waits before taking cs_wallet, so the lock is not held while the wallet catches up.
            // The checks below on spent outputs and known transactions then see the caught-up
            // state.
            wallet->WaitForChainSync();
            // Held until the reply is returned. If it were released between the two loops, an
            // output checked as unspent and unlocked could have changed by the time its lock is
            // set.
            std::lock_guard lock{wallet->cs_wallet};

            const bool unlock{request.params[0].GetBool()};
            // Matters only when locking: it lets an already locked output through the checks and
            // is passed on to LockOutpoint. The unlocking calls do not receive it.
            const bool persistent{request.params[2].IsNull() ? false : request.params[2].GetBool()};

            // An absent or null list means all outputs when unlocking and does nothing when
            // locking, yet still returns true. An explicit empty array is different: it skips this
            // branch, both loops run zero times, and even unlock=true leaves the existing locks
            // alone.
            if (request.params[1].IsNull()) {
                if (unlock && !wallet->UnlockAllOutpoints()) {
                    throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Unlocking coins failed");
                }
                return true;
            }

            const UniValue& outputs{request.params[1].GetArray()};
            // Outputs that passed all checks, in request order. Nothing in the first loop changes
            // a lock, which is what lets a rejected request leave the wallet as it was.
            std::vector<COutPoint> work;
            work.reserve(outputs.Size());
            for (const UniValue& element : outputs.GetValues()) {
                const UniValue& output{element.GetObj()};
                // Runs before the values are read, so a wrongly typed txid or vout is reported by
                // this check and not by the parsing below it.
                CheckObjectKeyTypes(output, {{"txid", {false, UniValue::VSTR}}, {"vout", {false, UniValue::VNUM}}},
                                    /*allow_null=*/false, /*strict=*/false);
                const Txid txid{Txid::FromUint256(ParseHashField(output, "txid"))};
                // Read as a signed int so that a negative value can still be recognised. Cast
                // straight to uint32_t, -1 would become 4294967295 and be reported as out of
                // bounds instead of negative.
                const int vout{output.FindValue("vout").GetInt<int>()};
                if (vout < 0) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
                const COutPoint outpoint{txid, static_cast<uint32_t>(vout)};
                // Only outputs of transactions the wallet holds can be named. The lookup also
                // supplies the transaction whose output count bounds the index below.
                const auto found{wallet->mapWallet.find(txid)};
                if (found == wallet->mapWallet.end()) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, unknown transaction");
                }
                // Valid indexes run from 0 to size minus one: a transaction with two outputs
                // accepts 0 and 1 and rejects 2.
                if (outpoint.n >= found->second.tx->vout.size()) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout index out of bounds");
                }
                // Applies to unlocking as well as locking, so a spent output cannot be named in
                // either kind of request.
                if (wallet->IsOutpointSpent(outpoint)) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected unspent output");
                }
                // The lock state from before the request. Since the first loop changes no lock, an
                // output listed twice gets the same answer both times, passes or fails alike, and
                // if it passes is put into work twice.
                const bool locked{wallet->IsOutpointLocked(outpoint)};
                if (unlock && !locked) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected locked output");
                // Locking a locked output again is an error unless persistent is true. That
                // exception lets a lock held only in memory be turned into a stored one without
                // unlocking the output first.
                if (!unlock && locked && !persistent) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, output already locked");
                }
                work.push_back(outpoint);
            }

            // Second pass. It stops at the first call that reports failure, and outputs handled
            // before that one keep their new state, since nothing here undoes them.
            for (const COutPoint& outpoint : work) {
                if (unlock) {
                    if (!wallet->UnlockOutpoint(outpoint)) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Unlocking coin failed");
                } else if (!wallet->LockOutpoint(outpoint, persistent)) {
                    throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Locking coin failed");
                }
            }
            return true;
        },
    };
}

// Reports the locks that lockunspent sets, as txid and vout pairs in the same form that method
// accepts. An entry can be passed back to unlock the output.
RPCMethod listlockunspent()
{
    return RPCMethod{
        "listlockunspent",
        "Returns list of temporarily unspendable outputs.\n"
        "See the lockunspent call to lock and unlock transactions for spending.\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR_HEX, "txid", "The transaction id locked"},
                           {RPCResult::Type::NUM, "vout", "The vout value"},
                       }},
                  }},
        RPCExamples{
            "\nList the unspent transactions\n" + HelpCliCommand("listunspent", "") +
            "\nLock an unspent transaction\n" + HelpCliCommand("lockunspent", "false " + EXAMPLE_OUTPUTS) +
            "\nList the locked transactions\n" + HelpCliCommand("listlockunspent", "") +
            "\nUnlock the transaction again\n" + HelpCliCommand("lockunspent", "true " + EXAMPLE_OUTPUTS) +
            "\nAs a JSON-RPC call\n" + HelpCurlCommand("listlockunspent", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;
            // Unlike the methods that look at coins or balances, this one does not wait for the
            // chain first. It reports the set of locks as it stands when cs_wallet is obtained.
            std::lock_guard lock{wallet->cs_wallet};
            std::vector<COutPoint> outpoints;
            // Fills the vector passed in. With no locks the loop below adds nothing and the reply
            // is an empty array, not null.
            wallet->ListLockedOutpoints(outpoints);
            UniValue result{UniValue::VARR};
            for (const COutPoint& outpoint : outpoints) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendKeyValue("txid", outpoint.hash.ToUint256().ToHex());
                // The index is an unsigned 32-bit number; widening to int64_t keeps its upper half
                // positive in the JSON.
                entry.AppendKeyValue("vout", static_cast<int64_t>(outpoint.n));
                result.PushBack(std::move(entry));
            }
            return result;
        },
    };
}

namespace {

/** The script the solving data knows under id, if any. */
std::optional<CScript> KnownScript(const SigningProvider& provider, const CScriptID& id)
{
    // GetCScript reports success through its return value and the script through an out parameter.
    // Joining them in an optional means a caller cannot mistake the untouched empty script for a
    // found one.
    CScript script;
    if (!provider.GetCScript(id, script)) return std::nullopt;
    return script;
}

// Turns a P2WSH program into the key under which the signing provider files scripts. The program
// is the SHA256 of the witness script and a script id is RIPEMD160 of that SHA256, so hashing the
// 32-byte program once more gives the 20-byte id without having the script.
CScriptID WitnessScriptId(const WitnessV0ScriptHash& program)
{
    uint160 id;
    CRIPEMD160().Write(program.begin(), program.size()).Finalize(id.begin());
    return CScriptID{id};
}

} // namespace

// Arguments are parsed first, then coins are gathered once under cs_wallet, and each gathered coin
// becomes one entry unless the address filter drops it. Depth, amount and safety limits travel
// into the gathering through coin_control and filter; the address filter is applied afterwards, in
// the loop.
RPCMethod listunspent()
{
    return RPCMethod{
        "listunspent",
        "Returns array of unspent transaction outputs\n"
        "with between minconf and maxconf (inclusive) confirmations.\n"
        "Optionally filter to only include txouts paid to specified addresses.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "The minimum confirmations to filter"},
            {"maxconf", RPCArg::Type::NUM, RPCArg::Default{9999999}, "The maximum confirmations to filter"},
            {"addresses", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "The zeltar addresses to filter",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "zeltar address"},
             }},
            {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{true}, "Include outputs that are not safe to spend\n"
             "See description of \"safe\" attribute below."},
            {"query_options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::MAY_OMIT, "",
             {
                 {"minimumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{FormatAmount(0)}, std::string{"Minimum value of each UTXO in "} + CURRENCY_UNIT},
                 {"maximumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"unlimited"}, std::string{"Maximum value of each UTXO in "} + CURRENCY_UNIT},
                 {"maximumCount", RPCArg::Type::NUM, RPCArg::DefaultText{"unlimited"}, "Maximum number of UTXOs"},
                 {"minimumSumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"unlimited"}, std::string{"Minimum sum value of all UTXOs in "} + CURRENCY_UNIT},
                 {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, "Include immature coinbase UTXOs"},
             },
             RPCArgOptions{.oneline_description = "query_options"}},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR_HEX, "txid", "the transaction id"},
                           {RPCResult::Type::NUM, "vout", "the vout value"},
                           {RPCResult::Type::STR, "address", /*optional=*/true, "the zeltar address"},
                           {RPCResult::Type::STR, "label", /*optional=*/true, "The associated label, or \"\" for the default label"},
                           {RPCResult::Type::STR, "scriptPubKey", "the output script"},
                           {RPCResult::Type::AMOUNT, "amount", std::string{"the transaction output amount in "} + CURRENCY_UNIT},
                           {RPCResult::Type::NUM, "confirmations", "The number of confirmations"},
                           {RPCResult::Type::NUM, "ancestorcount", /*optional=*/true, "The number of in-mempool ancestor transactions, including this one (if transaction is in the mempool)"},
                           {RPCResult::Type::NUM, "ancestorsize", /*optional=*/true, "The virtual transaction size of in-mempool ancestors, including this one (if transaction is in the mempool)"},
                           {RPCResult::Type::AMOUNT, "ancestorfees", /*optional=*/true, std::string{"The total fees of in-mempool ancestors (including this one) with fee deltas used for mining priority in "} + CURRENCY_ATOM + " (if transaction is in the mempool)"},
                           {RPCResult::Type::STR_HEX, "redeemScript", /*optional=*/true, "The redeem script if the output script is P2SH"},
                           {RPCResult::Type::STR, "witnessScript", /*optional=*/true, "witness script if the output script is P2WSH or P2SH-P2WSH"},
                           {RPCResult::Type::BOOL, "spendable", "(DEPRECATED) Always true"},
                           {RPCResult::Type::BOOL, "solvable", "Whether we know how to spend this output, ignoring the lack of keys"},
                           {RPCResult::Type::BOOL, "reused", /*optional=*/true, "(only present if avoid_reuse is set) Whether this output is reused/dirty (sent to an address that was previously spent from)"},
                           {RPCResult::Type::STR, "desc", /*optional=*/true, "(only when solvable) A descriptor for spending this output"},
                           {RPCResult::Type::ARR, "parent_descs", "List of parent descriptors for the output script of this coin.",
                            {{RPCResult::Type::STR, "desc", "The descriptor string."}}},
                           {RPCResult::Type::BOOL, "safe", "Whether this output is considered safe to spend. Unconfirmed transactions\n"
                            "from outside keys and unconfirmed replacement transactions are considered unsafe\n"
                            "and are not eligible for spending by fundrawtransaction and sendtoaddress."},
                       }},
                  }},
        RPCExamples{
            HelpCliCommand("listunspent", "") +
            HelpCliCommand("listunspent", "6 9999999 \"[\\\"" + std::string{RPC_EXAMPLE_ADDRESSES[0]} + "\\\",\\\"" + std::string{RPC_EXAMPLE_ADDRESSES[1]} + "\\\"]\"") +
            HelpCliCommand("listunspent", "6 9999999 '[]' true '{ \"minimumAmount\": 0.005 }'") +
            HelpCurlCommand("listunspent", "6, 9999999, [\"" + std::string{RPC_EXAMPLE_ADDRESSES[0]} + "\",\"" + std::string{RPC_EXAMPLE_ADDRESSES[1]} + "\"]") +
            HelpCurlCommand("listunspent", "6, 9999999, [] , true, { \"minimumAmount\": 0.005 } ")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;

            // Both depth bounds are inclusive. The default of 1 leaves out unconfirmed outputs; a
            // caller has to pass 0 to see them, and with them the ancestor fields.
            const int min_depth{request.params[0].IsNull() ? 1 : request.params[0].GetInt<int>()};
            const int max_depth{request.params[1].IsNull() ? 9999999 : request.params[1].GetInt<int>()};

            // An empty set means no filtering, so leaving the argument out and passing [] give the
            // same result.
            std::set<CTxDestination> destinations;
            if (!request.params[2].IsNull()) {
                for (const UniValue& input : request.params[2].GetArray().GetValues()) {
                    const std::string& text{input.GetStr()};
                    const CTxDestination dest{DecodeDestination(text)};
                    // One address that does not decode fails the whole request. Skipping it could
                    // leave the set empty, which would list every output instead of none.
                    if (!IsValidDestination(dest)) {
                        throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Zeltar address: " + text);
                    }
                    // Compares decoded destinations and not the texts, so two spellings of the
                    // same address also count as a duplicate.
                    if (!destinations.insert(dest).second) {
                        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, duplicated address: " + text);
                    }
                }
            }

            const bool include_unsafe{request.params[3].IsNull() ? true : request.params[3].GetBool()};

            AvailableCoinsFilter filter;
            // Sets the lower bound explicitly, so without minimumAmount it is zero whatever the
            // filter's own default may be.
            filter.min_value = 0;
            // When the options are absent, the other fields keep the defaults of
            // AvailableCoinsFilter. Each option found below overrides exactly one field.
            if (const UniValue& options{request.params[4]}; !options.IsNull()) {
                const UniValue& query{options.GetObj()};
                // The three amounts are declared without a fixed JSON type because
                // ParseAmountParam interprets them. The count and the flag have to be a number and
                // a boolean.
                CheckObjectKeyTypes(query,
                                    {
                                        {"minimumAmount", {true}},
                                        {"maximumAmount", {true}},
                                        {"minimumSumAmount", {true}},
                                        {"maximumCount", {false, UniValue::VNUM}},
                                        {"include_immature_coinbase", {false, UniValue::VBOOL}},
                                    },
                                    /*allow_null=*/true, /*strict=*/true);
                // Shared by the lookups below and meaningful only after a FindKey that returned
                // true, which is why each use sits behind its own test.
                size_t position;
                if (query.FindKey("minimumAmount", position)) filter.min_value = ParseAmountParam(query.GetValues()[position]);
                if (query.FindKey("maximumAmount", position)) filter.max_value = ParseAmountParam(query.GetValues()[position]);
                if (query.FindKey("minimumSumAmount", position)) filter.min_total = ParseAmountParam(query.GetValues()[position]);
                // For example, -1 converts to 18446744073709551615.
                if (query.FindKey("maximumCount", position)) {
                    // A negative count reads as a huge one: no practical limit.
                    filter.max_outputs = static_cast<uint64_t>(query.GetValues()[position].GetInt<int64_t>());
                }
                if (query.FindKey("include_immature_coinbase", position)) {
                    filter.allow_immature_coinbase = query.GetValues()[position].GetBool();
                }
            }

            // Placed after the parsing, which needs no wallet state, so a malformed request fails
            // at once without waiting for the chain or taking the lock.
            wallet->WaitForChainSync();

            CCoinControl coin_control;
            // Turned off so that coins on previously used addresses are still gathered. The
            // wallet's own flag is consulted later, to mark such coins as reused rather than leave
            // them out.
            coin_control.m_avoid_reuse = false;
            coin_control.m_min_conf = min_depth;
            coin_control.m_max_conf = max_depth;
            coin_control.m_include_unsafe = include_unsafe;
            // A listing is not tied to a transaction under construction, so there is no version to
            // match the coins against.
            filter.match_tx_version_rules = false;

            std::vector<UniValue> results;
            // Kept until the reply is complete. The loop reads the address book, solving data,
            // flags and descriptors as well as the coins, and all of them should describe the same
            // wallet state.
            std::lock_guard lock{wallet->cs_wallet};
            // No fee rate is passed because nothing is being spent here. The result owns the
            // gathered coins and has to outlive the pointers taken from it below.
            const CoinsByType collected{CollectAvailableCoins(*wallet, &coin_control, /*feerate=*/std::nullopt, filter)};
            // In the order of AllOutputs, without its copy of every coin.
            std::vector<const COutput*> outputs;
            // Sized for every gathered coin, before the address filter, so the vector does not
            // reallocate while it is filled.
            outputs.reserve(collected.CoinCount());
            // Both loop variables have to stay references. Iterating by value would store
            // addresses of temporaries that are gone after each step; as written, the pointers
            // refer to coins inside collected, which is const and does not move them.
            for (const auto& [type, coins] : collected.by_type) {
                for (const COutput& coin : coins) outputs.push_back(&coin);
            }
            // Read once for the whole listing. It decides both whether reuse is looked up and
            // whether the reused key appears, so entries of one reply agree on having that key.
            const bool avoid_reuse{wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
            // One object serves all entries and supplies two things for each: the inferred
            // descriptor and the parent descriptors.
            ListingTexts texts{*wallet};
            results.reserve(outputs.size());
            for (const COutput* const listed : outputs) {
                const COutput& out{*listed};
                const CScript& script{out.txout.scriptPubKey};
                CTxDestination address;
                // Some scripts have no address. The result guards every later use of address,
                // which holds nothing useful when this is false.
                const bool has_address{ExtractDestination(script, address)};
                // The short circuit skips the lookup for wallets without the flag, where the
                // result would not be printed anyway.
                const bool reused{avoid_reuse && wallet->IsScriptDestinationUsed(script)};
                // With a filter, outputs without an address are dropped too; without one, they are
                // listed with no address key. Since this runs after gathering, limits such as
                // maximumCount have already been applied to all coins: if 10 were gathered and 7
                // pay other addresses, 3 remain.
                if (!destinations.empty() && (!has_address || !destinations.contains(address))) continue;

                UniValue entry{UniValue::VOBJ};
                entry.AppendKeyValue("txid", out.outpoint.hash.ToUint256().ToHex());
                entry.AppendKeyValue("vout", static_cast<int64_t>(out.outpoint.n));
                if (has_address) {
                    entry.AppendKeyValue("address", EncodeDestination(address));
                    if (const AddressBookEntry* book{wallet->LookupAddressBookEntry(address)}) {
                        // An address book entry may have no label at all, and then the key is left
                        // out. A label that is set but empty is printed as an empty string, so
                        // callers can tell the two apart.
                        if (book->m_label) entry.AppendKeyValue("label", *book->m_label);
                    }
                    // Only these two output types hide a script behind a hash that has to be
                    // looked up. For other types the provider stays null and the solving data is
                    // not requested.
                    const bool script_hash{script.IsPayToScriptHash() || script.IsPayToWitnessScriptHash()};
                    if (const std::unique_ptr<SigningProvider> provider{script_hash ? wallet->SolvingDataForScript(script) : nullptr}) {
                        if (script.IsPayToScriptHash()) {
                            // For a P2SH script the extracted destination holds a ScriptHash;
                            // std::get would throw on another alternative. The script hash is
                            // turned into the id type the provider is searched by.
                            const CScriptID id{ToScriptID(std::get<ScriptHash>(address))};
                            if (const std::optional<CScript> redeem{KnownScript(*provider, id)}) {
                                entry.AppendKeyValue("redeemScript", HexEncode(*redeem));
                                // A P2SH output may wrap a P2WSH program. The redeem script is
                                // then just that program, and the script with the actual
                                // conditions lies one level deeper, so both are reported.
                                if (redeem->IsPayToWitnessScriptHash()) {
                                    CTxDestination witness_dest;
                                    // The call stands outside the check so that its effect on
                                    // witness_dest does not depend on the macro. Failure would
                                    // contradict the test just made on redeem, so it is treated as
                                    // an internal error and not as bad input.
                                    const bool extracted{ExtractDestination(*redeem, witness_dest)};
                                    CHECK_NONFATAL(extracted);
                                    const WitnessV0ScriptHash& program{std::get<WitnessV0ScriptHash>(witness_dest)};
                                    if (const std::optional<CScript> witness{KnownScript(*provider, WitnessScriptId(program))}) {
                                        entry.AppendKeyValue("witnessScript", HexEncode(*witness));
                                    }
                                }
                            }
                        } else if (script.IsPayToWitnessScriptHash()) {
                            // Native P2WSH: the program comes straight from the output's
                            // destination, with no redeem script in between. From here on the
                            // lookup is the same as in the wrapped case.
                            const WitnessV0ScriptHash& program{std::get<WitnessV0ScriptHash>(address)};
                            if (const std::optional<CScript> witness{KnownScript(*provider, WitnessScriptId(program))}) {
                                entry.AppendKeyValue("witnessScript", HexEncode(*witness));
                            }
                        }
                    }
                }
                entry.AppendKeyValue("scriptPubKey", HexEncode(script));
                entry.AppendKeyValue("amount", AmountToUniValue(out.txout.nValue));
                entry.AppendKeyValue("confirmations", static_cast<int64_t>(out.depth));
                // Ancestry is a property of transactions waiting in the mempool, so confirmed
                // outputs skip the query.
                if (out.depth == 0) {
                    size_t ancestor_count{0};
                    // Needed only because mempoolAncestry takes it as a parameter; the reply does
                    // not include it.
                    size_t cluster_count{0};
                    size_t ancestor_size{0};
                    CAmount ancestor_fees{0};
                    wallet->chain().mempoolAncestry(out.outpoint.hash, ancestor_count, cluster_count, &ancestor_size, &ancestor_fees);
                    // The count includes the transaction itself, so one that is in the mempool
                    // gives at least 1. Zero means there is no ancestry to report, and all three
                    // keys are left out together.
                    if (ancestor_count) {
                        entry.AppendKeyValue("ancestorcount", static_cast<uint64_t>(ancestor_count));
                        entry.AppendKeyValue("ancestorsize", static_cast<uint64_t>(ancestor_size));
                        // Printed as a whole number in the smallest unit, unlike amount above,
                        // which goes through AmountToUniValue.
                        entry.AppendKeyValue("ancestorfees", static_cast<int64_t>(ancestor_fees));
                    }
                }
                // A constant, kept so that callers reading the key still find it. Whether the
                // wallet knows how to spend the output is told by solvable.
                entry.AppendKeyValue("spendable", true);
                entry.AppendKeyValue("solvable", out.solvable);
                if (out.solvable) {
                    // Even a solvable output may yield no descriptor text, and then the key is
                    // missing rather than empty.
                    if (std::optional<std::string> desc{texts.InferredDescriptor(script)}) entry.AppendKeyValue("desc", std::move(*desc));
                }
                // Adds to the entry directly, so its place among these calls fixes where the
                // parent descriptors appear in the printed object.
                texts.PushParentDescriptors(script, entry);
                if (avoid_reuse) entry.AppendKeyValue("reused", reused);
                entry.AppendKeyValue("safe", out.safe);
                // Written once: as text an entry holds about its JSON size.
                results.push_back(UniValue::KeptAsText(std::move(entry)));
            }
            // Entries keep the order in which the coins were gathered, by output type and then
            // within each type. When nothing matched, the reply is built from an empty vector.
            return UniValue::KeptAsTextArray(std::move(results));
        },
    };
}

// Returns one figure out of the totals that getbalances reports in full: the trusted part,
// computed with the caller's depth and reuse settings.
RPCMethod getbalance()
{
    return RPCMethod{
        "getbalance",
        "Returns the total available balance.\n"
        "The available balance is what the wallet considers currently spendable, and is\n"
        "thereby affected by options which limit spendability such as -spendzeroconfchange.\n",
        {
            {"dummy", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "Remains for backward compatibility. Must be excluded or set to \"*\"."},
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{0}, "Only include transactions confirmed at least this many times."},
            {"include_watchonly", RPCArg::Type::BOOL, RPCArg::Default{false}, "No longer used"},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true}, "(only available if avoid_reuse wallet flag is set) Do not include balance in dirty outputs; addresses are considered dirty if they have previously been used in a transaction."},
        },
        RPCResult{RPCResult::Type::AMOUNT, "amount", std::string{"The total amount in "} + CURRENCY_UNIT + " received for this wallet."},
        RPCExamples{
            "\nThe total amount in the wallet with 0 or more confirmations\n" + HelpCliCommand("getbalance", "") +
            "\nThe total amount in the wallet with at least 6 confirmations\n" + HelpCliCommand("getbalance", "\"*\" 6") +
            "\nAs a JSON-RPC call\n" + HelpCurlCommand("getbalance", "\"*\", 6")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;
            wallet->WaitForChainSync();
            std::lock_guard lock{wallet->cs_wallet};

            const std::optional<std::string_view> dummy{self.OptionalArgValue<std::string_view>(0)};
            // Leaving the argument out and passing "*" are equivalent. Any other text is refused
            // rather than ignored, so a caller who expects it to select something gets an error
            // and not the balance of the whole wallet.
            if (dummy && *dummy != "*") {
                throw MakeJSONRPCErrorObject(RPC_METHOD_DEPRECATED, "dummy first argument must be excluded or set to \"*\".");
            }
            // No fallback is written here: the value for a missing argument is the default
            // declared in the argument table above, 0. Changing that table entry changes the
            // behaviour and not just the help text.
            const int min_depth{self.ArgValue<int>(1)};
            // include_watchonly is accepted and has no effect.
            const bool avoid_reuse{ReadAvoidReuseParam(*wallet, request.params[3])};
            // Pending and immature amounts are computed as well but dropped, so a payment from
            // others that is still unconfirmed does not show in this figure even with minconf 0.
            return AmountToUniValue(ComputeBalance(*wallet, min_depth, avoid_reuse).trusted);
        },
    };
}

// Takes no arguments: depth is fixed at zero and reuse filtering is requested for the main
// figures. What that filtering removes is shown separately as used, when the wallet has the flag.
RPCMethod getbalances()
{
    return RPCMethod{
        "getbalances",
        std::string{"Returns an object with all balances in "} + CURRENCY_UNIT + ".\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::OBJ, "mine", "balances from outputs that the wallet can sign",
                       {
                           {RPCResult::Type::AMOUNT, "trusted", "trusted balance (outputs created by the wallet or confirmed outputs)"},
                           {RPCResult::Type::AMOUNT, "untrusted_pending", "untrusted pending balance (outputs created by others that are in the mempool)"},
                           {RPCResult::Type::AMOUNT, "immature", "balance from immature coinbase outputs"},
                           {RPCResult::Type::AMOUNT, "used", /*optional=*/true, "(only present if avoid_reuse is set) balance from coins sent to addresses that were previously spent from (potentially privacy violating)"},
                       }},
                      LAST_PROCESSED_BLOCK_RESULT,
                  }},
        RPCExamples{HelpCliCommand("getbalances", "") + HelpCurlCommand("getbalances", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (!wallet) return UniValue::VNULL;
            wallet->WaitForChainSync();
            // Covers both balance computations and the block information added at the end, so the
            // figures and the block they are reported with belong to the same wallet state.
            std::lock_guard lock{wallet->cs_wallet};

            // The figures under mine come from this filtered pass. For a wallet with the reuse
            // flag, trusted therefore leaves out coins on used addresses.
            const BalanceTotals filtered{ComputeBalance(*wallet, /*min_depth=*/0, /*avoid_reuse=*/true)};
            UniValue mine{UniValue::VOBJ};
            mine.AppendKeyValue("trusted", AmountToUniValue(filtered.trusted));
            mine.AppendKeyValue("untrusted_pending", AmountToUniValue(filtered.untrusted_pending));
            mine.AppendKeyValue("immature", AmountToUniValue(filtered.immature));
            if (wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
                // Both totals come from this one hold of the lock: the unfiltered ones cannot be smaller.
                const BalanceTotals all{ComputeBalance(*wallet, /*min_depth=*/0, /*avoid_reuse=*/false)};
                // The amount that only the unfiltered pass counts. With 5 trusted and 1 pending
                // unfiltered against 3 and 1 filtered, used is 6 - 4 = 2. Immature amounts are in
                // neither sum, so used does not cover them.
                const CAmount used{(all.trusted + all.untrusted_pending) - (filtered.trusted + filtered.untrusted_pending)};
                mine.AppendKeyValue("used", AmountToUniValue(used));
            }

            UniValue balances{UniValue::VOBJ};
            balances.AppendKeyValue("mine", std::move(mine));
            AddLastProcessedBlock(balances, *wallet);
            return balances;
        },
    };
}

// Decides whether a transaction counts as received and at what depth. Nothing is returned for one
// that does not count. A depth of 0 is a valid answer, so callers have to test whether the
// optional holds a value and not whether the number is non-zero.
std::optional<int> ReceivedDepth(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool include_immature_coinbase)
{
    const int depth{wallet.TxConfirmationDepth(wtx)};
    // With min_depth 1 an unconfirmed transaction at depth 0 is left out; with 0 it is kept, while
    // one with a negative depth is still dropped.
    if (depth < min_depth) return std::nullopt;
    // A coinbase outside the active chain never counts; the maturity test must not see one.
    if (wtx.IsCoinBase() && depth < 1) return std::nullopt;
    // By now a coinbase has a depth of at least 1. The flag lifts only the maturity rule: an
    // immature coinbase still has to meet min_depth above.
    if (wallet.IsImmatureCoinbaseTx(wtx) && !include_immature_coinbase) return std::nullopt;
    return depth;
}

// Adds up all outputs paying the given address, or the addresses under a label, over every
// transaction in the wallet. Spending is not subtracted: an address that received 3 and later
// spent all of it still reports 3. The params are the raw request parameters, in the order both
// methods declare.
CAmount ComputeReceivedAmount(const CWallet& wallet, const UniValue& params, bool by_label)
{
    // The caller has to hold cs_wallet, since the address book and mapWallet are read here without
    // taking it.
    AssertLockHeld(wallet.cs_wallet);
    std::vector<CTxDestination> destinations;
    if (by_label) {
        const std::string label{ParseLabelArg(params[0])};
        // Change addresses are excluded, so the default label does not take in outputs the wallet
        // paid back to itself as change.
        destinations = wallet.ListAddrBookAddresses(CWallet::AddrBookFilter{.m_label = label, .m_ignore_change = true});
        // A label that matches no address is an error, so a mistyped name does not look like a
        // label that has received nothing.
        if (destinations.empty()) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Label not found in wallet");
    } else {
        const CTxDestination dest{DecodeDestination(params[0].GetStr())};
        if (!IsValidDestination(dest)) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Zeltar address");
        destinations.push_back(dest);
    }
    // Matching is done on output scripts, which avoids extracting an address from every output in
    // the wallet. As a set it also counts an output once even if two destinations lead to the same
    // script.
    std::set<CScript> scripts;
    for (const CTxDestination& dest : destinations) {
        CScript script{GetScriptForDestination(dest)};
        // Addresses that do not belong to the wallet are skipped silently. A label holding one own
        // address and one foreign address therefore reports only what the own one received.
        if (wallet.IsMine(script)) scripts.insert(std::move(script));
    }
    // Also for a label whose every address is foreign.
    if (scripts.empty()) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Address not found in wallet");

    // Read after the address checks, so an unknown address or label is reported first. Missing
    // values mean one confirmation and no immature coinbase outputs.
    const int min_depth{params[1].IsNull() ? 1 : params[1].GetInt<int>()};
    const bool include_immature_coinbase{params[2].IsNull() ? false : params[2].GetBool()};

    CAmount amount{0};
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        // Tests whether a depth was returned, not its value: an unconfirmed transaction accepted
        // with min_depth 0 yields a depth of 0 and still counts.
        if (!ReceivedDepth(wallet, wtx, min_depth, include_immature_coinbase)) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            // Each output is compared separately, so a transaction paying the same address twice
            // contributes both amounts, while its outputs to other scripts are left out.
            if (scripts.contains(txout.scriptPubKey)) amount += txout.nValue;
        }
    }
    return amount;
}

namespace {

/** Both received-amount methods: the wallet, its catching up, then the sum under cs_wallet. */
UniValue ReceivedAmountReply(const JSONRPCRequest& request, bool by_label)
{
    const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
    if (!wallet) return UniValue::VNULL;
    // Comes before the lock for the same reason as in the other methods: waiting while holding
    // cs_wallet is avoided, and the sum then includes blocks the wallet was still catching up on.
    wallet->WaitForChainSync();
    std::lock_guard lock{wallet->cs_wallet};
    // Meets the lock requirement that ComputeReceivedAmount asserts. Errors thrown there pass
    // straight through to the caller, and the lock is released on the way out.
    return AmountToUniValue(ComputeReceivedAmount(*wallet, request.params, by_label));
}

// Shared by the two methods below, whose second and third arguments have the same meaning and are
// read by the same code. A change in that code's behaviour has to be reflected here once.
const std::string RECEIVED_MINCONF_HELP{"Only include transactions confirmed at least this many times."};
const std::string RECEIVED_IMMATURE_HELP{"Include immature coinbase transactions."};

} // namespace

// Holds only the declaration and help text; the lambda passes by_label=false, so the first
// parameter is decoded as an address. An address that decodes but is not the wallet's own gives an
// error, not a zero amount.
RPCMethod getreceivedbyaddress()
{
    // Wrapped in literal double quotes because it is pasted into the curl example too, where the
    // address has to be a JSON string.
    const std::string address{"\"" + std::string{RPC_EXAMPLE_ADDRESSES[0]} + "\""};
    return RPCMethod{
        "getreceivedbyaddress",
        "Returns the total amount received by the given address in transactions with at least minconf confirmations.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The zeltar address for transactions."},
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, RECEIVED_MINCONF_HELP},
            {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, RECEIVED_IMMATURE_HELP},
        },
        RPCResult{RPCResult::Type::AMOUNT, "amount", std::string{"The total amount in "} + CURRENCY_UNIT + " received at this address."},
        RPCExamples{
            "\nThe amount from transactions with at least 1 confirmation\n" + HelpCliCommand("getreceivedbyaddress", address) +
            "\nThe amount including unconfirmed transactions, zero confirmations\n" + HelpCliCommand("getreceivedbyaddress", address + " 0") +
            "\nThe amount with at least 6 confirmations\n" + HelpCliCommand("getreceivedbyaddress", address + " 6") +
            "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" + HelpCliCommand("getreceivedbyaddress", address + " 6 true") +
            "\nAs a JSON-RPC call\n" + HelpCurlCommand("getreceivedbyaddress", address + ", 6")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue { return ReceivedAmountReply(request, /*by_label=*/false); },
    };
}

// The same calculation with by_label=true: the first parameter is read as a label and expanded to
// its addresses before summing. The total covers all of them together, with no breakdown by
// address.
RPCMethod getreceivedbylabel()
{
    return RPCMethod{
        "getreceivedbylabel",
        "Returns the total amount received by addresses with <label> in transactions with at least [minconf] confirmations.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The selected label, may be the default label using \"\"."},
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, RECEIVED_MINCONF_HELP},
            {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false}, RECEIVED_IMMATURE_HELP},
        },
        RPCResult{RPCResult::Type::AMOUNT, "amount", std::string{"The total amount in "} + CURRENCY_UNIT + " received for this label."},
        RPCExamples{
            "\nAmount received by the default label with at least 1 confirmation\n" + HelpCliCommand("getreceivedbylabel", "\"\"") +
            "\nAmount received at the tabby label including unconfirmed amounts with zero confirmations\n" + HelpCliCommand("getreceivedbylabel", "\"tabby\" 0") +
            "\nThe amount with at least 6 confirmations\n" + HelpCliCommand("getreceivedbylabel", "\"tabby\" 6") +
            "\nThe amount with at least 6 confirmations including immature coinbase outputs\n" + HelpCliCommand("getreceivedbylabel", "\"tabby\" 6 true") +
            "\nAs a JSON-RPC call\n" + HelpCurlCommand("getreceivedbylabel", "\"tabby\", 6, true")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue { return ReceivedAmountReply(request, /*by_label=*/true); },
    };
}

} // namespace wallet
