/*
 * Turns values into bytes and back through the serialization templates, comparing the bytes as hex
 * text so that an expected value can be read as wire format. The first tests fix the two
 * variable-length integer encodings, CompactSize and VarInt, including the inputs a reader must
 * refuse. Later tests build on them: scripts, strings, vectors, sets and maps carry a CompactSize
 * count, and small record types show how field lists, formatters and stream parameters combine.
 * Reading consumes a stream, so the tests check its bytes or size before reading and often check
 * afterwards that nothing is left.
 */
#include <serialize.h>

#include <script/script.h>
#include <streams.h>
#include <test/util/hexbytes.h>
#include <tx_ser_params.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Serializes into a fresh stream and returns all its bytes as hex, so wrappers such as VARINT or
// TX_SER_WITH_WITNESS can be passed in place of a plain object.
template <typename T>
std::string Written(const T& obj)
{
    DataStream ds;
    ds << obj;
    return ToHexText(ds);
}

TEST(CompactSize, BoundariesRoundTripInTheirShortestForm)
{
    struct Case {
        uint64_t value;
        const char* hex;
    };
    // The values sit on both sides of each width change. Up to 252 the value is its own byte; 253
    // needs the prefix fd and two little-endian bytes, 0x10000 needs fe and four, 0x100000000
    // needs ff and eight.
    const Case cases[] = {
        {0, "00"},
        {252, "fc"},
        {253, "fdfd00"},
        {0xFFFF, "fdffff"},
        {0x10000, "fe00000100"},
        {0xFFFFFFFF, "feffffffff"},
        {0x100000000, "ff0000000001000000"},
        {0xFFFFFFFFFFFFFFFF, "ffffffffffffffffff"},
    };
    for (const auto& c : cases) {
        DataStream ds;
        WriteCompactSize(ds, c.value);
        EXPECT_EQ(ToHexText(ds), c.hex) << c.value;
        EXPECT_EQ(GetCompactSizeLength(c.value), ds.size()) << c.value;
        // The range check is off because the larger cases exceed COMPACT_SIZE_LIMIT, which would
        // make a checked read throw.
        EXPECT_EQ(ReadCompactSize(ds, false), c.value);
        EXPECT_TRUE(ds.empty());
    }
    EXPECT_EQ(GetCompactSizeLength(252), 1u);
    EXPECT_EQ(GetCompactSizeLength(253), 3u);
    EXPECT_EQ(GetCompactSizeLength(0x10000), 5u);
    EXPECT_EQ(GetCompactSizeLength(0x100000000), 9u);
}

TEST(CompactSize, RejectsLongFormsAndOversizeValues)
{
    struct Case {
        const char* hex;
        bool range_check;
        const char* error; // nullptr: reads `value`
        uint64_t value;
    };
    // A length must use its shortest form whether or not the range is checked: fd fc 00 holds 252,
    // which fits one byte, and fe ff ff 00 00 holds 65535, which fits the fd form. The limit
    // itself is still accepted: fe 00 00 00 02 is 0x02000000, equal to COMPACT_SIZE_LIMIT, and one
    // more is refused only when range_check is set.
    const Case cases[] = {
        {"fd fc 00", true, "non-canonical ReadCompactSize()", 0},
        {"fe ff ff 00 00", true, "non-canonical ReadCompactSize()", 0},
        {"fe ff ff 00 00", false, "non-canonical ReadCompactSize()", 0},
        {"ff ff ff ff ff 00 00 00 00", false, "non-canonical ReadCompactSize()", 0},
        {"ff 00 00 00 00 01 00 00 00", true, "ReadCompactSize(): size too large", 0},
        {"ff 00 00 00 00 01 00 00 00", false, nullptr, 0x100000000},
        {"fe 00 00 00 02", true, nullptr, COMPACT_SIZE_LIMIT},
        {"fe 01 00 00 02", true, "ReadCompactSize(): size too large", 0},
        {"fe 01 00 00 02", false, nullptr, COMPACT_SIZE_LIMIT + 1},
        {"fd fd 00", true, nullptr, 253},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        DataStream ds{HexBytes(c.hex)};
        if (c.error) {
            EXPECT_TRUE(FailsWithStreamError([&] { ReadCompactSize(ds, c.range_check); }, c.error));
        } else {
            EXPECT_EQ(ReadCompactSize(ds, c.range_check), c.value);
        }
    }
}

TEST(CompactSize, ShortStreamKeepsWhatItCouldNotRead)
{
    // The prefix fd asks for two more bytes and only one is there. The failed two-byte read takes
    // nothing, so 01 remains.
    DataStream ds{HexBytes("fd 01")};
    EXPECT_TRUE(FailsWithStreamError([&] { ReadCompactSize(ds); }, "DataStream::read(): end of data"));
    ASSERT_EQ(ds.size(), 1u) << "the prefix byte stays consumed, the 01 unread";
    EXPECT_EQ(ToHexText(ds), "01");

    // Here fe asks for four bytes and finds two. The error text names the reader type, so each
    // reader has its own expected message.
    const auto short_bytes{HexBytes("fe 01 02")};
    SpanReader sr{short_bytes};
    EXPECT_TRUE(FailsWithStreamError([&] { ReadCompactSize(sr); }, "SpanReader::read(): end of data"));
}

TEST(VarInt, EncodesEachValueOneWay)
{
    struct Case {
        uint64_t value;
        const char* hex;
    };
    // Each byte carries seven bits, highest group first, with the top bit set on all but the last
    // byte. One is added at every continuation, which leaves no second spelling for a value: 81 00
    // gives (1 + 1) * 128 + 0 = 256, and ff 7f gives (127 + 1) * 128 + 127 = 16511, the last
    // two-byte value.
    const Case cases[] = {
        {0, "00"},
        {127, "7f"},
        {128, "8000"},
        {255, "807f"},
        {256, "8100"},
        {16383, "fe7f"},
        {16511, "ff7f"},
        {16512, "808000"},
        {0xFFFFFFFFFFFFFFFF, "80fefefefefefefefe7f"},
    };
    for (const auto& c : cases) {
        DataStream ds;
        WriteVarInt(ds, c.value);
        EXPECT_EQ(ToHexText(ds), c.hex) << c.value;
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // comma in the template list.
        EXPECT_EQ((ReadVarInt<VarIntMode::DEFAULT, uint64_t>(ds)), c.value);
        EXPECT_TRUE(ds.empty());
        // The encoding depends on the value and not on the integer's width, so a narrower type has
        // to give the same hex. The bounds here and below keep the casts from changing the value.
        if (c.value <= 0xFFFFFFFF) {
            DataStream narrow;
            WriteVarInt(narrow, static_cast<uint32_t>(c.value));
            EXPECT_EQ(ToHexText(narrow), c.hex);
        }
        if (c.value <= 0x7FFFFFFF) {
            DataStream signed_stream;
            WriteVarInt<VarIntMode::NONNEGATIVE_SIGNED>(signed_stream, static_cast<int32_t>(c.value));
            EXPECT_EQ(ToHexText(signed_stream), c.hex);
        }
    }
}

TEST(VarInt, RefusesValuesBeyondTheTargetType)
{
    auto read_u32 = [](const char* hex) { DataStream ds{HexBytes(hex)}; return ReadVarInt<VarIntMode::DEFAULT, uint32_t>(ds); };
    auto read_i32 = [](const char* hex) { DataStream ds{HexBytes(hex)}; return ReadVarInt<VarIntMode::NONNEGATIVE_SIGNED, int32_t>(ds); };
    auto read_u64 = [](const char* hex) { DataStream ds{HexBytes(hex)}; return ReadVarInt<VarIntMode::DEFAULT, uint64_t>(ds); };

    // Each accepted string is the largest value of its type, and the similar one ending in ff 00
    // is exactly one more. For 32 bits, 8e fe fe ff 00 would be 0x100000000, so the reader has to
    // notice the overflow before the last step wraps to zero.
    EXPECT_EQ(read_u32("8e fe fe fe 7f"), 0xFFFFFFFFu);
    EXPECT_TRUE(FailsWithStreamError([&] { read_u32("8e fe fe ff 00"); }, "ReadVarInt(): size too large"));
    EXPECT_TRUE(FailsWithStreamError([&] { read_u32("ff ff ff ff ff 7f"); }, "ReadVarInt(): size too large"));
    EXPECT_EQ(read_i32("86 fe fe fe 7f"), 0x7FFFFFFF);
    EXPECT_TRUE(FailsWithStreamError([&] { read_i32("86 fe fe ff 00"); }, "ReadVarInt(): size too large"));
    EXPECT_EQ(read_u64("80 fe fe fe fe fe fe fe fe 7f"), std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(FailsWithStreamError([&] { read_u64("80 fe fe fe fe fe fe fe ff 00"); }, "ReadVarInt(): size too large"));

    // Both bytes have the continuation bit set, so the reader still wants another byte when the
    // stream ends.
    EXPECT_TRUE(FailsWithStreamError([&] { read_u64("80 80"); }, "DataStream::read(): end of data"));
    const auto one_byte{HexBytes("ff")};
    SpanReader sr{one_byte};
    EXPECT_TRUE(FailsWithStreamError([&] { ReadVarInt<VarIntMode::DEFAULT, uint32_t>(sr); }, "SpanReader::read(): end of data"));
}

TEST(Serialize, IntegersAreLittleEndianOfTheirWidth)
{
    EXPECT_EQ(Written(uint8_t{0xab}), "ab");
    // As 16 bits, -2 is 0xfffe, and the low byte goes first.
    EXPECT_EQ(Written(int16_t{-2}), "feff");
    EXPECT_EQ(Written(uint32_t{0x01020304}), "04030201");
    EXPECT_EQ(Written(int64_t{-1}), "ffffffffffffffff");
    EXPECT_EQ(Written(uint64_t{0x0102030405060708}), "0807060504030201");
    EXPECT_EQ(Written(true), "01");

    // The stream has no separators: the width of each target type decides how many bytes it takes,
    // here four, eight and one.
    DataStream ds{HexBytes("04030201 0807060504030201 ff")};
    uint32_t a;
    int64_t b;
    int8_t c;
    ds >> a >> b >> c;
    EXPECT_EQ(a, 0x01020304u);
    EXPECT_EQ(b, 0x0102030405060708);
    EXPECT_EQ(c, -1);
}

// Takes 12 bytes on the wire, while the allocation limit below is counted with sizeof(Record), its
// size in memory.
struct Record {
    uint64_t a{0};
    uint32_t b{0};
    SERIALIZE_METHODS(Record, obj) { READWRITE(obj.a, obj.b); }
};

/** One byte on the wire, 64 in memory: 78,125 elements per allocation step. */
struct Wide {
    uint8_t v{0};
    // Left out of READWRITE on purpose, so that many allocation steps' worth of memory needs only
    // a short stream.
    uint8_t padding[63]{};
    SERIALIZE_METHODS(Wide, obj) { READWRITE(obj.v); }
};

TEST(Serialize, ScriptIsLengthThenBytes)
{
    const auto p2wpkh{HexBytes("0014 000102030405060708090a0b0c0d0e0f10111213")};
    CScript script;
    DataStream ds{HexBytes("16")};
    // A raw write adds no length of its own; the 16 already in the stream is the prefix, 0x16 = 22
    // for two opcode bytes and a 20-byte hash.
    ds.write(std::as_bytes(std::span{p2wpkh}));
    ds >> script;
    EXPECT_EQ(script.size(), 22u);
    EXPECT_EQ(script.allocated_memory(), 0u) << "a 22-byte script stays inline";
    EXPECT_EQ(Written(script), "16" + ToHexText(p2wpkh));

    CScript long_script;
    long_script.resize(300);
    // Marks the final byte, so a copy that loses the end of the script compares unequal.
    long_script[299] = 0xac;
    DataStream back_stream;
    back_stream << long_script;
    EXPECT_EQ(back_stream.size(), 303u); // fd 2c 01 + bytes
    CScript back;
    back_stream >> back;
    EXPECT_EQ(back, long_script);
}

// A claimed length that the stream does not hold may cost at most one allocation step.
TEST(Serialize, ForgedLengthsAllocateAtMostOneStep)
{
    // CompactSize 30,000,000 followed by only 10 bytes.
    const auto forged = HexBytes("fe 80 c3 c9 01 00 01 02 03 04 05 06 07 08 09");
    {
        // The claimed 30,000,000 lies below COMPACT_SIZE_LIMIT (33,554,432), so the length itself
        // is accepted and the failure comes only when the contents run out. The capacity then
        // shows how much was reserved on the strength of the claim.
        std::vector<unsigned char> bytes;
        DataStream ds{forged};
        EXPECT_TRUE(FailsWithStreamError([&] { ds >> bytes; }, "DataStream::read(): end of data"));
        EXPECT_LE(bytes.capacity(), size_t{VECTOR_ALLOC_STEP});
    }
    {
        CScript script;
        DataStream ds{forged};
        EXPECT_TRUE(FailsWithStreamError([&] { ds >> script; }, "DataStream::read(): end of data"));
        EXPECT_LE(script.capacity(), size_t{VECTOR_ALLOC_STEP});
    }
    {
        std::string text;
        DataStream ds{forged};
        EXPECT_TRUE(FailsWithStreamError([&] { ds >> text; }, "DataStream::read(): end of data"));
        EXPECT_LE(text.capacity(), size_t{VECTOR_ALLOC_STEP});
    }
    {
        std::vector<Record> records;
        DataStream ds{HexBytes("fe 40 42 0f 00")}; // 1,000,000 records claimed
        // Two complete records follow the count, so reading fails at the third.
        ds << Record{1, 2} << Record{3, 4};
        EXPECT_TRUE(FailsWithStreamError([&] { ds >> records; }, "DataStream::read(): end of data"));
        // Capacity counts elements, so the byte limit is divided by the element size.
        EXPECT_LE(records.capacity(), VECTOR_ALLOC_STEP / sizeof(Record));
        // Elements read before the failure stay in the vector. Only a lower bound is asked of the
        // size, and the assertion also guards the index below.
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[1].a, 3u);
    }
}

TEST(Serialize, LongContainersRoundTripAcrossSeveralSteps)
{
    std::vector<unsigned char> bytes(VECTOR_ALLOC_STEP + 123);
    // The pattern repeats every 256 bytes, and a step of 5,000,000 bytes is no multiple of 256, so
    // a chunk stored one step too early or late would show.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<unsigned char>(i * 7);
    std::string text(bytes.begin(), bytes.begin() + VECTOR_ALLOC_STEP + 1);

    // At 64 bytes each these take 6,400,000 bytes of memory, so 78,125 elements fill the first
    // step and 21,875 are left for the next.
    std::vector<Wide> wides(100'000);
    for (size_t i = 0; i < wides.size(); i++) wides[i].v = static_cast<uint8_t>(i);

    CScript script;
    script.resize(5'000'001);
    // This byte lies just past the first 5,000,000, so it survives only if the second step is
    // read.
    script[5'000'000] = 0x6a;

    DataStream ds;
    // All four share one stream, so a container that reads too much or too little also spoils the
    // ones after it.
    ds << bytes << text << wides << script;
    std::vector<unsigned char> bytes_back;
    std::string text_back;
    std::vector<Wide> wides_back;
    CScript script_back;
    ds >> bytes_back >> text_back >> wides_back >> script_back;
    EXPECT_TRUE(ds.empty());
    EXPECT_EQ(bytes_back, bytes);
    EXPECT_EQ(text_back, text);
    ASSERT_EQ(wides_back.size(), wides.size());
    // ASSERT stops at the first mismatch instead of reporting up to 100,000 of them.
    for (size_t i = 0; i < wides.size(); i++) ASSERT_EQ(wides_back[i].v, static_cast<uint8_t>(i));
    EXPECT_EQ(script_back, script);
}

TEST(Serialize, SetsAndMapsKeepTheFirstOfRepeatedKeys)
{
    std::set<uint32_t> set;
    // Three elements are announced, unsorted and with 5 twice. The repeated one must still be
    // consumed, though the set ends up with two.
    DataStream set_stream{HexBytes("03 05000000 07000000 05000000")};
    set_stream >> set;
    EXPECT_EQ(set, (std::set<uint32_t>{5, 7}));
    EXPECT_TRUE(set_stream.empty());

    std::map<uint8_t, std::string> map;
    // Key 1 comes first with "f" and again with "h"; the later value is read and dropped.
    DataStream map_stream{HexBytes("03 01 0166 02 0167 01 0168")};
    map_stream >> map;
    EXPECT_EQ(map, (std::map<uint8_t, std::string>{{1, "f"}, {2, "g"}}));
    EXPECT_TRUE(map_stream.empty());

    const std::map<uint8_t, std::vector<uint16_t>> nested{{1, {2, 3}}, {4, {}}};
    // In order: two entries; key 1 with two 16-bit numbers; key 4 with a count of zero and nothing
    // after it.
    EXPECT_EQ(Written(nested), "02" "01" "02" "0200" "0300" "04" "00");
    // Starts with an unrelated entry, which reading has to remove for the final comparison to
    // hold.
    std::map<uint8_t, std::vector<uint16_t>> nested_back{{9, {9}}};
    DataStream{HexBytes(Written(nested))} >> nested_back;
    EXPECT_EQ(nested_back, nested);
}

TEST(Serialize, FormattersBoundTheirFields)
{
    uint64_t six_bytes{0xFFFFFFFFFFFF};
    EXPECT_EQ(Written(Using<CustomUintFormatter<6>>(six_bytes)), "ffffffffffff");
    // This is 2^48, the first value that does not fit six bytes. The formatter throws before
    // writing, so the sink stays empty.
    six_bytes = 0x1000000000000;
    DataStream sink;
    EXPECT_TRUE(FailsWithStreamError([&] { sink << Using<CustomUintFormatter<6>>(six_bytes); }, "CustomUintFormatter value out of range"));
    EXPECT_TRUE(sink.empty());
    DataStream six{HexBytes("060504030201")};
    six >> Using<CustomUintFormatter<6>>(six_bytes);
    EXPECT_EQ(six_bytes, 0x010203040506u);

    uint16_t index{0};
    DataStream fits{HexBytes("fd ff ff")};
    fits >> Using<LimitedCompactSizeFormatter>(index);
    EXPECT_EQ(index, 65535);
    // 0x10000 is a valid CompactSize but one more than uint16_t can hold. The failed read leaves
    // index at 65535, which the next line writes out again.
    DataStream too_big{HexBytes("fe 00 00 01 00")};
    EXPECT_TRUE(FailsWithStreamError([&] { too_big >> Using<LimitedCompactSizeFormatter>(index); }, "CompactSize exceeds limit of type"));
    EXPECT_EQ(Written(Using<LimitedCompactSizeFormatter>(index)), "fdffff");

    uint32_t height{300};
    // 81 2c decodes as (1 + 1) * 128 + 44 = 300.
    EXPECT_EQ(Written(VARINT(height)), "812c");
    int32_t file{300};
    EXPECT_EQ(Written(VARINT_MODE(file, VarIntMode::NONNEGATIVE_SIGNED)), "812c");

    std::vector<uint64_t> short_ids{1, 0xFFFFFFFFFFFF};
    // The formatter applies to each element: the count stays a CompactSize, and every number takes
    // six bytes instead of eight.
    EXPECT_EQ(Written(Using<VectorFormatter<CustomUintFormatter<6>>>(short_ids)), "02" "010000000000" "ffffffffffff");
}

// Records that read their serialization mode from the stream.
struct Level {
    int depth{0};
    // Supplies the call operator used below as Level{7}(deep), which wraps an object together with
    // these parameters.
    SER_PARAMS_OPFUNC
};

// Appends a marker byte only in witness mode. Nothing in the data says which mode was used, so
// reader and writer must be given the same one.
struct ModalRecord {
    uint8_t value{0};
    bool seen_witness{false};
    int seen_depth{-1};

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << value;
        if (s.template GetParams<TxSerParams>().with_witness) s << uint8_t{0xee};
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        seen_witness = s.template GetParams<TxSerParams>().with_witness;
        s >> value;
        // Skips the marker; otherwise the next record in a vector would start at ee.
        if (seen_witness) s.ignore(1);
    }
};

struct DeepRecord {
    int seen_depth{-1};
    bool seen_witness{false};
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << static_cast<uint8_t>(s.template GetParams<Level>().depth);
        s << static_cast<uint8_t>(s.template GetParams<TxSerParams>().with_witness);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint8_t depth, witness;
        // The bytes are taken only to advance the stream; both seen fields are filled from the
        // stream's parameters, not from what was written.
        s >> depth >> witness;
        seen_depth = s.template GetParams<Level>().depth;
        seen_witness = s.template GetParams<TxSerParams>().with_witness;
    }
};

TEST(Serialize, ParametersReachNestedRecords)
{
    const std::vector<ModalRecord> records{{1}, {2}};
    EXPECT_EQ(Written(TX_SER_WITH_WITNESS(records)), "02" "01ee" "02ee");
    EXPECT_EQ(Written(TX_SER_NO_WITNESS(records)), "02" "01" "02");
    // Counting the size needs the parameters too: one count byte plus two bytes for each of two
    // records.
    EXPECT_EQ(GetSerializeSize(TX_SER_WITH_WITNESS(records)), 5u);

    std::vector<ModalRecord> back;
    DataStream ds{HexBytes("02 01ee 02ee")};
    ds >> TX_SER_WITH_WITNESS(back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[1].seen_witness);
    EXPECT_EQ(back[1].value, 2);

    // Two wrappers: each answers for its own parameter type, whichever is outer.
    const DeepRecord deep;
    EXPECT_EQ(Written(TX_SER_WITH_WITNESS(Level{7}(deep))), "0701");
    EXPECT_EQ(Written(Level{3}(TX_SER_NO_WITNESS(deep))), "0300");
    DeepRecord deep_back;
    DataStream deep_stream{HexBytes("0701")};
    deep_stream >> Level{7}(TX_SER_WITH_WITNESS(deep_back));
    EXPECT_EQ(deep_back.seen_depth, 7);
    EXPECT_TRUE(deep_back.seen_witness);
}

// The order inside READWRITE is the wire order, so moving a field there changes the format.
struct Sample {
    uint32_t id{0};
    std::vector<unsigned char> payload;
    std::string name;
    std::pair<uint16_t, uint256> tagged;
    std::array<unsigned char, 4> magic{};
    SERIALIZE_METHODS(Sample, obj) { READWRITE(obj.id, obj.payload, obj.name, obj.tagged, obj.magic); }
};

struct Immutable {
    const uint32_t id;
    // A const member cannot be assigned after construction, so the value is read in the
    // initializer list; the deserialize_type tag selects this constructor.
    template <typename Stream>
    Immutable(deserialize_type, Stream& s) : id{ReadLittleEndian<uint32_t>(s)} {}
    template <typename Stream>
    void Serialize(Stream& s) const { s << id; }
};

TEST(Serialize, RecordsRoundTripAndCountTheirSize)
{
    Sample sample;
    sample.id = 0x01020304;
    sample.payload = {0xaa, 0xbb};
    sample.name = "zlt";
    sample.tagged.first = 0x0506;
    sample.tagged.second = uint256{std::vector<unsigned char>(32, 0x11)};
    sample.magic = {0xf9, 0xbe, 0xb4, 0xd9};

    const std::string hex{Written(sample)};
    // Payload and name carry a length byte, while the pair, the hash and the fixed-size array are
    // written without one. The total is 4 + 3 + 4 + 2 + 32 + 4 = 49 bytes.
    EXPECT_EQ(hex, "04030201" "02aabb" "037a6c74" "0605" + std::string(64, '1') + "f9beb4d9");
    EXPECT_EQ(GetSerializeSize(sample), hex.size() / 2);

    // With 300 elements the count itself takes three bytes, so the computed size must include a
    // longer prefix: 3 + 300 * 49 = 14,703.
    const std::vector<Sample> many(300, sample);
    DataStream ds;
    ds << many;
    EXPECT_EQ(GetSerializeSize(many), ds.size());

    Sample back;
    DataStream{HexBytes(hex)} >> back;
    EXPECT_EQ(back.id, sample.id);
    EXPECT_EQ(back.payload, sample.payload);
    EXPECT_EQ(back.name, sample.name);
    EXPECT_EQ(back.tagged, sample.tagged);
    EXPECT_EQ(back.magic, sample.magic);

    // Reading creates the object through its deserializing constructor. The pointer adds nothing
    // to the wire, just the four bytes of the id.
    std::shared_ptr<const Immutable> shared;
    DataStream{HexBytes("2a000000")} >> shared;
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->id, 42u);
    EXPECT_EQ(Written(shared), "2a000000");
}

} // namespace
