#include <univalue.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {
// {"a":[1],"c":{}}
UniValue NestedExample()
{
    UniValue object{UniValue::VOBJ};
    UniValue list{UniValue::VARR};
    list.PushBack(1);
    object.AppendKeyValue("a", std::move(list));
    object.AppendKeyValue("c", UniValue{UniValue::VOBJ});
    return object;
}
} // namespace

TEST(EscapeJsonString, FollowsTheEscapeTableForEveryByte)
{
    const struct {
        unsigned char byte;
        std::string written;
    } named[]{
        {0x00, "\\u0000"}, {0x07, "\\u0007"}, {0x08, "\\b"},     {0x09, "\\t"},     {0x0A, "\\n"},
        {0x0B, "\\u000b"}, {0x0C, "\\f"},     {0x0D, "\\r"},     {0x0E, "\\u000e"}, {0x1F, "\\u001f"},
        {'"', "\\\""},     {'\\', "\\\\"},    {0x7F, "\\u007f"}, {'/', "/"},        {0x80, "\x80"},
        {0xC3, "\xC3"},    {0xFF, "\xFF"},    {' ', " "},        {'~', "~"},
    };
    for (const auto& c : named) {
        EXPECT_EQ(EscapeJsonString(std::string(1, static_cast<char>(c.byte))), c.written) << int{c.byte};
    }
    // The 35 escaped bytes are exactly the controls, the quote, the backslash and DEL.
    int escaped{0};
    for (int byte = 0; byte < 256; ++byte) {
        const std::string in(1, static_cast<char>(byte));
        const std::string out{EscapeJsonString(in)};
        if (out != in) ++escaped;
        if (byte < 0x20 && byte != 0x08 && byte != 0x09 && byte != 0x0A && byte != 0x0C && byte != 0x0D) {
            char expected[8];
            std::snprintf(expected, sizeof(expected), "\\u%04x", byte);
            EXPECT_EQ(out, expected);
        }
    }
    EXPECT_EQ(escaped, 35);
    EXPECT_EQ(EscapeJsonString("a\0b\"c\\d/\xC3\xA9"s), "a\\u0000b\\\"c\\\\d/\xC3\xA9");
}

TEST(UniValueWrite, ScalarsAndKeysInCompactForm)
{
    UniValue object{UniValue::VOBJ};
    object.AppendKeyValue("a", 1);
    UniValue list{UniValue::VARR};
    list.PushBack(true);
    list.PushBack(UniValue{});
    object.AppendKeyValue("b", list);
    EXPECT_EQ(object.Write(), R"({"a":1,"b":[true,null]})");

    const struct {
        UniValue value;
        std::string written;
    } cases[]{
        {UniValue{}, "null"},
        {UniValue{true}, "true"},
        {UniValue{false}, "false"},
        {UniValue{UniValue::VBOOL, "yes"}, "false"},
        {UniValue{UniValue::VNUM, "1.50"}, "1.50"},
        {UniValue{UniValue::VNUM, "1E5"}, "1E5"},
        {UniValue{"tab\there \"q\" \x7f/\xE2\x82\xAC"}, "\"tab\\there \\\"q\\\" \\u007f/\xE2\x82\xAC\""},
        {UniValue{UniValue::VARR}, "[]"},
        {UniValue{UniValue::VOBJ}, "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.Write(), c.written);

    UniValue keyed{UniValue::VOBJ};
    keyed.AppendKeyValue("k\"\n", 1);
    keyed.AppendKeyValue("d", 2);
    keyed.AppendKeyValue("k\"\n", 3);
    EXPECT_EQ(keyed.Write(), "{\"k\\\"\\n\":1,\"d\":2,\"k\\\"\\n\":3}");
}

TEST(UniValueWrite, IndentsOneMemberPerLine)
{
    EXPECT_EQ(NestedExample().Write(2), "{\n"
                                        "  \"a\": [\n"
                                        "    1\n"
                                        "  ],\n"
                                        "  \"c\": {\n"
                                        "  }\n"
                                        "}");
    EXPECT_EQ(UniValue{UniValue::VARR}.Write(4), "[\n]");
    EXPECT_EQ(UniValue{UniValue::VOBJ}.Write(4), "{\n}");

    UniValue outer{UniValue::VARR};
    outer.PushBack(UniValue{UniValue::VARR});
    EXPECT_EQ(outer.Write(4), "[\n    [\n    ]\n]");
}

TEST(UniValueWrite, LevelZeroMeansOneAndNoTrailingLineFeed)
{
    UniValue settings{UniValue::VOBJ};
    settings.AppendKeyValue("nested", NestedExample());
    settings.AppendKeyValue("text", "x");
    for (const UniValue& value : {settings, NestedExample(), UniValue{UniValue::VARR}, UniValue{"s"}}) {
        const std::string text{value.Write(4)};
        EXPECT_EQ(text, value.Write(4, 1));
        EXPECT_NE(text.back(), '\n');
    }
    EXPECT_EQ(settings.Write(4, 2).substr(0, 8), "{\n      "); // deeper levels indent further

    // Called directly, level 0 must not turn into an indent of 2^32 - 1 levels.
    std::string out{"prefix"};
    NestedExample().WriteObject(2, 0, out);
    EXPECT_EQ(out, "prefix" + NestedExample().Write(2));
    out.clear();
    UniValue{UniValue::VARR}.WriteArray(2, 0, out);
    EXPECT_EQ(out, "[\n]");
}

TEST(UniValueWrite, RoundTripKeepsOrderDuplicatesAndNumberText)
{
    const std::string compact{R"({"z":1.50,"a":-0,"z":1E5,"list":[1e+07,"\u0000\"\\",{"d":null},[]],"t":true})"};
    UniValue value;
    ASSERT_TRUE(value.Read(compact));
    EXPECT_EQ(value.Write(), compact);

    const std::string indented{value.Write(4)};
    UniValue again;
    ASSERT_TRUE(again.Read(indented));
    EXPECT_EQ(again.Write(4), indented);
    EXPECT_EQ(again.Write(), compact);
}

TEST(UniValueWrite, WrittenSizeIsTheTextLengthSoOneBufferHoldsIt)
{
    UniValue rows{UniValue::VARR};
    for (int i = 0; i < 50; ++i) {
        UniValue row{UniValue::VOBJ};
        row.AppendKeyValue("address\t\"" + std::to_string(i), "bc\x01q\\" + std::string(i, 'x') + "\xE2\x82\xAC\x7f");
        row.AppendKeyValue("amount", UniValue{UniValue::VNUM, "-0.000" + std::to_string(i)});
        row.AppendKeyValue("flags", UniValue{UniValue::VARR});
        row.AppendKeyValue("seen", i % 2 == 0);
        row.AppendKeyValue("none", UniValue{});
        row.AppendKeyValue("nested", NestedExample());
        rows.PushBack(std::move(row));
    }
    UniValue reply{UniValue::VOBJ};
    reply.AppendKeyValue("result", rows);
    reply.AppendKeyValue("frozen", UniValue::Frozen(rows));
    reply.AppendKeyValue("empty", UniValue{UniValue::VOBJ});

    const UniValue values[]{reply, rows, UniValue::Frozen(reply), NestedExample(), UniValue{UniValue::VARR},
                            UniValue{UniValue::VOBJ}, UniValue{"\"\\\n"}, UniValue{false}, UniValue{true}, UniValue{}};
    const std::pair<unsigned int, unsigned int> layouts[]{{0, 0}, {0, 3}, {1, 0}, {2, 1}, {4, 3}};
    for (const UniValue& value : values) {
        for (const auto& [width, level] : layouts) {
            const std::string text{value.Write(width, level)};
            ASSERT_EQ(value.WrittenSize(width, level), text.size()) << width << "/" << level << ": " << text.substr(0, 80);

            // A large answer is written into the buffer it was measured for, never regrown.
            std::string out{"{\"x\":"};
            out.reserve(out.size() + value.WrittenSize(width, level) + 1);
            const char* const buffer{out.data()};
            value.WriteTo(out, width, level);
            out.push_back('}');
            EXPECT_EQ(out.data(), buffer);
            EXPECT_EQ(out, "{\"x\":" + text + "}");
        }
    }
}

namespace {
/** Rows of a listing, each about 250 bytes of text. */
std::vector<UniValue> ListingRows(int count)
{
    std::vector<UniValue> rows;
    for (int i = 0; i < count; ++i) {
        UniValue row{UniValue::VOBJ};
        row.AppendKeyValue("address\t\"" + std::to_string(i), "bc\x01q\\" + std::string(i % 40, 'x') + "\xE2\x82\xAC\x7f");
        row.AppendKeyValue("amount", UniValue{UniValue::VNUM, "-0.000" + std::to_string(i)});
        row.AppendKeyValue("nested", NestedExample());
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string Joined(const std::string& own, const std::vector<UniValue::TextPiece>& pieces)
{
    std::string text;
    for (const UniValue::TextPiece& piece : pieces) text.append(piece.text ? *piece.text : own, piece.offset, piece.size);
    return text;
}
} // namespace

TEST(UniValueWrite, KeptArraysWriteTheirValuesTextInChunks)
{
    // From none to several chunks; one value larger than a chunk straddles three.
    std::vector<UniValue> with_large_value{ListingRows(3)};
    with_large_value.emplace_back(std::string(UniValue::TEXT_CHUNK_SIZE * 2, 'L'));
    const std::vector<std::vector<UniValue>> listings{{}, ListingRows(1), ListingRows(1000), with_large_value};
    for (const std::vector<UniValue>& rows : listings) {
        UniValue ordinary{UniValue::VARR};
        for (const UniValue& row : rows) ordinary.PushBack(row);
        std::vector<UniValue> kept_rows;
        for (const UniValue& row : rows) kept_rows.push_back(row.IsObject() ? UniValue::KeptAsText(row) : row);
        const UniValue kept{UniValue::KeptAsTextArray(std::move(kept_rows))};
        for (const unsigned int width : {0U, 2U}) {
            EXPECT_EQ(kept.Write(width), ordinary.Write(width)) << rows.size();
            EXPECT_EQ(kept.WrittenSize(width), ordinary.WrittenSize(width)) << rows.size();
        }
        ASSERT_EQ(kept.Size(), rows.size());
        if (!rows.empty()) {
            EXPECT_EQ(kept[rows.size() - 1].Write(), rows.back().Write());
        }
    }

    // A value its text would not give back makes an ordinary array, the values unchanged.
    std::vector<UniValue> odd{ListingRows(2)};
    odd.emplace_back(std::string{"\xc0\xaf"});
    const UniValue mixed{UniValue::KeptAsTextArray(odd)};
    EXPECT_EQ(mixed[2].GetStr(), "\xc0\xaf");
    EXPECT_EQ(mixed[0].Write(), odd[0].Write());
}

TEST(UniValueWrite, PiecesNameLargeStoredTextsAndJoinToTheText)
{
    std::vector<UniValue> rows{ListingRows(1000)};
    UniValue small_rows{UniValue::VARR};
    for (int i = 0; i < 3; ++i) small_rows.PushBack(rows[i]);
    UniValue reply{UniValue::VOBJ};
    reply.AppendKeyValue("result", UniValue::KeptAsTextArray(rows));
    reply.AppendKeyValue("small", UniValue::KeptAsText(small_rows));
    reply.AppendKeyValue("frozen", UniValue::Frozen(small_rows));
    reply.AppendKeyValue("error", UniValue{});
    reply.AppendKeyValue("id", "a\"b");

    const UniValue values[]{reply, UniValue::KeptAsTextArray(rows), small_rows, UniValue{UniValue::VARR}, UniValue{"text"}, UniValue{}};
    for (const UniValue& value : values) {
        std::string own;
        std::vector<UniValue::TextPiece> pieces;
        value.WritePieces(own, pieces);
        EXPECT_EQ(Joined(own, pieces), value.Write()) << value.Write().substr(0, 80);
        size_t shared{0};
        for (const UniValue::TextPiece& piece : pieces) {
            EXPECT_GT(piece.size, 0U);
            if (piece.text) shared += piece.size;
        }
        // Only the large listing's chunks are named; everything else is in own, written once.
        EXPECT_EQ(own.size() + shared, value.WrittenSize());
        EXPECT_EQ(shared >= value.WrittenSize() / 2, value.WrittenSize() > UniValue::TEXT_CHUNK_SIZE) << value.Write().substr(0, 80);
    }
}
