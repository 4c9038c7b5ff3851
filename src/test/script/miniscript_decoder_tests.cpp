/*
 * Feeds hand-built opcode records to the miniscript decoder and checks the node tree, the refusals
 * and how far it read. Op, Push and Num make single records, and Multi and MultiA make whole
 * multisig scripts. Tests write records in script order; Decode reverses them because the decoder
 * works from the end of a script, the order in which ScriptToOpcodes returns a real CScript. The
 * wsh and tap contexts differ in the key form and the multisig form they accept.
 */
#include <script/miniscript_decoder.h>

#include <script/signature_creator.h>
#include <script/signature_data.h>
#include <script/signing_satisfiers.h>
#include <script/signingprovider.h>
#include <test/script/signing_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

using miniscript::Fragment;
using miniscript::internal::DecodeOpcodes;
using miniscript::internal::Opcode;
using miniscript::internal::ParseScriptNumber;
using miniscript::internal::ScriptToOpcodes;

namespace {

using Bytes = std::vector<unsigned char>;

Opcode Op(opcodetype op) { return {op, {}}; }
// Sizes up to 75 are their own opcode, so empty data gives OP_0. A braced list is evaluated left
// to right, so the size is read before data is moved away.
Opcode Push(Bytes data) { return {data.size() <= 75 ? static_cast<opcodetype>(data.size()) : OP_PUSHDATA1, std::move(data)}; }
// 1 to 16 become OP_1 to OP_16 with the value as data, the form ScriptToOpcodes gives. Other
// values are plain pushes: 0 is empty and 500 is f4 01.
Opcode Num(int64_t n) { return n >= 1 && n <= 16 ? Opcode{static_cast<opcodetype>(OP_1 + n - 1), Bytes{static_cast<unsigned char>(n)}} : Push(CScriptNum{n}.getvch()); }
/** A compressed-form key push; the decode never checks that it is a point. */
Bytes FullKey(unsigned char id)
{
    Bytes key(33, id);
    key[0] = 0x02;
    return key;
}
Bytes XKey(unsigned char id) { return Bytes(32, id); }

/** Both signing contexts over an empty provider; the decode only converts keys. */
struct Contexts {
    // sigdata and script stand before the satisfiers that take them, because members are
    // initialised in the order of declaration.
    SignatureData sigdata;
    CScript script;
    WshSatisfier wsh{EMPTY_SIGNING_PROVIDER, sigdata, SMALL_DUMMY_SIGNATURE_CREATOR, script};
    TapSatisfier tap{EMPTY_SIGNING_PROVIDER, sigdata, SMALL_DUMMY_SIGNATURE_CREATOR, uint256{}};
};

/** The records in script order, decoded as the decoder reads them (reversed); also how many it consumed. */
template <typename Satisfier>
std::optional<miniscript::Node<typename Satisfier::Key>> Decode(const Satisfier& ctx, std::vector<Opcode> script_order, size_t* consumed = nullptr)
{
    std::reverse(script_order.begin(), script_order.end());
    auto position{script_order.begin()};
    // The decoder moves position past the records it uses. The count is stored before the test for
    // leftovers, so a caller can read it even when the result is empty.
    auto node{DecodeOpcodes<typename Satisfier::Key>(position, script_order.end(), ctx)};
    if (consumed) *consumed = static_cast<size_t>(position - script_order.begin());
    // The signer accepts a node only when every record was used.
    if (position != script_order.end()) return std::nullopt;
    return node;
}

std::vector<Opcode> Multi(int64_t k, size_t n)
{
    std::vector<Opcode> ops{Num(k)};
    for (size_t i = 0; i < n; ++i) ops.push_back(Push(FullKey(static_cast<unsigned char>(i + 1))));
    ops.push_back(Num(static_cast<int64_t>(n)));
    ops.push_back(Op(OP_CHECKMULTISIG));
    return ops;
}

std::vector<Opcode> MultiA(int64_t k, size_t n)
{
    std::vector<Opcode> ops;
    for (size_t i = 0; i < n; ++i) {
        // The id has to fit in one byte: i % 250 + 1 stays within 1 to 250, so long lists repeat
        // keys, which the decode allows.
        ops.push_back(Push(XKey(static_cast<unsigned char>(i % 250 + 1))));
        ops.push_back(Op(i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD));
    }
    ops.push_back(Num(k));
    ops.push_back(Op(OP_NUMEQUAL));
    return ops;
}

} // namespace

TEST(ScriptToOpcodes, SplitsVerifyFormsAndRefusesWhatMiniscriptNeverWrites)
{
    const auto ops{ScriptToOpcodes(CScript{} << OP_2 << OP_CHECKSIGVERIFY)};
    ASSERT_TRUE(ops);
    // The last opcode comes first: CHECKSIGVERIFY is split into CHECKSIG and VERIFY, so VERIFY
    // heads the list.
    const std::vector<Opcode> expected{Op(OP_VERIFY), Op(OP_CHECKSIG), {OP_2, Bytes{2}}};
    EXPECT_EQ(*ops, expected);
    EXPECT_FALSE(ScriptToOpcodes(CScript{} << OP_EQUAL << OP_VERIFY));
    CScript non_minimal;
    // 4c 01 07 pushes a single 7 the long way, where OP_7 would do.
    non_minimal << OP_PUSHDATA1;
    non_minimal.push_back(1);
    non_minimal.push_back(7);
    EXPECT_FALSE(ScriptToOpcodes(non_minimal));
    CScript truncated;
    truncated.push_back(5);
    truncated.push_back(1);
    EXPECT_FALSE(ScriptToOpcodes(truncated));
    EXPECT_EQ(ParseScriptNumber(Op(OP_0)), 0);
    EXPECT_EQ(ParseScriptNumber({OP_16, Bytes{16}}), 16);
    EXPECT_EQ(ParseScriptNumber(Push(Bytes{0x01, 0x00})), std::nullopt); // padded, not minimal
    EXPECT_EQ(ParseScriptNumber(Op(OP_CHECKSIG)), std::nullopt);
}

TEST(DecodeOpcodes, SmallListsAndKeyConversions)
{
    const Contexts c;
    EXPECT_FALSE(Decode(c.wsh, {}));
    const auto one{Decode(c.wsh, {Op(OP_1)})};
    ASSERT_TRUE(one);
    EXPECT_EQ(one->fragment, Fragment::CONST_1);

    // pk_k alone is of type K, not B.
    EXPECT_FALSE(Decode(c.wsh, {Push(FullKey(1))}));
    const auto checked{Decode(c.wsh, {Push(FullKey(1)), Op(OP_CHECKSIG)})};
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->fragment, Fragment::C_WRAPPER);
    EXPECT_EQ(checked->subs.at(0).fragment, Fragment::PK_K);

    // Tap takes 32-byte x-only keys and wsh takes 33-byte compressed ones, so each refuses the
    // other's.
    EXPECT_FALSE(Decode(c.tap, {Push(FullKey(1)), Op(OP_CHECKSIG)}));
    EXPECT_FALSE(Decode(c.wsh, {Push(XKey(1)), Op(OP_CHECKSIG)}));
    Bytes uncompressed_header{FullKey(1)};
    uncompressed_header[0] = 0x04;
    EXPECT_FALSE(Decode(c.wsh, {Push(uncompressed_header), Op(OP_CHECKSIG)}));
    EXPECT_TRUE(Decode(c.tap, {Push(XKey(1)), Op(OP_CHECKSIG)}));
}

TEST(DecodeOpcodes, NumberAndKeyCountBounds)
{
    const Contexts c;
    EXPECT_FALSE(Decode(c.wsh, {Num(0), Op(OP_CHECKSEQUENCEVERIFY)}));
    // 2^31 - 1 is the largest lock value miniscript allows; the 0 above lies just under the
    // smallest, 1.
    const auto older{Decode(c.wsh, {Num(2147483647), Op(OP_CHECKSEQUENCEVERIFY)})};
    ASSERT_TRUE(older);
    EXPECT_EQ(older->k, 2147483647U);
    EXPECT_TRUE(Decode(c.wsh, {Num(500), Op(OP_CHECKLOCKTIMEVERIFY)}));

    // CHECKMULTISIG lists stop at 20 keys and belong to wsh; CHECKSIGADD lists stop at 999 and
    // belong to tap.
    EXPECT_TRUE(Decode(c.wsh, Multi(2, 20)));
    EXPECT_FALSE(Decode(c.wsh, Multi(2, 21)));
    EXPECT_FALSE(Decode(c.tap, Multi(1, 2)));
    EXPECT_TRUE(Decode(c.tap, MultiA(999, 999)));
    EXPECT_FALSE(Decode(c.tap, MultiA(1000, 1000)));
    EXPECT_FALSE(Decode(c.wsh, MultiA(1, 2)));

    // thresh(k, pk, s:pk): k 0 and k above the child count both fail.
    const auto thresh = [](int64_t k) {
        return std::vector<Opcode>{Push(FullKey(1)), Op(OP_CHECKSIG), Op(OP_SWAP), Push(FullKey(2)), Op(OP_CHECKSIG), Op(OP_ADD), Num(k), Op(OP_EQUAL)};
    };
    EXPECT_TRUE(Decode(c.wsh, thresh(2)));
    EXPECT_FALSE(Decode(c.wsh, thresh(0)));
    EXPECT_FALSE(Decode(c.wsh, thresh(3)));
}

TEST(DecodeOpcodes, StopsAtWhatItCannotReadAndChainsOnTheLeft)
{
    const Contexts c;
    size_t consumed{0};
    // The key check decodes; OP_IF has no place before it, so the rest is left over and refused.
    EXPECT_FALSE(Decode(c.wsh, {Op(OP_IF), Push(FullKey(1)), Op(OP_CHECKSIG)}, &consumed));
    EXPECT_EQ(consumed, 2U);

    const auto chain{Decode(c.wsh, {Push(FullKey(1)), Op(OP_CHECKSIG), Op(OP_VERIFY), Push(FullKey(2)), Op(OP_CHECKSIG), Op(OP_VERIFY),
                                    Push(FullKey(3)), Op(OP_CHECKSIG)})};
    ASSERT_TRUE(chain);
    // The tree is and_v(and_v(key 1, key 2), key 3): earlier checks gather on the left, so the
    // last key check is a direct child of the root.
    EXPECT_EQ(chain->fragment, Fragment::AND_V);
    EXPECT_EQ(chain->subs.at(0).fragment, Fragment::AND_V);
    EXPECT_EQ(chain->subs.at(1).fragment, Fragment::C_WRAPPER);

    // The same key twice decodes; the duplicate mark is on the nodes that hold both.
    const auto twice{Decode(c.wsh, {Push(FullKey(1)), Op(OP_CHECKSIG), Op(OP_VERIFY), Push(FullKey(1)), Op(OP_CHECKSIG)})};
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->HasDuplicateKeys(), true);
    EXPECT_EQ(twice->subs.at(1).HasDuplicateKeys(), false);
}

TEST(DecodeOpcodes, DeepNestingUsesTheHeapNotTheCallStack)
{
    const Contexts c;
    constexpr size_t WRAPPERS{100'000};
    std::vector<Opcode> ops{Push(XKey(7)), Op(OP_CHECKSIG)};
    // Each OP_0NOTEQUAL is one n: wrapper around all that precedes it. Code that recursed once per
    // level, in decoding, in TreeEval or in destroying the node, could run out of call stack at
    // this depth.
    ops.insert(ops.end(), WRAPPERS, Op(OP_0NOTEQUAL));
    const auto node{Decode(c.tap, ops)};
    ASSERT_TRUE(node);
    // Levels below the root: every n: wrapper, then c: over pk_k.
    const size_t depth{node->TreeEval<size_t>([](const auto&, std::span<size_t> subs) {
        // A leaf is 0 and a parent is one more than its deepest child: pk_k is 0, c: is 1, and
        // 100,000 wrappers bring the root to 100,001.
        return subs.empty() ? size_t{0} : 1 + *std::max_element(subs.begin(), subs.end());
    })};
    EXPECT_EQ(depth, WRAPPERS + 1);
}
