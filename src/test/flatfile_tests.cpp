#include <flatfile.h>

#include <crypto/hex_base.h>
#include <span.h>
#include <streams.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr size_t CHUNK{16 * 1024 * 1024};

uintmax_t FileSize(const fs::path& p)
{
    std::error_code ec;
    const uintmax_t size{fs::file_size(p, ec)};
    return ec ? 0 : size;
}

TEST(FlatFileSeq, AllocatesWholeChunksOnlyWhenAWriteCrossesABoundary)
{
    struct Case {
        const char* name;
        unsigned int pos;
        size_t add;
        bool enough_space;
        size_t allocated;
        uintmax_t file_size; // 0: file absent
    };
    const Case cases[]{
        {"empty file", 0, 100, true, CHUNK, CHUNK},
        {"end stays inside the first chunk", CHUNK - 216, 100, true, 0, 0},
        {"end crosses the first boundary", CHUNK - 16, 100, true, CHUNK + 16, 2 * CHUNK},
        {"write starts at a boundary", CHUNK, 1, true, CHUNK, 2 * CHUNK},
        {"too little free space", 0, 100, false, 0, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        uint64_t asked{0};
        const FlatFileSeq seq{dir.path(), "blk", CHUNK, [&](const fs::path&, uint64_t bytes) {
                                  asked = bytes;
                                  return c.enough_space;
                              }};
        bool out_of_space{true};
        EXPECT_EQ(seq.Allocate(FlatFilePos{0, c.pos}, c.add, out_of_space), c.allocated) << c.name;
        EXPECT_EQ(out_of_space, !c.enough_space) << c.name;
        EXPECT_EQ(FileSize(seq.FileName(FlatFilePos{0, 0})), c.file_size) << c.name;
        EXPECT_EQ(fs::exists(seq.FileName(FlatFilePos{0, 0})), c.file_size != 0) << c.name;
        // The check is asked for the whole growth, not for the record alone.
        if (c.allocated != 0 || !c.enough_space) {
            EXPECT_EQ(asked, c.enough_space ? c.allocated : CHUNK) << c.name;
        }
    }
}

TEST(FlatFileSeq, NamesFilesWithAtLeastFiveDigitsAndRefusesAZeroChunk)
{
    const FlatFileSeq seq{"/data/blocks", "blk", CHUNK};
    EXPECT_EQ(seq.FileName(FlatFilePos{7, 0}), fs::path{"/data/blocks/blk00007.dat"});
    EXPECT_EQ(seq.FileName(FlatFilePos{123456, 0}), fs::path{"/data/blocks/blk123456.dat"});
    try {
        FlatFileSeq{"/data/blocks", "blk", 0};
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk_size must be positive");
    }
    EXPECT_EQ(FlatFilePos{}.ToString(), "FlatFilePos(nFile=-1, nPos=0)");
    EXPECT_EQ((FlatFilePos{3, 4000000000u}.ToString()), "FlatFilePos(nFile=3, nPos=4000000000)");
    EXPECT_TRUE(FlatFilePos{}.IsNull());
}

TEST(FlatFileSeq, OpenCreatesMissingFilesOnlyForWriting)
{
    TempDir dir;
    LogCapture log;
    const FlatFileSeq seq{dir.path() / "sub" / "dir", "rev", CHUNK};
    const fs::path file{seq.FileName(FlatFilePos{2, 0})};

    EXPECT_EQ(seq.Open(FlatFilePos{}), nullptr);
    EXPECT_FALSE(fs::exists(dir.path() / "sub")) << "a null position must not touch the disk";

    EXPECT_EQ(seq.Open(FlatFilePos{2, 0}, /*read_only=*/true), nullptr);
    EXPECT_EQ(log.Count("Unable to open file " + fs::PathToUtf8String(file)), 1u);
    EXPECT_FALSE(fs::exists(file));

    FILE* created{seq.Open(FlatFilePos{2, 0})};
    ASSERT_NE(created, nullptr);
    ASSERT_EQ(std::fwrite("abcdef", 1, 6, created), 6u);
    std::fclose(created);

    // Reopened for writing, an existing file keeps its bytes; the stream stands at the position.
    FILE* again{seq.Open(FlatFilePos{2, 4}, /*read_only=*/true)};
    ASSERT_NE(again, nullptr);
    char rest[3]{};
    EXPECT_EQ(std::fread(rest, 1, 2, again), 2u);
    EXPECT_STREQ(rest, "ef");
    std::fclose(again);
}

TEST(FlatFileSeq, OpenUsesOnlyRegularFilesAndFollowsAFinalLink)
{
    TempDir dir;
    const FlatFileSeq seq{dir.path() / "blocks", "blk", CHUNK};
    const fs::path file{seq.FileName(FlatFilePos{0, 0})};
    const fs::path elsewhere{dir.path() / "other-disk" / "blk00000.dat"};
    fs::create_directories(file.parent_path());
    fs::create_directories(elsewhere.parent_path());
    struct Case {
        const char* name;
        std::function<bool()> plant;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"FIFO", [&] { return ::mkfifo(file.c_str(), 0600) == 0; }, "it is not a regular file"},
        {"directory", [&] { return fs::create_directory(file); }, "it is a directory"},
        {"link to /dev/null", [&] { fs::create_symlink("/dev/null", file); return true; }, "it is not a regular file"},
        {"character device", [&] { return ::mknod(file.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; }, "it is not a regular file"},
        {"link to a regular file", [&] { fs::create_symlink(elsewhere, file); return WriteRaw(elsewhere, "0123456789"); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.plant()) {
            // mknod needs a privilege a sandbox may lack; every other case must be planted.
            EXPECT_EQ(std::string{c.name}, "character device") << "could not plant the file";
            continue;
        }
        for (const bool read_only : {true, false}) {
            SCOPED_TRACE(read_only ? "read" : "write");
            LogCapture log;
            FILE* opened{seq.Open(FlatFilePos{0, 4}, read_only)};
            if (c.reason == nullptr) {
                ASSERT_NE(opened, nullptr);
                char byte{};
                EXPECT_EQ(std::fread(&byte, 1, 1, opened), 1u);
                EXPECT_EQ(byte, '4') << "the stream stands at the position in the link's target";
                if (!read_only) {
                    EXPECT_EQ(std::fwrite("X", 1, 1, opened), 1u);
                }
                std::fclose(opened);
            } else {
                EXPECT_EQ(opened, nullptr);
                EXPECT_EQ(log.Count("Unable to open file " + fs::PathToUtf8String(file) + ": " + c.reason), 1u);
            }
        }
        if (c.reason == nullptr) {
            EXPECT_TRUE(fs::is_symlink(file)) << "the link stays in place";
            EXPECT_EQ(ReadRaw(elsewhere), "01234X6789") << "the write went to the target";
            fs::remove(elsewhere);
        }
        fs::remove(file);
    }

    // Made only where nothing is: a dangling link is refused, its target not created.
    fs::create_symlink(elsewhere, file);
    LogCapture log;
    EXPECT_EQ(seq.Open(FlatFilePos{0, 0}), nullptr);
    EXPECT_EQ(log.Count("Unable to open file " + fs::PathToUtf8String(file) + ": it is a symbolic link"), 1u);
    EXPECT_FALSE(fs::exists(elsewhere));
}

TEST(FlatFileSeq, OnlyAFinalizingFlushCutsThePreallocatedTail)
{
    TempDir dir;
    const FlatFileSeq seq{dir.path(), "blk", 0x4000};
    bool out_of_space;
    ASSERT_EQ(seq.Allocate(FlatFilePos{0, 0}, 100, out_of_space), 0x4000u);

    EXPECT_TRUE(seq.Flush(FlatFilePos{0, 100}));
    EXPECT_EQ(FileSize(seq.FileName(FlatFilePos{0, 0})), 0x4000u);
    EXPECT_TRUE(seq.Flush(FlatFilePos{0, 100}, /*finalize=*/true));
    EXPECT_EQ(FileSize(seq.FileName(FlatFilePos{0, 0})), 100u);
}

TEST(FlatFileSeq, FlushReportsAFileThatCannotBeOpened)
{
    TempDir dir;
    LogCapture log;
    const FlatFileSeq seq{dir.path(), "blk", 0x4000};
    // A directory in the file's place cannot be opened as a file, even by root.
    fs::create_directories(seq.FileName(FlatFilePos{1, 0}));
    EXPECT_FALSE(seq.Flush(FlatFilePos{1, 10}, /*finalize=*/true));
    EXPECT_EQ(log.Count("Flush: failed to open file 1"), 1u);
}

} // namespace

TEST(FlatFilePos, StoresTheNumberAsANonNegativeSignedVarIntThenTheOffset)
{
    const struct {
        FlatFilePos pos;
        std::string hex;
    } cases[]{
        {{0, 0}, "0000"},
        {{1, 127}, "017f"},
        {{128, 128}, "80008000"},
        {{3, 0x1000000}, "0386feff00"},
    };
    for (const auto& c : cases) {
        DataStream stream;
        stream << c.pos;
        EXPECT_EQ(HexEncode(std::span{UCharCast(stream.data()), stream.size()}), c.hex) << c.pos.ToString();
        FlatFilePos back;
        stream >> back;
        EXPECT_EQ(back, c.pos);
        EXPECT_TRUE(stream.empty());
    }
}
