/*
 * Converts between output scripts and destinations, and between hash types and the key or script
 * ids they wrap. ExtractDestination classifies a script and picks a variant alternative from the
 * solutions found; GetScriptForDestination visits that alternative and builds the script, with
 * witness forms going through WitnessScript. The two directions must stay in step, so a new
 * alternative needs a case in both. No state is kept.
 */
#include <addresstype.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <script/solver.h>
#include <util/check.h>

#include <span>

namespace {

// The small-integer opcode of a witness version.
opcodetype VersionOpcode(unsigned int version)
{
    // OP_1 to OP_16 are consecutive, so version 16 gives OP_1 + 15 = OP_16, while 17 would run on
    // into an unrelated opcode. OP_0 does not adjoin OP_1 and needs its own case.
    Assert(version <= 16);
    return version == 0 ? OP_0 : static_cast<opcodetype>(OP_1 + version - 1);
}

CScript WitnessScript(unsigned int version, std::span<const unsigned char> program)
{
    CScript script;
    script << VersionOpcode(version) << program;
    return script;
}

} // namespace

PKHash::PKHash(const CPubKey& pubkey) : uint160{pubkey.GetID()} {}
PKHash::PKHash(const CKeyID& key_id) : uint160{key_id} {}
CKeyID ToKeyID(const PKHash& key_hash) { return CKeyID{static_cast<const uint160&>(key_hash)}; }

ScriptHash::ScriptHash(const CScript& script) : uint160{Hash160(std::span<const unsigned char>{script.data(), script.size()})} {}
ScriptHash::ScriptHash(const CScriptID& script_id) : uint160{script_id} {}
CScriptID ToScriptID(const ScriptHash& script_hash) { return CScriptID{static_cast<const uint160&>(script_hash)}; }

WitnessV0ScriptHash::WitnessV0ScriptHash(const CScript& script)
{
    // A single SHA-256 written straight into this object's 32 bytes. ScriptHash takes Hash160 of
    // the script instead, so neither can be derived from the other's constructor.
    CSHA256().Write(script.data(), script.size()).Finalize(begin());
}

WitnessV0KeyHash::WitnessV0KeyHash(const CPubKey& pubkey) : uint160{pubkey.GetID()} {}
WitnessV0KeyHash::WitnessV0KeyHash(const PKHash& key_hash) : uint160{static_cast<const uint160&>(key_hash)} {}
CKeyID ToKeyID(const WitnessV0KeyHash& key_hash) { return CKeyID{static_cast<const uint160&>(key_hash)}; }

bool IsValidDestination(const CTxDestination& dest)
{
    return !std::holds_alternative<CNoDestination>(dest) && !std::holds_alternative<PubKeyDestination>(dest);
}

bool ExtractDestination(const CScript& script, CTxDestination& dest)
{
    std::vector<std::vector<unsigned char>> solutions;
    switch (ClassifyOutputScript(script, solutions)) {
    case OutputScriptKind::PUBKEY: {
        const CPubKey pubkey{solutions[0]};
        // A classified key can still fail IsValid; the whole script is then kept in
        // CNoDestination, so it can be rebuilt. Both branches return false, as a bare key has no
        // address, yet dest is set.
        if (pubkey.IsValid()) {
            dest = PubKeyDestination{pubkey};
        } else {
            dest = CNoDestination{script};
        }
        return false;
    }
    case OutputScriptKind::PUBKEYHASH:
        dest = PKHash{uint160{solutions[0]}};
        return true;
    case OutputScriptKind::SCRIPTHASH:
        dest = ScriptHash{uint160{solutions[0]}};
        return true;
    case OutputScriptKind::WITNESS_V0_SCRIPTHASH:
        dest = WitnessV0ScriptHash{uint256{solutions[0]}};
        return true;
    case OutputScriptKind::WITNESS_V0_KEYHASH:
        dest = WitnessV0KeyHash{uint160{solutions[0]}};
        return true;
    case OutputScriptKind::WITNESS_V1_TAPROOT:
        dest = WitnessV1Taproot{XOnlyPubKey{solutions[0]}};
        return true;
    case OutputScriptKind::ANCHOR:
        dest = PayToAnchor{};
        return true;
    case OutputScriptKind::WITNESS_UNKNOWN:
        dest = WitnessUnknown{solutions[0][0], solutions[1]};
        return true;
    case OutputScriptKind::MULTISIG:
    case OutputScriptKind::NULLDATA:
    case OutputScriptKind::NONSTANDARD:
        dest = CNoDestination{script};
        return false;
    }
    // Reached only for a value outside the listed kinds. The switch has no default, which lets a
    // compiler warn when a new kind is left out.
    Assert(false);
    return false;
}

CScript GetScriptForDestination(const CTxDestination& dest)
{
    struct ScriptBuilder {
        CScript operator()(const CNoDestination& d) const { return d.GetScript(); }
        CScript operator()(const PubKeyDestination& d) const { return GetScriptForRawPubKey(d.GetPubKey()); }
        CScript operator()(const PKHash& d) const
        {
            CScript script;
            script << OP_DUP << OP_HASH160 << std::span<const unsigned char>{d.begin(), d.size()} << OP_EQUALVERIFY << OP_CHECKSIG;
            return script;
        }
        CScript operator()(const ScriptHash& d) const
        {
            CScript script;
            script << OP_HASH160 << std::span<const unsigned char>{d.begin(), d.size()} << OP_EQUAL;
            return script;
        }
        CScript operator()(const WitnessV0ScriptHash& d) const { return WitnessScript(0, {d.begin(), d.size()}); }
        CScript operator()(const WitnessV0KeyHash& d) const { return WitnessScript(0, {d.begin(), d.size()}); }
        CScript operator()(const WitnessV1Taproot& d) const { return WitnessScript(1, {d.begin(), d.size()}); }
        // PayToAnchor also lands here by conversion to its base class, so its version and program
        // give the script without an overload of its own.
        CScript operator()(const WitnessUnknown& d) const { return WitnessScript(d.GetWitnessVersion(), d.GetWitnessProgram()); }
    };
    return std::visit(ScriptBuilder{}, dest);
}
