// How a wallet follows the node: the chain notifications, which transactions they store and in
// which state, the pool-conflict bookkeeping, the last processed block and when it is written;
// and how the wallet commits its own transactions and hands them to the node.
#include <wallet/wallet.h>
#include <wallet/spend.h>

#include <chain.h>
#include <coins.h>
#include <consensus/tx_verify.h>
#include <interfaces/chain.h>
#include <primitives/block.h>
#include <script/script.h>
#include <script/scriptnum.h>
#include <script/transaction_checker.h>
#include <util/check.h>
#include <util/result.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wallet {

namespace {

/** Blocks this far before the wallet's birth cannot hold its transactions (block times may lag). */
constexpr int64_t BIRTH_TIME_MARGIN{14400};
/** Unforced resubmission leaves alone what arrived less than this before the last tip change. */
constexpr int64_t RESUBMIT_MIN_AGE{300};
/** A catching-up wallet's commit waits for a later block's at most for this many blocks and this long:
 *  what a kill loses, a rescan from the stored best block finds again within that much. */
constexpr int MAX_COMMIT_WAITING_BLOCKS{1000};
constexpr std::chrono::seconds MAX_COMMIT_WAIT{5};

const char* BroadcastText(node::TxBroadcast mode)
{
    switch (mode) {
    case node::TxBroadcast::MEMPOOL_AND_RELAY: return "to mempool and for broadcast to peers";
    case node::TxBroadcast::MEMPOOL_ONLY: return "to mempool without broadcast";
    case node::TxBroadcast::PRIVATE_BROADCAST: return "for private broadcast without adding to the mempool";
    }
    return "";
}

/** Runs one chain event under cs_wallet. A failure must not leave the event thread, where it ends
 *  the process; and the best block must stay behind it, or a restart never rescans what was lost. */
template <typename Handle>
void HandleChainEvent(CWallet& wallet, const char* operation, Handle&& handle)
{
    std::lock_guard lock{wallet.cs_wallet};
    try {
        handle();
    } catch (const std::exception& e) {
        LogError("[%s] %s: %s", wallet.DisplayName(), operation, e.what());
        wallet.m_chain_sync_failed = true;
    }
}

/** A copy, so nothing a walk does to the spends index can break the iteration. */
std::vector<Txid> SpendersOf(const CWallet& wallet, const COutPoint& outpoint)
{
    std::vector<Txid> spenders;
    const auto range{wallet.mapTxSpends.equal_range(outpoint)};
    for (auto spend{range.first}; spend != range.second; ++spend) spenders.push_back(spend->second);
    return spenders;
}

void RemovedFromMempool(CWallet& wallet, const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    AssertLockHeld(wallet.cs_wallet);
    const Txid& hash{tx->GetHash()};
    // A confirmed record's state is its block's: the pool's word, of a later moment than the event,
    // cannot change it, and asking would wait for the pool's lock, which a block's connection holds.
    if (const auto it{wallet.mapWallet.find(hash)}; it != wallet.mapWallet.end() && !it->second.isConfirmed()) wallet.RefreshMempoolStatus(it->second);
    // Block conflicts themselves are marked when the block's transactions are synchronised.
    if (reason == MemPoolRemovalReason::CONFLICT) wallet.SyncWalletTransaction(tx, TxStateInactive{}, /*update_tx=*/true, /*rescanning_old_block=*/false);
    // Mined, it still holds its coins; otherwise they are free for the pool again.
    if (reason != MemPoolRemovalReason::BLOCK) wallet.ReleaseAwaitingSpenders(*tx, /*inputs_freed=*/true);
    for (const CTxIn& txin : tx->vin) {
        for (const Txid& spender : SpendersOf(wallet, txin.prevout)) {
            wallet.UpdateTxStateRecursively(nullptr, spender, [&](CWalletTx& wtx) {
                return wtx.mempool_conflicts.erase(hash) > 0 ? TxUpdate::CHANGED : TxUpdate::UNCHANGED;
            });
        }
    }
    if (tx->version != 3) return;
    for (const CTxIn& txin : tx->vin) {
        const auto parent{wallet.mapWallet.find(txin.prevout.hash)};
        if (parent == wallet.mapWallet.end() || parent->second.truc_child_in_mempool != hash) continue;
        parent->second.truc_child_in_mempool.reset();
        wallet.UpdateTrucSiblingConflicts(parent->second, hash, /*add_conflict=*/false);
    }
}

/**
 * Whether synchronising a block's transaction and its pool removal would change nothing. Every
 * record's inputs are in the spends index, so a transaction none of whose inputs is there is no
 * record and conflicts with none; it matters only when it pays or spends the wallet, or is a
 * version-3 child that a parent may name. Most of a block ends here, at the cost of the
 * ownership checks and the spent-outpoint bits.
 */
bool LeavesWalletUnchanged(const CWallet& wallet, const CTransaction& tx)
{
    AssertLockHeld(wallet.cs_wallet);
    if (tx.version == 3) return false;
    // A coinbase spends nothing: it matters only as a record or a payment.
    if (tx.IsCoinBase()) return !wallet.mapWallet.contains(tx.GetHash()) && !wallet.IsMine(tx);
    for (const CTxIn& txin : tx.vin) {
        if (wallet.MaybeSpentByRecord(txin.prevout) && wallet.mapTxSpends.contains(txin.prevout)) return false;
    }
    if (wallet.IsMine(tx)) return false;
    // The lock is held: no second taking of it for each transaction of each block.
    return std::ranges::none_of(tx.vin, [&](const CTxIn& txin) { return wallet.m_owned_outputs.contains(txin.prevout); });
}

/**
 * The block being connected on this thread: its key managers write their own records (descriptor,
 * last stored block) once at the block's end rather than with each transaction. The descriptor goes
 * with every block's records, since another writer may commit what waits at any block's end; the
 * stored block, which a load derives again when it is missing, only with the commit that ends a batch.
 */
struct BlockManagerWrites {
    const CWallet& wallet;
    WalletBatch& batch;
    std::set<ScriptPubKeyMan*> managers;
};
thread_local BlockManagerWrites* t_block_writes{nullptr};

/** The block this thread is connecting to a wallet, with the times its records' smart times need. */
struct ConnectingBlock {
    const CWallet& wallet;
    const uint256& hash;
    int64_t time;
    int64_t max_time;
};
thread_local const ConnectingBlock* t_connecting_block{nullptr};

size_t SpentOutpointBit(const COutPoint& outpoint)
{
    // Txids are hashes: their first bytes spread evenly. Ground txids only cost a lookup more.
    uint64_t word;
    std::memcpy(&word, outpoint.hash.begin(), sizeof(word));
    return static_cast<size_t>((word + outpoint.n) % CWallet::SPENT_OUTPOINT_BITS);
}

bool ConfirmedIn(const CWallet& wallet, const Txid& txid, const uint256& block_hash)
{
    AssertLockHeld(wallet.cs_wallet);
    const auto it{wallet.mapWallet.find(txid)};
    if (it == wallet.mapWallet.end()) return false;
    const auto* confirmed{it->second.state<TxStateConfirmed>()};
    return confirmed && confirmed->confirmed_block_hash == block_hash;
}

/**
 * Whether a block the wallet's tip is not leaves records behind unless its disconnection is heard:
 * only when the block is on neither the wallet's own chain (whose disconnections reach the wallet
 * in turn) nor the active one (it is back, and a catch-up scan read it there).
 */
/** Whether the block is the wallet's last processed block or one below it. */
bool OnWalletsChain(CWallet& wallet, const interfaces::BlockInfo& block)
{
    AssertLockHeld(wallet.cs_wallet);
    uint256 ancestor;
    return wallet.chain().findAncestorByHeight(wallet.m_last_block_processed, block.height, interfaces::FoundBlock{}.hash(ancestor)) &&
           ancestor == block.hash;
}

bool LeftBehindByWallet(CWallet& wallet, const interfaces::BlockInfo& block)
{
    AssertLockHeld(wallet.cs_wallet);
    if (wallet.m_last_block_processed.IsNull() || OnWalletsChain(wallet, block)) return false;
    bool active{false};
    return wallet.chain().findBlock(block.hash, interfaces::FoundBlock{}.inActiveChain(active)) && !active;
}

} // namespace

std::optional<std::pair<int64_t, int64_t>> CWallet::ConnectingBlockTimes(const uint256& block_hash) const
{
    if (!t_connecting_block || &t_connecting_block->wallet != this || t_connecting_block->hash != block_hash) return std::nullopt;
    return std::pair{t_connecting_block->time, t_connecting_block->max_time};
}

void CWallet::NoteSpentOutpoint(const COutPoint& outpoint)
{
    AssertLockHeld(cs_wallet);
    m_spent_outpoint_bits.set(SpentOutpointBit(outpoint));
    m_any_spent_outpoint = true;
}

bool CWallet::MaybeSpentByRecord(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    return m_any_spent_outpoint && m_spent_outpoint_bits.test(SpentOutpointBit(outpoint));
}

bool CWallet::SyncWalletTransaction(const CTransactionRef& tx, const SyncTxState& state, bool update_tx, bool rescanning_old_block,
                                    WalletBatch* shared)
{
    AssertLockHeld(cs_wallet);
    if (!AddToWalletIfRelevant(tx, state, update_tx, rescanning_old_block, shared)) return false;
    MarkInputTxsDirty(*tx);
    return true;
}

bool CWallet::AddToWalletIfRelevant(const CTransactionRef& tx, const SyncTxState& state, bool update_tx, bool rescanning_old_block,
                                    WalletBatch* shared)
{
    AssertLockHeld(cs_wallet);
    const Txid& hash{tx->GetHash()};
    // A confirmed spend of an outpoint a record also spends dooms that record, whoever the spend pays.
    if (const auto* confirmed{std::get_if<TxStateConfirmed>(&state)}) {
        for (const CTxIn& txin : tx->vin) {
            for (const Txid& spender : SpendersOf(*this, txin.prevout)) {
                if (spender == hash) continue;
                WalletLogPrintf("Transaction %s (in block %s) conflicts with wallet transaction %s (both spend %s:%i)\n", hash.ToString(),
                                confirmed->confirmed_block_hash.ToString(), spender.ToString(), txin.prevout.hash.ToString(), txin.prevout.n);
                MarkConflicted(confirmed->confirmed_block_hash, confirmed->confirmed_block_height, spender, shared);
            }
        }
    }

    const bool known{mapWallet.contains(hash)};
    if (known && !update_tx) return false;
    if (!known && !IsMine(*tx) && !SpendsOwnOutputs(*tx)) return false;

    // What one transaction causes (the pools' top-ups, the new address-book entries, the record) is
    // one database transaction: one sync rather than one per fresh address, and a crash keeps all
    // of it or none. Memory keeps its changes either way; the next scan writes them again.
    const std::runtime_error write_failed{"DB error adding transaction to wallet, write failed"};
    std::optional<WalletBatch> own;
    if (!shared && !own.emplace(Database()).TxnBegin()) throw write_failed;
    WalletBatch& batch{shared ? *shared : *own};
    bool written{true};
    BlockManagerWrites* block_writes{t_block_writes && &t_block_writes->wallet == this && &t_block_writes->batch == shared ? t_block_writes : nullptr};
    try {
        std::set<ScriptPubKeyMan*> managers;
        // Receiving addresses seen paid for the first time get an entry; change stays out of the book.
        for (const CTxOut& txout : tx->vout) {
            for (ScriptPubKeyMan* spk_man : ScriptPubKeyMansForScript(txout.scriptPubKey)) {
                (block_writes ? block_writes->managers : managers).insert(spk_man);
                for (const UsedDestination& used : spk_man->MarkUnusedAddressesDeferred(batch, txout.scriptPubKey)) {
                    const std::optional<bool> internal{used.internal ? used.internal : IsInternalScriptPubKeyMan(spk_man)};
                    if (!internal || *internal) continue;
                    if (LookupAddressBookEntry(used.dest)) continue;
                    if (!StoreAddressBookEntryWithDB(batch, used.dest, "", AddressPurpose::Receive)) written = false;
                }
                // Positions the pool lacks may be paid from here on: the unlock reads these blocks again.
                if (spk_man->TakeFailedTopUp() && IsEncryptedAndLocked()) HoldBestBlockForLockedTopUp(state, batch);
            }
        }
        for (ScriptPubKeyMan* spk_man : managers) {
            if (!spk_man->WriteDeferredRecords(batch, /*stored_keys=*/true)) written = false;
        }
        // Memory takes the record even when a write failed, so the wallet goes on following the chain.
        if (!AddToWalletWithDB(batch, MakeTransactionRef(*tx), ToTxState(state), nullptr, rescanning_old_block)) written = false;
        if (!written || (own && !batch.TxnCommit())) throw write_failed;
    } catch (...) {
        if (own && batch.HasActiveTxn()) batch.TxnAbort();
        throw;
    }
    return true;
}

void CWallet::RefreshMempoolStatus(CWalletTx& wtx)
{
    AssertLockHeld(cs_wallet);
    if (chain().inMempool(wtx.GetHash())) {
        if (!wtx.InMempool()) wtx.m_state = TxStateInMempool{};
    } else if (wtx.InMempool()) {
        wtx.m_state = TxStateInactive{};
    }
}

void CWallet::transactionAddedToMempool(const CTransactionRef& tx)
{
    HandleChainEvent(*this, "transactionAddedToMempool", [&] {
        const Txid& hash{tx->GetHash()};
        ReleaseAwaitingSpenders(*tx, /*inputs_freed=*/false);
        SyncWalletTransaction(tx, TxStateInMempool{}, /*update_tx=*/true, /*rescanning_old_block=*/false);
        if (const auto it{mapWallet.find(hash)}; it != mapWallet.end()) RefreshMempoolStatus(it->second);
        for (const CTxIn& txin : tx->vin) {
            for (const Txid& spender : SpendersOf(*this, txin.prevout)) {
                if (spender == hash) continue;
                UpdateTxStateRecursively(nullptr, spender, [&](CWalletTx& wtx) {
                    return wtx.mempool_conflicts.insert(hash).second ? TxUpdate::CHANGED : TxUpdate::UNCHANGED;
                });
            }
        }
        if (tx->version != 3) return;
        for (const CTxIn& txin : tx->vin) {
            const auto parent{mapWallet.find(txin.prevout.hash)};
            if (parent == mapWallet.end() || !parent->second.isUnconfirmed()) continue;
            parent->second.truc_child_in_mempool = hash;
            UpdateTrucSiblingConflicts(parent->second, hash, /*add_conflict=*/true);
        }
    });
}

void CWallet::transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    HandleChainEvent(*this, "transactionRemovedFromMempool", [&] { RemovedFromMempool(*this, tx, reason); });
}

void CWallet::blockConnected(const kernel::ChainstateRole& role, const interfaces::BlockInfo& block)
{
    // A background chain state replays old blocks the active chain already delivered.
    if (role.historical) return;
    Assert(block.data);
    HandleChainEvent(*this, "blockConnected", [&] {
        // Queued before the wallet read the tip it attached at, the block may stand on blocks the
        // chain took off again before that read, which the wallet never saw: it would move past
        // them. The chain comes back to the wallet's tip before it goes on from there.
        if (!m_last_block_processed.IsNull() && block.prev_hash && *block.prev_hash != m_last_block_processed && !OnWalletsChain(*this, block)) {
            return;
        }
        m_last_block_processed_height = block.height;
        m_last_block_processed = block.hash;
        if (int64_t{block.chain_time_max} < m_birth_time.load() - BIRTH_TIME_MARGIN) return;
        const ConnectingBlock connecting{*this, block.hash, int64_t{block.data->nTime}, int64_t{block.chain_time_max}};
        t_connecting_block = &connecting;
        const struct EndConnecting {
            ~EndConnecting() { t_connecting_block = nullptr; }
        } end_connecting{};
        bool wallet_updated{false};
        // The block's records in one database transaction, begun at the first that may change: a
        // wallet catching up with many records a block would otherwise wait for a sync per record.
        std::optional<WalletBatch> batch;
        const std::runtime_error write_failed{"DB error adding transaction to wallet, write failed"};
        std::optional<BlockManagerWrites> block_writes;
        const struct EndBlockWrites {
            ~EndBlockWrites() { t_block_writes = nullptr; }
        } end_block_writes{};
        try {
            for (size_t index = 0; index < block.data->vtx.size(); ++index) {
                const CTransactionRef& tx{block.data->vtx[index]};
                ReleaseAwaitingSpenders(*tx, /*inputs_freed=*/false);
                if (LeavesWalletUnchanged(*this, *tx)) continue;
                if (!batch) {
                    if (!batch.emplace(Database()).TxnBegin()) throw write_failed;
                    t_block_writes = &block_writes.emplace(*this, *batch);
                }
                if (SyncWalletTransaction(tx, TxStateConfirmed{block.hash, block.height, static_cast<int>(index)}, /*update_tx=*/true, /*rescanning_old_block=*/false, &*batch)) {
                    wallet_updated = true;
                }
                RemovedFromMempool(*this, tx, MemPoolRemovalReason::BLOCK);
            }
            t_block_writes = nullptr;
            if (block_writes) {
                for (ScriptPubKeyMan* spk_man : block_writes->managers) {
                    if (!spk_man->WriteDeferredRecords(*batch, /*stored_keys=*/false)) throw write_failed;
                }
            }
            // The best block goes with the block's records: a kill keeps both or neither. A block
            // that changed nothing writes nothing; the node's next flush of its chain state (or the
            // unload) writes the best block, and a kill before it costs a scan from the one stored.
            if (wallet_updated) PersistBestBlock(&*batch);
            if ((batch || m_commit_waiting_blocks > 0) && !CommitChainWrites(batch ? &*batch : nullptr)) throw write_failed;
        } catch (...) {
            if (batch && batch->HasActiveTxn()) batch->TxnAbort();
            throw;
        }
    });
    JudgeUnplacedCoinbases();
    ResubmitAfterCatchingUp();
}

void CWallet::blockDisconnected(const interfaces::BlockInfo& block)
{
    // Checked before anything changes, so a bad event stops the process with the wallet untouched.
    Assert(block.data);
    Assert(block.prev_hash);
    HandleChainEvent(*this, "blockDisconnected", [&] {
        const int disconnect_height{block.height};
        // The chain takes off the wallet's own tip. Any other block's disconnection was queued
        // before the wallet read the tip it attached at: the wallet never processed that block as
        // its tip, so the event adds no record and moves no best block. It only takes back what a
        // catch-up scan read in that block before the block left, where nothing else would.
        const bool own_tip{block.hash == m_last_block_processed};
        if (!own_tip && !LeftBehindByWallet(*this, block)) return;
        // A failed write stops the best block's writes, not the following of the chain in memory:
        // left on this block, the wallet would take no later disconnection as its own tip's.
        const struct TakeTipOffOnFailure {
            CWallet& wallet;
            const interfaces::BlockInfo& block;
            const bool own_tip;
            const int exceptions{std::uncaught_exceptions()};
            ~TakeTipOffOnFailure()
            {
                if (!own_tip || std::uncaught_exceptions() <= exceptions) return;
                wallet.m_last_block_processed = *block.prev_hash;
                wallet.m_last_block_processed_height = block.height - 1;
            }
        } take_tip_off_on_failure{*this, block, own_tip};
        for (size_t index = 0; index < block.data->vtx.size(); ++index) {
            const CTransactionRef& tx{block.data->vtx[index]};
            if (own_tip || ConfirmedIn(*this, tx->GetHash(), block.hash)) {
                ReleaseAwaitingSpenders(*tx, /*inputs_freed=*/true);
                // A coinbase cannot come back without its block; the others may find no place in the pool.
                if (SyncWalletTransaction(tx, TxStateInactive{/*abandoned=*/index == 0}, /*update_tx=*/true, /*rescanning_old_block=*/false) && index > 0) {
                    m_resubmit_after_block = true;
                    m_left_a_block.insert(tx->GetHash());
                }
            }
            for (const CTxIn& txin : tx->vin) {
                for (const Txid& spender : SpendersOf(*this, txin.prevout)) {
                    const auto it{mapWallet.find(spender)};
                    Assert(it != mapWallet.end());
                    if (!it->second.isBlockConflicted()) continue;
                    UpdateTxStateRecursively(spender, [&](CWalletTx& wtx) {
                        const auto* conflicted{wtx.state<TxStateBlockConflicted>()};
                        if (!conflicted) return TxUpdate::UNCHANGED;
                        // Off the wallet's chain, only a conflict naming this very block is its own.
                        if (own_tip ? conflicted->conflicting_block_height < disconnect_height : conflicted->conflicting_block_hash != block.hash) {
                            return TxUpdate::UNCHANGED;
                        }
                        wtx.m_state = TxStateInactive{};
                        return TxUpdate::CHANGED;
                    });
                }
            }
        }
        if (!own_tip) return;
        m_last_block_processed = *block.prev_hash;
        m_last_block_processed_height = disconnect_height - 1;
        PersistBestBlock();
    });
    JudgeUnplacedCoinbases();
    ResubmitAfterCatchingUp();
}

namespace {

/** The height a coinbase names at the start of its input script, as every block past the first
 *  must; nothing for a script that names none. */
std::optional<int> HeightNamedByCoinbase(const CTransaction& coinbase)
{
    if (coinbase.vin.empty()) return std::nullopt;
    const CScript& script{coinbase.vin[0].scriptSig};
    CScript::const_iterator pc{script.begin()};
    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!script.GetOp(pc, opcode, data)) return std::nullopt;
    if (opcode == OP_0) return 0;
    if (opcode >= OP_1 && opcode <= OP_16) return static_cast<int>(opcode) - static_cast<int>(OP_1 - 1);
    if (opcode > OP_PUSHDATA4 || data.empty()) return std::nullopt;
    try {
        const int64_t height{CScriptNum{data, /*fRequireMinimal=*/false}.GetInt64()};
        if (height < 0 || height > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(height);
    } catch (const scriptnum_error&) {
        return std::nullopt;
    }
}

} // namespace

void CWallet::JudgeUnplacedCoinbases()
{
    if (!m_chain) return;
    std::lock_guard lock{cs_wallet};
    try {
        JudgeUnplacedCoinbasesLocked();
    } catch (const std::exception& e) {
        // On the event or scheduler thread, where it would end the process; the next pass tries again.
        LogError("[%s] %s: %s", DisplayName(), "JudgeUnplacedCoinbases", e.what());
    }
}

void CWallet::JudgeUnplacedCoinbasesLocked()
{
    AssertLockHeld(cs_wallet);
    if (m_unplaced_coinbases.empty() || !chain().readyToBroadcast()) return;
    const std::optional<int> tip_height{chain().activeHeight()};
    if (!tip_height) return;
    std::vector<Txid> lost;
    for (auto entry{m_unplaced_coinbases.begin()}; entry != m_unplaced_coinbases.end();) {
        const auto [txid, block_hash]{*entry};
        const auto it{mapWallet.find(txid)};
        if (it == mapWallet.end() || !it->second.isInactive() || it->second.isAbandoned()) {
            entry = m_unplaced_coinbases.erase(entry);
            continue;
        }
        ++entry;
        if (!block_hash.IsNull()) {
            int height{-1};
            bool active{false};
            // Ahead of the tip, or in the chain with its event still queued: not lost (yet). A block
            // the node has not heard of may be a block it has yet to sync up to; once the chain
            // holds another block at the height the coinbase names, it is on a branch left behind.
            const bool known{chain().findBlock(block_hash, interfaces::FoundBlock{}.height(height).inActiveChain(active))};
            if (!known) height = HeightNamedByCoinbase(*it->second.tx).value_or(-1);
            if (active || height > *tip_height) continue;
        }
        lost.push_back(txid);
    }
    if (lost.empty()) return;
    // One database transaction: a coinbase stored as given up is never judged again, so a stop in
    // the middle must not leave some of its spenders behind; and one sync for a miner's many.
    const std::runtime_error write_failed{"DB error abandoning the spenders of a coinbase, write failed"};
    WalletBatch batch{Database()};
    if (!batch.TxnBegin()) throw write_failed;
    try {
        for (const Txid& txid : lost) {
            WalletLogPrintf("Coinbase transaction %s is not in the active chain: abandoned with its spenders until its block connects\n", txid.ToString());
            // Erases the entry.
            AbandonSpendersOfStaleCoinbase(batch, mapWallet.at(txid));
        }
        if (!batch.TxnCommit()) throw write_failed;
    } catch (...) {
        if (batch.HasActiveTxn()) batch.TxnAbort();
        throw;
    }
    for (const Txid& txid : lost) NotifyTransactionChanged(txid, CT_UPDATED);
}

void CWallet::updatedBlockTip()
{
    m_best_block_time = GetTimeSeconds();
}

void CWallet::chainStateFlushed(const kernel::ChainstateRole& role, const CBlockLocator&)
{
    if (role.historical) return;
    HandleChainEvent(*this, "chainStateFlushed", [&] {
        if (m_last_block_processed.IsNull() || m_last_block_processed == m_best_block_stored) return;
        // Alone, the best block is a transaction too, so that its commit may wait like a block's records.
        const std::runtime_error write_failed{"DB error writing the best block, write failed"};
        WalletBatch batch{Database()};
        if (!batch.TxnBegin()) throw write_failed;
        try {
            PersistBestBlock(&batch);
            if (!CommitChainWrites(&batch)) throw write_failed;
        } catch (...) {
            if (batch.HasActiveTxn()) batch.TxnAbort();
            throw;
        }
    });
}

void CWallet::PersistBestBlock(WalletBatch* batch)
{
    AssertLockHeld(cs_wallet);
    if (m_chain_sync_failed || m_best_block_held || m_left_out_since || m_last_block_processed.IsNull()) return;
    if (m_last_block_processed == m_best_block_stored) return;
    CBlockLocator locator;
    if (!chain().findBlock(m_last_block_processed, interfaces::FoundBlock{}.locator(locator)) || locator.vHave.empty()) return;
    if (batch) {
        if (batch->WriteBestBlockRecords(locator)) m_best_block_stored = m_last_block_processed;
        return;
    }
    // Its two records in one commit; inside a transaction already open on the file, in that one.
    WalletBatch own{Database()};
    const bool own_txn{own.TxnBegin()};
    const bool written{own.WriteBestBlockRecords(locator)};
    if ((own_txn ? own.TxnCommit() : true) && written) m_best_block_stored = m_last_block_processed;
}

bool CWallet::CommitChainWrites(WalletBatch* batch)
{
    AssertLockHeld(cs_wallet);
    // More block events queued: a later block's commit takes this one's along, the best block
    // always with the records before it, so a kill loses only what a rescan from it finds again.
    const auto now{std::chrono::steady_clock::now()};
    const bool wait{chain().blockNotificationsPending() > 0 && m_commit_waiting_blocks < MAX_COMMIT_WAITING_BLOCKS &&
                    (m_commit_waiting_blocks == 0 || now - m_commit_waiting_since < MAX_COMMIT_WAIT)};
    if (!wait) {
        if (m_commit_waiting_blocks > 0) LogDebug(KXLog::WALLETDB, "[%s] One commit for the writes of %d blocks\n", DisplayName(), m_commit_waiting_blocks + (batch ? 1 : 0));
        m_commit_waiting_blocks = 0;
        // The stored blocks the batch's top-ups extended go with the commit that ends it.
        std::optional<WalletBatch> own;
        if (!batch) {
            if (!own.emplace(Database()).TxnBegin()) return Database().CommitWaiting();
            batch = &*own;
        }
        bool written{true};
        for (ScriptPubKeyMan* spk_man : AllScriptPubKeyMans()) written = spk_man->WriteDeferredRecords(*batch, /*stored_keys=*/true) && written;
        if (!written) {
            if (own) own->TxnAbort();
            return false;
        }
        return batch->TxnCommit();
    }
    if (m_commit_waiting_blocks++ == 0) m_commit_waiting_since = now;
    if (!batch) return true;
    Database().LetNextCommitWait();
    return batch->TxnCommit();
}

void CWallet::WaitForChainSync()
{
    uint256 last_block;
    {
        std::lock_guard lock{cs_wallet};
        last_block = m_last_block_processed;
    }
    chain().waitForNotificationsIfTipChanged(last_block);
}

namespace {

/**
 * Whether another pooled transaction spends a coin of tx, or a coin of one of the wallet's own
 * unconfirmed transactions that tx descends from and that the pool no longer holds (replaced or
 * conflicted there while the wallet's record still said pooled): then tx can never pass. The walk
 * stops at parents the pool holds, the wallet does not know or counts as confirmed.
 */
bool PoolHoldsRivalOf(CWallet& wallet, const CTransaction& tx)
{
    AssertLockHeld(wallet.cs_wallet);
    interfaces::Chain& chain{wallet.chain()};
    std::vector<const CTransaction*> to_walk{&tx};
    std::set<Txid> walked{tx.GetHash()};
    while (!to_walk.empty()) {
        const CTransaction& spender{*to_walk.back()};
        to_walk.pop_back();
        for (const CTxIn& txin : spender.vin) {
            const std::optional<Txid> pooled_spender{chain.mempoolSpender(txin.prevout)};
            if (pooled_spender && *pooled_spender != spender.GetHash()) return true;
            const CWalletTx* parent{wallet.GetWalletTx(txin.prevout.hash)};
            if (!parent || wallet.TxConfirmationDepth(*parent) != 0 || !walked.insert(parent->GetHash()).second) continue;
            if (!chain.inMempool(parent->GetHash())) to_walk.push_back(parent->tx.get());
        }
    }
    return false;
}

/** The pool's reason for a coin neither its own transactions nor the chain's unspent coins hold. */
bool IsMissingInputsRefusal(const std::string& reason)
{
    constexpr std::string_view MISSING_INPUTS{"bad-txns-inputs-missingorspent"};
    return reason == MISSING_INPUTS || (reason.starts_with(MISSING_INPUTS) && reason.substr(MISSING_INPUTS.size()).starts_with(", "));
}

/** Whether a block of the active chain that the wallet has yet to process holds txid: walked back
 *  from the wallet's last block to the active chain, then forward to the tip. */
bool MinedUnheard(const CWallet& wallet, const Txid& txid)
{
    AssertLockHeld(wallet.cs_wallet);
    interfaces::Chain& chain{wallet.chain()};
    const uint256 last{wallet.m_last_block_processed};
    uint256 hash;
    bool active{false};
    for (int height{wallet.m_last_block_processed_height}; !active; --height) {
        if (height < 0 || !chain.findAncestorByHeight(last, height, interfaces::FoundBlock{}.hash(hash).inActiveChain(active))) return false;
    }
    while (true) {
        uint256 next_hash;
        CBlock block;
        const interfaces::FoundBlock next{interfaces::FoundBlock{}.hash(next_hash).data(block)};
        if (!chain.findBlock(hash, interfaces::FoundBlock{}.nextBlock(next)) || !next.found) return false;
        for (const CTransactionRef& tx : block.vtx) {
            if (tx->GetHash() == txid) return true;
        }
        hash = next_hash;
    }
}

/** The pool's reason when the node's own standardness rules refuse tx itself: its outputs, size,
 *  scripts or the scripts it spends, which no block changes. */
bool IsOwnPolicyRefusal(const std::string& reason)
{
    static constexpr std::array<std::string_view, 12> POLICY_REASONS{
        "version", "tx-size", "tx-size-small", "scriptsig-size", "scriptsig-not-pushonly", "scriptpubkey",
        "datacarrier", "bare-multisig", "dust", "bad-txns-nonstandard-inputs", "bad-witness-nonstandard",
        "bad-txns-too-many-sigops"};
    const std::string_view head{std::string_view{reason}.substr(0, reason.find(", "))};
    return std::ranges::find(POLICY_REASONS, head) != POLICY_REASONS.end();
}

/** The pool's reason for a lock time no block on top of its tip satisfies. */
bool IsNonFinalRefusal(const std::string& reason)
{
    constexpr std::string_view NON_FINAL{"non-final"};
    return reason == NON_FINAL || (reason.starts_with(NON_FINAL) && reason.substr(NON_FINAL.size()).starts_with(", "));
}

constexpr const char* PARENT_MOVED{"a transaction the inputs depend on moved in or out of the mempool"};

/** Whether no block on top of height could hold tx for its lock time, a block height. */
bool LockedPastHeight(const CTransaction& tx, int height)
{
    if (tx.nLockTime >= LOCKTIME_THRESHOLD || int64_t{tx.nLockTime} <= int64_t{height}) return false;
    return std::ranges::any_of(tx.vin, [](const CTxIn& txin) { return txin.nSequence != CTxIn::SEQUENCE_FINAL; });
}

} // namespace

bool CWallet::SpendsCoinSpentInChain(const CTransaction& tx) const
{
    AssertLockHeld(cs_wallet);
    interfaces::Chain& node{chain()};
    std::vector<const CTransaction*> to_walk{&tx};
    std::set<Txid> walked{tx.GetHash()};
    while (!to_walk.empty()) {
        const CTransaction& spender{*to_walk.back()};
        to_walk.pop_back();
        std::map<COutPoint, Coin> coins;
        for (const CTxIn& txin : spender.vin) coins[txin.prevout];
        node.lookupCoins(coins);
        for (const CTxIn& txin : spender.vin) {
            if (!coins.at(txin.prevout).IsSpent()) continue;
            const CWalletTx* parent{GetWalletTx(txin.prevout.hash)};
            // Of a coin the wallet knows nothing about, the node may simply not have heard yet.
            if (!parent) continue;
            bool in_active_chain{false};
            if (const auto* confirmed{parent->state<TxStateConfirmed>()}) {
                (void)node.findBlock(confirmed->confirmed_block_hash, interfaces::FoundBlock{}.inActiveChain(in_active_chain));
            }
            // Or in a block the wallet has yet to hear of (its lock held meanwhile): the coin is
            // gone from a chain that holds its transaction, whoever paid the wallet that coin.
            if (in_active_chain || MinedUnheard(*this, parent->GetHash())) return true;
            // Neither in the pool nor among the chain's coins: it was mined (and the coin spent) or
            // lost its own inputs, which its inputs tell; or it was only dropped, which they tell too.
            if (walked.insert(parent->GetHash()).second) to_walk.push_back(parent->tx.get());
        }
    }
    return false;
}

util::Result<void> CWallet::CommitTransaction(CTransactionRef tx, mapValue_t map_value, std::vector<std::pair<std::string, std::string>> order_form,
                                              const std::set<Txid>& parents_outside_pool, bool* build_again)
{
    std::lock_guard lock{cs_wallet};
    std::string text{tx->ToString()};
    if (text.ends_with('\n')) text.pop_back();
    WalletLogPrintf("CommitTransaction:\n%s\n", text);

    // The check texts name the record as callers know it.
    CWalletTx* stored{AddToWallet(tx, TxStateInactive{}, [&](CWalletTx& wtx, bool new_tx) {
        // Given up and made again: the payment is this call's, with this call's notes.
        if (!new_tx && wtx.isAbandoned()) {
            wtx.mapValue.clear();
            wtx.vOrderForm.clear();
        }
        CHECK_NONFATAL(wtx.mapValue.empty());
        CHECK_NONFATAL(wtx.vOrderForm.empty());
        wtx.mapValue = std::move(map_value);
        wtx.vOrderForm = std::move(order_form);
        // Made again: offered as new, however the earlier one was given up.
        if (wtx.isAbandoned()) wtx.m_state = TxStateInactive{};
        return true;
    })};
    if (!stored) throw std::runtime_error{std::string{"CommitTransaction"} + ": Wallet db error, transaction commit failed"};

    // An input the caller chose from outside the wallet has no record to refresh.
    for (const CTxIn& txin : tx->vin) {
        const auto parent{mapWallet.find(txin.prevout.hash)};
        if (parent == mapWallet.end()) continue;
        parent->second.InvalidateCaches();
        NotifyTransactionChanged(txin.prevout.hash, CT_UPDATED);
    }

    if (!fBroadcastTransactions) return {};
    // Never offered to anyone: the record goes, so the payment built again leaves no trace of it.
    const auto withdraw{[&](const char* why) -> util::Result<void> {
        WalletLogPrintf("CommitTransaction(): %s; building again\n", why);
        std::vector<Txid> record{tx->GetHash()};
        if (!RemoveTxs(record)) (void)AbandonTransaction(*stored);
        *build_again = true;
        if (why != PARENT_MOVED) return util::Error{LockTimeLeftChainError()};
        return util::Error{UntranslatedText("A transaction the inputs depend on moved in or out of the mempool")};
    }};
    // A block's disconnection may put such a parent back in the pool at any moment until the node
    // takes tx: only the node can ask, under the lock of its acceptance.
    const std::set<Txid> none;
    const std::set<Txid>& unpaid_parents{build_again ? parents_outside_pool : none};
    std::string err_string;
    if (SubmitWalletTx(*stored, err_string, node::TxBroadcast::MEMPOOL_AND_RELAY, unpaid_parents)) return {};
    WalletLogPrintf("CommitTransaction(): Transaction cannot be broadcast immediately, %s\n", err_string);
    if (!unpaid_parents.empty() && err_string.starts_with(node::UNPAID_PARENT_REASON)) return withdraw(PARENT_MOVED);
    // A lock time or inputs the node has yet to see pass with later blocks; a coin that a pooled
    // transaction spends, or that the active chain holds spent, stays spent however often the
    // record is offered again (a block may have taken it a moment ago, before the wallet heard).
    if (err_string.empty()) return {};
    // A height the wallet's chain has reached, refused: the node took blocks off its chain (and
    // may have put them back since), so it is built again on the chain the node has now.
    if (build_again && IsNonFinalRefusal(err_string) && int64_t{tx->nLockTime} <= m_last_block_processed_height) {
        return withdraw("the block its lock time was taken from left the chain");
    }
    if (IsOwnPolicyRefusal(err_string) || PoolHoldsRivalOf(*this, *tx)) return util::Error{UntranslatedText(err_string)};
    if (!IsMissingInputsRefusal(err_string)) return {};
    // Unless its own block spent them: another copy of the wallet made the same transaction.
    if (SpendsCoinSpentInChain(*tx) && !MinedUnheard(*this, tx->GetHash())) return util::Error{UntranslatedText(err_string)};
    // A parent taken as confirmed left the chain, and is not back in the pool or came back since
    // the refusal (one look at both): offered again later, tx would not pay for it.
    if (!unpaid_parents.empty()) {
        std::map<COutPoint, Coin> coins;
        for (const CTxIn& txin : tx->vin) {
            if (unpaid_parents.contains(txin.prevout.hash)) coins[txin.prevout];
        }
        chain().lookupCoins(coins);
        if (std::ranges::any_of(coins, [](const auto& entry) { return entry.second.IsSpent() || entry.second.nHeight == MEMPOOL_HEIGHT; })) {
            return withdraw(PARENT_MOVED);
        }
    }
    return {};
}

void CWallet::ReleaseAwaitingSpenders(const CTransaction& tx, bool inputs_freed)
{
    AssertLockHeld(cs_wallet);
    if (m_awaiting_inputs.empty()) return;
    m_awaiting_inputs.erase(tx.GetHash());
    const auto release{[&](const COutPoint& outpoint) {
        const auto range{mapTxSpends.equal_range(outpoint)};
        for (auto spend{range.first}; spend != range.second; ++spend) {
            if (m_awaiting_inputs.erase(spend->second) > 0) m_resubmit_after_block = true;
        }
    }};
    for (uint32_t index{0}; index < tx.vout.size(); ++index) release(COutPoint{tx.GetHash(), index});
    if (!inputs_freed) return;
    for (const CTxIn& txin : tx.vin) release(txin.prevout);
}

bool CWallet::SubmitWalletTx(CWalletTx& wtx, std::string& err_string, node::TxBroadcast mode, const std::set<Txid>& unpaid_parents)
{
    AssertLockHeld(cs_wallet);
    if (!fBroadcastTransactions || wtx.isAbandoned() || wtx.IsCoinBase() || TxConfirmationDepth(wtx) != 0) return false;
    WalletLogPrintf("Submitting wtx %s %s\n", wtx.GetHash().ToString(), BroadcastText(mode));
    const bool accepted{chain().submitTransaction(wtx.tx, m_default_max_tx_fee, mode, err_string, unpaid_parents)};
    if (accepted) {
        // Its children further on in the same pass find their coins in the pool, before the pool's
        // own notice arrives.
        ReleaseAwaitingSpenders(*wtx.tx, /*inputs_freed=*/false);
    } else if (IsMissingInputsRefusal(err_string)) {
        // Offered again for every block, it would be refused again for every block until the one
        // that brings its coin: the cost would be records times blocks.
        if (m_awaiting_inputs.insert(wtx.GetHash()).second) {
            WalletLogPrintf("Transaction %s waits for its inputs: offered again once a block or the pool brings a coin it spends\n", wtx.GetHash().ToString());
        }
    } else {
        // A lock time above the tip is often only a node behind the wallet.
        m_resubmit_after_block = true;
    }
    // A private broadcast keeps it out of the pool, yet it is on its way like a pooled one.
    if (accepted && !wtx.InMempool()) wtx.m_state = TxStateInMempool{};
    return accepted;
}

void CWallet::ResubmitWalletTransactions(node::TxBroadcast mode, bool force)
{
    if (!fBroadcastTransactions) return;
    unsigned int submitted{0};
    {
        std::lock_guard lock{cs_wallet};
        // The order the wallet stored them in, so parents go before their children.
        const auto by_order{[](const CWalletTx* a, const CWalletTx* b) { return a->nOrderPos < b->nOrderPos; }};
        std::set<CWalletTx*, decltype(by_order)> to_submit{by_order};
        const int64_t newest_allowed{m_best_block_time.load() - RESUBMIT_MIN_AGE};
        const std::optional<int> tip_height{chain().activeHeight()};
        for (auto& [txid, wtx] : mapWallet) {
            if (!wtx.isUnconfirmed()) continue;
            if (!force && int64_t{wtx.nTimeReceived} > newest_allowed) continue;
            // Made at a height the node has yet to reach: it is behind the wallet, and refuses it.
            if (LockedPastHeight(*wtx.tx, tip_height.value_or(-1))) {
                m_resubmit_after_block = true;
                continue;
            }
            to_submit.insert(&wtx);
        }
        for (CWalletTx* wtx : to_submit) {
            // Asked here, not above: a parent accepted earlier in this pass releases it.
            if (m_awaiting_inputs.contains(wtx->GetHash())) continue;
            std::string err_string;
            if (SubmitWalletTx(*wtx, err_string, mode)) {
                ++submitted;
            } else if (IsOwnPolicyRefusal(err_string) && CachedIsFromMe(*wtx) && !m_left_a_block.contains(wtx->GetHash())) {
                // No block changes the node's own rules: given up as the commit gives it up, its
                // coins free, rather than offered and refused after every block. Another's payment,
                // or one a block held, is the network's to mine: it stays.
                WalletLogPrintf("Transaction %s refused by the node's own policy (%s): abandoned\n", wtx->GetHash().ToString(), err_string);
                (void)AbandonTransaction(*wtx, AbandonCause::REFUSED_AT_COMMIT);
            }
        }
    }
    if (submitted > 0) WalletLogPrintf("%s: resubmit %u unconfirmed transactions\n", "ResubmitWalletTransactions", submitted);
}

void CWallet::ResubmitAfterCatchingUp()
{
    if (!m_resubmit_after_block && !m_resubmit_when_ready) return;
    if (!fBroadcastTransactions || !m_chain || !chain().readyToBroadcast()) return;
    // With no minimum chain work a syncing node counts as caught up from its first block; offered
    // before its blocks reach its headers, the records would be refused, or pooled only to be mined
    // a moment later.
    if (chain().blocksBehindHeaders()) return;
    // Cleared first: what this pass has refused sets it again for the next block.
    const bool refused{m_resubmit_after_block.exchange(false)};
    const bool registered_early{m_resubmit_when_ready.exchange(false)};
    if (!refused && !registered_early) return;
    // Forced: a refused record is in no pool, however young it is.
    ResubmitWalletTransactions(node::TxBroadcast::MEMPOOL_AND_RELAY, /*force=*/true);
}

bool CWallet::MarkReplaced(const Txid& original_hash, const Txid& new_hash)
{
    std::lock_guard lock{cs_wallet};
    const auto mi{mapWallet.find(original_hash)};
    Assert(mi != mapWallet.end());
    CWalletTx& wtx{mi->second};
    Assert(!wtx.mapValue.contains("replaced_by_txid"));
    wtx.mapValue["replaced_by_txid"] = new_hash.ToString();
    Assert(m_chain);
    RefreshMempoolStatus(wtx);
    WalletBatch batch{Database()};
    bool success{true};
    if (!batch.WriteTxRecord(wtx)) {
        WalletLogPrintf("%s: Updating batch tx %s failed\n", "MarkReplaced", wtx.GetHash().ToString());
        success = false;
    }
    NotifyTransactionChanged(original_hash, CT_UPDATED);
    return success;
}

} // namespace wallet
