/*
 * Checks the file streams on real files, pipes and /dev/full, and two memory streams at the end.
 * With a key, AutoFile stores the byte at file position p XORed with key byte p mod 8, so a keyed
 * read or write has to know its position. A BufferedFileWriter collects small writes and passes
 * them to an AutoFile, which must outlive it, when its buffer is full, on flush or at destruction.
 * Errors reach the caller as exceptions whose text is compared; those met in a destructor are
 * logged, which LogCapture makes visible.
 */
#include <streams.h>

#include <hash.h>
#include <serialize.h>
#include <test/util/error_text.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <util/obfuscation.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::array<std::byte, 8> KEY_BYTES{std::byte{0xa0}, std::byte{0xb1}, std::byte{0xc2}, std::byte{0xd3},
                                             std::byte{0xe4}, std::byte{0xf5}, std::byte{0x06}, std::byte{0x17}};
const Obfuscation KEY{KEY_BYTES};

// Gives byte i the value (13 * i + seed) mod 256, so Plain(3) is 1, 14, 27. As 13 is odd, the
// pattern repeats only after 256 bytes, and bytes read from a slightly wrong offset do not match.
std::vector<std::byte> Plain(size_t n, unsigned seed = 1)
{
    std::vector<std::byte> out(n);
    for (size_t i{0}; i < n; ++i) out[i] = std::byte((i * 13 + seed) & 0xff);
    return out;
}

std::vector<std::byte> AsBytes(const std::string& text)
{
    const auto bytes{std::as_bytes(std::span{text})};
    return {bytes.begin(), bytes.end()};
}

/** A pipe's two ends as C files: the position of either is unknown (ftell fails). */
struct Pipe {
    // Pipe has no destructor: the tests that use it hand both ends to AutoFile objects, which then
    // close them.
    std::FILE* read_end;
    std::FILE* write_end;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error{"pipe2"};
        read_end = ::fdopen(fds[0], "rb");
        write_end = ::fdopen(fds[1], "wb");
    }
};

class AutoFileTest : public ::testing::Test
{
protected:
    TempDir m_dir;
    fs::path File(const char* name) const { return m_dir.path() / name; }
};

TEST_F(AutoFileTest, KeyedBytesAreStoredXoredByFilePositionAndReadBackInAnyPieces)
{
    const std::vector<std::byte> plain{Plain(10)};
    const std::vector<std::byte> caller_copy{plain};
    {
        AutoFile file{fsbridge::fopen(File("k"), "wb"), KEY};
        // Five bytes go first so that the data under test starts at position 5, in the middle of
        // the 8-byte key.
        file.write(Plain(5, 99));
        ASSERT_EQ(file.tell(), 5);
        file.write(plain);
        EXPECT_EQ(plain, caller_copy);
        ASSERT_EQ(file.Close(), 0);
    }
    const std::vector<std::byte> stored{AsBytes(ReadRaw(File("k")))};
    ASSERT_EQ(stored.size(), 15u);
    constexpr size_t key_index[10]{5, 6, 7, 0, 1, 2, 3, 4, 5, 6};
    // Byte i lies at position 5 + i and takes key byte (5 + i) mod 8. For i = 3 that is position 8
    // and key byte 0xa0: 0x28 is stored as 0x88.
    for (size_t i{0}; i < 10; ++i) EXPECT_EQ(stored[5 + i], plain[i] ^ KEY_BYTES[key_index[i]]) << i;

    AutoFile whole{fsbridge::fopen(File("k"), "rb"), KEY};
    whole.seek(5, SEEK_SET);
    std::vector<std::byte> got(10);
    whole.read(got);
    EXPECT_EQ(got, plain);

    AutoFile pieces{fsbridge::fopen(File("k"), "rb"), KEY};
    pieces.seek(5, SEEK_SET);
    std::vector<std::byte> split(10);
    // This read ends with position 7, so the next one starts at 8, where the key begins again.
    pieces.read(std::span{split}.first(3));
    pieces.read(std::span{split}.subspan(3));
    EXPECT_EQ(split, plain);
    EXPECT_EQ(pieces.tell(), 15);
}

TEST_F(AutoFileTest, WriteBufferLeavesTheCallersSpanMasked)
{
    AutoFile file{fsbridge::fopen(File("w"), "wb"), KEY};
    file.seek(3, SEEK_SET);
    std::vector<std::byte> buffer{Plain(4)};
    // write_buffer masks in place, which leaves the caller with the stored form: at position 3,
    // 0x01 becomes 0x01 ^ 0xd3 = 0xd2.
    file.write_buffer(buffer);
    for (size_t i{0}; i < 4; ++i) EXPECT_EQ(buffer[i], Plain(4)[i] ^ KEY_BYTES[3 + i]);
}

TEST_F(AutoFileTest, PositionRules)
{
    ASSERT_TRUE(WriteRaw(File("p"), "0123456789"));
    AutoFile file{fsbridge::fopen(File("p"), "rb")};
    std::array<std::byte, 3> three;
    file.read(three);
    EXPECT_EQ(file.tell(), 3);
    file.seek(2, SEEK_CUR);
    EXPECT_EQ(file.tell(), 5);
    EXPECT_EQ(file.size(), 10);
    EXPECT_EQ(file.tell(), 5);
    file.seek(0, SEEK_END);
    EXPECT_EQ(file.tell(), 10);
    file.seek(-4, SEEK_END);
    EXPECT_EQ(file.tell(), 6);

    // Without a file, a known position is still told.
    EXPECT_EQ(file.Close(), 0);
    EXPECT_FALSE(file.HasFile());
    EXPECT_EQ(file.tell(), 6);
    EXPECT_EQ(file.Close(), 0);
}

TEST_F(AutoFileTest, ZeroByteReadOfEmptyFileSucceeds)
{
    ASSERT_TRUE(WriteRaw(File("e"), ""));
    AutoFile file{fsbridge::fopen(File("e"), "rb"), KEY};
    std::vector<std::byte> none;
    // No bytes are wanted, so getting none is not an end-of-file error, even in an empty file.
    EXPECT_NO_THROW(file.read(none));
    EXPECT_EQ(file.size(), 0);
}

TEST_F(AutoFileTest, UnknownPositionIsNoErrorWithoutAKey)
{
    Pipe pipe;
    AutoFile writer{pipe.write_end};
    AutoFile reader{pipe.read_end};
    writer.write(Plain(4));
    // Closing pushes the buffered bytes into the pipe. Without it, the read below would wait
    // forever for data that its own thread still holds back.
    ASSERT_EQ(writer.Close(), 0);
    std::vector<std::byte> got(4);
    reader.read(got);
    EXPECT_EQ(got, Plain(4));
}

TEST_F(AutoFileTest, FailureTexts)
{
    AutoFile none{nullptr, KEY};
    std::array<std::byte, 4> buffer{};
    Pipe pipe;
    AutoFile keyed_reader{pipe.read_end, KEY};
    AutoFile keyed_writer{pipe.write_end, KEY};
    ASSERT_TRUE(WriteRaw(File("short"), "abc"));
    AutoFile short_file{fsbridge::fopen(File("short"), "rb")};
    AutoFile write_only{fsbridge::fopen(File("wo"), "wb")};

    struct Case {
        const char* name;
        std::function<void()> call;
        std::string text;
    };
    // The texts show which method raises the error. With a key, write goes through write_buffer,
    // and size asks tell first, so those names appear. The position is checked whatever the
    // length: even a keyed read of zero bytes fails on a pipe. The short read asks for four bytes
    // of a three-byte file.
    const std::vector<Case> cases{
        {"read without file", [&] { none.read(buffer); }, "AutoFile::read: file handle is nullptr"},
        {"raw read without file", [&] { none.ReadRaw(buffer); }, "AutoFile::read: file handle is nullptr"},
        {"ignore without file", [&] { none.ignore(1); }, "AutoFile::ignore: file handle is nullptr"},
        {"write without file", [&] { none.write(buffer); }, "AutoFile::write: file handle is nullptr"},
        {"write_buffer without file", [&] { none.write_buffer(buffer); }, "AutoFile::write_buffer: file handle is nullptr"},
        {"seek without file", [&] { none.seek(0, SEEK_SET); }, "AutoFile::seek: file handle is nullptr"},
        {"size without file", [&] { none.size(); }, "AutoFile::size: file handle is nullptr"},
        {"tell without file or position", [&] { none.tell(); }, "AutoFile::tell: position unknown"},
        {"keyed read on a pipe", [&] { keyed_reader.read(std::span{buffer}.first(0)); }, "AutoFile::read: position unknown"},
        {"keyed write on a pipe", [&] { keyed_writer.write(buffer); }, "AutoFile::write_buffer: obfuscation position unknown"},
        {"tell on a pipe", [&] { keyed_writer.tell(); }, "AutoFile::tell: position unknown"},
        {"size on a pipe", [&] { keyed_writer.size(); }, "AutoFile::tell: position unknown"},
        {"seek on a pipe", [&] { keyed_reader.seek(1, SEEK_SET); }, "AutoFile::seek: fseek failed"},
        {"short read at end of file", [&] { short_file.read(buffer); }, "AutoFile::read: end of file"},
        {"read of a write-only file", [&] { write_only.read(buffer); }, "AutoFile::read: fread failed"},
        {"ignore of a write-only file", [&] { write_only.ignore(1); }, "AutoFile::ignore: fread failed"},
    };
    for (const Case& c : cases) EXPECT_EQ(StreamFailureText(c.call), c.text) << c.name;
}

TEST_F(AutoFileTest, IgnorePastTheEndKeepsThePositionOnTheFile)
{
    {
        AutoFile writer{fsbridge::fopen(File("grow"), "wb"), KEY};
        writer.write(Plain(10));
    }
    AutoFile reader{fsbridge::fopen(File("grow"), "rb"), KEY};
    // Ten of the 15 bytes exist. The position has to count those and stop at 10, or later keyed
    // reads would use the wrong key bytes.
    EXPECT_EQ(StreamFailureText([&] { reader.ignore(15); }), "AutoFile::ignore: end of file");
    EXPECT_EQ(reader.tell(), 10);

    // A file that grows later is read on from there with the right key bytes.
    {
        AutoFile appender{fsbridge::fopen(File("grow"), "ab"), KEY};
        // The appended bytes start at position 10, so their masking begins at key byte 2.
        appender.write(Plain(5, 7));
    }
    // The seek moves nothing but clears the end-of-file state of the C stream, which could
    // otherwise keep the next read from seeing the new bytes.
    reader.seek(0, SEEK_CUR);
    std::vector<std::byte> tail(5);
    reader.read(tail);
    EXPECT_EQ(tail, Plain(5, 7));
}

TEST_F(AutoFileTest, FullDeviceFailuresRaiseOrAreLogged)
{
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::array<std::byte, 4> buffer{};
    for (const bool keyed : {false, true}) {
        std::FILE* f{fsbridge::fopen("/dev/full", "wb")};
        ASSERT_NE(f, nullptr);
        // Without a stdio buffer the device's error reaches the write itself instead of a later
        // flush or close.
        std::setvbuf(f, nullptr, _IONBF, 0);
        AutoFile file{f, keyed ? KEY : Obfuscation{}};
        EXPECT_EQ(StreamFailureText([&] { file.write(buffer); }), keyed ? "AutoFile::write_buffer: write failed" : "AutoFile::write: write failed");
        EXPECT_EQ(StreamFailureText([&] { file.write_buffer(buffer); }), "AutoFile::write_buffer: write failed");
    }

    LogCapture log;
    {
        AutoFile without_file{nullptr};
        AutoFile buffered{fsbridge::fopen("/dev/full", "wb")};
        // These four bytes fit the stdio buffer, so the write succeeds and the failure comes when
        // the destructor closes the file. Destroying without_file adds no log line.
        buffered.write(buffer);
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Failed to close file: No space left on device (28)"), std::string::npos) << log.lines()[0];

    // A close reported to the caller is not logged.
    AutoFile closed{fsbridge::fopen("/dev/full", "wb")};
    closed.write(buffer);
    EXPECT_NE(closed.Close(), 0);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(AutoFileTest, CommitAndTruncateKeepThePosition)
{
    AutoFile file{fsbridge::fopen(File("t"), "w+b")};
    file.write(Plain(10));
    EXPECT_TRUE(file.Commit());
    EXPECT_TRUE(file.TruncateTo(4));
    // The position stays at 10 although the file now ends at 4.
    EXPECT_EQ(file.tell(), 10);
    EXPECT_EQ(file.size(), 4);
    file.Close();
    EXPECT_FALSE(file.Commit());
    EXPECT_FALSE(file.TruncateTo(1));
}

TEST_F(AutoFileTest, SerializesThroughHashingStreams)
{
    {
        AutoFile file{fsbridge::fopen(File("rec"), "wb"), KEY};
        HashingWriter writer{file};
        writer << uint32_t{0xdeadbeef} << std::string{"record"} << std::vector<unsigned char>(300, 7);
        file << writer.GetHash();
    }
    AutoFile file{fsbridge::fopen(File("rec"), "rb"), KEY};
    HashVerifier verifier{file};
    uint32_t number;
    std::vector<unsigned char> bytes;
    verifier >> number;
    // The string takes one length byte and six characters. Skipped bytes must enter the hash too,
    // or it would not match the stored one.
    verifier.ignore(7);
    verifier >> bytes;
    uint256 stored;
    file >> stored;
    EXPECT_EQ(number, 0xdeadbeef);
    EXPECT_EQ(bytes, std::vector<unsigned char>(300, 7));
    EXPECT_EQ(verifier.GetHash(), stored);
    EXPECT_EQ(StreamFailureText([&] { ReadCompactSize(file, true); }), "AutoFile::read: end of file");
}

class BufferedFileWriterTest : public AutoFileTest
{
};

TEST_F(BufferedFileWriterTest, HandsOverWholeBuffersThenTheRest)
{
    for (const bool flush_explicitly : {false, true}) {
        AutoFile file{fsbridge::fopen(File("b"), "wb"), KEY};
        const std::vector<std::byte> plain{Plain(9)};
        {
            // With a buffer of 4, the three writes bring the total to 3, 6 and 9 bytes. Only whole
            // buffers go to the file, which then stands at 0, 4 and 8, and the last byte waits for
            // flush or the destructor.
            BufferedFileWriter writer{file, 4};
            writer.write(std::span{plain}.subspan(0, 3));
            EXPECT_EQ(file.tell(), 0);
            writer.write(std::span{plain}.subspan(3, 3));
            EXPECT_EQ(file.tell(), 4);
            writer.write(std::span{plain}.subspan(6, 3));
            EXPECT_EQ(file.tell(), 8);
            if (flush_explicitly) {
                writer.flush();
                EXPECT_EQ(file.tell(), 9);
            }
        }
        EXPECT_EQ(file.tell(), 9);
        ASSERT_EQ(file.Close(), 0);

        AutoFile reader{fsbridge::fopen(File("b"), "rb"), KEY};
        std::vector<std::byte> got(9);
        reader.read(got);
        EXPECT_EQ(got, plain);
    }
}

TEST_F(BufferedFileWriterTest, LargeWritesAndSerializationMatchTheDirectForm)
{
    const std::vector<std::byte> big{Plain(10'000)};
    {
        AutoFile file{fsbridge::fopen(File("direct"), "wb"), KEY};
        file << uint8_t{1};
        file.write(big);
        WriteCompactSize(file, 70000);
        WriteVarInt(file, uint32_t{300});
    }
    {
        AutoFile file{fsbridge::fopen(File("buffered"), "wb"), KEY};
        BufferedFileWriter writer{file, 4096};
        // This single byte keeps the large write from lining up with the 4096-byte buffer: 10,001
        // bytes fill it twice and leave 1809.
        writer << uint8_t{1};
        writer.write(big);
        WriteCompactSize(writer, 70000);
        WriteVarInt(writer, uint32_t{300});
        writer.flush();
    }
    // Comparing the stored bytes also shows that the masking is the same however the writes were
    // cut.
    EXPECT_EQ(ReadRaw(File("buffered")), ReadRaw(File("direct")));
}

TEST_F(BufferedFileWriterTest, FailedWriteRaisesFromFlushAndIsLoggedAtDestruction)
{
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::FILE* f{fsbridge::fopen("/dev/full", "wb")};
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    AutoFile file{f};
    const std::vector<std::byte> two{Plain(2)};
    LogCapture log;
    {
        BufferedFileWriter writer{file, 4};
        writer.write(two);
        // The writer holds two bytes of a possible four, so nothing reaches the device before
        // flush.
        EXPECT_EQ(StreamFailureText([&] { writer.flush(); }), "AutoFile::write_buffer: write failed");
    }
    // The failed part was reported once and is not handed over again.
    EXPECT_TRUE(log.lines().empty());
    {
        BufferedFileWriter writer{file, 4};
        // Without flush the bytes go out in the destructor, which logs the error instead of
        // raising it.
        writer.write(two);
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Failed to write buffered data to file: AutoFile::write_buffer: write failed"), std::string::npos) << log.lines()[0];
}

TEST(ByteVectorWriter, OverwritesThenAppendsFromItsPosition)
{
    std::vector<unsigned char> target{0x10, 0x11, 0x12, 0x13};
    ByteVectorWriter writer{target, 2};
    const std::array<unsigned char, 5> five{0xa0, 0xa1, 0xa2, 0xa3, 0xa4};
    // From position 2, two bytes are overwritten and three appended, which moves the position to
    // 7.
    writer.write(std::as_bytes(std::span{five}));
    EXPECT_EQ(target, (std::vector<unsigned char>{0x10, 0x11, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4}));
    writer << uint8_t{0xff};
    EXPECT_EQ(target.size(), 8u) << "the position was 7";
    EXPECT_EQ(target.back(), 0xff);
}

TEST(DataStream, EstimatedMemoryUsageFollowsCapacity)
{
    // The figures are 32 bytes plus, for a non-zero capacity, capacity + 31 rounded down to a
    // multiple of 16. For 17 that is 32 + 48 = 80, for 1000 it is 32 + 1024 = 1056.
    for (const auto& [capacity, usage] : std::vector<std::pair<size_t, size_t>>{{0, 32}, {1, 64}, {16, 64}, {17, 80}, {1000, 1056}}) {
        DataStream stream;
        stream.reserve(capacity);
        EXPECT_EQ(stream.EstimatedMemoryUsage(), usage) << capacity;
    }
}

} // namespace
