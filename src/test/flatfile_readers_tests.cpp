/*
 * Exercises FlatFileReaders, which keeps a limited number of numbered files open for reading, on
 * real files in a temporary directory. Tests write through a FlatFileSeq, read through
 * ReadThrough, which turns every outcome into a string, and then look at the process's open
 * descriptors to see what is still held. The descriptor count comes from /proc, so it needs Linux.
 * The wallet test registers and unregisters SQLite files by hand, in an order that matters, and
 * the last test runs reads and removals from several threads.
 */
#include <flatfile_readers.h>

#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <util/fs_helpers.h>
#include <util/sqlite_open_files.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr size_t CHUNK{16 * 1024 * 1024};

/** Writes data as the whole of the sequence's file n, through the sequence, as block storage writes. */
void WriteThroughSequence(const FlatFileSeq& seq, int n, std::string_view data, unsigned int at = 0)
{
    // The position sets where writing starts: with at = 6, " more" lands right after the six bytes
    // of "file 2".
    FILE* file{seq.Open(FlatFilePos{n, at})};
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    // Closing flushes the stream; before that, a reader might not see the bytes.
    ASSERT_EQ(std::fclose(file), 0);
}

/** Bytes of file n from offset on, through readers; the result when it is no success. */
std::string ReadThrough(FlatFileReaders& readers, int n, uint64_t offset, size_t size)
{
    // This handle lives until the function returns, so afterwards only descriptors kept by readers
    // remain.
    const FlatFileReaders::File file{readers.Open(n)};
    if (!file) return "<not opened>";
    std::string bytes(size, '\0');
    // Done means the whole buffer was filled. Asking for four bytes at offset 6 of a six-byte file
    // gives EndOfFile.
    switch (file.Read(offset, std::as_writable_bytes(std::span{bytes}))) {
    case FlatFileReaders::ReadResult::Done: return bytes;
    case FlatFileReaders::ReadResult::EndOfFile: return "<end of file>";
    case FlatFileReaders::ReadResult::Failed: return "<failed>";
    }
    return "<failed>";
}

size_t OpenDescriptorCount()
{
    size_t count{0};
    // The iteration holds a descriptor of its own and counts it, so these numbers are only good
    // for comparing with each other.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator{"/proc/self/fd"}) ++count;
    return count;
}

// Linux shows the name of an open file that was removed or replaced with this suffix.
fs::path Deleted(const fs::path& file) { return fs::PathFromUtf8String(fs::PathToUtf8String(file) + " (deleted)"); }

// Device and inode identify the file itself, whatever name leads to it. stat follows links, so a
// link gives its target's identity.
FileIdentity IdentityOfFile(const fs::path& file)
{
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

TEST(FlatFileReaders, KeepTheMostRecentFilesOpenAndSeeWhatWasWrittenSince)
{
    TempDir dir;
    const FlatFileSeq seq{dir.path(), "blk", CHUNK};
    for (int n{0}; n < 3; ++n) WriteThroughSequence(seq, n, "file " + std::to_string(n));
    const size_t before{OpenDescriptorCount()};
    FlatFileReaders readers{seq, 2};
    for (int round{0}; round < 50; ++round) {
        // Offset 5 of "file 2" is its digit. Going round three files with room for two means that
        // the wanted file has just been let go each time, so every read has to open it again.
        for (int n{0}; n < 3; ++n) EXPECT_EQ(ReadThrough(readers, n, 5, 1), std::to_string(n));
    }
    EXPECT_EQ(readers.KeptCount(), 2u);
    EXPECT_EQ(OpenDescriptorCount(), before + 2) << "at most two files stay open, however many reads";
    EXPECT_TRUE(DescriptorsOpenOn(seq.FileName(FlatFilePos{0, 0})).empty()) << "the least recently read is let go";
    EXPECT_EQ(DescriptorsOpenOn(seq.FileName(FlatFilePos{2, 0})).size(), 1u);

    // The file being appended to: a read sees what a writer's stream wrote and closed.
    EXPECT_EQ(ReadThrough(readers, 2, 6, 4), "<end of file>");
    WriteThroughSequence(seq, 2, " more", 6);
    EXPECT_EQ(ReadThrough(readers, 2, 0, 11), "file 2 more");
    // Appending left the file itself the same, so the reads share one descriptor.
    EXPECT_EQ(DescriptorsOpenOn(seq.FileName(FlatFilePos{2, 0})).size(), 1u);

    EXPECT_EQ(ReadThrough(readers, -1, 0, 1), "<not opened>");
    readers.ForgetAll();
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(FlatFileReaders, AFileRemovedOrReplacedIsLetGoAndItsNameReadAnew)
{
    TempDir dir;
    const FlatFileSeq seq{dir.path(), "blk", CHUNK};
    const fs::path file{seq.FileName(FlatFilePos{0, 0})};
    const fs::path other{dir.path() / "other.dat"};
    struct Case {
        const char* name;
        // Runs between the first read, which leaves a descriptor kept, and the second, which must
        // not use it if the name now leads elsewhere.
        std::function<void(FlatFileReaders&)> change;
        const char* read_after;
    };
    const std::vector<Case> cases{
        // As pruning does: the space is freed at the removal, not at some later read.
        {"forgotten, removed, then made again", [&](FlatFileReaders& readers) {
             // Forgetting has to precede the removal: a removed file keeps its space for as long
             // as a descriptor is open on it.
             readers.Forget(0);
             fs::remove(file);
             EXPECT_TRUE(DescriptorsOpenOn(Deleted(file)).empty());
             WriteThroughSequence(seq, 0, "new bytes");
         }, "new bytes"},
        {"replaced by another file behind its back", [&](FlatFileReaders&) {
             ASSERT_TRUE(WriteRaw(other, "new bytes"));
             // The rename puts another inode under the same name without telling the readers, so
             // the next read has to notice it by itself.
             fs::rename(other, file);
         }, "new bytes"},
        {"removed behind its back", [&](FlatFileReaders&) { fs::remove(file); }, "<not opened>"},
        {"swapped for a link to another file", [&](FlatFileReaders&) {
             ASSERT_TRUE(WriteRaw(other, "new bytes"));
             fs::remove(file);
             fs::create_symlink(other, file);
         }, "new bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left. Removing a missing file is no error, and removing a
        // link leaves its target alone.
        fs::remove(file);
        fs::remove(other);
        WriteThroughSequence(seq, 0, "old bytes");
        FlatFileReaders readers{seq, 4};
        ASSERT_EQ(ReadThrough(readers, 0, 0, 9), "old bytes");
        c.change(readers);
        EXPECT_EQ(ReadThrough(readers, 0, 0, 9), c.read_after);
        EXPECT_TRUE(DescriptorsOpenOn(Deleted(file)).empty()) << "the old file's descriptor is closed";
    }
}

// POSIX record locks belong to the process, and closing any descriptor on a file drops all of
// them. SQLite relies on such locks, so a reader that merely opened and closed a loaded wallet's
// file would unlock it.
TEST(FlatFileReaders, NeverReachAWalletsFileNorDropItsLocks)
{
    TempDir dir;
    const FlatFileSeq seq{dir.path(), "blk", CHUNK};
    const fs::path file{seq.FileName(FlatFilePos{0, 0})};
    const fs::path wallet{dir.path() / "wallet.dat"};
    WriteThroughSequence(seq, 0, "block bytes");
    ASSERT_TRUE(WriteRaw(wallet, "the wallet"));
    FlatFileReaders readers{seq, 4};
    ASSERT_EQ(ReadThrough(readers, 0, 0, 5), "block");

    // The name swapped for a link to a loaded wallet's file is refused as an open refuses it.
    const FileIdentity wallet_identity{IdentityOfFile(wallet)};
    ASSERT_TRUE(RegisterOpenSQLiteFile(wallet_identity, wallet));
    fs::remove(file);
    fs::create_symlink(wallet, file);
    {
        LogCapture log;
        EXPECT_EQ(ReadThrough(readers, 0, 0, 5), "<not opened>");
        EXPECT_EQ(log.Count("Unable to open file " + fs::PathToUtf8String(file) + ": '" + fs::PathToUtf8String(file) + "' is the database of a loaded wallet"), 1u);
    }
    EXPECT_TRUE(DescriptorsOpenOn(wallet).empty());
    EXPECT_EQ(readers.KeptCount(), 0u);
    // From here on the same link may be read again, which the next part needs in order to have a
    // descriptor kept.
    UnregisterOpenSQLiteFile(wallet_identity);

    // The link read while the wallet was not loaded, then the wallet loaded: the kept descriptor
    // reaches its file as much as a new open would, and is refused in the same words.
    ASSERT_EQ(ReadThrough(readers, 0, 0, 10), "the wallet");
    ASSERT_TRUE(RegisterOpenSQLiteFile(wallet_identity, wallet));
    {
        LogCapture log;
        EXPECT_EQ(ReadThrough(readers, 0, 0, 10), "<not opened>");
        EXPECT_EQ(log.Count("Unable to open file " + fs::PathToUtf8String(file) + ": '" + fs::PathToUtf8String(file) + "' is the database of a loaded wallet"), 1u);
    }
    // The readers give up the descriptor at the refusal, while its closing may wait until the file
    // is unregistered.
    EXPECT_EQ(readers.KeptCount(), 0u);
    UnregisterOpenSQLiteFile(wallet_identity);
    EXPECT_TRUE(DescriptorsOpenOn(wallet).empty()) << "the let-go descriptor closes with the wallet's database";

    // A wallet loaded at a file whose descriptor is kept: letting go of it must not drop the
    // wallet's locks, so it stays open until the wallet's database closes.
    fs::remove(file);
    // The link had to be removed first, or this write would go through it into wallet.dat.
    WriteThroughSequence(seq, 0, "block bytes");
    ASSERT_EQ(ReadThrough(readers, 0, 0, 5), "block");
    const FileIdentity block_identity{IdentityOfFile(file)};
    ASSERT_TRUE(RegisterOpenSQLiteFile(block_identity, file));
    readers.Forget(0);
    // Still open although forgotten; unregistering the file is what closes it.
    EXPECT_EQ(DescriptorsOpenOn(file).size(), 1u);
    UnregisterOpenSQLiteFile(block_identity);
    EXPECT_TRUE(DescriptorsOpenOn(file).empty());
}

TEST(FlatFileReaders, ReadersAndRemovalsAtOnceReadTheirOwnBytesAndLeaveNothingOpen)
{
    TempDir dir;
    const FlatFileSeq seq{dir.path(), "blk", CHUNK};
    constexpr int FILES{6};
    // Each file repeats one letter, file 2 being all 'c', so a byte from a wrong file shows up at
    // any offset.
    const auto contents{[](int n) { return std::string(4096, static_cast<char>('a' + n)); }};
    for (int n{0}; n < FILES; ++n) WriteThroughSequence(seq, n, contents(n));
    const size_t before{OpenDescriptorCount()};
    {
        // The inner scope destroys the readers before the final count, which must be back at the
        // starting number.
        FlatFileReaders readers{seq, 2};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t{0}; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i{0}; i < 3000; ++i) {
                    // Starting from t spreads the threads over different files, and six files with
                    // room for two keep descriptors being let go during reads.
                    const int n{(t + i) % FILES};
                    // At most 3999, so 96 bytes end within the 4096 and no correct read meets the
                    // end of the file.
                    const uint64_t offset{static_cast<uint64_t>((i * 97) % 4000)};
                    if (ReadThrough(readers, n, offset, 96) != contents(n).substr(0, 96)) ++wrong;
                }
            });
        }
        threads.emplace_back([&] {
            // Forget may hit a file while another thread is reading it; that thread's handle must
            // still deliver the right bytes.
            for (int i{0}; i < 3000; ++i) readers.Forget(i % FILES);
        });
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(wrong, 0);
        EXPECT_LE(readers.KeptCount(), 2u);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

} // namespace
