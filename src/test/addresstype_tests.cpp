/*
 * Checks that output scripts and destinations convert into each other without losing a byte. Small
 * helpers build raw byte strings, which become scripts, are extracted into a destination and are
 * written back to be compared as hex. Further tests fix the exact script bytes of the destination
 * kinds, the order in which destinations sort, and the hashes that the script constructors
 * compute. The tests share no state and can run in any order.
 */
#include <addresstype.h>

#include <crypto/hex_base.h>
#include <random.h>
#include <script/solver.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The pointer pair makes these bytes the script itself; no push opcode is put in front of them.
CScript ScriptFrom(const Bytes& bytes) { return CScript(bytes.data(), bytes.data() + bytes.size()); }

// Joins prefix, n copies of fill, and suffix. The prefix is taken by value, so the caller's vector
// stays as it was. WithPrefix({0xa9, 0x14}, 20, 1, {0x87}) gives 2 + 20 + 1 = 23 bytes; with n = 0
// the two ends are simply joined.
Bytes WithPrefix(Bytes prefix, size_t n, unsigned char fill, Bytes suffix = {})
{
    prefix.insert(prefix.end(), n, fill);
    prefix.insert(prefix.end(), suffix.begin(), suffix.end());
    return prefix;
}

CPubKey Compressed(unsigned char tag) { return CPubKey{WithPrefix({0x02}, 32, tag)}; }

} // namespace

TEST(ExtractDestination, RoundTripsEveryScriptThroughItsDestination)
{
    // 0x21 is the push length 33, which covers the header 0x02 and the 32 bytes after it.
    const Bytes key_push = WithPrefix({0x21, 0x02}, 32, 1);
    // Near misses stand beside the real forms: a script hash with one byte too many, a version 0
    // program of 21 bytes, which is neither 20 nor 32, and a 33-byte key push with the
    // uncompressed header 0x04. They too must come back byte for byte.
    std::vector<Bytes> scripts = {
        {},
        WithPrefix({0xa9, 0x14}, 20, 1, {0x87}),
        WithPrefix({0xa9, 0x14}, 20, 1, {0x87, 0x00}),
        WithPrefix({0x00, 0x14}, 20, 2),
        WithPrefix({0x00, 0x20}, 32, 3),
        WithPrefix({0x00, 0x15}, 21, 4),
        WithPrefix({0x51, 0x20}, 32, 5),
        {0x51, 0x02, 0x4e, 0x73},
        {0x51, 0x02, 0x4e, 0x74},
        WithPrefix({0x60, 0x28}, 40, 6),
        {0x6a},
        {0x6a, 0x50},
        {0x6a, 0xac},
        WithPrefix({0x21, 0x04}, 32, 7, {0xac}),
        WithPrefix({0x41, 0x04}, 64, 7, {0xac}),
        WithPrefix({0x21, 0x03}, 32, 7, {0xac}),
        WithPrefix({0x76, 0xa9, 0x14}, 20, 8, {0x88, 0xac}),
        WithPrefix({0x51}, 0, 0, WithPrefix(key_push, 0, 0, {0x51, 0xae})),
        WithPrefix({0x20}, 32, 9, {0xac, 0x51, 0x9c}),
    };
    // The fixed seed repeats the same 500 strings on each run, so a failure can be reproduced.
    // Bits(6) draws lengths from 0 to 63.
    FastRandomContext rng{true};
    for (int i = 0; i < 500; ++i) {
        Bytes random(rng.Bits(6));
        rng.FillBytes(random);
        scripts.push_back(random);
    }
    for (const Bytes& bytes : scripts) {
        const CScript script = ScriptFrom(bytes);
        CTxDestination dest;
        const bool extracted = ExtractDestination(script, dest);
        // This holds even if extraction returned false, since dest then still carries the key or
        // the raw script.
        EXPECT_EQ(HexEncode(GetScriptForDestination(dest)), HexEncode(bytes));
        std::vector<Bytes> solutions;
        const OutputScriptKind kind = ClassifyOutputScript(script, solutions);
        // These four kinds have no address form, so they are exactly where ExtractDestination must
        // return false.
        const bool address_kind = kind != OutputScriptKind::PUBKEY && kind != OutputScriptKind::MULTISIG &&
                                  kind != OutputScriptKind::NULLDATA && kind != OutputScriptKind::NONSTANDARD;
        EXPECT_EQ(extracted, address_kind) << HexEncode(bytes);
        EXPECT_EQ(IsValidDestination(dest), extracted) << HexEncode(bytes);
    }
}

TEST(GetScriptForDestination, WritesEachAlternativesBytes)
{
    const uint160 h20{WithPrefix({}, 20, 0x11)};
    const uint256 h32{WithPrefix({}, 32, 0x22)};
    const CPubKey uncompressed{WithPrefix({0x04}, 64, 0x33)};
    // A fill byte such as 0x11 prints as one digit twice, so std::string(40, '1') stands for 20
    // bytes. An empty key is written as a push of length 0, giving 00ac. The key destinations have
    // a script but are still not valid as addresses.
    const struct {
        CTxDestination dest;
        std::string hex;
        bool valid;
    } cases[] = {
        {CNoDestination{}, "", false},
        {PubKeyDestination{Compressed(0x44)}, "21" "02" + std::string(64, '4') + "ac", false},
        {PubKeyDestination{uncompressed}, "41" "04" + std::string(128, '3') + "ac", false},
        {PubKeyDestination{CPubKey{}}, "00ac", false},
        {PKHash{h20}, "76a914" + std::string(40, '1') + "88ac", true},
        {ScriptHash{h20}, "a914" + std::string(40, '1') + "87", true},
        {WitnessV0ScriptHash{h32}, "0020" + std::string(64, '2'), true},
        {WitnessV0KeyHash{h20}, "0014" + std::string(40, '1'), true},
        {WitnessV1Taproot{XOnlyPubKey{h32}}, "5120" + std::string(64, '2'), true},
        {PayToAnchor{}, "51024e73", true},
        {WitnessUnknown{16, {0xaa, 0xbb, 0xcc}}, "6003aabbcc", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexEncode(GetScriptForDestination(c.dest)), c.hex) << c.dest.index();
        EXPECT_EQ(IsValidDestination(c.dest), c.valid) << c.dest.index();
    }
}

TEST(GetScriptForDestinationDeathTest, StopsOnWitnessVersionAboveSixteen)
{
    // Opcodes exist for witness versions 0 to 16 only, so 17 must end the process instead of
    // yielding a script. The empty pattern accepts whatever is printed.
    EXPECT_DEATH(GetScriptForDestination(WitnessUnknown{17, {0x00, 0x01}}), "");
}

TEST(DestinationOrder, SortsByIndexThenContent)
{
    const uint160 high{WithPrefix({}, 20, 0xff)}, low{WithPrefix({}, 20, 0x00)};
    // The larger hash is on the left, so this passes only if the kind of destination is compared
    // before the content.
    EXPECT_LT(CTxDestination{PKHash{high}}, CTxDestination{ScriptHash{low}});
    EXPECT_LT(CTxDestination{ScriptHash{low}}, CTxDestination{ScriptHash{high}});
    // Scripts: length first, then bytes.
    EXPECT_LT(CTxDestination{CNoDestination{ScriptFrom({0xff})}}, CTxDestination{CNoDestination{ScriptFrom({0x00, 0x00})}});
    EXPECT_LT(CTxDestination{CNoDestination{ScriptFrom({0x01, 0x02})}}, CTxDestination{CNoDestination{ScriptFrom({0x01, 0x03})}});
    // Keys: header byte first.
    const CPubKey header2{WithPrefix({0x02}, 32, 0xff)}, header3{WithPrefix({0x03}, 32, 0x00)};
    // The filler bytes work against the header, 0xff under 2 and 0x00 under 3, so a comparison
    // that skipped the header would fail here.
    EXPECT_LT(CTxDestination{PubKeyDestination{header2}}, CTxDestination{PubKeyDestination{header3}});
    EXPECT_LT(CTxDestination{PubKeyDestination{Compressed(1)}}, CTxDestination{PubKeyDestination{Compressed(2)}});
    // Unknown programs: after every anchor, shorter prefix first.
    const CTxDestination short_program{WitnessUnknown{2, {0x00, 0x01}}}, long_program{WitnessUnknown{2, {0x00, 0x01, 0x00}}};
    EXPECT_LT(short_program, long_program);
    EXPECT_LT(CTxDestination{PayToAnchor{}}, short_program);
    // This program has the anchor's version 1 and lower bytes than its 0x4e73, so the order must
    // come from the alternative's index.
    const CTxDestination low_unknown{WitnessUnknown{1, {0x00, 0x00}}};
    EXPECT_LT(CTxDestination{PayToAnchor{}}, low_unknown);
    // One key, two kinds: the same bytes, different destinations, PKHash first.
    const CPubKey key = Compressed(5);
    const PKHash key_hash{key};
    const WitnessV0KeyHash witness_key_hash{key};
    EXPECT_EQ(static_cast<const uint160&>(key_hash), static_cast<const uint160&>(witness_key_hash));
    EXPECT_EQ(ToKeyID(key_hash), key.GetID());
    EXPECT_EQ(ToKeyID(witness_key_hash), key.GetID());
    EXPECT_NE(CTxDestination{key_hash}, CTxDestination{witness_key_hash});
    EXPECT_LT(CTxDestination{key_hash}, CTxDestination{witness_key_hash});
}

TEST(Destinations, HashConstructorsUseTheScriptHashes)
{
    const CScript script = ScriptFrom({0x51});
    EXPECT_EQ(HexEncode(ScriptHash{script}), HexEncode(CScriptID{script}));
    // SHA-256 of the single byte 0x51.
    EXPECT_EQ(HexEncode(WitnessV0ScriptHash{script}), "4ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc33260");
}
