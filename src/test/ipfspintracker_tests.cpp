/*
 * Runs the pending pin tracker against real files in temporary directories and checks the bytes it
 * writes, the lines it logs and what memory and disk hold after each change. Pins come from a
 * small builder that derives their fields from one byte, so expected values can be rebuilt instead
 * of stored. Files are also assembled by hand, byte by byte, to feed the loader damage that the
 * tracker would not write itself. Several tests open a second tracker on the same directory, since
 * only a fresh load shows what reached the disk. The tests that open the global holder share it,
 * so it has to be empty again when each of them ends.
 */
#include <ipfspintracker.h>

#include <test/util/file_helpers.h>
#include <test/util/hexbytes.h>
#include <test/util/log_capture.h>
#include <test/util/store_file_faults.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const otp::PadID PAD_A{0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x01};
const otp::PadID PAD_B{0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x02};

// Ids differ only in their first byte, so pins of one pad sort by the number passed in: Txid(0x02)
// comes before Txid(0x05).
uint256 Txid(unsigned char first)
{
    Bytes bytes(32, 0x00);
    bytes[0] = first;
    bytes[31] = 0xcc;
    return uint256{bytes};
}

// Everything except the pad, kind and size follows from txid_first, so two calls with equal
// arguments compare equal. For 0x01 the last two fields are 101 and 1700000001, which the layout
// test spells out as bytes.
CIPFSPendingPin Pin(const otp::PadID& pad_id, unsigned char txid_first, uint8_t kind = 1, size_t size = 36)
{
    return CIPFSPendingPin{pad_id, Bytes(size, txid_first), kind, Txid(txid_first), 100 + txid_first, 1'700'000'000 + txid_first};
}

struct TrackerDir {
    TempDir dir;
    fs::path file{dir.path() / "ipfs_pintracker.dat"};
    std::string Path() const { return fs::PathToUtf8String(file); }
};

std::string AsBytesText(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Builds the 12 bytes before the records: the magic, then version and count as four bytes each,
// lowest byte first. The cast keeps the low eight bits of each shifted value, so a count of 2
// becomes 02 00 00 00.
std::string Header(const char* magic, uint32_t version, uint32_t count)
{
    std::string out{magic};
    for (const uint32_t v : {version, count}) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
    }
    return out;
}

TEST(IPFSPinTracker, FileLayoutAndConstructorLines)
{
    TrackerDir d;
    {
        LogCapture capture;
        CIPFSPinTracker tracker{d.dir.path(), 5};
        ASSERT_TRUE(tracker.Save());
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[IPFSPinTracker] starting with empty tracker at " + d.Path() + " (max 5)\n"});
    }
    // An empty tracker still writes 44 bytes: 12 of header with a zero count, then a 32-byte
    // checksum.
    EXPECT_EQ(ReadRaw(d.file), AsBytesText(HexBytes("5a505431 01000000 00000000 6ffc68dc9935f328ba3dafa42d0c1ff27548598947080bf7e84b661c2c1d55bc")));
    {
        LogCapture capture;
        CIPFSPinTracker tracker{d.dir.path(), 5};
        // A successful load logs twice, once while reading the file and once from the constructor,
        // which adds the limit.
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[IPFSPinTracker] loaded 0 pending entries from " + d.Path() + "\n",
                                                              "[IPFSPinTracker] loaded 0 pending entries from " + d.Path() + " (max 5)\n"}));
        ASSERT_TRUE(tracker.RegisterPending(Pin(PAD_A, 0x01, 0, 36)));
    }
    // 53 bytes + the CompactSize + n, field by field.
    const std::string file{ReadRaw(d.file)};
    // 44 bytes frame the file. The 53 fixed bytes of a record are 8 of pad id, 1 of kind, 32 of
    // txid, 4 of height and 8 of time. A length of 36 fits in one CompactSize byte, so the total
    // is 134.
    ASSERT_EQ(file.size(), 44u + 53 + 1 + 36);
    const CIPFSPendingPin pin{Pin(PAD_A, 0x01, 0, 36)};
    std::string record{std::string(PAD_A.begin(), PAD_A.end()) + "\x24" + std::string(36, '\x01') + std::string(1, '\0')};
    record += std::string(pin.source_txid.begin(), pin.source_txid.end());
    // The explicit lengths keep the zero bytes, at which a plain literal would end. 0x65 is 101
    // and 0x6553f101 is 1700000001, both lowest byte first.
    record += std::string("\x65\x00\x00\x00", 4) + std::string("\x01\xf1\x53\x65\x00\x00\x00\x00", 8);
    EXPECT_EQ(file, WithChecksum(Header("ZPT1", 1, 1) + record));
}

TEST(IPFSPinTracker, DamagedFilesLeaveAnEmptyTracker)
{
    TrackerDir source;
    {
        CIPFSPinTracker tracker{source.dir.path(), 10};
        ASSERT_TRUE(tracker.RegisterPending(Pin(PAD_A, 0x01)));
    }
    const std::string good{ReadRaw(source.file)};
    // Changes one bit in a copy and leaves the old checksum in place. Offset 30 lies in the byte
    // string of the record, which still parses, so only the checksum notices. Offsets 1 and 4 hit
    // the magic and the version; those errors are reported although the checksum no longer fits
    // either.
    auto flip = [&](size_t at) {
        std::string bytes{good};
        bytes[at] ^= 0x01;
        return bytes;
    };
    // Header and record without the checksum; substr(12) of this is the record alone, ready to go
    // behind another header.
    const std::string body{good.substr(0, good.size() - 32)};
    // In line, %s stands for the path. When the count is one too high and a checksum follows, the
    // second record is read out of the checksum bytes, so the exact error is left open. Without a
    // checksum the file ends right after the first record, and the end-of-file text is certain.
    const struct {
        const char* name;
        std::string bytes;
        std::string line;
    } cases[]{
        {"five bytes", "ZPTX1", "[IPFSPinTracker] load error: AutoFile::read: end of file"},
        {"flipped record byte", flip(30), "[IPFSPinTracker] checksum mismatch in %s"},
        {"flipped magic byte", flip(1), "[IPFSPinTracker] bad magic in %s"},
        {"flipped version byte", flip(4), "[IPFSPinTracker] unknown version 0 in %s"},
        {"count above the records", WithChecksum(Header("ZPT1", 1, 2) + body.substr(12)), "[IPFSPinTracker] load error: *"},
        {"count above the records, no checksum", Header("ZPT1", 1, 2) + body.substr(12), "[IPFSPinTracker] load error: AutoFile::read: end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerDir d;
        ASSERT_TRUE(WriteRaw(d.file, c.bytes));
        LogCapture capture;
        const CIPFSPinTracker tracker{d.dir.path(), 10};
        EXPECT_EQ(tracker.Size(), 0u);
        ExpectFailedLoadLines(capture.lines(), c.line, d.Path(), "[IPFSPinTracker] starting with empty tracker at " + d.Path() + " (max 10)");
        // Loading must leave the damaged bytes as they were, so that they can still be examined or
        // recovered.
        EXPECT_EQ(ReadRaw(d.file), c.bytes);
    }

    // A repeated key: the first record is kept.
    TrackerDir d;
    const std::string record{body.substr(12)};
    std::string later{record};
    // The last byte of a record is the top byte of its time. The key stays the same while the
    // records differ, so the list shows which of the two was kept.
    later[later.size() - 1] = 0x7f;
    ASSERT_TRUE(WriteRaw(d.file, WithChecksum(Header("ZPT1", 1, 2) + record + later)));
    LogCapture capture;
    const CIPFSPinTracker tracker{d.dir.path(), 10};
    EXPECT_EQ(tracker.ListPending(), std::vector<CIPFSPendingPin>{Pin(PAD_A, 0x01)});
    // The line gives the number of entries kept, 1, and not the 2 from the header. The newline
    // right after the path keeps the constructor's longer line out of the count.
    EXPECT_EQ(capture.Count("[IPFSPinTracker] loaded 1 pending entries from " + d.Path() + "\n"), 1u);
}

TEST(IPFSPinTracker, DamagedFileIsNeverWrittenAndOpeningNamesIt)
{
    TrackerDir d;
    ASSERT_TRUE(WriteRaw(d.file, "ZPT1\x02"));
    CIPFSPinTracker tracker{d.dir.path(), 10};
    ASSERT_TRUE(tracker.UnreadableFileError());
    // Saving now would replace the unreadable file with one that lacks its pins, so the
    // registration is refused while the error stands.
    EXPECT_FALSE(tracker.RegisterPending(Pin(PAD_A, 0x01)));
    EXPECT_EQ(ReadRaw(d.file), "ZPT1\x02");
    EXPECT_EQ(NamesIn(d.dir.path()), std::set<std::string>{"ipfs_pintracker.dat"});

    const util::Result<void> opened{OpenIPFSPinTracker(d.dir.path(), 10)};
    ASSERT_FALSE(opened);
    // A failed open leaves the holder empty, so callers see no tracker at all instead of an empty
    // one.
    EXPECT_EQ(GetIPFSPinTracker(), nullptr);
    EXPECT_NE(opened.error().original.find(fs::QuotedPath(d.file)), std::string::npos) << opened.error().original;
    EXPECT_NE(opened.error().original.find("move the file aside"), std::string::npos) << opened.error().original;
    EXPECT_EQ(ReadRaw(d.file), "ZPT1\x02");
}

TEST(IPFSPinTracker, RegisterRefusesRepeatsAndTheLimit)
{
    TrackerDir d;
    CIPFSPinTracker tracker{d.dir.path(), 10};
    ASSERT_TRUE(tracker.RegisterPending(Pin(PAD_A, 0x01)));
    const std::string saved{ReadRaw(d.file)};
    // Equal bytes alone would not reveal a rewrite with the same contents, so the write time is
    // compared as well.
    const auto saved_time{fs::last_write_time(d.file)};
    {
        LogCapture capture;
        // The first registration wins, silently.
        EXPECT_FALSE(tracker.RegisterPending(Pin(PAD_A, 0x01, 0, 40)));
        EXPECT_TRUE(capture.lines().empty());
    }
    EXPECT_EQ(ReadRaw(d.file), saved);
    EXPECT_EQ(fs::last_write_time(d.file), saved_time);
    EXPECT_EQ(tracker.ListPending(), std::vector<CIPFSPendingPin>{Pin(PAD_A, 0x01)});

    TrackerDir zero_dir;
    // With a limit of 0 the very first pin is refused. The kind selects the wording of the
    // warning: 1 is logged as a zlt3 tx, 0 as a zlt2 anchor tx.
    CIPFSPinTracker zero{zero_dir.dir.path(), 0};
    LogCapture capture;
    EXPECT_FALSE(zero.RegisterPending(Pin(PAD_B, 0x02, 1)));
    EXPECT_FALSE(zero.RegisterPending(Pin(PAD_B, 0x03, 0)));
    const std::string hint{" rejected. Consider increasing -ipfspintrackermax or importing missing pads.\n"};
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "[IPFSPinTracker] WARNING: limit reached (0 entries). New pending pin for pad_id 0b0b0b0b0b0b0b02 from zlt3 tx " + Txid(0x02).ToString() + hint,
                                   "[IPFSPinTracker] WARNING: limit reached (0 entries). New pending pin for pad_id 0b0b0b0b0b0b0b02 from zlt2 anchor tx " + Txid(0x03).ToString() + hint,
                               }));
    EXPECT_EQ(zero.Size(), 0u);
    EXPECT_FALSE(fs::exists(zero_dir.file));
}

TEST(IPFSPinTracker, DrainTakesEveryPinOfOnePadInKeyOrder)
{
    TrackerDir d;
    CIPFSPinTracker tracker{d.dir.path(), 10};
    ASSERT_TRUE(tracker.RegisterPending(Pin(PAD_A, 0x05)));
    ASSERT_TRUE(tracker.RegisterPending(Pin(PAD_B, 0x01)));
    ASSERT_TRUE(tracker.RegisterPending(Pin(PAD_A, 0x02, 0)));

    // An unknown pad: nothing returned, the file not touched.
    const std::string before{ReadRaw(d.file)};
    // Setting the time back an hour makes a rewrite show even where the file system keeps coarse
    // timestamps.
    const auto old_time{fs::last_write_time(d.file) - std::chrono::hours{1}};
    fs::last_write_time(d.file, old_time);
    EXPECT_TRUE(tracker.DrainByPadID(otp::PadID{}).empty());
    EXPECT_EQ(fs::last_write_time(d.file), old_time);
    EXPECT_EQ(ReadRaw(d.file), before);

    // 0x05 was registered first but comes back second: the order is that of the keys, not of
    // arrival.
    EXPECT_EQ(tracker.DrainByPadID(PAD_A), (std::vector<CIPFSPendingPin>{Pin(PAD_A, 0x02, 0), Pin(PAD_A, 0x05)}));
    EXPECT_EQ(CIPFSPinTracker(d.dir.path(), 10).ListPending(), std::vector<CIPFSPendingPin>{Pin(PAD_B, 0x01)});
    EXPECT_TRUE(tracker.DrainByPadID(PAD_A).empty());
}

TEST(IPFSPinTracker, FailedSaves)
{
    TrackerDir d;
    CIPFSPinTracker tracker{d.dir.path(), 10};
    ASSERT_TRUE(tracker.RegisterPending(Pin(PAD_A, 0x01)));
    ASSERT_TRUE(tracker.RegisterPending(Pin(PAD_A, 0x02)));
    // Results are kept outside the block so that they are checked after writes work again and the
    // log capture has ended.
    std::vector<std::string> lines;
    std::vector<CIPFSPendingPin> drained;
    {
        const FileWritesFail fail;
        LogCapture capture;
        EXPECT_FALSE(tracker.RegisterPending(Pin(PAD_B, 0x03)));
        drained = tracker.DrainByPadID(PAD_A);
        lines = capture.lines();
    }
    // The two operations treat a failed save differently. The refused pin of PAD_B is not left in
    // memory, while the drain removes its two pins and returns them anyway, so nothing remains.
    EXPECT_EQ(tracker.Size(), 0u);
    EXPECT_EQ(drained.size(), 2u);
    EXPECT_EQ(lines.back(), "[IPFSPinTracker] WARNING: drained 2 entries but Save failed; in-memory state ahead of disk\n");
    EXPECT_EQ(NamesIn(d.dir.path()), std::set<std::string>{"ipfs_pintracker.dat"});
    // The file still holds what memory drained: it returns after a restart.
    EXPECT_EQ(CIPFSPinTracker(d.dir.path(), 10).Size(), 2u);
}

TEST(IPFSPinTracker, ConcurrentChangesEndWithFileEqualToMemory)
{
    TrackerDir d;
    CIPFSPinTracker tracker{d.dir.path(), 1000};
    std::vector<std::thread> threads;
    for (unsigned char t = 0; t < 8; ++t) {
        threads.emplace_back([&tracker, t] {
            // The first byte gives each thread a pad of its own, so no thread drains the pins of
            // another.
            const otp::PadID pad{t, t, t, t, 0, 0, 0, static_cast<unsigned char>(t % 3)};
            for (unsigned char i = 0; i < 12; ++i) {
                // i * 8 + t is unique across threads and at most 95, so it fits the byte and no
                // registration is a repeat.
                tracker.RegisterPending(Pin(pad, static_cast<unsigned char>(i * 8 + t)));
                tracker.ListPending();
                // Drains run at i = 4 and i = 9, so the pins of rounds 10 and 11 remain: 2 for
                // each thread, 16 in all.
                if (i % 5 == 4) tracker.DrainByPadID(pad);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // If an older snapshot could be saved after a newer one, the reloaded list would differ from
    // memory here.
    EXPECT_EQ(CIPFSPinTracker(d.dir.path(), 1000).ListPending(), tracker.ListPending());
}

TEST(IPFSPinTracker, HolderIsEmptyUntilOpenedAndReplacedByTheNextOpen)
{
    ASSERT_EQ(GetIPFSPinTracker(), nullptr);
    TrackerDir first;
    TrackerDir second;
    OpenIPFSPinTracker(first.dir.path(), 10);
    ASSERT_NE(GetIPFSPinTracker(), nullptr);
    ASSERT_TRUE(GetIPFSPinTracker()->RegisterPending(Pin(PAD_A, 0x01)));
    OpenIPFSPinTracker(second.dir.path(), DEFAULT_IPFS_PIN_TRACKER_MAX);
    ASSERT_NE(GetIPFSPinTracker(), nullptr);
    EXPECT_EQ(GetIPFSPinTracker()->Size(), 0u);
    // The holder outlives the test while its directory does not. Clearing it also restores the
    // empty state that other tests expect.
    g_ipfs_pin_tracker.reset();
}

} // namespace
