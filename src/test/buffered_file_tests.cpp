#include <streams.h>

#include <test/util/error_text.h>
#include <test/util/file_helpers.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

class BufferedFileTest : public ::testing::Test
{
protected:
    TempDir m_dir;
    /** A file of n bytes whose byte i is i mod 256. */
    AutoFile Counting(size_t n)
    {
        std::string contents;
        for (size_t i{0}; i < n; ++i) contents += static_cast<char>(i);
        const fs::path path{m_dir.path() / "f"};
        EXPECT_TRUE(WriteRaw(path, contents));
        return AutoFile{fsbridge::fopen(path, "rb")};
    }
    static std::vector<uint8_t> Read(BufferedFile& reader, size_t n)
    {
        std::vector<uint8_t> out(n);
        reader.read(std::as_writable_bytes(std::span{out}));
        return out;
    }
};

TEST_F(BufferedFileTest, FillsUpToTheRingEndWithoutOverwritingTheRewindWindow)
{
    AutoFile file{Counting(40)};
    BufferedFile reader{file, 16, 4};
    EXPECT_EQ(Read(reader, 10).back(), 9);
    EXPECT_EQ(file.tell(), 12) << "16 - 4 bytes from the file";
    // 2 buffered, 4 up to the ring's end, then 12 at the ring's start of which 4 are handed out.
    const std::vector<uint8_t> next{Read(reader, 10)};
    EXPECT_EQ(next.front(), 10);
    EXPECT_EQ(next.back(), 19);
    EXPECT_EQ(reader.GetPos(), 20u);
    EXPECT_EQ(file.tell(), 28);

    // Back into the window and forward again, clamped at both ends of what is buffered.
    EXPECT_TRUE(reader.SetPos(14));
    EXPECT_EQ(Read(reader, 1).front(), 14);
    EXPECT_FALSE(reader.SetPos(3));
    EXPECT_EQ(reader.GetPos(), 12u) << "the last 16 bytes before 28 are kept";
    EXPECT_FALSE(reader.SetPos(35));
    EXPECT_EQ(reader.GetPos(), 28u);
    EXPECT_EQ(file.tell(), 28) << "moving never reads";
}

TEST_F(BufferedFileTest, LimitStopsAWholeReadBeforeItCopiesAnything)
{
    AutoFile file{Counting(40)};
    BufferedFile reader{file, 16, 4};
    Read(reader, 3);
    ASSERT_TRUE(reader.SetLimit(reader.GetPos() + 5));
    std::vector<uint8_t> six(6, 0xee);
    EXPECT_EQ(StreamFailureText([&] { reader.read(std::as_writable_bytes(std::span{six})); }), "Attempt to position past buffer limit");
    EXPECT_EQ(six, std::vector<uint8_t>(6, 0xee));
    EXPECT_EQ(reader.GetPos(), 3u);
    EXPECT_EQ(Read(reader, 5), (std::vector<uint8_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ(StreamFailureText([&] { reader.SkipTo(9); }), "Attempt to position past buffer limit");
    EXPECT_FALSE(reader.SetLimit(2)) << "behind the read position";
    EXPECT_TRUE(reader.SetLimit());
    reader.SkipTo(30);
    EXPECT_EQ(Read(reader, 1).front(), 30);
}

TEST_F(BufferedFileTest, FindByteScansAcrossRefillsAndEndOfFileFailsTheRead)
{
    AutoFile file{Counting(40)};
    BufferedFile reader{file, 16, 4};
    EXPECT_TRUE(reader.FindByte(std::byte{33}, [] { return false; }));
    EXPECT_EQ(reader.GetPos(), 33u);
    EXPECT_EQ(Read(reader, 1).front(), 33) << "the byte found is the next one read";
    EXPECT_FALSE(reader.eof());
    Read(reader, 6);
    EXPECT_TRUE(reader.eof());
    EXPECT_EQ(StreamFailureText([&] { Read(reader, 1); }), "BufferedFile::Fill: end of file");
    EXPECT_EQ(StreamFailureText([&] { reader.FindByte(std::byte{0}, [] { return false; }); }), "BufferedFile::Fill: end of file");
}

TEST_F(BufferedFileTest, FindByteAsksToStopBeforeEachReadOfAnEndlessSource)
{
    AutoFile file{fsbridge::fopen("/dev/zero", "rb")};
    ASSERT_TRUE(file.HasFile());
    BufferedFile reader{file, 16, 4};
    int asked{0};
    EXPECT_FALSE(reader.FindByte(std::byte{1}, [&] { return ++asked == 5; }));
    EXPECT_EQ(asked, 5);
    // Four reads of the ring's free room: 12, 4, 12 and 4 bytes, all of them scanned.
    EXPECT_EQ(reader.GetPos(), 32u);
    EXPECT_FALSE(reader.eof());

    // Bytes already buffered are scanned without asking.
    AutoFile counting{Counting(40)};
    BufferedFile buffered{counting, 16, 4};
    EXPECT_TRUE(buffered.FindByte(std::byte{5}, [] { return false; }));
    EXPECT_TRUE(buffered.FindByte(std::byte{5}, [] { return true; }));
    buffered.SkipTo(6);
    EXPECT_TRUE(buffered.FindByte(std::byte{11}, [] { return true; }));
    EXPECT_FALSE(buffered.FindByte(std::byte{12}, [] { return true; }));
    EXPECT_EQ(buffered.GetPos(), 12u);
}

TEST_F(BufferedFileTest, FileThatCannotBeReadFailsTheFill)
{
    // A directory opens but every read fails without reaching an end.
    AutoFile file{fsbridge::fopen(m_dir.path(), "rb")};
    ASSERT_TRUE(file.HasFile());
    BufferedFile reader{file, 16, 4};
    EXPECT_EQ(StreamFailureText([&] { Read(reader, 1); }), "BufferedFile::Fill: fread failed");
}

} // namespace
