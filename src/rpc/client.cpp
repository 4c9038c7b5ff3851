/*
 * Turns the text arguments of a command line into the JSON parameters of an RPC request. A
 * constant table, keyed by method plus position or name, tells which texts are to be read as JSON;
 * a parameter without a row is passed as a string. The positional converter looks rows up by index
 * and returns an array. The named converter looks them up by name, falls back to the index of the
 * next positional parameter, and returns an object. ConvertArgument applies a row to a text and
 * throws when the row demands JSON and the text is not JSON.
 */
#include <rpc/client.h>

#include <tinyformat.h>

#include <iterator>
#include <stdexcept>

namespace {

// Parameters whose JSON type is not a string, and the string parameters the named rule needs to
// tell from a positional text holding "=". Members of an options object sit at the object's
// position so they can be given as top-level names. Lookups scan linearly and the first match
// wins: a command line holds a handful of arguments, so no index is worth building.
constexpr RPCParamConversion kConversions[]{
    {"setmocktime", 0, "timestamp", ConversionMode::ParseJson},
    {"mockscheduler", 0, "delta_time", ConversionMode::ParseJson},
    {"utxoupdatepsbt", 0, "psbt", ConversionMode::KeepString},
    {"utxoupdatepsbt", 1, "descriptors", ConversionMode::ParseJson},
    {"generatetoaddress", 0, "nblocks", ConversionMode::ParseJson},
    {"generatetoaddress", 2, "maxtries", ConversionMode::ParseJson},
    {"generatetoauthority", 0, "nblocks", ConversionMode::ParseJson},
    {"generatetoauthority", 1, "maxtries", ConversionMode::ParseJson},
    {"buildisocommit", 0, "msg_type", ConversionMode::ParseJson},
    {"buildisocommit", 1, "flags", ConversionMode::ParseJson},
    {"createsiteanchortx", 3, "fee_rate", ConversionMode::ParseJson},
    {"createsiteanchortx", 5, "private", ConversionMode::ParseJson},
    {"listzltsites", 0, "limit", ConversionMode::ParseJson},
    {"listzltsites", 1, "offset", ConversionMode::ParseJson},
    {"listiso20022msgs", 1, "msg_type", ConversionMode::ParseJson},
    {"listiso20022msgs", 2, "status", ConversionMode::ParseJson},
    {"listiso20022msgs", 3, "limit", ConversionMode::ParseJson},
    {"listiso20022msgs", 4, "offset", ConversionMode::ParseJson},
    {"registerisoid", 1, "id_type", ConversionMode::ParseJson},
    {"registerschema", 0, "msg_type", ConversionMode::ParseJson},
    {"renewminer", 1, "new_expires_at", ConversionMode::ParseJson},
    {"resolveschema", 0, "msg_type", ConversionMode::ParseJson},
    {"submitiso20022msg", 0, "msg_type", ConversionMode::ParseJson},
    {"submitiso20022msg", 5, "amount", ConversionMode::ParseJson},
    {"submitiso20022msg", 7, "status", ConversionMode::ParseJson},
    {"suspendminer", 1, "until_timestamp", ConversionMode::ParseJson},
    {"updateiso20022status", 1, "status", ConversionMode::ParseJson},
    {"generatetodescriptor", 0, "num_blocks", ConversionMode::ParseJson},
    {"generatetodescriptor", 2, "maxtries", ConversionMode::ParseJson},
    {"generateblock", 1, "transactions", ConversionMode::ParseJson},
    {"generateblock", 2, "submit", ConversionMode::ParseJson},
    {"getnetworkhashps", 0, "nblocks", ConversionMode::ParseJson},
    {"getnetworkhashps", 1, "height", ConversionMode::ParseJson},
    {"sendtoaddress", 0, "address", ConversionMode::KeepString},
    {"sendtoaddress", 1, "amount", ConversionMode::ParseJson},
    {"sendtoaddress", 2, "comment", ConversionMode::KeepString},
    {"sendtoaddress", 3, "comment_to", ConversionMode::KeepString},
    {"sendtoaddress", 4, "subtractfeefromamount", ConversionMode::ParseJson},
    {"sendtoaddress", 5, "replaceable", ConversionMode::ParseJson},
    {"sendtoaddress", 6, "conf_target", ConversionMode::ParseJson},
    {"sendtoaddress", 7, "estimate_mode", ConversionMode::KeepString},
    {"sendtoaddress", 8, "avoid_reuse", ConversionMode::ParseJson},
    {"sendtoaddress", 9, "fee_rate", ConversionMode::ParseJson},
    {"sendtoaddress", 10, "verbose", ConversionMode::ParseJson},
    {"getreceivedbyaddress", 1, "minconf", ConversionMode::ParseJson},
    {"getreceivedbyaddress", 2, "include_immature_coinbase", ConversionMode::ParseJson},
    {"getreceivedbylabel", 0, "label", ConversionMode::KeepString},
    {"getreceivedbylabel", 1, "minconf", ConversionMode::ParseJson},
    {"getreceivedbylabel", 2, "include_immature_coinbase", ConversionMode::ParseJson},
    {"listreceivedbyaddress", 0, "minconf", ConversionMode::ParseJson},
    {"listreceivedbyaddress", 1, "include_empty", ConversionMode::ParseJson},
    {"listreceivedbyaddress", 2, "include_watchonly", ConversionMode::ParseJson},
    {"listreceivedbyaddress", 4, "include_immature_coinbase", ConversionMode::ParseJson},
    {"listreceivedbylabel", 0, "minconf", ConversionMode::ParseJson},
    {"listreceivedbylabel", 1, "include_empty", ConversionMode::ParseJson},
    {"listreceivedbylabel", 2, "include_watchonly", ConversionMode::ParseJson},
    {"listreceivedbylabel", 3, "include_immature_coinbase", ConversionMode::ParseJson},
    {"getbalance", 1, "minconf", ConversionMode::ParseJson},
    {"getbalance", 2, "include_watchonly", ConversionMode::ParseJson},
    {"getbalance", 3, "avoid_reuse", ConversionMode::ParseJson},
    {"getblockfrompeer", 1, "peer_id", ConversionMode::ParseJson},
    {"getblockhash", 0, "height", ConversionMode::ParseJson},
    {"waitforblockheight", 0, "height", ConversionMode::ParseJson},
    {"waitforblockheight", 1, "timeout", ConversionMode::ParseJson},
    {"waitforblock", 1, "timeout", ConversionMode::ParseJson},
    {"waitfornewblock", 0, "timeout", ConversionMode::ParseJson},
    {"listtransactions", 0, "label", ConversionMode::KeepString},
    {"listtransactions", 1, "count", ConversionMode::ParseJson},
    {"listtransactions", 2, "skip", ConversionMode::ParseJson},
    {"listtransactions", 3, "include_watchonly", ConversionMode::ParseJson},
    {"walletpassphrase", 0, "passphrase", ConversionMode::KeepString},
    {"walletpassphrase", 1, "timeout", ConversionMode::ParseJson},
    {"getblocktemplate", 0, "template_request", ConversionMode::ParseJson},
    {"listsinceblock", 0, "blockhash", ConversionMode::KeepString},
    {"listsinceblock", 1, "target_confirmations", ConversionMode::ParseJson},
    {"listsinceblock", 2, "include_watchonly", ConversionMode::ParseJson},
    {"listsinceblock", 3, "include_removed", ConversionMode::ParseJson},
    {"listsinceblock", 4, "include_change", ConversionMode::ParseJson},
    {"listsinceblock", 5, "label", ConversionMode::KeepString},
    {"sendmany", 0, "dummy", ConversionMode::KeepString},
    {"sendmany", 1, "amounts", ConversionMode::ParseJson},
    {"sendmany", 2, "minconf", ConversionMode::ParseJson},
    {"sendmany", 3, "comment", ConversionMode::KeepString},
    {"sendmany", 4, "subtractfeefrom", ConversionMode::ParseJson},
    {"sendmany", 5, "replaceable", ConversionMode::ParseJson},
    {"sendmany", 6, "conf_target", ConversionMode::ParseJson},
    {"sendmany", 7, "estimate_mode", ConversionMode::KeepString},
    {"sendmany", 8, "fee_rate", ConversionMode::ParseJson},
    {"sendmany", 9, "verbose", ConversionMode::ParseJson},
    {"deriveaddresses", 1, "range", ConversionMode::ParseJson},
    {"scanblocks", 1, "scanobjects", ConversionMode::ParseJson},
    {"scanblocks", 2, "start_height", ConversionMode::ParseJson},
    {"scanblocks", 3, "stop_height", ConversionMode::ParseJson},
    {"scanblocks", 5, "options", ConversionMode::ParseJson},
    {"scanblocks", 5, "filter_false_positives", ConversionMode::ParseJson},
    {"getdescriptoractivity", 0, "blockhashes", ConversionMode::ParseJson},
    {"getdescriptoractivity", 1, "scanobjects", ConversionMode::ParseJson},
    {"getdescriptoractivity", 2, "include_mempool", ConversionMode::ParseJson},
    {"scantxoutset", 1, "scanobjects", ConversionMode::ParseJson},
    {"createmultisig", 0, "nrequired", ConversionMode::ParseJson},
    {"createmultisig", 1, "keys", ConversionMode::ParseJson},
    {"listunspent", 0, "minconf", ConversionMode::ParseJson},
    {"listunspent", 1, "maxconf", ConversionMode::ParseJson},
    {"listunspent", 2, "addresses", ConversionMode::ParseJson},
    {"listunspent", 3, "include_unsafe", ConversionMode::ParseJson},
    {"listunspent", 4, "query_options", ConversionMode::ParseJson},
    {"listunspent", 4, "minimumAmount", ConversionMode::ParseJson},
    {"listunspent", 4, "maximumAmount", ConversionMode::ParseJson},
    {"listunspent", 4, "maximumCount", ConversionMode::ParseJson},
    {"listunspent", 4, "minimumSumAmount", ConversionMode::ParseJson},
    {"listunspent", 4, "include_immature_coinbase", ConversionMode::ParseJson},
    {"getblock", 1, "verbosity", ConversionMode::ParseJson},
    {"getblock", 1, "verbose", ConversionMode::ParseJson},
    {"getblockheader", 1, "verbose", ConversionMode::ParseJson},
    {"getchaintxstats", 0, "nblocks", ConversionMode::ParseJson},
    {"gettransaction", 1, "include_watchonly", ConversionMode::ParseJson},
    {"gettransaction", 2, "verbose", ConversionMode::ParseJson},
    {"getrawtransaction", 1, "verbosity", ConversionMode::ParseJson},
    {"getrawtransaction", 1, "verbose", ConversionMode::ParseJson},
    {"createrawtransaction", 0, "inputs", ConversionMode::ParseJson},
    {"createrawtransaction", 1, "outputs", ConversionMode::ParseJson},
    {"createrawtransaction", 2, "locktime", ConversionMode::ParseJson},
    {"createrawtransaction", 3, "replaceable", ConversionMode::ParseJson},
    {"createrawtransaction", 4, "version", ConversionMode::ParseJson},
    {"decoderawtransaction", 1, "iswitness", ConversionMode::ParseJson},
    {"signrawtransactionwithkey", 1, "privkeys", ConversionMode::ParseJson},
    {"signrawtransactionwithkey", 2, "prevtxs", ConversionMode::ParseJson},
    {"signrawtransactionwithwallet", 1, "prevtxs", ConversionMode::ParseJson},
    {"sendrawtransaction", 1, "maxfeerate", ConversionMode::ParseJson},
    {"sendrawtransaction", 2, "maxburnamount", ConversionMode::ParseJson},
    {"testmempoolaccept", 0, "rawtxs", ConversionMode::ParseJson},
    {"testmempoolaccept", 1, "maxfeerate", ConversionMode::ParseJson},
    {"submitpackage", 0, "package", ConversionMode::ParseJson},
    {"submitpackage", 1, "maxfeerate", ConversionMode::ParseJson},
    {"submitpackage", 2, "maxburnamount", ConversionMode::ParseJson},
    {"combinerawtransaction", 0, "txs", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "options", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "add_inputs", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "include_unsafe", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "minconf", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "maxconf", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "changePosition", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "includeWatching", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "lockUnspents", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "fee_rate", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "feeRate", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "subtractFeeFromOutputs", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "input_weights", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "conf_target", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "replaceable", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "solving_data", ConversionMode::ParseJson},
    {"fundrawtransaction", 1, "max_tx_weight", ConversionMode::ParseJson},
    {"fundrawtransaction", 2, "iswitness", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 0, "inputs", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 1, "outputs", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 2, "locktime", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "options", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "add_inputs", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "include_unsafe", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "minconf", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "maxconf", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "changePosition", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "includeWatching", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "lockUnspents", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "fee_rate", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "feeRate", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "subtractFeeFromOutputs", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "conf_target", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "replaceable", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "solving_data", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 3, "max_tx_weight", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 4, "kep32derivs", ConversionMode::ParseJson},
    {"walletcreatefundedpsbt", 5, "version", ConversionMode::ParseJson},
    {"walletprocesspsbt", 0, "psbt", ConversionMode::KeepString},
    {"walletprocesspsbt", 1, "sign", ConversionMode::ParseJson},
    {"walletprocesspsbt", 2, "sighashtype", ConversionMode::KeepString},
    {"walletprocesspsbt", 3, "kep32derivs", ConversionMode::ParseJson},
    {"walletprocesspsbt", 4, "finalize", ConversionMode::ParseJson},
    {"descriptorprocesspsbt", 0, "psbt", ConversionMode::KeepString},
    {"descriptorprocesspsbt", 1, "descriptors", ConversionMode::ParseJson},
    {"descriptorprocesspsbt", 2, "sighashtype", ConversionMode::KeepString},
    {"descriptorprocesspsbt", 3, "kep32derivs", ConversionMode::ParseJson},
    {"descriptorprocesspsbt", 4, "finalize", ConversionMode::ParseJson},
    {"createpsbt", 0, "inputs", ConversionMode::ParseJson},
    {"createpsbt", 1, "outputs", ConversionMode::ParseJson},
    {"createpsbt", 2, "locktime", ConversionMode::ParseJson},
    {"createpsbt", 3, "replaceable", ConversionMode::ParseJson},
    {"createpsbt", 4, "version", ConversionMode::ParseJson},
    {"combinepsbt", 0, "txs", ConversionMode::ParseJson},
    {"joinpsbts", 0, "txs", ConversionMode::ParseJson},
    {"finalizepsbt", 0, "psbt", ConversionMode::KeepString},
    {"finalizepsbt", 1, "extract", ConversionMode::ParseJson},
    {"converttopsbt", 1, "permitsigdata", ConversionMode::ParseJson},
    {"converttopsbt", 2, "iswitness", ConversionMode::ParseJson},
    {"gettxout", 1, "n", ConversionMode::ParseJson},
    {"gettxout", 2, "include_mempool", ConversionMode::ParseJson},
    {"gettxoutproof", 0, "txids", ConversionMode::ParseJson},
    {"gettxoutsetinfo", 1, "hash_or_height", ConversionMode::JsonElseString},
    {"gettxoutsetinfo", 2, "use_index", ConversionMode::ParseJson},
    {"dumptxoutset", 0, "path", ConversionMode::KeepString},
    {"dumptxoutset", 1, "type", ConversionMode::KeepString},
    {"dumptxoutset", 2, "options", ConversionMode::ParseJson},
    {"dumptxoutset", 2, "rollback", ConversionMode::JsonElseString},
    {"lockunspent", 0, "unlock", ConversionMode::ParseJson},
    {"lockunspent", 1, "transactions", ConversionMode::ParseJson},
    {"lockunspent", 2, "persistent", ConversionMode::ParseJson},
    {"send", 0, "outputs", ConversionMode::ParseJson},
    {"send", 1, "conf_target", ConversionMode::ParseJson},
    {"send", 3, "fee_rate", ConversionMode::ParseJson},
    {"send", 4, "options", ConversionMode::ParseJson},
    {"send", 4, "add_inputs", ConversionMode::ParseJson},
    {"send", 4, "include_unsafe", ConversionMode::ParseJson},
    {"send", 4, "minconf", ConversionMode::ParseJson},
    {"send", 4, "maxconf", ConversionMode::ParseJson},
    {"send", 4, "add_to_wallet", ConversionMode::ParseJson},
    {"send", 4, "change_position", ConversionMode::ParseJson},
    {"send", 4, "fee_rate", ConversionMode::ParseJson},
    {"send", 4, "include_watching", ConversionMode::ParseJson},
    {"send", 4, "inputs", ConversionMode::ParseJson},
    {"send", 4, "locktime", ConversionMode::ParseJson},
    {"send", 4, "lock_unspents", ConversionMode::ParseJson},
    {"send", 4, "psbt", ConversionMode::ParseJson},
    {"send", 4, "subtract_fee_from_outputs", ConversionMode::ParseJson},
    {"send", 4, "conf_target", ConversionMode::ParseJson},
    {"send", 4, "replaceable", ConversionMode::ParseJson},
    {"send", 4, "solving_data", ConversionMode::ParseJson},
    {"send", 4, "max_tx_weight", ConversionMode::ParseJson},
    {"send", 5, "version", ConversionMode::ParseJson},
    {"sendall", 0, "recipients", ConversionMode::ParseJson},
    {"sendall", 1, "conf_target", ConversionMode::ParseJson},
    {"sendall", 3, "fee_rate", ConversionMode::ParseJson},
    {"sendall", 4, "options", ConversionMode::ParseJson},
    {"sendall", 4, "add_to_wallet", ConversionMode::ParseJson},
    {"sendall", 4, "fee_rate", ConversionMode::ParseJson},
    {"sendall", 4, "include_watching", ConversionMode::ParseJson},
    {"sendall", 4, "inputs", ConversionMode::ParseJson},
    {"sendall", 4, "locktime", ConversionMode::ParseJson},
    {"sendall", 4, "lock_unspents", ConversionMode::ParseJson},
    {"sendall", 4, "psbt", ConversionMode::ParseJson},
    {"sendall", 4, "send_max", ConversionMode::ParseJson},
    {"sendall", 4, "minconf", ConversionMode::ParseJson},
    {"sendall", 4, "maxconf", ConversionMode::ParseJson},
    {"sendall", 4, "conf_target", ConversionMode::ParseJson},
    {"sendall", 4, "replaceable", ConversionMode::ParseJson},
    {"sendall", 4, "solving_data", ConversionMode::ParseJson},
    {"sendall", 4, "version", ConversionMode::ParseJson},
    {"simulaterawtransaction", 0, "rawtxs", ConversionMode::ParseJson},
    {"simulaterawtransaction", 1, "options", ConversionMode::ParseJson},
    {"simulaterawtransaction", 1, "include_watchonly", ConversionMode::ParseJson},
    {"importmempool", 0, "filepath", ConversionMode::KeepString},
    {"importmempool", 1, "options", ConversionMode::ParseJson},
    {"importmempool", 1, "apply_fee_delta_priority", ConversionMode::ParseJson},
    {"importmempool", 1, "use_current_time", ConversionMode::ParseJson},
    {"importmempool", 1, "apply_unbroadcast_set", ConversionMode::ParseJson},
    {"importdescriptors", 0, "requests", ConversionMode::ParseJson},
    {"listdescriptors", 0, "private", ConversionMode::ParseJson},
    {"verifychain", 0, "checklevel", ConversionMode::ParseJson},
    {"verifychain", 1, "nblocks", ConversionMode::ParseJson},
    {"getblockstats", 0, "hash_or_height", ConversionMode::JsonElseString},
    {"getblockstats", 1, "stats", ConversionMode::ParseJson},
    {"pruneblockchain", 0, "height", ConversionMode::ParseJson},
    {"keypoolrefill", 0, "newsize", ConversionMode::ParseJson},
    {"getrawmempool", 0, "verbose", ConversionMode::ParseJson},
    {"getrawmempool", 1, "mempool_sequence", ConversionMode::ParseJson},
    {"getorphantxs", 0, "verbosity", ConversionMode::ParseJson},
    {"estimatesmartfee", 0, "conf_target", ConversionMode::ParseJson},
    {"estimaterawfee", 0, "conf_target", ConversionMode::ParseJson},
    {"estimaterawfee", 1, "threshold", ConversionMode::ParseJson},
    {"prioritisetransaction", 1, "dummy", ConversionMode::ParseJson},
    {"prioritisetransaction", 2, "fee_delta", ConversionMode::ParseJson},
    {"setban", 2, "bantime", ConversionMode::ParseJson},
    {"setban", 3, "absolute", ConversionMode::ParseJson},
    {"setnetworkactive", 0, "state", ConversionMode::ParseJson},
    {"setwalletflag", 1, "value", ConversionMode::ParseJson},
    {"getmempoolancestors", 1, "verbose", ConversionMode::ParseJson},
    {"getmempooldescendants", 1, "verbose", ConversionMode::ParseJson},
    {"gettxspendingprevout", 0, "outputs", ConversionMode::ParseJson},
    {"gettxspendingprevout", 1, "options", ConversionMode::ParseJson},
    {"gettxspendingprevout", 1, "mempool_only", ConversionMode::ParseJson},
    {"gettxspendingprevout", 1, "return_spending_tx", ConversionMode::ParseJson},
    {"bumpfee", 1, "options", ConversionMode::ParseJson},
    {"bumpfee", 1, "conf_target", ConversionMode::ParseJson},
    {"bumpfee", 1, "fee_rate", ConversionMode::ParseJson},
    {"bumpfee", 1, "replaceable", ConversionMode::ParseJson},
    {"bumpfee", 1, "outputs", ConversionMode::ParseJson},
    {"bumpfee", 1, "original_change_index", ConversionMode::ParseJson},
    {"psbtbumpfee", 1, "options", ConversionMode::ParseJson},
    {"psbtbumpfee", 1, "conf_target", ConversionMode::ParseJson},
    {"psbtbumpfee", 1, "fee_rate", ConversionMode::ParseJson},
    {"psbtbumpfee", 1, "replaceable", ConversionMode::ParseJson},
    {"psbtbumpfee", 1, "outputs", ConversionMode::ParseJson},
    {"psbtbumpfee", 1, "original_change_index", ConversionMode::ParseJson},
    {"logging", 0, "include", ConversionMode::ParseJson},
    {"logging", 1, "exclude", ConversionMode::ParseJson},
    {"disconnectnode", 1, "nodeid", ConversionMode::ParseJson},
    {"gethdkeys", 0, "active_only", ConversionMode::ParseJson},
    {"gethdkeys", 0, "options", ConversionMode::ParseJson},
    {"gethdkeys", 0, "private", ConversionMode::ParseJson},
    {"createwalletdescriptor", 1, "options", ConversionMode::ParseJson},
    {"createwalletdescriptor", 1, "internal", ConversionMode::ParseJson},
    {"echojson", 0, "arg0", ConversionMode::ParseJson},
    {"echojson", 1, "arg1", ConversionMode::ParseJson},
    {"echojson", 2, "arg2", ConversionMode::ParseJson},
    {"echojson", 3, "arg3", ConversionMode::ParseJson},
    {"echojson", 4, "arg4", ConversionMode::ParseJson},
    {"echojson", 5, "arg5", ConversionMode::ParseJson},
    {"echojson", 6, "arg6", ConversionMode::ParseJson},
    {"echojson", 7, "arg7", ConversionMode::ParseJson},
    {"echojson", 8, "arg8", ConversionMode::ParseJson},
    {"echojson", 9, "arg9", ConversionMode::ParseJson},
    {"rescanblockchain", 0, "start_height", ConversionMode::ParseJson},
    {"rescanblockchain", 1, "stop_height", ConversionMode::ParseJson},
    {"createwallet", 0, "wallet_name", ConversionMode::KeepString},
    {"createwallet", 1, "disable_private_keys", ConversionMode::ParseJson},
    {"createwallet", 2, "blank", ConversionMode::ParseJson},
    {"createwallet", 3, "passphrase", ConversionMode::KeepString},
    {"createwallet", 4, "avoid_reuse", ConversionMode::ParseJson},
    {"createwallet", 5, "descriptors", ConversionMode::ParseJson},
    {"createwallet", 6, "load_on_startup", ConversionMode::ParseJson},
    {"createwallet", 7, "external_signer", ConversionMode::ParseJson},
    {"restorewallet", 0, "wallet_name", ConversionMode::KeepString},
    {"restorewallet", 1, "backup_file", ConversionMode::KeepString},
    {"restorewallet", 2, "load_on_startup", ConversionMode::ParseJson},
    {"loadwallet", 0, "filename", ConversionMode::KeepString},
    {"loadwallet", 1, "load_on_startup", ConversionMode::ParseJson},
    {"unloadwallet", 0, "wallet_name", ConversionMode::KeepString},
    {"unloadwallet", 1, "load_on_startup", ConversionMode::ParseJson},
    {"getnodeaddresses", 0, "count", ConversionMode::ParseJson},
    {"addpeeraddress", 1, "port", ConversionMode::ParseJson},
    {"addpeeraddress", 2, "tried", ConversionMode::ParseJson},
    {"sendmsgtopeer", 0, "peer_id", ConversionMode::ParseJson},
    {"stop", 0, "wait", ConversionMode::ParseJson},
    {"addnode", 2, "v2transport", ConversionMode::ParseJson},
    {"addconnection", 2, "v2transport", ConversionMode::ParseJson},
    {"decodepsbt", 0, "psbt", ConversionMode::KeepString},
    {"analyzepsbt", 0, "psbt", ConversionMode::KeepString},
    {"verifymessage", 1, "signature", ConversionMode::KeepString},
    {"verifymessage", 2, "message", ConversionMode::KeepString},
    {"getnewaddress", 0, "label", ConversionMode::KeepString},
    {"getnewaddress", 1, "address_type", ConversionMode::KeepString},
    {"backupwallet", 0, "destination", ConversionMode::KeepString},
    {"echoipc", 0, "arg", ConversionMode::KeepString},
    {"encryptwallet", 0, "passphrase", ConversionMode::KeepString},
    {"getaddressesbylabel", 0, "label", ConversionMode::KeepString},
    {"loadtxoutset", 0, "path", ConversionMode::KeepString},
    {"migratewallet", 0, "wallet_name", ConversionMode::KeepString},
    {"migratewallet", 1, "passphrase", ConversionMode::KeepString},
    {"setlabel", 1, "label", ConversionMode::KeepString},
    {"signmessage", 1, "message", ConversionMode::KeepString},
    {"signmessagewithprivkey", 1, "message", ConversionMode::KeepString},
    {"walletpassphrasechange", 0, "oldpassphrase", ConversionMode::KeepString},
    {"walletpassphrasechange", 1, "newpassphrase", ConversionMode::KeepString},
    {"listipfslinks", 0, "limit", ConversionMode::ParseJson},
    {"listipfslinks", 1, "offset", ConversionMode::ParseJson},
    {"listipfslinksencrypted", 0, "limit", ConversionMode::ParseJson},
    {"listipfslinksencrypted", 1, "offset", ConversionMode::ParseJson},
    {"removeipfslinkencrypted", 1, "keep_pad", ConversionMode::ParseJson},
    {"buildipfspertxcommit", 3, "flags", ConversionMode::ParseJson},
    {"ipfsfindproviders", 1, "num_providers", ConversionMode::ParseJson},
};
// Fixes the row count at compile time, so a row added or dropped by accident stops the build and a
// deliberate change has to update the number. It checks the count alone: a wrong position, a
// misspelt method name or a duplicate that replaces another row still compiles. Such a row would
// match the wrong lookup or none, and an argument would then be parsed or kept as text against the
// parameter's type.
static_assert(std::size(kConversions) == 359);

} // namespace

// Gives callers a read-only view of the whole table in its declared order, aliases and object
// members included. The span refers to static storage, so it and the row pointers returned by the
// two finders stay valid for the life of the program, and no caller has to copy or free them.
std::span<const RPCParamConversion> RPCParamConversionTable()
{
    return kConversions;
}

// Finds the row that rules an argument given by position. Several rows can share a position,
// because an options object is listed with its members and some parameters have two names, so the
// order of such rows matters whenever their modes differ. For dumptxoutset position 2 the options
// row comes first and demands JSON; were the rollback row first, a text that is not JSON would be
// accepted there as a string.
const RPCParamConversion* FindConversionByIndex(std::string_view method, int position)
{
    for (const auto& row : kConversions) {
        if (row.method == method && row.position == position) return &row;
    }
    // Null covers an unknown method, a position past the listed ones and a gap between them. For
    // createsiteanchortx, positions 3 and 5 have rows and 4 has none, so position 4 gives null and
    // ConvertArgument leaves its text as a string. A missing row is thus no error at this stage.
    return nullptr;
}

// Finds the row for an argument given as name=value, whatever position the row has. Aliases
// resolve this way: for getblock both verbosity and verbose sit at position 1, and each name finds
// its own row. A name may occur twice for one method, as fee_rate does for send at positions 3 and
// 4. The first row then wins, which makes no difference while both carry the same mode, so such
// pairs have to be kept in step.
const RPCParamConversion* FindConversionByName(std::string_view method, std::string_view name)
{
    for (const auto& row : kConversions) {
        if (row.method == method && row.name == name) return &row;
    }
    return nullptr;
}

namespace {

// Groups the two modes that try the JSON reader first; they differ only in what ConvertArgument
// does when reading fails. KeepString is outside the group and converts exactly like a missing
// row, yet it is not redundant: ConvertNamedArgs uses it to keep a text with an equals sign whole.
// A mode added to the enum counts as plain text until it is named here.
bool ReadsAsJson(ConversionMode mode)
{
    return mode == ConversionMode::ParseJson || mode == ConversionMode::JsonElseString;
}

} // namespace

// Converts one text under its row, which may be null. Under a ParseJson row the text 6 becomes the
// number 6, true becomes a boolean and ["a"] an array, while a bare word such as abc throws; a
// string wanted there has to carry its own double quotes. Without a row, or under KeepString, 6
// stays the string 6, so a wallet named 123 keeps its name as text.
UniValue ConvertArgument(const RPCParamConversion* row, std::string_view text)
{
    // The null test has to come first, since the second half reads the row's mode. Text that
    // returns here is not handed to the JSON reader, so quotes, braces and digits in it pass
    // through unchanged.
    if (row == nullptr || !ReadsAsJson(row->mode)) return UniValue{std::string{text}};
    UniValue value;
    if (value.Read(text)) return value;
    // The original text is used, not whatever the failed read left in value. This serves
    // parameters that take either a number or a hash: for getblockstats position 0 the text 1000
    // reads as the number 1000, while a text such as 00ab is not valid JSON and goes on as a
    // string. The fallback depends on the failed read alone, so a text that is valid JSON is sent
    // as JSON.
    if (row->mode == ConversionMode::JsonElseString) return UniValue{std::string{text}};
    // Only ParseJson rows get this far. The exception leaves ConvertPositionalArgs or
    // ConvertNamedArgs at once and discards the values converted so far, so no partly built
    // parameter list is returned. The message repeats the text to show which argument failed.
    throw std::runtime_error{tinyformat::FormatToString("Error parsing JSON: %s", std::string{text})};
}

// Builds the parameter array for a call whose arguments are all positional. An equals sign has no
// meaning here, so amount=1 is one ordinary text judged by its position. The number of arguments
// is not checked: an empty list gives an empty array, and surplus texts find no row and are added
// as strings. For sendtoaddress with the texts addr and 0.1, position 0 keeps addr as a string and
// position 1 reads 0.1 as a number.
UniValue ConvertPositionalArgs(const std::string& method, const std::vector<std::string>& args)
{
    UniValue params{UniValue::VARR};
    for (const std::string& arg : args) {
        // The array's size before the push is the position of the current text, because each pass
        // adds exactly one element and the lookup is evaluated before PushBack runs. A pass that
        // skipped its text would shift every later argument to the wrong row. The cast matches the
        // integer position that the lookup takes.
        params.PushBack(ConvertArgument(FindConversionByIndex(method, static_cast<int>(params.Size())), arg));
    }
    return params;
}

// Builds the parameter object for a call that may mix name=value texts with positional ones. Named
// values become members under their names; positional ones gather in a separate array that is
// attached as args at the end. Thus sendtoaddress with addr and amount=0.5 gives an object with
// amount as the number 0.5 and args holding the one string addr. The tests in the loop run from
// certain to doubtful: no equals sign, then a known name, then the mode of the next positional
// parameter, and last a plain named string.
UniValue ConvertNamedArgs(const std::string& method, const std::vector<std::string>& args)
{
    UniValue params{UniValue::VOBJ};
    UniValue positional{UniValue::VARR};
    for (const std::string& arg : args) {
        // Counts only texts already taken as positional, so a named value does not advance it. For
        // sendtoaddress with address=A followed by 0.5, the second text is still position 0, whose
        // row keeps it as the string 0.5; to be read as a number it has to be written amount=0.5.
        const auto next_position{static_cast<int>(positional.Size())};
        const size_t equals{arg.find('=')};
        // Handled before the text is split, because the offset arithmetic below relies on a real
        // position: npos plus one would wrap to zero and make the whole text the value.
        if (equals == std::string::npos) {
            positional.PushBack(ConvertArgument(FindConversionByIndex(method, next_position), arg));
            continue;
        }
        // The split is at the first equals sign, so later ones belong to the value: label=a=b
        // gives the name label and the value a=b.
        const std::string name{arg.substr(0, equals)};
        // When the sign is the last character, equals + 1 is the length of the text, which substr
        // accepts and answers with an empty view. The view points into arg, an element of the
        // caller's vector, so it stays valid for this pass of the loop.
        const std::string_view value{std::string_view{arg}.substr(equals + 1)};
        // A known name wins over a positional reading, even when the next positional parameter
        // would accept the whole text. For setlabel after one positional text, label=x sets the
        // member label to x and does not pass label=x as the label itself. Only the row's mode is
        // used; its position has no influence, because the value is stored under its name.
        if (const auto* named{FindConversionByName(method, name)}) {
            params.SetKeyValue(name, ConvertArgument(named, value));
            continue;
        }
        // A positional text may itself hold "=" (base64 ends in it): the next position's row decides.
        const auto* next{FindConversionByIndex(method, next_position)};
        // The name is unknown at this point, so the whole text may be a JSON value with an equals
        // sign inside it, such as ["a=b"]. It counts as positional only if it reads as JSON. If
        // not, control falls to the named case below: getchaintxstats with blockhash=00ab meets a
        // ParseJson row at position 0, the text is no JSON, and blockhash becomes a named string.
        if (next != nullptr && next->mode == ConversionMode::ParseJson) {
            UniValue whole;
            if (whole.Read(arg)) {
                positional.PushBack(std::move(whole));
                continue;
            }
        } else if (next != nullptr && next->mode == ConversionMode::KeepString) {
            // The whole text is kept, equals sign included, with no attempt to read it. A
            // finalizepsbt argument of abc= would otherwise become a member named abc with an
            // empty value. A name without a row is therefore taken as positional text whenever the
            // next position is KeepString, so the other parameters of such a method need rows of
            // their own if they are to be given by name at that point.
            positional.PushBack(UniValue{arg});
            continue;
        }
        // Reached when the next position has no row, has a JsonElseString row, or has a ParseJson
        // row and the whole text is not JSON. The name goes on unchecked and the value stays a
        // string whatever it looks like: under a name without a row, the value 5 is sent as the
        // string 5. A parameter of another type therefore needs its row before it can be passed by
        // name.
        params.SetKeyValue(name, UniValue{std::string{value}});
    }
    // Appended without looking for an explicit "args" member: the server then sees both.
    if (!positional.Empty()) params.AppendKeyValue("args", std::move(positional));
    // Positional values alone give an object with the single member args; no arguments at all give
    // an empty object, since args is added only when it holds something.
    return params;
}
