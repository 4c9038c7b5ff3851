/*
 * Pins down which CIDs are accepted, as bytes and as text, and how bytes are turned back into
 * text. Byte cases join a hex prefix to a filler digest; text cases start from fixed strings whose
 * digests are given in hex, so parsed results can be compared with bytes put together by hand.
 * Accepted inputs are checked field by field, refused ones by an empty optional. ParseCidText and
 * IsValidCidText are run on the same refused texts and must agree.
 */
#include <ipfscid.h>

#include <test/util/hexbytes.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The texts below come from contrib/testgen/cid_texts.py (Python's base64 and hashlib):
//   digest = 9d6c2be5...e8eedf; CIDv0 = base58(12 20 digest); CIDv1 dag-pb = "b" + base32(01 70 12 20 digest)
//   raw = 01 55 12 20 sha256("hello"); "b" + base32(raw), "f" + hex(raw), "z" + base58(raw)
const std::string DIGEST_HEX{"9d6c2be50f706953479ab9df2ce3edca90b68053c00b3004b7f0accbe1e8eedf"};
const std::string CIDV0_TEXT{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
const std::string CIDV1_DAG_PB_TEXT{"bafybeie5nqv6kd3qnfjupgvz34woh3oksc3iau6abmyajn7qvtf6d2ho34"};
const std::string HELLO_SHA256_HEX{"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"};
const std::string RAW_BASE32_TEXT{"bafkreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq"};
// Must stay below HELLO_SHA256_HEX, because namespace-scope objects in one source file are
// initialised in the order they are defined. The text has 1 + 8 + 64 = 73 characters.
const std::string RAW_HEX_TEXT{"f01551220" + HELLO_SHA256_HEX};
const std::string RAW_BASE58_TEXT{"zb2rhZfjRh2FHHB2RkHVEvL2vJnCTcu7kwRqgVsf9gpkLgteo"};

Bytes Digest(size_t size, unsigned char fill = 0xab) { return Bytes(size, fill); }

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

struct ParsedFields {
    int32_t version;
    uint64_t codec;
    uint64_t multihash_code;
    int32_t digest_size;
};

struct BytesCase {
    const char* name;
    Bytes bytes;
    std::optional<ParsedFields> expected;
};

TEST(IpfsCid, ParseCidBytesAcceptsOnlyTheNarrowSet)
{
    const Bytes d32{Digest(32)};
    // Varints carry seven bits per byte, lowest first: a9 02 is 0x29 + (2 << 7) = 0x129, and a0 e4
    // 02 is 0x20 + (0x64 << 7) + (2 << 14) = 0xb220. 81 00 is a longer way to write 1 and is
    // accepted. The nine-byte version gives 12 + 32 = 44 bytes, the longest accepted form; one
    // more byte is refused. The 40-byte digest also totals 44, so its refusal is about the digest
    // length.
    const std::vector<BytesCase> cases{
        {"CIDv0", Concat(HexBytes("12 20"), d32), ParsedFields{0, 0x70, 0x12, 32}},
        {"34 bytes 12 21 read as a CIDv1 of version 0x12", Concat(HexBytes("12 21"), d32), std::nullopt},
        {"CIDv1 dag-cbor", Concat(HexBytes("01 71 12 20"), d32), ParsedFields{1, 0x71, 0x12, 32}},
        {"codec 0x129 in two varint bytes", Concat(HexBytes("01 a9 02 12 20"), d32), ParsedFields{1, 0x129, 0x12, 32}},
        {"codec 0x73", Concat(HexBytes("01 73 12 20"), d32), std::nullopt},
        {"blake2b-256 in three varint bytes", Concat(HexBytes("01 70 a0 e4 02 20"), d32), ParsedFields{1, 0x70, 0xb220, 32}},
        {"sha2-512 over the length bound", Concat(HexBytes("01 70 13 40"), Digest(64)), std::nullopt},
        {"sha2-256 with a 40-byte digest", Concat(HexBytes("01 70 12 28"), Digest(40)), std::nullopt},
        {"digest one byte short", Concat(HexBytes("01 70 12 20"), Digest(31)), std::nullopt},
        {"digest one byte long", Concat(HexBytes("01 70 12 20"), Digest(33)), std::nullopt},
        {"version written 81 00", Concat(HexBytes("81 00 70 12 20"), d32), ParsedFields{1, 0x70, 0x12, 32}},
        {"44 bytes with a nine-byte version", Concat(HexBytes("81 80 80 80 80 80 80 80 00 70 12 20"), d32), ParsedFields{1, 0x70, 0x12, 32}},
        {"45 bytes with a ten-byte version", Concat(HexBytes("81 80 80 80 80 80 80 80 80 00 70 12 20"), d32), std::nullopt},
        {"33 bytes", Concat(HexBytes("12 20"), Digest(31)), std::nullopt},
        {"version 2", Concat(HexBytes("02 70 12 20"), d32), std::nullopt},
        {"digest length 0", Concat(HexBytes("01 70 12 00"), d32), std::nullopt},
        {"varint running off the end", Bytes(36, 0x81), std::nullopt},
    };
    for (const BytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed{ParseCidBytes(c.bytes)};
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->version, c.expected->version);
        EXPECT_EQ(parsed->codec, c.expected->codec);
        EXPECT_EQ(parsed->multihash_code, c.expected->multihash_code);
        EXPECT_EQ(parsed->digest_size, c.expected->digest_size);
        // The bytes are kept as given: a version written 81 00 is not shortened to 01.
        EXPECT_EQ(parsed->bytes, c.bytes);
    }
}

TEST(IpfsCid, ParseCidBytesTakesEveryListedCodecAndMultihash)
{
    for (const uint64_t codec : {0x55, 0x70, 0x71, 0x72, 0x129}) {
        for (const uint64_t multihash : {0x12, 0x16, 0x1b, 0x1e, 0xb220, 0xb260}) {
            Bytes cid{0x01};
            for (const uint64_t value : {codec, multihash}) {
                // Writes the value as a varint, setting the high bit while more bytes follow:
                // 0xb220 gives a0, the remaining 0x164 gives e4, and the last 2 gives 02. Testing
                // at the end of the pass lets even a value of 0 produce a byte.
                for (uint64_t v = value; ; v >>= 7) {
                    cid.push_back(static_cast<unsigned char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
                    if (v <= 0x7f) break;
                }
            }
            cid.push_back(0x20);
            cid = Concat(cid, Digest(32));
            const auto parsed{ParseCidBytes(cid)};
            ASSERT_TRUE(parsed) << ToHexText(cid);
            EXPECT_EQ(parsed->codec, codec);
            EXPECT_EQ(parsed->multihash_code, multihash);
            // The same pair with any other digest length is refused.
            cid.erase(cid.end() - 33, cid.end());
            // The erase took off the length byte and the 32 digest bytes. Now 0x21 announces 33
            // bytes and 33 follow, in a total of 40 at most, so neither a mismatch nor the 44-byte
            // bound explains the refusal.
            cid.push_back(0x21);
            EXPECT_FALSE(ParseCidBytes(Concat(cid, Digest(33)))) << ToHexText(cid);
        }
    }
}

TEST(IpfsCid, ParseCidTextReadsEachAcceptedForm)
{
    const Bytes v0{Concat(HexBytes("12 20"), HexBytes(DIGEST_HEX))};
    const auto parsed_v0{ParseCidText(CIDV0_TEXT)};
    ASSERT_TRUE(parsed_v0);
    EXPECT_EQ(parsed_v0->version, 0);
    EXPECT_EQ(parsed_v0->codec, 0x70u);
    EXPECT_EQ(parsed_v0->multihash_code, 0x12u);
    EXPECT_EQ(parsed_v0->digest_size, 32);
    EXPECT_EQ(parsed_v0->bytes, v0);
    // 34 bytes starting with 12 20 go back to base58 without a prefix letter, so a version 0 text
    // survives the round trip.
    EXPECT_EQ(CidBytesToText(v0), CIDV0_TEXT);

    const Bytes v1{Concat(HexBytes("01 70 12 20"), HexBytes(DIGEST_HEX))};
    // Base32 is read in either case, both the prefix letter and the digits. The text written back
    // is lower case, so all three spellings end up as the same string.
    const std::string upper_rest{AsciiToUpper(CIDV1_DAG_PB_TEXT.substr(1))};
    for (const std::string& text : {CIDV1_DAG_PB_TEXT, "B" + upper_rest, "b" + upper_rest}) {
        const auto parsed{ParseCidText(text)};
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->version, 1);
        EXPECT_EQ(parsed->bytes, v1);
        EXPECT_EQ(CidBytesToText(parsed->bytes), CIDV1_DAG_PB_TEXT);
    }

    const Bytes raw{Concat(HexBytes("01 55 12 20"), HexBytes(HELLO_SHA256_HEX))};
    for (const std::string& text : {RAW_BASE32_TEXT, RAW_HEX_TEXT, RAW_BASE58_TEXT, "f" + AsciiToUpper(RAW_HEX_TEXT.substr(1))}) {
        const auto parsed{ParseCidText(text)};
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->bytes, raw) << text;
        EXPECT_EQ(parsed->codec, 0x55u);
    }
}

TEST(IpfsCid, ParseCidTextRefusesOtherForms)
{
    // A version 0 text needs exactly 46 characters, so 45 and 47 are refused. F and Z are not
    // taken as prefixes, although B is. The last entry keeps 71 hex digits, which is no whole
    // number of bytes.
    std::vector<std::string> refused{
        "",
        CIDV0_TEXT.substr(0, 45),
        CIDV0_TEXT + "1",
        "F" + RAW_HEX_TEXT.substr(1),
        "Z" + RAW_BASE58_TEXT.substr(1),
        "mAVUSICzyTbpfsKMOJug7KsW54p4bFh5cH6dCXnMEM2KTi5gk",
        "uAVUSICzyTbpfsKMOJug7KsW54p4bFh5cH6dCXnMEM2KTi5gk",
        "f" + RAW_HEX_TEXT.substr(2), // odd digit count
    };
    // Characters outside the base58 alphabet in an otherwise well-formed "Qm" text.
    for (const char c : {'0', 'O', 'I', 'l'}) {
        std::string text{CIDV0_TEXT};
        // The length and the "Qm" start are untouched, so the foreign character alone causes the
        // refusal.
        text[20] = c;
        refused.push_back(text);
    }
    // Covers prefix letters with nothing after them, and a NUL byte, which this constructor keeps
    // as a string of one character.
    for (int c = 0; c < 256; ++c) refused.emplace_back(1, static_cast<char>(c));
    // Valid base32 CIDs with one more character: a decoder that dropped the spare bits would
    // return the valid bytes, so these lengths (1, 3 and 6 modulo 8) must fail to decode.
    for (const Bytes& cid : {Concat(HexBytes("01 70 12 20"), Digest(32)),             // 58 + 1 = 59 characters
                             Concat(HexBytes("01 70 a0 e4 02 20"), Digest(32)),       // 61 + 1 = 62
                             Concat(HexBytes("81 80 80 80 00 70 12 20"), Digest(32))}) { // 64 + 1 = 65
        const std::string valid{"b" + Base32Encode(cid, /*pad=*/false)};
        ASSERT_TRUE(ParseCidText(valid)) << valid;
        refused.push_back(valid + "a");
        // The prefix letter is not counted. In the first case 59 characters carry 295 bits: 288
        // for the 36 bytes and 7 spare ones, all zero because "a" stands for 0.
        const size_t remainder{(refused.back().size() - 1) % 8};
        EXPECT_TRUE(remainder == 1 || remainder == 3 || remainder == 6) << refused.back();
    }
    for (const std::string& text : refused) {
        EXPECT_FALSE(ParseCidText(text)) << '"' << text << '"';
        EXPECT_FALSE(IsValidCidText(text)) << '"' << text << '"';
    }
}

TEST(IpfsCid, WhiteSpaceAndControlBytesAreRefusedBeforeDecoding)
{
    // The hex and base58 decoders skip white space, which must not reach request lines and query
    // strings through a "valid" CID text.
    const std::string hex_pairs{RAW_HEX_TEXT.substr(1)};
    const std::string base58_digits{RAW_BASE58_TEXT.substr(1)};
    // The gap comes after eight digits, between two hex pairs, where a lenient decoder would step
    // over it. The NUL is added through std::string(1, '\0'), since a plain "\0" literal would
    // append nothing.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"f" + hex_pairs.substr(0, 8) + " " + hex_pairs.substr(8), RAW_HEX_TEXT},
        {"f" + hex_pairs.substr(0, 8) + "\t" + hex_pairs.substr(8), RAW_HEX_TEXT},
        {"f" + hex_pairs.substr(0, 8) + "\r\n" + hex_pairs.substr(8), RAW_HEX_TEXT},
        {"z " + base58_digits, RAW_BASE58_TEXT},
        {RAW_BASE58_TEXT + "\n", RAW_BASE58_TEXT},
        {CIDV0_TEXT + "\n", CIDV0_TEXT},
        {RAW_BASE32_TEXT + std::string(1, '\0'), RAW_BASE32_TEXT},
        {RAW_HEX_TEXT + "\x7f", RAW_HEX_TEXT},
    };
    for (const auto& [with_blank, plain] : cases) {
        EXPECT_FALSE(ParseCidText(with_blank)) << '"' << with_blank << '"';
        EXPECT_FALSE(IsValidCidText(with_blank)) << '"' << with_blank << '"';
        EXPECT_TRUE(ParseCidText(plain)) << plain;
        EXPECT_TRUE(IsValidCidText(plain)) << plain;
    }
}

TEST(IpfsCid, CidBytesToTextFormatsAnyBytes)
{
    // Formatting does not check that the bytes form a CID. 00 is 8 bits, filled up with zeros to
    // the two digits "aa" behind the prefix b. ff 01 splits into 11111 11100 00000 10000, which is
    // "74aq". Empty input gives empty text, without a prefix.
    EXPECT_EQ(CidBytesToText(HexBytes("00")), "baa");
    EXPECT_EQ(CidBytesToText(Bytes{}), "");
    EXPECT_EQ(CidBytesToText(HexBytes("ff 01")), "b74aq");
    // 34 bytes that only look like a CIDv0 after the second byte, and a 35-byte string, go to base32.
    const Bytes not_v0{Concat(HexBytes("12 21"), Digest(32))};
    const std::string not_v0_text{CidBytesToText(not_v0)};
    EXPECT_EQ(not_v0_text, "b" + Base32Encode(not_v0, /*pad=*/false));
    EXPECT_EQ(not_v0_text.find('='), std::string::npos);
    const Bytes v0_and_one{Concat(HexBytes("12 20"), Digest(33))};
    EXPECT_EQ(CidBytesToText(v0_and_one)[0], 'b');
    // An all-zero digest is the smallest number a version 0 CID can stand for, and it still gives
    // 46 characters starting with "Qm".
    const std::string v0_text{CidBytesToText(Concat(HexBytes("12 20"), Digest(32, 0x00)))};
    EXPECT_EQ(v0_text.size(), 46u);
    EXPECT_EQ(v0_text.substr(0, 2), "Qm");
}

} // namespace
