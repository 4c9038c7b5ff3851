/*
 * Holds the pads in two maps, the records by txid and an index from pad id to one txid, and
 * mirrors the records to a single file. The public methods take the mutex and then call helpers
 * that expect it to be held, because a std::mutex cannot be locked twice by one thread. A change
 * is made in memory first and then written; when the write fails it is undone. The index is not
 * written: loading derives it from the records.
 */
#include <ipfspadstore.h>

#include <isostoredb.h>
#include <logging.h>

#include <utility>

std::unique_ptr<CIPFSPadStore> g_ipfs_pad_store;

CIPFSPadStore::CIPFSPadStore(const fs::path& datadir)
    : m_file{datadir / "ipfs_pads.dat", "ZPS1", "[IPFSPadStore]", /*check_magic_first=*/true}
{
    // False covers both a missing file and one that failed its checks; LoadFailure tells the two
    // apart below.
    if (!Load()) LogInfo("[IPFSPadStore] starting with empty store at %s", fs::PathToUtf8String(m_file.path()));
    // After a failed check the temporary files are left in place, like the file itself.
    if (!m_file.LoadFailure()) m_file.RemoveStaleTemporaryFiles();
}

std::optional<bilingual_str> CIPFSPadStore::UnreadableFileError() const
{
    const std::lock_guard lock{m_mutex};
    if (!m_file.LoadFailure()) return std::nullopt;
    return m_file.UnreadableFileError("IPFS pad store");
}

bool CIPFSPadStore::Load()
{
    const std::lock_guard lock{m_mutex};
    // Cleared first, so loading into a filled store replaces its contents instead of merging with
    // them.
    m_records.clear();
    m_by_pad_id.clear();
    const auto result{m_file.Load([&](HashVerifier<AutoFile>& in, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            IPFSPadRecord record;
            in >> record;
            // A txid repeated in the file: the first record wins.
            m_records.try_emplace(record.txid, std::move(record));
        }
    })};
    if (result != IPFSStoreFile::LoadResult::Loaded) {
        // A load that fails part-way may already have added records, so they are discarded; the
        // index is still empty from the clearing above.
        m_records.clear();
        return false;
    }
    RebuildPadIndex();
    LogInfo("[IPFSPadStore] loaded %u records from %s", m_records.size(), fs::PathToUtf8String(m_file.path()));
    return true;
}

// The caller holds m_mutex. The count handed over must match the number of records streamed, since
// the loop in Load reads exactly as many as its count says.
util::Result<void> CIPFSPadStore::SaveUnlocked()
{
    return m_file.Save(static_cast<uint32_t>(m_records.size()), [&](HashingWriter<AutoFile>& out) {
        for (const auto& [txid, record] : m_records) out << record;
    });
}

bool CIPFSPadStore::Save()
{
    const std::lock_guard lock{m_mutex};
    return bool{SaveUnlocked()};
}

void CIPFSPadStore::RebuildPadIndex()
{
    m_by_pad_id.clear();
    // The map runs in ascending txid order and later assignments overwrite earlier ones: if txids
    // 1 and 5 share a pad id, the entry ends at 5.
    for (const auto& [txid, record] : m_records) m_by_pad_id[record.pad_id] = txid;
}

// Scans downwards from the highest txid, so the first match is the one RebuildPadIndex would leave
// in the index. Linear in the number of records; the caller holds m_mutex.
std::optional<uint256> CIPFSPadStore::LastTxidWithPadID(const otp::PadID& pad_id) const
{
    for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
        if (it->second.pad_id == pad_id) return it->first;
    }
    return std::nullopt;
}

CIPFSPadStore::PutResult CIPFSPadStore::Put(const IPFSPadRecord& record, std::string* write_error)
{
    const std::lock_guard lock{m_mutex};
    if (m_records.contains(record.txid)) return PutResult::AlreadyHeld;
    m_records.emplace(record.txid, record);
    auto [index, inserted] = m_by_pad_id.try_emplace(record.pad_id, record.txid);
    // Keeps what is needed to undo the index change. If the pad id named txid A and B is put, the
    // entry becomes B and A is remembered; for a new pad id nothing is remembered and undoing
    // removes the entry.
    const std::optional<uint256> previous_entry{inserted ? std::nullopt : std::optional{std::exchange(index->second, record.txid)}};
    const util::Result<void> saved{SaveUnlocked()};
    if (saved) return PutResult::Stored;
    if (write_error) *write_error = util::ErrorString(saved).original;
    // Memory must again equal the file: the older record keeps its place in the index.
    m_records.erase(record.txid);
    if (previous_entry) {
        index->second = *previous_entry;
    } else {
        m_by_pad_id.erase(index);
    }
    return PutResult::NotWritten;
}

bool CIPFSPadStore::Erase(const uint256& txid)
{
    const std::lock_guard lock{m_mutex};
    const auto found{m_records.find(txid)};
    if (found == m_records.end()) return false;
    // Moved out before the erase so that it can be put back when the write fails.
    IPFSPadRecord record{std::move(found->second)};
    m_records.erase(found);
    const auto index{m_by_pad_id.find(record.pad_id)};
    // False when a different record with the same pad id holds the entry, which then stays as it
    // is.
    const bool index_named_it{index != m_by_pad_id.end() && index->second == txid};
    // Only the entry naming this txid changes; it moves to the record a reload would give it.
    if (index_named_it) {
        // The erased record is already out of m_records, so the search cannot find it. With txids
        // 2, 5 and 9 sharing a pad id and 5 put last, erasing 5 moves the entry to 9.
        if (const auto other{LastTxidWithPadID(record.pad_id)}) {
            index->second = *other;
        } else {
            m_by_pad_id.erase(index);
        }
    }
    if (SaveUnlocked()) return true;
    // Assignment through operator[] undoes both cases, an entry moved to another txid and one that
    // was removed. It reads the record before the next line moves it away.
    if (index_named_it) m_by_pad_id[record.pad_id] = txid;
    m_records.emplace(txid, std::move(record));
    return false;
}

std::optional<IPFSPadRecord> CIPFSPadStore::Get(const uint256& txid) const
{
    const std::lock_guard lock{m_mutex};
    const auto found{m_records.find(txid)};
    if (found == m_records.end()) return std::nullopt;
    return found->second;
}

std::optional<IPFSPadRecord> CIPFSPadStore::GetByPadID(const otp::PadID& pad_id) const
{
    const std::lock_guard lock{m_mutex};
    const auto index{m_by_pad_id.find(pad_id)};
    if (index == m_by_pad_id.end()) return std::nullopt;
    const auto found{m_records.find(index->second)};
    if (found == m_records.end()) return std::nullopt;
    return found->second;
}

std::vector<IPFSPadRecord> CIPFSPadStore::List() const
{
    const std::lock_guard lock{m_mutex};
    std::vector<IPFSPadRecord> records;
    records.reserve(m_records.size());
    for (const auto& [txid, record] : m_records) records.push_back(record);
    return records;
}

util::Result<void> OpenIPFSPadStore(const fs::path& datadir)
{
    auto store{std::make_unique<CIPFSPadStore>(datadir)};
    if (auto error{store->UnreadableFileError()}) {
        InstallStore(g_ipfs_pad_store, std::unique_ptr<CIPFSPadStore>{});
        return util::Error{std::move(*error)};
    }
    InstallStore(g_ipfs_pad_store, std::move(store));
    return {};
}

CIPFSPadStore* GetIPFSPadStore() { return g_ipfs_pad_store.get(); }
