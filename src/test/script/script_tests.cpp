/*
 * Pins scripts at the level of bytes: reading opcodes, recognising output templates, counting
 * signature operations, appending values and joining pieces. Scripts to be read are mostly given
 * as raw bytes, and scripts that are built are turned back into bytes, so reader and writer are
 * each held to literal encodings and not just to each other. Many cases sit on either side of a
 * limit or one byte away from a valid shape. The tests share helpers but no state.
 */
#include <script/script.h>
#include <test/script/script_test_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the bytes as the script itself. Streaming the vector into a script with << would instead
// append it as one data push with a length prefix.
CScript ScriptOf(const Bytes& bytes) { return CScript(bytes.data(), bytes.data() + bytes.size()); }
Bytes BytesOf(const CScript& script) { return Bytes(script.begin(), script.end()); }
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(CScriptGetOp, FailsWithoutReadingPastTheEnd)
{
    // The position is where the reader stops: after the opcode if the length field is cut short,
    // or after the length field if the data is. The last case reads its four length bytes and
    // stops at 5, with 3 bytes left of the 0xffffffff claimed.
    const struct {
        Bytes script;
        size_t position;
    } cases[] = {
        {{0x4c}, 1},
        {{0x4d, 0x01}, 1},
        {{0x02, 0xaa}, 1},
        {{0x4e, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02, 0x03}, 5},
    };
    for (const auto& c : cases) {
        const CScript script = ScriptOf(c.script);
        CScript::const_iterator pc = script.begin();
        // Both outputs start with values a failed read must replace, so leaving them untouched
        // would show.
        opcodetype opcode = OP_0;
        Bytes data{0x99};
        EXPECT_FALSE(script.GetOp(pc, opcode, data));
        EXPECT_EQ(opcode, OP_INVALIDOPCODE);
        EXPECT_TRUE(data.empty());
        EXPECT_EQ(pc - script.begin(), static_cast<std::ptrdiff_t>(c.position));
        EXPECT_FALSE(script.IsPushOnly());
        EXPECT_FALSE(script.HasValidOps());
    }
}

TEST(CScriptGetOp, WalksPushesAndOpcodesInOrder)
{
    // The nine bytes split as 00, 02 ab cd, 4c 01 ef, 76 and 51. OP_1 puts a number on the stack
    // when run, but carries no data in the script, so its data is empty.
    const CScript script = ScriptOf({0x00, 0x02, 0xab, 0xcd, 0x4c, 0x01, 0xef, 0x76, 0x51});
    const std::pair<opcodetype, Bytes> expected[] = {
        {OP_0, {}}, {static_cast<opcodetype>(2), {0xab, 0xcd}}, {OP_PUSHDATA1, {0xef}}, {OP_DUP, {}}, {OP_1, {}}};
    CScript::const_iterator pc = script.begin();
    for (const auto& [opcode, data] : expected) {
        opcodetype read;
        Bytes read_data;
        ASSERT_TRUE(script.GetOp(pc, read, read_data));
        EXPECT_EQ(read, opcode);
        EXPECT_EQ(read_data, data);
    }
    EXPECT_EQ(pc, script.end());
    opcodetype read;
    EXPECT_FALSE(script.GetOp(pc, read));
}

TEST(CScript, PushOnlyAndValidOps)
{
    EXPECT_TRUE(CScript().IsPushOnly());
    EXPECT_TRUE(CScript().HasValidOps());
    // The push test is by range: everything up to OP_16 (0x60) counts, which takes in the reserved
    // opcode 0x50. 0x61 is the first that does not.
    EXPECT_TRUE(ScriptOf({0x50}).IsPushOnly());
    EXPECT_TRUE(ScriptOf({0x00, 0x4f, 0x51, 0x60, 0x01, 0x07}).IsPushOnly());
    EXPECT_FALSE(ScriptOf({0x51, 0x61}).IsPushOnly());
    // The walk may start part-way, past a non-push prefix.
    const CScript mixed = ScriptOf({0x76, 0x51});
    EXPECT_TRUE(mixed.IsPushOnly(mixed.begin() + 1));

    // Validity here means an opcode no higher than 0xb9 and no oversized push, so reserved opcodes
    // such as 0x50 and 0x62 pass, while 0xba fails.
    EXPECT_TRUE(ScriptOf({0xb9, 0xac, 0x50, 0x62}).HasValidOps());
    EXPECT_FALSE(ScriptOf({0xba}).HasValidOps());
    EXPECT_FALSE(ScriptOf({0xff}).HasValidOps());
    for (size_t size : {size_t{520}, size_t{521}}) {
        CScript pushed;
        pushed << Bytes(size, 0x01);
        EXPECT_EQ(pushed.HasValidOps(), size <= MAX_SCRIPT_ELEMENT_SIZE) << size;
    }
    // The length is little-endian: 0x08 + 0x02 * 256 = 520, exactly the limit. The size rule
    // applies to the data, not to the form of the push.
    CScript big_pushdata4 = ScriptOf({0x4e, 0x08, 0x02, 0x00, 0x00}); // a 520-byte push written long-hand
    big_pushdata4.insert(big_pushdata4.end(), 520, 0x00);
    EXPECT_TRUE(big_pushdata4.HasValidOps());
}

TEST(CScript, OutputTemplatesByExactShape)
{
    // Each script is put to all four predicates, so a template that also answered to another's
    // shape would fail. The near misses add a byte, change the last opcode or version, or write
    // the same 20-byte push with PUSHDATA1, which pushes equal data but is not the template.
    const Bytes h20(20, 0x11), h32(32, 0x22);
    const struct {
        Bytes script;
        bool p2sh, p2wsh, p2tr, anchor;
    } cases[] = {
        {Concat({{0xa9, 0x14}, h20, {0x87}}), true, false, false, false},
        {Concat({{0xa9, 0x14}, h20, {0x87, 0x00}}), false, false, false, false},
        {Concat({{0xa9, 0x14}, h20, {0x88}}), false, false, false, false},
        {Concat({{0xa9, 0x4c, 0x14}, h20, {0x87}}), false, false, false, false},
        {Concat({{0x00, 0x20}, h32}), false, true, false, false},
        {Concat({{0x00, 0x20}, h32, {0x00}}), false, false, false, false},
        {Concat({{0x51, 0x20}, h32}), false, false, true, false},
        {Concat({{0x52, 0x20}, h32}), false, false, false, false},
        {{0x51, 0x02, 0x4e, 0x73}, false, false, false, true},
        {{0x51, 0x02, 0x4e, 0x74}, false, false, false, false},
        {{0x52, 0x02, 0x4e, 0x73}, false, false, false, false},
        {{}, false, false, false, false},
    };
    for (const auto& c : cases) {
        const CScript script = ScriptOf(c.script);
        EXPECT_EQ(script.IsPayToScriptHash(), c.p2sh) << ::testing::PrintToString(c.script);
        EXPECT_EQ(script.IsPayToWitnessScriptHash(), c.p2wsh) << ::testing::PrintToString(c.script);
        EXPECT_EQ(script.IsPayToTaproot(), c.p2tr) << ::testing::PrintToString(c.script);
        EXPECT_EQ(script.IsPayToAnchor(), c.anchor) << ::testing::PrintToString(c.script);
    }
    // This overload takes the version and program already split, so the version is the plain
    // number 1 and not the opcode 0x51.
    EXPECT_TRUE(CScript::IsPayToAnchor(1, {0x4e, 0x73}));
    EXPECT_FALSE(CScript::IsPayToAnchor(0, {0x4e, 0x73}));
    EXPECT_FALSE(CScript::IsPayToAnchor(1, {0x4e, 0x73, 0x00}));
    EXPECT_FALSE(CScript::IsPayToAnchor(1, {0x4e}));
}

TEST(CScript, AnchorProgramIsTheTwoBytesNs)
{
    EXPECT_EQ(std::vector<unsigned char>(ANCHOR_PROGRAM.begin(), ANCHOR_PROGRAM.end()), (std::vector<unsigned char>{0x4e, 0x73}));
    const std::vector<unsigned char> anchor{0x51, 0x02, 0x4e, 0x73};
    EXPECT_TRUE(CScript(anchor.data(), anchor.data() + anchor.size()).IsPayToAnchor());
}

TEST(CScript, WitnessProgramVersionAndLength)
{
    // A program is a version opcode and one direct push of 2 to 40 bytes, so the whole script is 4
    // to 42 bytes. Version 16 is 0x60 - 0x50. 0x50 and 0x4f lie between OP_0 and OP_1 and are no
    // versions.
    const struct {
        Bytes script;
        bool is_program;
        int version;
    } cases[] = {
        {{0x00, 0x02, 0xab, 0xcd}, true, 0},
        {Concat({{0x60, 0x28}, Bytes(40, 0x33)}), true, 16},
        {Concat({{0x51, 0x20}, Bytes(32, 0x44)}), true, 1},
        {{0x50, 0x02, 0xab, 0xcd}, false, 0},
        {{0x4f, 0x02, 0xab, 0xcd}, false, 0},
        {{0x00, 0x01, 0xab}, false, 0},                // 3 bytes
        {Concat({{0x00, 0x29}, Bytes(41, 0x55)}), false, 0}, // 43 bytes
        {{0x00, 0x03, 0xab, 0xcd}, false, 0},           // length byte is not size - 2
        {{0x00, 0x4c, 0x02, 0xab, 0xcd}, false, 0},     // PUSHDATA1 is not a program push
    };
    for (const auto& c : cases) {
        // Values no case produces, to show that a failed match writes to neither output.
        int version = -7;
        Bytes program{0xee};
        EXPECT_EQ(ScriptOf(c.script).IsWitnessProgram(version, program), c.is_program) << ::testing::PrintToString(c.script);
        if (c.is_program) {
            EXPECT_EQ(version, c.version);
            EXPECT_EQ(program, Bytes(c.script.begin() + 2, c.script.end()));
        } else {
            EXPECT_EQ(version, -7);
            EXPECT_EQ(program, Bytes{0xee});
        }
    }
}

TEST(CScript, LegacySigOpCount)
{
    const CScript multisig = TwoOfThree();
    // The accurate count takes the key count from the number opcode just before OP_CHECKMULTISIG,
    // here OP_3. The other mode charges the maximum of 20, as does the accurate one when no such
    // opcode comes first.
    EXPECT_EQ(multisig.GetSigOpCount(true), 3U);
    EXPECT_EQ(multisig.GetSigOpCount(false), 20U);
    EXPECT_EQ(ScriptOf({OP_CHECKMULTISIG}).GetSigOpCount(true), 20U);
    EXPECT_EQ(ScriptOf({OP_CHECKMULTISIG}).GetSigOpCount(false), 20U);
    // A key count pushed as data is not a small-number opcode.
    EXPECT_EQ(ScriptOf({0x01, 0x03, OP_CHECKMULTISIGVERIFY}).GetSigOpCount(true), 20U);
    // 16 for the multisig, plus 1 for each of the two single checks.
    EXPECT_EQ(ScriptOf({OP_16, OP_CHECKMULTISIGVERIFY, OP_CHECKSIG, OP_CHECKSIGVERIFY}).GetSigOpCount(true), 18U);
    EXPECT_EQ(ScriptOf({OP_CHECKSIGADD, OP_CHECKSIGADD}).GetSigOpCount(true), 0U);
    // Counting stops at the first unreadable opcode.
    EXPECT_EQ(ScriptOf({OP_CHECKSIG, 0x02, OP_CHECKSIG}).GetSigOpCount(true), 1U);
}

TEST(CScript, PayToScriptHashSigOpCount)
{
    const CScript redeem = TwoOfThree();
    const CScript p2sh = ScriptOf(Concat({{OP_HASH160, 0x14}, Bytes(20, 0x01), {OP_EQUAL}}));

    CScript spends_redeem;
    // Only the last push is taken as the redeem script; the pushes before it are not counted. The
    // hash in p2sh is filler that does not match this script, so the count does not depend on the
    // hash.
    spends_redeem << OP_0 << Bytes(72, 0x30) << Bytes(redeem.begin(), redeem.end());
    EXPECT_EQ(p2sh.GetSigOpCount(spends_redeem), 3U);

    // One non-push opcode anywhere in the scriptSig makes the count 0, even though the redeem
    // script is still the last push. An empty or unreadable scriptSig also gives 0.
    CScript with_nop = spends_redeem;
    with_nop.insert(with_nop.begin(), OP_NOP);
    EXPECT_EQ(p2sh.GetSigOpCount(with_nop), 0U);
    EXPECT_EQ(p2sh.GetSigOpCount(CScript()), 0U);
    EXPECT_EQ(p2sh.GetSigOpCount(ScriptOf({0x02, 0xae})), 0U);
    // A non-P2SH output counts its own opcodes, accurately, whatever the scriptSig.
    EXPECT_EQ(redeem.GetSigOpCount(spends_redeem), 3U);
}

TEST(CScriptPush, IntegersUseNumberOpcodesWhereTheyFit)
{
    // Numbers are little-endian with the sign in the top bit of the last byte: -17 is 0x11 with
    // 0x80 set, or 0x91. 128 would have that bit set by its own value, so it gets an extra 0x00
    // byte, as does 2147483648.
    const struct {
        int64_t value;
        Bytes encoded;
    } cases[] = {
        {0, {0x00}},
        {-1, {0x4f}},
        {1, {0x51}},
        {16, {0x60}},
        {17, {0x01, 0x11}},
        {-17, {0x01, 0x91}},
        {-2, {0x01, 0x82}},
        {128, {0x02, 0x80, 0x00}},
        {2147483648, {0x05, 0x00, 0x00, 0x00, 0x80, 0x00}},
    };
    for (const auto& c : cases) {
        CScript script;
        script << c.value;
        EXPECT_EQ(BytesOf(script), c.encoded) << c.value;
    }
}

TEST(CScriptPush, LengthPrefixes)
{
    // The cases straddle each change of form: 75 is the last direct length, 255 the last for
    // PUSHDATA1 and 65535 the last for PUSHDATA2. Wider lengths are little-endian, so 256 is 00
    // 01.
    const struct {
        size_t length;
        Bytes prefix;
    } cases[] = {
        {0, {0x00}},
        {75, {0x4b}},
        {76, {0x4c, 0x4c}},
        {255, {0x4c, 0xff}},
        {256, {0x4d, 0x00, 0x01}},
        {65535, {0x4d, 0xff, 0xff}},
        {65536, {0x4e, 0x00, 0x00, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        CScript prefix_only;
        prefix_only.AppendPushLength(c.length);
        EXPECT_EQ(BytesOf(prefix_only), c.prefix) << c.length;

        // A data push is the prefix then the bytes, and the reader gives them back.
        CScript pushed;
        pushed << Bytes(c.length, 0x5a);
        EXPECT_EQ(pushed.size(), c.prefix.size() + c.length);
        CScript::const_iterator pc = pushed.begin();
        opcodetype opcode;
        Bytes data;
        ASSERT_TRUE(pushed.GetOp(pc, opcode, data));
        EXPECT_EQ(data, Bytes(c.length, 0x5a));
        EXPECT_EQ(pc, pushed.end());
    }
}

TEST(CScriptPush, SingleByteStaysDataAndBadOpcodesThrow)
{
    CScript script;
    // The one-byte vector becomes 01 05, not the opcode OP_5, and the empty vector becomes 00.
    script << Bytes{0x05} << Bytes{} << OP_CHECKSIG;
    EXPECT_EQ(BytesOf(script), (Bytes{0x01, 0x05, 0x00, 0xac}));

    for (int bad : {256, 0x1000, -1}) {
        try {
            script << static_cast<opcodetype>(bad);
            ADD_FAILURE() << "opcode " << bad << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "CScript::operator<<(): invalid opcode");
        }
    }
    // Still the four bytes from above: a rejected opcode throws before anything is appended.
    EXPECT_EQ(script.size(), 4U);
}

TEST(BuildScriptFrom, CombinesPiecesByKind)
{
    EXPECT_EQ(BytesOf(BuildScriptFrom(0)), Bytes{0x00});
    EXPECT_EQ(BytesOf(BuildScriptFrom(16)), Bytes{0x60});
    EXPECT_EQ(BytesOf(BuildScriptFrom(17)), (Bytes{0x01, 0x11}));
    EXPECT_EQ(BytesOf(BuildScriptFrom(-1)), Bytes{0x4f});
    // 4000000000 is 0xee6b2800. Its top bit is set, so the push is four little-endian bytes plus a
    // zero to keep it positive.
    EXPECT_EQ(BytesOf(BuildScriptFrom(uint32_t{4000000000U}, OP_CHECKSEQUENCEVERIFY)),
              (Bytes{0x05, 0x00, 0x28, 0x6b, 0xee, 0x00, 0xb2}));
    EXPECT_TRUE(BuildScriptFrom(CScript(), CScript()).empty());

    // 76 bytes is the first length that would need PUSHDATA1, so pushing it by mistake would give
    // 80 bytes and not 1 + 76 + 1.
    const CScript inner = ScriptOf(Bytes(76, 0x61));
    const CScript wrapped = BuildScriptFrom(OP_IF, inner, OP_ENDIF);
    ASSERT_EQ(wrapped.size(), 78U); // the script is not pushed: no length prefix
    EXPECT_EQ(wrapped.front(), OP_IF);
    EXPECT_EQ(wrapped.back(), OP_ENDIF);

    // Kinds are told apart by type: the integer 32 becomes the number push 01 20, while the vector
    // gets the length prefix 0x20.
    const CScript hashlock = BuildScriptFrom(OP_SIZE, 32, OP_EQUALVERIFY, OP_SHA256, Bytes(32, 0x77), OP_EQUAL);
    EXPECT_EQ(BytesOf(hashlock), Concat({{0x82, 0x01, 0x20, 0x88, 0xa8, 0x20}, Bytes(32, 0x77), {0x87}}));
    EXPECT_EQ(hashlock.size(), 39U);

    // An lvalue first script is copied and left as it was.
    CScript first = ScriptOf({0x51});
    const CScript joined = BuildScriptFrom(first, inner, OP_BOOLAND);
    EXPECT_EQ(BytesOf(first), Bytes{0x51});
    EXPECT_EQ(joined.size(), 78U);
}

TEST(BuildScriptFrom, TakesOverATemporaryFirstScript)
{
    CScript big = ScriptOf(Bytes(100, 0x61));
    big.reserve(200); // room for the appended pieces, so the block need not move
    // Read after reserve, which may itself move the block. The result then has 100 + 3 bytes in
    // the same place, which shows that the temporary's storage was taken over and not copied.
    const unsigned char* block = big.data();
    const CScript result = BuildScriptFrom(std::move(big), OP_VERIFY, ScriptOf({0x51}), OP_BOOLOR);
    EXPECT_EQ(result.data(), block);
    EXPECT_EQ(result.size(), 103U);
    EXPECT_EQ(result[100], OP_VERIFY);

    // No reserve is needed here, since appending an empty script adds no bytes.
    CScript plain = ScriptOf(Bytes(100, 0x62));
    const unsigned char* plain_block = plain.data();
    EXPECT_EQ(BuildScriptFrom(std::move(plain), CScript()).data(), plain_block);
}

TEST(CScriptWitness, NullnessAndText)
{
    CScriptWitness witness;
    EXPECT_TRUE(witness.IsNull());
    EXPECT_EQ(witness.ToString(), "CScriptWitness()");
    // One empty item makes the witness non-null, yet it prints like a witness with no items, so
    // the text can't stand in for IsNull. With more items, an empty one still shows by its
    // separator.
    witness.stack.emplace_back();
    EXPECT_FALSE(witness.IsNull());
    EXPECT_EQ(witness.ToString(), "CScriptWitness()");
    witness.stack = {{0xab, 0xcd}, {}};
    EXPECT_EQ(witness.ToString(), "CScriptWitness(abcd, )");
    witness.stack.push_back({0x00, 0xff});
    EXPECT_EQ(witness.ToString(), "CScriptWitness(abcd, , 00ff)");
    witness.SetNull();
    EXPECT_TRUE(witness.IsNull());
}

TEST(CScriptID, IsHash160OfTheScriptBytes)
{
    const Bytes empty_hash160{0xb4, 0x72, 0xa2, 0x66, 0xd0, 0xbd, 0x89, 0xc1, 0x37, 0x06,
                              0xa4, 0x13, 0x2c, 0xcf, 0xb1, 0x6f, 0x7c, 0x3b, 0x9f, 0xcb};
    // Braces are needed: with round brackets this line would declare a function.
    const CScriptID id{CScript()};
    EXPECT_EQ(Bytes(id.begin(), id.end()), empty_hash160);
    EXPECT_NE(CScriptID{ScriptOf({0x51})}, id);
    EXPECT_EQ(CScriptID{ScriptOf({0x51})}, CScriptID{ScriptOf({0x51})});
}

} // namespace
