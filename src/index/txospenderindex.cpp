/*
 * Records which transaction spends an outpoint under a salted hash of that outpoint, and answers
 * lookups by reading the candidates back from the block files. CollectSpends lists a block's
 * spends for both CustomAppend and CustomRemove, so removal erases just the keys that appending
 * wrote. FindSpender scans the records with the outpoint's hash and compares real inputs, since
 * different outpoints can share a hash. The salt is settled in the constructor and must stay the
 * same for the life of the database.
 */
#include <index/txospenderindex.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <dbwrapper.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <random.h>
#include <serialize.h>
#include <tinyformat.h>
#include <validation.h>

#include <array>
#include <cassert>
#include <ios>

std::unique_ptr<TxoSpenderIndex> g_spender_index;
std::function<uint64_t()> TxoSpenderIndex::g_draw_key_word_for_test;
std::function<std::optional<uint64_t>(const COutPoint&)> TxoSpenderIndex::g_outpoint_hash_for_test;

namespace {

constexpr uint8_t KEY_SPENDER{'s'};
/** The framework's best-block record: its presence means spends were indexed under the stored key. */
constexpr uint8_t KEY_BEST_BLOCK{'B'};
// The closing zero byte is part of the key. With any byte changed, a filled database would seem to
// have no salt and CustomInit would refuse it.
constexpr std::array<uint8_t, 12> KEY_SALT{'s', 'i', 'p', 'h', 'a', 's', 'h', '_', 'k', 'e', 'y', 0};

struct SaltRecord {
    uint64_t k0{0};
    uint64_t k1{0};

    SERIALIZE_METHODS(SaltRecord, obj) { READWRITE(obj.k0, obj.k1); }
};

/** The stored form of a SpenderKey, behind its prefix. */
struct SpendRecordKey {
    // The position is part of the key, so two outpoints with the same hash but different spenders
    // keep separate records.
    SpenderKey key;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, KEY_SPENDER);
        ::Serialize(s, key.hash);
        ::Serialize(s, key.pos);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint8_t prefix;
        ::Unserialize(s, prefix);
        // Stops a scan from taking a record of another kind, such as the best-block record, for a
        // spend.
        if (prefix != KEY_SPENDER) throw std::ios_base::failure{"Invalid format for spender index DB key"};
        ::Unserialize(s, key.hash);
        ::Unserialize(s, key.pos);
    }
};

std::unique_ptr<BaseIndex::IndexDB> OpenSpenderDB(interfaces::Chain& chain, size_t n_cache_size, bool f_memory, bool f_wipe)
{
    const IndexLocation location{IndexLocationOf(chain)};
    return std::make_unique<BaseIndex::IndexDB>(location.dir / "txospenderindex" / "db", n_cache_size, f_memory, f_wipe, /*f_obfuscate=*/false,
                                                location.options);
}

uint64_t DrawKeyWord(FastRandomContext& rng)
{
    if (TxoSpenderIndex::g_draw_key_word_for_test) return TxoSpenderIndex::g_draw_key_word_for_test();
    return rng.Next64();
}

} // namespace

TxoSpenderIndex::TxoSpenderIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex{std::move(chain), "txospenderindex"}, m_db{OpenSpenderDB(*m_chain, n_cache_size, f_memory, f_wipe)}
{

    if (SaltRecord salt; m_db->Read(KEY_SALT, salt)) {
        m_salt_key = {salt.k0, salt.k1};
    } else if (m_db->Exists(KEY_BEST_BLOCK)) {
        // A fresh key would make every spend indexed so far read as unspent; refuse instead.
        m_key_unreadable = true;
    } else {
        FastRandomContext rng;
        salt.k0 = DrawKeyWord(rng);
        salt.k1 = DrawKeyWord(rng);
        // Synced to disk before any spend is recorded, because records hashed with a lost salt
        // could not be found again.
        m_db->Write(KEY_SALT, salt, /*sync=*/true);
        m_salt_key = {salt.k0, salt.k1};
    }
}

TxoSpenderIndex::~TxoSpenderIndex()
{
    // The hooks use m_db: no sync thread or event may outlive it.
    Interrupt();
    Stop();
}

BaseIndex::IndexDB& TxoSpenderIndex::GetDB() const { return *m_db; }

bool TxoSpenderIndex::CustomInit(const std::optional<interfaces::BlockRef>& /*block*/)
{
    if (m_key_unreadable) {
        LogError("Cannot read current %s state; index may be corrupted", GetName());
        return false;
    }
    return true;
}

uint64_t TxoSpenderIndex::OutpointHash(const COutPoint& prevout) const
{
    if (g_outpoint_hash_for_test) {
        // An empty answer from the hook falls through to the real hash, so a test can force
        // collisions for chosen outpoints only.
        if (const std::optional<uint64_t> forced{g_outpoint_hash_for_test(prevout)}) return *forced;
    }
    std::array<unsigned char, 4> index;
    WriteLE32(index.data(), prevout.n);
    // Hashes 36 bytes: the transaction id, then the output number in little-endian order whatever
    // the machine.
    return SipHasher{m_salt_key.first, m_salt_key.second}.Write(std::span<const unsigned char>{prevout.hash.data(), 32}).Write(index).Finalize();
}

std::vector<std::pair<COutPoint, TxDiskPos>> TxoSpenderIndex::CollectSpends(const interfaces::BlockInfo& block) const
{
    assert(block.data);
    std::vector<std::pair<COutPoint, TxDiskPos>> spends;
    TxDiskPos pos{.nFile = block.file_number, .nPos = block.data_pos, .tx_offset = FirstTxOffset(block.data->vtx.size())};
    for (const CTransactionRef& tx : block.data->vtx) {
        // A coinbase spends no output, so it gives no record, but its size still moves the offset
        // below.
        if (!tx->IsCoinBase()) {
            for (const CTxIn& input : tx->vin) spends.emplace_back(input.prevout, pos);
        }
        pos.tx_offset += GetSerializeSize(TX_SER_WITH_WITNESS(*tx));
    }
    return spends;
}

void TxoSpenderIndex::WriteSpends(const std::vector<std::pair<COutPoint, TxDiskPos>>& spends)
{
    CDBBatch batch{*m_db};
    // Everything a lookup needs is in the key; the value is a one-byte filler.
    for (const auto& [prevout, pos] : spends) batch.Write(SpendRecordKey{{OutpointHash(prevout), pos}}, uint8_t{0});
    m_db->WriteBatch(batch);
}

void TxoSpenderIndex::EraseSpends(const std::vector<std::pair<COutPoint, TxDiskPos>>& spends)
{
    CDBBatch batch{*m_db};
    for (const auto& [prevout, pos] : spends) batch.Erase(SpendRecordKey{{OutpointHash(prevout), pos}});
    m_db->WriteBatch(batch);
}

bool TxoSpenderIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    WriteSpends(CollectSpends(block));
    return true;
}

bool TxoSpenderIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    // Rebuilds the keys from the block itself. This relies on the block having the same file
    // position as when it was appended.
    EraseSpends(CollectSpends(block));
    return true;
}

util::Expected<TxoSpender, std::string> TxoSpenderIndex::ReadSpendingTx(const TxDiskPos& pos) const
{
    auto read{ReadTxAtPosition(m_chainstate->m_blockman, pos)};
    if (!read) return util::Unexpected{std::move(read.error().text)};
    return TxoSpender{.tx = std::move(read->tx), .block_hash = read->block_hash};
}

util::Expected<std::optional<TxoSpender>, std::string> TxoSpenderIndex::FindSpender(const COutPoint& prevout) const
{
    const uint64_t hash{OutpointHash(prevout)};
    const std::unique_ptr<CDBIterator> it{m_db->NewIterator()};
    // Prefix and hash are the leading bytes of a spend record's key, so this lands on the first
    // record of that hash, whatever its position.
    it->Seek(std::make_pair(KEY_SPENDER, hash));
    // Records of one hash are adjacent; colliding outpoints' spenders are read and passed over.
    for (; it->Valid(); it->Next()) {
        SpendRecordKey record;
        if (!it->GetKey(record) || record.key.hash != hash) break;
        auto spender{ReadSpendingTx(record.key.pos)};
        // An unreadable candidate ends the lookup with an error: it might be the spender, so
        // skipping it could report a spent output as unspent.
        if (!spender) {
            LogError("Deserialize or I/O error - %s", spender.error());
            return util::Unexpected{tinyformat::FormatToString("IO error finding spending tx for outpoint %s:%d.", prevout.hash.ToString(), prevout.n)};
        }
        for (const CTxIn& input : spender->tx->vin) {
            if (input.prevout == prevout) return std::optional<TxoSpender>{std::move(*spender)};
        }
    }
    return std::optional<TxoSpender>{};
}
