/*
 * Keeps running totals and a MuHash of the unspent coin set, one block at a time, and stores a
 * snapshot per height in LevelDB. CustomInit loads the hash state and checks it against the stored
 * entry of the block it resumes from; CustomAppend then moves hash and totals forward together and
 * writes the new snapshot. On a reorganisation CustomRemove saves the snapshot under its block
 * hash, and RevertBlock winds the hash back and reloads the parent's totals. The hash state, the
 * totals and the last block hash describe the same block between calls, so blocks must be appended
 * and removed strictly in chain order. FindStats answers from the database alone and leaves that
 * running state untouched.
 */
#include <index/coinstatsindex.h>

#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <index/db_key.h>
#include <logging.h>
#include <node/blockmanager_args.h>
#include <node/context.h>
#include <primitives/block.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <future>
#include <limits>
#include <source_location>
#include <utility>
#include <vector>

using index_util::DBHashKey;
using index_util::DBHeightKey;

// Null while no index is held here, so users must test it before use.
std::unique_ptr<CoinStatsIndex> g_stats_index;

namespace {
/** Below this many coins per share a block's products are not split: a task costs more than it saves. */
constexpr size_t MIN_COINS_PER_SHARE{64};

// Used for the base class and its log messages. Changing it does not move the database, since
// IndexDirectory spells its directory out separately.
const char* const INDEX_NAME{"coinstatsindex"};

/**
 * Whether the undo data holds one record per transaction after the coinbase and each record one
 * coin per input. Block storage checks undo data by checksum, but a record that does not fit would
 * make the walks read past the inputs or leave spent coins in the set.
 */
bool UndoFitsBlock(const CBlock& block, const CBlockUndo* undo)
{
    // A block with just a coinbase spends no coins, so null undo data is accepted here.
    if (block.vtx.size() <= 1) return true;
    // The count is compared first because the loop indexes vtxundo by it. With three transactions
    // there must be two records, and vtx[2] pairs with vtxundo[1].
    if (undo == nullptr || undo->vtxundo.size() != block.vtx.size() - 1) return false;
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (undo->vtxundo[i - 1].vprevout.size() != block.vtx[i]->vin.size()) return false;
    }
    return true;
}

// Aborts if the chain interface has no node context or the context has no arguments, so callers
// get a usable reference.
const ArgsManager& NodeArgs(interfaces::Chain& chain) { return *Assert(Assert(chain.context())->args); }

DBOpenOptions DatabaseOptions(const ArgsManager& args)
{
    DBOpenOptions options;
    node::ApplyDatabaseArgs(args, options);
    return options;
}

/** Warns about the directory an older layout used; it is left alone for the operator. */
fs::path IndexDirectory(const ArgsManager& args)
{
    const fs::path indexes{args.GetNetDataDir() / "indexes"};
    const fs::path old_dir{indexes / "coinstats"};
    if (fs::exists(old_dir)) {
        LogWarning("Old version of coinstatsindex found at %s. This folder can be safely deleted.", fs::PathToUtf8String(old_dir));
    }
    // The constructor calls this for an in-memory database too, so the directory is created either
    // way.
    const fs::path dir{indexes / "coinstatsindex"};
    fs::create_directories(dir);
    return dir / "db";
}

} // namespace

// Looks under the height first and takes that entry if it belongs to the asked block. Otherwise
// another block now holds the height, and the snapshot is sought under the block hash, where
// CustomRemove put it. A missing height entry ends the search, since a hash entry is copied from a
// height entry and heights are overwritten here, not erased. On a height miss, out is left as it
// was.
bool ReadStatsEntry(const BaseIndex::IndexDB& db, const interfaces::BlockRef& block, DBVal& out)
{
    std::pair<uint256, DBVal> read_out;
    if (!db.Read(DBHeightKey{block.height}, read_out)) return false;
    if (read_out.first == block.hash) {
        out = read_out.second;
        return true;
    }
    return db.Read(DBHashKey{block.hash}, out);
}

CoinStatsIndex::CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe, int product_workers)
    : BaseIndex{std::move(chain), INDEX_NAME}
{
    // Read through m_chain, because the chain parameter was already moved into the base.
    const ArgsManager& args{NodeArgs(*m_chain)};
    m_db = std::make_unique<IndexDB>(IndexDirectory(args), n_cache_size, f_memory, f_wipe, /*f_obfuscate=*/false, DatabaseOptions(args));
    if (product_workers > 0) {
        m_product_pool.Start(product_workers);
        m_product_workers = product_workers;
    }
}

CoinStatsIndex::~CoinStatsIndex()
{
    // The base's destructor would run after m_db is gone, while the sync thread may still use it.
    Interrupt();
    Stop();
    // Comes after Stop, as the sync thread may still be submitting shares to the pool from
    // BlockProducts.
    m_product_pool.Stop();
}

// Returns the block's net change to the set hash as one MuHash: created coins go in as insertions,
// spent coins as removals. The caller multiplies it into m_set_hash. The events point into block
// and undo, so both must outlive the call, and undo must already have passed UndoFitsBlock because
// vin is indexed by the position in the undo record.
MuHash3072 CoinStatsIndex::BlockProducts(const CBlock& block, const CBlockUndo* undo, int height, const uint256& hash)
{
    // An output added (spent null) or an input's coin removed, in the order the block holds them.
    struct CoinEvent {
        const CTransaction* tx;
        uint32_t n;
        bool coinbase;
        const Coin* spent;
    };
    std::vector<CoinEvent> events;
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx{*block.vtx[i]};
        const bool is_coinbase{tx.IsCoinBase()};
        // The outputs skipped here must be the same ones that CustomAppend leaves out of its
        // totals and RevertBlock leaves out of its removals; otherwise hash and totals would
        // describe different sets.
        if (is_coinbase && kernel::IsDuplicateCoinbaseOverwritten(hash, height)) continue;
        for (uint32_t j = 0; j < tx.vout.size(); ++j) {
            if (!tx.vout[j].scriptPubKey.IsUnspendable()) events.push_back({&tx, j, is_coinbase, nullptr});
        }
        if (i == 0) continue;
        const CTxUndo& tx_undo{Assert(undo)->vtxundo[i - 1]};
        for (uint32_t j = 0; j < tx_undo.vprevout.size(); ++j) events.push_back({&tx, j, false, &tx_undo.vprevout[j]});
    }
    // Each call builds its own product and just reads the shared events, so shares can run at the
    // same time without a lock. An empty range gives the neutral product.
    const auto fold{[&events, height](size_t begin, size_t end) {
        MuHash3072 part;
        for (size_t k = begin; k < end; ++k) {
            const CoinEvent& event{events[k]};
            if (event.spent) {
                kernel::RemoveCoinFromMuHash(part, event.tx->vin[event.n].prevout, *event.spent);
            } else {
                kernel::AddCoinToMuHash(part, COutPoint{event.tx->GetHash(), event.n}, Coin{event.tx->vout[event.n], height, event.coinbase});
            }
        }
        return part;
    }};

    // The products commute, so each share is folded apart and the shares are multiplied once.
    const size_t shares{std::clamp<size_t>(events.size() / MIN_COINS_PER_SHARE, 1, static_cast<size_t>(m_product_workers) + 1)};
    // Neighbouring shares meet exactly, so no event is lost or counted twice: 200 events in 3
    // shares start at 0, 66 and 133, and the last ends at 200.
    const auto share_begin{[&](size_t share) { return events.size() * share / shares; }};
    std::vector<std::future<MuHash3072>> pending;
    std::vector<MuHash3072> inline_parts;
    for (size_t share = 1; share < shares; ++share) {
        // The bounds are computed now and copied into the task, but fold and the events stay on
        // this stack frame, so the results must be collected before the function returns.
        auto submitted{m_product_pool.Submit([&fold, begin = share_begin(share), end = share_begin(share + 1)] { return fold(begin, end); })};
        if (submitted) {
            pending.push_back(std::move(*submitted));
        } else {
            // A share the pool refuses is folded on this thread, so the product is complete either
            // way.
            inline_parts.push_back(fold(share_begin(share), share_begin(share + 1)));
        }
    }
    MuHash3072 products{fold(0, share_begin(1))};
    for (std::future<MuHash3072>& part : pending) products *= part.get();
    for (const MuHash3072& part : inline_parts) products *= part;
    return products;
}

// Leaves muhash unset; CustomAppend fills it in from the set hash. A new total must be added here
// and in SetRunningValues alike, or it would be lost on restart and after a reorganisation.
DBVal CoinStatsIndex::RunningValues() const
{
    DBVal value;
    value.output_count = m_output_count;
    value.bogo_size = m_bogo_size;
    value.total_amount = m_total_amount;
    value.total_subsidy = m_total_subsidy;
    value.prevout_spent_total = m_prevout_spent_total;
    value.new_outputs_ex_coinbase_total = m_new_outputs_ex_coinbase_total;
    value.coinbase_total = m_coinbase_total;
    value.unspendable_genesis = m_unspendable_genesis;
    value.unspendable_duplicate_coinbase = m_unspendable_duplicate_coinbase;
    value.unspendable_scripts = m_unspendable_scripts;
    value.unspendable_unclaimed_rewards = m_unspendable_unclaimed_rewards;
    return value;
}

// Does not touch m_set_hash. Callers first check that the hash state matches value.muhash, so the
// two stay in step.
void CoinStatsIndex::SetRunningValues(const DBVal& value)
{
    m_output_count = value.output_count;
    m_bogo_size = value.bogo_size;
    m_total_amount = value.total_amount;
    m_total_subsidy = value.total_subsidy;
    m_prevout_spent_total = value.prevout_spent_total;
    m_new_outputs_ex_coinbase_total = value.new_outputs_ex_coinbase_total;
    m_coinbase_total = value.coinbase_total;
    m_unspendable_genesis = value.unspendable_genesis;
    m_unspendable_duplicate_coinbase = value.unspendable_duplicate_coinbase;
    m_unspendable_scripts = value.unspendable_scripts;
    m_unspendable_unclaimed_rewards = value.unspendable_unclaimed_rewards;
}

bool CoinStatsIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    // A failed read with the key present means an undecodable state. A failed read without the key
    // is a fresh index, which starts from the empty set.
    if (!m_db->Read(DB_MUHASH_STATE, m_set_hash) && m_db->Exists(DB_MUHASH_STATE)) {
        LogError("Cannot read current %s state; index may be corrupted", GetName());
        return false;
    }
    if (!block) return true;

    DBVal entry;
    if (!ReadStatsEntry(*m_db, *block, entry)) {
        LogError("Cannot read current %s state; index may be corrupted", GetName());
        return false;
    }
    uint256 out;
    m_set_hash.Finalize(out);
    // Snapshots are written with each block but the hash state just on commit, so the two can
    // stand at different blocks. Resuming from a mismatched pair would make all later hashes
    // wrong.
    if (entry.muhash != out) {
        LogError("Cannot read current %s state; index may be corrupted", GetName());
        return false;
    }
    SetRunningValues(entry);
    m_last_block_hash = block->hash;
    return true;
}

// The checks come before the first change to a total, so a block refused with false leaves the
// running state as it was.
bool CoinStatsIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    const CAmount subsidy{GetBlockSubsidy(block.height, Assert(Assert(m_chain->context())->chainman)->GetConsensus())};

    if (block.height > 0) {
        const uint256& prev_hash{*Assert(block.prev_hash)};
        // The totals and the set hash stand at m_last_block_hash; adding a block with another
        // parent would mix two chains.
        if (prev_hash != m_last_block_hash) {
            LogError("previous block header belongs to unexpected block %s; expected %s", m_last_block_hash.ToString(), prev_hash.ToString());
            return false;
        }
        const CBlock& data{*Assert(block.data)};
        if (data.vtx.size() > 1) Assert(block.undo_data);
        if (!UndoFitsBlock(data, block.undo_data)) {
            LogError("undo data of block %s does not match its transactions", block.hash.ToString());
            return false;
        }
    }

    m_total_subsidy += subsidy;
    if (block.height == 0) {
        // The genesis outputs never enter the coin set, so its whole subsidy is booked as
        // unspendable and its transactions are not walked.
        m_unspendable_genesis += subsidy;
    } else {
        const CBlock& data{*block.data};
        m_set_hash *= BlockProducts(data, block.undo_data, block.height, block.hash);
        for (size_t i = 0; i < data.vtx.size(); ++i) {
            const CTransaction& tx{*data.vtx[i]};
            const bool is_coinbase{tx.IsCoinBase()};
            if (is_coinbase && kernel::IsDuplicateCoinbaseOverwritten(block.hash, block.height)) {
                m_unspendable_duplicate_coinbase += subsidy;
                continue;
            }
            for (uint32_t j = 0; j < tx.vout.size(); ++j) {
                const CTxOut& out{tx.vout[j]};
                if (out.scriptPubKey.IsUnspendable()) {
                    m_unspendable_scripts += out.nValue;
                    continue;
                }
                if (is_coinbase) {
                    m_coinbase_total += out.nValue;
                } else {
                    m_new_outputs_ex_coinbase_total += out.nValue;
                }
                ++m_output_count;
                m_total_amount += out.nValue;
                m_bogo_size += kernel::GetBogoSize(out.scriptPubKey);
            }
            if (i == 0) continue;
            const CTxUndo& tx_undo{block.undo_data->vtxundo[i - 1]};
            for (size_t j = 0; j < tx_undo.vprevout.size(); ++j) {
                const Coin& coin{tx_undo.vprevout[j]};
                // A transaction spending a coin of 10 into outputs of 7 and 2 adds 10 to the spent
                // total and 9 to the new outputs, raises the output count by one and lowers the
                // total amount by 1. That 1 is the fee, which the coinbase claims or which shows
                // up below as unclaimed.
                m_prevout_spent_total += coin.out.nValue;
                --m_output_count;
                m_total_amount -= coin.out.nValue;
                m_bogo_size -= kernel::GetBogoSize(coin.out.scriptPubKey);
            }
        }
    }

    // Every term is cumulative, so the difference is this block's subsidy and fees left unclaimed.
    const arith_uint256 unspendables{static_cast<uint64_t>(m_unspendable_genesis + m_unspendable_duplicate_coinbase + m_unspendable_scripts +
                                                           m_unspendable_unclaimed_rewards)};
    const arith_uint256 in{m_prevout_spent_total + arith_uint256(static_cast<uint64_t>(m_total_subsidy))};
    const arith_uint256 out{m_new_outputs_ex_coinbase_total + m_coinbase_total + unspendables};
    // Suppose the subsidy is 50 and block 1 holds just a coinbase paying 49. Then in is 100, out
    // is 49 plus the 50 of genesis, and 1 is unclaimed. Adding that 1 to the running total makes
    // the next block start from a difference of zero.
    const arith_uint256 unclaimed_rewards{in - out};
    // The subtraction is unsigned and wraps, so an out larger than in yields a huge number and is
    // caught here as well, before the narrowing cast.
    if (!(unclaimed_rewards <= arith_uint256(static_cast<uint64_t>(std::numeric_limits<CAmount>::max())))) {
        FailAssertion(std::source_location::current(), "unclaimed_rewards <= arith_uint256(std::numeric_limits<CAmount>::max())");
    }
    m_unspendable_unclaimed_rewards += static_cast<CAmount>(unclaimed_rewards.Low64());

    // Taken after the unclaimed rewards are added, so the snapshot includes this block's share.
    DBVal value{RunningValues()};
    m_set_hash.Finalize(value.muhash);
    m_last_block_hash = block.hash;

    CDBBatch batch{*m_db};
    batch.Write(DBHeightKey{block.height}, std::make_pair(block.hash, value));
    m_db->WriteBatch(batch);
    return true;
}

bool CoinStatsIndex::CustomCommit(CDBBatch& batch)
{
    // Stores the full state rather than the 256-bit digest, because coins cannot be added to or
    // removed from a digest. It goes into the caller's batch and so lands together with whatever
    // else that batch holds.
    batch.Write(DB_MUHASH_STATE, m_set_hash);
    return true;
}

bool CoinStatsIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    CDBBatch batch{*m_db};
    std::unique_ptr<CDBIterator> db_it{m_db->NewIterator()};
    // The snapshot must be copied to its hash key before a competing block is appended at this
    // height and overwrites the height key. ReadStatsEntry can then still answer for the removed
    // block.
    if (!index_util::CopyHeightIndexToHashIndex<DBVal>(*db_it, batch, GetName(), block.height)) return false;
    m_db->WriteBatch(batch);
    return RevertBlock(block);
}

// Undoes just the set hash coin by coin; the totals are taken from the parent's snapshot. The
// snapshot and the undo data are checked before m_set_hash is first changed.
bool CoinStatsIndex::RevertBlock(const interfaces::BlockInfo& block)
{
    std::pair<uint256, DBVal> read_out;
    if (!m_db->Read(DBHeightKey{block.height - 1}, read_out)) return false;
    const uint256& prev_hash{*Assert(block.prev_hash)};
    // The height below may hold a block of another branch. The parent's snapshot is then read by
    // hash, replacing the wrong one in read_out.second.
    if (read_out.first != prev_hash) {
        LogWarning("previous block header belongs to unexpected block %s; expected %s", read_out.first.ToString(), prev_hash.ToString());
        if (!m_db->Read(DBHashKey{prev_hash}, read_out.second)) {
            LogError("previous block header not found; expected %s", prev_hash.ToString());
            return false;
        }
    }

    const CBlock& data{*Assert(block.data)};
    Assert(block.undo_data);
    if (!UndoFitsBlock(data, block.undo_data)) {
        LogError("undo data of block %s does not match its transactions", block.hash.ToString());
        return false;
    }
    for (size_t i = 0; i < data.vtx.size(); ++i) {
        const CTransaction& tx{*data.vtx[i]};
        const bool is_coinbase{tx.IsCoinBase()};
        if (is_coinbase && kernel::IsDuplicateCoinbaseOverwritten(block.hash, block.height)) continue;
        for (uint32_t j = 0; j < tx.vout.size(); ++j) {
            const CTxOut& out{tx.vout[j]};
            if (out.scriptPubKey.IsUnspendable()) continue;
            kernel::RemoveCoinFromMuHash(m_set_hash, COutPoint{tx.GetHash(), j}, Coin{out, block.height, is_coinbase});
        }
        if (i == 0) continue;
        const CTxUndo& tx_undo{block.undo_data->vtxundo[i - 1]};
        // The input names the outpoint and the undo record holds the coin, and together they
        // restore what the block spent. Removals and additions commute, so the walk need not run
        // backwards even when a coin was created and spent within the block.
        for (size_t j = 0; j < tx_undo.vprevout.size(); ++j) kernel::AddCoinToMuHash(m_set_hash, tx.vin[j].prevout, tx_undo.vprevout[j]);
    }

    uint256 out;
    m_set_hash.Finalize(out);
    // The rewound hash must equal the one stored when the parent was appended. This has to hold
    // before the parent's totals are adopted.
    if (read_out.second.muhash != out) FailAssertion(std::source_location::current(), "read_out.second.muhash == out");

    SetRunningValues(read_out.second);
    m_last_block_hash = prev_hash;
    return true;
}

// Works for blocks on the active chain and for removed ones whose snapshot was kept, and returns
// nothing for a block without an entry. The set's MuHash is handed out in hash_serialized.
std::optional<kernel::CCoinsStats> CoinStatsIndex::FindStats(const CBlockIndex& block_index) const
{
    kernel::CCoinsStats stats{block_index.nHeight, block_index.GetBlockHash()};
    stats.index_used = true;
    DBVal entry;
    if (!ReadStatsEntry(*m_db, interfaces::BlockRef{block_index.GetBlockHash(), block_index.nHeight}, entry)) return std::nullopt;
    stats.hash_serialized = entry.muhash;
    stats.transaction_outputs = entry.output_count;
    stats.bogo_size = entry.bogo_size;
    stats.total_amount = entry.total_amount;
    stats.total_subsidy = entry.total_subsidy;
    stats.prevout_spent_amount = entry.prevout_spent_total;
    stats.new_outputs_ex_coinbase_amount = entry.new_outputs_ex_coinbase_total;
    stats.coinbase_amount = entry.coinbase_total;
    stats.unspendable_genesis_block = entry.unspendable_genesis;
    stats.unspendable_duplicate_coinbase = entry.unspendable_duplicate_coinbase;
    stats.unspendable_scripts = entry.unspendable_scripts;
    stats.unspendable_unclaimed_rewards = entry.unspendable_unclaimed_rewards;
    return stats;
}
