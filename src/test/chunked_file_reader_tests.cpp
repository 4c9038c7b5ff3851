/*
 * Follows the file position while ChunkedFileReader serves reads of different sizes, showing when
 * it goes to the file and when its 64-byte buffer is enough.
 */
#include <streams.h>

#include <test/util/file_helpers.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ChunkedFileReader, ServesWhatTheBufferLacksStraightFromTheFile)
{
    TempDir dir;
    std::string contents;
    // The byte at offset i is i modulo 256, so a value reveals its offset.
    for (int i = 0; i < 300; ++i) contents += static_cast<char>(i);
    ASSERT_TRUE(WriteRaw(dir.path() / "f", contents));
    AutoFile file{fsbridge::fopen(dir.path() / "f", "rb")};
    ChunkedFileReader reader{file, 64};

    std::vector<std::byte> first(100);
    reader.read(first);
    EXPECT_EQ(file.tell(), 164) << "100 bytes straight from the file, then one refill of 64";
    EXPECT_EQ(static_cast<unsigned char>(first[99]), 99);
    std::vector<std::byte> next(10);
    reader.read(next);
    EXPECT_EQ(file.tell(), 164) << "served from the buffer";
    EXPECT_EQ(static_cast<unsigned char>(next[0]), 100);
    // Takes the 54 bytes still buffered (110 to 163) and the last 136 from the file. Ending
    // exactly at byte 300 must not throw; only the next read does.
    std::vector<std::byte> rest(190);
    reader.read(rest);
    EXPECT_EQ(static_cast<unsigned char>(rest.back()), static_cast<unsigned char>(299 & 0xff));
    std::vector<std::byte> beyond(1);
    try {
        reader.read(beyond);
        ADD_FAILURE() << "no exception";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "AutoFile::read: end of file");
    }
}

} // namespace
