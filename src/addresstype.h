// Destinations: what an output script pays to, in the form an address can express, with the
// mapping from output scripts (ExtractDestination) and back (GetScriptForDestination).
// Used by address text, the wallet, RPC, descriptors and signing. Plain values; pure functions.
#ifndef ZELTAR_ADDRESSTYPE_H
#define ZELTAR_ADDRESSTYPE_H

#include <pubkey.h>
#include <script/script.h>
#include <uint256.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <variant>
#include <vector>

/** A script with no address form; the script itself is kept. */
class CNoDestination
{
public:
    CNoDestination() = default;
    explicit CNoDestination(const CScript& script) : m_script{script} {}

    const CScript& GetScript() const { return m_script; }

    friend bool operator==(const CNoDestination& a, const CNoDestination& b) { return a.m_script == b.m_script; }
    friend bool operator<(const CNoDestination& a, const CNoDestination& b)
    {
        if (a.m_script.size() != b.m_script.size()) return a.m_script.size() < b.m_script.size();
        return std::lexicographical_compare(a.m_script.begin(), a.m_script.end(), b.m_script.begin(), b.m_script.end());
    }

private:
    CScript m_script;
};

/** Pay to a bare public key. */
class PubKeyDestination
{
public:
    explicit PubKeyDestination(const CPubKey& pubkey) : m_pubkey{pubkey} {}

    const CPubKey& GetPubKey() const { return m_pubkey; }

    friend bool operator==(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey == b.m_pubkey; }
    friend bool operator<(const PubKeyDestination& a, const PubKeyDestination& b) { return a.m_pubkey < b.m_pubkey; }

private:
    CPubKey m_pubkey;
};

struct PKHash : public uint160 {
    PKHash() = default;
    explicit PKHash(const uint160& hash) : uint160{hash} {}
    explicit PKHash(const CPubKey& pubkey);
    explicit PKHash(const CKeyID& key_id);
};
CKeyID ToKeyID(const PKHash& key_hash);

struct WitnessV0KeyHash;

struct ScriptHash : public uint160 {
    ScriptHash() = default;
    explicit ScriptHash(const uint160& hash) : uint160{hash} {}
    explicit ScriptHash(const CScript& script);
    explicit ScriptHash(const CScriptID& script_id);
};
CScriptID ToScriptID(const ScriptHash& script_hash);

struct WitnessV0ScriptHash : public uint256 {
    WitnessV0ScriptHash() = default;
    explicit WitnessV0ScriptHash(const uint256& hash) : uint256{hash} {}
    explicit WitnessV0ScriptHash(const CScript& script);
};

struct WitnessV0KeyHash : public uint160 {
    WitnessV0KeyHash() = default;
    explicit WitnessV0KeyHash(const uint160& hash) : uint160{hash} {}
    explicit WitnessV0KeyHash(const CPubKey& pubkey);
    explicit WitnessV0KeyHash(const PKHash& key_hash);
};
CKeyID ToKeyID(const WitnessV0KeyHash& key_hash);

struct WitnessV1Taproot : public XOnlyPubKey {
    WitnessV1Taproot() = default;
    explicit WitnessV1Taproot(const XOnlyPubKey& output_key) : XOnlyPubKey{output_key} {}
};

/** Any other witness program: a version (1..16 when made here) and 2 to 40 program bytes. */
struct WitnessUnknown {
    WitnessUnknown() = default;
    WitnessUnknown(unsigned int version, const std::vector<unsigned char>& program) : m_version{version}, m_program{program} {}

    unsigned int GetWitnessVersion() const { return m_version; }
    const std::vector<unsigned char>& GetWitnessProgram() const { return m_program; }

    friend bool operator==(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        return a.m_version == b.m_version && a.m_program == b.m_program;
    }
    friend bool operator<(const WitnessUnknown& a, const WitnessUnknown& b)
    {
        if (a.m_version != b.m_version) return a.m_version < b.m_version;
        return a.m_program < b.m_program;
    }

private:
    unsigned int m_version{0};
    std::vector<unsigned char> m_program;
};

/** The anchor output: version 1 with the anchor program. */
struct PayToAnchor : public WitnessUnknown {
    PayToAnchor() : WitnessUnknown{1, {ANCHOR_PROGRAM.begin(), ANCHOR_PROGRAM.end()}} {}
};

/** The position of an alternative matters: validity and ordering depend on it. */
using CTxDestination = std::variant<CNoDestination, PubKeyDestination, PKHash, ScriptHash, WitnessV0ScriptHash,
                                    WitnessV0KeyHash, WitnessV1Taproot, PayToAnchor, WitnessUnknown>;

/** True exactly for the address alternatives (every one but CNoDestination and PubKeyDestination). */
bool IsValidDestination(const CTxDestination& dest);

/** Always overwrites dest; true when it became an address destination. */
bool ExtractDestination(const CScript& script, CTxDestination& dest);

/** The output script of dest; a version above 16 stops the program. */
CScript GetScriptForDestination(const CTxDestination& dest);

#endif // ZELTAR_ADDRESSTYPE_H
