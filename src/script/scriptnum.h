// Script numbers: the 64-bit integer behind every arithmetic, comparison, counting and lock-time
// opcode, its minimal little-endian sign-magnitude encoding, and the truth rule for stack elements.
// Used by the evaluator, script verification and the script builders. Plain values; no shared state.
// The encodings are consensus rules: changing one byte of them changes which blocks are valid.
#ifndef ZELTAR_SCRIPT_SCRIPTNUM_H
#define ZELTAR_SCRIPT_SCRIPTNUM_H

#include <util/check.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

/** A stack element that cannot be read as a script number ("script number overflow", "non-minimally encoded script number"). */
class scriptnum_error : public std::runtime_error
{
public:
    explicit scriptnum_error(const std::string& what) : std::runtime_error{what} {}
};

class CScriptNum
{
public:
    /** Operand limit of arithmetic, comparison and counting opcodes; the two lock-time opcodes pass 5. */
    static constexpr size_t nDefaultMaxNumSize = 4;

    explicit CScriptNum(const int64_t& n) : m_value{n} {}

    /**
     * Reads a stack element. Throws scriptnum_error when it is longer than nMaxNumSize (checked
     * first) or, with fRequireMinimal, when it is not the shortest encoding. nMaxNumSize is at most 8.
     */
    explicit CScriptNum(const std::vector<unsigned char>& vch, bool fRequireMinimal, size_t nMaxNumSize = nDefaultMaxNumSize)
    {
        Assert(nMaxNumSize <= 8);
        if (vch.size() > nMaxNumSize) throw scriptnum_error{"script number overflow"};
        // A last byte holding only the sign bit is padding, unless the byte before needs its top bit as magnitude.
        if (fRequireMinimal && !vch.empty() && (vch.back() & 0x7f) == 0 &&
            (vch.size() == 1 || (vch[vch.size() - 2] & 0x80) == 0)) {
            throw scriptnum_error{"non-minimally encoded script number"};
        }
        m_value = Decode(vch);
    }

    bool operator==(const int64_t& rhs) const { return m_value == rhs; }
    bool operator!=(const int64_t& rhs) const { return m_value != rhs; }
    bool operator<=(const int64_t& rhs) const { return m_value <= rhs; }
    bool operator<(const int64_t& rhs) const { return m_value < rhs; }
    bool operator>=(const int64_t& rhs) const { return m_value >= rhs; }
    bool operator>(const int64_t& rhs) const { return m_value > rhs; }

    bool operator==(const CScriptNum& rhs) const { return m_value == rhs.m_value; }
    bool operator!=(const CScriptNum& rhs) const { return m_value != rhs.m_value; }
    bool operator<=(const CScriptNum& rhs) const { return m_value <= rhs.m_value; }
    bool operator<(const CScriptNum& rhs) const { return m_value < rhs.m_value; }
    bool operator>=(const CScriptNum& rhs) const { return m_value >= rhs.m_value; }
    bool operator>(const CScriptNum& rhs) const { return m_value > rhs.m_value; }

    // Operands are at most 5 bytes, so these never leave the 64-bit range.
    CScriptNum operator+(const int64_t& rhs) const { return CScriptNum{m_value + rhs}; }
    CScriptNum operator-(const int64_t& rhs) const { return CScriptNum{m_value - rhs}; }
    CScriptNum operator+(const CScriptNum& rhs) const { return operator+(rhs.m_value); }
    CScriptNum operator-(const CScriptNum& rhs) const { return operator-(rhs.m_value); }

    CScriptNum& operator+=(const CScriptNum& rhs) { return operator+=(rhs.m_value); }
    CScriptNum& operator-=(const CScriptNum& rhs) { return operator-=(rhs.m_value); }

    CScriptNum operator-() const
    {
        Assert(m_value != std::numeric_limits<int64_t>::min());
        return CScriptNum{-m_value};
    }

    CScriptNum& operator=(const int64_t& rhs)
    {
        m_value = rhs;
        return *this;
    }

    CScriptNum& operator+=(const int64_t& rhs)
    {
        Assert(rhs == 0 || (rhs > 0 && m_value <= std::numeric_limits<int64_t>::max() - rhs) || (rhs < 0 && m_value >= std::numeric_limits<int64_t>::min() - rhs));
        m_value += rhs;
        return *this;
    }

    CScriptNum& operator-=(const int64_t& rhs)
    {
        Assert(rhs == 0 || (rhs > 0 && m_value >= std::numeric_limits<int64_t>::min() + rhs) || (rhs < 0 && m_value <= std::numeric_limits<int64_t>::max() + rhs));
        m_value -= rhs;
        return *this;
    }

    /** The value clamped to the 32-bit range (never clamps for operands of up to 4 bytes). */
    int getint() const
    {
        if (m_value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        if (m_value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        return static_cast<int>(m_value);
    }

    int64_t GetInt64() const { return m_value; }

    std::vector<unsigned char> getvch() const { return serialize(m_value); }

    /** Minimal encoding: empty for 0, else the magnitude little-endian with the sign in the top bit of the last byte. */
    static std::vector<unsigned char> serialize(const int64_t& value);

private:
    static int64_t Decode(const std::vector<unsigned char>& vch)
    {
        if (vch.empty()) return 0;
        uint64_t magnitude = 0;
        for (size_t i = 0; i < vch.size(); ++i) magnitude |= uint64_t{vch[i]} << (8 * i);
        const uint64_t sign_bit = uint64_t{0x80} << (8 * (vch.size() - 1));
        if (magnitude & sign_bit) return -static_cast<int64_t>(magnitude & ~sign_bit);
        return static_cast<int64_t>(magnitude);
    }

    int64_t m_value;
};

/** Truth of a stack element: false when all bytes are zero, or all but a last 0x80 (negative zero). */
bool CastToBool(const std::vector<unsigned char>& vch);

#endif // ZELTAR_SCRIPT_SCRIPTNUM_H
