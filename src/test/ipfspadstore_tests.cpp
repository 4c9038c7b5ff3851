/*
 * Tests a pad store that keeps its records in memory and in one checksummed file, and requires the
 * two to agree after every success, failure and reload. Expected file contents are assembled by
 * hand from a header, record bytes and a checksum, and damaged variants are made from them.
 * Reloading means constructing a second store on the same directory, since the constructor reads
 * the file. Records are keyed by txid, while a second index finds one by pad id even when several
 * share it. The final test covers the global holder, which starts empty and is reset afterwards.
 */
#include <ipfspadstore.h>

#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/store_file_faults.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Written as a literal, so it checks the empty file without relying on Header or WithChecksum.
const std::string EMPTY_FILE_HEX{"5a505331 01000000 00000000 52f865c6993f3de7ada404d0ef4f27b36db1ff6b34e39ca5e37e60d448744d00"};

uint256 Txid(unsigned char first)
{
    Bytes bytes(32, 0x00);
    bytes[0] = first;
    // The fixed last byte keeps Txid(0), which the concurrent test uses, from being all zero. Byte
    // 0 alone sets the order.
    bytes[31] = 0xee;
    return uint256{bytes};
}

// Equal arguments give equal records, so tests rebuild the expected record instead of keeping the
// one they stored.
IPFSPadRecord Record(unsigned char txid_first, unsigned char pad_byte, std::string description = "pad")
{
    IPFSPadRecord r;
    r.pad = Bytes(36, pad_byte);
    // The id depends on the pad alone. Two records made with the same pad_byte therefore share a
    // pad id even if their txids differ, which the index tests rely on.
    r.pad_id = otp::ComputePadID(r.pad);
    r.txid = Txid(txid_first);
    // Makes the ciphertext differ from the pad (0xa0 gives 0xfa), so mixing up the two fields
    // would show.
    r.encrypted_cid = Bytes(36, static_cast<unsigned char>(pad_byte ^ 0x5a));
    r.description = std::move(description);
    r.timestamp = 1'700'000'000 + txid_first;
    return r;
}

std::string AsText(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

/** A record's bytes in the file, written out field by field. */
std::string RecordBytes(const IPFSPadRecord& r)
{
    std::string out{AsText(Bytes(r.pad_id.begin(), r.pad_id.end()))};
    // One length byte is a full CompactSize only for sizes below 253, which holds for the 36-byte
    // fields and short descriptions used here. A record takes 123 bytes plus its description, so
    // 126 with the default "pad".
    out += static_cast<char>(r.pad.size()) + AsText(r.pad);
    out += AsText(Bytes(r.txid.begin(), r.txid.end()));
    out += static_cast<char>(r.encrypted_cid.size()) + AsText(r.encrypted_cid);
    out += static_cast<char>(r.description.size()) + r.description;
    for (int i = 0; i < 8; ++i) out += static_cast<char>(static_cast<uint64_t>(r.timestamp) >> (8 * i));
    return out;
}

std::string Header(const char* magic, uint32_t version, uint32_t count)
{
    std::string out{magic};
    for (const uint32_t v : {version, count}) {
        // Both numbers are little-endian, so 2 becomes 02 00 00 00. With the four magic bytes the
        // header is 12 bytes long.
        for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
    }
    return out;
}

struct PadDir {
    TempDir dir;
    // Built from dir, so dir has to be declared first: members are initialized in order of
    // declaration.
    fs::path file{dir.path() / "ipfs_pads.dat"};
    std::string Path() const { return fs::PathToUtf8String(file); }
};

TEST(IPFSPadStore, FileHoldsHeaderRecordsInTxidOrderAndChecksum)
{
    PadDir d;
    {
        CIPFSPadStore store{d.dir.path()};
        // Saving an empty store still writes a complete file with header and checksum.
        ASSERT_TRUE(store.Save());
        EXPECT_EQ(ReadRaw(d.file), AsText(HexBytes(EMPTY_FILE_HEX)));
        // Stored with the higher txid first, so the expected order below can only come from
        // sorting.
        ASSERT_EQ(store.Put(Record(0x02, 0xb0, "second")), CIPFSPadStore::PutResult::Stored);
        ASSERT_EQ(store.Put(Record(0x01, 0xa0, "")), CIPFSPadStore::PutResult::Stored);
    }
    EXPECT_EQ(ReadRaw(d.file), WithChecksum(Header("ZPS1", 1, 2) + RecordBytes(Record(0x01, 0xa0, "")) + RecordBytes(Record(0x02, 0xb0, "second"))));
    // No temporary file is left once saving is done.
    EXPECT_EQ(NamesIn(d.dir.path()), std::set<std::string>{"ipfs_pads.dat"});

    // Bytes after the checksum are ignored.
    ASSERT_TRUE(WriteRaw(d.file, ReadRaw(d.file) + "trailing"));
    LogCapture capture;
    const CIPFSPadStore reloaded{d.dir.path()};
    EXPECT_EQ(reloaded.List(), (std::vector<IPFSPadRecord>{Record(0x01, 0xa0, ""), Record(0x02, 0xb0, "second")}));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[IPFSPadStore] loaded 2 records from " + d.Path() + "\n"});
}

TEST(IPFSPadStore, DamagedFilesLeaveAnEmptyStoreAndTheFileUntouched)
{
    const std::string good_body{Header("ZPS1", 1, 1) + RecordBytes(Record(0x01, 0xa0))};
    const std::string good{WithChecksum(good_body)};
    std::string flipped{good};
    // Skips the 12 header bytes and lands on byte 20 of the record: after 8 id bytes and 1 length
    // byte, that is byte 11 of the pad. The record still parses, so only the checksum can reveal
    // the change.
    flipped[12 + 20] ^= 0x04;
    std::string huge_pad{Header("ZPS1", 1, 1) + std::string(8, 'p') + "\xfe\x01\x00\x00\x02"};
    // Each case is chosen for the check that should report it. The "ZPS2" file no longer matches
    // its checksum either, yet the magic is named, so the magic is judged first. The four-byte
    // file shows that a wrong magic is reported before anything more is read. The 40-byte cut
    // leaves 28 bytes of the record and ends inside its pad.
    const struct {
        const char* name;
        std::string bytes;
        std::string line;
    } cases[]{
        {"flipped bit", flipped, "[IPFSPadStore] checksum mismatch in %s"},
        {"cut inside a record", good.substr(0, 40), "[IPFSPadStore] load error: AutoFile::read: end of file"},
        {"bad magic", "ZPS2" + good.substr(4), "[IPFSPadStore] bad magic in %s"},
        {"short bad magic", "XPS1", "[IPFSPadStore] bad magic in %s"},
        {"version 2", WithChecksum(Header("ZPS1", 2, 0)), "[IPFSPadStore] unknown version 2 in %s"},
        {"oversized CompactSize", WithChecksum(huge_pad), "[IPFSPadStore] load error: ReadCompactSize(): size too large"},
        // The checksum is read as a second record: which read fails first depends on its bytes.
        {"count above the records", WithChecksum(Header("ZPS1", 1, 2) + RecordBytes(Record(0x01, 0xa0))), "[IPFSPadStore] load error: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PadDir d;
        ASSERT_TRUE(WriteRaw(d.file, c.bytes));
        LogCapture capture;
        const CIPFSPadStore store{d.dir.path()};
        EXPECT_TRUE(store.List().empty());
        ExpectFailedLoadLines(capture.lines(), c.line, d.Path(), "[IPFSPadStore] starting with empty store at " + d.Path());
        // Loading must not repair, shorten or replace the file, whatever was wrong with it.
        EXPECT_EQ(ReadRaw(d.file), c.bytes);
    }

    // A txid repeated in the file: the first record is kept.
    PadDir d;
    ASSERT_TRUE(WriteRaw(d.file, WithChecksum(Header("ZPS1", 1, 2) + RecordBytes(Record(0x01, 0xa0, "first")) + RecordBytes(Record(0x01, 0xb0, "later")))));
    LogCapture capture;
    const CIPFSPadStore store{d.dir.path()};
    EXPECT_EQ(store.List(), std::vector<IPFSPadRecord>{Record(0x01, 0xa0, "first")});
    // The number logged is that of the records kept, 1, and not the count of 2 in the header.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[IPFSPadStore] loaded 1 records from " + d.Path() + "\n"});
}

TEST(IPFSPadStore, DamagedFileIsNeverWrittenAndOpeningNamesIt)
{
    PadDir d;
    std::string flipped{WithChecksum(Header("ZPS1", 1, 1) + RecordBytes(Record(0x01, 0xa0)))};
    flipped[12 + 20] ^= 0x04;
    ASSERT_TRUE(WriteRaw(d.file, flipped));
    {
        CIPFSPadStore store{d.dir.path()};
        ASSERT_TRUE(store.UnreadableFileError());
        // Writing would replace the damaged file with one holding only the new record, so Put and
        // Save both refuse. The lookup below shows that the refused record is not kept in memory
        // either.
        EXPECT_EQ(store.Put(Record(0x02, 0xa0)), CIPFSPadStore::PutResult::NotWritten);
        EXPECT_FALSE(store.Save());
        EXPECT_FALSE(store.Get(Txid(0x02)));
    }
    EXPECT_EQ(ReadRaw(d.file), flipped);

    const LogCapture capture;
    const util::Result<void> opened{OpenIPFSPadStore(d.dir.path())};
    ASSERT_FALSE(opened);
    // A failed open returns its reason and leaves no store in the holder, so callers do not get an
    // empty one by mistake.
    EXPECT_EQ(GetIPFSPadStore(), nullptr);
    const std::string& error{opened.error().original};
    EXPECT_NE(error.find("IPFS pad store file " + fs::QuotedPath(d.file)), std::string::npos) << error;
    EXPECT_NE(error.find("checksum mismatch"), std::string::npos) << error;
    fs::path aside{d.file};
    // += extends the file name itself, where / would add a path component. The error names this
    // path, but nothing is created there, as the listing below shows.
    aside += ".damaged";
    EXPECT_NE(error.find(fs::QuotedPath(aside)), std::string::npos) << error;
    // Byte for byte as it was, nothing beside it.
    EXPECT_EQ(ReadRaw(d.file), flipped);
    EXPECT_EQ(NamesIn(d.dir.path()), std::set<std::string>{"ipfs_pads.dat"});
}

TEST(IPFSPadStore, StaleTemporaryFilesGoWhenTheStoreOpens)
{
    // Each name narrowly misses the removed form, which is the store's file name, a dot and four
    // lower-case hex digits: "bad" has three, "12345" has five, "ABCD" is upper case, and the last
    // two belong to other file names.
    const std::set<std::string> others{"ipfs_pads.dat.bad", "ipfs_pads.dat.12345", "ipfs_pads.dat.ABCD", "ipfs_pintracker.dat.0a3f",
                                       "xipfs_pads.dat.0a3f"};
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged file" : "good file");
        PadDir d;
        {
            CIPFSPadStore store{d.dir.path()};
            ASSERT_EQ(store.Put(Record(0x01, 0xa0)), CIPFSPadStore::PutResult::Stored);
        }
        if (damaged) {
            // The magic is right but the rest is not a valid file, so loading gets past the first
            // check and then fails.
            ASSERT_TRUE(WriteRaw(d.file, "ZPS1 damaged"));
        }
        for (const char* name : {"ipfs_pads.dat.0a3f", "ipfs_pads.dat.ffff"}) ASSERT_TRUE(WriteRaw(d.dir.path() / name, "pad material"));
        for (const std::string& name : others) ASSERT_TRUE(WriteRaw(d.dir.path() / name, "kept"));
        // Construction alone does the clean-up; no save is needed.
        const CIPFSPadStore store{d.dir.path()};
        std::set<std::string> expected{others};
        expected.insert("ipfs_pads.dat");
        // A damaged file is left for the operator with everything beside it.
        if (damaged) expected.insert({"ipfs_pads.dat.0a3f", "ipfs_pads.dat.ffff"});
        EXPECT_EQ(NamesIn(d.dir.path()), expected);
        EXPECT_EQ(store.List().size(), damaged ? 0u : 1u);
    }
}

TEST(IPFSPadStore, OpenFailureOtherThanMissingIsTreatedAsDamage)
{
    PadDir d;
    // A symbolic link to itself: opening fails with ELOOP even for root.
    fs::create_symlink("ipfs_pads.dat", d.file);
    // Declared outside the block so that the captured lines outlive the capture and are checked
    // after it has ended.
    std::vector<std::string> lines;
    {
        LogCapture capture;
        CIPFSPadStore store{d.dir.path()};
        EXPECT_TRUE(store.UnreadableFileError());
        EXPECT_EQ(store.Put(Record(0x01, 0xa0)), CIPFSPadStore::PutResult::NotWritten);
        lines = capture.lines();
    }
    // Stops the test before lines[0] and lines[1] are read from a shorter list.
    ASSERT_GE(lines.size(), 2u);
    // rfind with position 0 tests for a prefix. The text after it is the system's error message,
    // which is not fixed.
    EXPECT_EQ(lines[0].rfind("[IPFSPadStore] load error: cannot open " + d.Path() + ": ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "[IPFSPadStore] starting with empty store at " + d.Path() + "\n");
    EXPECT_TRUE(fs::is_symlink(d.file));
    EXPECT_EQ(NamesIn(d.dir.path()), std::set<std::string>{"ipfs_pads.dat"});
}

TEST(IPFSPadStore, FailedSavesLeaveMemoryAsAReloadWouldGiveIt)
{
    PadDir d;
    CIPFSPadStore store{d.dir.path()};
    const IPFSPadRecord a{Record(0x01, 0xa0, "a")};
    IPFSPadRecord b{Record(0x02, 0xa0, "b")};
    // Both records must share the pad id, or the index check after the failed Put would prove
    // nothing.
    ASSERT_EQ(a.pad_id, b.pad_id);
    ASSERT_EQ(store.Put(a), CIPFSPadStore::PutResult::Stored);
    const std::string saved{ReadRaw(d.file)};
    // Shows that the two calls that change nothing, a Put for a held txid and an Erase of an
    // absent one, do not rewrite the file.
    const auto saved_time{fs::last_write_time(d.file)};

    // The txid alone decides: the new pad and description make no difference, and the held record
    // stays.
    EXPECT_EQ(store.Put(Record(0x01, 0xc0, "again")), CIPFSPadStore::PutResult::AlreadyHeld);
    EXPECT_FALSE(store.Erase(Txid(0x09)));
    EXPECT_EQ(fs::last_write_time(d.file), saved_time);
    {
        const FileWritesFail fail;
        LogCapture capture;
        std::string why;
        // The failed Put must undo both the record and the index entry. If the entry stayed, the
        // shared pad id would lead to b, which is not held.
        EXPECT_EQ(store.Put(b, &why), CIPFSPadStore::PutResult::NotWritten);
        EXPECT_NE(why, "") << "the write's own failure";
        // The record has to be back in memory after this failure, because the file still contains
        // it.
        EXPECT_FALSE(store.Erase(a.txid));
    }
    EXPECT_FALSE(store.Get(b.txid));
    EXPECT_EQ(store.Get(a.txid), a);
    // The pad id still finds the older record, in memory as after a reload.
    EXPECT_EQ(store.GetByPadID(a.pad_id), a);
    EXPECT_EQ(ReadRaw(d.file), saved);
    EXPECT_EQ(NamesIn(d.dir.path()), std::set<std::string>{"ipfs_pads.dat"});
    const CIPFSPadStore reloaded{d.dir.path()};
    EXPECT_EQ(reloaded.List(), store.List());
    EXPECT_EQ(reloaded.GetByPadID(a.pad_id), store.GetByPadID(a.pad_id));
}

TEST(IPFSPadStore, SharedPadIdIndexFollowsPutsReloadsAndErases)
{
    PadDir d;
    const IPFSPadRecord a{Record(0x01, 0xa0, "a")};
    const IPFSPadRecord b{Record(0x02, 0xa0, "b")};
    {
        CIPFSPadStore store{d.dir.path()};
        ASSERT_EQ(store.Put(b), CIPFSPadStore::PutResult::Stored);
        ASSERT_EQ(store.Put(a), CIPFSPadStore::PutResult::Stored);
        // The record put last.
        EXPECT_EQ(store.GetByPadID(a.pad_id), a);
    }
    {
        // After a reload: the record whose txid sorts last.
        CIPFSPadStore store{d.dir.path()};
        // The file is read in txid order, so b (0x02) comes after a (0x01) and takes the index
        // entry, although a was put last before the reload.
        EXPECT_EQ(store.GetByPadID(a.pad_id), b);
        // Erasing the record the index does not name keeps the lookup.
        ASSERT_TRUE(store.Erase(a.txid));
        EXPECT_EQ(store.GetByPadID(a.pad_id), b);
        EXPECT_EQ(store.Get(b.txid), b);
    }
    {
        CIPFSPadStore store{d.dir.path()};
        ASSERT_EQ(store.Put(a), CIPFSPadStore::PutResult::Stored);
        // Only b was left in the file, so this Put moves the index from b to a.
        EXPECT_EQ(store.GetByPadID(a.pad_id), a);
        // Erasing the one it names moves it to the other record.
        ASSERT_TRUE(store.Erase(a.txid));
        EXPECT_EQ(store.GetByPadID(a.pad_id), b);
        ASSERT_TRUE(store.Erase(b.txid));
        // With the last record of this pad id gone, the index entry must go too and not point to
        // an erased txid.
        EXPECT_FALSE(store.GetByPadID(a.pad_id));
        EXPECT_FALSE(store.Get(b.txid));
    }
}

TEST(IPFSPadStore, ConcurrentChangesEndWithFileEqualToMemory)
{
    PadDir d;
    CIPFSPadStore store{d.dir.path()};
    std::vector<std::thread> threads;
    for (unsigned char t = 0; t < 8; ++t) {
        threads.emplace_back([&store, t] {
            for (unsigned char i = 0; i < 12; ++i) {
                // i stays below 16, so each thread puts its own range of txids, from 0 to 123 in
                // all. The pads take just three values, so all threads compete for the same three
                // index entries.
                const IPFSPadRecord r{Record(static_cast<unsigned char>(t * 16 + i), static_cast<unsigned char>(i % 3))};
                store.Put(r);
                store.GetByPadID(r.pad_id);
                // Erases even entries from the next thread's range, with thread 7 reaching back to
                // thread 0. Whether that comes before or after the other thread's Put varies, so
                // the final set is not fixed and only the agreement of file and memory is checked.
                if (i % 2 == 0) store.Erase(Txid(static_cast<unsigned char>(((t + 1) % 8) * 16 + i)));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const CIPFSPadStore reloaded{d.dir.path()};
    EXPECT_EQ(reloaded.List(), store.List());
    for (unsigned char p = 0; p < 3; ++p) {
        const otp::PadID id{otp::ComputePadID(Bytes(36, p))};
        // Only presence is compared. The live index may name the record put last while the
        // reloaded one names the highest txid, so the records themselves may differ.
        EXPECT_EQ(reloaded.GetByPadID(id).has_value(), store.GetByPadID(id).has_value());
    }
}

TEST(IPFSPadStore, HolderIsEmptyUntilOpenedAndReplacedByTheNextOpen)
{
    ASSERT_EQ(GetIPFSPadStore(), nullptr);
    PadDir first;
    PadDir second;
    OpenIPFSPadStore(first.dir.path());
    ASSERT_NE(GetIPFSPadStore(), nullptr);
    ASSERT_EQ(GetIPFSPadStore()->Put(Record(0x01, 0xa0)), CIPFSPadStore::PutResult::Stored);
    OpenIPFSPadStore(second.dir.path());
    ASSERT_NE(GetIPFSPadStore(), nullptr);
    // The record went into the first store, so not finding it shows that the holder now has the
    // second.
    EXPECT_FALSE(GetIPFSPadStore()->Get(Txid(0x01)));
    // Empties the holder, since other checks in this file expect it to be null.
    g_ipfs_pad_store.reset();
}

} // namespace
