/*
 * Decodes a script one opcode at a time and answers questions about single opcodes: the printed
 * name, membership in tapscript's success set, and whether a push used the shortest form. A scan
 * calls ReadScriptOpcode repeatedly with the same pc and can pass a push's opcode and data on to
 * CheckMinimalPush. Both lookup tables are built at compile time, and the functions keep no state.
 */
#include <script/opcodes.h>

#include <util/check.h>

#include <array>
#include <cstddef>

namespace {

// Names of the opcodes from OP_NOP (0x61) to OP_CHECKSIGADD (0xba), in byte order.
constexpr auto NAMED_OPCODES = std::to_array<const char*>({
    "OP_NOP", "OP_VER", "OP_IF", "OP_NOTIF", "OP_VERIF", "OP_VERNOTIF", "OP_ELSE", "OP_ENDIF",
    "OP_VERIFY", "OP_RETURN", "OP_TOALTSTACK", "OP_FROMALTSTACK", "OP_2DROP", "OP_2DUP", "OP_3DUP",
    "OP_2OVER", "OP_2ROT", "OP_2SWAP", "OP_IFDUP", "OP_DEPTH", "OP_DROP", "OP_DUP", "OP_NIP",
    "OP_OVER", "OP_PICK", "OP_ROLL", "OP_ROT", "OP_SWAP", "OP_TUCK", "OP_CAT", "OP_SUBSTR",
    "OP_LEFT", "OP_RIGHT", "OP_SIZE", "OP_INVERT", "OP_AND", "OP_OR", "OP_XOR", "OP_EQUAL",
    "OP_EQUALVERIFY", "OP_RESERVED1", "OP_RESERVED2", "OP_1ADD", "OP_1SUB", "OP_2MUL", "OP_2DIV",
    "OP_NEGATE", "OP_ABS", "OP_NOT", "OP_0NOTEQUAL", "OP_ADD", "OP_SUB", "OP_MUL", "OP_DIV",
    "OP_MOD", "OP_LSHIFT", "OP_RSHIFT", "OP_BOOLAND", "OP_BOOLOR", "OP_NUMEQUAL",
    "OP_NUMEQUALVERIFY", "OP_NUMNOTEQUAL", "OP_LESSTHAN", "OP_GREATERTHAN", "OP_LESSTHANOREQUAL",
    "OP_GREATERTHANOREQUAL", "OP_MIN", "OP_MAX", "OP_WITHIN", "OP_RIPEMD160", "OP_SHA1",
    "OP_SHA256", "OP_HASH160", "OP_HASH256", "OP_CODESEPARATOR", "OP_CHECKSIG",
    "OP_CHECKSIGVERIFY", "OP_CHECKMULTISIG", "OP_CHECKMULTISIGVERIFY", "OP_NOP1",
    "OP_CHECKLOCKTIMEVERIFY", "OP_CHECKSEQUENCEVERIFY", "OP_NOP4", "OP_NOP5", "OP_NOP6", "OP_NOP7",
    "OP_NOP8", "OP_NOP9", "OP_NOP10", "OP_CHECKSIGADD",
});
// A missing or doubled name would shift all names after it; 0xba - 0x61 + 1 = 90 entries are
// required.
static_assert(NAMED_OPCODES.size() == OP_CHECKSIGADD - OP_NOP + 1);

// Tapscript's success opcodes: a fixed consensus set, looked up per opcode while a leaf is scanned.
constexpr std::array<bool, 256> SUCCESS_OPCODES = [] {
    std::array<bool, 256> set{};
    auto mark = [&](int first, int last) {
        for (int op = first; op <= last; ++op) set[op] = true;
    };
    mark(0x50, 0x50);
    mark(0x62, 0x62);
    mark(0x7e, 0x81);
    mark(0x83, 0x86);
    mark(0x89, 0x8a);
    mark(0x8d, 0x8e);
    mark(0x95, 0x99);
    // Stops at 0xfe: 0xff is OP_INVALIDOPCODE and not a success opcode.
    mark(0xbb, 0xfe);
    return set;
}();

uint32_t ReadLittleEndian(const unsigned char* p, size_t width)
{
    uint32_t value = 0;
    // The caller must have checked that width bytes remain. The bytes 0x2c 0x01 give 0x012c = 300.
    // Widening before the shift keeps a shift by 24 out of int's sign bit.
    for (size_t i = 0; i < width; ++i) value |= uint32_t{p[i]} << (8 * i);
    return value;
}

} // namespace

std::string GetOpName(opcodetype opcode)
{
    if (opcode == OP_0) return "0";
    if (opcode == OP_1NEGATE) return "-1";
    // OP_1 is 0x51, so OP_16 (0x60) gives 0x60 - 0x50 = 16.
    if (opcode >= OP_1 && opcode <= OP_16) return std::to_string(opcode - (OP_1 - 1));
    switch (opcode) {
    case OP_PUSHDATA1: return "OP_PUSHDATA1";
    case OP_PUSHDATA2: return "OP_PUSHDATA2";
    case OP_PUSHDATA4: return "OP_PUSHDATA4";
    case OP_RESERVED: return "OP_RESERVED";
    case OP_INVALIDOPCODE: return "OP_INVALIDOPCODE";
    default: break;
    }
    if (opcode >= OP_NOP && opcode <= OP_CHECKSIGADD) return NAMED_OPCODES[opcode - OP_NOP];
    // Direct pushes of 1 to 75 bytes end up here too, as they have no name of their own.
    return "OP_UNKNOWN";
}

bool ReadScriptOpcode(const unsigned char*& pc, const unsigned char* end, opcodetype& opcode, std::vector<unsigned char>* data)
{
    // Set first, so each failure below reports an invalid opcode and empty data. pc is not
    // rewound: a truncated push leaves it behind the opcode or the length bytes.
    opcode = OP_INVALIDOPCODE;
    if (data) data->clear();
    if (end - pc <= 0) return false;

    const unsigned int op = *pc++;
    // Opcodes above OP_PUSHDATA4, OP_1 to OP_16 included, have no bytes following them, so data
    // stays empty.
    if (op > OP_PUSHDATA4) {
        opcode = static_cast<opcodetype>(op);
        return true;
    }

    // Compared as unsigned sizes: a 4-byte length near 2^32 must not wrap a pointer past end.
    uint32_t push_size = op;
    // Smaller opcodes are their own length: 0x14 pushes 20 bytes, OP_0 none.
    if (op >= OP_PUSHDATA1) {
        const size_t width = op == OP_PUSHDATA1 ? 1 : op == OP_PUSHDATA2 ? 2 : 4;
        if (static_cast<size_t>(end - pc) < width) return false;
        push_size = ReadLittleEndian(pc, width);
        pc += width;
    }
    if (static_cast<size_t>(end - pc) < push_size) return false;
    if (data) data->assign(pc, pc + push_size);
    pc += push_size;
    opcode = static_cast<opcodetype>(op);
    return true;
}

bool IsSuccessOpcode(opcodetype opcode)
{
    // The range test must come before the lookup, which has just 256 entries.
    return opcode >= 0 && opcode <= 0xff && SUCCESS_OPCODES[opcode];
}

bool CheckMinimalPush(const std::vector<unsigned char>& data, opcodetype opcode)
{
    // data must be what this opcode pushed; an opcode that is not a push breaks the precondition
    // and aborts.
    Assert(0 <= opcode && opcode <= OP_PUSHDATA4);
    const size_t size = data.size();
    if (size == 0) return opcode == OP_0;
    // Values the number opcodes can push in one byte must use them.
    if (size == 1 && data[0] >= 1 && data[0] <= 16) return false;
    // 0x81 is -1 as a script number, which OP_1NEGATE pushes. A single 0x00 goes on to the length
    // test, because OP_0 pushes an empty element instead.
    if (size == 1 && data[0] == 0x81) return false;
    if (size <= 75) return static_cast<size_t>(opcode) == size;
    if (size <= 255) return opcode == OP_PUSHDATA1;
    if (size <= 65535) return opcode == OP_PUSHDATA2;
    // Only OP_PUSHDATA4 can carry more than 65535 bytes, so nothing is left to compare.
    return true;
}
