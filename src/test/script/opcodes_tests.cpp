/*
 * Tests the opcode helpers: the reader that splits a script into opcodes and pushed data, the set
 * of success opcodes, opcode names and the shortest-push rule. Most groups are tables of inputs
 * with expected results, placed around the values where behaviour changes. Read wraps the reader
 * so that its return value, both outputs and the bytes consumed can be compared together.
 */
#include <script/opcodes.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct ReadResult {
    bool ok;
    opcodetype opcode;
    Bytes data;
    size_t position; // bytes consumed
};

// The data starts as 0xee rather than empty, so a reader that forgets to clear its output is
// noticed. The reader moves pc itself, and the distance from the start gives the position; an
// empty script gives 0.
ReadResult Read(const Bytes& script, Bytes initial_data = {0xee})
{
    const unsigned char* pc = script.data();
    ReadResult r{false, OP_0, std::move(initial_data), 0};
    r.ok = ReadScriptOpcode(pc, script.data() + script.size(), r.opcode, &r.data);
    r.position = static_cast<size_t>(pc - script.data());
    return r;
}

TEST(ReadScriptOpcode, FailuresReportInvalidOpcodeAndStopAfterWhatWasRead)
{
    // The position shows how far the reader got: past the opcode, and past the length if that was
    // complete. In {0x4d, 0x00, 0x01, 0xaa} the little-endian length is 256, so it stops at 3 with
    // the data missing.
    const struct {
        Bytes script;
        size_t position;
    } cases[] = {
        {{}, 0},
        {{0x4c}, 1},                                 // PUSHDATA1 without its length byte
        {{0x4d, 0x01}, 1},                           // one of two length bytes
        {{0x4e, 0x01, 0x00, 0x00}, 1},               // three of four length bytes
        {{0x02, 0xaa}, 1},                           // one of two data bytes
        {{0x4c, 0x02, 0xaa}, 2},                     // after opcode and length
        {{0x4d, 0x00, 0x01, 0xaa}, 3},
        {{0x4e, 0xff, 0xff, 0xff, 0xff, 1, 2, 3}, 5}, // huge length must not wrap past the end
    };
    for (const auto& c : cases) {
        const ReadResult r = Read(c.script);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.opcode, OP_INVALIDOPCODE);
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(r.position, c.position) << ::testing::PrintToString(c.script);
    }
}

TEST(ReadScriptOpcode, ReadsEachPushKindAndPlainOpcodes)
{
    const Bytes data75(75, 0x11);
    // 0x4b is the largest direct push: the opcode is itself the length, 75, and 75 data bytes
    // follow.
    Bytes direct(76, 0x11);
    direct[0] = 0x4b;
    const struct {
        Bytes script;
        opcodetype opcode;
        Bytes data;
    } cases[] = {
        {{0x00}, OP_0, {}},
        {{0x01, 0x05}, static_cast<opcodetype>(1), {0x05}},
        {direct, static_cast<opcodetype>(0x4b), data75},
        {{0x4c, 0x00}, OP_PUSHDATA1, {}},
        {{0x4c, 0x02, 0xab, 0xcd}, OP_PUSHDATA1, {0xab, 0xcd}},
        {{0x4d, 0x01, 0x00, 0xab}, OP_PUSHDATA2, {0xab}},
        {{0x4e, 0x02, 0x00, 0x00, 0x00, 0xab, 0xcd}, OP_PUSHDATA4, {0xab, 0xcd}},
        {{0x4f}, OP_1NEGATE, {}},
        {{0xac}, OP_CHECKSIG, {}},
        {{0xff}, OP_INVALIDOPCODE, {}},
    };
    for (const auto& c : cases) {
        Bytes script = c.script;
        script.push_back(0x61); // a following opcode must stay unread
        // Success must be read from ok, not from the opcode: a plain 0xff byte is read
        // successfully as OP_INVALIDOPCODE, the value that failures also report.
        const ReadResult r = Read(script);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.opcode, c.opcode);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(r.position, c.script.size());
    }
    // Without a data output the reader still skips the push.
    const Bytes script{0x02, 0xab, 0xcd, 0x61};
    const unsigned char* pc = script.data();
    opcodetype opcode;
    ASSERT_TRUE(ReadScriptOpcode(pc, script.data() + script.size(), opcode, nullptr));
    EXPECT_EQ(pc, script.data() + 3);
}

TEST(IsSuccessOpcode, MatchesTheReservedSetOverAllBytes)
{
    // The gaps between the ranges matter as much as the ranges: 0x82 is OP_SIZE and 0xba is
    // OP_CHECKSIGADD, both with a meaning of their own. Comparing all 256 values finds missing and
    // surplus entries alike.
    std::set<int> expected{0x50, 0x62};
    for (int op = 0x7e; op <= 0x81; ++op) expected.insert(op);
    for (int op = 0x83; op <= 0x86; ++op) expected.insert(op);
    for (int op = 0x89; op <= 0x8a; ++op) expected.insert(op);
    for (int op = 0x8d; op <= 0x8e; ++op) expected.insert(op);
    for (int op = 0x95; op <= 0x99; ++op) expected.insert(op);
    for (int op = 0xbb; op <= 0xfe; ++op) expected.insert(op);
    for (int op = 0; op <= 0xff; ++op) {
        EXPECT_EQ(IsSuccessOpcode(static_cast<opcodetype>(op)), expected.count(op) == 1) << op;
    }
}

TEST(GetOpName, NumbersPushesAndUnassignedValues)
{
    // Direct pushes have no name of their own, while 0x4f and 0x51 to 0x60 print as numbers. The
    // field is an int so that it can hold 0x100, one past a byte.
    const struct {
        int opcode;
        const char* name;
    } cases[] = {
        {0x00, "0"}, {0x01, "OP_UNKNOWN"}, {0x05, "OP_UNKNOWN"}, {0x4b, "OP_UNKNOWN"},
        {0x4c, "OP_PUSHDATA1"}, {0x4d, "OP_PUSHDATA2"}, {0x4e, "OP_PUSHDATA4"}, {0x4f, "-1"},
        {0x50, "OP_RESERVED"}, {0x51, "1"}, {0x5a, "10"}, {0x60, "16"}, {0x61, "OP_NOP"},
        {0x6a, "OP_RETURN"}, {0x82, "OP_SIZE"}, {0xa9, "OP_HASH160"}, {0xae, "OP_CHECKMULTISIG"},
        {0xb1, "OP_CHECKLOCKTIMEVERIFY"}, {0xb2, "OP_CHECKSEQUENCEVERIFY"}, {0xb9, "OP_NOP10"},
        {0xba, "OP_CHECKSIGADD"}, {0xbb, "OP_UNKNOWN"}, {0xfe, "OP_UNKNOWN"},
        {0xff, "OP_INVALIDOPCODE"}, {0x100, "OP_UNKNOWN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetOpName(static_cast<opcodetype>(c.opcode)), c.name) << c.opcode;
    }
    // Every named opcode keeps the OP_ prefix and differs from its neighbours.
    std::set<std::string> names;
    for (int op = 0x61; op <= 0xba; ++op) {
        const std::string name = GetOpName(static_cast<opcodetype>(op));
        EXPECT_EQ(name.rfind("OP_", 0), 0U) << op;
        // insert fails on a repeated name, so two values falling back to OP_UNKNOWN would be
        // caught too.
        EXPECT_TRUE(names.insert(name).second) << name;
    }
}

TEST(CheckMinimalPush, RequiresTheShortestPush)
{
    const auto sized = [](size_t n) { return Bytes(n, 0x42); };
    // A single byte from 1 to 16, or 0x81 for -1, has its own opcode, so pushing it is not
    // minimal. 0x00 and 0x80 have none, as OP_0 pushes empty data. By length, the direct push ends
    // at 75, OP_PUSHDATA1 at 255 and OP_PUSHDATA2 at 65535.
    const struct {
        Bytes data;
        opcodetype opcode;
        bool minimal;
    } cases[] = {
        {{}, OP_0, true},
        {{}, static_cast<opcodetype>(1), false},
        {{}, OP_PUSHDATA1, false},
        {{0x05}, static_cast<opcodetype>(1), false}, // needs OP_5
        {{0x10}, static_cast<opcodetype>(1), false}, // needs OP_16
        {{0x11}, static_cast<opcodetype>(1), true},
        {{0x81}, static_cast<opcodetype>(1), false}, // needs OP_1NEGATE
        {{0x00}, static_cast<opcodetype>(1), true},
        {{0x80}, static_cast<opcodetype>(1), true},
        {{0x42}, OP_PUSHDATA1, false},
        {sized(75), static_cast<opcodetype>(75), true},
        {sized(75), OP_PUSHDATA1, false},
        {sized(76), OP_PUSHDATA1, true},
        {sized(76), OP_PUSHDATA2, false},
        {sized(255), OP_PUSHDATA1, true},
        {sized(256), OP_PUSHDATA1, false},
        {sized(256), OP_PUSHDATA2, true},
        {sized(65535), OP_PUSHDATA2, true},
        {sized(65535), OP_PUSHDATA4, false},
        {sized(65536), OP_PUSHDATA4, true},
        {sized(65536), OP_PUSHDATA2, true}, // beyond every limit: not judged
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckMinimalPush(c.data, c.opcode), c.minimal) << c.data.size() << " bytes, opcode " << c.opcode;
    }
}

TEST(CheckMinimalPushDeathTest, NonPushOpcodeStops)
{
    // OP_1NEGATE is 0x4f, the first value past OP_PUSHDATA4, so it tests the upper edge of the
    // precondition. The check ends the process, which EXPECT_DEATH runs as a child while matching
    // the printed condition.
    EXPECT_DEATH(CheckMinimalPush({}, OP_1NEGATE), "0 <= opcode && opcode <= OP_PUSHDATA4");
    EXPECT_DEATH(CheckMinimalPush({}, OP_CHECKSIG), "0 <= opcode && opcode <= OP_PUSHDATA4");
}

} // namespace
