/*
 * Checks how raw output scripts are sorted into kinds, how script numbers are read, and how the
 * builders and the tapscript multisig matcher treat keys and counts. Scripts are put together byte
 * by byte from small helpers, so a test can spell out malformed or padded pushes directly.
 * Accepted scripts stand beside close variants that must be refused, and the extracted solutions
 * are compared along with the kind.
 */
#include <script/solver.h>

#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the bytes as the finished script. No push opcode is added, so opcodes and push lengths
// must already be in the input.
CScript ScriptFrom(const Bytes& bytes) { return CScript(bytes.data(), bytes.data() + bytes.size()); }

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Fill(size_t n, unsigned char value) { return Bytes(n, value); }

// The 0x02 prefix and 32 filler bytes have the 33-byte shape of a compressed key; nothing here
// makes them a point on the curve.
Bytes Key33(unsigned char tag) { return Concat({{0x02}, Fill(32, tag)}); }

} // namespace

TEST(ClassifyOutputScript, SortsEachTemplateIntoItsKind)
{
    const Bytes h20 = Fill(20, 0xab), h32 = Fill(32, 0xcd), key65 = Concat({{0x04}, Fill(64, 0x07)});
    // Several rows differ from a neighbour by one detail that changes the kind. A byte after the
    // closing 0x87 stops a script-hash match, a version 0 program of 21 bytes is nonstandard, and
    // changing the anchor's last byte from 0x73 to 0x74 turns it into an unknown witness program
    // whose solutions are the version and the program. After 0x6a, the byte 0x50 still counts as
    // push-only, while 0xac does not.
    const struct {
        Bytes script;
        OutputScriptKind kind;
        std::vector<Bytes> solutions;
    } cases[] = {
        {Concat({{0xa9, 0x14}, h20, {0x87}}), OutputScriptKind::SCRIPTHASH, {h20}},
        {Concat({{0xa9, 0x14}, h20, {0x87, 0x00}}), OutputScriptKind::NONSTANDARD, {}},
        {Concat({{0x00, 0x14}, h20}), OutputScriptKind::WITNESS_V0_KEYHASH, {h20}},
        {Concat({{0x00, 0x20}, h32}), OutputScriptKind::WITNESS_V0_SCRIPTHASH, {h32}},
        {Concat({{0x00, 0x15}, Fill(21, 1)}), OutputScriptKind::NONSTANDARD, {}},
        {Concat({{0x51, 0x20}, h32}), OutputScriptKind::WITNESS_V1_TAPROOT, {h32}},
        {{0x51, 0x02, 0x4e, 0x73}, OutputScriptKind::ANCHOR, {}},
        {{0x51, 0x02, 0x4e, 0x74}, OutputScriptKind::WITNESS_UNKNOWN, {{0x01}, {0x4e, 0x74}}},
        {Concat({{0x60, 0x28}, Fill(40, 9)}), OutputScriptKind::WITNESS_UNKNOWN, {{16}, Fill(40, 9)}},
        {{0x6a}, OutputScriptKind::NULLDATA, {}},
        {{0x6a, 0x50}, OutputScriptKind::NULLDATA, {}},
        {Concat({{0x6a, 0x4c, 200}, Fill(200, 3)}), OutputScriptKind::NULLDATA, {}},
        {{0x6a, 0xac}, OutputScriptKind::NONSTANDARD, {}},
        {Concat({{0x21, 0x04}, Fill(32, 5), {0xac}}), OutputScriptKind::NONSTANDARD, {}},
        {Concat({{0x41}, key65, {0xac}}), OutputScriptKind::PUBKEY, {key65}},
        {Concat({{0x21}, Key33(6), {0xac}}), OutputScriptKind::PUBKEY, {Key33(6)}},
        {Concat({{0x76, 0xa9, 0x14}, h20, {0x88, 0xac}}), OutputScriptKind::PUBKEYHASH, {h20}},
        {{}, OutputScriptKind::NONSTANDARD, {}},
    };
    for (const auto& c : cases) {
        // Starts with a junk entry, so rows that expect no solutions pass only if the classifier
        // clears the vector it is given.
        std::vector<Bytes> solutions{{0xff}};
        EXPECT_EQ(ClassifyOutputScript(ScriptFrom(c.script), solutions), c.kind) << HexEncode(c.script);
        EXPECT_EQ(solutions, c.solutions) << HexEncode(c.script);
    }
}

TEST(ClassifyOutputScript, KindNamesAreTheRpcTexts)
{
    // Indexed by the numeric value of the enum, so reordering the kinds or inserting one in the
    // middle breaks this test.
    const char* names[] = {"nonstandard", "anchor", "pubkey", "pubkeyhash", "scripthash", "multisig", "nulldata",
                           "witness_v0_scripthash", "witness_v0_keyhash", "witness_v1_taproot", "witness_unknown"};
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(OutputScriptKindName(static_cast<OutputScriptKind>(i)), names[i]);
}

TEST(ClassifyOutputScript, BareMultisigNeedsMinimalNumbersAndAtMostTwentyKeys)
{
    const Bytes key = Key33(1);
    const Bytes push_key = Concat({{0x21}, key});
    std::vector<Bytes> solutions;
    EXPECT_EQ(ClassifyOutputScript(ScriptFrom(Concat({{0x51}, push_key, {0x51, 0xae}})), solutions), OutputScriptKind::MULTISIG);
    // The solutions are m, the keys in script order, then n, with both counts as single bytes.
    EXPECT_EQ(solutions, (std::vector<Bytes>{{0x01}, key, {0x01}}));
    // A key pushed with PUSHDATA1 still counts: key pushes need not be minimal.
    EXPECT_EQ(ClassifyOutputScript(ScriptFrom(Concat({{0x51, 0x4c, 0x21}, key, {0x51, 0xae}})), solutions), OutputScriptKind::MULTISIG);
    EXPECT_EQ(solutions, (std::vector<Bytes>{{0x01}, key, {0x01}}));

    Bytes twenty_keys;
    Bytes twenty_one_keys;
    for (int i = 0; i < 20; ++i) twenty_keys = Concat({twenty_keys, push_key});
    twenty_one_keys = Concat({twenty_keys, push_key});
    // OP_16 is the largest small-number opcode, so 20 has to be written as the push 01 14. The 22
    // solutions are m, 20 keys and n.
    EXPECT_EQ(ClassifyOutputScript(ScriptFrom(Concat({{0x51}, twenty_keys, {0x01, 0x14, 0xae}})), solutions), OutputScriptKind::MULTISIG);
    EXPECT_EQ(solutions.size(), 22u);

    const Bytes nonstandard[] = {
        Concat({{0x01, 0x01}, push_key, {0x51, 0xae}}),       // m written as a push
        Concat({{0x00}, push_key, {0x51, 0xae}}),             // m = 0
        Concat({{0x52}, push_key, {0x51, 0xae}}),             // m = 2 with one key
        Concat({{0x51}, twenty_one_keys, {0x01, 0x15, 0xae}}), // 21 keys
        Concat({{0x51}, push_key, {0x51, 0x61, 0xae}}),       // a byte before OP_CHECKMULTISIG
        Concat({{0x51}, twenty_keys, {0x60, 0xae}}),          // 20 keys, n = 16
        Concat({{0x51}, push_key, {0x4c}}),                   // truncated where n should be
    };
    // The vector is reused on purpose: the first script here meets the 22 entries left by the
    // match above, and a refusal must still leave it empty.
    for (const Bytes& script : nonstandard) {
        EXPECT_EQ(ClassifyOutputScript(ScriptFrom(script), solutions), OutputScriptKind::NONSTANDARD) << HexEncode(script);
        EXPECT_TRUE(solutions.empty());
    }
    // 17 keys: n only as the push 01 11.
    Bytes seventeen;
    for (int i = 0; i < 17; ++i) seventeen = Concat({seventeen, push_key});
    EXPECT_EQ(ClassifyOutputScript(ScriptFrom(Concat({{0x51}, seventeen, {0x01, 0x11, 0xae}})), solutions), OutputScriptKind::MULTISIG);
    // 11 00 is also 17 in little-endian, but the padding byte makes it non-minimal, so the same 17
    // keys no longer match.
    EXPECT_EQ(ClassifyOutputScript(ScriptFrom(Concat({{0x51}, seventeen, {0x02, 0x11, 0x00, 0xae}})), solutions), OutputScriptKind::NONSTANDARD);
}

TEST(ReadScriptNumber, AcceptsOnlyMinimalFormsWithinRange)
{
    // OP_1 to OP_16 are the opcodes 0x51 to 0x60, so the value is the opcode minus 0x50 and the
    // data stays empty.
    for (int n = 1; n <= 16; ++n) EXPECT_EQ(ReadScriptNumber(static_cast<opcodetype>(0x50 + n), {}, 1, 20), n);
    EXPECT_EQ(ReadScriptNumber(static_cast<opcodetype>(0x01), {0x11}, 1, 20), 17);
    const struct {
        opcodetype opcode;
        Bytes data;
    } none[] = {
        {static_cast<opcodetype>(0x01), {0x05}},       // 5 must be OP_5
        {static_cast<opcodetype>(0x02), {0x11, 0x00}}, // padded
        {OP_0, {}},
        {OP_1NEGATE, {}},
        {OP_RESERVED, {}},
        {OP_PUSHDATA1, {0x11}}, // push not minimal
    };
    // The range starts at 0 here, so OP_0 is refused for its form and not because zero lies
    // outside the limits.
    for (const auto& c : none) EXPECT_EQ(ReadScriptNumber(c.opcode, c.data, 0, 20), std::nullopt) << c.opcode;
    EXPECT_EQ(ReadScriptNumber(OP_3, {}, 4, 20), std::nullopt);
    // 0x15 is 21: a minimal push, but one above the maximum. The next check shows that both bounds
    // are inclusive.
    EXPECT_EQ(ReadScriptNumber(static_cast<opcodetype>(0x01), {0x15}, 1, 20), std::nullopt);
    EXPECT_EQ(ReadScriptNumber(OP_3, {}, 3, 3), 3);
}

TEST(ScriptBuilders, MultisigWritesMinimalCountsAndInvalidKeysPushNothing)
{
    // Seventeen is the first count that no longer fits a small-number opcode, so the script must
    // begin with the push 01 11, whereas a threshold of 2 is the single opcode 0x52.
    const std::vector<CPubKey> keys(17, CPubKey{Key33(2)});
    const CScript seventeen = GetScriptForMultisig(17, keys);
    EXPECT_EQ(seventeen[0], 0x01);
    EXPECT_EQ(seventeen[1], 0x11);
    EXPECT_EQ(GetScriptForMultisig(2, keys)[0], 0x52);
    // A default-constructed key has no bytes, so its push is the lone 00 of an empty push,
    // followed by OP_CHECKSIG (ac).
    EXPECT_EQ(HexEncode(GetScriptForRawPubKey(CPubKey{})), "00ac");
    std::vector<Bytes> solutions;
    EXPECT_EQ(ClassifyOutputScript(GetScriptForMultisig(17, keys), solutions), OutputScriptKind::MULTISIG);
}

namespace {

// Writes each key as a 32-byte push and a signature opcode, then the threshold and OP_NUMEQUAL
// (0x9c). The threshold is inserted as raw script bytes, so the caller must encode it and may
// encode an unacceptable one.
Bytes TapscriptMultisig(size_t key_count, const Bytes& threshold)
{
    Bytes out;
    for (size_t i = 0; i < key_count; ++i) {
        out.push_back(0x20);
        // The fill byte wraps after 255, so in the long scripts below keys repeat and one is all
        // zeros.
        const Bytes key = Fill(32, static_cast<unsigned char>(i + 1));
        out.insert(out.end(), key.begin(), key.end());
        // The first key uses OP_CHECKSIG, which leaves the starting count; later ones use
        // OP_CHECKSIGADD, which adds to it.
        out.push_back(i == 0 ? 0xac : 0xba);
    }
    out.insert(out.end(), threshold.begin(), threshold.end());
    out.push_back(0x9c);
    return out;
}

} // namespace

TEST(MatchTapscriptMultisig, MatchesTheChecksigaddChain)
{
    // Kept in a named variable because the matched keys are read through it further down; a
    // temporary script would be gone by then.
    const CScript one = ScriptFrom(TapscriptMultisig(1, {0x51}));
    const auto m1 = MatchTapscriptMultisig(one);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->first, 1);
    ASSERT_EQ(m1->second.size(), 1u);
    EXPECT_EQ(Bytes(m1->second[0].begin(), m1->second[0].end()), Fill(32, 1));
    // The keys are views into the script's own bytes.
    EXPECT_EQ(m1->second[0].data(), one.data() + 1);

    const CScript two = ScriptFrom(TapscriptMultisig(2, {0x52}));
    const auto m2 = MatchTapscriptMultisig(two);
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->first, 2);
    EXPECT_EQ(Bytes(m2->second[1].begin(), m2->second[1].end()), Fill(32, 2));

    Bytes checksigadd_first = TapscriptMultisig(1, {0x51});
    // Each key takes 34 bytes (length, 32 key bytes, opcode), so offset 33 is the opcode of the
    // first key.
    checksigadd_first[33] = 0xba;
    Bytes trailing = TapscriptMultisig(1, {0x51});
    trailing.push_back(0x00);
    trailing.push_back(0x9c);
    Bytes byte_after = TapscriptMultisig(1, {0x51});
    byte_after.push_back(0x51);
    // The last three are a threshold of zero, a threshold of 3 with two keys, and an empty script.
    const Bytes no_match[] = {checksigadd_first, byte_after, trailing, TapscriptMultisig(1, {0x00}), TapscriptMultisig(2, {0x53}), {}};
    for (const Bytes& script : no_match) EXPECT_FALSE(MatchTapscriptMultisig(ScriptFrom(script))) << HexEncode(script);

    // The threshold is the two-byte push of 0x03e7, which is 999, in little-endian order.
    const CScript many_keys = ScriptFrom(TapscriptMultisig(999, {0x02, 0xe7, 0x03}));
    const auto many = MatchTapscriptMultisig(many_keys);
    ASSERT_TRUE(many);
    EXPECT_EQ(many->first, 999);
    EXPECT_EQ(many->second.size(), 999u);
    // The threshold of 1 would be fine for this script, so the refusal comes from the key count:
    // 999 is the limit.
    EXPECT_FALSE(MatchTapscriptMultisig(ScriptFrom(TapscriptMultisig(1000, {0x51}))));
}
