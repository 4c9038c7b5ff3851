// Scripts: a script is a byte string held in a prevector of 36 inline bytes, so common output
// scripts need no heap allocation. Serialized as a CompactSize length and the bytes.
// Also the push operators and template tests on the encoded form, the witness of one input,
// the script identifier and the script builder used by descriptors and miniscript.
// Plain values: copy freely, share read-only; the member functions only read unless they append.
#ifndef ZELTAR_SCRIPT_SCRIPT_H
#define ZELTAR_SCRIPT_SCRIPT_H

#include <prevector.h>
#include <script/opcodes.h>
#include <script/scriptnum.h>
#include <serialize.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/** The witness program of the anchor output (version 1): the one copy every anchor test compares with. */
inline constexpr std::array<unsigned char, 2> ANCHOR_PROGRAM{0x4e, 0x73};

/** The storage of a script; most standard output scripts fit the 36 inline bytes. */
using CScriptBase = prevector<36, unsigned char>;

class CScript : public CScriptBase
{
public:
    CScript() = default;
    CScript(const_iterator pbegin, const_iterator pend) : CScriptBase(pbegin, pend) {}

    SERIALIZE_METHODS(CScript, obj) { READWRITE(AsBase<CScriptBase>(obj)); }

    /** Appends OP_0, OP_1NEGATE or OP_1..OP_16 where one fits, else a data push of the minimal number bytes. */
    CScript& operator<<(int64_t b);

    /** Appends one opcode byte; throws std::runtime_error for a value outside 0..255. */
    CScript& operator<<(opcodetype opcode);

    /** Appends a data push: the length prefix, then the bytes (a single byte stays data, never OP_1..OP_16). */
    CScript& operator<<(std::span<const unsigned char> b);

    /** Appends the shortest push prefix for n data bytes (n itself up to 75, else PUSHDATA1/2/4 and the length). */
    void AppendPushLength(size_t n);

    /** Reads the opcode at pc with its push data; on failure opcode is OP_INVALIDOPCODE (see ReadScriptOpcode). */
    bool GetOp(const_iterator& pc, opcodetype& opcodeRet, std::vector<unsigned char>& vchRet) const
    {
        return ReadScriptOpcode(pc, end(), opcodeRet, &vchRet);
    }
    bool GetOp(const_iterator& pc, opcodetype& opcodeRet) const
    {
        return ReadScriptOpcode(pc, end(), opcodeRet, nullptr);
    }

    /** OP_HASH160, a 20-byte push, OP_EQUAL: exactly these 23 bytes. */
    bool IsPayToScriptHash() const;
    /** OP_0 and a 32-byte push: exactly these 34 bytes. */
    bool IsPayToWitnessScriptHash() const;
    /** OP_1 and a 32-byte push: exactly these 34 bytes. */
    bool IsPayToTaproot() const;
    /** Exactly 51 02 4e 73. */
    bool IsPayToAnchor() const;
    /** Version 1 with the 2-byte program 4e 73. */
    static bool IsPayToAnchor(int version, const std::vector<unsigned char>& program);

    /**
     * A version opcode (OP_0, OP_1..OP_16) and one direct push filling the rest, 4 to 42 bytes in all.
     * Sets version and program only when true.
     */
    bool IsWitnessProgram(int& version, std::vector<unsigned char>& program) const;

    /** Every opcode from pc on reads and is at most OP_16 (OP_RESERVED counts as a push). */
    bool IsPushOnly(const_iterator pc) const;
    bool IsPushOnly() const { return IsPushOnly(begin()); }

    /** Every opcode reads, none is above OP_NOP10 and no push exceeds MAX_SCRIPT_ELEMENT_SIZE. */
    bool HasValidOps() const;

    /** Provably unspendable: starts with OP_RETURN or is longer than MAX_SCRIPT_SIZE. */
    bool IsUnspendable() const { return (!empty() && (*this)[0] == OP_RETURN) || size() > MAX_SCRIPT_SIZE; }

    /**
     * Legacy signature operations: 1 per OP_CHECKSIG(VERIFY); per OP_CHECKMULTISIG(VERIFY) the key
     * count of a directly preceding OP_1..OP_16 when accurate, else MAX_PUBKEYS_PER_MULTISIG.
     */
    unsigned int GetSigOpCount(bool fAccurate) const;

    /** Called on a scriptPubKey: for pay-to-script-hash, the accurate count of the redeem script scriptSig pushes last. */
    unsigned int GetSigOpCount(const CScript& scriptSig) const;
};

/** The witness of one input: a stack of byte strings, null when empty. */
struct CScriptWitness {
    std::vector<std::vector<unsigned char>> stack;

    bool IsNull() const { return stack.empty(); }
    void SetNull()
    {
        stack.clear();
        stack.shrink_to_fit();
    }
    /** "CScriptWitness(" then each element in lower-case hex, separated by ", ", then ")". */
    std::string ToString() const;
};

/** The 20-byte identifier of a script, RIPEMD-160 of its SHA-256: the key of stored redeem and witness scripts. */
class CScriptID : public uint160
{
public:
    CScriptID() = default;
    explicit CScriptID(const CScript& in);
    explicit CScriptID(const uint160& in) : uint160{in} {}
};

namespace internal {
/** Appends one builder piece by its kind: a script as raw bytes, an opcode, an integer push or a data push. */
template <typename T>
void AppendScriptPiece(CScript& script, const T& piece)
{
    if constexpr (std::is_same_v<T, CScript>) {
        script.insert(script.end(), piece.begin(), piece.end());
    } else if constexpr (std::is_same_v<T, opcodetype>) {
        script << piece;
    } else if constexpr (std::is_integral_v<T>) {
        static_assert(std::is_signed_v<T> || sizeof(T) < sizeof(int64_t), "the value must fit a script number");
        script << static_cast<int64_t>(piece);
    } else {
        script << std::span<const unsigned char>{piece};
    }
}
} // namespace internal

/**
 * Concatenates the pieces into one script. A temporary script given first becomes the result
 * itself (its heap block is reused); every other piece is appended in order.
 */
template <typename First, typename... Rest>
CScript BuildScriptFrom(First&& first, Rest&&... rest)
{
    CScript result;
    if constexpr (std::is_same_v<First, CScript>) {
        result = std::move(first);
    } else {
        internal::AppendScriptPiece(result, first);
    }
    (internal::AppendScriptPiece(result, rest), ...);
    return result;
}

#endif // ZELTAR_SCRIPT_SCRIPT_H
