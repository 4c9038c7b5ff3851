/*
 * Keeps one site record per owner key hash, the newest one found in connected blocks. Work is
 * split in two: CollectZltSiteIndexUpdate reads the block and the coin view and gathers candidates
 * and log lines without touching the database, and CommitBlock later picks each owner's winner and
 * writes it together with the block height. PrepareZltSiteIndexUpdate hands out the second half as
 * an object to commit later, while UpdateZltSiteIndexForBlock runs both at once. Collecting must
 * happen while the view still holds the coins the block spends, because the owner is read from the
 * coin of a transaction's first input.
 */
#include <zltsiteidx.h>

#include <addresstype.h>
#include <coins.h>
#include <ipfscommit.h>
#include <isostoredb.h>
#include <kernel/network_block_rules.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/opcodes.h>
#include <script/script.h>
#include <sitemetrics.h>
#include <tinyformat.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>
#include <variant>

namespace {

constexpr uint8_t RECORD_PREFIX{'S'};
constexpr size_t SITE_INDEX_CACHE_SIZE{1 << 20};
// Stored as a string with its length, 18, in front, so this key sorts before the 'S' records and
// ForEach does not meet it.
const std::string BUILT_THROUGH_KEY{"META:built_through"};

// The minimum counts the tag and the maximum does not: payloads of 38 to 48 bytes give a CID of 34
// to 44 bytes.
constexpr size_t MIN_ANCHOR_PUSH{38};
constexpr size_t MAX_ANCHOR_CID{44};
constexpr size_t ANCHOR_TAG_SIZE{4};
constexpr std::string_view PRIVATE_ANCHOR_TAG{"zltP"};
constexpr std::string_view PUBLIC_ANCHOR_TAG{"zltS"};

// The index's log lines carry the name of the whole block update, wherever the step that found them stands.
constexpr std::string_view UPDATE_FUNCTION_NAME{"UpdateZltSiteIndexForBlock"};

using RecordKey = std::pair<uint8_t, uint160>;

RecordKey KeyOf(const uint160& owner) { return {RECORD_PREFIX, owner}; }

/** Whether a candidate replaces the current record: a higher height, or a greater txid at the same height. */
bool IsNewer(const CZltSiteRecord& candidate, const CZltSiteRecord& current)
{
    if (candidate.height != current.height) return candidate.height > current.height;
    // Equal height and txid give false. Committing the same block again therefore replaces no
    // record, and of two candidates from one transaction the first collected stays.
    return candidate.txid.Compare(current.txid) > 0;
}

bool StartsWith(std::span<const unsigned char> data, std::string_view tag)
{
    return data.size() >= tag.size() && std::equal(tag.begin(), tag.end(), data.begin(), [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

std::optional<SiteAnchor> ParseSiteAnchorOutput(const CScript& script)
{
    const std::optional<std::vector<unsigned char>> payload{ExtractOpReturnPayload(script)};
    if (!payload || payload->size() < MIN_ANCHOR_PUSH) return std::nullopt;
    const std::vector<unsigned char>& data{*payload};
    bool is_private;
    if (StartsWith(data, PRIVATE_ANCHOR_TAG)) {
        is_private = true;
    } else if (StartsWith(data, PUBLIC_ANCHOR_TAG)) {
        is_private = false;
    } else {
        return std::nullopt;
    }
    // The payload has at least 38 bytes here, so the subtraction cannot wrap.
    if (data.size() - ANCHOR_TAG_SIZE > MAX_ANCHOR_CID) return std::nullopt;
    return SiteAnchor{.cid = std::vector<unsigned char>(data.begin() + ANCHOR_TAG_SIZE, data.end()), .is_private = is_private};
}

// The default argument is evaluated at the call, so a line carries the caller's file and position
// under the fixed function name.
void AddLogLine(ZltSiteBlockUpdate& update, std::string message, std::source_location loc = std::source_location::current())
{
    update.log_lines.push_back({SourceLocation{UPDATE_FUNCTION_NAME, loc}, std::move(message)});
}

void AddCandidate(ZltSiteBlockUpdate& update, const CTransaction& owner_tx, const CCoinsViewCache& view, const uint256& txid, int64_t block_time,
                  const std::vector<unsigned char>& cid, uint8_t variant, const otp::PadID& pad_id)
{
    const std::optional<uint160> owner{GetSiteOwner(owner_tx, view)};
    // Without a single-key owner there is nothing to file the record under, and the candidate is
    // dropped without a log line.
    if (!owner) return;
    // Takes the height from the update, which must be set before the first candidate is added.
    update.candidates.push_back(CZltSiteRecord{.owner = *owner, .txid = txid, .height = update.height, .timestamp = block_time, .cid = cid,
                                               .variant = variant, .pad_id = pad_id});
}

// The pointer refers into the block and is valid only as long as the block keeps the transaction.
const CTransaction* FindTransaction(const CBlock& block, const uint256& txid)
{
    for (const auto& tx : block.vtx) {
        if (tx->GetHash().ToUint256() == txid) return tx.get();
    }
    return nullptr;
}

/** Steps 1 and 2: a coinbase commitment that names an anchor transaction of the same block. */
template <typename Commitment>
void CollectCoinbaseCommitment(ZltSiteBlockUpdate& update, const CBlock& block, int64_t block_time, const CCoinsViewCache& view,
                               const std::optional<Commitment>& commitment, const std::string& reason, std::string_view kind)
{
    if (!commitment) {
        // An empty reason means there is simply no commitment, the ordinary case; a reason means
        // one was present but malformed, which is worth a log line.
        if (!reason.empty()) {
            AddLogLine(update, tinyformat::FormatToString("[ZltSiteIdx] %s parse error at height %d: %s", kind, update.height, reason));
        }
        return;
    }
    const CTransaction* const anchor{FindTransaction(block, commitment->anchor_txid)};
    if (anchor == nullptr) {
        AddLogLine(update, tinyformat::FormatToString("[ZltSiteIdx] %s anchor %s not found in block at height %d", kind, commitment->anchor_txid.ToString(), update.height));
        return;
    }
    // The two commitment types have different fields, so the choice has to be made at compile
    // time: each branch compiles only for its own type.
    if constexpr (std::is_same_v<Commitment, Zlt1Commitment>) {
        AddCandidate(update, *anchor, view, commitment->anchor_txid, block_time, commitment->cid.bytes, ZLT_SITE_PUBLIC, otp::PadID{});
    } else {
        AddCandidate(update, *anchor, view, commitment->anchor_txid, block_time, commitment->encrypted_cid, ZLT_SITE_COINBASE_ENCRYPTED, commitment->pad_id);
    }
}

// Owns the collected update but only refers to the database, which must outlive this object.
// Dropping it without Commit leaves the index unchanged.
class ZltSiteIndexShare final : public PreparedBlockUpdates
{
public:
    ZltSiteIndexShare(CZltSiteDB& db, ZltSiteBlockUpdate update) : m_db{db}, m_update{std::move(update)} {}
    void Commit() override { m_db.CommitBlock(m_update); }

private:
    CZltSiteDB& m_db;
    const ZltSiteBlockUpdate m_update;
};

} // namespace

CZltSiteDB::CZltSiteDB(const fs::path& path, size_t cache_size, bool memory_only)
    : m_db{DBParams{.path = path, .cache_size = cache_size, .in_memory = memory_only, .wipe_existing = false, .obfuscate = false}}
{
    LogInfo("[ZltSiteIdx] database opened at %s", fs::PathToUtf8String(path));
}

void CZltSiteDB::WriteBatch(CDBBatch& batch)
{
    // Every write of this class passes through here, so the observer sees each batch before it is
    // written. Without sync a crash of the machine may lose the latest batches, but not part of
    // one.
    if (m_batch_observer) m_batch_observer(batch);
    m_db.WriteBatch(batch, /*sync=*/false);
}

std::optional<CZltSiteRecord> CZltSiteDB::Get(const uint160& owner) const
{
    CZltSiteRecord record;
    if (!m_db.Read(KeyOf(owner), record)) return std::nullopt;
    return record;
}

bool CZltSiteDB::PutIfNewer(const uint160& owner, const CZltSiteRecord& record)
{
    // The lookup and the write both use the owner argument, not record.owner, so the caller must
    // keep the two equal.
    if (const auto current{Get(owner)}; current && !IsNewer(record, *current)) return false;
    CDBBatch batch{m_db};
    batch.Write(KeyOf(owner), record);
    WriteBatch(batch);
    return true;
}

bool CZltSiteDB::Erase(const uint160& owner)
{
    // The existence check serves the return value. Erasing leaves the built-through height as it
    // is.
    if (!m_db.Exists(KeyOf(owner))) return false;
    CDBBatch batch{m_db};
    batch.Erase(KeyOf(owner));
    WriteBatch(batch);
    return true;
}

bool CZltSiteDB::ForEach(const std::function<bool(const uint160& owner, const CZltSiteRecord& record)>& callback) const
{
    std::unique_ptr<CDBIterator> it{m_db.NewIterator()};
    // The zero owner sorts first among the records, so the walk starts at the first 'S' key, and
    // the prefix check ends it after the last.
    for (it->Seek(KeyOf(uint160{})); it->Valid(); it->Next()) {
        RecordKey key;
        if (!it->GetKey(key) || key.first != RECORD_PREFIX) break;
        CZltSiteRecord record;
        // A record that cannot be decoded is skipped and the walk goes on; false is returned only
        // when the callback asks to stop.
        if (!it->GetValue(record)) continue;
        if (!callback(key.second, record)) return false;
    }
    return true;
}

int CZltSiteDB::GetBuiltThrough() const
{
    int32_t height{0};
    // A missing entry reads as 0, so a caller cannot tell an index never built from one built
    // through height 0.
    if (!m_db.Read(BUILT_THROUGH_KEY, height)) return 0;
    return height;
}

void CZltSiteDB::SetBuiltThrough(int height)
{
    CDBBatch batch{m_db};
    batch.Write(BUILT_THROUGH_KEY, int32_t{height});
    WriteBatch(batch);
}

void CZltSiteDB::CommitBlock(const ZltSiteBlockUpdate& update)
{
    // Each owner's winner is decided in memory against the stored record, so that the block's
    // records and its height reach the database in one write and a reader never sees half a block.
    struct Winner {
        std::optional<CZltSiteRecord> record;
        bool replaced{false};
    };
    std::map<uint160, Winner> winners;
    for (const CZltSiteRecord& candidate : update.candidates) {
        auto [entry, inserted]{winners.try_emplace(candidate.owner)};
        Winner& winner{entry->second};
        // The stored record is read once per owner; later candidates compete with the winner so
        // far. With a stored record at height 90 and two candidates at height 100, the first
        // replaces the stored one and the second takes over only if its txid is greater, so their
        // order in the block does not matter.
        if (inserted) winner.record = Get(candidate.owner);
        if (winner.record && !IsNewer(candidate, *winner.record)) continue;
        winner.record = candidate;
        winner.replaced = true;
    }
    CDBBatch batch{m_db};
    for (const auto& [owner, winner] : winners) {
        if (winner.replaced) batch.Write(KeyOf(owner), *winner.record);
    }
    // Written even when the block has no candidates, so the height advances with each committed
    // block.
    batch.Write(BUILT_THROUGH_KEY, int32_t{update.height});
    WriteBatch(batch);

    // Logged after the write, so a block that is collected but not committed, or whose write
    // throws, leaves no lines.
    for (const auto& line : update.log_lines) {
        GetLogger().LogLine(KXLog::LogEntry{KXLog::ALL, KXLog::Level::Info, /*should_ratelimit=*/true, line.source_loc, line.message});
    }
    metrics::SetLastBlockIndexed(update.height);
}

void CZltSiteDB::RebuildFromChain(const Chainstate& /*chainstate*/)
{
    LogInfo("[ZltSiteIdx] RebuildFromChain is a stub and does nothing: the index is filled only as blocks connect");
}

std::optional<uint160> GetSiteOwner(const CTransaction& tx, const CCoinsViewCache& view)
{
    if (tx.vin.empty() || tx.IsCoinBase()) return std::nullopt;
    const Coin& coin{view.AccessCoin(tx.vin[0].prevout)};
    // AccessCoin gives an empty coin, which counts as spent, for an output the view does not have.
    // That is why the owner must be read before the block's inputs are spent.
    if (coin.IsSpent()) return std::nullopt;
    CTxDestination destination;
    if (!ExtractDestination(coin.out.scriptPubKey, destination)) return std::nullopt;
    return SingleKeyHash(destination);
}

// Both address kinds of one key give the same hash, so sites anchored from either share one
// record. Script hashes and other destinations have no owner.
std::optional<uint160> SingleKeyHash(const CTxDestination& destination)
{
    if (const auto* key_hash{std::get_if<PKHash>(&destination)}) return static_cast<const uint160&>(*key_hash);
    if (const auto* witness_key_hash{std::get_if<WitnessV0KeyHash>(&destination)}) return static_cast<const uint160&>(*witness_key_hash);
    return std::nullopt;
}

std::optional<SiteAnchor> ParseSiteAnchor(const CTransaction& tx)
{
    for (const CTxOut& out : tx.vout) {
        // The first output that parses wins; outputs before it that do not parse are passed over.
        if (auto anchor{ParseSiteAnchorOutput(out.scriptPubKey)}) return anchor;
    }
    return std::nullopt;
}

ZltSiteBlockUpdate CollectZltSiteIndexUpdate(const CBlock& block, int height, int64_t block_time, const CCoinsViewCache& view)
{
    ZltSiteBlockUpdate update;
    update.height = height;
    if (block.vtx.empty()) return update;
    const CTransaction& coinbase{*block.vtx[0]};
    // One string serves the parser calls in turn and is read only when a parser returned nothing,
    // so each parser must leave it empty when there is no commitment.
    std::string reason;

    const auto zlt1{ParseZlt1Commitment(coinbase, reason)};
    // The order of collecting settles ties within one transaction. If a zlt1 commitment names a
    // transaction that also carries its own "zltS" output, both candidates have the same height
    // and txid, and the one from the commitment stays.
    CollectCoinbaseCommitment(update, block, block_time, view, zlt1, reason, "zlt1");
    const auto zlt2{ParseZlt2Commitment(coinbase, reason)};
    CollectCoinbaseCommitment(update, block, block_time, view, zlt2, reason, "zlt2");

    // Starts at 1 because the coinbase was handled above and has no owner.
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        if (const auto zlt3{ParseZlt3Commitment(tx, reason)}) {
            AddCandidate(update, tx, view, tx.GetHash().ToUint256(), block_time, zlt3->encrypted_cid, ZLT_SITE_TX_ENCRYPTED, zlt3->pad_id);
        } else if (!reason.empty()) {
            AddLogLine(update, tinyformat::FormatToString("[ZltSiteIdx] zlt3 parse error at height %d tx %s: %s", height, tx.GetHash().ToString(), reason));
        }
    }

    for (size_t i = 1; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        if (const auto anchor{ParseSiteAnchor(tx)}) {
            AddCandidate(update, tx, view, tx.GetHash().ToUint256(), block_time, anchor->cid, anchor->is_private ? ZLT_SITE_PRIVATE : ZLT_SITE_PUBLIC,
                         otp::PadID{});
        }
    }
    return update;
}

std::unique_ptr<PreparedBlockUpdates> PrepareZltSiteIndexUpdate(const CBlock& block, int height, int64_t block_time, const CCoinsViewCache& view)
{
    CZltSiteDB* const db{GetZltSiteDB()};
    // A null result means there is nothing to commit, either because the index is not open or
    // because the block is empty; callers must allow for it.
    if (db == nullptr || block.vtx.empty()) return nullptr;
    // The collecting runs now, against the view as it stands; only the database write waits for
    // Commit.
    return std::make_unique<ZltSiteIndexShare>(*db, CollectZltSiteIndexUpdate(block, height, block_time, view));
}

void UpdateZltSiteIndexForBlock(const CBlock& block, int height, int64_t block_time, const CCoinsViewCache& view, CZltSiteDB& db)
{
    if (block.vtx.empty()) return;
    db.CommitBlock(CollectZltSiteIndexUpdate(block, height, block_time, view));
}

// Sole owner of the store. Pointers from GetZltSiteDB and prepared updates refer to it without
// keeping it alive.
std::unique_ptr<CZltSiteDB> g_zlt_site_db;

void OpenZltSiteIndex(const fs::path& datadir)
{
    // Until this has run, GetZltSiteDB returns null and PrepareZltSiteIndexUpdate prepares
    // nothing.
    InstallStore(g_zlt_site_db, std::make_unique<CZltSiteDB>(datadir / "zltsiteidx", SITE_INDEX_CACHE_SIZE, /*memory_only=*/false));
}

CZltSiteDB* GetZltSiteDB() { return g_zlt_site_db.get(); }

// Destroys the store, so prepared updates that are still uncommitted must not be committed
// afterwards.
void CloseZltSiteIndexForTesting() { g_zlt_site_db.reset(); }
