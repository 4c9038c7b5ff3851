// The legacy file parser and the read-only database over its records. The file is read once,
// page by page through one stream: the outer meta page, the outer root leaf naming the
// subdatabase, the subdatabase's meta page, then its B-tree with the overflow chains.

#include <wallet/migrate.h>

#include <crypto/common.h>
#include <logging.h>
#include <streams.h>
#include <support/cleanse.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace wallet {

// Loads the live records of a legacy B-tree wallet file into an ordered map, then answers lookups
// and prefix walks from that map. Open drives the parse: it checks the outer pages, finds the
// subdatabase and hands its root to RecordTreeReader, which fills the map. The parsing helpers
// share one stream whose position is part of their contract, so a page header is read before its
// records, and a page's records are collected before another page is sought. Parse failures travel
// as std::runtime_error until MakeBerkeleyRODatabase turns them into a status and a message.
// Backup bypasses the map and copies the file's bytes through CopyCommitted.
bool RecordKeyOrder::operator()(std::span<const std::byte> a, std::span<const std::byte> b) const
{
    // std::byte compares as an unsigned value, so 0x7f sorts before 0x80, and {01} before {01 00}.
    // The map's order and every cursor range rest on this.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

constexpr uint32_t BTREE_MAGIC{0x00053162};
constexpr uint32_t BTREE_VERSION{9};
constexpr uint32_t SUBDATABASES_FLAG{0x20};
// Equal to the smallest page size accepted, so a meta page can be read before its real page size
// is known.
constexpr size_t META_PAGE_SIZE{512};
// The index of 16-bit record offsets starts right after these bytes, at offset 26 of a tree page.
constexpr size_t PAGE_HEADER_SIZE{26};

enum PageType : uint8_t {
    INTERNAL = 3,
    LEAF = 5,
    OVERFLOW = 7,
    BTREE_META = 9,
};

// These are the low seven bits of a record's type byte. The top bit marks deletion, so 0x81 is a
// deleted KEYDATA record and must be masked with 0x7f before it is compared.
enum RecordKind : uint8_t {
    KEYDATA = 1,
    OVERFLOW_REFERENCE = 3,
};

// Without other_endian the first byte is the low one: bytes 12 34 give 0x3412, and with it 0x1234.
// The arithmetic works on values, so the result does not depend on the host's byte order.
uint16_t Decode16(const std::byte* p, bool other_endian)
{
    const uint16_t lo{std::to_integer<uint8_t>(p[0])};
    const uint16_t hi{std::to_integer<uint8_t>(p[1])};
    return other_endian ? uint16_t(lo << 8 | hi) : uint16_t(hi << 8 | lo);
}

uint32_t Decode32(const std::byte* p, bool other_endian)
{
    const auto* u{reinterpret_cast<const unsigned char*>(p)};
    return other_endian ? ReadBE32(u) : ReadLE32(u);
}

uint16_t Read16(AutoFile& file, bool other_endian)
{
    std::array<std::byte, 2> bytes;
    file.read(bytes);
    return Decode16(bytes.data(), other_endian);
}

uint32_t Read32(AutoFile& file, bool other_endian)
{
    std::array<std::byte, 4> bytes;
    file.read(bytes);
    return Decode32(bytes.data(), other_endian);
}

uint8_t Read8(AutoFile& file)
{
    std::array<std::byte, 1> byte;
    file.read(byte);
    return std::to_integer<uint8_t>(byte[0]);
}

struct MetaPage {
    // True for a file stored big-endian, whatever the host is, because the decoders treat
    // little-endian as the plain case.
    bool other_endian;
    uint32_t page_size;
    uint8_t encrypt_algorithm;
    uint32_t last_page;
    uint32_t root;
};

/** Reads a meta page at the stream's position and runs the tests every meta page must pass. */
MetaPage ReadMetaPage(AutoFile& file, uint32_t expected_page)
{
    std::array<std::byte, META_PAGE_SIZE> page;
    file.read(page);
    // Decided on the magic as read: a file written on the other byte order holds it reversed.
    const bool other_endian{Decode32(&page[12], false) == __builtin_bswap32(BTREE_MAGIC)};
    // Captures the byte order settled just above, so it must be defined after that test. With the
    // wrong order every later check would see reversed numbers.
    const auto field = [&](size_t offset) { return Decode32(&page[offset], other_endian); };
    const MetaPage meta{
        .other_endian = other_endian,
        .page_size = field(20),
        .encrypt_algorithm = std::to_integer<uint8_t>(page[24]),
        .last_page = field(32),
        .root = field(88),
    };
    if (field(8) != expected_page) throw std::runtime_error("Meta page number mismatch");
    if (field(12) != BTREE_MAGIC) throw std::runtime_error("Not a BDB file");
    if (field(16) != BTREE_VERSION) throw std::runtime_error("Unsupported BDB data file version number");
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 5000 & 4999 is
    // 4992 and is refused. The lower bound also rules out zero, by which Open later divides the
    // file size.
    if (meta.page_size < 512 || meta.page_size > 65536 || (meta.page_size & (meta.page_size - 1)) != 0) {
        throw std::runtime_error("Bad page size");
    }
    if (std::to_integer<uint8_t>(page[25]) != BTREE_META) throw std::runtime_error("Unexpected page type, should be 9 (BTree Metadata)");
    if (field(48) != SUBDATABASES_FLAG) throw std::runtime_error("Unexpected database flags, should only be 0x20 (subdatabases)");
    return meta;
}

struct PageHeader {
    // Followed only along overflow chains, where 0 ends the chain. The tree walk reaches leaves
    // through their parents and ignores it.
    uint32_t next_page;
    uint16_t entries;
    // On an overflow page, the number of payload bytes that follow the header; ReadOverflowChain
    // appends that many.
    uint16_t data_length;
    uint8_t type;
};

/** Reads the page header at the stream's position; the caller judges the page type. */
PageHeader ReadPageHeader(AutoFile& file, uint32_t expected_page, bool other_endian)
{
    std::array<std::byte, PAGE_HEADER_SIZE> bytes;
    file.read(bytes);
    const PageHeader header{
        .next_page = Decode32(&bytes[16], other_endian),
        .entries = Decode16(&bytes[20], other_endian),
        .data_length = Decode16(&bytes[22], other_endian),
        .type = std::to_integer<uint8_t>(bytes[25]),
    };
    if (Decode32(&bytes[8], other_endian) != expected_page) throw std::runtime_error("Page number mismatch");
    const uint8_t level{std::to_integer<uint8_t>(bytes[24])};
    // Overflow pages stand outside the tree and must carry level 0; pages of any other type must
    // carry a nonzero level.
    if (header.type == OVERFLOW ? level != 0 : level == 0) throw std::runtime_error("Bad btree level");
    return header;
}

// An inline record fills data, and an overflow record fills first_overflow_page and leaves data
// empty. Which one holds is told by overflow, so test it before using data.
struct LeafRecord {
    bool deleted;
    bool overflow;
    uint16_t length;
    SerializeData data;
    uint32_t first_overflow_page;
};

struct InternalRecord {
    bool deleted;
    uint32_t child;
};

/**
 * Visits the record of each index entry in order; the stream stands right after the page header.
 * read_record(length, type) reads the rest of the record and returns how many bytes it read.
 */
template <typename ReadRecord>
void ForEachRecord(AutoFile& file, const PageHeader& header, bool other_endian, const char* not_in_page, ReadRecord read_record)
{
    for (size_t i = 0; i < header.entries; ++i) {
        const uint16_t offset{Read16(file, other_endian)};
        // Where the stream stands after reading entry i, counted from the page's start: 28 for the
        // first entry, 30 for the second.
        const uint64_t position{PAGE_HEADER_SIZE + 2 * (i + 1)};
        // Must precede the subtraction below, which is unsigned and would wrap to a huge skip for
        // an offset that points back into the header or the index already read.
        if (offset < position) throw std::runtime_error(not_in_page);
        const uint64_t skip{offset - position};
        file.ignore(skip);
        const uint16_t length{Read16(file, other_endian)};
        const uint8_t type{Read8(file)};
        // The 3 covers the length and type read above. For the first entry with offset 100 and a
        // 5-byte inline record, skip is 72 and read is 8, so seeking back 80 from position 108
        // returns to 28, the second entry. A callback that misreports its count would misplace
        // every later entry.
        const uint64_t read{3 + read_record(length, type)};
        // Back to the next index entry.
        file.seek(-static_cast<int64_t>(skip + read), SEEK_CUR);
    }
}

std::vector<LeafRecord> ReadLeafRecords(AutoFile& file, const PageHeader& header, bool other_endian)
{
    std::vector<LeafRecord> records;
    records.reserve(header.entries);
    ForEachRecord(file, header, other_endian, "Data record position not in page", [&](uint16_t length, uint8_t type) -> uint64_t {
        // Value-initialised, so an inline record keeps overflow false and first_overflow_page 0
        // without setting them.
        LeafRecord& record{records.emplace_back()};
        record.length = length;
        record.deleted = (type & 0x80) != 0;
        switch (type & 0x7f) {
        case KEYDATA:
            record.data.resize(length);
            file.read(record.data);
            return length;
        case OVERFLOW_REFERENCE:
            record.overflow = true;
            // Skips one byte. With the two 32-bit fields after it that makes the 9 returned below.
            // The chain itself is not read here, since seeking to it would lose the place in this
            // page's index.
            Read8(file);
            record.first_overflow_page = Read32(file, other_endian);
            Read32(file, other_endian); // total length, not trusted
            return 9;
        default:
            throw std::runtime_error("Unknown record type in records page");
        }
    });
    return records;
}

std::vector<InternalRecord> ReadInternalRecords(AutoFile& file, const PageHeader& header, bool other_endian)
{
    std::vector<InternalRecord> records;
    records.reserve(header.entries);
    ForEachRecord(file, header, other_endian, "Internal record position not in page", [&](uint16_t length, uint8_t type) -> uint64_t {
        if ((type & 0x7f) != KEYDATA) throw std::runtime_error("Unknown record type in internal page");
        Read8(file);
        const uint32_t child{Read32(file, other_endian)};
        Read32(file, other_endian); // subtree record count
        // The key is skipped because the walk visits every live child instead of searching for one
        // key. It still counts in the returned length: a 4-byte key gives 13.
        file.ignore(length);        // separator key
        records.push_back({.deleted = (type & 0x80) != 0, .child = child});
        return 9 + length;
    });
    return records;
}

/**
 * Reads each tree and overflow page at most once. A hostile file could otherwise loop forever, or
 * point many references at one long chain and make the reader allocate far more than the file holds.
 */
class RecordTreeReader
{
public:
    RecordTreeReader(AutoFile& file, uint32_t page_size, bool other_endian)
        : m_file{file}, m_page_size{page_size}, m_other_endian{other_endian} {}

    void ReadTree(uint32_t root, BerkeleyROData& records)
    {
        // An explicit stack, so a deep tree costs heap and not call stack. The child pushed last
        // is read first, so leaves are not met in key order; the map sorts the records.
        std::vector<uint32_t> pending{root};
        while (!pending.empty()) {
            const uint32_t page{pending.back()};
            pending.pop_back();
            const PageHeader header{SeekPage(page)};
            if (header.type == INTERNAL) {
                // The child list is complete before the loop starts, and nothing in the loop moves
                // the stream; the children are sought only once they are popped.
                for (const InternalRecord& child : ReadInternalRecords(m_file, header, m_other_endian)) {
                    if (!child.deleted) pending.push_back(child.child);
                }
            } else if (header.type == LEAF) {
                ReadLeaf(header, records);
            } else {
                throw std::runtime_error("Unexpected page type");
            }
        }
    }

private:
    PageHeader SeekPage(uint32_t page)
    {
        // Marked before the page is read, so a page that refers back to itself or to an ancestor
        // is caught at its second mention. The set covers tree and overflow pages alike: two
        // records cannot share a chain.
        if (!m_visited.insert(page).second) {
            throw std::runtime_error(tinyformat::FormatToString("Page %u is referenced more than once", page));
        }
        // Widened to 64 bits before multiplying: page 100000 of 65536 bytes starts at 6553600000,
        // which does not fit 32 bits.
        m_file.seek(int64_t{page} * m_page_size, SEEK_SET);
        return ReadPageHeader(m_file, page, m_other_endian);
    }

    // Joins the payloads in chain order and returns an empty value for page 0. Page 0 can serve as
    // the end mark because it is the outer meta page. A chain that loops ends in SeekPage's
    // exception.
    SerializeData ReadOverflowChain(uint32_t page)
    {
        SerializeData data;
        while (page != 0) {
            const PageHeader header{SeekPage(page)};
            if (header.type != OVERFLOW) throw std::runtime_error("Bad overflow record page type");
            const size_t old_size{data.size()};
            // The buffer grows by one page's payload at a time, and the read below fills just the
            // new tail. The total length stored in the record plays no part.
            data.resize(old_size + header.data_length);
            m_file.read(std::span{data}.subspan(old_size));
            page = header.next_page;
        }
        return data;
    }

    void ReadLeaf(const PageHeader& header, BerkeleyROData& records)
    {
        // All records are taken into memory first, because following an overflow chain moves the
        // stream away from this page.
        std::vector<LeafRecord> page_records{ReadLeafRecords(m_file, header, m_other_endian)};
        // Deleted records count here, though the key/value alternation passes over them.
        if (page_records.size() % 2 != 0) throw std::runtime_error("Records page has odd number of records");
        bool is_key{true};
        SerializeData key;
        for (LeafRecord& record : page_records) {
            if (record.deleted) continue;
            SerializeData bytes{record.overflow ? ReadOverflowChain(record.first_overflow_page) : std::move(record.data)};
            if (is_key) {
                key = std::move(bytes);
            } else {
                // The value met first stays.
                records.try_emplace(std::move(key), std::move(bytes));
                // try_emplace leaves its arguments unmoved when the key is already present, so the
                // key is emptied explicitly.
                key.clear();
            }
            is_key = !is_key;
        }
    }

    AutoFile& m_file;
    const uint32_t m_page_size;
    const bool m_other_endian;
    // Lives as long as the reader, so the once-only rule spans one whole ReadTree walk and its
    // chains.
    std::set<uint32_t> m_visited;
};

} // namespace

BerkeleyRODatabase::BerkeleyRODatabase(const fs::path& filepath) : m_filepath{filepath}
{
    // A virtual call made in a constructor runs this class's own version. If it throws, no object
    // comes into being, so no caller ever holds a half-read database.
    Open();
}

void BerkeleyRODatabase::Open()
{
    // A FIFO there is never waited on: only a regular file is read, a final link followed to it
    // (the user's file moved to another disk).
    const util::Result<std::FILE*> opened{OpenForReading(m_filepath, Readable::RegularFile, FinalLink::Follow)};
    if (!opened) throw std::runtime_error("BerkeleyRODatabase: Failed to open database file: " + util::ErrorString(opened).original);
    AutoFile file{*opened};
    // A successful result may still carry a null stream; CopyFileDurably reports the same case as
    // ENOENT.
    if (!file.HasFile()) throw std::runtime_error("BerkeleyRODatabase: Failed to open database file");

    const MetaPage outer{ReadMetaPage(file, 0)};
    const uint32_t page_size{outer.page_size};
    const auto page_start = [&](uint32_t page) { return int64_t{page} * page_size; };

    // A trailing partial page is tolerated.
    if (static_cast<uint32_t>(file.size() / page_size) - 1 != outer.last_page) {
        throw std::runtime_error("Last page number could not fit in file");
    }
    if (outer.encrypt_algorithm != 0) throw std::runtime_error("BDB builtin encryption is not supported");

    // Pages of a cleanly closed file carry the reset log sequence number (file 0, offset 1).
    for (uint32_t page = 0; page < outer.last_page; ++page) {
        file.seek(page_start(page), SEEK_SET);
        // The number takes the first eight bytes of a page, file then offset, in the outer file's
        // byte order.
        const uint32_t lsn_file{Read32(file, outer.other_endian)};
        const uint32_t lsn_offset{Read32(file, outer.other_endian)};
        if (lsn_file != 0 || lsn_offset != 1) {
            throw std::runtime_error("LSNs are not reset, this database is not completely flushed. Please reopen then close the database with a version that has BDB support");
        }
    }

    file.seek(page_start(outer.root), SEEK_SET);
    const PageHeader outer_root{ReadPageHeader(file, outer.root, outer.other_endian)};
    if (outer_root.type != LEAF) throw std::runtime_error("Unexpected outer database root page type");
    // Two entries make one key and value pair: the subdatabase's name and the number of its meta
    // page. A second subdatabase would add another pair and is refused.
    if (outer_root.entries != 2) throw std::runtime_error("Unexpected number of entries in outer database root page");
    const std::vector<LeafRecord> names{ReadLeafRecords(file, outer_root, outer.other_endian)};
    if (names[0].overflow || !std::ranges::equal(names[0].data, LEGACY_SUBDATABASE_NAME)) {
        throw std::runtime_error("Subdatabase has an unexpected name");
    }
    // This has to come before the read below, which takes four bytes from data; an overflow record
    // would have left data empty.
    if (names[1].overflow || names[1].length != 4) throw std::runtime_error("Subdatabase page number has unexpected length");
    // Stored big-endian whatever the file's byte order.
    const uint32_t sub_page{ReadBE32(reinterpret_cast<const unsigned char*>(names[1].data.data()))};
    if (sub_page > outer.last_page) throw std::runtime_error("Page number is greater than database last page");

    file.seek(page_start(sub_page), SEEK_SET);
    // The subdatabase's meta page passes the same tests and settles its own byte order, which the
    // tree walk then uses.
    const MetaPage sub{ReadMetaPage(file, sub_page)};
    // The walk computes every page offset from the outer page size, so the two must agree.
    if (sub.page_size != page_size) throw std::runtime_error("Unexpected page size");
    if (sub.last_page > outer.last_page) throw std::runtime_error("Subdatabase last page is greater than database last page");
    if (sub.encrypt_algorithm != 0) throw std::runtime_error("BDB builtin encryption is not supported");

    // Filled as a local and moved into the member only when the whole tree has been read, so an
    // exception on the way leaves m_records as it was.
    BerkeleyROData records;
    RecordTreeReader{file, page_size, sub.other_endian}.ReadTree(sub.root, records);
    m_records = std::move(records);
}

int CopyCommitted(AutoFile& in, std::FILE* out, const std::function<bool()>& interrupted, const std::function<bool()>& all_read)
{
    int err{0};
    std::array<std::byte, 65536> buffer;
    while (err == 0) {
        if (interrupted && interrupted()) {
            err = ECANCELED;
            break;
        }
        // A full buffer means there may be more. A 131072-byte file takes three reads, the last of
        // which returns 0.
        const size_t got{in.ReadRaw(buffer)};
        // The EIO fallback matters because a failure that left errno at 0 would otherwise be
        // returned as success.
        if (got > 0 && std::fwrite(buffer.data(), 1, got, out) != got) err = errno ? errno : EIO;
        if (got < buffer.size()) {
            // A short read is either the end of the file or a read error, and only feof tells them
            // apart. An earlier write error is kept.
            if (err == 0 && !in.feof()) err = EIO;
            break;
        }
    }
    // The loop is left by break and never by return, so the buffer is wiped after errors and
    // interruption too.
    WipeMemory(buffer.data(), buffer.size());
    if (err == 0 && all_read && !all_read()) err = EBUSY;
    // Flushed here first so a failure keeps its own errno; FileCommit's log line may change it.
    if (err == 0 && std::fflush(out) != 0) err = errno;
    if (err == 0 && !FileCommit(out)) err = EIO;
    return err;
}

namespace {

/**
 * Copies src into a fresh owner-only file under a short temporary name beside dest, commits it
 * and moves it over dest, which may only be a regular file; on failure the reason, dest as it was.
 */
util::Result<void> CopyFileDurably(const fs::path& src, const fs::path& dest)
{
    const util::Result<std::FILE*> opened{OpenForReading(src, Readable::RegularFile, FinalLink::Follow)};
    if (!opened) return util::Error{util::ErrorString(opened)};
    if (*opened == nullptr) return util::Error{UntranslatedText(FormatSystemError(ENOENT))};
    AutoFile in{*opened};
    // What a killed copy to dest left; one still being written stays.
    RemoveStaleTemporaryFiles(dest);
    // Created beside dest so that the final move can stay within one directory.
    util::Result<TemporaryFile> temp{CreateTemporaryFile(dest, OWNER_ONLY_FILE_PERMS)};
    if (!temp) return util::Error{util::ErrorString(temp)};
    std::FILE* out{temp->TakeStream()};
    if (out == nullptr) return util::Error{UntranslatedText(FormatSystemError(errno))};
    int err{CopyCommitted(in, out)};
    // fclose stands first in the condition so that the stream is closed even after a failed copy;
    // its own error counts only when the copy had none.
    if (std::fclose(out) != 0 && err == 0) err = errno;
    if (err != 0) return util::Error{UntranslatedText(FormatSystemError(err))};
    // The first step that touches dest itself, reached only once the copy is committed and closed.
    // Placing it earlier could replace a good backup with a partial one.
    return temp->Place(IfExists::Replace);
}

} // namespace

bool BerkeleyRODatabase::Backup(const std::string& dest) const
{
    fs::path dst{fs::PathFromUtf8String(dest)};
    // Resolved before the source check below, so that naming the wallet's own directory is
    // recognised as naming the wallet file.
    if (fs::is_directory(dst)) dst = BDBDataFile(dst);
    try {
        // Existence is asked first because equivalent can fail for a missing path, and a new
        // backup file normally does not exist yet. Comparing the files and not the names also
        // catches the source reached through a link.
        if (fs::exists(dst) && fs::equivalent(m_filepath, dst)) {
            LogWarning("cannot backup to wallet source file %s", fs::PathToUtf8String(dst));
            return false;
        }
        if (const util::Result<void> copied{CopyFileDurably(m_filepath, dst)}; !copied) {
            LogWarning("error copying %s to %s - %s\n", fs::PathToUtf8String(m_filepath), fs::PathToUtf8String(dst), util::ErrorString(copied).original);
            return false;
        }
        LogInfo("copied %s to %s\n", fs::PathToUtf8String(m_filepath), fs::PathToUtf8String(dst));
        return true;
    } catch (const fs::filesystem_error& e) {
        LogWarning("error copying %s to %s - %s\n", fs::PathToUtf8String(m_filepath), fs::PathToUtf8String(dst), e.code().message());
        return false;
    }
}

std::unique_ptr<DatabaseBatch> BerkeleyRODatabase::MakeBatch()
{
    return std::make_unique<BerkeleyROBatch>(*this);
}

BerkeleyROCursor::BerkeleyROCursor(const BerkeleyRODatabase& database, std::span<const std::byte> prefix)
{
    // Keys that begin with the prefix compare equivalent to it, so they form one contiguous range:
    // prefix {01} covers {01} and {01 ff} but stops before {02}. An empty prefix covers the whole
    // map.
    std::tie(m_cursor, m_cursor_end) = database.Records().equal_range(BytePrefix{prefix});
}

DatabaseCursor::Status BerkeleyROCursor::Next(DataStream& key, DataStream& value)
{
    if (m_cursor == m_cursor_end) return Status::DONE;
    key.write(m_cursor->first);
    value.write(m_cursor->second);
    ++m_cursor;
    return Status::MORE;
}

bool BerkeleyROBatch::ReadKey(DataStream&& key, DataStream& value)
{
    // The span lets the transparent order search without building a key vector.
    const auto it{m_database.Records().find(std::span<const std::byte>{key.data(), key.size()})};
    if (it == m_database.Records().end()) return false;
    // Cleared only on a hit, so a miss leaves the caller's stream untouched.
    value.clear();
    value.write(it->second);
    return true;
}

bool BerkeleyROBatch::HasKey(DataStream&& key)
{
    return m_database.Records().contains(std::span<const std::byte>{key.data(), key.size()});
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetNewCursor()
{
    // Passes no prefix, so the cursor walks every record.
    return std::make_unique<BerkeleyROCursor>(m_database);
}

std::unique_ptr<DatabaseCursor> BerkeleyROBatch::GetNewPrefixCursor(std::span<const std::byte> prefix)
{
    return std::make_unique<BerkeleyROCursor>(m_database, prefix);
}

std::unique_ptr<WalletDatabase> MakeBerkeleyRODatabase(const fs::path& path, const DatabaseOptions&, DatabaseStatus& status, bilingual_str& error)
{
    const fs::path data_file{BDBDataFile(path)};
    try {
        auto db{std::make_unique<BerkeleyRODatabase>(data_file)};
        // Set only after the constructor has returned, since opening and parsing both happen
        // inside it.
        status = DatabaseStatus::SUCCESS;
        return db;
    } catch (const std::runtime_error& e) {
        // File system errors arrive here too, as std::system_error derives from
        // std::runtime_error. Only the untranslated text is filled in.
        error.original = e.what();
        status = DatabaseStatus::FAILED_LOAD;
        return nullptr;
    }
}

} // namespace wallet
