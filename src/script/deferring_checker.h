// A signature checker that hands every question to a wrapped checker; derived checkers override
// only what they add (the signature extractor records what the wrapped checker accepts). Used by
// signing. Holds a reference: the wrapped checker must outlive it; no state of its own.
#ifndef ZELTAR_SCRIPT_DEFERRING_CHECKER_H
#define ZELTAR_SCRIPT_DEFERRING_CHECKER_H

#include <script/interpreter.h>

#include <span>
#include <vector>

class DeferringSignatureChecker : public BaseSignatureChecker
{
protected:
    const BaseSignatureChecker& m_checker;

public:
    explicit DeferringSignatureChecker(const BaseSignatureChecker& checker) : m_checker{checker} {}

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey, const CScript& script_code,
                             SigVersion sigversion) const override
    {
        return m_checker.CheckECDSASignature(sig, pubkey, script_code, sigversion);
    }

    bool CheckSchnorrSignature(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey, SigVersion sigversion,
                               ScriptExecutionData& execdata, ScriptError_t* serror = nullptr) const override
    {
        return m_checker.CheckSchnorrSignature(sig, pubkey, sigversion, execdata, serror);
    }

    bool CheckLockTime(const CScriptNum& lock_time) const override { return m_checker.CheckLockTime(lock_time); }
    bool CheckSequence(const CScriptNum& sequence) const override { return m_checker.CheckSequence(sequence); }
};

#endif // ZELTAR_SCRIPT_DEFERRING_CHECKER_H
