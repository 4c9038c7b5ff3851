#include <blockencodings.h>

#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <limits>
#include <mutex>
#include <unordered_map>

namespace {

/** Short ids are already keyed hashes: the table buckets them by their own value. */
struct ShortIdIdentity {
    size_t operator()(uint64_t short_id) const { return static_cast<size_t>(short_id); }
};

// More than this many short ids in one bucket of the table: the ids were aimed at it.
constexpr size_t MAX_SHORT_IDS_PER_BUCKET{12};
// Far above any block a peer may send; bounds the slot table before anything is matched.
constexpr size_t MAX_COMPACT_BLOCK_TXN{100'000};

bool IsNullHeader(const CBlockHeader& header) { return header.nBits == 0; }

} // namespace

CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce_in)
    : nonce{nonce_in}, header{block}
{
    Assert(!block.vtx.empty());
    short_ids.resize(block.vtx.size() - 1);
    prefilled.push_back(PrefilledTx{0, block.vtx[0]});
    DeriveShortIdKey();
    for (size_t i = 1; i < block.vtx.size(); ++i) short_ids[i - 1] = GetShortID(block.vtx[i]->GetWitnessHash());
}

void CBlockHeaderAndShortTxIDs::DeriveShortIdKey()
{
    HashWriter hasher;
    hasher << header << nonce;
    const uint256 digest = hasher.GetSHA256();
    m_hasher = SipHashState::FromKeys(ReadLE64(digest.begin()), ReadLE64(digest.begin() + 8));
}

uint64_t CBlockHeaderAndShortTxIDs::GetShortID(const Wtxid& wtxid) const
{
    Assert(m_hasher);
    return SipHashUint256Salted(m_hasher->v, std::span<const unsigned char, 32>{wtxid.begin(), 32}) & 0xffffffffffffULL;
}

ReadStatus PartiallyDownloadedBlock::InitData(const CBlockHeaderAndShortTxIDs& cmpctblock, const std::vector<std::pair<Wtxid, CTransactionRef>>& extra_txn)
{
    LogDebug(KXLog::CMPCTBLOCK, "Initializing PartiallyDownloadedBlock for block %s using a cmpctblock of %u bytes\n",
             cmpctblock.header.GetHash().ToString(), GetSerializeSize(cmpctblock));

    if (IsNullHeader(cmpctblock.header) || (cmpctblock.short_ids.empty() && cmpctblock.prefilled.empty())) return ReadStatus::INVALID;
    if (cmpctblock.TxCount() > MAX_COMPACT_BLOCK_TXN) return ReadStatus::INVALID;
    if (!IsNullHeader(m_header) || !txn_available.empty()) return ReadStatus::INVALID;

    m_header = cmpctblock.header;
    txn_available.resize(cmpctblock.TxCount());

    int32_t last_prefilled_index = -1;
    for (size_t i = 0; i < cmpctblock.prefilled.size(); ++i) {
        const PrefilledTx& entry = cmpctblock.prefilled[i];
        if (!entry.tx || (entry.tx->vin.empty() && entry.tx->vout.empty())) return ReadStatus::INVALID;
        last_prefilled_index += entry.index + 1;
        if (last_prefilled_index > std::numeric_limits<uint16_t>::max()) return ReadStatus::INVALID;
        // A position past every short id and earlier prefilled transaction has no slot.
        if (static_cast<uint32_t>(last_prefilled_index) > cmpctblock.short_ids.size() + i) return ReadStatus::INVALID;
        txn_available[last_prefilled_index] = entry.tx;
    }
    m_prefilled_count = cmpctblock.prefilled.size();

    // Bucketed by value, so a peer that picks ids for one bucket is caught by the per-bucket cap
    // rather than making every lookup slow.
    std::unordered_map<uint64_t, uint16_t, ShortIdIdentity> short_id_positions(cmpctblock.short_ids.size());
    uint16_t index_offset = 0;
    for (size_t i = 0; i < cmpctblock.short_ids.size(); ++i) {
        while (txn_available[i + index_offset]) ++index_offset;
        const uint64_t short_id = cmpctblock.short_ids[i];
        short_id_positions[short_id] = static_cast<uint16_t>(i + index_offset);
        if (short_id_positions.bucket_size(short_id_positions.bucket(short_id)) > MAX_SHORT_IDS_PER_BUCKET) return ReadStatus::FAILED;
    }
    // Equal short ids: no way to tell which transaction belongs where.
    if (short_id_positions.size() != cmpctblock.short_ids.size()) return ReadStatus::FAILED;

    std::vector<bool> have_txn(txn_available.size());
    const size_t wanted = cmpctblock.short_ids.size();
    if (m_pool) {
        std::lock_guard lock{m_pool->m_pool_mutex};
        for (const auto& [wtxid, entry] : m_pool->WtxidEntries()) {
            const auto it = short_id_positions.find(cmpctblock.GetShortID(wtxid));
            if (it != short_id_positions.end()) {
                if (!have_txn[it->second]) {
                    txn_available[it->second] = entry->GetSharedTx();
                    have_txn[it->second] = true;
                    ++m_mempool_count;
                } else if (txn_available[it->second]) {
                    // Two pool transactions share the id: leave the slot to be requested.
                    txn_available[it->second].reset();
                    --m_mempool_count;
                }
            }
            if (m_mempool_count == wanted) break;
        }
    }

    for (const auto& [wtxid, tx] : extra_txn) {
        const auto it = short_id_positions.find(cmpctblock.GetShortID(wtxid));
        if (it != short_id_positions.end()) {
            if (!have_txn[it->second]) {
                txn_available[it->second] = tx;
                have_txn[it->second] = true;
                ++m_mempool_count;
                ++m_extra_count;
            } else if (txn_available[it->second] && txn_available[it->second]->GetWitnessHash() != tx->GetWitnessHash()) {
                // The same transaction seen twice is no conflict; another one with the same id is.
                txn_available[it->second].reset();
                --m_mempool_count;
                // The slot may have come from the pool; the count is a lower bound and never wraps.
                if (m_extra_count > 0) --m_extra_count;
            }
        }
        if (m_mempool_count == wanted) break;
    }

    LogDebug(KXLog::CMPCTBLOCK, "Initialized PartiallyDownloadedBlock for block %s using a cmpctblock of %u bytes\n",
             cmpctblock.header.GetHash().ToString(), GetSerializeSize(cmpctblock));
    return ReadStatus::OK;
}

bool PartiallyDownloadedBlock::HasTx(size_t index) const
{
    if (IsNullHeader(m_header)) return false;
    Assert(index < txn_available.size());
    return txn_available[index] != nullptr;
}

ReadStatus PartiallyDownloadedBlock::FillBlock(CBlock& block, const std::vector<CTransactionRef>& vtx_missing, bool check_witness_root)
{
    if (IsNullHeader(m_header)) return ReadStatus::INVALID;

    const uint256 hash = m_header.GetHash();
    block = CBlock{m_header};
    block.vtx.resize(txn_available.size());

    size_t tx_missing_offset = 0;
    bool too_few = false;
    for (size_t i = 0; i < txn_available.size(); ++i) {
        if (txn_available[i]) {
            block.vtx[i] = std::move(txn_available[i]);
        } else if (tx_missing_offset == vtx_missing.size() || !vtx_missing[tx_missing_offset]) {
            too_few = true;
            break;
        } else {
            block.vtx[i] = vtx_missing[tx_missing_offset++];
        }
    }

    // Spent from here on, also when the answer fell short: its slots were moved into the block.
    m_header = CBlockHeader{};
    txn_available.clear();

    if (too_few || tx_missing_offset != vtx_missing.size()) return ReadStatus::INVALID;
    if (IsBlockMutated(block, check_witness_root)) return ReadStatus::FAILED;

    if (WillLog(KXLog::CMPCTBLOCK, KXLog::Level::Debug)) {
        uint32_t tx_missing_size = 0;
        for (const CTransactionRef& tx : vtx_missing) tx_missing_size += static_cast<uint32_t>(GetSerializeSize(TX_SER_WITH_WITNESS(*tx)));
        LogDebug(KXLog::CMPCTBLOCK,
                 "Successfully reconstructed block %s with %u txn prefilled, %u txn from mempool (incl at least %u from extra pool) and %u txn (%u bytes) requested\n",
                 hash.ToString(), m_prefilled_count, m_mempool_count, m_extra_count, vtx_missing.size(), tx_missing_size);
        if (vtx_missing.size() < 5) {
            for (const CTransactionRef& tx : vtx_missing) {
                LogDebug(KXLog::CMPCTBLOCK, "Reconstructed block %s required tx %s\n", hash.ToString(), tx->GetHash().ToString());
            }
        }
    }
    return ReadStatus::OK;
}
