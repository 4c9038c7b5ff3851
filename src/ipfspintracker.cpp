/*
 * Holds the waiting pins in a sorted map and mirrors the map to one file. RegisterPending,
 * DrainByPadID and Remove each take the mutex, change the map and rewrite the whole file before
 * they let go, so no other thread sees a half-made change. When the write fails, RegisterPending
 * and Remove undo their change, while DrainByPadID keeps it. The constructor loads the file, and
 * OpenIPFSPinTracker then decides from the load result whether the new tracker is installed.
 */
#include <ipfspintracker.h>

#include <isostoredb.h>
#include <logging.h>
#include <tinyformat.h>

std::unique_ptr<CIPFSPinTracker> g_ipfs_pin_tracker;

const char* PendingPinSourceName(uint8_t source_kind)
{
    if (source_kind == PENDING_PIN_ZLT2) return "zlt2";
    if (source_kind == PENDING_PIN_ZLT1) return "zlt1";
    return "zlt3";
}

CIPFSPinTracker::CIPFSPinTracker(const fs::path& datadir, size_t max_entries)
    : m_file{datadir / "ipfs_pintracker.dat", "ZPT1", "[IPFSPinTracker]", /*check_magic_first=*/false}, m_max_entries{max_entries}
{
    const std::string path_text{fs::PathToUtf8String(m_file.path())};
    // Load and Size each take the mutex themselves. It is not recursive, so the constructor must
    // not hold it around these calls.
    if (Load()) {
        LogInfo("[IPFSPinTracker] loaded %u pending entries from %s (max %u)", Size(), path_text, m_max_entries);
    } else {
        LogInfo("[IPFSPinTracker] starting with empty tracker at %s (max %u)", path_text, m_max_entries);
    }
    // After a failed load the leftovers beside the file are kept too, not just the file.
    if (!m_file.LoadFailure()) m_file.RemoveStaleTemporaryFiles();
}

std::optional<bilingual_str> CIPFSPinTracker::UnreadableFileError() const
{
    const std::lock_guard lock{m_mutex};
    if (!m_file.LoadFailure()) return std::nullopt;
    return m_file.UnreadableFileError("IPFS pending-pin tracker");
}

bool CIPFSPinTracker::Load()
{
    const std::lock_guard lock{m_mutex};
    m_pending.clear();
    // The limit is not applied here. With a limit of 2 and a file of 3 records all 3 are kept, and
    // RegisterPending refuses new keys until only 1 is left.
    const auto result{m_file.Load([&](HashVerifier<AutoFile>& in, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            CIPFSPendingPin pin;
            in >> pin;
            // A key repeated in the file: the first record wins.
            m_pending.try_emplace(Key{pin.pad_id, pin.source_txid}, std::move(pin));
        }
    })};
    // The checksum is compared after the records were read, so a failed load may already have
    // filled the map; those entries must not survive.
    if (result != IPFSStoreFile::LoadResult::Loaded) {
        m_pending.clear();
        return false;
    }
    LogInfo("[IPFSPinTracker] loaded %u pending entries from %s", m_pending.size(), fs::PathToUtf8String(m_file.path()));
    return true;
}

bool CIPFSPinTracker::SaveUnlocked()
{
    // The count goes into the header ahead of the records and must equal the number written. Both
    // come from m_pending, so the caller has to hold m_mutex throughout.
    return bool{m_file.Save(static_cast<uint32_t>(m_pending.size()), [&](HashingWriter<AutoFile>& out) {
        for (const auto& [key, pin] : m_pending) out << pin;
    })};
}

bool CIPFSPinTracker::Save()
{
    const std::lock_guard lock{m_mutex};
    return SaveUnlocked();
}

bool CIPFSPinTracker::RegisterPending(const CIPFSPendingPin& pin)
{
    const std::lock_guard lock{m_mutex};
    const Key key{pin.pad_id, pin.source_txid};
    // Tested before the limit, so a repeated key in a full tracker gives no warning.
    if (m_pending.contains(key)) return false;
    if (m_pending.size() >= m_max_entries) {
        // Source kind 0 prints "zlt2 anchor", 2 prints "zlt1 anchor", and 1 or anything above 2
        // prints "zlt3".
        LogInfo("[IPFSPinTracker] WARNING: limit reached (%u entries). New pending pin for pad_id %s from %s tx %s rejected. Consider increasing -ipfspintrackermax or importing missing pads.",
                m_max_entries, otp::PadIDToHex(pin.pad_id), pin.source_kind == PENDING_PIN_ZLT3 || pin.source_kind > PENDING_PIN_ZLT1 ? "zlt3" : tinyformat::FormatToString("%s anchor", PendingPinSourceName(pin.source_kind)),
                pin.source_txid.ToString());
        return false;
    }
    m_pending.emplace(key, pin);
    if (SaveUnlocked()) return true;
    // Without this the map would hold a pin reported as not registered, and a later try with the
    // same key would be turned away as a duplicate.
    m_pending.erase(key);
    return false;
}

std::vector<CIPFSPendingPin> CIPFSPinTracker::DrainByPadID(const otp::PadID& pad_id)
{
    const std::lock_guard lock{m_mutex};
    std::vector<CIPFSPendingPin> drained;
    // Keys sort by pad id first, so the entries of one pad are adjacent.
    auto it{m_pending.lower_bound(Key{pad_id, uint256{}})};
    while (it != m_pending.end() && it->first.first == pad_id) {
        if (it->second.source_kind == PENDING_PIN_ZLT1) {
            ++it;
            continue;
        }
        // Only the value is moved from; the map key stays intact until erase, which returns the
        // next entry to look at.
        drained.push_back(std::move(it->second));
        it = m_pending.erase(it);
    }
    // If the write fails the file still lists the drained pins, so a restart before the next
    // successful save loads them again.
    if (!drained.empty() && !SaveUnlocked()) {
        LogInfo("[IPFSPinTracker] WARNING: drained %u entries but Save failed; in-memory state ahead of disk", drained.size());
    }
    return drained;
}

bool CIPFSPinTracker::Remove(const CIPFSPendingPin& pin)
{
    const std::lock_guard lock{m_mutex};
    const auto found{m_pending.find(Key{pin.pad_id, pin.source_txid})};
    if (found == m_pending.end()) return false;
    // Kept outside the map so that the entry can be put back if the write fails. It is the stored
    // record, which may differ from the caller's pin in everything but the key.
    CIPFSPendingPin removed{std::move(found->second)};
    m_pending.erase(found);
    if (SaveUnlocked()) return true;
    m_pending.emplace(Key{removed.pad_id, removed.source_txid}, std::move(removed));
    return false;
}

std::vector<CIPFSPendingPin> CIPFSPinTracker::ListPending() const
{
    const std::lock_guard lock{m_mutex};
    std::vector<CIPFSPendingPin> pins;
    pins.reserve(m_pending.size());
    for (const auto& [key, pin] : m_pending) pins.push_back(pin);
    return pins;
}

size_t CIPFSPinTracker::Size() const
{
    const std::lock_guard lock{m_mutex};
    return m_pending.size();
}

util::Result<void> OpenIPFSPinTracker(const fs::path& datadir, size_t max_entries)
{
    // The file is read and judged before the holder is touched. A missing file is no error here
    // and installs an empty tracker.
    auto tracker{std::make_unique<CIPFSPinTracker>(datadir, max_entries)};
    if (auto error{tracker->UnreadableFileError()}) {
        InstallStore(g_ipfs_pin_tracker, std::unique_ptr<CIPFSPinTracker>{});
        return util::Error{std::move(*error)};
    }
    InstallStore(g_ipfs_pin_tracker, std::move(tracker));
    return {};
}

// The pointer is borrowed: it dangles once OpenIPFSPinTracker installs another tracker.
CIPFSPinTracker* GetIPFSPinTracker() { return g_ipfs_pin_tracker.get(); }
