/*
 * Pins the script error codes to their numbers and to the texts that ScriptErrorString returns for
 * them. The first test walks a table with one row for each code from 0 to 54, whose length is
 * checked at compile time against the enum's count. The second passes numbers from beyond both
 * ends of that range, and the unknown-error code itself, and expects the generic text. The tests
 * share no state and can run in any order.
 */
#include <script/script_error.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The numbers and texts are relied on by peers' reject messages and callers: each pair is pinned here.
TEST(ScriptErrorString, EveryCodeHasItsExactText)
{
    // The number is written out beside the enumerator because comparing an enumerator with itself
    // would hide a shift. If a code were inserted in the middle of the enum, the codes after it
    // would move up by one and their rows would fail, even though the texts still followed the
    // names.
    const struct {
        ScriptError_t code;
        int number;
        // Some texts differ by only a few words, such as 31 and 51, where the second adds "in
        // tapscript", so a row must be matched to its code with care.
        const char* text;
    } cases[] = {
        {SCRIPT_ERR_OK, 0, "No error"},
        {SCRIPT_ERR_UNKNOWN_ERROR, 1, "unknown error"},
        {SCRIPT_ERR_EVAL_FALSE, 2, "Script evaluated without error but finished with a false/empty top stack element"},
        {SCRIPT_ERR_OP_RETURN, 3, "OP_RETURN was encountered"},
        {SCRIPT_ERR_SCRIPTNUM, 4, "Script number overflowed or is non-minimally encoded"},
        {SCRIPT_ERR_SCRIPT_SIZE, 5, "Script is too big"},
        {SCRIPT_ERR_PUSH_SIZE, 6, "Push value size limit exceeded"},
        {SCRIPT_ERR_OP_COUNT, 7, "Operation limit exceeded"},
        {SCRIPT_ERR_STACK_SIZE, 8, "Stack size limit exceeded"},
        {SCRIPT_ERR_SIG_COUNT, 9, "Signature count negative or greater than pubkey count"},
        {SCRIPT_ERR_PUBKEY_COUNT, 10, "Pubkey count negative or limit exceeded"},
        {SCRIPT_ERR_VERIFY, 11, "Script failed an OP_VERIFY operation"},
        {SCRIPT_ERR_EQUALVERIFY, 12, "Script failed an OP_EQUALVERIFY operation"},
        {SCRIPT_ERR_CHECKMULTISIGVERIFY, 13, "Script failed an OP_CHECKMULTISIGVERIFY operation"},
        {SCRIPT_ERR_CHECKSIGVERIFY, 14, "Script failed an OP_CHECKSIGVERIFY operation"},
        {SCRIPT_ERR_NUMEQUALVERIFY, 15, "Script failed an OP_NUMEQUALVERIFY operation"},
        {SCRIPT_ERR_BAD_OPCODE, 16, "Opcode missing or not understood"},
        {SCRIPT_ERR_DISABLED_OPCODE, 17, "Attempted to use a disabled opcode"},
        {SCRIPT_ERR_INVALID_STACK_OPERATION, 18, "Operation not valid with the current stack size"},
        {SCRIPT_ERR_INVALID_ALTSTACK_OPERATION, 19, "Operation not valid with the current altstack size"},
        {SCRIPT_ERR_UNBALANCED_CONDITIONAL, 20, "Invalid OP_IF construction"},
        {SCRIPT_ERR_NEGATIVE_LOCKTIME, 21, "Negative locktime"},
        {SCRIPT_ERR_UNSATISFIED_LOCKTIME, 22, "Locktime requirement not satisfied"},
        {SCRIPT_ERR_SIG_HASHTYPE, 23, "Signature hash type missing or not understood"},
        {SCRIPT_ERR_SIG_DER, 24, "Non-canonical DER signature"},
        {SCRIPT_ERR_MINIMALDATA, 25, "Data push larger than necessary"},
        {SCRIPT_ERR_SIG_PUSHONLY, 26, "Only push operators allowed in signatures"},
        {SCRIPT_ERR_SIG_HIGH_S, 27, "Non-canonical signature: S value is unnecessarily high"},
        {SCRIPT_ERR_SIG_NULLDUMMY, 28, "Dummy CHECKMULTISIG argument must be zero"},
        {SCRIPT_ERR_PUBKEYTYPE, 29, "Public key is neither compressed or uncompressed"},
        {SCRIPT_ERR_CLEANSTACK, 30, "Stack size must be exactly one after execution"},
        {SCRIPT_ERR_MINIMALIF, 31, "OP_IF/NOTIF argument must be minimal"},
        {SCRIPT_ERR_SIG_NULLFAIL, 32, "Signature must be zero for failed CHECK(MULTI)SIG operation"},
        {SCRIPT_ERR_DISCOURAGE_UPGRADABLE_NOPS, 33, "NOPx reserved for soft-fork upgrades"},
        {SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM, 34, "Witness version reserved for soft-fork upgrades"},
        {SCRIPT_ERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION, 35, "Taproot version reserved for soft-fork upgrades"},
        {SCRIPT_ERR_DISCOURAGE_OP_SUCCESS, 36, "OP_SUCCESSx reserved for soft-fork upgrades"},
        {SCRIPT_ERR_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, 37, "Public key version reserved for soft-fork upgrades"},
        {SCRIPT_ERR_WITNESS_PROGRAM_WRONG_LENGTH, 38, "Witness program has incorrect length"},
        {SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY, 39, "Witness program was passed an empty witness"},
        {SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH, 40, "Witness program hash mismatch"},
        {SCRIPT_ERR_WITNESS_MALLEATED, 41, "Witness requires empty scriptSig"},
        {SCRIPT_ERR_WITNESS_MALLEATED_P2SH, 42, "Witness requires only-redeemscript scriptSig"},
        {SCRIPT_ERR_WITNESS_UNEXPECTED, 43, "Witness provided for non-witness script"},
        {SCRIPT_ERR_WITNESS_PUBKEYTYPE, 44, "Using non-compressed keys in segwit"},
        {SCRIPT_ERR_SCHNORR_SIG_SIZE, 45, "Invalid Schnorr signature size"},
        {SCRIPT_ERR_SCHNORR_SIG_HASHTYPE, 46, "Invalid Schnorr signature hash type"},
        {SCRIPT_ERR_SCHNORR_SIG, 47, "Invalid Schnorr signature"},
        {SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE, 48, "Invalid Taproot control block size"},
        {SCRIPT_ERR_TAPSCRIPT_VALIDATION_WEIGHT, 49, "Too much signature validation relative to witness weight"},
        {SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG, 50, "OP_CHECKMULTISIG(VERIFY) is not available in tapscript"},
        {SCRIPT_ERR_TAPSCRIPT_MINIMALIF, 51, "OP_IF/NOTIF argument must be minimal in tapscript"},
        {SCRIPT_ERR_TAPSCRIPT_EMPTY_PUBKEY, 52, "Empty public key in tapscript"},
        {SCRIPT_ERR_OP_CODESEPARATOR, 53, "Using OP_CODESEPARATOR in non-witness script"},
        {SCRIPT_ERR_SIG_FINDANDDELETE, 54, "Signature is found in scriptCode"},
    };
    // The rows run from 0 to 54 with no gap or repeat, which makes 55. Adding a code before the
    // count without adding a row here stops the build, so a new code can't go untested. The check
    // works at compile time because the array's length is part of its type.
    static_assert(std::size(cases) == SCRIPT_ERR_ERROR_COUNT);
    for (const auto& c : cases) {
        // The failure message carries the other column: a wrong number prints the text, and a
        // wrong text prints the number, which is enough to find the row. As these are EXPECT
        // checks, the loop goes on and one run reports every row that differs.
        EXPECT_EQ(static_cast<int>(c.code), c.number) << c.text;
        EXPECT_EQ(ScriptErrorString(c.code), c.text) << c.number;
    }
}

TEST(ScriptErrorString, CodesOutsideTheTableAreUnknown)
{
    // 1 is the unknown-error code, which shares its text with the fallback. 55 is the first number
    // after the last code and equals SCRIPT_ERR_ERROR_COUNT, so the count is not treated as an
    // error of its own. -1 covers the side below zero.
    for (int code : {1, 55, 99, 1000, -1}) {
        EXPECT_EQ(ScriptErrorString(static_cast<ScriptError_t>(code)), "unknown error") << code;
    }
}

} // namespace
