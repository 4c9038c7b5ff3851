/*
 * Checks how commitments tagged zlt1, zlt2 and zlt3 are written into OP_RETURN scripts and read
 * back out of a coinbase. Payloads are laid out by hand from a tag, fixed ids and filler bytes,
 * wrapped by OpReturn and put into a transaction by Coinbase; a parser then returns the fields, or
 * an empty optional with a reason that may be empty. The script builders are compared with the
 * same layout and then fed to the parsers. The helpers rely on EncodePushData, which has a test of
 * its own.
 */
#include <ipfscommit.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/allocation_counter.h>
#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Copies four characters and leaves out the terminating NUL, so tag must point to at least four.
Bytes Tag(const char* tag) { return Bytes(tag, tag + 4); }

// Neighbouring bytes differ, so a field cut at the wrong offset does not compare equal. Values
// wrap after 0xff: a start of 0xff gives ff, 00, 01.
Bytes Sequence(size_t n, unsigned char start)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(start + i);
    return out;
}

// The bytes go in as they are; streaming the vector into a CScript with << would put a push prefix
// in front of them.
CScript ScriptOf(const Bytes& bytes)
{
    CScript script;
    script.insert(script.end(), bytes.begin(), bytes.end());
    return script;
}

/** OP_RETURN and the shortest push of payload. */
Bytes OpReturn(const Bytes& payload) { return Concat({{0x6a}, EncodePushData(payload)}); }

/** A coinbase with one output per script (a P2WPKH output first, as a miner pays itself). */
CTransaction Coinbase(const std::vector<Bytes>& scripts)
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    tx.vin[0].prevout.SetNull();
    // Output 0 does not start with OP_RETURN, so a parser has to look past it to find a
    // commitment, and it is there even when scripts is empty.
    tx.vout.emplace_back(50, ScriptOf(Concat({{0x00, 0x14}, Bytes(20, 0x33)})));
    for (const Bytes& script : scripts) tx.vout.emplace_back(0, ScriptOf(script));
    return CTransaction{tx};
}

const Bytes TXID{Sequence(32, 0x40)};
const Bytes CIDV0{Concat({HexBytes("12 20"), Sequence(32, 0x90)})};
const Bytes CIDV1_44{Concat({HexBytes("81 80 80 80 80 80 80 80 00 70 12 20"), Sequence(32, 0x90)})};
const otp::PadID PAD_ID{1, 2, 3, 4, 5, 6, 7, 8};

// The payload is 4 + 32 bytes plus the CID: 70 with CIDV0 and 80 with CIDV1_44.
Bytes Zlt1(const Bytes& cid) { return Concat({Tag("zlt1"), TXID, cid}); }
// 4 + 32 + 8 bytes precede the encrypted part, so the payload has 44 + encrypted_size bytes.
Bytes Zlt2(size_t encrypted_size) { return Concat({Tag("zlt2"), TXID, Bytes(PAD_ID.begin(), PAD_ID.end()), Sequence(encrypted_size, 0xc0)}); }
// There is no txid in this layout: 4 + 1 + 8 bytes precede the encrypted part, giving 13 +
// encrypted_size.
Bytes Zlt3(unsigned char flags, size_t encrypted_size) { return Concat({Tag("zlt3"), {flags}, Bytes(PAD_ID.begin(), PAD_ID.end()), Sequence(encrypted_size, 0xd0)}); }

TEST(IpfsCommit, ExtractOpReturnPayloadTakesOnlyOneTrailingPush)
{
    const Bytes abcd{'a', 'b', 'c', 'd'};
    // Push forms longer than needed are accepted, with little-endian lengths: 4d 04 00 means 4. An
    // empty payload pushed as 4c 00 is a result, while the single byte 00 is refused. In 4e ff ff
    // ff ff the length is 4294967295 with one byte left, so comparing it with the remainder must
    // not overflow. Anything after the push, even another push, refuses the script.
    const std::vector<std::pair<const char*, std::optional<Bytes>>> cases{
        {"6a 04 61626364", abcd},
        {"6a 4c 04 61626364", abcd},
        {"6a 4d 04 00 61626364", abcd},
        {"6a 4e 04 00 00 00 61626364", abcd},
        {"6a 4c 00", Bytes{}},
        {"", std::nullopt},
        {"6a", std::nullopt},
        {"6b 04 61626364", std::nullopt},
        {"00 6a 04 61626364", std::nullopt},
        {"6a 04 61626364 75", std::nullopt},
        {"6a 04 61626364 01 ff", std::nullopt},
        {"6a 04 616263", std::nullopt},
        {"6a 4d 04", std::nullopt},
        {"6a 4e ff ff ff ff 61", std::nullopt},
        {"6a 00", std::nullopt},
        {"6a 51", std::nullopt},
        {"6a 6a", std::nullopt},
    };
    for (const auto& [hex, expected] : cases) {
        EXPECT_EQ(ExtractOpReturnPayload(ScriptOf(HexBytes(hex))), expected) << hex;
    }
}

TEST(IpfsCommit, EncodePushDataUsesTheShortestPrefix)
{
    // The sizes sit on the limits: 75 is the last length that is its own opcode, 255 the last with
    // a one-byte length and 65535 the last with two. 256 is written 00 01, low byte first.
    const std::vector<std::pair<size_t, const char*>> cases{
        {0, "00"}, {75, "4b"}, {76, "4c 4c"}, {255, "4c ff"}, {256, "4d 00 01"}, {65535, "4d ff ff"}, {65536, "4e 00 00 01 00"},
    };
    for (const auto& [size, prefix_hex] : cases) {
        const Bytes data{Sequence(size, 0x01)};
        const Bytes prefix{HexBytes(prefix_hex)};
        const Bytes push{EncodePushData(data)};
        ASSERT_EQ(push.size(), prefix.size() + size) << size;
        EXPECT_EQ(Bytes(push.begin(), push.begin() + prefix.size()), prefix) << size;
        EXPECT_EQ(Bytes(push.begin() + prefix.size(), push.end()), data) << size;
        // An empty payload is left out of the round trip: it is encoded as 00, which
        // ExtractOpReturnPayload refuses.
        if (size > 0) {
            EXPECT_EQ(ExtractOpReturnPayload(ScriptOf(Concat({{0x6a}, push}))), data) << size;
        }
    }
}

// When parses is false, an empty reason means that no payload for this parser was found, which is
// not an error; a filled one means that a payload was found and refused.
struct ParseCase {
    const char* name;
    std::vector<Bytes> scripts;
    bool parses;
    std::string reason;
};

TEST(IpfsCommit, ParseZlt1CommitmentChecksEveryPayload)
{
    const Bytes valid{OpReturn(Zlt1(CIDV0))};
    // Accepted payloads have 70 to 80 bytes: a 33-byte CID makes 69 and a 45-byte one 81. In 6a 4d
    // 46 00 the length is 0x46 = 70. Scanning goes on after a valid payload, so a refused one
    // behind it voids the result; a refused one in front gives its own reason. A tag and body
    // split over two pushes are no payload, hence the empty reason.
    const std::vector<ParseCase> cases{
        {"one 70-byte payload", {valid}, true, ""},
        {"a 44-byte CIDv1 (80 bytes)", {OpReturn(Zlt1(CIDV1_44))}, true, ""},
        {"pushed with OP_PUSHDATA2", {Concat({HexBytes("6a 4d 46 00"), Zlt1(CIDV0)})}, true, ""},
        {"beside zlt2 and zlt3 payloads", {OpReturn(Zlt3(0x02, 36)), valid, OpReturn(Zlt2(36)), OpReturn(Zlt2(3))}, true, ""},
        {"69 bytes", {OpReturn(Zlt1(Bytes(CIDV0.begin(), CIDV0.end() - 1)))}, false, "ipfs-commit-too-small"},
        {"81 bytes", {OpReturn(Zlt1(Concat({CIDV1_44, {0x00}})))}, false, "ipfs-commit-too-large"},
        {"72 bytes whose CID bytes are no CID", {OpReturn(Zlt1(Sequence(36, 0x02)))}, false, "ipfs-commit-bad-cid"},
        {"two valid payloads", {valid, valid}, false, "ipfs-commit-duplicate"},
        {"a valid one, then 90 bytes", {valid, OpReturn(Zlt1(Sequence(54, 0x02)))}, false, "ipfs-commit-too-large"},
        {"a faulty one, then a valid one", {OpReturn(Zlt1(Sequence(36, 0x02))), valid}, false, "ipfs-commit-bad-cid"},
        {"the tag push and a second push", {Concat({HexBytes("6a 04"), Tag("zlt1"), EncodePushData(Concat({TXID, CIDV0}))})}, false, ""},
        {"a three-byte payload", {OpReturn(Bytes{'z', 'l', 't'})}, false, ""},
        {"no OP_RETURN output", {}, false, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand so that a parser that leaves reason untouched fails the rows expecting
        // an empty string.
        std::string reason{"left from an earlier call"};
        const auto parsed{ParseZlt1Commitment(Coinbase(c.scripts), reason)};
        EXPECT_EQ(parsed.has_value(), c.parses);
        EXPECT_EQ(reason, c.reason);
    }

    std::string reason;
    const auto parsed{ParseZlt1Commitment(Coinbase({valid}), reason)};
    ASSERT_TRUE(parsed);
    EXPECT_EQ(Bytes(parsed->anchor_txid.begin(), parsed->anchor_txid.end()), TXID);
    EXPECT_EQ(parsed->cid.bytes, CIDV0);
    EXPECT_EQ(parsed->cid.version, 0);
}

TEST(IpfsCommit, ParseZlt2AndZlt3CommitmentsCheckSizesAndFlags)
{
    // Sizes are 44 plus the encrypted part, so 34 to 36 encrypted bytes give the accepted 78 to
    // 80. Refused payloads under the other tags do not affect this parser.
    const std::vector<ParseCase> zlt2_cases{
        {"78 bytes", {OpReturn(Zlt2(34))}, true, ""},
        {"79 bytes", {OpReturn(Zlt2(35))}, true, ""},
        {"80 bytes", {OpReturn(Zlt2(36))}, true, ""},
        {"77 bytes", {OpReturn(Zlt2(33))}, false, "ipfs-commit-too-small"},
        {"81 bytes", {OpReturn(Zlt2(37))}, false, "ipfs-commit-too-large"},
        {"two", {OpReturn(Zlt2(35)), OpReturn(Zlt2(36))}, false, "ipfs-commit-duplicate"},
        {"beside a faulty zlt1 and zlt3", {OpReturn(Zlt1(Sequence(36, 2))), OpReturn(Zlt3(0x10, 36)), OpReturn(Zlt2(35))}, true, ""},
    };
    for (const ParseCase& c : zlt2_cases) {
        SCOPED_TRACE(std::string{"zlt2 "} + c.name);
        std::string reason{"stale"};
        EXPECT_EQ(ParseZlt2Commitment(Coinbase(c.scripts), reason).has_value(), c.parses);
        EXPECT_EQ(reason, c.reason);
    }
    // Sizes are 13 plus the encrypted part: 34 to 44 encrypted bytes give the accepted 47 to 57.
    // Bit 0x02 must be set and is tested before the reserved bits: 0x10 lacks it and reports
    // "not-encrypted", 0x12 has it and reports "reserved-flag". Flags come before the CID size, so
    // 0x12 with 58 bytes reports the flag. A refused payload after a valid one gives its own
    // reason, not the duplicate one.
    const std::vector<ParseCase> zlt3_cases{
        {"flags 0x0F", {OpReturn(Zlt3(0x0F, 36))}, true, ""},
        {"47 bytes", {OpReturn(Zlt3(0x02, 34))}, true, ""},
        {"57 bytes", {OpReturn(Zlt3(0x02, 44))}, true, ""},
        {"flags 0x10", {OpReturn(Zlt3(0x10, 36))}, false, "ipfs-commit-not-encrypted"},
        {"flags 0x12", {OpReturn(Zlt3(0x12, 36))}, false, "ipfs-commit-reserved-flag"},
        {"flags 0x02, 58 bytes", {OpReturn(Zlt3(0x02, 45))}, false, "ipfs-commit-bad-cid-size"},
        {"flags 0x12, 58 bytes", {OpReturn(Zlt3(0x12, 45))}, false, "ipfs-commit-reserved-flag"},
        {"81 bytes", {OpReturn(Zlt3(0x02, 68))}, false, "ipfs-commit-too-large"},
        {"46 bytes", {OpReturn(Zlt3(0x02, 33))}, false, "ipfs-commit-too-small"},
        {"two valid", {OpReturn(Zlt3(0x02, 36)), OpReturn(Zlt3(0x03, 34))}, false, "ipfs-commit-duplicate-pertx"},
        {"valid, then faulty", {OpReturn(Zlt3(0x02, 36)), OpReturn(Zlt3(0x20, 36))}, false, "ipfs-commit-not-encrypted"},
    };
    for (const ParseCase& c : zlt3_cases) {
        SCOPED_TRACE(std::string{"zlt3 "} + c.name);
        std::string reason{"stale"};
        EXPECT_EQ(ParseZlt3Commitment(Coinbase(c.scripts), reason).has_value(), c.parses);
        EXPECT_EQ(reason, c.reason);
    }

    std::string reason;
    const auto zlt2{ParseZlt2Commitment(Coinbase({OpReturn(Zlt2(35))}), reason)};
    ASSERT_TRUE(zlt2);
    EXPECT_EQ(Bytes(zlt2->anchor_txid.begin(), zlt2->anchor_txid.end()), TXID);
    EXPECT_EQ(zlt2->pad_id, PAD_ID);
    EXPECT_EQ(zlt2->encrypted_cid, Sequence(35, 0xc0));
    const auto zlt3{ParseZlt3Commitment(Coinbase({OpReturn(Zlt3(0x0F, 36))}), reason)};
    ASSERT_TRUE(zlt3);
    EXPECT_EQ(zlt3->flags, 0x0F);
    EXPECT_EQ(zlt3->pad_id, PAD_ID);
    EXPECT_EQ(zlt3->encrypted_cid, Sequence(36, 0xd0));
}

TEST(IpfsCommit, BuildersGiveTheLayoutAndParseBack)
{
    const uint256 txid{TXID};
    std::string reason;

    const Bytes zlt1_v0{BuildZlt1CommitScript(txid, CIDV0)};
    EXPECT_EQ(zlt1_v0.size(), 72u);
    EXPECT_EQ(Bytes(zlt1_v0.begin(), zlt1_v0.begin() + 2), HexBytes("6a 46"));
    EXPECT_EQ(Bytes(zlt1_v0.begin() + 2, zlt1_v0.end()), Zlt1(CIDV0));
    // 8 + 32 = 40 bytes bring the payload to 76, the first size that needs the 4c prefix; the
    // script is then 1 + 2 + 76 = 79 bytes.
    const Bytes cid40{Concat({HexBytes("81 80 80 80 00 70 12 20"), Sequence(32, 0x90)})};
    const Bytes zlt1_40{BuildZlt1CommitScript(txid, cid40)};
    EXPECT_EQ(zlt1_40.size(), 79u);
    EXPECT_EQ(Bytes(zlt1_40.begin(), zlt1_40.begin() + 3), HexBytes("6a 4c 4c"));
    for (const auto& [script, cid] : {std::pair{zlt1_v0, CIDV0}, std::pair{zlt1_40, cid40}}) {
        const auto parsed{ParseZlt1Commitment(Coinbase({script}), reason)};
        ASSERT_TRUE(parsed) << reason;
        EXPECT_EQ(parsed->anchor_txid, txid);
        EXPECT_EQ(parsed->cid.bytes, cid);
    }

    const Bytes encrypted36{Sequence(36, 0xe0)};
    const Bytes zlt2{BuildZlt2CommitScript(txid, PAD_ID, encrypted36)};
    EXPECT_EQ(zlt2.size(), 83u);
    EXPECT_EQ(Bytes(zlt2.begin(), zlt2.begin() + 3), HexBytes("6a 4c 50"));
    EXPECT_EQ(Bytes(zlt2.begin() + 3, zlt2.end()), Concat({Tag("zlt2"), TXID, Bytes(PAD_ID.begin(), PAD_ID.end()), encrypted36}));
    const auto parsed2{ParseZlt2Commitment(Coinbase({zlt2}), reason)};
    ASSERT_TRUE(parsed2) << reason;
    EXPECT_EQ(parsed2->anchor_txid, txid);
    EXPECT_EQ(parsed2->pad_id, PAD_ID);
    EXPECT_EQ(parsed2->encrypted_cid, encrypted36);

    const Bytes zlt3{BuildZlt3CommitScript(IPFS_FLAG_ENCRYPTED, PAD_ID, encrypted36)};
    // The 49 payload bytes (0x31) still fit a direct push: 1 + 1 + 49 = 51.
    EXPECT_EQ(zlt3.size(), 51u);
    EXPECT_EQ(Bytes(zlt3.begin(), zlt3.begin() + 2), HexBytes("6a 31"));
    EXPECT_EQ(Bytes(zlt3.begin() + 2, zlt3.end()), Concat({Tag("zlt3"), {0x02}, Bytes(PAD_ID.begin(), PAD_ID.end()), encrypted36}));
    const auto parsed3{ParseZlt3Commitment(Coinbase({zlt3}), reason)};
    ASSERT_TRUE(parsed3) << reason;
    EXPECT_EQ(parsed3->flags, IPFS_FLAG_ENCRYPTED);
    EXPECT_EQ(parsed3->pad_id, PAD_ID);
    EXPECT_EQ(parsed3->encrypted_cid, encrypted36);
}

TEST(IpfsCommit, ParsersAllocateNothingWithoutOpReturnOutputs)
{
    if (!ALLOCATIONS_COUNTED) GTEST_SKIP() << "the sanitizer's runtime owns operator new: no allocation is counted";
    CMutableTransaction spend;
    spend.vin.resize(1);
    spend.vin[0].prevout.n = 0;
    for (unsigned char i = 0; i < 2; ++i) spend.vout.emplace_back(1000, ScriptOf(Concat({{0x00, 0x14}, Bytes(20, i)})));
    const CTransaction tx{spend};
    std::string reason;
    // Room is reserved before counting starts, so a short reason could be written without touching
    // the heap.
    reason.reserve(64);
    // Read after the transaction and the string are built, because their allocations must not
    // count.
    const uint64_t before{ThreadAllocationCount()};
    // || moves on to the next parser only while the earlier ones returned nothing, so a false
    // result also shows that all three ran.
    const bool any{ParseZlt1Commitment(tx, reason) || ParseZlt2Commitment(tx, reason) || ParseZlt3Commitment(tx, reason)};
    EXPECT_EQ(ThreadAllocationCount(), before);
    EXPECT_FALSE(any);
    EXPECT_TRUE(reason.empty());
}

} // namespace
