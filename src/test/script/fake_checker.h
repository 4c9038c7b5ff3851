// Test fixture for the script engine: a signature checker that records every question and
// answers from a table, and a helper that runs a script and collects its outcome. Test-only.
#ifndef ZELTAR_TEST_SCRIPT_FAKE_CHECKER_H
#define ZELTAR_TEST_SCRIPT_FAKE_CHECKER_H

#include <script/interpreter.h>
#include <script/script_error.h>
#include <test/util/hexbytes.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using Bytes = std::vector<unsigned char>;

class FakeChecker : public BaseSignatureChecker
{
public:
    struct EcdsaCall {
        Bytes sig;
        Bytes pubkey;
        CScript script_code;
        SigVersion sigversion;
    };

    /** (signature, key) pairs that verify, for both signature kinds. */
    std::set<std::pair<Bytes, Bytes>> valid;
    /** Set by a failing Schnorr check, as a transaction checker does. */
    std::optional<ScriptError_t> schnorr_error;
    bool lock_time_answer{true};
    bool sequence_answer{true};
    /** Runs on every question, before it is answered (to throw). */
    std::function<void()> on_call;

    mutable std::vector<EcdsaCall> ecdsa_calls;
    mutable std::vector<std::pair<Bytes, Bytes>> schnorr_calls;
    mutable std::vector<int64_t> lock_time_calls;
    mutable std::vector<int64_t> sequence_calls;

    bool CheckECDSASignature(const Bytes& sig, const Bytes& pubkey, const CScript& script_code, SigVersion sigversion) const override
    {
        if (on_call) on_call();
        ecdsa_calls.push_back({sig, pubkey, script_code, sigversion});
        return valid.count({sig, pubkey}) > 0;
    }

    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey, SigVersion,
                               ScriptExecutionData&, ScriptError_t* serror) const override
    {
        if (on_call) on_call();
        std::pair<Bytes, Bytes> call{Bytes(sig.begin(), sig.end()), Bytes(pubkey.begin(), pubkey.end())};
        schnorr_calls.push_back(call);
        if (valid.count(call) > 0) return true;
        if (schnorr_error && serror) *serror = *schnorr_error;
        return false;
    }

    bool CheckLockTime(const CScriptNum& lock_time) const override
    {
        if (on_call) on_call();
        lock_time_calls.push_back(lock_time.GetInt64());
        return lock_time_answer;
    }

    bool CheckSequence(const CScriptNum& sequence) const override
    {
        if (on_call) on_call();
        sequence_calls.push_back(sequence.GetInt64());
        return sequence_answer;
    }
};

/** What one evaluation left behind; error is the message text. */
struct EvalOutcome {
    bool ok;
    std::string error;
    std::vector<Bytes> stack;
};

/** Runs script over stack with a budget-initialised record when none is given. */
inline EvalOutcome Eval(const CScript& script, std::vector<Bytes> stack = {}, script_verify_flags flags = 0,
                        SigVersion sigversion = SigVersion::BASE, const BaseSignatureChecker& checker = FakeChecker{},
                        ScriptExecutionData* execdata = nullptr)
{
    ScriptExecutionData own;
    own.m_validation_weight_left_init = true;
    own.m_validation_weight_left = 1'000'000;
    ScriptError_t error{SCRIPT_ERR_OK};
    const bool ok = EvalScript(stack, script, flags, checker, sigversion, execdata ? *execdata : own, &error);
    return {ok, ScriptErrorString(error), std::move(stack)};
}

/** A script from spaced hex. */
inline CScript HexScript(std::string_view hex)
{
    const Bytes bytes = HexBytes(hex);
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

#endif // ZELTAR_TEST_SCRIPT_FAKE_CHECKER_H
