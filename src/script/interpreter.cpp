#include <script/interpreter.h>

#include <util/check.h>

namespace {
constexpr size_t WITNESS_V0_KEYHASH_SIZE = 20;
constexpr size_t WITNESS_V0_SCRIPTHASH_SIZE = 32;
} // namespace

unsigned int WitnessProgramSigOps(int witversion, const std::vector<unsigned char>& witprogram, const CScriptWitness& witness)
{
    if (witversion == 0) {
        if (witprogram.size() == WITNESS_V0_KEYHASH_SIZE) return 1;
        if (witprogram.size() == WITNESS_V0_SCRIPTHASH_SIZE && !witness.stack.empty()) {
            const auto& witness_script = witness.stack.back();
            return CScript(witness_script.data(), witness_script.data() + witness_script.size()).GetSigOpCount(true);
        }
    }
    // Taproot spends are bounded by the tapscript validation budget instead.
    return 0;
}

unsigned int CountInputWitnessSigOps(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, script_verify_flags flags)
{
    static const CScriptWitness empty_witness;
    if ((flags & SCRIPT_VERIFY_WITNESS) == 0) return 0;
    Assert((flags & SCRIPT_VERIFY_P2SH) != 0);

    int version;
    std::vector<unsigned char> program;
    if (scriptPubKey.IsWitnessProgram(version, program)) {
        return WitnessProgramSigOps(version, program, witness ? *witness : empty_witness);
    }

    if (scriptPubKey.IsPayToScriptHash() && scriptSig.IsPushOnly()) {
        CScript::const_iterator pc = scriptSig.begin();
        std::vector<unsigned char> data;
        while (pc < scriptSig.end()) {
            opcodetype opcode;
            scriptSig.GetOp(pc, opcode, data);
        }
        const CScript redeem_script(data.data(), data.data() + data.size());
        if (redeem_script.IsWitnessProgram(version, program)) {
            return WitnessProgramSigOps(version, program, witness ? *witness : empty_witness);
        }
    }
    return 0;
}
