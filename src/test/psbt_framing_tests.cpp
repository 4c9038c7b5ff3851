/*
 * Tests the low-level pieces that read and write PSBT records: length-prefixed values, typed keys,
 * key origins and taproot key paths. Readers get hand-made bytes whose stated length may disagree
 * with the content, and writers are checked by exact bytes or sizes. The two sides follow the same
 * rule, that a length covers exactly what comes after it, including a key's type. Readers shared
 * between input and output maps also take a word that starts their error text.
 */
#include <psbt_framing.h>

#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <streams.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::byte> Bytes(std::string_view hex) { return ParseHexBytes(hex); }

} // namespace

TEST(PsbtFraming, ReadsKeyOrigins)
{
    const std::vector<std::byte> plain{Bytes("04aabbccdd")};
    SpanReader s1{plain};
    const KeyOrigin fingerprint_only{ReadKeyOriginValue(s1)};
    EXPECT_EQ(fingerprint_only.fingerprint, (std::array<unsigned char, 4>{0xaa, 0xbb, 0xcc, 0xdd}));
    EXPECT_TRUE(fingerprint_only.path.empty());

    const std::vector<std::byte> one_step{Bytes("08aabbccdd2c000080")};
    // The leading 08 counts a 4-byte fingerprint and one 4-byte step. The step is little-endian,
    // so 2c000080 is 0x8000002C, which is 44 hardened.
    SpanReader s2{one_step};
    EXPECT_EQ(ReadKeyOriginValue(s2).path, std::vector<uint32_t>{0x8000002C});

    // A length must be a multiple of four and at least four: 0 has no fingerprint, 3 is too short,
    // and 6 leaves half a step.
    for (const char* bad : {"00", "03aabbcc", "06aabbccdd0102"}) {
        const std::vector<std::byte> bytes{Bytes(bad)};
        SpanReader s{bytes};
        EXPECT_EQ(ThrownText([&] { ReadKeyOriginValue(s); }), "Invalid length for HD key path") << bad;
    }
    const std::vector<std::byte> short_data{Bytes("08aabbccdd2c00")};
    // The stated 8 is an acceptable length, but six bytes follow, so the error is the stream's and
    // not the length check's.
    SpanReader s3{short_data};
    EXPECT_EQ(ThrownText([&] { ReadKeyOriginValue(s3); }), "SpanReader::read(): end of data");
}

TEST(PsbtFraming, ValuesMustUseTheirStatedSize)
{
    // 0x21 states 33 bytes while a uint256 reads 32, leaving one unread.
    const std::vector<std::byte> hash_as_33{Bytes("21" + std::string(66, '1'))};
    SpanReader s1{hash_as_33};
    uint256 hash;
    EXPECT_EQ(ThrownText([&] { ReadPSBTValue(s1, hash); }), "Size of value was not the stated size");

    // Amount, then a script length one short of what the value length says.
    const std::vector<std::byte> output{Bytes("0b" "0100000000000000" "01" "5151")};
    // The stated 11 bytes compare with 10 read: 8 for the amount, 1 for the script length and 1
    // for the script.
    SpanReader s2{output};
    CTxOut txout;
    EXPECT_EQ(ThrownText([&] { ReadPSBTValue(s2, txout); }), "Size of value was not the stated size");

    const std::vector<std::byte> good{Bytes("0a" "0100000000000000" "01" "51")};
    SpanReader s3{good};
    ReadPSBTValue(s3, txout);
    EXPECT_EQ(txout.nValue, 1);
}

TEST(PsbtFraming, WritesTypeOnlyKeysAndWitnessValues)
{
    // The result is a length followed by the type as CompactSize. 0xFC still fits in one byte;
    // 0xFD needs a marker and two bytes, so its length is 3.
    const std::pair<uint64_t, std::vector<std::byte>> rows[]{{0, Bytes("0100")}, {0xFC, Bytes("01fc")}, {0xFD, Bytes("03fdfd00")}};
    for (const auto& [type, expected] : rows) {
        DataStream s;
        WriteCompactSizeAsValue(s, type);
        EXPECT_EQ(std::vector<std::byte>(s.begin(), s.end()), expected) << type;
    }

    DataStream s;
    WritePSBTValue(s, std::vector<std::vector<unsigned char>>{std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)});
    // One count byte, 1 + 72 for the first item and 1 + 33 for the second make 108, or 0x6c, which
    // is the value length in front.
    ASSERT_EQ(s.size(), 1u + 108);
    EXPECT_EQ(s.str().substr(0, 3), "\x6c\x02\x48");
    EXPECT_EQ(static_cast<unsigned char>(s.str()[3 + 72]), 0x21);
}

TEST(PsbtFraming, RefusesAnInvalidKeyBeforeWritingItsRecord)
{
    std::vector<unsigned char> good_bytes(33, 0x11);
    good_bytes[0] = 0x02;
    const CPubKey good{good_bytes};
    const CPubKey invalid;
    // The map is written in key order, so the valid key has to sort first; otherwise the stream
    // would be empty at the throw and the size check below would prove nothing.
    ASSERT_TRUE(good < invalid);
    const std::map<CPubKey, KeyOrigin> keypaths{{invalid, KeyOrigin{}}, {good, KeyOrigin{}}};
    DataStream s;
    EXPECT_EQ(ThrownText([&] { WriteHDKeyPathRecords(s, 0x06, keypaths); }), "Invalid CPubKey being serialized");
    // Key length, type and 33 key bytes, value length and a bare fingerprint: 40 bytes. The record
    // further down has one path step and so 4 more.
    EXPECT_EQ(s.size(), 1u + 34 + 1 + 4) << "the valid entry only; nothing of the invalid one";

    DataStream ok;
    WriteHDKeyPathRecords(ok, 0x06, std::map<CPubKey, KeyOrigin>{{good, KeyOrigin{{1, 2, 3, 4}, {5}}}});
    EXPECT_EQ(ok.size(), 1u + 34 + 1 + 8);
}

TEST(PsbtFraming, WritesKeysOfSeveralParts)
{
    const std::vector<unsigned char> first(33, 0x02);
    const std::vector<unsigned char> second(33, 0x03);
    uint256 leaf_hash;
    leaf_hash.begin()[0] = 0x01;

    DataStream two;
    WritePSBTKey(two, 0x1B, first, second);
    DataStream three;
    WritePSBTKey(three, 0x1B, first, second, leaf_hash);
    DataStream wide_type;
    WritePSBTKey(wide_type, 0xFD, std::vector<unsigned char>{0xAA});

    // 0x43 is 67, the type byte plus two 33-byte keys; adding the 32-byte hash gives 99, or 0x63.
    EXPECT_EQ(ToHexText(two), "431b" + ToHexText(first) + ToHexText(second));
    EXPECT_EQ(ToHexText(three), "631b" + ToHexText(first) + ToHexText(second) + "01" + std::string(62, '0'));
    EXPECT_EQ(ToHexText(wide_type), "04fdfd00aa") << "the length counts the type's own CompactSize";
}

TEST(PsbtFraming, SharedReadersPutTheirContextFirst)
{
    // The generator point; 02 with x = 5 is no point on the curve.
    const std::string good{"0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"};
    const std::string off_curve{"02" + std::string(62, '0') + "05"};

    const std::vector<unsigned char> key_data{HexBytes(good)};
    const std::vector<std::byte> participants{Bytes("21" + off_curve)};
    // The aggregate key is valid and comes without its type byte, so the error can stem only from
    // the participant in the value.
    SpanReader skey{key_data};
    SpanReader value{participants};
    std::map<CPubKey, std::vector<CPubKey>> map;
    EXPECT_EQ(ThrownText([&] { ReadMuSig2Participants(value, skey, map, "Output"); }), "Output musig2 participant pubkey is invalid");

    // The value states 32 bytes, but the count and one leaf hash already take 33. Bytes do follow,
    // so the check has to compare with the stated length and not wait for the stream to end.
    const std::vector<std::byte> overrun{Bytes("20" "01" + std::string(64, '1') + "aabbccdd")};
    SpanReader s{overrun};
    EXPECT_EQ(ThrownText([&] { ReadTaprootKeyPathValue(s, "Output"); }), "Output Taproot KEP32 keypath has an invalid length");

    // Repeated leaf hashes collapse; the origin takes what the value has left.
    const std::vector<std::byte> repeated{Bytes("49" "02" + std::string(64, '1') + std::string(64, '1') + "aabbccdd" "01000000")};
    // 0x49 is 73: one count byte, two 32-byte hashes and 8 bytes of origin, which are the
    // fingerprint and one step of value 1.
    SpanReader r{repeated};
    const auto [leaf_hashes, origin]{ReadTaprootKeyPathValue(r, "Input")};
    EXPECT_EQ(leaf_hashes.size(), 1u);
    EXPECT_EQ(origin.path, std::vector<uint32_t>{1});
    EXPECT_TRUE(r.empty());
}
