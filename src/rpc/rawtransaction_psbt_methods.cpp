#include <rpc/rawtransaction_psbt.h>

#include <consensus/amount.h>
#include <rpc/rawtransaction.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/util.h>
#include <univalue.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

using RType = RPCResult::Type;

namespace psbt_doc_testing {
std::atomic<int> g_inputs_doc_builds{0};
std::atomic<bool> g_fail_next_inputs_doc_build{false};
} // namespace psbt_doc_testing

namespace {

const char* const TRANSACTION_LAYOUT_NOTE{"The layout is the same as the output of decoderawtransaction."};

std::vector<RPCResult> EmbeddedTransactionDoc()
{
    return TransactionResultDoc({.txid_description = "The transaction id", .with_change_flag = false, .elision = TRANSACTION_LAYOUT_NOTE});
}

RPCResult ProprietaryDoc(bool optional, const std::string& description)
{
    return {RType::ARR, "proprietary", optional, description,
            {
                {RType::OBJ, "", "",
                 {
                     {RType::STR_HEX, "identifier", "The hex string for the proprietary identifier"},
                     {RType::NUM, "subtype", "The number for the subtype"},
                     {RType::STR_HEX, "key", "The hex for the key"},
                     {RType::STR_HEX, "value", "The hex for the value"},
                 }},
            }};
}

RPCResult UnknownDoc(bool optional, const std::string& description)
{
    return {RType::OBJ_ANY_KEYS, "unknown", optional, description,
            {{RType::STR_HEX, "key", "(key-value pair) An unknown key-value pair"}}};
}

/** "redeem_script" or "witness_script": the script without an address. */
RPCResult ScriptWithoutAddressDoc(const std::string& which)
{
    return {RType::OBJ, which + "_script", /*optional=*/true, "",
            {
                {RType::STR, "asm", "Disassembly of the " + which + " script"},
                {RType::STR_HEX, "hex", "The raw " + which + " script bytes, hex-encoded"},
                {RType::STR, "type", "The type, eg 'pubkeyhash'"},
            }};
}

RPCResult KeyPathsDoc(const std::string& pubkey_description)
{
    return {RType::ARR, "kep32_derivs", /*optional=*/true, "",
            {
                {RType::OBJ, "", "",
                 {
                     {RType::STR, "pubkey", pubkey_description},
                     {RType::STR, "master_fingerprint", "The fingerprint of the master key"},
                     {RType::STR, "path", "The path"},
                 }},
            }};
}

RPCResult TaprootKeyPathsDoc()
{
    return {RType::ARR, "taproot_kep32_derivs", /*optional=*/true, "",
            {
                {RType::OBJ, "", "",
                 {
                     {RType::STR, "pubkey", "The x-only public key this path corresponds to"},
                     {RType::STR, "master_fingerprint", "The fingerprint of the master key"},
                     {RType::STR, "path", "The path"},
                     {RType::ARR, "leaf_hashes", "The hashes of the leaves this pubkey appears in",
                      {{RType::STR_HEX, "hash", "The hash of a leaf this pubkey appears in"}}},
                 }},
            }};
}

RPCResult MuSig2ParticipantsDoc()
{
    return {RType::ARR, "musig2_participant_pubkeys", /*optional=*/true, "",
            {
                {RType::OBJ, "", "",
                 {
                     {RType::STR_HEX, "aggregate_pubkey", "The compressed aggregate public key for which the participants create."},
                     {RType::ARR, "participant_pubkeys", "",
                      {{RType::STR_HEX, "pubkey", "The compressed public keys that are aggregated for aggregate_pubkey."}}},
                 }},
            }};
}

/** "musig2_pubnonces" or "musig2_partial_sigs"; `what` names the item in the help texts. */
RPCResult MuSig2ItemsDoc(const std::string& key, const std::string& item_key, const std::string& what, const std::string& item_description)
{
    return {RType::ARR, key, /*optional=*/true, "",
            {
                {RType::OBJ, "", "",
                 {
                     {RType::STR_HEX, "participant_pubkey", "The compressed public key of the participant that created this " + what + "."},
                     {RType::STR_HEX, "aggregate_pubkey", "The compressed aggregate public key for which this " + what + " is for."},
                     {RType::STR_HEX, "leaf_hash", /*optional=*/true,
                      "The hash of the leaf script that contains the aggregate pubkey being signed for. Omitted when signing for the internal key."},
                     {RType::STR_HEX, item_key, item_description},
                 }},
            }};
}

RPCResult PreimagesDoc(const std::string& key)
{
    return {RType::OBJ_ANY_KEYS, key, /*optional=*/true, "",
            {{RType::STR, "hash", "The hash and preimage that corresponds to it."}}};
}

RPCResult BuildPSBTInputsResultDoc()
{
    if (psbt_doc_testing::g_fail_next_inputs_doc_build.exchange(false)) throw std::runtime_error{"injected failure"};
    RPCResult doc{RType::ARR, "inputs", "",
        {
            {RType::OBJ, "", "",
             {
                 {RType::OBJ, "non_witness_utxo", /*optional=*/true, "Decoded network transaction for non-witness UTXOs", EmbeddedTransactionDoc()},
                 {RType::OBJ, "witness_utxo", /*optional=*/true, "Transaction output for witness UTXOs",
                  {
                      {RType::NUM, "amount", std::string{"The value in "} + CURRENCY_UNIT},
                      {RType::OBJ, "scriptPubKey", "",
                       {
                           {RType::STR, "asm", "Disassembly of the output script"},
                           {RType::STR, "desc", "Inferred descriptor for the output"},
                           {RType::STR_HEX, "hex", "The raw output script bytes, hex-encoded"},
                           {RType::STR, "type", "The type, eg 'pubkeyhash'"},
                           {RType::STR, "address", /*optional=*/true, "The Zeltar address (only if a well-defined address exists)"},
                       }},
                  }},
                 {RType::OBJ_ANY_KEYS, "partial_signatures", /*optional=*/true, "",
                  {{RType::STR, "pubkey", "The public key and signature that corresponds to it."}}},
                 {RType::STR, "sighash", /*optional=*/true, "The sighash type to be used"},
                 ScriptWithoutAddressDoc("redeem"),
                 ScriptWithoutAddressDoc("witness"),
                 KeyPathsDoc("The public key with the derivation path as the value."),
                 {RType::OBJ, "final_scriptSig", /*optional=*/true, "",
                  {
                      {RType::STR, "asm", "Disassembly of the final signature script"},
                      {RType::STR_HEX, "hex", "The raw final signature script bytes, hex-encoded"},
                  }},
                 {RType::ARR, "final_scriptwitness", /*optional=*/true, "", {{RType::STR_HEX, "", "hex-encoded witness data (if any)"}}},
                 PreimagesDoc("ripemd160_preimages"),
                 PreimagesDoc("sha256_preimages"),
                 PreimagesDoc("hash160_preimages"),
                 PreimagesDoc("hash256_preimages"),
                 {RType::STR_HEX, "taproot_key_path_sig", /*optional=*/true, "hex-encoded signature for the Taproot key path spend"},
                 {RType::ARR, "taproot_script_path_sigs", /*optional=*/true, "",
                  {
                      {RType::OBJ, "signature", /*optional=*/true, "The signature for the pubkey and leaf hash combination",
                       {
                           {RType::STR, "pubkey", "The x-only pubkey for this signature"},
                           {RType::STR, "leaf_hash", "The leaf hash for this signature"},
                           {RType::STR, "sig", "The signature itself"},
                       }},
                  }},
                 {RType::ARR, "taproot_scripts", /*optional=*/true, "",
                  {
                      {RType::OBJ, "", "",
                       {
                           {RType::STR_HEX, "script", "A leaf script"},
                           {RType::NUM, "leaf_ver", "The version number for the leaf script"},
                           {RType::ARR, "control_blocks", "The control blocks for this script",
                            {{RType::STR_HEX, "control_block", "A hex-encoded control block for this script"}}},
                       }},
                  }},
                 TaprootKeyPathsDoc(),
                 {RType::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
                 {RType::STR_HEX, "taproot_merkle_root", /*optional=*/true, "The hex-encoded Taproot merkle root"},
                 MuSig2ParticipantsDoc(),
                 MuSig2ItemsDoc("musig2_pubnonces", "pubnonce", "pubnonce", "The public nonce itself."),
                 MuSig2ItemsDoc("musig2_partial_sigs", "partial_sig", "partial signature", "The partial signature itself."),
                 UnknownDoc(/*optional=*/true, "The unknown input fields"),
                 ProprietaryDoc(/*optional=*/true, "The input proprietary map"),
             }},
        }};
    ++psbt_doc_testing::g_inputs_doc_builds;
    return doc;
}

RPCResult BuildPSBTOutputsResultDoc()
{
    return {RType::ARR, "outputs", "",
            {
                {RType::OBJ, "", "",
                 {
                     ScriptWithoutAddressDoc("redeem"),
                     ScriptWithoutAddressDoc("witness"),
                     KeyPathsDoc("The public key this path corresponds to"),
                     {RType::STR_HEX, "taproot_internal_key", /*optional=*/true, "The hex-encoded Taproot x-only internal key"},
                     {RType::ARR, "taproot_tree", /*optional=*/true, "The tuples that make up the Taproot tree, in depth first search order",
                      {
                          {RType::OBJ, "tuple", /*optional=*/true, "A single leaf script in the taproot tree",
                           {
                               {RType::NUM, "depth", "The depth of this element in the tree"},
                               {RType::NUM, "leaf_ver", "The version of this leaf"},
                               {RType::STR, "script", "The hex-encoded script itself"},
                           }},
                      }},
                     TaprootKeyPathsDoc(),
                     MuSig2ParticipantsDoc(),
                     UnknownDoc(/*optional=*/true, "The unknown output fields"),
                     ProprietaryDoc(/*optional=*/true, "The output proprietary map"),
                 }},
            }};
}

/** The "descriptors" argument of the two methods that read output descriptors. */
RPCArg DescriptorsArg(RPCArg::Fallback presence)
{
    return {"descriptors", RPCArg::Type::ARR, std::move(presence), "An array of either strings or objects",
            {
                {"", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT, "An output descriptor", RPCArgOptions{.secret = true}},
                {"", RPCArg::Type::OBJ, RPCArg::Presence::MAY_OMIT, "An object with an output descriptor and extra information",
                 {
                     {"desc", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "An output descriptor", RPCArgOptions{.secret = true}},
                     {"range", RPCArg::Type::RANGE, RPCArg::Default{1000},
                      "Up to what index HD chains should be explored (either end or [begin,end])"},
                 }},
            }};
}

RPCArg PsbtTextsArg(const std::string& description, const std::string& element_name, RPCArg::Type element_type,
                    RPCArg::Presence element_presence, const std::string& element_description)
{
    return {"txs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED, description,
            {{element_name, element_type, element_presence, element_description}}};
}

const char* const BASE64_PSBT_RESULT{"The base64-encoded partially signed transaction"};
const char* const BASE64_RAW_RESULT{"The resulting raw transaction (base64-encoded string)"};

} // namespace

const RPCResult& PSBTInputsResultDoc()
{
    // A build that throws leaves the static unset, so the next call tries again.
    static const RPCResult doc{BuildPSBTInputsResultDoc()};
    return doc;
}

const RPCResult& PSBTOutputsResultDoc()
{
    static const RPCResult doc{BuildPSBTOutputsResultDoc()};
    return doc;
}

RPCMethod decodepsbt()
{
    return RPCMethod{
        "decodepsbt",
        "Return a JSON object representing the serialized, base64-encoded partially signed Zeltar transaction.",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The PSBT base64 string"},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::OBJ, "tx", "The decoded network-serialized unsigned transaction.", EmbeddedTransactionDoc()},
                      {RType::ARR, "global_xpubs", "",
                       {
                           {RType::OBJ, "", "",
                            {
                                {RType::STR, "xpub", "The extended public key this path corresponds to"},
                                {RType::STR_HEX, "master_fingerprint", "The fingerprint of the master key"},
                                {RType::STR, "path", "The path"},
                            }},
                       }},
                      {RType::NUM, "psbt_version", "The PSBT version number. Not to be confused with the unsigned transaction version"},
                      ProprietaryDoc(/*optional=*/false, "The global proprietary map"),
                      UnknownDoc(/*optional=*/false, "The unknown global fields"),
                      PSBTInputsResultDoc(),
                      PSBTOutputsResultDoc(),
                      {RType::AMOUNT, "fee", /*optional=*/true, "The transaction fee paid if all UTXOs slots in the PSBT have been filled."},
                  }},
        RPCExamples{HelpCliCommand("decodepsbt", "\"psbt\"")},
        &HandleDecodePsbt,
    };
}

RPCMethod analyzepsbt()
{
    return RPCMethod{
        "analyzepsbt",
        "Analyzes and provides information about the current status of a PSBT and its inputs\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::ARR, "inputs", /*optional=*/true, "",
                       {
                           {RType::OBJ, "", "",
                            {
                                {RType::BOOL, "has_utxo", "Whether a UTXO is provided"},
                                {RType::BOOL, "is_final", "Whether the input is finalized"},
                                {RType::OBJ, "missing", /*optional=*/true, "Things that are missing that are required to complete this input",
                                 {
                                     {RType::ARR, "pubkeys", /*optional=*/true, "",
                                      {{RType::STR_HEX, "keyid",
                                        "Public key ID, hash160 of the public key, of a public key whose KEP 32 derivation path is missing"}}},
                                     {RType::ARR, "signatures", /*optional=*/true, "",
                                      {{RType::STR_HEX, "keyid", "Public key ID, hash160 of the public key, of a public key whose signature is missing"}}},
                                     {RType::STR_HEX, "redeemscript", /*optional=*/true, "Hash160 of the redeem script that is missing"},
                                     {RType::STR_HEX, "witnessscript", /*optional=*/true, "SHA256 of the witness script that is missing"},
                                 }},
                                {RType::STR, "next", /*optional=*/true, "Role of the next person that this input needs to go to"},
                            }},
                       }},
                      {RType::NUM, "estimated_vsize", /*optional=*/true, "Estimated vsize of the final signed transaction"},
                      {RType::AMOUNT, "estimated_feerate", /*optional=*/true,
                       std::string{"Estimated feerate of the final signed transaction in "} + CURRENCY_UNIT +
                           "/kvB. Shown only if all UTXO slots in the PSBT have been filled"},
                      {RType::AMOUNT, "fee", /*optional=*/true, "The transaction fee paid. Shown only if all UTXO slots in the PSBT have been filled"},
                      {RType::STR, "next", "Role of the next person that this psbt needs to go to"},
                      {RType::STR, "error", /*optional=*/true, "Error message (if there is one)"},
                  }},
        RPCExamples{HelpCliCommand("analyzepsbt", "\"psbt\"")},
        &HandleAnalyzePsbt,
    };
}

RPCMethod combinerawtransaction()
{
    return RPCMethod{
        "combinerawtransaction",
        "Combine multiple partially signed transactions into one transaction.\n"
        "The combined transaction may be another partially signed transaction or a \n"
        "fully signed transaction.",
        {
            PsbtTextsArg("The hex strings of partially signed transactions", "hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::MAY_OMIT,
                         "A hex-encoded raw transaction"),
        },
        RPCResult{RType::STR, "", "The hex-encoded raw transaction with signature(s)"},
        RPCExamples{HelpCliCommand("combinerawtransaction", R"('["myhex1", "myhex2", "myhex3"]')")},
        &HandleCombineRawTransaction,
    };
}

RPCMethod combinepsbt()
{
    return RPCMethod{
        "combinepsbt",
        "Combine multiple partially signed Zeltar transactions into one transaction.\n"
        "Implements the Combiner role.\n",
        {
            PsbtTextsArg("The base64 strings of partially signed transactions", "psbt", RPCArg::Type::STR, RPCArg::Presence::MAY_OMIT,
                         "A base64 string of a PSBT"),
        },
        RPCResult{RType::STR, "", BASE64_PSBT_RESULT},
        RPCExamples{HelpCliCommand("combinepsbt", R"('["mybase64_1", "mybase64_2", "mybase64_3"]')")},
        &HandleCombinePsbt,
    };
}

RPCMethod finalizepsbt()
{
    return RPCMethod{
        "finalizepsbt",
        "Finalize the inputs of a PSBT. If the transaction is fully signed, it will produce a\n"
        "network serialized transaction which can be broadcast with sendrawtransaction. Otherwise a PSBT will be\n"
        "created which has the final_scriptSig and final_scriptwitness fields filled for inputs that are complete.\n"
        "Implements the Finalizer and Extractor roles.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
            {"extract", RPCArg::Type::BOOL, RPCArg::Default{true},
             "If true and the transaction is complete,\n"
             "                             extract and return the complete transaction in normal network serialization instead of the PSBT."},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::STR, "psbt", /*optional=*/true, "The base64-encoded partially signed transaction if not extracted"},
                      {RType::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if extracted"},
                      {RType::BOOL, "complete", "If the transaction has a complete set of signatures"},
                  }},
        RPCExamples{HelpCliCommand("finalizepsbt", "\"psbt\"")},
        &HandleFinalizePsbt,
    };
}

RPCMethod createpsbt()
{
    return RPCMethod{
        "createpsbt",
        "Creates a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator role.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is not stored in the wallet or transmitted to the network.\n",
        CreateTransactionArgs(),
        RPCResult{RType::STR, "", BASE64_RAW_RESULT},
        RPCExamples{HelpCliCommand("createpsbt", R"("[{\"txid\":\"myid\",\"vout\":0}]" "[{\"address\":0.01}]")")},
        &HandleCreatePsbt,
    };
}

RPCMethod converttopsbt()
{
    return RPCMethod{
        "converttopsbt",
        "Converts a network serialized transaction to a PSBT. This should be used only with createrawtransaction and fundrawtransaction\n"
        "createpsbt and walletcreatefundedpsbt should be used for new applications.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex string of a raw transaction"},
            {"permitsigdata", RPCArg::Type::BOOL, RPCArg::Default{false},
             "If true, any signatures in the input will be discarded and conversion\n"
             "                              will continue. If false, RPC will fail if any signatures are present."},
            {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"},
             "Whether the transaction hex is a serialized witness transaction.\n"
             "If iswitness is not present, heuristic tests will be used in decoding.\n"
             "If true, only witness deserialization will be tried.\n"
             "If false, only non-witness deserialization will be tried.\n"
             "This boolean should reflect whether the transaction has inputs\n"
             "(e.g. fully valid, or on-chain transactions), if known by the caller."},
        },
        RPCResult{RType::STR, "", BASE64_RAW_RESULT},
        RPCExamples{"\nCreate a transaction\n" +
                    HelpCliCommand("createrawtransaction", R"("[{\"txid\":\"myid\",\"vout\":0}]" "[{\"data\":\"00010203\"}]")") +
                    "\nConvert the transaction to a PSBT\n" + HelpCliCommand("converttopsbt", "\"rawtransaction\"")},
        &HandleConvertToPsbt,
    };
}

RPCMethod utxoupdatepsbt()
{
    return RPCMethod{
        "utxoupdatepsbt",
        "Updates all segwit inputs and outputs in a PSBT with data from output descriptors, the UTXO set, txindex, or the mempool.\n",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "A base64 string of a PSBT"},
            DescriptorsArg(RPCArg::Presence::MAY_OMIT),
        },
        RPCResult{RType::STR, "", "The base64-encoded partially signed transaction with inputs updated"},
        RPCExamples{HelpCliCommand("utxoupdatepsbt", "\"psbt\"")},
        &HandleUtxoUpdatePsbt,
    };
}

RPCMethod joinpsbts()
{
    return RPCMethod{
        "joinpsbts",
        "Joins multiple distinct PSBTs with different inputs and outputs into one PSBT with inputs and outputs from all of the PSBTs\n"
        "No input in any of the PSBTs can be in more than one of the PSBTs.\n",
        {
            PsbtTextsArg("The base64 strings of partially signed transactions", "psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
                         "A base64 string of a PSBT"),
        },
        RPCResult{RType::STR, "", BASE64_PSBT_RESULT},
        RPCExamples{HelpCliCommand("joinpsbts", "\"psbt\"")},
        &HandleJoinPsbts,
    };
}

RPCMethod descriptorprocesspsbt()
{
    std::string sighash_description{"The signature hash type to sign with if not specified by the PSBT. Must be one of"};
    for (const char* name : {"DEFAULT", "ALL", "NONE", "SINGLE", "ALL|ANYONECANPAY", "NONE|ANYONECANPAY", "SINGLE|ANYONECANPAY"}) {
        sighash_description += std::string{"\n       \""} + name + "\"";
    }
    return RPCMethod{
        "descriptorprocesspsbt",
        "Update all segwit inputs in a PSBT with information from output descriptors, the UTXO set or the mempool. \n"
        "Then, sign the inputs we are able to with information from the output descriptors. ",
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction base64 string"},
            DescriptorsArg(RPCArg::Presence::REQUIRED),
            // Shown in help only: the handler reads the raw argument, and an absent one imposes no type.
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"}, sighash_description},
            {"kep32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, "Include KEP 32 derivation paths for public keys if we know them"},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible"},
        },
        RPCResult{RType::OBJ, "", "",
                  {
                      {RType::STR, "psbt", BASE64_PSBT_RESULT},
                      {RType::BOOL, "complete", "If the transaction has a complete set of signatures"},
                      {RType::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
                  }},
        RPCExamples{HelpCliCommand("descriptorprocesspsbt", R"("psbt" "[\"descriptor1\", \"descriptor2\"]")") +
                    HelpCliCommand("descriptorprocesspsbt", R"("psbt" "[{\"desc\":\"mydescriptor\", \"range\":21}]")")},
        &HandleDescriptorProcessPsbt,
    };
}
