/*
 * Fills a RecordSnapshot with known records and checks what it gives back through cursors, prefix
 * counts and key lookups. Records go in with Add; Finish then tells whether the set is usable, and
 * the tests read keys and values after it has succeeded. Bytes turns text into the byte vectors
 * the snapshot takes, and Keys drains a cursor into strings that can be compared with an expected
 * order.
 */
#include <wallet/record_snapshot.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

std::vector<std::byte> Bytes(const std::string& text)
{
    std::vector<std::byte> bytes;
    for (const char c : text) bytes.push_back(static_cast<std::byte>(c));
    return bytes;
}

// Any status other than MORE ends the walk, so a failed read shows up as a shorter list.
std::vector<std::string> Keys(DatabaseCursor& cursor)
{
    std::vector<std::string> keys;
    DataStream key, value;
    while (cursor.Next(key, value) == DatabaseCursor::Status::MORE) keys.emplace_back(reinterpret_cast<const char*>(key.data()), key.size());
    return keys;
}

TEST(RecordSnapshotTest, RecordsGivenInAnyOrderAreWalkedInByteOrderAShorterKeyFirst)
{
    RecordSnapshot snapshot;
    // The explicit length 2 keeps the zero byte, at which a plain C string would end. "\x80" and
    // "\xff" sort last only if bytes compare as unsigned.
    const std::vector<std::string> keys{"b", "ab", "\xff", "a", "abc", std::string{"a\x00", 2}, "\x80"};
    for (const std::string& key : keys) snapshot.Add(Bytes(key), Bytes("v" + key));
    ASSERT_TRUE(snapshot.Finish());
    EXPECT_EQ(Keys(*snapshot.GetNewCursor()), (std::vector<std::string>{"a", std::string{"a\x00", 2}, "ab", "abc", "b", "\x80", "\xff"}));
    EXPECT_EQ(Keys(*snapshot.GetNewPrefixCursor(Bytes("ab"))), (std::vector<std::string>{"ab", "abc"}));
    EXPECT_TRUE(Keys(*snapshot.GetNewPrefixCursor(Bytes("abd"))).empty());
    // A count agrees with its cursor's walk, at the start, in the middle and at the end.
    for (const std::string& prefix : std::vector<std::string>{"", "a", std::string{"a\x00", 2}, "ab", "abd", "b", "\xff", "\xff\xff"}) {
        // The empty prefix matches all seven keys, while "\xff\xff" lies past the last one. "\xff"
        // has no larger byte to serve as an upper bound.
        EXPECT_EQ(snapshot.CountPrefix(Bytes(prefix)), Keys(*snapshot.GetNewPrefixCursor(Bytes(prefix))).size()) << prefix;
    }
    EXPECT_EQ(snapshot.CountPrefix(Bytes("a")), 4u);
    DataStream value;
    ASSERT_TRUE(snapshot.ReadKey(DataStream{Bytes("abc")}, value));
    EXPECT_EQ(value.str(), "vabc");
    EXPECT_FALSE(snapshot.ReadKey(DataStream{Bytes("abcd")}, value));
}

TEST(RecordSnapshotTest, AKeyGivenTwiceMakesTheSnapshotUnreadable)
{
    RecordSnapshot snapshot;
    snapshot.Add(Bytes("k"), Bytes("1"));
    snapshot.Add(Bytes("j"), Bytes("2"));
    // Another key lies between the two, and Add returns nothing here, so the repeat shows in
    // Finish.
    snapshot.Add(Bytes("k"), Bytes("3"));
    EXPECT_FALSE(snapshot.Finish());
}

TEST(RecordSnapshotTest, TinyRecordsCountWhatTheyTakeInMemoryNotTheirBytes)
{
    RecordSnapshot snapshot;
    constexpr size_t count{10'000};
    for (size_t i = 0; i < count; ++i) {
        // Low byte first: 9,999 is 0x270f and gives 0f 27. Two bytes keep all 10,000 keys
        // distinct.
        const std::vector<std::byte> key{std::byte(i & 0xff), std::byte(i >> 8)};
        snapshot.Add(key, {});
    }
    // Two bytes a record are stored; each record's entry in memory is far more.
    EXPECT_GE(snapshot.MemoryUsage(), count * (2 + 3 * sizeof(size_t)));
}

TEST(RecordSnapshotTest, EveryRecordReadsBackWholeWhileItsBytesGrowPastTheirBlock)
{
    // Values empty, tiny and larger than the first block, in between many small ones: each growth
    // moves what the snapshot holds, and every record must come back byte for byte after it.
    RecordSnapshot snapshot;
    std::vector<std::pair<std::string, std::string>> records;
    for (size_t i = 0; i < 3000; ++i) {
        // Indexes 7, 1007 and 2007 get 9,007, 10,007 and 11,007 bytes. The large case must be
        // tested first, as 2007 is also divisible by 3.
        const size_t size{i % 1000 == 7 ? 9000 + i : i % 3 == 0 ? 0 : i % 50};
        std::string value(size, '\0');
        for (size_t j = 0; j < size; ++j) value[j] = static_cast<char>((i * 31 + j * 7) & 0xff);
        // The offset gives every key seven digits, so byte order equals insertion order, which the
        // final comparison relies on; unpadded, "10" would sort before "2".
        records.emplace_back(std::to_string(1'000'000 + i), std::move(value));
    }
    for (const auto& [key, value] : records) snapshot.Add(Bytes(key), Bytes(value));
    ASSERT_TRUE(snapshot.Finish());
    EXPECT_GE(snapshot.MemoryUsage(), 3 * 9000u);
    for (const auto& [key, value] : records) {
        DataStream read;
        ASSERT_TRUE(snapshot.ReadKey(DataStream{Bytes(key)}, read)) << key;
        EXPECT_EQ(read.str(), value) << key;
    }
    std::vector<std::string> keys;
    for (const auto& [key, value] : records) keys.push_back(key);
    EXPECT_EQ(Keys(*snapshot.GetNewCursor()), keys);
}

} // namespace
} // namespace wallet
