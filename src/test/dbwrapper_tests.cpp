/*
 * Tests the LevelDB wrapper end to end: what lands on disk, what is logged, and how absent,
 * undecodable and corrupted data are told apart. Most tests open a wrapper in a temporary or
 * in-memory directory, write through it, and compare the result with raw entries, captured log
 * lines or error text. The order of scopes matters throughout. A LogCapture counts lines from its
 * construction on, so where it stands decides which opens and writes it sees. A wrapper must be
 * destroyed before the same directory is reopened, read raw or destroyed, because an open LevelDB
 * database holds a lock on it.
 */
#include <dbwrapper.h>

#include <logging.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <test/util/error_text.h>
#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/raw_leveldb.h>

#include <leveldb/cache.h>
#include <leveldb/comparator.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/slice.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Key = std::pair<uint8_t, uint32_t>;

/** A record of two fields, to see that a failed read leaves both as they were. */
struct TwoFields {
    // Serialized as four little-endian bytes, then a length byte and the text: {1, "abc"} becomes
    // 01000000 03 616263.
    uint32_t number{0};
    std::string text;

    // Compares both fields, so one EXPECT_EQ shows that neither was changed by a failed read.
    bool operator==(const TwoFields&) const = default;
    SERIALIZE_METHODS(TwoFields, obj) { READWRITE(obj.number, obj.text); }
};

// A length byte, 0e for 14, and the 14 bytes it counts. This is the serialized form, as it appears
// when the database is read without the wrapper.
const std::string KEY_RECORD_HEX{"0e006f62667573636174655f6b6579"};

// The cache budget is 1 MiB. A quarter of it goes to the write buffer, so about 256 KiB can be
// written before LevelDB starts a table file.
DBParams OnDisk(const fs::path& path, bool obfuscate, bool wipe = false, bool compact = false)
{
    return DBParams{.path = path, .cache_size = 1 << 20, .in_memory = false, .wipe_existing = wipe, .obfuscate = obfuscate, .options = {.compact_on_open = compact}};
}

// The path only names the database here; no directory is created for it. Names such as "batch"
// therefore need no temporary directory.
DBParams InMemory(const fs::path& path, bool obfuscate)
{
    return DBParams{.path = path, .cache_size = 1 << 20, .in_memory = true, .wipe_existing = true, .obfuscate = obfuscate};
}

// Gives the bytes the wrapper hands to LevelDB before masking, for comparison with raw entries.
template <typename T>
std::string Serialized(const T& object)
{
    DataStream stream;
    stream << object;
    return stream.str();
}

// Built from a range, not a C string, so zero bytes inside are kept.
std::string AsText(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

// XORs the bytes with the 8 key bytes, starting again at key byte 0 for each value and after each
// eighth byte. Applying it twice gives the input back, and an all-zero key changes nothing.
// key_bytes must hold at least 8 bytes.
std::string Masked(std::string bytes, const std::string& key_bytes)
{
    for (size_t j{0}; j < bytes.size(); ++j) bytes[j] = static_cast<char>(bytes[j] ^ key_bytes[j % 8]);
    return bytes;
}

/** The 8 key bytes from the 16 hex digits of a log line. */
std::string KeyBytes(const std::string& hex) { return AsText(HexBytes(hex)); }

/** The hex digits at the end of the first line holding the prefix; empty when there is none. */
std::string HexAfter(const LogCapture& capture, const std::string& prefix)
{
    for (const std::string& line : capture.lines()) {
        // Searching backwards from position 0 can match only at the start of the line, so a prefix
        // in the middle of a line does not count.
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size(), 16);
    }
    return {};
}

/** Turns category leveldb on for one scope. */
class LevelDBCategoryOn
{
public:
    LevelDBCategoryOn() { GetLogger().EnableCategoryFlags(KXLog::LEVELDB); }
    // Switches the category off whatever it was before, so two of these must not be nested: the
    // inner one would end logging for the outer one too.
    ~LevelDBCategoryOn() { GetLogger().DisableCategoryFlags(KXLog::LEVELDB); }
    // A copy would switch the category off when it dies, while the original is still in scope.
    LevelDBCategoryOn(const LevelDBCategoryOn&) = delete;
    LevelDBCategoryOn& operator=(const LevelDBCategoryOn&) = delete;
};

/** Hands a real argument list to the sink, as LevelDB does. */
void LogThrough(leveldb::Logger& sink, const char* format, ...)
{
    va_list args;
    // The sink takes a va_list, which only a variadic function can build. Each va_start needs its
    // va_end in the same function.
    va_start(args, format);
    sink.Logv(format, args);
    va_end(args);
}

// Finds the first line equal to the given one, line feed included. When there is none the result
// is the number of lines, so callers check it against lines().size() before they rely on an order.
size_t IndexOf(const LogCapture& capture, const std::string& line)
{
    const auto& lines{capture.lines()};
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST(DBWrapper, NewObfuscatedDatabaseKeepsItsKeyInTheClearAndMasksEveryValue)
{
    TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    const std::string path_text{fs::PathToUtf8String(path)};
    // The lengths exercise the repeating mask. With its length byte, the empty string is 1 byte,
    // "x" is 2, "seven chars" is 12 and the last is 41, which is five rounds of the key and one
    // byte more.
    const std::vector<std::pair<Key, std::string>> records{
        {{'a', 1}, ""}, {{'a', 2}, "x"}, {{'b', 7}, "seven chars"}, {{'c', 0}, std::string(40, '\x5a')}};
    std::string key_hex;
    {
        // Constructed before the wrapper, since the key is logged while the database opens.
        LogCapture capture;
        CDBWrapper db{OnDisk(path, /*obfuscate=*/true)};
        for (const auto& [key, value] : records) db.Write(key, value);
        key_hex = HexAfter(capture, "Wrote new obfuscation key for " + path_text + ": ");
        EXPECT_EQ(key_hex.size(), 16u);
        // An all-zero key would leave the values unmasked, and the comparison at the end would
        // still pass.
        EXPECT_NE(key_hex, "0000000000000000");
        EXPECT_EQ(HexAfter(capture, "Using obfuscation key for " + path_text + ": "), key_hex);
        EXPECT_EQ(db.GetObfuscation().HexKey(), key_hex);
    }
    {
        LogCapture capture;
        CDBWrapper db{OnDisk(path, /*obfuscate=*/true)};
        EXPECT_EQ(capture.Count("Wrote new obfuscation key"), 0u);
        EXPECT_EQ(HexAfter(capture, "Using obfuscation key for " + path_text + ": "), key_hex);
        for (const auto& [key, value] : records) {
            std::string read;
            EXPECT_TRUE(db.Read(key, read));
            EXPECT_EQ(read, value);
        }
    }
    const std::map<std::string, std::string> entries{RawEntries(path)};
    // One entry more than was written: the key record, which the wrapper adds itself.
    ASSERT_EQ(entries.size(), records.size() + 1);
    const auto key_record{entries.find(AsText(HexBytes(KEY_RECORD_HEX)))};
    ASSERT_NE(key_record, entries.end());
    // The key is stored as a length-prefixed vector, 08 and then 8 bytes, and is not masked. It
    // has to be readable before any key is known.
    EXPECT_EQ(ToHexText(key_record->second), "08" + key_hex);
    for (const auto& [key, value] : records) {
        const auto stored{entries.find(Serialized(key))};
        ASSERT_NE(stored, entries.end());
        // The mask covers the length byte as well, so even an empty value is stored as one masked
        // byte: 00 XOR the first key byte.
        EXPECT_EQ(ToHexText(stored->second), ToHexText(Masked(Serialized(value), KeyBytes(key_hex))));
    }
}

TEST(DBWrapper, KeyIsMadeOnlyForNewOrWipedEmptyDatabasesAndKeptWhenPresent)
{
    enum class Expect { ZERO_KEY, FIRST_KEY, FRESH_KEY };
    struct Case {
        const char* name;
        bool first_obfuscate;
        bool write_record;
        bool second_obfuscate;
        bool wipe;
        Expect key;
    };
    const Case cases[]{
        {"plain database stays plain", false, true, false, false, Expect::ZERO_KEY},
        {"key record used without obfuscate", true, true, false, false, Expect::FIRST_KEY},
        {"non-empty plain database gets no key", false, true, true, false, Expect::ZERO_KEY},
        {"empty plain database gets a key", false, false, true, false, Expect::FRESH_KEY},
        {"wipe gives an empty database a fresh key", true, true, true, true, Expect::FRESH_KEY},
    };
    const Key record_key{'r', 1};
    const TwoFields record{5, "five"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path{dir.path() / "db"};
        const std::string path_text{fs::PathToUtf8String(path)};
        std::string first_key;
        {
            CDBWrapper db{OnDisk(path, c.first_obfuscate)};
            first_key = db.GetObfuscation().HexKey();
            // A database that holds only its key record is not empty.
            EXPECT_EQ(db.IsEmpty(), !c.first_obfuscate);
            if (c.write_record) db.Write(record_key, record);
        }
        // Starts after the first wrapper has closed, so the counts below concern the second open
        // alone.
        LogCapture capture;
        std::string second_key;
        {
            CDBWrapper db{OnDisk(path, c.second_obfuscate, c.wipe)};
            second_key = db.GetObfuscation().HexKey();
            TwoFields read;
            // The record is readable in all cases that wrote it and did not wipe. With a wrongly
            // chosen key it would come back garbled or not decode.
            EXPECT_EQ(db.Read(record_key, read), c.write_record && !c.wipe);
            if (c.wipe) {
                std::unique_ptr<CDBIterator> it{db.NewIterator()};
                it->SeekToFirst();
                it->Next();
                EXPECT_FALSE(it->Valid()) << "only the key record is left";
            }
        }
        EXPECT_EQ(HexAfter(capture, "Using obfuscation key for " + path_text + ": "), second_key);
        EXPECT_EQ(capture.Count("Wiping LevelDB in " + path_text), c.wipe ? 1u : 0u);
        EXPECT_EQ(capture.Count("Wrote new obfuscation key"), c.key == Expect::FRESH_KEY ? 1u : 0u);
        switch (c.key) {
        case Expect::ZERO_KEY:
            EXPECT_EQ(second_key, "0000000000000000");
            // The zero key leaves bytes unchanged under XOR, so the raw entry equals the
            // serialized record. Both wrappers are closed by now, as the raw read needs.
            EXPECT_EQ(RawEntries(path).at(Serialized(record_key)), Serialized(record)) << "stored as serialized";
            break;
        case Expect::FIRST_KEY:
            EXPECT_EQ(second_key, first_key);
            break;
        case Expect::FRESH_KEY:
            EXPECT_NE(second_key, "0000000000000000");
            // Where the first open had no key, first_key is all zeros; after a wipe it is the old
            // random key. The new one must differ from both.
            EXPECT_NE(second_key, first_key);
            break;
        }
    }
}

TEST(DBWrapper, OpeningLogsEachStep)
{
    TempDir dir;
    const fs::path path{dir.path() / "index"};
    const std::string path_text{fs::PathToUtf8String(path)};
    {
        LogCapture capture;
        CDBWrapper db{OnDisk(path, false)};
        const size_t opening{IndexOf(capture, "Opening LevelDB in " + path_text + "\n")};
        const size_t opened{IndexOf(capture, "Opened LevelDB successfully\n")};
        // Once this line is known to be present, the next check also proves that the opening line
        // is: a missing line would have the index lines().size(), which is not below opened.
        ASSERT_LT(opened, capture.lines().size());
        EXPECT_LT(opening, opened);
        EXPECT_EQ(capture.Count("compaction"), 0u);
        EXPECT_EQ(capture.Count("max_open_files"), 0u);
    }
    // The max_open_files line belongs to this category, so it must be on before the second open.
    // The first open, without it, logged no such line.
    LevelDBCategoryOn category;
    LogCapture capture;
    CDBWrapper db{OnDisk(path, false, false, /*compact=*/true)};
    const size_t opened{IndexOf(capture, "Opened LevelDB successfully\n")};
    const size_t starting{IndexOf(capture, "Starting database compaction of " + path_text + "\n")};
    const size_t finished{IndexOf(capture, "Finished database compaction of " + path_text + "\n")};
    // Finding the last line is enough. The two comparisons below then fail if either of the
    // earlier lines is missing.
    ASSERT_LT(finished, capture.lines().size());
    EXPECT_LT(opened, starting);
    EXPECT_LT(starting, finished);
    EXPECT_EQ(capture.Count("[leveldb] LevelDB using max_open_files=1000 (default=1000)\n"), 1u);
}

TEST(DBWrapper, OptionsFollowTheCacheBudget)
{
    // 8 MiB, which gives a 2 MiB write buffer and a 4 MiB block cache.
    constexpr size_t cache_size{8 << 20};
    leveldb::Options options{GetLevelDBOptions(cache_size)};
    EXPECT_EQ(options.write_buffer_size, cache_size / 4);
    EXPECT_EQ(options.compression, leveldb::kNoCompression);
    EXPECT_TRUE(options.paranoid_checks);
    EXPECT_TRUE(options.create_if_missing);
    EXPECT_EQ(options.max_file_size, 33'554'432u);
    EXPECT_EQ(options.max_open_files, 1000);
    EXPECT_EQ(options.block_size, 4096u);
    EXPECT_EQ(options.block_restart_interval, 16);
    EXPECT_EQ(options.comparator, leveldb::BytewiseComparator());
    EXPECT_NE(dynamic_cast<CZeltarLevelDBLogger*>(options.info_log), nullptr);

    // Bloom filter of 10 bits per key: 100 keys take 1000 bits plus the probe-count byte.
    ASSERT_NE(options.filter_policy, nullptr);
    std::vector<std::string> keys;
    for (int i{0}; i < 100; ++i) keys.push_back("key" + std::to_string(i));
    const std::vector<leveldb::Slice> slices(keys.begin(), keys.end());
    std::string filter;
    options.filter_policy->CreateFilter(slices.data(), static_cast<int>(slices.size()), &filter);
    // 1000 bits are 125 bytes, and the extra byte makes 126.
    EXPECT_EQ(filter.size(), 126u);

    // Filled far past its capacity, the block cache holds at most half the budget, and nearly that.
    leveldb::Cache& cache{*options.block_cache};
    constexpr size_t charge{1024};
    // Inserts 16 MiB in 1 KiB charges into a 4 MiB cache, so old entries have to be evicted.
    for (int i{0}; i < 16 * 1024; ++i) {
        const std::string key{"block" + std::to_string(i)};
        // Insert returns a handle that pins the entry. Without the Release nothing could be
        // evicted and the total would grow past the capacity. The value is null, so the deleter
        // has nothing to free.
        cache.Release(cache.Insert(key, nullptr, charge, [](const leveldb::Slice&, void*) {}));
    }
    EXPECT_LE(cache.TotalCharge(), cache_size / 2);
    // Allows 16 KiB of slack: the total must lie above 4,177,920 and at most at 4,194,304 bytes.
    EXPECT_GT(cache.TotalCharge(), cache_size / 2 - 16 * charge);

    // leveldb::Options holds plain pointers and frees none of them, so whoever calls
    // GetLevelDBOptions must delete these three, after the last use of the cache above.
    delete options.block_cache;
    delete options.filter_policy;
    delete options.info_log;
}

TEST(DBWrapper, InMemoryDatabaseTouchesNoDiskAndDiesWithItsWrapper)
{
    TempDir dir;
    const fs::path path{dir.path() / "memory"};
    const Key key{'m', 1};
    {
        LogCapture capture;
        CDBWrapper db{InMemory(path, /*obfuscate=*/true)};
        db.Write(key, std::string{"kept in memory"});
        std::string read;
        EXPECT_TRUE(db.Read(key, read));
        // InMemory sets wipe_existing, but with no directory to remove neither the wipe nor the
        // opening line is logged.
        EXPECT_EQ(capture.Count("Wiping"), 0u);
        EXPECT_EQ(capture.Count("Opening LevelDB"), 0u);
        EXPECT_EQ(capture.Count("Opened LevelDB successfully"), 1u);
    }
    EXPECT_FALSE(fs::exists(path));
    CDBWrapper db{InMemory(path, /*obfuscate=*/false)};
    EXPECT_TRUE(db.IsEmpty());
    EXPECT_FALSE(fs::exists(path));
}

TEST(DBWrapper, SecondOpenOfTheSameDirectoryFailsLoudly)
{
    TempDir dir;
    const fs::path path{dir.path() / "db"};
    // Stays alive to the end of the test and so keeps LevelDB's lock on the directory.
    CDBWrapper first{OnDisk(path, false)};
    LogCapture capture;
    std::string message;
    try {
        CDBWrapper second{OnDisk(path, false)};
        ADD_FAILURE() << "second open succeeded";
    } catch (const dbwrapper_error& e) {
        message = e.what();
    }
    EXPECT_EQ(message.rfind("Fatal LevelDB error: ", 0), 0u) << message;
    const size_t error_line{IndexOf(capture, "[error] " + message + "\n")};
    ASSERT_LT(error_line, capture.lines().size());
    // Guards the access to the following line, since the error might be the last thing logged.
    ASSERT_LT(error_line + 1, capture.lines().size());
    EXPECT_EQ(capture.lines()[error_line + 1], "You can use -debug=leveldb to get more complete diagnostic messages\n");
}

TEST(DBWrapper, AbsentKeyReadsFalseQuietly)
{
    TempDir dir;
    CDBWrapper db{OnDisk(dir.path() / "db", true)};
    // Created after the open, whose own lines would otherwise break the check that nothing is
    // logged.
    LogCapture capture;
    TwoFields value{9, "untouched"};
    EXPECT_FALSE(db.Read(Key{'x', 1}, value));
    EXPECT_EQ(value, (TwoFields{9, "untouched"}));
    EXPECT_FALSE(db.Exists(Key{'x', 1}));
    // The second pair of parentheses keeps the macro from splitting its argument at the comma
    // between the template arguments.
    EXPECT_FALSE((db.ReadIfPresent<Key, TwoFields>(Key{'x', 1})));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(DBWrapper, TypedReadsDecodeOrLeaveTheValueAsItWas)
{
    struct Case {
        const char* name;
        std::string stored_hex;
        bool decodes;
        TwoFields expected;
    };
    const TwoFields before{9, "before"};
    // The last four must fail. Two bytes cannot fill the number; a length of 5 has only 2 bytes
    // behind it; fd0300 spells 3 in three bytes where one is enough; and an empty value holds no
    // number at all.
    const Case cases[]{
        {"exact record", "01000000 03 616263", true, {1, "abc"}},
        {"trailing bytes ignored", "01000000 03 616263 ffff", true, {1, "abc"}},
        {"number cut short", "0100", false, before},
        {"text length claims more than remains", "01000000 05 6162", false, before},
        {"non-canonical text length", "01000000 fd0300 616263", false, before},
        {"nothing stored", "", false, before},
    };
    TempDir dir;
    CDBWrapper db{OnDisk(dir.path() / "db", /*obfuscate=*/true)};
    uint32_t n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Key key{'t', n++};
        const std::vector<unsigned char> stored{HexBytes(c.stored_hex)};
        // A span is stored as it is, without a length prefix, so the database holds exactly the
        // bytes of the case (masked).
        db.Write(key, std::span<const unsigned char>{stored});
        TwoFields value{before};
        EXPECT_EQ(db.Read(key, value), c.decodes);
        // In the case with the overlong text the number 1 decodes before the text fails, yet the
        // value must still be {9, "before"}. A failed Read must not hand over half a record.
        EXPECT_EQ(value, c.expected);
        // Exists only looks the key up.
        EXPECT_TRUE(db.Exists(key));
        if (!c.decodes) {
            LogCapture capture;
            // Read reports undecodable bytes as false, like an absent key. ReadIfPresent throws
            // for them and keeps its empty result for keys that are absent.
            const std::string message{ErrorText([&] { (void)db.ReadIfPresent<Key, TwoFields>(key); })};
            EXPECT_EQ(message.rfind("Fatal LevelDB error: ", 0), 0u) << message;
            EXPECT_EQ(capture.Count("[error] " + message), 1u);
        }
    }
}

TEST(DBWrapper, ReadIfPresentTellsAbsentFromCorrupt)
{
    TempDir dir;
    CDBWrapper db{OnDisk(dir.path() / "db", true)};
    // Three bytes, where a uint256 needs 32. The span points into a temporary vector that lives
    // until this statement ends, so it is valid during the write.
    db.Write(Key{'h', 0}, std::span<const unsigned char>{HexBytes("010203")});
    EXPECT_FALSE((db.ReadIfPresent<Key, uint256>(Key{'h', 1})));
    LogCapture capture;
    EXPECT_EQ(ErrorText([&] { (void)db.ReadIfPresent<Key, uint256>(Key{'h', 0}); }), "Fatal LevelDB error: SpanReader::read(): end of data");
    EXPECT_EQ(capture.Count("[error] Fatal LevelDB error: SpanReader::read(): end of data\n"), 1u);
    const uint256 hash{std::vector<unsigned char>(32, 0x42)};
    db.Write(Key{'h', 2}, hash);
    EXPECT_EQ((db.ReadIfPresent<Key, uint256>(Key{'h', 2})), hash);
}

TEST(DBWrapper, RawCharacterKeyIsStoredWithoutLengthPrefix)
{
    TempDir dir;
    const fs::path path{dir.path() / "db"};
    // Eleven letters and the terminating zero fill the array, and all 12 bytes become the key.
    const char key[12] = "siphash_key";
    {
        CDBWrapper db{OnDisk(path, true)};
        db.Write(key, std::pair<uint64_t, uint64_t>{1, 2});
        std::pair<uint64_t, uint64_t> read;
        EXPECT_TRUE(db.Read(key, read));
        EXPECT_EQ(read, (std::pair<uint64_t, uint64_t>{1, 2}));
    }
    // The explicit length keeps the zero byte in the string. A std::string key would have been
    // stored with a length byte in front and would not match.
    EXPECT_EQ(RawEntries(path).count(std::string{"siphash_key\0", 12}), 1u);
}

TEST(DBWrapper, EmptyBatchWritesFine)
{
    CDBWrapper db{InMemory("batch", true)};
    CDBBatch batch{db};
    db.WriteBatch(batch);
    db.WriteBatch(batch, /*sync=*/true);
    EXPECT_FALSE(db.IsEmpty());
}

TEST(DBWrapper, BatchKeepsItsContentsUntilCleared)
{
    CDBWrapper db{InMemory("batch", true)};
    CDBBatch batch{db};
    const size_t empty_size{batch.ApproximateSize()};
    batch.Write(Key{'k', 1}, std::string{"first"});
    const size_t one_put{batch.ApproximateSize()};
    batch.Write(Key{'k', 1}, std::string{"second"});
    const size_t two_puts{batch.ApproximateSize()};
    EXPECT_LT(empty_size, one_put);
    EXPECT_LT(one_put, two_puts);

    db.WriteBatch(batch);
    // WriteBatch leaves the batch as it was. Code that reuses one must call Clear, or the old
    // operations are applied again.
    EXPECT_EQ(batch.ApproximateSize(), two_puts);
    std::string read;
    EXPECT_TRUE(db.Read(Key{'k', 1}, read));
    EXPECT_EQ(read, "second") << "the later put of a key wins";

    // Written again, the kept batch restores what was erased since.
    db.Erase(Key{'k', 1});
    db.WriteBatch(batch);
    EXPECT_TRUE(db.Exists(Key{'k', 1}));

    batch.Clear();
    EXPECT_EQ(batch.ApproximateSize(), empty_size);
    // The batch written a second time had brought the key back, so it is erased again before the
    // cleared batch is shown to do nothing.
    db.Erase(Key{'k', 1});
    db.WriteBatch(batch);
    EXPECT_FALSE(db.Exists(Key{'k', 1}));

    db.Write(Key{'k', 2}, std::string{"one"});
    db.Write(Key{'k', 2}, std::string{"two"});
    EXPECT_TRUE(db.Read(Key{'k', 2}, read));
    EXPECT_EQ(read, "two");
}

TEST(DBWrapper, IteratorWalksAPrefixInByteOrder)
{
    CDBWrapper db{InMemory("iterator", true)};
    // Little-endian numbers: byte order is not numeric order.
    for (uint32_t n : {1u, 256u, 2u}) db.Write(Key{'a', n}, n * 10);
    // Neighbours on both sides of the prefix: 'A' sorts before 'a' and is skipped by Seek, while
    // 'b' sorts after it and must end the walk.
    db.Write(Key{'A', 5}, uint32_t{0});
    db.Write(Key{'b', 0}, uint32_t{0});

    std::unique_ptr<CDBIterator> it{db.NewIterator()};
    std::vector<uint32_t> walked;
    // The numbers are stored as 01000000, 00010000 and 02000000 for 1, 256 and 2, so the walk
    // meets 256 first. Seeking to number 0 starts at the lowest possible key of the prefix.
    for (it->Seek(Key{'a', 0}); it->Valid(); it->Next()) {
        Key key;
        // The iterator runs on into other prefixes, so the caller has to stop. The prefix is
        // looked at only if the key decoded.
        if (!it->GetKey(key) || key.first != 'a') break;
        uint32_t value;
        ASSERT_TRUE(it->GetValue(value));
        EXPECT_EQ(value, key.second * 10);
        walked.push_back(key.second);
    }
    EXPECT_EQ(walked, (std::vector<uint32_t>{256, 1, 2}));
}

TEST(DBWrapper, IteratorRefusesBytesThatDoNotDecode)
{
    CDBWrapper db{InMemory("iterator", true)};
    db.Write(uint8_t{'z'}, uint8_t{7});
    std::unique_ptr<CDBIterator> it{db.NewIterator()};
    it->Seek(uint8_t{'z'});
    ASSERT_TRUE(it->Valid());
    Key key;
    // The stored key is one byte, but Key needs five.
    EXPECT_FALSE(it->GetKey(key));
    uint32_t wide;
    EXPECT_FALSE(it->GetValue(wide));
    uint8_t narrow;
    // The value is one byte, too short for the uint32_t above. That failed attempt neither moves
    // the iterator nor uses up the value, so a fitting type still reads it.
    EXPECT_TRUE(it->GetValue(narrow));
    EXPECT_EQ(narrow, 7);
}

TEST(DBWrapper, EstimateSizeGrowsWithTheData)
{
    TempDir dir;
    CDBWrapper db{OnDisk(dir.path() / "db", true)};
    const Key first{'e', 0};
    // The number's bytes are all ff, the highest in byte order, so the range from first to last
    // spans every number under 'e' although little-endian keys are not in numeric order.
    const Key last{'e', UINT32_MAX};
    EXPECT_EQ(db.EstimateSize(first, last), 0u);
    // Past the 256 KiB write buffer, so tables reach the disk.
    auto write_range = [&](uint32_t from, uint32_t to) {
        CDBBatch batch{db};
        for (uint32_t i{from}; i < to; ++i) batch.Write(Key{'e', i}, std::string(1000, static_cast<char>(i)));
        db.WriteBatch(batch);
    };
    // Each block is 256 records of about 1 KB, roughly one write buffer. Four blocks come to about
    // 1 MB and the eight that follow to about 2 MB more.
    for (uint32_t block{0}; block < 4; ++block) write_range(block * 256, (block + 1) * 256);
    const size_t some{db.EstimateSize(first, last)};
    for (uint32_t block{4}; block < 12; ++block) write_range(block * 256, (block + 1) * 256);
    const size_t more{db.EstimateSize(first, last)};
    EXPECT_GT(some, 0u);
    EXPECT_GT(more, some);
    // A range without records counts nothing, so the estimate depends on the keys asked for and
    // not on the size of the whole database.
    EXPECT_EQ(db.EstimateSize(Key{'f', 0}, Key{'f', UINT32_MAX}), 0u);
    EXPECT_GT(db.DynamicMemoryUsage(), 0u);
}

TEST(DBWrapper, WriteBatchReportsMemoryOnlyWithTheCategoryOn)
{
    TempDir dir;
    CDBWrapper db{OnDisk(dir.path() / "blocks.index", true)};
    {
        LogCapture capture;
        db.Write(Key{'w', 1}, uint32_t{1});
        EXPECT_EQ(capture.Count("WriteBatch memory usage"), 0u);
    }
    LevelDBCategoryOn category;
    LogCapture capture;
    db.Write(Key{'w', 2}, uint32_t{2});
    ASSERT_EQ(capture.Count("WriteBatch memory usage"), 1u);
    const std::string& line{capture.lines().back()};
    // The line names the database "blocks" for the directory "blocks.index": the extension is
    // dropped.
    EXPECT_EQ(line.rfind("[leveldb] WriteBatch memory usage: db=blocks, before=", 0), 0u) << line;
    EXPECT_NE(line.find("MiB, after="), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 4), "MiB\n") << line;
}

TEST(DBWrapper, MemoryPropertyMustBeAPlainDecimalNumber)
{
    LevelDBCategoryOn category;
    struct Case {
        std::optional<std::string_view> property;
        size_t expected;
    };
    // Text that is not wholly digits is refused, not read up to the first bad character, so "12a"
    // gives 0 and not 12. The 21-digit number exceeds the largest 64-bit value,
    // 18446744073709551615.
    const Case cases[]{
        {"12345", 12345},
        {"0", 0},
        {"", 0},
        {"12a", 0},
        {"123456789012345678901", 0},
        {"-1", 0},
        {std::nullopt, 0},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        EXPECT_EQ(ParseMemoryUsageProperty(c.property), c.expected) << c.property.value_or("(missing)");
        // A result of 0 is ambiguous: it is the value of "0" and also the answer on failure. Only
        // the log line tells them apart, so it must be absent for "0" and present for the other
        // zeros.
        const bool parsed{c.property && (c.expected != 0 || *c.property == "0")};
        EXPECT_EQ(capture.Count("[leveldb] Failed to get approximate-memory-usage property\n"), parsed ? 0u : 1u) << c.property.value_or("(missing)");
    }
}

TEST(DBWrapper, DestroyDBRemovesAClosedDatabase)
{
    TempDir dir;
    const fs::path path{dir.path() / "doomed"};
    {
        CDBWrapper db{OnDisk(path, true)};
        db.Write(Key{'d', 1}, uint32_t{1});
    }
    EXPECT_TRUE(DestroyDB(fs::PathToUtf8String(path)));
    EXPECT_FALSE(fs::exists(path));
}

TEST(DBWrapper, SinkWritesOneLineInTheLevelDBCategory)
{
    struct Case {
        const char* name;
        std::string message;
        std::string expected_text;
    };
    // A line feed is added only where the message lacks one. Of the 40,000 characters the first
    // 29,999 are kept, and the cut line still ends in a line feed.
    const Case cases[]{
        {"line feed at the end", "compacted 3 files\n", "compacted 3 files"},
        {"no line feed", "compacted 3 files", "compacted 3 files"},
        {"empty", "", ""},
        {"fills the first buffer", std::string(499, 'f'), std::string(499, 'f')},
        {"needs the second buffer", std::string(600, 's'), std::string(600, 's')},
        {"cut at the second buffer", std::string(40'000, 'c'), std::string(29'999, 'c')},
    };
    CZeltarLevelDBLogger sink;
    for (const Case& c : cases) {
        {
            LogCapture capture;
            LogThrough(sink, "%s", c.message.c_str());
            EXPECT_TRUE(capture.lines().empty()) << c.name << ": category off";
        }
        // Ends with each pass of the loop, so the next case starts with the category off again.
        LevelDBCategoryOn category;
        LogCapture capture;
        LogThrough(sink, "%s", c.message.c_str());
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[leveldb] " + c.expected_text + "\n"}) << c.name;
    }
    // The second pass formats every argument again, not only strings.
    LevelDBCategoryOn category;
    LogCapture capture;
    // The text is 706 characters long, too long for the first buffer. The numbers on both sides of
    // the string show that the second pass begins again at the first argument; a va_list already
    // read through cannot be reused without a copy.
    LogThrough(sink, "%d %s %d", 17, std::string(700, 'x').c_str(), 42);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[leveldb] 17 " + std::string(700, 'x') + " 42\n"});
}

TEST(DBWrapper, LevelDBMessagesGoToTheDebugLogNotAFile)
{
    TempDir dir;
    const fs::path path{dir.path() / "db"};
    {
        CDBWrapper db{OnDisk(path, true)};
        db.Write(Key{'l', 1}, uint32_t{1});
    }
    LevelDBCategoryOn category;
    LogCapture capture;
    {
        // Reopening replays the write-ahead log, which LevelDB reports.
        CDBWrapper db{OnDisk(path, true)};
    }
    // The wrapper logs this line itself in the same category. There must be more lines than that
    // to show that LevelDB's own messages arrive.
    const size_t own_lines{capture.Count("[leveldb] LevelDB using max_open_files")};
    EXPECT_GT(capture.Count("[leveldb] "), own_lines);
    // Without an info_log of its own in the options, LevelDB would write its messages to this file
    // in the database directory.
    EXPECT_FALSE(fs::exists(path / "LOG"));
    EXPECT_FALSE(fs::exists(path / "LOG.old"));
}

/** Writes the records into one table file, then flips one byte of it at the given share of its length. */
void WriteTableAndFlipAByte(const fs::path& path, uint32_t records, double share)
{
    {
        CDBWrapper db{OnDisk(path, /*obfuscate=*/false)};
        for (uint32_t i{0}; i < records; ++i) db.Write(Key{'d', i}, std::string(100, static_cast<char>('a' + i % 26)));
    }
    // Reopening moves the write-ahead log into a table; compaction leaves one.
    { CDBWrapper db{OnDisk(path, false, false, /*compact=*/true)}; }
    std::vector<fs::path> tables;
    for (const auto& entry : fs::directory_iterator{path}) {
        if (entry.path().extension() == ".ldb") tables.push_back(entry.path());
    }
    // A failed ASSERT returns from this function only, which is why it must return void.
    ASSERT_EQ(tables.size(), 1u);
    std::string contents{ReadRaw(tables[0])};
    ASSERT_FALSE(contents.empty());
    // The offset is rounded down, so a share of at least 0 and below 1 stays inside the file. XOR
    // with 1 is certain to change the byte, and the length stays the same, so only the checksum
    // can reveal it.
    contents[static_cast<size_t>(contents.size() * share)] ^= 0x01;
    ASSERT_TRUE(WriteRaw(tables[0], contents));
}

// Returns the numbers of the keys in stored order and skips keys that do not decode. Corruption
// met on the way leaves as an exception from the iterator, never as a shorter list.
std::vector<uint32_t> FullScan(CDBWrapper& db)
{
    std::vector<uint32_t> seen;
    std::unique_ptr<CDBIterator> it{db.NewIterator()};
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        Key key;
        if (it->GetKey(key)) seen.push_back(key.second);
    }
    return seen;
}

TEST(DBWrapper, CorruptedTableFailsPointReadsLoudly)
{
    TempDir dir;
    const fs::path path{dir.path() / "db"};
    // Ten records take little more than 1 KB, well under the 4096-byte block size, so they share
    // one data block, and a byte 5% into the file lies in it.
    WriteTableAndFlipAByte(path, 10, 0.05);
    CDBWrapper db{OnDisk(path, false)};
    LogCapture capture;
    std::string value;
    const std::string message{ErrorText([&] { db.Read(Key{'d', 0}, value); })};
    ASSERT_EQ(message.rfind("Fatal LevelDB error: ", 0), 0u) << message;
    // What follows the prefix is LevelDB's own status text, which the first log line must repeat.
    // The whole list is compared, so no other line may appear.
    const std::string status{message.substr(std::string{"Fatal LevelDB error: "}.size())};
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[error] LevelDB read failure: " + status + "\n",
                                   "[error] " + message + "\n",
                                   "You can use -debug=leveldb to get more complete diagnostic messages\n",
                               }));
    // Answering false here would pass off a damaged record as an absent one.
    EXPECT_THROW(db.Exists(Key{'d', 0}), dbwrapper_error);
}

TEST(DBWrapper, CorruptionStopsScansWithAnErrorNotAnEarlyEnd)
{
    struct Case {
        const char* name;
        uint32_t records;
        double flipped_share;
        bool first_block_lost;
    };
    // 400 records hold over 40 KB of values, so they fill many 4096-byte blocks. A flip halfway
    // through the file leaves the first block readable.
    const Case cases[]{
        {"the only block", 10, 0.05, true},
        {"a block in the middle", 400, 0.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path{dir.path() / "db"};
        WriteTableAndFlipAByte(path, c.records, c.flipped_share);
        CDBWrapper db{OnDisk(path, false)};
        // A scan that just stopped at the damaged block would look like a complete one to the
        // caller.
        EXPECT_THROW(FullScan(db), dbwrapper_error);
        if (c.first_block_lost) {
            // IsEmpty needs the first entry. If that block is damaged it cannot tell and throws;
            // damage further on does not concern it.
            EXPECT_THROW(db.IsEmpty(), dbwrapper_error);
        } else {
            EXPECT_FALSE(db.IsEmpty());
        }
    }
}

TEST(DBWrapper, KeyRecordOfAnotherLengthRefusesToOpen)
{
    TempDir dir;
    const fs::path path{dir.path() / "db"};
    {
        const auto raw{OpenRaw(path)};
        // A well-formed record, 07 and then 7 bytes, so it decodes and fails on the length of the
        // key alone. The raw handle is released at the end of the block, before the wrapper opens
        // the directory.
        ASSERT_TRUE(raw->Put({}, AsText(HexBytes(KEY_RECORD_HEX)), AsText(HexBytes("07 01020304050607"))).ok());
    }
    for (bool obfuscate : {false, true}) {
        LogCapture capture;
        EXPECT_EQ(ErrorText([&] { CDBWrapper db{OnDisk(path, obfuscate)}; }), "Fatal LevelDB error: Obfuscation key size should be exactly 8 bytes long");
        EXPECT_EQ(capture.Count("[error] Fatal LevelDB error: Obfuscation key size should be exactly 8 bytes long\n"), 1u);
        EXPECT_EQ(capture.Count("Using obfuscation key"), 0u);
    }
}

TEST(DBWrapper, CountsOnlySynchronousWrites)
{
    CDBWrapper db{InMemory("sync", true)};
    const uint64_t after_open{db.SyncWriteCount()};
    EXPECT_EQ(after_open, 0u) << "the key record is written without sync";
    db.Write(Key{'s', 1}, uint32_t{1}, /*sync=*/false);
    db.Erase(Key{'s', 1}, /*sync=*/false);
    EXPECT_EQ(db.SyncWriteCount(), 0u);
    db.Write(Key{'s', 1}, uint32_t{1}, /*sync=*/true);
    EXPECT_EQ(db.SyncWriteCount(), 1u);
    db.Erase(Key{'s', 1}, /*sync=*/true);
    EXPECT_EQ(db.SyncWriteCount(), 2u);
    CDBBatch batch{db};
    // Counted even though the batch is empty: the count follows the sync flag, not the contents.
    db.WriteBatch(batch, /*sync=*/true);
    db.WriteBatch(batch, /*sync=*/false);
    EXPECT_EQ(db.SyncWriteCount(), 3u);
}

/** Each file of the directory with its size. */
std::map<std::string, uintmax_t> Listing(const fs::path& dir)
{
    // Comparing two listings reveals files added, removed or resized, but not a change that keeps
    // the length.
    std::map<std::string, uintmax_t> files;
    for (const auto& entry : fs::directory_iterator{dir}) files[fs::PathToUtf8String(entry.path().filename())] = fs::file_size(entry.path());
    return files;
}

TEST(DBWrapper, DatabaseWithoutCurrentIsRefusedAndLeftAsItWas)
{
    TempDir dir;
    const fs::path path{dir.path() / "db"};
    {
        CDBWrapper db{OnDisk(path, /*obfuscate=*/true)};
        for (uint32_t i{0}; i < 200; ++i) db.Write(Key{'d', i}, std::string(100, 'x'));
    }
    {
        // A compaction leaves the records in a table file, not only in the log.
        CDBWrapper db{OnDisk(path, /*obfuscate=*/true, /*wipe=*/false, /*compact=*/true)};
    }
    // LevelDB finds its current manifest through this file, and takes a directory without it for a
    // new database when create_if_missing is set.
    const fs::path current{path / "CURRENT"};
    const std::string saved{[&] { std::ifstream in{current}; return std::string{std::istreambuf_iterator<char>{in}, {}}; }()};
    ASSERT_TRUE(fs::remove(current));
    const std::map<std::string, uintmax_t> before{Listing(path)};
    // Makes sure that there is a table file to lose; otherwise an unchanged listing would prove
    // little.
    ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const auto& file) { return file.first.ends_with(".ldb"); }));

    const std::string expected{"The database in " + fs::QuotedPath(path) +
                               " holds database files but no CURRENT file; it is not opened, so that nothing in it is deleted. "
                               "Restore the CURRENT file, or move the directory aside to start this database empty"};
    for (bool obfuscate : {false, true}) {
        LogCapture capture;
        EXPECT_EQ(ErrorText([&] { CDBWrapper db{OnDisk(path, obfuscate)}; }), expected);
        EXPECT_EQ(capture.Count("[error] " + expected + "\n"), 1u);
        // Checked after each attempt, since even a refused open must leave no new file behind.
        EXPECT_EQ(Listing(path), before);
    }

    // With CURRENT back every record is there again.
    std::ofstream{current} << saved;
    CDBWrapper db{OnDisk(path, /*obfuscate=*/true)};
    std::string value;
    EXPECT_TRUE(db.Read(Key{'d', 199}, value));
    EXPECT_EQ(value, std::string(100, 'x'));
}

TEST(DBWrapper, DirectoryWithoutDatabaseFilesOpensAsANewDatabase)
{
    struct Case {
        const char* name;
        std::vector<std::string> files;
    };
    // Only LevelDB's own files count: its info log, a lock or a stranger's file do not.
    const Case cases[]{{"empty", {}}, {"info logs and lock", {"LOG", "LOG.old", "LOCK"}}, {"other files", {"notes.txt", "CURRENT.bak"}}};
    // No case holds a table, log or manifest file, so there is nothing to protect. A name that
    // only resembles one, such as CURRENT.bak, must not cause a refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path{dir.path() / "db"};
        fs::create_directories(path);
        for (const std::string& name : c.files) std::ofstream{path / name} << "x";
        CDBWrapper db{OnDisk(path, /*obfuscate=*/false)};
        EXPECT_TRUE(db.IsEmpty());
        EXPECT_TRUE(fs::exists(path / "CURRENT"));
    }
}

} // namespace
