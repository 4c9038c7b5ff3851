/*
 * Judges transactions against the relay rules in two rounds. The first needs the transaction
 * alone: version, weight, scriptSigs, output kinds and dust. The second also reads the spent coins
 * from the view and looks at signature operations, redeem scripts and witness stacks. Where a
 * pay-to-script-hash output is spent, the scriptSig is evaluated for its pushes and the top stack
 * item is taken as the redeem script. Nothing carries over between calls but a reused per-thread
 * buffer for classifier results.
 */
#include <policy/policy.h>

#include <coins.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <serialize.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>

namespace {

using StackItems = std::vector<std::vector<unsigned char>>;

/**
 * Runs a scriptSig for its pushes alone: no flags, and a checker that fails every signature, so
 * nothing but the data it leaves counts. A std::bad_alloc leaves unchanged: it is no verdict.
 */
bool EvaluateScriptSigPushes(const CScript& script_sig, StackItems& stack, ScriptError_t* error = nullptr)
{
    return EvalScript(stack, script_sig, /*flags=*/0, BaseSignatureChecker{}, SigVersion::BASE, error);
}

CScript ScriptFromItem(const std::vector<unsigned char>& item)
{
    return CScript(item.data(), item.data() + item.size());
}

// The stack must not be empty, since back() is read at once. The last item is the witness script
// and has its own size limit, so it is left out of the item count and the per-item check: 100
// items plus the script pass, 101 plus the script do not.
bool IsStandardP2wshWitness(const StackItems& stack)
{
    if (stack.back().size() > MAX_STANDARD_P2WSH_SCRIPT_SIZE) return false;
    if (stack.size() - 1 > MAX_STANDARD_P2WSH_STACK_ITEMS) return false;
    return std::all_of(stack.begin(), stack.end() - 1,
                       [](const auto& item) { return item.size() <= MAX_STANDARD_P2WSH_STACK_ITEM_SIZE; });
}

bool IsStandardTaprootWitness(const StackItems& stack)
{
    // One item is a lone signature. A signature followed by an annex makes two items and is
    // refused by the annex test below.
    if (stack.size() < 2) return true; // key path
    const auto& last{stack.back()};
    // The empty test must come first, because last[0] is read right after it and again for the
    // leaf version.
    if (last.empty() || last[0] == ANNEX_TAG) return false;
    // Script path: the last item is the control block, the one before it the script.
    if ((last[0] & TAPROOT_LEAF_MASK) != TAPROOT_LEAF_TAPSCRIPT) return true;
    // Skips the script and the control block. Other leaf versions have returned already, so their
    // items have no size limit here.
    return std::all_of(stack.begin(), stack.end() - 2,
                       [](const auto& item) { return item.size() <= MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE; });
}

// Prices the output's own bytes plus those of the input that would spend it. A 22-byte witness key
// hash script gives 8 + 1 + 22 + 67 = 98 bytes, and a 25-byte key hash script 8 + 1 + 25 + 148 =
// 182. At 3000 per 1000 bytes that is 294 and 546.
CAmount DustThresholdOfSpend(const CTxOut& txout, bool witness_program, const CFeeRate& dust_relay_feerate)
{
    const CScript& script{txout.scriptPubKey};
    if (script.IsUnspendable()) return 0;
    size_t spend_size{sizeof(txout.nValue) + GetCompactSizeLength(script.size()) + script.size()};
    spend_size += witness_program ? DUST_SPEND_SIZE_WITNESS : DUST_SPEND_SIZE_NON_WITNESS;
    // At most 8 + 3 + MAX_SCRIPT_SIZE + 148 bytes: far inside 32 bits.
    return dust_relay_feerate.GetFee(static_cast<int32_t>(spend_size));
}

/** The kinds the classifier gives exactly the witness programs (pay-to-anchor included). */
bool IsWitnessProgramKind(OutputScriptKind kind)
{
    // Has to agree with CScript::IsWitnessProgram, which DustThreshold asks instead. A witness
    // kind absent from this list would be charged 148 spending bytes rather than 67, and
    // IsStandardTransaction would then count dust that IsDustOutput does not see.
    switch (kind) {
    case OutputScriptKind::ANCHOR:
    case OutputScriptKind::WITNESS_V0_KEYHASH:
    case OutputScriptKind::WITNESS_V0_SCRIPTHASH:
    case OutputScriptKind::WITNESS_V1_TAPROOT:
    case OutputScriptKind::WITNESS_UNKNOWN:
        return true;
    default:
        return false;
    }
}

bool IsStandardOutputScript(const CScript& script, OutputScriptKind& kind, StackItems& solutions)
{
    kind = ClassifyOutputScript(script, solutions);
    if (kind == OutputScriptKind::NONSTANDARD) return false;
    if (kind == OutputScriptKind::MULTISIG) {
        // For multisig the classifier's first and last solutions are one-byte items holding m and
        // n, with the keys between them. 1-of-3 passes, 1-of-4 does not.
        const unsigned int m{solutions.front()[0]};
        const unsigned int n{solutions.back()[0]};
        return n >= 1 && n <= MAX_STANDARD_BARE_MULTISIG_KEYS && m >= 1 && m <= n;
    }
    return true;
}

} // namespace

CAmount DustThreshold(const CTxOut& txout, const CFeeRate& dust_relay_feerate)
{
    int version;
    std::vector<unsigned char> program;
    return DustThresholdOfSpend(txout, txout.scriptPubKey.IsWitnessProgram(version, program), dust_relay_feerate);
}

bool IsDustOutput(const CTxOut& txout, const CFeeRate& dust_relay_feerate)
{
    // Strictly below: an output worth exactly the threshold is not dust. An unspendable output has
    // threshold 0, so its usual value of 0 is not dust either.
    return txout.nValue < DustThreshold(txout, dust_relay_feerate);
}

std::vector<uint32_t> DustOutputIndexes(const CTransaction& tx, const CFeeRate& dust_relay_feerate)
{
    std::vector<uint32_t> indexes;
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsDustOutput(tx.vout[i], dust_relay_feerate)) indexes.push_back(i);
    }
    return indexes;
}

bool IsStandardOutputScript(const CScript& script, OutputScriptKind& kind)
{
    StackItems solutions;
    return IsStandardOutputScript(script, kind, solutions);
}

bool IsStandardTransaction(const CTransaction& tx, const std::optional<uint32_t>& max_datacarrier_bytes,
                           bool permit_bare_multisig, const CFeeRate& dust_relay_feerate, std::string& reason)
{
    if (tx.version < TX_MIN_STANDARD_VERSION || tx.version > TX_MAX_STANDARD_VERSION) {
        reason = "version";
        return false;
    }
    if (static_cast<uint32_t>(TransactionWeight(tx)) > MAX_STANDARD_TX_WEIGHT) {
        reason = "tx-size";
        return false;
    }
    for (const CTxIn& txin : tx.vin) {
        if (txin.scriptSig.size() > MAX_STANDARD_SCRIPTSIG_SIZE) {
            reason = "scriptsig-size";
            return false;
        }
        if (!txin.scriptSig.IsPushOnly()) {
            reason = "scriptsig-not-pushonly";
            return false;
        }
    }

    // One budget for all null-data outputs together.
    uint32_t datacarrier_left{max_datacarrier_bytes.value_or(0)};
    // Counted here from the kind already known, reported only once every output passed the checks before it.
    unsigned int dust_outputs{0};
    // Kept per thread: the outer list's storage is reused by every call on the relay path.
    thread_local StackItems solutions;
    for (const CTxOut& txout : tx.vout) {
        OutputScriptKind kind;
        if (!IsStandardOutputScript(txout.scriptPubKey, kind, solutions)) {
            reason = "scriptpubkey";
            return false;
        }
        if (kind == OutputScriptKind::NULLDATA) {
            // Compared before subtracting, so the unsigned budget cannot wrap. With 83 bytes,
            // scripts of 40 and 43 fit and use it up, and a further one is refused. With no budget
            // given, even a one-byte script is too large.
            if (txout.scriptPubKey.size() > datacarrier_left) {
                reason = "datacarrier";
                return false;
            }
            datacarrier_left -= txout.scriptPubKey.size();
        } else if (kind == OutputScriptKind::MULTISIG && !permit_bare_multisig) {
            reason = "bare-multisig";
            return false;
        }
        // Uses the kind found above, which saves parsing the script a second time as DustThreshold
        // would.
        if (txout.nValue < DustThresholdOfSpend(txout, IsWitnessProgramKind(kind), dust_relay_feerate)) ++dust_outputs;
    }
    // A single dust output passes here, the second one fails the transaction.
    if (dust_outputs > MAX_DUST_OUTPUTS_PER_TX) {
        reason = "dust";
        return false;
    }
    return true;
}

bool CheckSigopsKEP54(const CTransaction& tx, const CCoinsViewCache& inputs)
{
    Assert(!tx.IsCoinBase());
    uint32_t sigops{0};
    for (const CTxIn& txin : tx.vin) {
        const CScript& spent_script{inputs.AccessCoin(txin.prevout).out.scriptPubKey};
        sigops += txin.scriptSig.GetSigOpCount(/*fAccurate=*/true);
        sigops += spent_script.GetSigOpCount(txin.scriptSig);
        // The total runs over all inputs, and testing it after each one ends the work at the first
        // excess. Exactly 2500 still passes.
        if (sigops > MAX_TX_LEGACY_SIGOPS) return false;
    }
    return true;
}

TxValidationState CheckInputsStandardness(const CTransaction& tx, const CCoinsViewCache& inputs)
{
    TxValidationState state;
    if (tx.IsCoinBase()) return state;
    // Fills the state and returns a copy of it, so a failing check can end the function in one
    // statement.
    const auto fail = [&state](const std::string& debug_message) {
        state.Invalid(TxValidationResult::TX_NONSTANDARD_INPUTS, "bad-txns-nonstandard-inputs", debug_message);
        return state;
    };
    // Must stay behind the coinbase return, because CheckSigopsKEP54 asserts that it is not given
    // one.
    if (!CheckSigopsKEP54(tx, inputs)) return fail("non-witness sigops exceed kep54 limit");

    StackItems solutions;
    for (uint32_t i = 0; i < tx.vin.size(); ++i) {
        const CScript& spent_script{inputs.AccessCoin(tx.vin[i].prevout).out.scriptPubKey};
        switch (ClassifyOutputScript(spent_script, solutions)) {
        case OutputScriptKind::NONSTANDARD:
            return fail(tinyformat::FormatToString("input %u script unknown", i));
        // Paying to an undefined witness program passes IsStandardOutputScript; only spending it
        // is refused, here.
        case OutputScriptKind::WITNESS_UNKNOWN:
            return fail(tinyformat::FormatToString("input %u witness program is undefined", i));
        case OutputScriptKind::SCRIPTHASH: {
            StackItems stack;
            ScriptError_t error;
            if (!EvaluateScriptSigPushes(tx.vin[i].scriptSig, stack, &error)) {
                return fail(tinyformat::FormatToString("p2sh scriptsig malformed (input %u: %s)", i, ScriptErrorString(error)));
            }
            // An empty scriptSig evaluates without error and leaves nothing, so this test has to
            // precede the read of stack.back().
            if (stack.empty()) return fail(tinyformat::FormatToString("input %u P2SH redeemscript missing", i));
            const CScript redeem_script{ScriptFromItem(stack.back())};
            // Accurate counting takes the key count in front of a multisig opcode instead of a
            // flat 20. A 2-of-3 redeem script therefore counts 3 and passes, where the flat count
            // would break the limit of 15.
            const unsigned int sigops{redeem_script.GetSigOpCount(/*fAccurate=*/true)};
            if (sigops > MAX_P2SH_SIGOPS) {
                return fail(tinyformat::FormatToString("p2sh redeemscript sigops exceed limit (input %u: %u > %u)", i, sigops,
                                                       MAX_P2SH_SIGOPS));
            }
            break;
        }
        default:
            break;
        }
    }
    return state;
}

bool WitnessesAreStandard(const CTransaction& tx, const CCoinsViewCache& inputs)
{
    if (tx.IsCoinBase()) return true;
    for (const CTxIn& txin : tx.vin) {
        const StackItems& witness{txin.scriptWitness.stack};
        // Also guarantees the non-empty stack that the two witness helpers rely on.
        if (witness.empty()) continue;
        const CScript& spent_script{inputs.AccessCoin(txin.prevout).out.scriptPubKey};
        // Pay-to-anchor is itself a witness program, so without this line it would pass the
        // program test below and fit neither stack limit. It needs no witness, and any witness
        // data on it is refused.
        if (spent_script.IsPayToAnchor()) return false;

        CScript program_script;
        const bool wrapped{spent_script.IsPayToScriptHash()};
        if (wrapped) {
            StackItems stack;
            // The witness cannot be matched to a program if the redeem script cannot be recovered,
            // so the transaction fails.
            if (!EvaluateScriptSigPushes(txin.scriptSig, stack) || stack.empty()) return false;
            program_script = ScriptFromItem(stack.back());
        }
        int version;
        std::vector<unsigned char> program;
        // A witness on an output that is no witness program is refused. The call also fills
        // version and program for the two tests below.
        if (!(wrapped ? program_script : spent_script).IsWitnessProgram(version, program)) return false;

        if (version == 0 && program.size() == 32 && !IsStandardP2wshWitness(witness)) return false;
        // Version 1 inside pay-to-script-hash is not taproot, so the taproot stack limits are not
        // applied to it. Programs of other versions or lengths, the 20-byte key hash among them,
        // have no stack limit here.
        if (version == 1 && program.size() == 32 && !wrapped && !IsStandardTaprootWitness(witness)) return false;
    }
    return true;
}

bool SpendsNonAnchorWitnessOutput(const CTransaction& tx, const CCoinsViewCache& inputs)
{
    if (tx.IsCoinBase()) return false;
    int version;
    std::vector<unsigned char> program;
    for (const CTxIn& txin : tx.vin) {
        const CScript& spent_script{inputs.AccessCoin(txin.prevout).out.scriptPubKey};
        if (spent_script.IsWitnessProgram(version, program)) {
            if (!CScript::IsPayToAnchor(version, program)) return true;
            continue;
        }
        if (!spent_script.IsPayToScriptHash()) continue;
        StackItems stack;
        // Unlike in WitnessesAreStandard, an unreadable scriptSig is no failure: the input just
        // gives no sign of a witness program, and the search goes on with the next one.
        if (!EvaluateScriptSigPushes(txin.scriptSig, stack) || stack.empty()) continue;
        if (ScriptFromItem(stack.back()).IsWitnessProgram(version, program)) return true;
    }
    return false;
}
