/*
 * Matches a script's bytes against fixed templates to name its kind and collect the data a spender
 * needs, and builds bare-key and bare-multisig scripts. ClassifyOutputScript runs the matchers in
 * a fixed order, returns at the first hit and hands the data back through the solutions list. Both
 * multisig matchers read their counts through ReadScriptNumber, which accepts a number in just its
 * shortest encoding. Matching is by shape alone: a matched key has the right length but may still
 * not be a point on the curve.
 */
#include <script/solver.h>

#include <util/check.h>

#include <algorithm>
#include <limits>

namespace {

using Solutions = std::vector<std::vector<unsigned char>>;

// Compares the length with the one the header byte promises: 02 or 03 asks for 33 bytes, 04 for
// 65. The empty test comes first because key[0] is read next.
bool IsKeyValidBySize(std::span<const unsigned char> key)
{
    return !key.empty() && CPubKey::SizeFromHeader(key[0]) == key.size();
}

std::optional<std::span<const unsigned char>> MatchPayToPubkey(const CScript& script)
{
    // The push opcode equals the key length, so the accepted sizes are 1 + 65 + 1 = 67 and 1 + 33
    // + 1 = 35 bytes. The returned span points into script, which must outlive it.
    if (script.size() == CPubKey::SIZE + 2 && script[0] == CPubKey::SIZE && script.back() == OP_CHECKSIG) {
        const std::span<const unsigned char> key{script.data() + 1, CPubKey::SIZE};
        if (IsKeyValidBySize(key)) return key;
    }
    if (script.size() == CPubKey::COMPRESSED_SIZE + 2 && script[0] == CPubKey::COMPRESSED_SIZE && script.back() == OP_CHECKSIG) {
        const std::span<const unsigned char> key{script.data() + 1, CPubKey::COMPRESSED_SIZE};
        if (IsKeyValidBySize(key)) return key;
    }
    return std::nullopt;
}

bool MatchPayToPubkeyHash(const CScript& script)
{
    return script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
           script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG;
}

// Fills m, the keys and n (as the solutions list) on a match.
bool MatchMultisig(const CScript& script, Solutions& solutions)
{
    if (script.empty() || script.back() != OP_CHECKMULTISIG) return false;
    const unsigned char* pc = script.data();
    const unsigned char* const end = script.data() + script.size();
    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!ReadScriptOpcode(pc, end, opcode, &data)) return false;
    const auto required = ReadScriptNumber(opcode, data, 1, MAX_PUBKEYS_PER_MULTISIG);
    if (!required) return false;
    solutions.emplace_back(1, static_cast<unsigned char>(*required));
    bool parsed;
    // Takes keys until an item lacks a key's shape; that item stays in opcode and data and is read
    // below as the count. parsed tells this end apart from a script that could not be read
    // further.
    while ((parsed = ReadScriptOpcode(pc, end, opcode, &data)) && IsKeyValidBySize(data)) {
        solutions.push_back(data);
    }
    if (!parsed) return false;
    // The lower bound is the threshold, so 3-of-2 fails here. solutions already holds the
    // threshold, hence the minus one: for 2-of-3 it has 4 entries and the count must be 3.
    const auto count = ReadScriptNumber(opcode, data, *required, MAX_PUBKEYS_PER_MULTISIG);
    if (!count || static_cast<size_t>(*count) != solutions.size() - 1) return false;
    // The one byte left is then the OP_CHECKMULTISIG seen at the start; nothing may stand between
    // it and the count.
    if (end - pc != 1) return false;
    solutions.emplace_back(1, static_cast<unsigned char>(*count));
    return true;
}

} // namespace

std::string OutputScriptKindName(OutputScriptKind kind)
{
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a kind is added without a text.
    switch (kind) {
    case OutputScriptKind::NONSTANDARD: return "nonstandard";
    case OutputScriptKind::ANCHOR: return "anchor";
    case OutputScriptKind::PUBKEY: return "pubkey";
    case OutputScriptKind::PUBKEYHASH: return "pubkeyhash";
    case OutputScriptKind::SCRIPTHASH: return "scripthash";
    case OutputScriptKind::MULTISIG: return "multisig";
    case OutputScriptKind::NULLDATA: return "nulldata";
    case OutputScriptKind::WITNESS_V0_SCRIPTHASH: return "witness_v0_scripthash";
    case OutputScriptKind::WITNESS_V0_KEYHASH: return "witness_v0_keyhash";
    case OutputScriptKind::WITNESS_V1_TAPROOT: return "witness_v1_taproot";
    case OutputScriptKind::WITNESS_UNKNOWN: return "witness_unknown";
    }
    Assert(false);
    return {};
}

OutputScriptKind ClassifyOutputScript(const CScript& script, Solutions& solutions)
{
    solutions.clear();

    if (script.IsPayToScriptHash()) {
        solutions.emplace_back(script.begin() + 2, script.begin() + 22);
        return OutputScriptKind::SCRIPTHASH;
    }

    // Checked on the bytes so that no program copy is made for the common kinds.
    const size_t size = script.size();
    // A version opcode and one direct push that fills the rest, so 4 to 42 bytes in all means a
    // program of 2 to 40. In a 22-byte script the second byte must be 20.
    if (size >= 4 && size <= 42 && (script[0] == OP_0 || (script[0] >= OP_1 && script[0] <= OP_16)) && script[1] + 2u == size) {
        const int version = script[0] == OP_0 ? 0 : script[0] - (OP_1 - 1);
        const size_t program_size = size - 2;
        const auto program = [&] { return std::vector<unsigned char>(script.begin() + 2, script.end()); };
        if (version == 0 && program_size == 20) {
            solutions.push_back(program());
            return OutputScriptKind::WITNESS_V0_KEYHASH;
        }
        if (version == 0 && program_size == 32) {
            solutions.push_back(program());
            return OutputScriptKind::WITNESS_V0_SCRIPTHASH;
        }
        if (version == 1 && program_size == 32) {
            solutions.push_back(program());
            return OutputScriptKind::WITNESS_V1_TAPROOT;
        }
        // Has to precede the version test below, which would otherwise report WITNESS_UNKNOWN.
        if (script.IsPayToAnchor()) return OutputScriptKind::ANCHOR;
        if (version != 0) {
            solutions.emplace_back(1, static_cast<unsigned char>(version));
            solutions.push_back(program());
            return OutputScriptKind::WITNESS_UNKNOWN;
        }
        // Version 0 with a program of neither 20 nor 32 bytes ends here, without trying the later
        // templates.
        return OutputScriptKind::NONSTANDARD;
    }

    if (size >= 1 && script[0] == OP_RETURN && script.IsPushOnly(script.begin() + 1)) {
        return OutputScriptKind::NULLDATA;
    }

    if (const auto key = MatchPayToPubkey(script)) {
        solutions.emplace_back(key->begin(), key->end());
        return OutputScriptKind::PUBKEY;
    }

    if (MatchPayToPubkeyHash(script)) {
        solutions.emplace_back(script.begin() + 3, script.begin() + 23);
        return OutputScriptKind::PUBKEYHASH;
    }

    if (MatchMultisig(script, solutions)) return OutputScriptKind::MULTISIG;

    // MatchMultisig may have stored a threshold and keys before it gave up, and NONSTANDARD must
    // come back with an empty list.
    solutions.clear();
    return OutputScriptKind::NONSTANDARD;
}

std::optional<int> ReadScriptNumber(opcodetype opcode, const std::vector<unsigned char>& data, int min, int max)
{
    int number;
    if (opcode >= OP_1 && opcode <= OP_16) {
        number = opcode - (OP_1 - 1);
    } else if (opcode > OP_0 && opcode <= OP_PUSHDATA4) {
        // A value that has its own opcode may not be pushed: 01 05 is refused because OP_5 exists,
        // while 17 has to come as 01 11.
        if (!CheckMinimalPush(data, opcode)) return std::nullopt;
        try {
            number = CScriptNum(data, /*fRequireMinimal=*/true, /*nMaxNumSize=*/4).getint();
        } catch (const scriptnum_error&) {
            return std::nullopt;
        }
    } else {
        // OP_0 and OP_1NEGATE end up here, so neither is read as a number, whatever min is.
        return std::nullopt;
    }
    if (number < min || number > max) return std::nullopt;
    return number;
}

std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> MatchTapscriptMultisig(const CScript& script)
{
    constexpr size_t KEY_STEP = 34; // 0x20, 32 key bytes, the signature opcode
    if (script.empty() || script[0] != 0x20 || script.back() != OP_NUMEQUAL) return std::nullopt;
    std::vector<std::span<const unsigned char>> keys;
    const unsigned char* pc = script.data();
    const unsigned char* const end = script.data() + script.size();
    // The tail after the keys is shorter than one step, so while 34 or more bytes remain they must
    // be another key. A 2-of-2 has 68 bytes of key steps plus OP_2 and OP_NUMEQUAL, 70 in all.
    while (static_cast<size_t>(end - pc) >= KEY_STEP) {
        if (pc[0] != 0x20) return std::nullopt;
        const unsigned char expected = keys.empty() ? OP_CHECKSIG : OP_CHECKSIGADD;
        if (pc[33] != expected) return std::nullopt;
        keys.emplace_back(pc + 1, 32);
        pc += KEY_STEP;
    }
    if (keys.empty() || keys.size() > static_cast<size_t>(MAX_PUBKEYS_PER_MULTI_A)) return std::nullopt;
    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!ReadScriptOpcode(pc, end, opcode, &data)) return std::nullopt;
    if (end - pc != 1 || *pc != OP_NUMEQUAL) return std::nullopt;
    const auto threshold = ReadScriptNumber(opcode, data, 1, static_cast<int>(keys.size()));
    if (!threshold) return std::nullopt;
    return std::make_pair(*threshold, std::move(keys));
}

CScript GetScriptForRawPubKey(const CPubKey& pubkey)
{
    CScript script;
    script << std::span<const unsigned char>{pubkey.data(), pubkey.size()} << OP_CHECKSIG;
    return script;
}

CScript GetScriptForMultisig(int required, const std::vector<CPubKey>& keys)
{
    CScript script;
    // The cast picks the number form of the operator: 1 to 16 become OP_1 to OP_16 and 17 becomes
    // 01 11, the encodings ReadScriptNumber accepts.
    script << static_cast<int64_t>(required);
    for (const CPubKey& key : keys) script << std::span<const unsigned char>{key.data(), key.size()};
    script << static_cast<int64_t>(keys.size()) << OP_CHECKMULTISIG;
    return script;
}
