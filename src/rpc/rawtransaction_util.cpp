/*
 * Turns JSON-RPC parameters into transaction data and signing outcomes back into JSON. The build
 * path sets lock time and version, then appends inputs and outputs, since default sequences depend
 * on the lock time. The signing path fills a coin map and key store from the caller's previous
 * outputs, hands both to the signer, and renders its per-input errors into the result object. The
 * two description functions at the end document the objects such methods answer with. State is
 * held in the arguments, and a rejected parameter leaves as a thrown JSON error object.
 */
#include <rpc/rawtransaction_util.h>

#include <core_io.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/rbf.h>

#include <set>

using tinyformat::FormatToString;

namespace {

// Throws the error object itself, a UniValue and not a std::exception, so handlers must catch that
// type. The noreturn mark lets code after a failed check rely on the checked condition.
[[noreturn]] void ThrowRPCError(int32_t code, const std::string& message)
{
    throw MakeJSONRPCErrorObject(code, message);
}

// Held as a signed 64-bit value so that parameters read as int64_t are compared before narrowing:
// 4294967295 passes, while 4294967296 is refused instead of wrapping to 0.
constexpr int64_t MAX_UINT32_PARAM{0xFFFFFFFF};
constexpr uint32_t MIN_TX_VERSION_PARAM{1};
constexpr uint32_t MAX_TX_VERSION_PARAM{3};
// Stands for "amount not given": the signer refuses to sign a witness input against it.
constexpr CAmount MISSING_AMOUNT{MAX_MONEY};

// Sequence for an input whose caller gave none. An unset replaceable counts as true here. With
// replaceable false, lock time 500 gives 0xFFFFFFFE and lock time 0 gives 0xFFFFFFFF.
uint32_t DefaultSequence(std::optional<bool> replaceable, uint32_t lock_time)
{
    // The lock time needs no look in this branch: a sequence that signals replacement is below the
    // final value, so it keeps a lock time in force as well.
    if (replaceable.value_or(true)) return MAX_OPT_IN_REPLACEMENT_SEQUENCE;
    // Not final, so a lock time still applies.
    return lock_time != 0 ? CTxIn::SEQUENCE_FINAL - 1 : CTxIn::SEQUENCE_FINAL;
}

// Copies the bytes unparsed, so no opcode is checked; an empty vector gives an empty script.
CScript ScriptOf(const std::vector<unsigned char>& bytes)
{
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

CScript DataOutputScript(const UniValue& value)
{
    // Any JSON type is read through its stored text, so 1234 is the bytes 12 34 and true is "1".
    const std::vector<unsigned char> data{ParseHexParam(UniValue{value.GetValStr()}, "Data")};
    CScript script;
    // Passed as a span so the bytes go in as one data push; hex 1234 ends up as a single two-byte
    // element after OP_RETURN.
    script << OP_RETURN << std::span<const unsigned char>{data};
    return script;
}

// One member of the "errors" array, describing the input as it stands after the signing attempt,
// with whatever scriptSig and witness it then holds.
UniValue InputErrorEntry(const CTxIn& input, const std::string& error)
{
    UniValue witness{UniValue::VARR};
    for (const std::vector<unsigned char>& item : input.scriptWitness.stack) witness.PushBack(HexEncode(item));
    UniValue entry{UniValue::VOBJ};
    entry.AppendKeyValue("txid", input.prevout.hash.ToString());
    // Widened as unsigned, here and for the sequence, so that 4294967295 is reported as that
    // number and not as -1.
    entry.AppendKeyValue("vout", uint64_t{input.prevout.n});
    entry.AppendKeyValue("witness", std::move(witness));
    entry.AppendKeyValue("scriptSig", HexEncode(input.scriptSig));
    entry.AppendKeyValue("sequence", uint64_t{input.nSequence});
    entry.AppendKeyValue("error", error);
    return entry;
}

/** The redeem and witness script members of a script-hash output, checked against its script. */
void AddPrevoutScripts(const UniValue& prevout, const CScript& script_pubkey, FlatSigningProvider& keystore)
{
    // Not strict, because the same object also carries txid, vout, scriptPubKey and perhaps an
    // amount. Null is allowed since either script may be left out; the test below demands at least
    // one.
    CheckObjectKeyTypes(prevout, {{"redeemScript", {false, UniValue::VSTR}}, {"witnessScript", {false, UniValue::VSTR}}},
                        /*allow_null=*/true, /*strict=*/false);
    const UniValue& redeem{prevout.FindValue("redeemScript")};
    const UniValue& witness{prevout.FindValue("witnessScript")};
    if (redeem.IsNull() && witness.IsNull()) ThrowRPCError(RPC_INVALID_PARAMETER, "Missing redeemScript/witnessScript");

    // The witness script wins when both are given, because it is the innermost script; the redeem
    // script is then only compared with what is derived from it.
    const CScript script{ScriptOf(!witness.IsNull() ? ParseHexParam(witness, "witnessScript") : ParseHexParam(redeem, "redeemScript"))};
    keystore.scripts.emplace(CScriptID{script}, script);
    // Both the script and its version 0 witness program are stored, as a script-hash output may
    // wrap either one. For P2SH around P2WSH the signer looks up the program first and then the
    // script inside it.
    const CScript witness_program{GetScriptForDestination(WitnessV0ScriptHash{script})};
    keystore.scripts.emplace(CScriptID{witness_program}, witness_program);

    // With two different scripts, the redeem script must be the witness program of the witness
    // script. Giving the same hex under both names skips this test and leaves the decision to the
    // match below.
    if (!redeem.IsNull() && !witness.IsNull() && redeem.GetStr() != witness.GetStr()) {
        if (ScriptOf(ParseHexParam(redeem, "redeemScript")) != witness_program) {
            ThrowRPCError(RPC_INVALID_PARAMETER, "redeemScript does not correspond to witnessScript");
        }
    }

    // Three layouts pass: P2SH of the script, P2SH of its witness program, and P2WSH of the
    // script. The caller sends only P2SH and P2WSH outputs here, so the second branch means P2WSH.
    const bool matches{script_pubkey.IsPayToScriptHash()
                           ? script_pubkey == GetScriptForDestination(ScriptHash{script}) ||
                                 script_pubkey == GetScriptForDestination(ScriptHash{witness_program})
                           : script_pubkey == witness_program};
    if (!matches) ThrowRPCError(RPC_INVALID_PARAMETER, "redeemScript/witnessScript does not match scriptPubKey");
}

} // namespace

// Works on a local transaction, so a throw at any step discards the partly built one and the
// caller gets either a complete result or an error.
CMutableTransaction BuildTransactionFromRPCParams(const UniValue& inputs, const UniValue& outputs, const UniValue& locktime,
                                                  std::optional<bool> replaceable, uint32_t version)
{
    CMutableTransaction tx;
    // A null lock time leaves the transaction's default in place.
    if (!locktime.IsNull()) {
        const int64_t lock_time{locktime.GetInt<int64_t>()};
        if (lock_time < 0 || lock_time > MAX_UINT32_PARAM) ThrowRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, locktime out of range");
        tx.nLockTime = static_cast<uint32_t>(lock_time);
    }
    if (version < MIN_TX_VERSION_PARAM || version > MAX_TX_VERSION_PARAM) {
        ThrowRPCError(RPC_INVALID_PARAMETER, FormatToString("Invalid parameter, version out of range(%d~%d)", MIN_TX_VERSION_PARAM, MAX_TX_VERSION_PARAM));
    }
    tx.version = version;
    AppendInputsFromParams(tx, inputs, replaceable);
    AppendOutputsFromParams(tx, outputs);
    // Only an explicit true is enforced; when unset, the caller's own sequences stand. One
    // signalling input is enough: a lone input with sequence 4294967295 fails, but a second input
    // without a sequence makes the pair pass. An empty input list is let through, having no
    // sequence to contradict the option.
    if (replaceable.value_or(false) && !tx.vin.empty() && !SignalsOptInReplacement(CTransaction{tx})) {
        ThrowRPCError(RPC_INVALID_PARAMETER, "Invalid parameter combination: Sequence number(s) contradict replaceable option");
    }
    return tx;
}

// Reads tx.nLockTime for the default sequence, so set it before calling. Inputs already in tx stay
// in front, and a null parameter adds nothing.
void AppendInputsFromParams(CMutableTransaction& tx, const UniValue& inputs, std::optional<bool> replaceable)
{
    if (inputs.IsNull()) return;
    for (const UniValue& element : inputs.GetArray().GetValues()) {
        const UniValue& input{element.GetObj()};
        const Txid txid{Txid::FromUint256(ParseHashField(input, "txid"))};

        const UniValue& vout_value{input.FindValue("vout")};
        // A missing key and a value of another type, such as the string "0", both end here with
        // the same message.
        if (!vout_value.IsNum()) ThrowRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, missing vout key");
        const int vout{vout_value.GetInt<int>()};
        // Must precede the unsigned cast below, which would turn -1 into output index 4294967295.
        if (vout < 0) ThrowRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");

        uint32_t sequence{DefaultSequence(replaceable, tx.nLockTime)};
        const UniValue& sequence_value{input.FindValue("sequence")};
        // Only a JSON number replaces the default. It takes precedence over replaceable, which is
        // why the builder checks for a contradiction once all inputs are in.
        if (sequence_value.IsNum()) {
            const int64_t explicit_sequence{sequence_value.GetInt<int64_t>()};
            if (explicit_sequence < 0 || explicit_sequence > MAX_UINT32_PARAM) {
                ThrowRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, sequence number is out of range");
            }
            sequence = static_cast<uint32_t>(explicit_sequence);
        }
        // The scriptSig starts empty, as the transaction is still unsigned at this point.
        tx.vin.emplace_back(COutPoint{txid, static_cast<uint32_t>(vout)}, CScript{}, sequence);
    }
}

// Brings both accepted forms to one object, so that the parser has a single shape to handle. The
// array form lets a caller fix the output order: [{"a":1},{"b":2}] becomes {"a":1,"b":2}.
UniValue OutputParamsToObject(const UniValue& outputs)
{
    if (outputs.IsNull()) ThrowRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, output argument must be non-null");
    if (outputs.IsObject()) return outputs;
    UniValue joined{UniValue::VOBJ};
    for (const UniValue& element : outputs.GetArray().GetValues()) {
        if (!element.IsObject()) ThrowRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, key-value pair not an object as expected");
        if (element.Size() != 1) ThrowRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, key-value pair must contain exactly one key");
        // Appends without replacing, so a key repeated across elements survives and
        // ParseOutputParams can reject it as a duplicate.
        joined.AppendKeyValues(element);
    }
    return joined;
}

// Expects the object form from OutputParamsToObject. Keys and values are parallel lists, so index
// i addresses the same member in both.
std::vector<std::pair<CTxDestination, CAmount>> ParseOutputParams(const UniValue& outputs)
{
    const std::vector<std::string>& keys{outputs.GetKeys()};
    const std::vector<UniValue>& values{outputs.GetValues()};
    std::vector<std::pair<CTxDestination, CAmount>> parsed;
    // Holds decoded destinations rather than key texts, so two spellings of one address count as
    // duplicates.
    std::set<CTxDestination> destinations;
    bool has_data{false};
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& key{keys[i]};
        // Tested before any address decoding, which makes "data" a reserved key. It may appear
        // once, tracked by its own flag because it never enters the destination set.
        if (key == "data") {
            if (has_data) ThrowRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, duplicate key: data");
            // The first "data" member is read, as a second one has already failed above.
            parsed.emplace_back(CNoDestination{DataOutputScript(outputs[key])}, 0);
            has_data = true;
            continue;
        }
        CTxDestination destination{DecodeDestination(key)};
        const CAmount amount{ParseAmountParam(values[i])};
        if (!IsValidDestination(destination)) ThrowRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Zeltar address: " + key);
        // The set takes a copy here, which is what allows the destination to be moved into the
        // result on the next line.
        if (!destinations.insert(destination).second) ThrowRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, duplicated address: " + key);
        parsed.emplace_back(std::move(destination), amount);
    }
    return parsed;
}

void AppendOutputsFromParams(CMutableTransaction& tx, const UniValue& outputs)
{
    const std::vector<std::pair<CTxDestination, CAmount>> parsed{ParseOutputParams(OutputParamsToObject(outputs))};
    // For a data member the destination carries the finished OP_RETURN script, so this one call
    // serves both kinds of output.
    for (const auto& [destination, amount] : parsed) tx.vout.emplace_back(amount, GetScriptForDestination(destination));
}

void ParsePrevoutParams(const UniValue& prevtxs, FlatSigningProvider* keystore, std::map<COutPoint, Coin>& coins)
{
    if (prevtxs.IsNull()) return;
    for (const UniValue& prevout : prevtxs.GetArray().GetValues()) {
        if (!prevout.IsObject()) ThrowRPCError(RPC_DESERIALIZATION_ERROR, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}");
        // Settles presence and types up front, so the reads below need no null or type tests of
        // their own. Other members, such as amount and the scripts, are tolerated here and read
        // later.
        CheckObjectKeyTypes(prevout,
                            {{"scriptPubKey", {false, UniValue::VSTR}}, {"txid", {false, UniValue::VSTR}}, {"vout", {false, UniValue::VNUM}}},
                            /*allow_null=*/false, /*strict=*/false);
        const Txid txid{Txid::FromUint256(ParseHashField(prevout, "txid"))};
        const int vout{prevout.FindValue("vout").GetInt<int>()};
        if (vout < 0) ThrowRPCError(RPC_DESERIALIZATION_ERROR, "vout cannot be negative");
        const COutPoint outpoint{txid, static_cast<uint32_t>(vout)};
        const CScript script_pubkey{ScriptOf(ParseHexField(prevout, "scriptPubKey"))};

        // Compared only against a coin that is present and unspent. An absent or spent entry has
        // no script to contradict, so the caller's version is taken.
        if (const auto known{coins.find(outpoint)}; known != coins.end() && !known->second.IsSpent() &&
                                                   known->second.out.scriptPubKey != script_pubkey) {
            ThrowRPCError(RPC_DESERIALIZATION_ERROR, "Previous output scriptPubKey mismatch:\n" +
                                                         ScriptToAsmText(known->second.out.scriptPubKey) + "\nvs:\n" +
                                                         ScriptToAsmText(script_pubkey));
        }
        size_t amount_position;
        const CAmount amount{prevout.FindKey("amount", amount_position) ? ParseAmountParam(prevout.GetValues()[amount_position]) : MISSING_AMOUNT};
        // Height 1 and the non-coinbase flag are fixed values; neither is taken from the caller's
        // object.
        coins.insert_or_assign(outpoint, Coin{CTxOut{amount, script_pubkey}, 1, /*coinbase=*/false});

        // Without a key store, or for other output types, no redeem or witness script is asked for
        // and any given is ignored.
        if (keystore && (script_pubkey.IsPayToScriptHash() || script_pubkey.IsPayToWitnessScriptHash())) {
            AddPrevoutScripts(prevout, script_pubkey, *keystore);
        }
    }
}

// Starts from an empty error map on each call, so the errors reported come from this signing
// attempt alone.
void SignTransactionToJSON(CMutableTransaction& tx, const SigningProvider* keystore, const std::map<COutPoint, Coin>& coins,
                           const UniValue& sighash, UniValue& result)
{
    const int hash_type{ParseSighashParam(sighash).value_or(0)};
    std::map<int, bilingual_str> input_errors;
    const bool complete{SignTransaction(tx, keystore, coins, hash_type, input_errors)};
    SigningResultToJSON(tx, complete, coins, input_errors, result);
}

void SigningResultToJSON(const CMutableTransaction& tx, bool complete, const std::map<COutPoint, Coin>& coins,
                         const std::map<int, bilingual_str>& input_errors, UniValue& result)
{
    // Collected apart from result, so that the throw inside the loop can happen before any member
    // is set.
    UniValue errors{UniValue::VARR};
    for (const auto& [index, error] : input_errors) {
        // Checked access: an index or outpoint the caller got wrong ends in std::out_of_range.
        const CTxIn& input{tx.vin.at(static_cast<size_t>(index))};
        // Matches the signer's untranslated text exactly. Rewording that message there would turn
        // this failure of the whole call into an ordinary entry in "errors".
        if (error.original == "Missing amount") {
            ThrowRPCError(RPC_TYPE_ERROR, FormatToString("Missing amount for %s", coins.at(input.prevout).out.ToString()));
        }
        errors.PushBack(InputErrorEntry(input, error.original));
    }
    result.SetKeyValue("hex", EncodeHexTransaction(CTransaction{tx}));
    result.SetKeyValue("complete", complete);
    // Returns without touching "errors", so entries left in result by an earlier step remain even
    // when this one had none.
    if (errors.Empty()) return;
    // Earlier entries are copied behind the new ones before the member is replaced. With A already
    // stored and B new, the result is B, A.
    if (size_t position; result.FindKey("errors", position)) errors.PushBackAll(result.GetValues()[position].GetValues());
    result.SetKeyValue("errors", std::move(errors));
}

// Ends without a line break, so the text that embeds it decides what follows.
std::string SighashNamesHelp()
{
    return "       \"DEFAULT\"\n"
           "       \"ALL\"\n"
           "       \"NONE\"\n"
           "       \"SINGLE\"\n"
           "       \"ALL|ANYONECANPAY\"\n"
           "       \"NONE|ANYONECANPAY\"\n"
           "       \"SINGLE|ANYONECANPAY\"";
}

// Mirrors the members written by SigningResultToJSON and InputErrorEntry; a change to either needs
// the same change here. "errors" is optional because it is not set when no input failed.
RPCResult SigningResultDoc()
{
    return {RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR_HEX, "hex", "The hex-encoded raw transaction with signature(s)"},
                {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                {RPCResult::Type::ARR, "errors", /*optional=*/true, "Script verification errors (if there are any)",
                 {
                     {RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::STR_HEX, "txid", "The hash of the referenced, previous transaction"},
                          {RPCResult::Type::NUM, "vout", "The index of the output to spent and used as input"},
                          {RPCResult::Type::ARR, "witness", "", {{RPCResult::Type::STR_HEX, "witness", ""}}},
                          {RPCResult::Type::STR_HEX, "scriptSig", "The hex-encoded signature script"},
                          {RPCResult::Type::NUM, "sequence", "Script sequence number"},
                          {RPCResult::Type::STR, "error", "Verification or signing error related to the input"},
                      }},
                 }},
            }};
}

std::vector<RPCResult> TransactionResultDoc(const TransactionResultDocOptions& options)
{
    // With an elision the first entry carries the text and the rest are hidden by an empty one.
    const RPCResultOptions first{.elision_text = options.elision};
    // Without an elision both option sets are empty and every member is shown. With the text "Same
    // as above", txid carries it and the other eight members get "", which differs from having no
    // value.
    const RPCResultOptions rest{.elision_text = options.elision ? std::optional<std::string>{""} : std::nullopt};

    // Built ahead of the main list because its length depends on the options; it is then moved
    // into the "vout" entry.
    std::vector<RPCResult> output_members{
        {RPCResult::Type::AMOUNT, "value", std::string{"The value in "} + CURRENCY_UNIT},
        {RPCResult::Type::NUM, "n", "index"},
        {RPCResult::Type::OBJ, "scriptPubKey", "", ScriptPubKeyResultDoc()},
    };
    if (options.with_change_flag) {
        output_members.emplace_back(RPCResult::Type::BOOL, "ischange", /*optional=*/true, "Output script is change (only present if true)");
    }
    return {
        {RPCResult::Type::STR_HEX, "txid", options.txid_description, {}, first},
        {RPCResult::Type::STR_HEX, "hash", "The transaction hash (differs from txid for witness transactions)", {}, rest},
        {RPCResult::Type::NUM, "size", "The serialized transaction size", {}, rest},
        {RPCResult::Type::NUM, "vsize", "The virtual transaction size (differs from size for witness transactions)", {}, rest},
        {RPCResult::Type::NUM, "weight", "The transaction's weight (between vsize*4-3 and vsize*4)", {}, rest},
        {RPCResult::Type::NUM, "version", "The version", {}, rest},
        {RPCResult::Type::TIMESTAMP, "locktime", "The lock time", {}, rest},
        {RPCResult::Type::ARR, "vin", "",
         {{RPCResult::Type::OBJ, "", "",
           {
               {RPCResult::Type::STR_HEX, "coinbase", /*optional=*/true, "The coinbase value (only if coinbase transaction)"},
               {RPCResult::Type::STR_HEX, "txid", /*optional=*/true, "The transaction id (if not coinbase transaction)"},
               {RPCResult::Type::NUM, "vout", /*optional=*/true, "The output number (if not coinbase transaction)"},
               {RPCResult::Type::OBJ, "scriptSig", /*optional=*/true, "The script (if not coinbase transaction)",
                {
                    {RPCResult::Type::STR, "asm", "Disassembly of the signature script"},
                    {RPCResult::Type::STR_HEX, "hex", "The raw signature script bytes, hex-encoded"},
                }},
               {RPCResult::Type::ARR, "txinwitness", /*optional=*/true, "",
                {{RPCResult::Type::STR_HEX, "hex", "hex-encoded witness data (if any)"}}},
               {RPCResult::Type::NUM, "sequence", "The script sequence number"},
           }}},
         rest},
        {RPCResult::Type::ARR, "vout", "", {{RPCResult::Type::OBJ, "", "", std::move(output_members)}}, rest},
    };
}
