/*
 * Encodes scripts into raw bytes and answers questions about them. The push operators append to
 * the byte string, while the template tests compare fixed positions without parsing. The scanning
 * methods walk opcode by opcode through GetOp, which moves pc past each opcode and its data, so
 * bytes inside a push are not taken for opcodes. What an unreadable push means depends on the
 * method: a failed check, an early end of the count, or a count of zero.
 */
#include <script/script.h>

#include <algorithm>
#include <crypto/hex_base.h>
#include <hash.h>

#include <stdexcept>

namespace {

/** The number of OP_1..OP_16; the caller makes sure opcode is one of them. */
int SmallNumberOf(opcodetype opcode)
{
    // OP_1 - 1 is 0x50, so OP_16 (0x60) gives 16.
    return static_cast<int>(opcode) - static_cast<int>(OP_1 - 1);
}

/** Bytes before the data of a push opcode: the opcode itself and its length field. */
size_t PushHeaderSize(opcodetype opcode)
{
    switch (opcode) {
    case OP_PUSHDATA1: return 2;
    case OP_PUSHDATA2: return 3;
    case OP_PUSHDATA4: return 5;
    default: return 1;
    }
}

} // namespace

CScript& CScript::operator<<(int64_t b)
{
    if (b == -1 || (b >= 1 && b <= 16)) {
        // The opcode is the number plus 0x50: -1 gives 0x4f (OP_1NEGATE), 5 gives 0x55 (OP_5).
        // Zero needs its own branch, since 0x50 is OP_RESERVED.
        push_back(static_cast<unsigned char>(b + (OP_1 - 1)));
    } else if (b == 0) {
        push_back(OP_0);
    } else {
        *this << std::span<const unsigned char>{CScriptNum::serialize(b)};
    }
    return *this;
}

CScript& CScript::operator<<(opcodetype opcode)
{
    if (opcode < 0 || opcode > 0xff) throw std::runtime_error("CScript::operator<<(): invalid opcode");
    push_back(static_cast<unsigned char>(opcode));
    return *this;
}

CScript& CScript::operator<<(std::span<const unsigned char> b)
{
    AppendPushLength(b.size());
    insert(end(), b.begin(), b.end());
    return *this;
}

void CScript::AppendPushLength(size_t n)
{
    // Below 0x4c one byte is both opcode and length. A length of 76 would read as OP_PUSHDATA1, so
    // it becomes 4c 4c. Wider lengths are little-endian: 520 (0x0208) becomes 4d 08 02.
    if (n < OP_PUSHDATA1) {
        push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xff) {
        const unsigned char prefix[]{OP_PUSHDATA1, static_cast<unsigned char>(n)};
        insert(end(), std::begin(prefix), std::end(prefix));
    } else if (n <= 0xffff) {
        const unsigned char prefix[]{OP_PUSHDATA2, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8)};
        insert(end(), std::begin(prefix), std::end(prefix));
    } else {
        const unsigned char prefix[]{OP_PUSHDATA4, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                     static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
        insert(end(), std::begin(prefix), std::end(prefix));
    }
}

bool CScript::IsPayToScriptHash() const
{
    // The size test comes first, so the indexed bytes exist; the other template tests rely on the
    // same order.
    return size() == 23 && (*this)[0] == OP_HASH160 && (*this)[1] == 0x14 && (*this)[22] == OP_EQUAL;
}

bool CScript::IsPayToWitnessScriptHash() const
{
    return size() == 34 && (*this)[0] == OP_0 && (*this)[1] == 0x20;
}

bool CScript::IsPayToTaproot() const
{
    return size() == 34 && (*this)[0] == OP_1 && (*this)[1] == 0x20;
}

bool CScript::IsPayToAnchor() const
{
    return size() == 4 && (*this)[0] == OP_1 && (*this)[1] == ANCHOR_PROGRAM.size() && (*this)[2] == ANCHOR_PROGRAM[0] &&
           (*this)[3] == ANCHOR_PROGRAM[1];
}

bool CScript::IsPayToAnchor(int version, const std::vector<unsigned char>& program)
{
    return version == 1 && std::equal(program.begin(), program.end(), ANCHOR_PROGRAM.begin(), ANCHOR_PROGRAM.end());
}

bool CScript::IsWitnessProgram(int& version, std::vector<unsigned char>& program) const
{
    if (size() < 4 || size() > 42) return false;
    const unsigned char first = (*this)[0];
    if (first != OP_0 && (first < OP_1 || first > OP_16)) return false;
    // The second byte must count exactly the bytes after it. With the size capped at 42 it is at
    // most 40, which also rules out the OP_PUSHDATA opcodes.
    if (static_cast<size_t>((*this)[1]) + 2 != size()) return false;
    version = first == OP_0 ? 0 : SmallNumberOf(static_cast<opcodetype>(first));
    program.assign(begin() + 2, end());
    return true;
}

bool CScript::IsPushOnly(const_iterator pc) const
{
    while (pc < end()) {
        opcodetype opcode;
        if (!GetOp(pc, opcode)) return false;
        // OP_RESERVED (0x50) counts as a push here: it is below OP_16 and fails only when executed.
        if (opcode > OP_16) return false;
    }
    return true;
}

bool CScript::HasValidOps() const
{
    const_iterator pc = begin();
    while (pc < end()) {
        // The distance from start to the advanced pc covers opcode, length field and data: a
        // 520-byte OP_PUSHDATA2 push spans 523, less a header of 3, and passes.
        const const_iterator start = pc;
        opcodetype opcode;
        if (!GetOp(pc, opcode) || opcode > MAX_OPCODE) return false;
        // Measure the push from the positions, so the data is never copied.
        if (opcode <= OP_PUSHDATA4 && static_cast<size_t>(pc - start) - PushHeaderSize(opcode) > MAX_SCRIPT_ELEMENT_SIZE) {
            return false;
        }
    }
    return true;
}

unsigned int CScript::GetSigOpCount(bool fAccurate) const
{
    unsigned int count = 0;
    const_iterator pc = begin();
    // Not a small number, so a multisig opcode that comes first is charged the full 20.
    opcodetype last_opcode = OP_INVALIDOPCODE;
    while (pc < end()) {
        opcodetype opcode;
        // An unreadable push ends the scan but keeps what was counted before it.
        if (!GetOp(pc, opcode)) break;
        if (opcode == OP_CHECKSIG || opcode == OP_CHECKSIGVERIFY) {
            ++count;
        } else if (opcode == OP_CHECKMULTISIG || opcode == OP_CHECKMULTISIGVERIFY) {
            // OP_2, three keys, OP_3, OP_CHECKMULTISIG counts 3 when accurate, else 20. A key
            // count pushed as data (01 03) is charged 20 either way.
            if (fAccurate && last_opcode >= OP_1 && last_opcode <= OP_16) {
                count += SmallNumberOf(last_opcode);
            } else {
                count += MAX_PUBKEYS_PER_MULTISIG;
            }
        }
        last_opcode = opcode;
    }
    return count;
}

unsigned int CScript::GetSigOpCount(const CScript& scriptSig) const
{
    if (!IsPayToScriptHash()) return GetSigOpCount(true);

    // The redeem script is the last push; any non-push opcode means the spend cannot be valid.
    const_iterator pc = scriptSig.begin();
    std::vector<unsigned char> data;
    while (pc < scriptSig.end()) {
        opcodetype opcode;
        // Each read stores into the same data, so the last one remains after the loop. Unlike the
        // other overload, an unreadable opcode discards the whole count.
        if (!scriptSig.GetOp(pc, opcode, data)) return 0;
        if (opcode > OP_16) return 0;
    }
    // An empty scriptSig leaves data empty, which gives an empty script and a count of 0.
    const CScript subscript(data.data(), data.data() + data.size());
    return subscript.GetSigOpCount(true);
}

std::string CScriptWitness::ToString() const
{
    std::string text = "CScriptWitness(";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i != 0) text += ", ";
        text += HexEncode(stack[i]);
    }
    return text + ")";
}

CScriptID::CScriptID(const CScript& in)
{
    // Hashes straight into the 20 bytes inherited from uint160, without a temporary.
    Hash160(std::span<unsigned char, CRIPEMD160::OUTPUT_SIZE>{data(), size()}, std::span<const unsigned char>{in.data(), in.size()});
}
