#include <rpc/rawtransaction_psbt.h>

#include <base58.h>
#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <index/txindex.h>
#include <node/coin.h>
#include <node/context.h>
#include <node/psbt.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <psbt_finalize.h>
#include <psbt_signing.h>
#include <pubkey.h>
#include <random.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/keyorigin.h>
#include <script/sign.h>
#include <script/signature_creator.h>
#include <script/signature_data.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue.h>
#include <util/keypath.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <validation.h>

#include <algorithm>
#include <any>
#include <cstdint>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

/** Signature hash type ALL. */
constexpr int HASH_TYPE_ALL{1};

std::string Hex(std::span<const unsigned char> bytes)
{
    return HexEncode(bytes);
}

std::string KeyHex(const CPubKey& key)
{
    return Hex({key.data(), key.size()});
}

std::string KeyHex(const XOnlyPubKey& key)
{
    return Hex({key.data(), XOnlyPubKey::SIZE});
}

std::string EncodePSBTText(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.Serialize(stream);
    return Base64Encode(MakeUCharSpan(stream));
}

PartiallySignedTransaction DecodePSBTParam(const UniValue& text)
{
    PartiallySignedTransaction psbt;
    std::string error;
    if (!DecodeBase64PSBT(psbt, text.GetStr(), error)) {
        throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed " + error);
    }
    return psbt;
}

void AddOrigin(UniValue& entry, const KeyOrigin& origin)
{
    entry.AppendKeyValue("master_fingerprint", Hex(origin.fingerprint));
    entry.AppendKeyValue("path", FormatFullKeyPath(origin.path, /*apostrophe=*/false));
}

UniValue KeyPaths(const std::map<CPubKey, KeyOrigin>& paths)
{
    UniValue list{UniValue::VARR};
    for (const auto& [pubkey, origin] : paths) {
        UniValue entry{UniValue::VOBJ};
        entry.AppendKeyValue("pubkey", KeyHex(pubkey));
        AddOrigin(entry, origin);
        list.PushBack(std::move(entry));
    }
    return list;
}

UniValue TaprootKeyPaths(const std::map<XOnlyPubKey, std::pair<std::set<uint256>, KeyOrigin>>& paths)
{
    UniValue list{UniValue::VARR};
    for (const auto& [pubkey, leaves_origin] : paths) {
        UniValue entry{UniValue::VOBJ};
        entry.AppendKeyValue("pubkey", KeyHex(pubkey));
        AddOrigin(entry, leaves_origin.second);
        UniValue leaves{UniValue::VARR};
        for (const uint256& leaf : leaves_origin.first) leaves.PushBack(HexEncode(leaf));
        entry.AppendKeyValue("leaf_hashes", std::move(leaves));
        list.PushBack(std::move(entry));
    }
    return list;
}

UniValue MuSig2Participants(const std::map<CPubKey, std::vector<CPubKey>>& participants)
{
    UniValue list{UniValue::VARR};
    for (const auto& [aggregate, keys] : participants) {
        UniValue entry{UniValue::VOBJ};
        entry.AppendKeyValue("aggregate_pubkey", KeyHex(aggregate));
        UniValue part{UniValue::VARR};
        for (const CPubKey& key : keys) part.PushBack(KeyHex(key));
        entry.AppendKeyValue("participant_pubkeys", std::move(part));
        list.PushBack(std::move(entry));
    }
    return list;
}

/** One entry per (aggregate key, leaf hash, participant); the key path's zero leaf hash is left out. */
template <typename Value, typename ToHex>
UniValue MuSig2PerParticipant(const std::map<std::pair<CPubKey, uint256>, std::map<CPubKey, Value>>& records, const std::string& value_key,
                              ToHex to_hex)
{
    UniValue list{UniValue::VARR};
    for (const auto& [aggregate_leaf, by_participant] : records) {
        const auto& [aggregate, leaf] = aggregate_leaf;
        for (const auto& [participant, value] : by_participant) {
            UniValue entry{UniValue::VOBJ};
            entry.AppendKeyValue("participant_pubkey", KeyHex(participant));
            entry.AppendKeyValue("aggregate_pubkey", KeyHex(aggregate));
            if (!leaf.IsNull()) entry.AppendKeyValue("leaf_hash", HexEncode(leaf));
            entry.AppendKeyValue(value_key, to_hex(value));
            list.PushBack(std::move(entry));
        }
    }
    return list;
}

UniValue Proprietary(const std::set<PSBTProprietary>& records)
{
    UniValue list{UniValue::VARR};
    for (const PSBTProprietary& record : records) {
        UniValue entry{UniValue::VOBJ};
        entry.AppendKeyValue("identifier", Hex(record.identifier));
        entry.AppendKeyValue("subtype", record.subtype);
        entry.AppendKeyValue("key", Hex(record.key));
        entry.AppendKeyValue("value", Hex(record.value));
        list.PushBack(std::move(entry));
    }
    return list;
}

UniValue Unknown(const std::map<std::vector<unsigned char>, std::vector<unsigned char>>& records)
{
    UniValue map{UniValue::VOBJ};
    for (const auto& [key, value] : records) map.AppendKeyValue(Hex(key), Hex(value));
    return map;
}

template <typename Hash>
UniValue Preimages(const std::map<Hash, std::vector<unsigned char>>& preimages)
{
    UniValue map{UniValue::VOBJ};
    for (const auto& [hash, preimage] : preimages) map.AppendKeyValue(HexEncode(hash), Hex(preimage));
    return map;
}

/** Redeem and witness scripts: no descriptor or address. */
UniValue InnerScript(const CScript& script)
{
    UniValue object{UniValue::VOBJ};
    ScriptPubKeyToUniValue(script, object, /*include_hex=*/true, /*include_address=*/false);
    return object;
}

UniValue Transaction(const CTransaction& tx)
{
    UniValue object{UniValue::VOBJ};
    TxToUniv(tx, uint256{}, object, /*include_hex=*/false);
    return object;
}

/** Adds amount to total when both it and the new total stay in the money range; otherwise the fee is unknown. */
void AddToTotal(CAmount& total, CAmount amount, bool& fee_known)
{
    if (MoneyRange(amount) && MoneyRange(total + amount)) {
        total += amount;
    } else {
        fee_known = false;
    }
}

UniValue InputToJSON(const PSBTInput& input)
{
    UniValue in{UniValue::VOBJ};
    if (!input.witness_utxo.IsNull()) {
        UniValue utxo{UniValue::VOBJ};
        utxo.AppendKeyValue("amount", AmountToUniValue(input.witness_utxo.nValue));
        UniValue script{UniValue::VOBJ};
        ScriptPubKeyToUniValue(input.witness_utxo.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
        utxo.AppendKeyValue("scriptPubKey", std::move(script));
        in.AppendKeyValue("witness_utxo", std::move(utxo));
    }
    if (input.non_witness_utxo) in.AppendKeyValue("non_witness_utxo", Transaction(*input.non_witness_utxo));
    if (!input.partial_sigs.empty()) {
        UniValue sigs{UniValue::VOBJ};
        for (const auto& [id, key_sig] : input.partial_sigs) sigs.AppendKeyValue(KeyHex(key_sig.first), Hex(key_sig.second));
        in.AppendKeyValue("partial_signatures", std::move(sigs));
    }
    if (input.sighash_type) in.AppendKeyValue("sighash", SighashToText(static_cast<unsigned char>(*input.sighash_type & 0xff)));
    if (!input.redeem_script.empty()) in.AppendKeyValue("redeem_script", InnerScript(input.redeem_script));
    if (!input.witness_script.empty()) in.AppendKeyValue("witness_script", InnerScript(input.witness_script));
    if (!input.hd_keypaths.empty()) in.AppendKeyValue("kep32_derivs", KeyPaths(input.hd_keypaths));
    if (!input.final_script_sig.empty()) {
        UniValue script_sig{UniValue::VOBJ};
        script_sig.AppendKeyValue("asm", ScriptToAsmText(input.final_script_sig, /*decode_sighash=*/true));
        script_sig.AppendKeyValue("hex", HexEncode(input.final_script_sig));
        in.AppendKeyValue("final_scriptSig", std::move(script_sig));
    }
    if (!input.final_script_witness.IsNull()) {
        UniValue stack{UniValue::VARR};
        for (const auto& item : input.final_script_witness.stack) stack.PushBack(Hex(item));
        in.AppendKeyValue("final_scriptwitness", std::move(stack));
    }
    if (!input.ripemd160_preimages.empty()) in.AppendKeyValue("ripemd160_preimages", Preimages(input.ripemd160_preimages));
    if (!input.sha256_preimages.empty()) in.AppendKeyValue("sha256_preimages", Preimages(input.sha256_preimages));
    if (!input.hash160_preimages.empty()) in.AppendKeyValue("hash160_preimages", Preimages(input.hash160_preimages));
    if (!input.hash256_preimages.empty()) in.AppendKeyValue("hash256_preimages", Preimages(input.hash256_preimages));
    if (!input.tap_key_sig.empty()) in.AppendKeyValue("taproot_key_path_sig", Hex(input.tap_key_sig));
    if (!input.tap_script_sigs.empty()) {
        UniValue sigs{UniValue::VARR};
        for (const auto& [key_leaf, sig] : input.tap_script_sigs) {
            UniValue entry{UniValue::VOBJ};
            entry.AppendKeyValue("pubkey", KeyHex(key_leaf.first));
            entry.AppendKeyValue("leaf_hash", HexEncode(key_leaf.second));
            entry.AppendKeyValue("sig", Hex(sig));
            sigs.PushBack(std::move(entry));
        }
        in.AppendKeyValue("taproot_script_path_sigs", std::move(sigs));
    }
    if (!input.tap_scripts.empty()) {
        UniValue scripts{UniValue::VARR};
        for (const auto& [script_version, control_blocks] : input.tap_scripts) {
            UniValue entry{UniValue::VOBJ};
            entry.AppendKeyValue("script", Hex(script_version.first));
            entry.AppendKeyValue("leaf_ver", script_version.second);
            UniValue blocks{UniValue::VARR};
            for (const auto& block : control_blocks) blocks.PushBack(Hex(block));
            entry.AppendKeyValue("control_blocks", std::move(blocks));
            scripts.PushBack(std::move(entry));
        }
        in.AppendKeyValue("taproot_scripts", std::move(scripts));
    }
    if (!input.tap_key_paths.empty()) in.AppendKeyValue("taproot_kep32_derivs", TaprootKeyPaths(input.tap_key_paths));
    if (!input.tap_internal_key.IsNull()) in.AppendKeyValue("taproot_internal_key", KeyHex(input.tap_internal_key));
    if (!input.tap_merkle_root.IsNull()) in.AppendKeyValue("taproot_merkle_root", HexEncode(input.tap_merkle_root));
    if (!input.musig2_participants.empty()) in.AppendKeyValue("musig2_participant_pubkeys", MuSig2Participants(input.musig2_participants));
    if (!input.musig2_pubnonces.empty()) {
        in.AppendKeyValue("musig2_pubnonces", MuSig2PerParticipant(input.musig2_pubnonces, "pubnonce", [](const std::vector<unsigned char>& nonce) { return Hex(nonce); }));
    }
    if (!input.musig2_partial_sigs.empty()) {
        in.AppendKeyValue("musig2_partial_sigs", MuSig2PerParticipant(input.musig2_partial_sigs, "partial_sig", [](const uint256& sig) { return HexEncode(sig); }));
    }
    if (!input.proprietary.empty()) in.AppendKeyValue("proprietary", Proprietary(input.proprietary));
    if (!input.unknown.empty()) in.AppendKeyValue("unknown", Unknown(input.unknown));
    return in;
}

UniValue OutputToJSON(const PSBTOutput& output)
{
    UniValue out{UniValue::VOBJ};
    if (!output.redeem_script.empty()) out.AppendKeyValue("redeem_script", InnerScript(output.redeem_script));
    if (!output.witness_script.empty()) out.AppendKeyValue("witness_script", InnerScript(output.witness_script));
    if (!output.hd_keypaths.empty()) out.AppendKeyValue("kep32_derivs", KeyPaths(output.hd_keypaths));
    if (!output.tap_internal_key.IsNull()) out.AppendKeyValue("taproot_internal_key", KeyHex(output.tap_internal_key));
    if (!output.tap_tree.empty()) {
        UniValue tree{UniValue::VARR};
        for (const auto& [depth, leaf_ver, script] : output.tap_tree) {
            UniValue leaf{UniValue::VOBJ};
            leaf.AppendKeyValue("depth", static_cast<int>(depth));
            leaf.AppendKeyValue("leaf_ver", static_cast<int>(leaf_ver));
            leaf.AppendKeyValue("script", Hex(script));
            tree.PushBack(std::move(leaf));
        }
        out.AppendKeyValue("taproot_tree", std::move(tree));
    }
    if (!output.tap_key_paths.empty()) out.AppendKeyValue("taproot_kep32_derivs", TaprootKeyPaths(output.tap_key_paths));
    if (!output.musig2_participants.empty()) out.AppendKeyValue("musig2_participant_pubkeys", MuSig2Participants(output.musig2_participants));
    if (!output.proprietary.empty()) out.AppendKeyValue("proprietary", Proprietary(output.proprietary));
    if (!output.unknown.empty()) out.AppendKeyValue("unknown", Unknown(output.unknown));
    return out;
}

/**
 * Fills the PSBT `text` from the node's data and the provider, signs the inputs not yet signed as
 * far as the provider's keys reach, completes the outputs and drops previous transactions no input
 * needs. Only a sighash mismatch stops it: an input that cannot be signed stays as it was.
 */
PartiallySignedTransaction DecodeAndUpdatePSBT(const UniValue& text, const std::any& context, const HidingSigningProvider& provider,
                                               std::optional<int> sighash, bool finalize)
{
    PartiallySignedTransaction psbtx{DecodePSBTParam(text)};
    // A transaction confirmed a moment ago must be found: the index first catches up with the tip.
    if (g_transaction_index) g_transaction_index->BlockUntilSyncedToCurrentChain();
    const node::NodeContext& node{EnsureAnyNodeContext(context)};

    std::map<COutPoint, Coin> coins;
    for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
        PSBTInput& input{psbtx.inputs[i]};
        if (input.non_witness_utxo) continue;
        const COutPoint& prevout{psbtx.tx->vin[i].prevout};
        CTransactionRef tx;
        uint256 block_hash;
        if (g_transaction_index) g_transaction_index->FindTx(prevout.hash, block_hash, tx);
        if (!tx) tx = EnsureNodeMempool(node).get(prevout.hash);
        if (tx) {
            input.non_witness_utxo = std::move(tx);
        } else {
            coins.try_emplace(prevout);
        }
    }
    if (!coins.empty()) {
        node::FindCoins(node, coins);
        for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
            PSBTInput& input{psbtx.inputs[i]};
            if (input.non_witness_utxo) continue;
            const Coin& coin{coins.at(psbtx.tx->vin[i].prevout)};
            // A witness UTXO alone lets a signer lie about the amount of a legacy spend: those need the full transaction.
            if (!coin.out.IsNull() && IsWitnessProgramOutput(provider, coin.out.scriptPubKey)) input.witness_utxo = coin.out;
        }
    }

    const PrecomputedTransactionData txdata{PrepareSigHashDataForPSBT(psbtx)};
    for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
        if (psbtx.inputs[i].IsSigned()) continue;
        const common::PSBTError error{SignPSBTInput(provider, psbtx, static_cast<int>(i), &txdata, sighash, /*out_sigdata=*/nullptr, finalize)};
        if (error == common::PSBTError::SIGHASH_MISMATCH) throw PSBTErrorToRPCError(error);
    }
    for (size_t i = 0; i < psbtx.tx->vout.size(); ++i) UpdatePSBTOutput(provider, psbtx, static_cast<int>(i));
    StripPrevTxsWhenWitnessOnly(psbtx);
    return psbtx;
}

/** Every scan object of `descriptors` (absent: none) expanded into one provider. */
FlatSigningProvider ExpandDescriptors(const UniValue& descriptors, bool expand_private)
{
    FlatSigningProvider provider;
    if (descriptors.IsNull()) return provider;
    for (const UniValue& descriptor : descriptors.GetArray().GetValues()) ExpandScanDescriptor(descriptor, provider, expand_private);
    return provider;
}

UniValue KeyIdList(const std::vector<CKeyID>& ids)
{
    UniValue list{UniValue::VARR};
    for (const CKeyID& id : ids) list.PushBack(HexEncode(id));
    return list;
}

} // namespace

UniValue HandleDecodePsbt(const RPCMethod&, const JSONRPCRequest& request)
{
    const PartiallySignedTransaction psbtx{DecodePSBTParam(request.params[0])};
    const CMutableTransaction& mtx{*psbtx.tx};

    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("tx", Transaction(CTransaction{mtx}));

    UniValue xpubs{UniValue::VARR};
    for (const auto& [origin, keys] : psbtx.xpubs) {
        for (const CExtPubKey& xpub : keys) {
            unsigned char encoded[EXTKEY_WITH_VERSION_SIZE];
            xpub.EncodeWithVersion(encoded);
            UniValue entry{UniValue::VOBJ};
            entry.AppendKeyValue("xpub", EncodeBase58Check(encoded));
            AddOrigin(entry, origin);
            xpubs.PushBack(std::move(entry));
        }
    }
    result.AppendKeyValue("global_xpubs", std::move(xpubs));
    result.AppendKeyValue("psbt_version", static_cast<uint64_t>(psbtx.GetVersion()));
    result.AppendKeyValue("proprietary", Proprietary(psbtx.proprietary));
    result.AppendKeyValue("unknown", Unknown(psbtx.unknown));

    bool fee_known{true};
    CAmount input_total{0};
    UniValue inputs{UniValue::VARR};
    for (size_t i = 0; i < psbtx.inputs.size(); ++i) {
        const PSBTInput& input{psbtx.inputs[i]};
        std::optional<CAmount> spent;
        if (!input.witness_utxo.IsNull()) spent = input.witness_utxo.nValue;
        // The decoder has checked that the previous transaction has the spent output.
        if (input.non_witness_utxo) spent = input.non_witness_utxo->vout[mtx.vin[i].prevout.n].nValue;
        if (spent) {
            AddToTotal(input_total, *spent, fee_known);
        } else {
            fee_known = false;
        }
        inputs.PushBack(InputToJSON(input));
    }
    result.AppendKeyValue("inputs", std::move(inputs));

    CAmount output_total{0};
    UniValue outputs{UniValue::VARR};
    for (size_t i = 0; i < psbtx.outputs.size(); ++i) {
        outputs.PushBack(OutputToJSON(psbtx.outputs[i]));
        AddToTotal(output_total, mtx.vout[i].nValue, fee_known);
    }
    result.AppendKeyValue("outputs", std::move(outputs));
    if (fee_known) result.AppendKeyValue("fee", AmountToUniValue(input_total - output_total));
    return result;
}

UniValue HandleCreatePsbt(const RPCMethod& self, const JSONRPCRequest& request)
{
    // The declared default is for the help text: absent means no choice at all.
    std::optional<bool> replaceable;
    if (!request.params[3].IsNull()) replaceable = request.params[3].GetBool();
    const unsigned int version{self.ArgValue<unsigned int>(self.GetParamIndex("version"))};
    const CMutableTransaction tx{BuildTransactionFromRPCParams(request.params[0], request.params[1], request.params[2], replaceable, version)};
    return EncodePSBTText(PartiallySignedTransaction{tx});
}

UniValue HandleConvertToPsbt(const RPCMethod& self, const JSONRPCRequest& request)
{
    const bool permit_sig_data{self.OptionalArgValue<bool>(1).value_or(false)};
    const std::optional<bool> is_witness{self.OptionalArgValue<bool>(2)};
    CMutableTransaction tx;
    if (!DecodeHexTransaction(tx, request.params[0].GetStr(), /*try_no_witness=*/!is_witness.value_or(false),
                              /*try_witness=*/is_witness.value_or(true))) {
        throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed");
    }
    for (CTxIn& input : tx.vin) {
        if ((!input.scriptSig.empty() || !input.scriptWitness.IsNull()) && !permit_sig_data) {
            throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Inputs must not have scriptSigs and scriptWitnesses");
        }
        input.scriptSig.clear();
        input.scriptWitness.SetNull();
    }
    return EncodePSBTText(PartiallySignedTransaction{tx});
}

UniValue HandleCombinePsbt(const RPCMethod&, const JSONRPCRequest& request)
{
    const std::vector<UniValue>& texts{request.params[0].GetArray().GetValues()};
    if (texts.empty()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Parameter 'txs' cannot be empty");
    std::vector<PartiallySignedTransaction> psbts;
    psbts.reserve(texts.size());
    for (const UniValue& text : texts) psbts.push_back(DecodePSBTParam(text));
    PartiallySignedTransaction merged;
    if (!CombinePSBTs(merged, psbts)) {
        throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "PSBTs not compatible (different transactions)");
    }
    return EncodePSBTText(merged);
}

UniValue HandleJoinPsbts(const RPCMethod&, const JSONRPCRequest& request)
{
    const std::vector<UniValue>& texts{request.params[0].GetArray().GetValues()};
    if (texts.size() < 2) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "At least two PSBTs are required to join PSBTs.");

    uint32_t version{1};
    uint32_t lock_time{0xffffffff};
    std::vector<PartiallySignedTransaction> psbts;
    psbts.reserve(texts.size());
    for (const UniValue& text : texts) {
        psbts.push_back(DecodePSBTParam(text));
        version = std::max(version, psbts.back().tx->version);
        lock_time = std::min(lock_time, psbts.back().tx->nLockTime);
    }

    PartiallySignedTransaction merged;
    merged.tx.emplace();
    merged.tx->version = version;
    merged.tx->nLockTime = lock_time;
    for (PartiallySignedTransaction& psbt : psbts) {
        for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
            const CTxIn& txin{psbt.tx->vin[i]};
            // One coin spent twice is refused even with another sequence or scriptSig: no node would take it.
            const bool spent_already{std::any_of(merged.tx->vin.begin(), merged.tx->vin.end(),
                                                 [&txin](const CTxIn& in) { return in.prevout == txin.prevout; })};
            if (spent_already || !merged.AddInput(txin, psbt.inputs[i])) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, tinyformat::FormatToString("Input %s:%d exists in multiple PSBTs",
                                                                                txin.prevout.hash.ToString(), txin.prevout.n));
            }
        }
        for (size_t i = 0; i < psbt.tx->vout.size(); ++i) merged.AddOutput(psbt.tx->vout[i], psbt.outputs[i]);
        for (const auto& [origin, keys] : psbt.xpubs) merged.xpubs[origin].insert(keys.begin(), keys.end());
        // Equal keys: the earliest PSBT's value stays.
        merged.unknown.insert(psbt.unknown.begin(), psbt.unknown.end());
    }

    std::vector<size_t> input_order(merged.inputs.size());
    std::iota(input_order.begin(), input_order.end(), 0);
    std::vector<size_t> output_order(merged.outputs.size());
    std::iota(output_order.begin(), output_order.end(), 0);
    {
        FastRandomContext rng;
        std::shuffle(input_order.begin(), input_order.end(), rng);
    }
    {
        FastRandomContext rng;
        std::shuffle(output_order.begin(), output_order.end(), rng);
    }

    PartiallySignedTransaction shuffled;
    shuffled.tx.emplace();
    shuffled.tx->version = version;
    shuffled.tx->nLockTime = lock_time;
    for (const size_t i : input_order) shuffled.AddInput(merged.tx->vin[i], merged.inputs[i]);
    for (const size_t i : output_order) shuffled.AddOutput(merged.tx->vout[i], merged.outputs[i]);
    shuffled.xpubs = merged.xpubs;
    shuffled.unknown = merged.unknown;
    return EncodePSBTText(shuffled);
}

UniValue HandleFinalizePsbt(const RPCMethod& self, const JSONRPCRequest& request)
{
    PartiallySignedTransaction psbtx{DecodePSBTParam(request.params[0])};
    const bool extract{self.OptionalArgValue<bool>(1).value_or(true)};
    CMutableTransaction tx;
    const bool complete{FinalizeAndExtractPSBT(psbtx, tx)};
    UniValue result{UniValue::VOBJ};
    if (complete && extract) {
        result.AppendKeyValue("hex", EncodeHexTransaction(CTransaction{tx}));
    } else {
        result.AppendKeyValue("psbt", EncodePSBTText(psbtx));
    }
    result.AppendKeyValue("complete", complete);
    return result;
}

UniValue HandleCombineRawTransaction(const RPCMethod&, const JSONRPCRequest& request)
{
    const std::vector<UniValue>& texts{request.params[0].GetArray().GetValues()};
    std::vector<CMutableTransaction> txs(texts.size());
    for (size_t k = 0; k < texts.size(); ++k) {
        if (!DecodeHexTransaction(txs[k], texts[k].GetStr(), /*try_no_witness=*/false, /*try_witness=*/true)) {
            throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR,
                                         tinyformat::FormatToString("TX decode failed for tx %d. Make sure the tx has at least one input.", k));
        }
    }
    if (txs.empty()) throw MakeJSONRPCErrorObject(RPC_DESERIALIZATION_ERROR, "Missing transactions");

    CMutableTransaction merged{txs[0]};

    CCoinsViewCache view{&CoinsViewEmpty::Get()};
    {
        const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
        const CTxMemPool& mempool{EnsureNodeMempool(node)};
        ChainstateManager& chainman{EnsureNodeChainman(node)};
        std::lock_guard main_lock{cs_main};
        std::lock_guard pool_lock{mempool.m_pool_mutex};
        CCoinsViewCache& chain_view{chainman.ActiveChainstate().CoinsTip()};
        CCoinsViewMemPool pool_view{&chain_view, mempool};
        view.SetBackend(pool_view);
        // Loads each found coin into the local cache, which outlives the locks.
        for (const CTxIn& input : merged.vin) view.AccessCoin(input.prevout);
        view.SetBackend(CoinsViewEmpty::Get());
    }

    for (unsigned int i = 0; i < merged.vin.size(); ++i) {
        const Coin& coin{view.AccessCoin(merged.vin[i].prevout)};
        if (coin.IsSpent()) throw MakeJSONRPCErrorObject(RPC_VERIFY_ERROR, "Input not found or already spent");
        SignatureData sigdata;
        for (const CMutableTransaction& tx : txs) {
            if (tx.vin.size() > i) sigdata.MergeFrom(DataFromTransaction(tx, i, coin.out));
        }
        // Nothing is signed here: the empty provider only lets the merged signatures be assembled.
        ProduceSignature(EMPTY_SIGNING_PROVIDER, MutableTransactionSignatureCreator{merged, i, coin.out.nValue, HASH_TYPE_ALL},
                         coin.out.scriptPubKey, sigdata);
        ApplySignatureData(merged.vin[i], sigdata);
    }
    return EncodeHexTransaction(CTransaction{merged});
}

UniValue HandleAnalyzePsbt(const RPCMethod&, const JSONRPCRequest& request)
{
    const PartiallySignedTransaction psbtx{DecodePSBTParam(request.params[0])};
    const PSBTReport report{node::AnalyzePSBT(psbtx)};

    UniValue result{UniValue::VOBJ};
    UniValue inputs{UniValue::VARR};
    for (const PSBTInputReport& input : report.inputs) {
        UniValue in{UniValue::VOBJ};
        in.AppendKeyValue("has_utxo", input.has_utxo);
        in.AppendKeyValue("is_final", input.is_final);
        in.AppendKeyValue("next", PSBTRoleName(input.next));
        UniValue missing{UniValue::VOBJ};
        if (!input.missing_pubkeys.empty()) missing.AppendKeyValue("pubkeys", KeyIdList(input.missing_pubkeys));
        if (!input.missing_redeemscript.IsNull()) missing.AppendKeyValue("redeemscript", HexEncode(input.missing_redeemscript));
        if (!input.missing_witnessscript.IsNull()) missing.AppendKeyValue("witnessscript", HexEncode(input.missing_witnessscript));
        if (!input.missing_sigs.empty()) missing.AppendKeyValue("signatures", KeyIdList(input.missing_sigs));
        if (!missing.Empty()) in.AppendKeyValue("missing", std::move(missing));
        inputs.PushBack(std::move(in));
    }
    if (!inputs.Empty()) result.AppendKeyValue("inputs", std::move(inputs));
    if (report.estimated_vsize) result.AppendKeyValue("estimated_vsize", static_cast<uint64_t>(*report.estimated_vsize));
    // Rounded down per 1000 virtual bytes, with a 128-bit product where the fee is large.
    if (report.estimated_feerate) result.AppendKeyValue("estimated_feerate", AmountToUniValue(report.estimated_feerate->GetFeePerK()));
    if (report.fee) result.AppendKeyValue("fee", AmountToUniValue(*report.fee));
    result.AppendKeyValue("next", PSBTRoleName(report.next));
    if (!report.error.empty()) result.AppendKeyValue("error", report.error);
    return result;
}

UniValue HandleUtxoUpdatePsbt(const RPCMethod&, const JSONRPCRequest& request)
{
    const FlatSigningProvider provider{ExpandDescriptors(request.params[1], /*expand_private=*/false)};
    // Updating never signs, whatever keys a descriptor carries.
    const HidingSigningProvider hiding{&provider, /*hide_private_keys=*/true, /*hide_origins=*/false};
    const PartiallySignedTransaction psbtx{DecodeAndUpdatePSBT(request.params[0], request.context, hiding, /*sighash=*/std::nullopt, /*finalize=*/false)};
    return EncodePSBTText(psbtx);
}

UniValue HandleDescriptorProcessPsbt(const RPCMethod& self, const JSONRPCRequest& request)
{
    const FlatSigningProvider provider{ExpandDescriptors(request.params[1], /*expand_private=*/true)};
    const std::optional<int> sighash{ParseSighashParam(request.params[2])};
    const bool kep32derivs{self.OptionalArgValue<bool>(3).value_or(true)};
    const bool finalize{self.OptionalArgValue<bool>(4).value_or(true)};
    const HidingSigningProvider hiding{&provider, /*hide_private_keys=*/false, /*hide_origins=*/!kep32derivs};
    const PartiallySignedTransaction psbtx{DecodeAndUpdatePSBT(request.params[0], request.context, hiding, sighash, finalize)};

    const bool complete{std::all_of(psbtx.inputs.begin(), psbtx.inputs.end(), [](const PSBTInput& input) { return input.IsSigned(); })};
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("psbt", EncodePSBTText(psbtx));
    result.AppendKeyValue("complete", complete);
    if (complete) {
        PartiallySignedTransaction psbtx_copy{psbtx};
        CMutableTransaction mtx;
        CHECK_NONFATAL(FinalizeAndExtractPSBT(psbtx_copy, mtx));
        result.AppendKeyValue("hex", EncodeHexTransaction(CTransaction{mtx}));
    }
    return result;
}
