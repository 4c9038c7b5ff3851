// Test fixtures shared by the script tests: a multisig script and the output scripts that wrap
// a key or a script in a hash. Test-only.
#ifndef ZELTAR_TEST_SCRIPT_SCRIPT_TEST_UTIL_H
#define ZELTAR_TEST_SCRIPT_SCRIPT_TEST_UTIL_H

#include <crypto/sha256.h>
#include <hash.h>
#include <script/script.h>

#include <span>
#include <vector>

/** OP_2 <key> <key> <key> OP_3 OP_CHECKMULTISIG with 33-byte keys. */
inline CScript TwoOfThree()
{
    CScript script;
    script << OP_2;
    for (unsigned char k = 1; k <= 3; ++k) script << std::vector<unsigned char>(33, k);
    script << OP_3 << OP_CHECKMULTISIG;
    return script;
}

inline std::vector<unsigned char> ScriptBytes(const CScript& script) { return {script.begin(), script.end()}; }

/** A script that only pushes data. */
inline CScript PushScript(std::span<const unsigned char> data)
{
    CScript script;
    script << data;
    return script;
}

/** OP_0..OP_16 and the program. */
inline CScript WitnessProgram(int version, std::span<const unsigned char> program)
{
    CScript script;
    script << (version == 0 ? OP_0 : static_cast<opcodetype>(OP_1 + version - 1)) << program;
    return script;
}

inline CScript PayToScriptHash(const CScript& redeem)
{
    const uint160 hash = Hash160(ScriptBytes(redeem));
    CScript script;
    script << OP_HASH160 << std::span<const unsigned char>{hash.begin(), 20} << OP_EQUAL;
    return script;
}

inline CScript PayToWitnessKeyHash(std::span<const unsigned char> pubkey)
{
    const uint160 hash = Hash160(pubkey);
    return WitnessProgram(0, std::span<const unsigned char>{hash.begin(), 20});
}

inline CScript PayToWitnessScriptHash(const CScript& witness_script)
{
    uint256 hash;
    CSHA256().Write(witness_script.data(), witness_script.size()).Finalize(hash.begin());
    return WitnessProgram(0, std::span<const unsigned char>{hash.begin(), 32});
}

/** OP_DUP OP_HASH160 <hash> OP_EQUALVERIFY OP_CHECKSIG: the script code a P2WPKH input signs. */
inline CScript P2wpkhScriptCode(std::span<const unsigned char> pubkey)
{
    const uint160 hash = Hash160(pubkey);
    CScript script;
    script << OP_DUP << OP_HASH160 << std::span<const unsigned char>{hash.begin(), 20} << OP_EQUALVERIFY << OP_CHECKSIG;
    return script;
}

#endif // ZELTAR_TEST_SCRIPT_SCRIPT_TEST_UTIL_H
