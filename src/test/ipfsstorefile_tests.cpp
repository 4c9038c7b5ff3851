/*
 * Checks how a store file is replaced on disk: records go into a new temporary file, which is
 * committed, takes the final name and is followed by a sync of the directory. The tests look at
 * the directory from inside a save, through the record writer and the sync observer, because the
 * states in between are gone once the save returns. Forced write failures show that the old file
 * survives and no temporary one stays behind.
 */
#include <ipfsstorefile.h>

#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/util/store_file_faults.h>
#include <test/util/text_pattern.h>
#include <tinyformat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

IPFSStoreFile TestFile(const fs::path& dir) { return IPFSStoreFile{dir / "data.dat", "ZTS1", "[Test]", true}; }

TEST(IPFSStoreFile, TemporaryFileIsNewOwnerOnlyAndGoneAfterTheSave)
{
    TempDir dir;
    IPFSStoreFile file{TestFile(dir.path())};
    // Files at the names earlier versions drew must be neither truncated nor used.
    std::set<std::string> decoys;
    // Takes every second name of the range, 32,768 files. A save that drew from these names would
    // hit a decoy half of the time, so eight rounds would rarely miss them all.
    for (unsigned suffix = 0; suffix < 0x10000; suffix += 2) {
        const std::string name{tinyformat::FormatToString("data.dat.%04x", suffix)};
        ASSERT_TRUE(WriteRaw(dir.path() / name, "decoy"));
        decoys.insert(name);
    }
    // With no umask, the 0600 checked below has to come from the save itself and not from the
    // environment.
    const UmaskScope umask{0};
    for (int round = 0; round < 8; ++round) {
        std::string temp_name;
        ASSERT_TRUE(file.Save(0, [&](HashingWriter<AutoFile>&) {
            // While the records are written the temporary file is the one name beside the decoys.
            std::set<std::string> names{NamesIn(dir.path())};
            names.erase("data.dat");
            for (const std::string& decoy : decoys) names.erase(decoy);
            // A failed assertion leaves only this callback, not the test. temp_name then stays
            // empty and the pattern check after the save fails.
            ASSERT_EQ(names.size(), 1u);
            temp_name = *names.begin();
            EXPECT_EQ(PermissionBits(dir.path() / temp_name), 0600u);
        }));
        EXPECT_TRUE(test::MatchesWhole(temp_name, std::string{"\\.zeltar-tmp-[0-9a-f]{8}-[0-9a-f]{16}"})) << temp_name;
        EXPECT_EQ(decoys.count(temp_name), 0u);
        EXPECT_EQ(PermissionBits(dir.path() / "data.dat"), 0600u);
        EXPECT_FALSE(fs::exists(dir.path() / temp_name));
    }
    EXPECT_EQ(NamesIn(dir.path()).size(), decoys.size() + 1);
    // The step is even, so each of the 16 sampled names belongs to a decoy.
    for (unsigned suffix = 0; suffix < 0x10000; suffix += 0x1002) {
        EXPECT_EQ(ReadRaw(dir.path() / tinyformat::FormatToString("data.dat.%04x", suffix)), "decoy");
    }
}

TEST(IPFSStoreFile, DirectoryIsSyncedAfterTheRename)
{
    TempDir dir;
    IPFSStoreFile file{TestFile(dir.path())};
    // Runs before the observer is set, so it provides an old file without adding to the recorded
    // steps.
    ASSERT_TRUE(file.Save(0, [](HashingWriter<AutoFile>&) {}));
    const std::string old_contents{ReadRaw(dir.path() / "data.dat")};
    struct Seen {
        IPFSStoreFile::SyncStep step;
        fs::path path;
        std::set<std::string> names;
        std::string contents;
    };
    std::vector<Seen> seen;
    file.m_sync_observer_for_testing = [&](IPFSStoreFile::SyncStep step, const fs::path& path) {
        seen.push_back({step, path, NamesIn(dir.path()), ReadRaw(dir.path() / "data.dat")});
    };
    // The extra byte makes the new contents differ from the old, so each snapshot can be told
    // apart.
    ASSERT_TRUE(file.Save(1, [](HashingWriter<AutoFile>& w) { w << uint8_t{7}; }));
    // Has to stop the test on a mismatch, since both elements are indexed below.
    ASSERT_EQ(seen.size(), 2u);
    // The temporary file is committed while the old file still stands beside it.
    EXPECT_EQ(seen[0].step, IPFSStoreFile::SyncStep::TemporaryFileCommitted);
    EXPECT_EQ(seen[0].path.parent_path(), dir.path());
    EXPECT_EQ(seen[0].names.size(), 2u);
    EXPECT_EQ(seen[0].contents, old_contents);
    // The directory is synced once the new file has taken the name and the temporary one is gone.
    EXPECT_EQ(seen[1].step, IPFSStoreFile::SyncStep::DirectoryCommitted);
    EXPECT_EQ(seen[1].path, dir.path());
    EXPECT_EQ(seen[1].names, std::set<std::string>{"data.dat"});
    EXPECT_EQ(seen[1].contents, ReadRaw(dir.path() / "data.dat"));
    EXPECT_NE(seen[1].contents, old_contents);

    // A failed save syncs no directory.
    seen.clear();
    {
        const FileWritesFail fail;
        LogCapture capture;
        EXPECT_FALSE(file.Save(0, [](HashingWriter<AutoFile>&) {}));
    }
    // Not even the commit of the temporary file is reported when writing fails.
    EXPECT_TRUE(seen.empty());
}

TEST(IPFSStoreFile, FailedWriteRemovesTheTemporaryFileAndKeepsTheOldOne)
{
    TempDir dir;
    IPFSStoreFile file{TestFile(dir.path())};
    ASSERT_TRUE(file.Save(0, [](HashingWriter<AutoFile>&) {}));
    const std::string before{ReadRaw(dir.path() / "data.dat")};
    // A file without records is 12 bytes of header and 32 of checksum, so the comparison below is
    // not between two empty strings.
    ASSERT_EQ(before.size(), 44u);
    {
        const FileWritesFail fail;
        LogCapture capture;
        EXPECT_FALSE(file.Save(0, [](HashingWriter<AutoFile>&) {}));
    }
    EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"data.dat"});
    EXPECT_EQ(ReadRaw(dir.path() / "data.dat"), before);
}

} // namespace
