/*
 * Holds the wallet's in-memory state under cs_wallet and stores its changes through WalletBatch. A
 * transaction enters by AddToWallet or, while a file is read, by LoadWalletTxRecord; both put it
 * in mapWallet, link its inputs in mapTxSpends, refresh the spent marks of its parents and list
 * its own outputs in m_owned_outputs. State changes such as conflict, abandonment or a returning
 * coinbase then spread along mapTxSpends to the transactions that spend its outputs. Ownership is
 * answered by a bit filter in front of m_managers_by_script, which the script managers fill as
 * they top up. Several of these structures point at or into each other's entries, so additions and
 * removals follow a fixed order. cs_wallet is taken again by nested calls, so it has to be a
 * recursive mutex.
 */
#include <wallet/wallet.h>

#include <common/system.h>
#include <key_io.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/signature_data.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>
#include <zeltar-build-config.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

namespace wallet {

namespace {

/** Bits 36 and up: no flag lives there. */
constexpr uint64_t UNKNOWN_HIGH_FLAG_BITS{~uint64_t{0} << 36};

const char* BoolText(bool value) { return value ? "true" : "false"; }

} // namespace

// Inverts PurposeText by comparing the text with what it gives for each purpose, so the two
// directions can't drift apart. A purpose added to the enum has to be added to this list too, or
// its stored text comes back as nullopt.
std::optional<AddressPurpose> PurposeFromText(std::string_view text)
{
    for (const AddressPurpose purpose : {AddressPurpose::Receive, AddressPurpose::Send, AddressPurpose::Refund}) {
        if (text == PurposeText(purpose)) return purpose;
    }
    return std::nullopt;
}

// Takes ownership of the database, while the chain stays a plain pointer that may be null:
// IsShuttingDown() then answers false and chain() asserts.
CWallet::CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database)
    : m_next_rebroadcast{NextResendTime()},
      m_chain{chain},
      m_name{name},
      m_database{std::move(database)}
{
}

CWallet::~CWallet()
{
    // A listener left connected would be called on a wallet that is gone.
    Assert(NotifyUnload.empty());
}

std::string CWallet::DisplayName() const
{
    return m_name.empty() ? "default wallet" : m_name;
}

WalletDatabase& CWallet::Database() const
{
    Assert(static_cast<bool>(m_database));
    return *m_database;
}

// True when at least one bit of the mask is set. A mask of two flags therefore asks for either of
// them, not for both.
bool CWallet::IsWalletFlagSet(uint64_t mask) const
{
    return (m_wallet_flags.load() & mask) != 0;
}

void CWallet::WriteFlagWord(WalletBatch& batch, uint64_t word, const char* operation)
{
    // The word changes only once it is stored, so memory never answers with a flag the file lacks.
    if (!batch.WriteWalletFlagsRecord(word)) throw std::runtime_error{std::string{operation} + ": writing wallet flags failed"};
    m_wallet_flags.store(word);
}

// Gives a wallet its first flag word. The word must still be zero, because this call replaces it
// whole and would drop flags set before.
void CWallet::InitWalletFlags(uint64_t flags)
{
    std::lock_guard lock{cs_wallet};
    Assert((flags & UNKNOWN_HIGH_FLAG_BITS) == 0);
    Assert(m_wallet_flags.load() == 0);
    WalletBatch batch{Database()};
    WriteFlagWord(batch, flags, "InitWalletFlags");
}

// The lock spans the read of the old word and the store of the new one. Without it two callers
// setting different flags could both start from the same word, and the later store would lose the
// other's bit.
void CWallet::SetWalletFlagWithDB(WalletBatch& batch, uint64_t mask)
{
    std::lock_guard lock{cs_wallet};
    WriteFlagWord(batch, m_wallet_flags.load() | mask, "SetWalletFlagWithDB");
}

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t mask)
{
    std::lock_guard lock{cs_wallet};
    WriteFlagWord(batch, m_wallet_flags.load() & ~mask, "UnsetWalletFlagWithDB");
}

void CWallet::SetFlagAndSave(uint64_t mask)
{
    WalletBatch batch{Database()};
    SetWalletFlagWithDB(batch, mask);
}

void CWallet::UnsetFlagAndSave(uint64_t mask)
{
    WalletBatch batch{Database()};
    UnsetWalletFlagWithDB(batch, mask);
}

void CWallet::ClearBlankFlag(WalletBatch& batch)
{
    UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK);
}

// Takes a word read from the file into memory without writing it back. A word with a bit at 36 or
// above is refused and leaves the current flags as they were, whereas InitWalletFlags asserts on
// the same condition.
bool CWallet::LoadFlagWord(uint64_t flags)
{
    std::lock_guard lock{cs_wallet};
    if ((flags & UNKNOWN_HIGH_FLAG_BITS) != 0) return false;
    m_wallet_flags.store(flags);
    return true;
}

// The callback runs with cs_wallet held, so the key can't be replaced under it. The reference is
// to the wallet's own key material, which is empty while the wallet is locked: the callback has to
// cope with that and must not keep the reference.
bool CWallet::RunWithEncryptionKey(const std::function<bool(const CKeyingMaterial&)>& use_key) const
{
    std::lock_guard lock{cs_wallet};
    return use_key(m_master_key_material);
}

bool CWallet::HasEncryptedKeys() const
{
    std::lock_guard lock{cs_wallet};
    return std::ranges::any_of(m_spk_managers, [](const auto& entry) { return entry.second->HasEncryptedKeys(); });
}

bool CWallet::HasMasterKeys() const
{
    std::lock_guard lock{cs_wallet};
    return !m_master_keys.empty();
}

// A wallet without master keys is not encrypted and so never counts as locked, although its key
// material is empty as well.
bool CWallet::IsEncryptedAndLocked() const
{
    std::lock_guard lock{cs_wallet};
    return HasMasterKeys() && m_master_key_material.empty();
}

// Makes room ahead of an announced load of scripts. Counts up to SCRIPT_BATCH are ignored, so
// small top-ups don't each resize the table.
void CWallet::ExpectScripts(size_t count)
{
    std::lock_guard lock{cs_wallet};
    if (count > SCRIPT_BATCH) m_managers_by_script.reserve(m_managers_by_script.size() + count);
}

void CWallet::OnScriptsToppedUp(std::span<const CScript> scripts, ScriptPubKeyMan* manager)
{
    std::lock_guard lock{cs_wallet};
    // A loaded range comes in one batch; single top-ups must not each resize the table, nor each of
    // a wallet's ranges move every script the ranges before it brought: a table that grows doubles.
    const size_t needed{m_managers_by_script.size() + scripts.size()};
    // The product is the number of entries the table holds before it rehashes. For example, with
    // 1,000,000 scripts, room for 1,100,000 and a batch of 200,000, 1,200,000 are needed, and the
    // reservation asks for the larger of that and 2,000,000.
    if (scripts.size() > SCRIPT_BATCH && needed > m_managers_by_script.bucket_count() * m_managers_by_script.max_load_factor()) {
        m_managers_by_script.reserve(std::max(needed, 2 * m_managers_by_script.size()));
    }
    // The bits are set at the filter's present size. FitScriptFilter may then rebuild the filter
    // from the table alone, so it has to run after the scripts have been inserted there; run
    // earlier, a rebuild would lose the new ones.
    for (const CScript& script : scripts) NoteOwnScript(script);
    if (scripts.size() <= SCRIPT_BATCH) {
        for (const CScript& script : scripts) m_managers_by_script[script].push_back(manager);
        FitScriptFilter();
        return;
    }
    // A batch goes in in the order of the table's buckets. In the range's order each script would
    // meet its bucket and the entries there at random in a table of millions, a cache miss or two
    // apiece; in bucket order both are met in the order they lie in memory. One manager reports the
    // whole batch, so each entry keeps its managers in the order they reported.
    std::vector<std::pair<size_t, const CScript*>> order;
    order.reserve(scripts.size());
    // The bucket numbers hold only as long as the table doesn't rehash. The room made above covers
    // the whole batch, so the insertions below leave them valid.
    for (const CScript& script : scripts) order.emplace_back(m_managers_by_script.bucket(script), &script);
    std::ranges::sort(order, {}, &std::pair<size_t, const CScript*>::first);
    // The insertions a few places on are fetched while this one is made: their scripts (met out of
    // the range's order) and the first entries of their buckets, which the insertion compares.
    constexpr size_t AHEAD{8};
    for (size_t i = 0; i < order.size(); ++i) {
        // The script is fetched sixteen places ahead and its bucket's first entry eight ahead. By
        // the time the entry is compared, both it and the script have had time to arrive.
        if (i + 2 * AHEAD < order.size()) __builtin_prefetch(order[i + 2 * AHEAD].second);
        if (i + AHEAD < order.size()) {
            const size_t bucket{order[i + AHEAD].first};
            if (const auto first{m_managers_by_script.begin(bucket)}; first != m_managers_by_script.end(bucket)) __builtin_prefetch(&*first);
        }
        m_managers_by_script[*order[i].second].push_back(manager);
    }
    FitScriptFilter();
}

namespace {
/** The filter's words: at least 8 KiB, and 16 bits or more for each script. */
size_t ScriptFilterWords(size_t scripts)
{
    // Starts at 65536 bits, which is 1024 words, and doubles, so the result stays a power of two
    // as ScriptFilterBit's mask requires. For example, 4096 scripts need exactly 65536 bits and
    // stay at 1024 words, while 5000 need 80000 and get 131072 bits, or 2048 words.
    size_t bits{size_t{1} << 16};
    while (bits < 16 * scripts) bits *= 2;
    return bits / 64;
}

/** Standard scripts end in a hash or a key followed by at most two opcodes, bytes that spread
 *  evenly; the multiplication spreads the others. The word count is a power of two. */
size_t ScriptFilterBit(const CScript& script, size_t words)
{
    uint64_t value{script.size()};
    // Eight bytes are read from ten before the end, which leaves out the last two. In a
    // pay-to-pubkey-hash script of 25 bytes these are bytes 15 to 22, the end of the hash, without
    // the two closing opcodes.
    if (script.size() >= 10) {
        uint64_t tail;
        std::memcpy(&tail, script.data() + script.size() - 10, sizeof(tail));
        value ^= tail;
    } else {
        // Scripts under ten bytes are too short for that read, so their bytes are folded in one by
        // one.
        for (const unsigned char byte : script) value = value * 131 + byte;
    }
    // The low bits of a product depend only on the low bits of its factors, so the position is
    // taken from bit 20 upwards. The mask equals a remainder only because words * 64 is a power of
    // two.
    return static_cast<size_t>((value * 0x9e3779b97f4a7c15ULL) >> 20) & (words * 64 - 1);
}
} // namespace

bool CWallet::MaybeOwnScript(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    return ScriptBitSet(script);
}

// A clear bit proves that the script was never noted. A set bit may belong to another script that
// falls on the same position, so callers still look in the table. An empty filter means that no
// script has been noted yet.
bool CWallet::ScriptBitSet(const CScript& script) const
{
    if (m_script_bits.empty()) return false;
    const size_t bit{ScriptFilterBit(script, m_script_bits.size())};
    return (m_script_bits[bit / 64] >> (bit % 64)) & 1;
}

// Sets the script's bit at the filter's current size, creating the smallest filter first if there
// is none. Bits are not cleared one at a time, since several scripts may share one; they go only
// when FitScriptFilter rebuilds the whole.
void CWallet::NoteOwnScript(const CScript& script)
{
    AssertLockHeld(cs_wallet);
    if (m_script_bits.empty()) m_script_bits.assign(ScriptFilterWords(0), 0);
    const size_t bit{ScriptFilterBit(script, m_script_bits.size())};
    m_script_bits[bit / 64] |= uint64_t{1} << (bit % 64);
}

void CWallet::FitScriptFilter()
{
    AssertLockHeld(cs_wallet);
    // For example, the 4097th script needs 65552 bits, more than the first 65536. The filter is
    // rebuilt for 8194 scripts, which gives 262144 bits, and that lasts until there are more than
    // 16384 scripts.
    if (ScriptFilterWords(m_managers_by_script.size()) <= m_script_bits.size()) return;
    // Twice the need, so a growing table rebuilds it only now and then.
    m_script_bits.assign(ScriptFilterWords(2 * m_managers_by_script.size()), 0);
    for (const auto& [script, managers] : m_managers_by_script) NoteOwnScript(script);
}

// Catches up transactions that were recorded before the wallet knew these scripts as its own. The
// scripts have to be in m_managers_by_script by now, since RecordOwnedOutputs asks IsMine about
// each output and would otherwise add nothing.
void CWallet::OnScriptsRecovered(std::span<const CScript> scripts)
{
    std::lock_guard lock{cs_wallet};
    const std::set<CScript> recovered{scripts.begin(), scripts.end()};
    for (auto& [txid, wtx] : mapWallet) {
        // Records that pay none of the recovered scripts keep their caches, so only the affected
        // ones are worked out again.
        if (std::ranges::none_of(wtx.tx->vout, [&](const CTxOut& txout) { return recovered.contains(txout.scriptPubKey); })) continue;
        wtx.InvalidateCaches();
        RecordOwnedOutputs(wtx);
    }
}

bool CWallet::IsShuttingDown() const
{
    return m_chain != nullptr && m_chain->shutdownRequested();
}

// For callers that can't do without a chain: a wallet built without one fails the assertion here.
// Code that can run either way tests m_chain itself.
interfaces::Chain& CWallet::chain() const
{
    Assert(m_chain);
    return *m_chain;
}

// A negative height means that no block has been processed yet. Callers must rule that out first,
// as MarkConflicted does.
int CWallet::LastBlockHeight() const
{
    AssertLockHeld(cs_wallet);
    Assert(m_last_block_processed_height >= 0);
    return m_last_block_processed_height;
}

uint256 CWallet::GetLastBlockHash() const
{
    AssertLockHeld(cs_wallet);
    Assert(m_last_block_processed_height >= 0);
    return m_last_block_processed;
}

// Moves the birth time only downwards, without a lock. When another thread changes the value in
// between, the failed exchange reloads current and the comparison is made anew: lowering 1000 to
// 900 stops without a store if someone has set 800 meanwhile.
void CWallet::LowerBirthTime(int64_t time)
{
    int64_t current{m_birth_time.load()};
    while (time < current && !m_birth_time.compare_exchange_weak(current, time)) {
    }
}

// Transactions neither in a block nor conflicted by one have depth 0, and are answered before
// LastBlockHeight is asked, which asserts that a block has been processed.
int CWallet::TxConfirmationDepth(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    if (!wtx.isConfirmed() && !wtx.isBlockConflicted()) return 0;
    return wallet::TxConfirmationDepth(wtx, LastBlockHeight());
}

int CWallet::BlocksToMaturity(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    if (!wtx.IsCoinBase()) return 0;
    return wallet::BlocksToMaturity(wtx, TxConfirmationDepth(wtx));
}

bool CWallet::IsImmatureCoinbaseTx(const CWalletTx& wtx) const
{
    return BlocksToMaturity(wtx) > 0;
}

const CWalletTx* CWallet::GetWalletTx(const Txid& txid) const
{
    AssertLockHeld(cs_wallet);
    const auto it{mapWallet.find(txid)};
    return it == mapWallet.end() ? nullptr : &it->second;
}

CWalletTx* CWallet::AddToWallet(CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx, bool rescanning_old_block)
{
    std::lock_guard lock{cs_wallet};
    Assert(static_cast<bool>(m_database));
    WalletBatch batch{*m_database};
    return AddToWalletWithDB(batch, std::move(tx), state, update_wtx, rescanning_old_block);
}

// Adds a transaction or merges a new state into its existing record, and stores the result when
// something changed. A null result means that a database write failed; the memory changes made up
// to then are not rolled back here. The pointer returned is to the record inside mapWallet.
CWalletTx* CWallet::AddToWalletWithDB(WalletBatch& batch, CTransactionRef tx, const TxState& state, const UpdateWalletTxFn& update_wtx, bool rescanning_old_block)
{
    std::lock_guard lock{cs_wallet};
    const Txid hash{tx->GetHash()};

    // Spending from an address makes it used. This is settled before the record is added, and the
    // cached amounts of transactions paying the newly used addresses are dropped, since they may
    // depend on that mark.
    if (IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
        std::set<CTxDestination> tx_destinations;
        for (const CTxIn& txin : tx->vin) {
            UpdateSpentDestinationState(batch, txin.prevout.hash, txin.prevout.n, /*used=*/true, tx_destinations);
        }
        MarkTxsPayingDestinationsDirty(tx_destinations);
    }

    // An existing record is left untouched here, its state included: the other branch below
    // decides what to merge.
    auto [it, is_new]{mapWallet.try_emplace(hash, tx, state)};
    CWalletTx& wtx{it->second};
    // Must be read before the state is overwritten below, since it tells a coinbase that has just
    // come back into a block from one that was there all along.
    const bool was_confirmed{!is_new && wtx.isConfirmed()};
    bool updated{update_wtx ? update_wtx(wtx, is_new) : false};
    if (is_new) {
        wtx.nTimeReceived = static_cast<unsigned int>(GetTimeSeconds());
        // The position is given before RecordSpends runs, which picks the earliest of several
        // spenders by nOrderPos. The advanced counter is stored as well, so the number isn't
        // handed out again after a restart.
        wtx.nOrderPos = nOrderPosNext++;
        batch.WriteOrderPosNextRecord(nOrderPosNext);
        wtx.m_order_entry = wtxOrdered.emplace(wtx.nOrderPos, &wtx);
        // Comes before RecordSpends, which may replace this time with that of an earlier version
        // of the same transaction. The record is in wtxOrdered already, which is why
        // ComputeTimeSmart passes over it.
        wtx.nTimeSmart = ComputeTimeSmart(wtx, rescanning_old_block);
        // Spenders of this transaction may have been recorded before it, so its own outputs get
        // their marks from mapTxSpends now. RecordSpends then marks the outputs that it spends in
        // its parents.
        InitSpentMarks(wtx);
        RecordSpends(wtx);
        LowerBirthTime(wtx.TxTime());
    } else {
        // The same kind in another stored form is news too: a coinbase a load judged unplaced whose
        // block's disconnection was still queued, or a record a load found in a block that a
        // reorganisation then replaced by another holding it. Only a state of another kind lifts
        // an abandonment: a queued disconnection of its block says nothing about why it was given up.
        const auto* stored_inactive{wtx.state<TxStateInactive>()};
        const auto* offered_inactive{std::get_if<TxStateInactive>(&state)};
        const bool keeps_abandonment{stored_inactive && offered_inactive && stored_inactive->abandoned && !offered_inactive->abandoned};
        // Compares the states as they would be stored, so that two states of one kind still differ
        // when they name different blocks or were saved under different numbers.
        const bool other_form{TxStateSerializedIndex(wtx.m_state) != TxStateSerializedIndex(state) ||
                              TxStateSerializedBlockHash(wtx.m_state) != TxStateSerializedBlockHash(state)};
        if (state.index() != wtx.m_state.index() || (other_form && !keeps_abandonment)) {
            wtx.m_state = state;
            updated = true;
        }
        // The transaction id doesn't cover the witness, so a copy with one can replace a copy
        // without it under the same key. RecordOwnedOutputs further down enters the outputs again,
        // now referring to the new transaction.
        if (tx->HasWitness() && !wtx.tx->HasWitness()) {
            // The owned-output entries point into the old transaction, which may go with it.
            for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
                const auto owned{m_owned_outputs.find(COutPoint{hash, i})};
                if (owned != m_owned_outputs.end() && &owned->second.wtx == &wtx) m_owned_outputs.erase(owned);
            }
            wtx.tx = tx;
            updated = true;
        }
        // The caller's update may have changed the state as well.
        RefreshSpentMarksOfInputs(wtx);
    }

    // This also marks the coinbase itself as abandoned for that cause and takes it off the list of
    // unplaced ones. A coinbase is valid only in its own block, so off the chain neither it nor
    // what spends it can stand.
    if (wtx.IsCoinBase() && wtx.isInactive()) AbandonSpendersOfStaleCoinbase(batch, wtx);
    if (wtx.IsCoinBase() && !wtx.isInactive()) m_unplaced_coinbases.erase(hash);
    // Its block is back: what was given up only for the coinbase is offered again.
    if (wtx.IsCoinBase() && wtx.isConfirmed() && !was_confirmed && ReturnSpendersOfCoinbase(batch, wtx)) m_resubmit_after_block = true;

    const char* status{is_new ? (updated ? "new, update" : "new") : (updated ? "update" : "no-change")};
    WalletLogPrintf("AddToWallet %s %s %s\n", hash.ToString(), status, TxStateString(state));

    if ((is_new || updated) && !batch.WriteTxRecord(wtx)) return nullptr;
    // Limits are applied only when an unconfirmed payment from someone else arrives, as that is
    // how a sender's replacements pile up. The newcomer is stored first and is not itself a
    // candidate for removal.
    if (is_new && !wtx.IsCoinBase() && !wtx.isConfirmed() && !CachedIsFromMe(wtx) && !ForgetOldSenderReplacements(batch, wtx)) return nullptr;

    // Comes after the last state change, so amounts cached by the checks above don't outlive it.
    wtx.InvalidateCaches();
    RecordOwnedOutputs(wtx);
    NotifyTransactionChanged(hash, is_new ? CT_NEW : CT_UPDATED);

    if (!m_notify_tx_changed_script.empty()) {
        std::string command{m_notify_tx_changed_script};
        util::ReplaceAllInPlace(command, "%s", hash.ToString());
        if (const auto* conf{wtx.state<TxStateConfirmed>()}) {
            util::ReplaceAllInPlace(command, "%b", conf->confirmed_block_hash.ToString());
            util::ReplaceAllInPlace(command, "%h", std::to_string(conf->confirmed_block_height));
        } else {
            util::ReplaceAllInPlace(command, "%b", "unconfirmed");
            util::ReplaceAllInPlace(command, "%h", "-1");
        }
#ifndef WIN32
        // One shell word whatever the name holds; the user must not add quotes of their own.
        util::ReplaceAllInPlace(command, "%w", ShellQuote(m_name));
#endif
        // The thread owns its copy of the command and is detached, so a slow script doesn't hold
        // up the caller. %w was filled in last, so a wallet name that contains %s, %b or %h is not
        // itself expanded.
        std::thread{runCommand, std::move(command)}.detach();
    }
    return &wtx;
}

// Enters one record from the file. The entry is created without a transaction, and fill_wtx has to
// supply it before anything below reads it. The known_owned callback lets the caller answer the
// ownership of an output without a script look-up.
bool CWallet::LoadWalletTxRecord(const Txid& hash, const UpdateWalletTxFn& fill_wtx, const KnownOwnedFn& known_owned)
{
    AssertLockHeld(cs_wallet);
    auto [it, is_new]{mapWallet.try_emplace(hash, nullptr, TxStateInactive{})};
    CWalletTx& wtx{it->second};
    if (!fill_wtx(wtx, is_new)) return false;
    uint256 stored_block;
    // The block hash has to be saved now, because RevalidateBlockState may turn the state into an
    // inactive one that no longer names a block.
    if (const auto* conf{wtx.state<TxStateConfirmed>()}) stored_block = conf->confirmed_block_hash;
    uint256 judged_block{stored_block};
    if (const auto* conflicted{wtx.state<TxStateBlockConflicted>()}) judged_block = conflicted->conflicting_block_hash;
    if (m_chain) wtx.RevalidateBlockState(*m_chain);
    // Its block may come back before the wallet hears of the chain: the catch-up scan reads it again.
    if (!judged_block.IsNull() && wtx.isInactive()) m_blocks_left_while_read.insert(judged_block);
    // The chain may simply not hold its block yet (rebuilt, downloading, rolled back a moment):
    // decided once it has caught up.
    if (wtx.IsCoinBase() && wtx.isInactive() && !wtx.isAbandoned()) m_unplaced_coinbases[hash] = stored_block;
    if (is_new) {
        // During a bulk load the record is only listed, and its m_order_entry stays unset until
        // EndTxRecords builds the index.
        if (m_unindexed_order) {
            m_unindexed_order->push_back(&wtx);
        } else {
            wtx.m_order_entry = wtxOrdered.emplace(wtx.nOrderPos, &wtx);
        }
    }
    InitSpentMarks(wtx);
    RecordSpends(wtx);
    // A parent stored as block-conflicted hands its conflict down to this record.
    for (const CTxIn& txin : wtx.tx->vin) {
        const auto parent{mapWallet.find(txin.prevout.hash)};
        if (parent == mapWallet.end()) continue;
        if (const auto* conflicted{parent->second.state<TxStateBlockConflicted>()}) {
            MarkConflicted(conflicted->conflicting_block_hash, conflicted->conflicting_block_height, hash);
        }
    }
    LowerBirthTime(wtx.TxTime());
    RecordOwnedOutputs(wtx, known_owned);
    return true;
}

// Opens a bulk load: while m_unindexed_order is engaged, LoadWalletTxRecord defers the order index
// and RecordSpend defers the copying of metadata. EndTxRecords has to follow, or neither would be
// done.
void CWallet::BeginTxRecords(size_t count)
{
    AssertLockHeld(cs_wallet);
    mapWallet.reserve(mapWallet.size() + count);
    // Most records hold one output of the wallet's and spend at least one outpoint. Equal spends
    // keep their order across a rehash, so the room changes no spender's place.
    m_owned_outputs.reserve(m_owned_outputs.size() + count);
    mapTxSpends.reserve(mapTxSpends.size() + count);
    m_unindexed_order.emplace();
    m_unindexed_order->reserve(count);
}

void CWallet::EndTxRecords()
{
    AssertLockHeld(cs_wallet);
    // Without a preceding BeginTxRecords there is nothing to finish, so a second call has no
    // effect either.
    if (!m_unindexed_order) return;
    std::vector<CWalletTx*> loaded{std::move(*m_unindexed_order)};
    m_unindexed_order.reset();
    // All spenders are present now, so each contested outpoint is settled once against the
    // earliest of them, instead of again with each arriving spender.
    for (const COutPoint& outpoint : m_spends_to_sync) SyncSpendMetadata(mapTxSpends.equal_range(outpoint));
    m_spends_to_sync.clear();
    m_spends_to_sync.shrink_to_fit();
    // Equal positions keep their load order, and an insertion at the end goes after its equals, as
    // emplace puts it: the index is the one a load record by record builds. In position order each
    // insertion lands next to the one before, where the records' own order would walk the tree.
    std::ranges::stable_sort(loaded, {}, [](const CWalletTx* wtx) { return wtx->nOrderPos; });
    for (CWalletTx* wtx : loaded) wtx->m_order_entry = wtxOrdered.emplace_hint(wtxOrdered.end(), wtx->nOrderPos, wtx);
}

// Gives records without a position (-1) one according to their time of arrival, and moves the
// records that already have one to make room. Equal arrival times keep the order in which
// mapWallet lists them. A failed record write ends the run with LOAD_REFUSED.
DBErrors CWallet::RenumberTxOrder()
{
    std::lock_guard lock{cs_wallet};
    WalletBatch batch{Database()};
    std::vector<CWalletTx*> by_time;
    by_time.reserve(mapWallet.size());
    for (auto& [txid, wtx] : mapWallet) by_time.push_back(&wtx);
    std::stable_sort(by_time.begin(), by_time.end(), [](const CWalletTx* a, const CWalletTx* b) { return a->nTimeReceived < b->nTimeReceived; });
    nOrderPosNext = 0;
    std::vector<int64_t> offsets;
    for (CWalletTx* wtx : by_time) {
        if (wtx->nOrderPos == -1) {
            wtx->nOrderPos = nOrderPosNext++;
            offsets.push_back(wtx->nOrderPos);
            if (!batch.WriteTxRecord(*wtx)) return DBErrors::LOAD_REFUSED;
        } else {
            // Counts the positions newly given that lie at or before this one. For example, if the
            // oldest record has none and the next one holds 0, the first receives 0, and the
            // second is shifted by one to 1.
            const int64_t shift{std::count_if(offsets.begin(), offsets.end(), [&](int64_t offset) { return offset <= wtx->nOrderPos; })};
            wtx->nOrderPos += shift;
            nOrderPosNext = std::max(nOrderPosNext, wtx->nOrderPos + 1);
            if (shift > 0 && !batch.WriteTxRecord(*wtx)) return DBErrors::LOAD_REFUSED;
        }
    }
    batch.WriteOrderPosNextRecord(nOrderPosNext);
    return DBErrors::OK;
}

// Picks the time shown for a transaction. Without a block, or with a block the chain doesn't know,
// it is the time of receipt. Otherwise it is the block's time, bounded above by the time of
// receipt and below by the newest earlier entry, so the list stays in order.
unsigned int CWallet::ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const
{
    AssertLockHeld(cs_wallet);
    const uint256* block_hash{nullptr};
    if (const auto* conf{wtx.state<TxStateConfirmed>()}) block_hash = &conf->confirmed_block_hash;
    if (const auto* conflicted{wtx.state<TxStateBlockConflicted>()}) block_hash = &conflicted->conflicting_block_hash;
    if (!block_hash) return wtx.nTimeReceived;

    int64_t block_time{0};
    int64_t block_max_time{0};
    // The block being connected needs no look-up under cs_main, which its connecting thread holds
    // while it connects the next one: once a record would wait for it each time.
    if (const auto connecting{ConnectingBlockTimes(*block_hash)}) {
        std::tie(block_time, block_max_time) = *connecting;
    } else if (!chain().findBlock(*block_hash, interfaces::FoundBlock{}.time(block_time).maxTime(block_max_time))) {
        WalletLogPrintf("%s: found %s in block %s not in index\n", "ComputeTimeSmart", wtx.GetHash().ToString(), block_hash->ToString());
        return wtx.nTimeReceived;
    }
    // In a rescan of old blocks the time of receipt is merely the time of the scan and says
    // nothing, so the block's maximum time is used alone.
    if (rescanning_old_block) return static_cast<unsigned int>(block_max_time);

    int64_t latest_now{wtx.nTimeReceived};
    int64_t latest_entry{0};
    // Records stamped a little ahead (clock skew) still count; far ahead ones are passed over.
    const int64_t latest_tolerated{latest_now + 300};
    // Walks back from the newest entry and stops at the first with a tolerable time. With receipt
    // at 1000, an entry at 1100 is accepted and raises latest_now to 1100, while one at 1400 is
    // passed over.
    for (auto entry{wtxOrdered.rbegin()}; entry != wtxOrdered.rend(); ++entry) {
        const CWalletTx* other{entry->second};
        if (other == &wtx) continue;
        const int64_t time{other->nTimeSmart ? int64_t{other->nTimeSmart} : int64_t{other->nTimeReceived}};
        if (time <= latest_tolerated) {
            latest_entry = time;
            if (time > latest_now) latest_now = time;
            break;
        }
    }
    // For example, with receipt at 1000 and a last entry at 960, a block time of 940 yields 960, a
    // block time of 980 yields 980, and a block time of 1200 yields 1000.
    return static_cast<unsigned int>(std::max(latest_entry, std::min(block_time, latest_now)));
}

void CWallet::RecordSpends(const CWalletTx& wtx)
{
    AssertLockHeld(cs_wallet);
    // The single input of a coinbase refers to no real output. Recorded, it would make all
    // coinbases look like rival spenders of the same coin.
    if (wtx.IsCoinBase()) return;
    for (const CTxIn& txin : wtx.tx->vin) RecordSpend(txin.prevout, wtx.GetHash());
}

// Links a spender to the coin it consumes. The entry must be in mapTxSpends before the parent's
// mark is refreshed, as the mark is computed from there.
void CWallet::RecordSpend(const COutPoint& outpoint, const Txid& txid)
{
    AssertLockHeld(cs_wallet);
    mapTxSpends.emplace(outpoint, txid);
    RefreshSpentMark(outpoint);
    NoteSpentOutpoint(outpoint);
    // A coin that is being spent needs no lock any more. This also erases the stored record of a
    // persistent lock.
    UnlockOutpoint(outpoint);
    const auto range{mapTxSpends.equal_range(outpoint)};
    if (!m_unindexed_order) {
        // Outside a bulk load the metadata is brought into line at once. During one, the outpoint
        // is noted when its spender count reaches exactly two: a third or fourth spender doesn't
        // list it again.
        SyncSpendMetadata(range);
    } else if (range.first != range.second && std::next(range.first) != range.second && std::next(range.first, 2) == range.second) {
        m_spends_to_sync.push_back(outpoint);
    }
}

// Several records may be the same payment with different signatures. The one with the lowest order
// position is taken as the source, and its comments, order form and time are copied to the others.
// Real rivals, which differ in more than signatures, keep their own. The copies are made in memory
// only.
void CWallet::SyncSpendMetadata(std::pair<TxSpends::iterator, TxSpends::iterator> range)
{
    AssertLockHeld(cs_wallet);
    // With fewer than two spenders there is nothing to copy from or to.
    if (range.first == range.second || std::next(range.first) == range.second) return;
    // Each spender is looked up once: a load adds every spender of an outpoint in turn.
    std::vector<CWalletTx*> spenders;
    const CWalletTx* copy_from{nullptr};
    int64_t min_pos{std::numeric_limits<int64_t>::max()};
    for (auto it{range.first}; it != range.second; ++it) {
        CWalletTx& wtx{mapWallet.at(it->second)};
        spenders.push_back(&wtx);
        if (wtx.nOrderPos < min_pos) {
            min_pos = wtx.nOrderPos;
            copy_from = &wtx;
        }
    }
    if (!copy_from) return;
    for (CWalletTx* spender : spenders) {
        CWalletTx& copy_to{*spender};
        if (&copy_to == copy_from || !copy_to.IsSameTxIgnoringSignatures(*copy_from)) continue;
        copy_to.mapValue = copy_from->mapValue;
        copy_to.vOrderForm = copy_from->vOrderForm;
        copy_to.nTimeSmart = copy_from->nTimeSmart;
    }
}

// Lists the outputs that pay the wallet. An answer from known_owned is taken as it is; only where
// there is none is IsMine asked. The entries refer to the record and to the output inside its
// transaction, so they have to be removed before either goes away.
void CWallet::RecordOwnedOutputs(const CWalletTx& wtx, const KnownOwnedFn& known_owned)
{
    AssertLockHeld(cs_wallet);
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
        const CTxOut& txout{wtx.tx->vout[i]};
        const std::optional<bool> known{known_owned ? known_owned(i) : std::nullopt};
        if (!(known ? *known : IsMine(txout.scriptPubKey))) continue;
        // An outpoint already listed keeps its entry, so the call can be repeated for a record
        // after new scripts were learnt.
        m_owned_outputs.try_emplace(COutPoint{wtx.GetHash(), i}, OwnedOutput{wtx, txout});
    }
}

void CWallet::RecordAllOwnedOutputs()
{
    AssertLockHeld(cs_wallet);
    for (const auto& [txid, wtx] : mapWallet) RecordOwnedOutputs(wtx);
}

// Marks the address behind a spent output, provided the output is known and pays the wallet. An
// address already in the wanted state is not written again, and tx_destinations collects only
// addresses that have just become used.
void CWallet::UpdateSpentDestinationState(WalletBatch& batch, const Txid& hash, unsigned int n, bool used, std::set<CTxDestination>& tx_destinations)
{
    AssertLockHeld(cs_wallet);
    const CWalletTx* prev{GetWalletTx(hash)};
    if (!prev || n >= prev->tx->vout.size()) return;
    CTxDestination dest;
    if (!ExtractDestination(prev->tx->vout[n].scriptPubKey, dest) || !IsMine(dest)) return;
    const auto entry{m_address_book.find(dest)};
    const bool was_used{entry != m_address_book.end() && entry->second.m_used};
    if (used == was_used) return;
    if (used) tx_destinations.insert(dest);
    SetDestinationUsed(batch, dest, used);
}

bool CWallet::SetDestinationUsed(WalletBatch& batch, const CTxDestination& dest, bool used)
{
    AssertLockHeld(cs_wallet);
    if (std::holds_alternative<CNoDestination>(dest)) return false;
    if (used) {
        // May create an entry without a label, which VisitAddressBook reports as change. Clearing
        // the mark, by contrast, creates none.
        m_address_book[dest].m_used = true;
    } else if (const auto entry{m_address_book.find(dest)}; entry != m_address_book.end()) {
        entry->second.m_used = false;
    }
    return batch.WriteAddressUsedRecord(dest, used);
}

void CWallet::MarkTxsPayingDestinationsDirty(const std::set<CTxDestination>& destinations)
{
    AssertLockHeld(cs_wallet);
    for (const auto& [txid, wtx] : mapWallet) {
        // A record with nothing cached has nothing to drop, so its outputs needn't be decoded.
        if (wtx.m_cache_empty) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            CTxDestination dest;
            if (ExtractDestination(txout.scriptPubKey, dest) && destinations.contains(dest)) {
                wtx.InvalidateCaches();
                break;
            }
        }
    }
}

// A transaction's available amount depends on who spends its outputs. When the state of a spender
// changes, the cached amounts of its parents are therefore out of date too.
void CWallet::MarkInputTxsDirty(const CTransaction& tx)
{
    AssertLockHeld(cs_wallet);
    for (const CTxIn& txin : tx.vin) {
        const auto it{mapWallet.find(txin.prevout.hash)};
        if (it != mapWallet.end()) it->second.InvalidateCaches();
    }
}

// Applies a change to a transaction and carries it on to the transactions that spend its outputs.
// The callback decides for each record, and UNCHANGED ends that branch: its spenders are not
// visited through it. Pass a null batch when the change lives in memory only.
void CWallet::UpdateTxStateRecursively(WalletBatch* batch, const Txid& tx_hash, const TryUpdatingStateFn& try_updating_state)
{
    AssertLockHeld(cs_wallet);
    std::set<Txid> todo{tx_hash};
    std::set<Txid> done;
    while (!todo.empty()) {
        const Txid now{*todo.begin()};
        todo.erase(todo.begin());
        done.insert(now);
        const auto it{mapWallet.find(now)};
        // Each id must have a record, the ones taken from mapTxSpends included, so a record must
        // not be removed while its spends remain there.
        Assert(it != mapWallet.end());
        CWalletTx& wtx{it->second};
        const TxUpdate update{try_updating_state(wtx)};
        if (update == TxUpdate::UNCHANGED) continue;
        wtx.InvalidateCaches();
        RefreshSpentMarksOfInputs(wtx);
        if (batch) batch->WriteTxRecord(wtx);
        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            const auto range{mapTxSpends.equal_range(COutPoint{now, i})};
            for (auto spend{range.first}; spend != range.second; ++spend) {
                // Two paths may lead to the same descendant, for instance when it spends two
                // outputs of one parent; done keeps it from being handled twice.
                if (!done.contains(spend->second)) todo.insert(spend->second);
            }
        }
        if (update == TxUpdate::NOTIFY_CHANGED) NotifyTransactionChanged(now, CT_UPDATED);
        MarkInputTxsDirty(*wtx.tx);
    }
}

void CWallet::UpdateTxStateRecursively(const Txid& tx_hash, const TryUpdatingStateFn& try_updating_state)
{
    AssertLockHeld(cs_wallet);
    WalletBatch batch{Database()};
    UpdateTxStateRecursively(&batch, tx_hash, try_updating_state);
}

// Marks a transaction and its descendants as ruled out by a block. The batch is optional; without
// one the change is written through a batch of its own.
void CWallet::MarkConflicted(const uint256& hash_block, int conflicting_height, const Txid& hash_tx, WalletBatch* batch)
{
    std::lock_guard lock{cs_wallet};
    if (m_last_block_processed_height < 0 || conflicting_height < 0) return;
    // The depth of a conflict is negative, and larger in size the deeper the block lies. With the
    // last block at 100 and the conflict at 98 it is -3; a block at 101, above the last processed
    // one, gives 0 and is ignored below.
    const int conflict_depth{-(m_last_block_processed_height - conflicting_height + 1)};
    if (conflict_depth >= 0) return;
    std::optional<WalletBatch> own;
    if (!batch) batch = &own.emplace(Database());
    UpdateTxStateRecursively(batch, hash_tx, [&](CWalletTx& wtx) {
        // Never made, so no block can undo its abandonment by way of a conflict.
        if (wtx.IsAbandonedFor(AbandonCause::REFUSED_AT_COMMIT)) return TxUpdate::UNCHANGED;
        // Only a deeper conflict replaces the present state. At -3 an unconfirmed transaction with
        // depth 0 is changed, while one already conflicted at -5 is left alone, and the walk stops
        // there.
        if (conflict_depth >= TxConfirmationDepth(wtx)) return TxUpdate::UNCHANGED;
        wtx.m_state = TxStateBlockConflicted{hash_block, conflicting_height};
        return TxUpdate::CHANGED;
    });
}

bool CWallet::AbandonTransaction(const Txid& hash_tx, AbandonCause cause)
{
    std::lock_guard lock{cs_wallet};
    const auto it{mapWallet.find(hash_tx)};
    Assert(it != mapWallet.end());
    return AbandonTransaction(it->second, cause);
}

// Confirms a loaded coinbase again once its stored block is found in the active chain. A null hash
// means that no block was stored for it, so there is nothing to look for. The new state is set in
// memory and announced, but not written here.
bool CWallet::PlaceUnplacedCoinbase(CWalletTx& coinbase)
{
    AssertLockHeld(cs_wallet);
    const auto unplaced{m_unplaced_coinbases.find(coinbase.GetHash())};
    if (!m_chain || unplaced == m_unplaced_coinbases.end() || unplaced->second.IsNull() || !coinbase.isInactive() || coinbase.isAbandoned()) return false;
    int height{-1};
    bool active{false};
    if (!m_chain->findBlock(unplaced->second, interfaces::FoundBlock{}.height(height).inActiveChain(active)) || !active) return false;
    WalletLogPrintf("Coinbase transaction %s is in its block %s again\n", coinbase.GetHash().ToString(), unplaced->second.ToString());
    // The index is 0 because the coinbase is the first transaction of its block.
    coinbase.m_state = TxStateConfirmed{unplaced->second, height, /*index=*/0};
    m_unplaced_coinbases.erase(unplaced);
    coinbase.InvalidateCaches();
    NotifyTransactionChanged(coinbase.GetHash(), CT_UPDATED);
    return true;
}

void CWallet::PlaceUnplacedCoinbases()
{
    AssertLockHeld(cs_wallet);
    // The candidates are gathered first, because PlaceUnplacedCoinbase erases from
    // m_unplaced_coinbases, which would upset the loop over that map.
    std::vector<CWalletTx*> unplaced;
    for (const auto& [txid, block_hash] : m_unplaced_coinbases) {
        const auto it{mapWallet.find(txid)};
        if (!block_hash.IsNull() && it != mapWallet.end()) unplaced.push_back(&it->second);
    }
    for (CWalletTx* coinbase : unplaced) (void)PlaceUnplacedCoinbase(*coinbase);
}

bool CWallet::CanAbandonTransaction(const Txid& txid) const
{
    std::lock_guard lock{cs_wallet};
    const CWalletTx* wtx{GetWalletTx(txid)};
    if (!wtx || wtx->isAbandoned()) return false;
    return TxConfirmationDepth(*wtx) == 0 && !wtx->InMempool();
}

// Gives up a transaction and what depends on it. It is refused with false when the transaction is
// in a block, conflicted by one, or still in the memory pool, since it could then still take
// effect or has been settled already.
bool CWallet::AbandonTransaction(CWalletTx& wtx, AbandonCause cause)
{
    AssertLockHeld(cs_wallet);
    if (TxConfirmationDepth(wtx) != 0 || wtx.InMempool()) return false;
    UpdateTxStateRecursively(wtx.GetHash(), [cause](CWalletTx& desc) {
        // A descendant can't be in a block or in the pool when its ancestor is in neither, so the
        // assertions guard against states that contradict each other.
        Assert(!desc.isConfirmed());
        Assert(!desc.InMempool());
        if (desc.isBlockConflicted()) return TxUpdate::UNCHANGED;
        // Given up for a coinbase off the chain, it would return with that block: a user who gives
        // it up now makes that choice theirs.
        if (desc.isAbandoned() && !(cause == AbandonCause::USER && desc.IsAbandonedFor(AbandonCause::STALE_COINBASE))) return TxUpdate::UNCHANGED;
        desc.m_state = TxStateInactive{/*abandoned=*/true, cause};
        return TxUpdate::NOTIFY_CHANGED;
    });
    return true;
}

// Walks from the coinbase through its spenders and abandons them with the cause STALE_COINBASE.
// ReturnSpendersOfCoinbase looks for exactly this cause when the block comes back, so the two have
// to agree on it.
void CWallet::AbandonSpendersOfStaleCoinbase(WalletBatch& batch, CWalletTx& coinbase)
{
    AssertLockHeld(cs_wallet);
    std::vector<CWalletTx*> work{&coinbase};
    std::set<Txid> seen;
    while (!work.empty()) {
        CWalletTx& desc{*work.back()};
        work.pop_back();
        if (!seen.insert(desc.GetHash()).second) continue;
        // What a block holds or dooms keeps the state the chain gave it, and so does what spends it.
        if (&desc != &coinbase && (desc.isConfirmed() || desc.isBlockConflicted())) continue;
        // An abandonment of another cause is not the coinbase's to undo later.
        if (&desc == &coinbase || !desc.isAbandoned()) desc.m_state = TxStateInactive{/*abandoned=*/true, AbandonCause::STALE_COINBASE};
        if (&desc == &coinbase) m_unplaced_coinbases.erase(desc.GetHash());
        desc.InvalidateCaches();
        RefreshSpentMarksOfInputs(desc);
        batch.WriteTxRecord(desc);
        MarkInputTxsDirty(*desc.tx);
        for (uint32_t i = 0; i < desc.tx->vout.size(); ++i) {
            const auto range{mapTxSpends.equal_range(COutPoint{desc.GetHash(), i})};
            for (auto spend{range.first}; spend != range.second; ++spend) {
                const auto child{mapWallet.find(spend->second)};
                if (child != mapWallet.end()) work.push_back(&child->second);
            }
        }
    }
}

// Reverses AbandonSpendersOfStaleCoinbase after the coinbase is confirmed again. Each returned
// record goes on the work list, so its own spenders are tried next. True means that at least one
// record came back and may be offered to the network again.
bool CWallet::ReturnSpendersOfCoinbase(WalletBatch& batch, const CWalletTx& coinbase)
{
    AssertLockHeld(cs_wallet);
    // A record with another parent still given up (or another coinbase still off the chain) waits
    // for that one; it is looked at again from there.
    const auto parents_live{[&](const CWalletTx& wtx) {
        return std::ranges::none_of(wtx.tx->vin, [&](const CTxIn& txin) {
            const CWalletTx* parent{GetWalletTx(txin.prevout.hash)};
            // A parent unknown to the wallet doesn't count against the record, since nothing is
            // known of its state.
            return parent && (parent->isAbandoned() || (parent->IsCoinBase() && !parent->isConfirmed()));
        });
    }};
    bool returned{false};
    std::vector<const CWalletTx*> work{&coinbase};
    while (!work.empty()) {
        const CWalletTx& parent{*work.back()};
        work.pop_back();
        std::vector<Txid> spenders;
        for (uint32_t i = 0; i < parent.tx->vout.size(); ++i) {
            const auto range{mapTxSpends.equal_range(COutPoint{parent.GetHash(), i})};
            for (auto spend{range.first}; spend != range.second; ++spend) spenders.push_back(spend->second);
        }
        for (const Txid& spender : spenders) {
            const auto it{mapWallet.find(spender)};
            if (it == mapWallet.end()) continue;
            CWalletTx& child{it->second};
            if (!child.IsAbandonedFor(AbandonCause::STALE_COINBASE) || !parents_live(child)) continue;
            // Set before the record is put on the work list: its spenders test it through
            // parents_live and would otherwise find it still abandoned.
            child.m_state = TxStateInactive{};
            child.InvalidateCaches();
            RefreshSpentMarksOfInputs(child);
            batch.WriteTxRecord(child);
            MarkInputTxsDirty(*child.tx);
            NotifyTransactionChanged(spender, CT_UPDATED);
            returned = true;
            work.push_back(&child);
        }
    }
    return returned;
}

// Adds or withdraws one child as a mempool conflict of the other spenders of the parent's outputs,
// and of their descendants. A record whose set doesn't change ends its branch. The null batch
// keeps these marks out of the database.
void CWallet::UpdateTrucSiblingConflicts(const CWalletTx& parent_wtx, const Txid& child_txid, bool add_conflict)
{
    AssertLockHeld(cs_wallet);
    for (uint32_t i = 0; i < parent_wtx.tx->vout.size(); ++i) {
        const auto range{mapTxSpends.equal_range(COutPoint{parent_wtx.GetHash(), i})};
        for (auto spend{range.first}; spend != range.second; ++spend) {
            if (spend->second == child_txid) continue;
            UpdateTxStateRecursively(nullptr, spend->second, [&](CWalletTx& wtx) {
                const bool changed{add_conflict ? wtx.mempool_conflicts.insert(child_txid).second : wtx.mempool_conflicts.erase(child_txid) > 0};
                return changed ? TxUpdate::CHANGED : TxUpdate::UNCHANGED;
            });
        }
    }
}

// A recorded spender counts only while it can still take effect. One that is abandoned or in
// conflict with a block or with the pool leaves the coin free.
bool CWallet::IsOutpointSpent(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    const auto range{mapTxSpends.equal_range(outpoint)};
    for (auto spend{range.first}; spend != range.second; ++spend) {
        const CWalletTx* wtx{GetWalletTx(spend->second)};
        if (wtx && !wtx->isAbandoned() && !wtx->isBlockConflicted() && !wtx->isMempoolConflicted()) return true;
    }
    return false;
}

// Recomputes one cached answer of IsOutpointSpent in the parent's record. It has to be called
// whenever a spender is added or removed or changes its state, or the mark goes stale. An unknown
// parent or an index past its outputs is ignored.
void CWallet::RefreshSpentMark(const COutPoint& outpoint)
{
    AssertLockHeld(cs_wallet);
    const auto it{mapWallet.find(outpoint.hash)};
    if (it == mapWallet.end()) return;
    CWalletTx& parent{it->second};
    // A record the loader is still filling has no transaction yet; it is marked once filled.
    if (!parent.tx || outpoint.n >= parent.tx->vout.size()) return;
    // The marks may not have been sized yet; existing ones keep their values.
    parent.m_spent_marks.resize(parent.tx->vout.size());
    parent.m_spent_marks[outpoint.n] = IsOutpointSpent(outpoint);
}

void CWallet::RefreshSpentMarksOfInputs(const CWalletTx& wtx)
{
    AssertLockHeld(cs_wallet);
    if (wtx.IsCoinBase()) return;
    for (const CTxIn& txin : wtx.tx->vin) RefreshSpentMark(txin.prevout);
}

void CWallet::InitSpentMarks(CWalletTx& wtx)
{
    AssertLockHeld(cs_wallet);
    wtx.m_spent_marks.assign(wtx.tx->vout.size(), false);
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) wtx.m_spent_marks[i] = IsOutpointSpent(COutPoint{wtx.GetHash(), i});
}

bool CWallet::AnyOutputSpent(const CTransaction& tx) const
{
    AssertLockHeld(cs_wallet);
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsOutpointSpent(COutPoint{tx.GetHash(), i})) return true;
    }
    return false;
}

// Collects the spenders of each input that has two or more. The transaction's own id is part of
// the result when there is a conflict; TxConflicts takes it out.
std::set<Txid> CWallet::ConflictingTxids(const Txid& txid) const
{
    AssertLockHeld(cs_wallet);
    std::set<Txid> result;
    const CWalletTx* wtx{GetWalletTx(txid)};
    if (!wtx) return result;
    for (const CTxIn& txin : wtx->tx->vin) {
        if (mapTxSpends.count(txin.prevout) < 2) continue;
        const auto range{mapTxSpends.equal_range(txin.prevout)};
        for (auto spend{range.first}; spend != range.second; ++spend) result.insert(spend->second);
    }
    return result;
}

std::set<Txid> CWallet::TxConflicts(const CWalletTx& wtx) const
{
    AssertLockHeld(cs_wallet);
    std::set<Txid> result{ConflictingTxids(wtx.GetHash())};
    result.erase(wtx.GetHash());
    return result;
}

// Runs the removal in one database transaction. The reason for a refused removal is carried out of
// the callback in error, which tells it apart from a failure to begin or commit.
util::Result<void> CWallet::RemoveTxs(std::vector<Txid>& txs_to_remove)
{
    AssertLockHeld(cs_wallet);
    bilingual_str error;
    const bool committed{RunWithinTxn(Database(), "remove transactions", [&](WalletBatch& batch) {
        util::Result<void> result{RemoveTxs(batch, txs_to_remove)};
        if (!result) error = util::ErrorString(result);
        return static_cast<bool>(result);
    })};
    if (!error.original.empty()) return util::Error{error};
    if (!committed) return util::Error{UntranslatedText("Error starting/committing db txn for wallet transactions removal process")};
    return {};
}

// Erases the stored records and leaves memory alone until the commit, so that an abort leaves both
// sides as they were. The pointers are kept for the listener, so the records must not be removed
// from mapWallet in between.
util::Result<void> CWallet::RemoveTxs(WalletBatch& batch, std::vector<Txid>& txs_to_remove)
{
    AssertLockHeld(cs_wallet);
    if (!batch.HasActiveTxn()) return util::Error{UntranslatedText("The transactions removal process can only be executed within a db txn")};
    std::vector<CWalletTx*> erased;
    for (const Txid& hash : txs_to_remove) {
        const auto it{mapWallet.find(hash)};
        if (it == mapWallet.end()) return util::Error{UntranslatedText(tinyformat::FormatToString("Transaction %s does not belong to this wallet", hash.ToString()))};
        if (!batch.EraseTxRecord(hash.ToUint256())) return util::Error{UntranslatedText(tinyformat::FormatToString("Failure removing transaction: %s", hash.ToString()))};
        erased.push_back(&it->second);
    }
    batch.AddTxnListener({.after_commit = [this, erased] {
        AssertLockHeld(cs_wallet);
        for (CWalletTx* wtx : erased) {
            const Txid hash{wtx->GetHash()};
            wtxOrdered.erase(wtx->m_order_entry);
            for (const CTxIn& txin : wtx->tx->vin) {
                const auto range{mapTxSpends.equal_range(txin.prevout)};
                const auto spend{std::find_if(range.first, range.second, [&](const auto& entry) { return entry.second == hash; })};
                if (spend != range.second) mapTxSpends.erase(spend);
            }
            // The order of removal matters: the order index, the spends and the owned outputs are
            // all found through the record or refer to it, so they go while it still exists.
            for (uint32_t i = 0; i < wtx->tx->vout.size(); ++i) m_owned_outputs.erase(COutPoint{hash, i});
            // This reference keeps the transaction alive after the record is erased, since its
            // inputs are still needed to refresh the parents' marks.
            const CTransactionRef tx{wtx->tx};
            mapWallet.erase(hash);
            for (const CTxIn& txin : tx->vin) RefreshSpentMark(txin.prevout);
            NotifyTransactionChanged(hash, CT_DELETED);
        }
        InvalidateAllTxCaches();
    }, .after_abort = [] {}});
    return {};
}

// Picks and erases stored records of foreign replacements once an outpoint has more spenders than
// MAX_SENDER_REPLACEMENTS_KEPT. It only adds them to the two lists; the caller drops them from
// memory with DropForgottenRecords. False means that a record could not be erased.
bool CWallet::ForgetExcessSpenders(WalletBatch& batch, const COutPoint& outpoint, const CWalletTx* newcomer, std::vector<CWalletTx*>& forgotten,
                                   std::unordered_set<const CWalletTx*>& forgotten_set)
{
    AssertLockHeld(cs_wallet);
    const auto range{mapTxSpends.equal_range(outpoint)};
    const auto spenders{static_cast<size_t>(std::distance(range.first, range.second))};
    if (spenders <= MAX_SENDER_REPLACEMENTS_KEPT) return true;
    // Only what a sender made and nothing holds: not the wallet's own, not in a block or judged
    // against one, not in the pool, and spent by no record of the wallet's.
    std::vector<CWalletTx*> candidates;
    for (auto spend{range.first}; spend != range.second; ++spend) {
        CWalletTx& spender{mapWallet.at(spend->second)};
        if (&spender == newcomer || spender.isConfirmed() || spender.isBlockConflicted() || spender.InMempool() || CachedIsFromMe(spender)) continue;
        // A transaction with several inputs may have been picked already through another outpoint,
        // and must not be listed twice.
        if (forgotten_set.contains(&spender)) continue;
        bool spent{false};
        for (uint32_t i = 0; i < spender.tx->vout.size() && !spent; ++i) spent = mapTxSpends.count(COutPoint{spender.GetHash(), i}) > 0;
        if (!spent) candidates.push_back(&spender);
    }
    // The lowest position comes first, so the oldest replacements go and the latest stay.
    std::ranges::sort(candidates, {}, [](const CWalletTx* wtx) { return wtx->nOrderPos; });
    const size_t excess{std::min(candidates.size(), spenders - MAX_SENDER_REPLACEMENTS_KEPT)};
    for (size_t i = 0; i < excess; ++i) {
        if (!batch.EraseTxRecord(candidates[i]->GetHash().ToUint256())) return false;
        WalletLogPrintf("Forgot %s, an unconfirmed replacement by its sender that later ones replaced; a block holding it brings it back\n",
                        candidates[i]->GetHash().ToString());
        forgotten.push_back(candidates[i]);
        forgotten_set.insert(candidates[i]);
    }
    return true;
}

bool CWallet::ForgetOldSenderReplacements(WalletBatch& batch, const CWalletTx& newcomer)
{
    AssertLockHeld(cs_wallet);
    std::vector<CWalletTx*> forgotten;
    std::unordered_set<const CWalletTx*> forgotten_set;
    for (const CTxIn& txin : newcomer.tx->vin) {
        if (!ForgetExcessSpenders(batch, txin.prevout, &newcomer, forgotten, forgotten_set)) return false;
    }
    if (forgotten.empty()) return true;
    // Without an open database transaction the erasures need no later commit, so memory follows at
    // once. Inside one it waits for the commit, since an abort would keep the records in the file.
    if (!batch.HasActiveTxn()) {
        DropForgottenRecords(forgotten);
        return true;
    }
    batch.AddTxnListener({.after_commit = [this, forgotten] { DropForgottenRecords(forgotten); }, .after_abort = [] {}});
    return true;
}

void CWallet::ForgetStoredSenderReplacements()
{
    AssertLockHeld(cs_wallet);
    // A file of an earlier build may hold every replacement a sender made: forgotten once here, as
    // they would have been when they came, so that neither this load's listings nor the next load
    // grow with their square. Equal outpoints are neighbours in the index.
    // A record whose block the chain does not hold now (a reindex, a roll-back) was judged inactive
    // only for the moment: nothing is forgotten before the chain has caught up.
    if (!m_blocks_left_while_read.empty()) return;
    std::vector<COutPoint> crowded;
    for (auto it{mapTxSpends.begin()}; it != mapTxSpends.end();) {
        // Jumps to the first entry of a different outpoint, so each group of spenders is measured
        // once. The loop then goes on from there, not from the next entry.
        const auto next{std::ranges::find_if(std::next(it), mapTxSpends.end(), [&](const auto& entry) { return entry.first != it->first; })};
        if (static_cast<size_t>(std::distance(it, next)) > MAX_SENDER_REPLACEMENTS_KEPT) crowded.push_back(it->first);
        it = next;
    }
    if (crowded.empty()) return;
    std::vector<CWalletTx*> forgotten;
    std::unordered_set<const CWalletTx*> forgotten_set;
    const bool committed{RunWithinTxn(Database(), "forget replacements", [&](WalletBatch& batch) {
        for (const COutPoint& outpoint : crowded) {
            // No spender is exempt here, as nothing is newly arriving. One failed erasure makes
            // the whole transaction fail, and then nothing is dropped from memory.
            if (!ForgetExcessSpenders(batch, outpoint, nullptr, forgotten, forgotten_set)) return false;
        }
        return true;
    })};
    // Kept whole when the file could not be changed: the next load tries again.
    if (committed) DropForgottenRecords(forgotten);
}

// Removes records from memory after their stored form is gone. The spends go first, then the
// traces in rival transactions, then the records themselves, and last the marks of the coins are
// computed from what is left.
void CWallet::DropForgottenRecords(const std::vector<CWalletTx*>& forgotten)
{
    AssertLockHeld(cs_wallet);
    // Each coin's spenders are walked once, however many of them go: a load may forget thousands.
    std::unordered_set<Txid, SaltedTxidHasher> hashes;
    std::vector<COutPoint> coins;
    for (const CWalletTx* wtx : forgotten) {
        hashes.insert(wtx->GetHash());
        for (const CTxIn& txin : wtx->tx->vin) coins.push_back(txin.prevout);
    }
    std::sort(coins.begin(), coins.end());
    // Records that replaced each other share their inputs, so after sorting, equal coins are
    // neighbours and are reduced to one each.
    coins.erase(std::unique(coins.begin(), coins.end()), coins.end());
    for (const COutPoint& coin : coins) {
        auto [spend, end]{mapTxSpends.equal_range(coin)};
        while (spend != end) spend = hashes.contains(spend->second) ? mapTxSpends.erase(spend) : std::next(spend);
        // Only the other spenders of the same coins knew of them.
        const auto rivals{mapTxSpends.equal_range(coin)};
        for (auto rival{rivals.first}; rival != rivals.second; ++rival) {
            // The spends of the forgotten records are out of the index by now, so only remaining
            // transactions are met here and the look-up by id must succeed.
            CWalletTx& other{mapWallet.at(rival->second)};
            std::erase_if(other.mempool_conflicts, [&](const Txid& conflict) { return hashes.contains(conflict); });
            other.InvalidateCaches();
        }
    }
    for (CWalletTx* wtx : forgotten) {
        const Txid hash{wtx->GetHash()};
        wtxOrdered.erase(wtx->m_order_entry);
        for (uint32_t i = 0; i < wtx->tx->vout.size(); ++i) m_owned_outputs.erase(COutPoint{hash, i});
        mapWallet.erase(hash);
        NotifyTransactionChanged(hash, CT_DELETED);
    }
    for (const COutPoint& coin : coins) RefreshSpentMark(coin);
}

void CWallet::InvalidateAllTxCaches()
{
    AssertLockHeld(cs_wallet);
    for (auto& [txid, wtx] : mapWallet) wtx.InvalidateCaches();
}

bool CWallet::IsMine(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    return IsMineBesideLoad(script);
}

// Asks the filter first, which turns away most foreign scripts without touching the table, and
// then the managers listed for the script. It takes no lock and asserts none, so the caller has to
// see to it that nobody adds scripts meanwhile. Being listed isn't enough: one of the managers has
// to confirm the script.
bool CWallet::IsMineBesideLoad(const CScript& script) const
{
    if (!ScriptBitSet(script)) return false;
    const auto it{m_managers_by_script.find(script)};
    if (it == m_managers_by_script.end()) return false;
    for (const ScriptPubKeyMan* spk_man : it->second) {
        if (spk_man->IsMine(script)) return true;
    }
    return false;
}

bool CWallet::IsMine(const CTxOut& txout) const
{
    return IsMine(txout.scriptPubKey);
}

bool CWallet::IsMine(const CTxDestination& dest) const
{
    return IsMine(GetScriptForDestination(dest));
}

bool CWallet::IsMine(const CTransaction& tx) const
{
    AssertLockHeld(cs_wallet);
    for (const CTxOut& txout : tx.vout) {
        if (IsMine(txout)) return true;
    }
    return false;
}

// An outpoint of an unknown transaction, or an index beyond its outputs, is not the wallet's.
bool CWallet::IsMine(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    const CWalletTx* wtx{GetWalletTx(outpoint.hash)};
    if (!wtx || outpoint.n >= wtx->tx->vout.size()) return false;
    return IsMine(wtx->tx->vout[outpoint.n]);
}

std::set<ScriptPubKeyMan*> CWallet::AllScriptPubKeyMans() const
{
    AssertLockHeld(cs_wallet);
    std::set<ScriptPubKeyMan*> spk_mans;
    for (const auto& [id, spk_man] : m_spk_managers) spk_mans.insert(spk_man.get());
    return spk_mans;
}

// The result is a set, so a manager that serves several address types appears once, and sums over
// it don't count its pool twice.
std::set<ScriptPubKeyMan*> CWallet::ActiveScriptPubKeyMans() const
{
    AssertLockHeld(cs_wallet);
    std::set<ScriptPubKeyMan*> spk_mans;
    for (const auto* active : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const OutputType type : OUTPUT_TYPES) {
            const auto it{active->find(type)};
            if (it != active->end()) spk_mans.insert(it->second);
        }
    }
    return spk_mans;
}

ScriptPubKeyMan* CWallet::ActiveScriptPubKeyManFor(OutputType type, bool internal) const
{
    const auto& active{internal ? m_internal_spk_managers : m_external_spk_managers};
    const auto it{active.find(type)};
    return it == active.end() ? nullptr : it->second;
}

// True only when there is an active manager and each one has a ranged descriptor, that is, can
// derive more addresses. A single fixed one makes the answer false.
bool CWallet::HasHdKeys() const
{
    std::lock_guard lock{cs_wallet};
    const std::set<ScriptPubKeyMan*> active{ActiveScriptPubKeyMans()};
    if (active.empty()) return false;
    for (const ScriptPubKeyMan* spk_man : active) {
        if (!spk_man->IsRangedDescriptor()) return false;
    }
    return true;
}

ScriptPubKeyMan* CWallet::FindScriptPubKeyManById(const uint256& id) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_spk_managers.find(id)};
    return it == m_spk_managers.end() ? nullptr : it->second.get();
}

std::set<ScriptPubKeyMan*> CWallet::ScriptPubKeyMansForScript(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    if (!MaybeOwnScript(script)) return {};
    const auto it{m_managers_by_script.find(script)};
    if (it == m_managers_by_script.end()) return {};
    return {it->second.begin(), it->second.end()};
}

// Uses the manager that reported the script first. A script without managers gives null, which
// callers have to check.
std::unique_ptr<SigningProvider> CWallet::SolvingDataForScript(const CScript& script, SignatureData& sigdata) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_managers_by_script.find(script)};
    if (it == m_managers_by_script.end()) return nullptr;
    // An entry is created only with a manager in it: an empty one is reported, not read.
    CHECK_NONFATAL(!it->second.empty());
    const ScriptPubKeyMan* first{it->second.front()};
    // Asked for the signature data it fills; whether it can provide was settled by the cache.
    first->CanProvideScript(script, sigdata);
    return first->SolvingProviderFor(script);
}

std::unique_ptr<SigningProvider> CWallet::SolvingDataForScript(const CScript& script) const
{
    SignatureData sigdata;
    return SolvingDataForScript(script, sigdata);
}

// The id alone is not enough: the manager found must also be of the descriptor kind and confirm
// that it matches the descriptor.
DescriptorScriptPubKeyMan* CWallet::DescriptorManagerFor(const WalletDescriptor& desc) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_spk_managers.find(desc.id)};
    if (it == m_spk_managers.end()) return nullptr;
    auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(it->second.get())};
    return desc_spkm && desc_spkm->MatchesDescriptorId(desc) ? desc_spkm : nullptr;
}

// Three answers: nullopt for a manager that isn't active, true when it is the internal one for its
// address type, false when it is the external one. Another kind of manager raises an exception.
std::optional<bool> CWallet::IsInternalScriptPubKeyMan(ScriptPubKeyMan* spk_man) const
{
    std::lock_guard lock{cs_wallet};
    if (!ActiveScriptPubKeyMans().contains(spk_man)) return std::nullopt;
    const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
    if (!desc_spkm) throw std::runtime_error{std::string{"IsInternalScriptPubKeyMan"} + ": unexpected ScriptPubKeyMan type."};
    const WalletDescriptor desc{desc_spkm->GetWalletDescriptor()};
    const std::optional<OutputType> type{desc.descriptor ? desc.descriptor->GetOutputType() : std::nullopt};
    Assert(type.has_value());
    const auto it{m_internal_spk_managers.find(*type)};
    return it != m_internal_spk_managers.end() && it->second == spk_man;
}

std::optional<CKey> CWallet::GetKey(const CKeyID& key_id) const
{
    AssertLockHeld(cs_wallet);
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    for (const ScriptPubKeyMan* spk_man : AllScriptPubKeyMans()) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
        Assert(desc_spkm);
        // The manager's own mutex is taken while cs_wallet is held. Code that needs both must keep
        // this order, or two threads can block each other.
        std::lock_guard desc_lock{desc_spkm->m_desc_mutex};
        if (std::optional<CKey> key{desc_spkm->GetKey(key_id)}) return key;
    }
    return std::nullopt;
}

std::set<CExtPubKey> CWallet::GetActiveHDPubKeys() const
{
    AssertLockHeld(cs_wallet);
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    std::set<CExtPubKey> active_xpubs;
    for (const ScriptPubKeyMan* spk_man : ActiveScriptPubKeyMans()) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
        Assert(desc_spkm);
        const WalletDescriptor desc{desc_spkm->GetWalletDescriptor()};
        if (!desc.descriptor) continue;
        std::set<CPubKey> pubkeys;
        std::set<CExtPubKey> xpubs;
        desc.descriptor->GetPubKeys(pubkeys, xpubs);
        active_xpubs.merge(xpubs);
    }
    return active_xpubs;
}

void CWallet::RegisterScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spk_man)
{
    AssertLockHeld(cs_wallet);
    // A replaced manager would leave the active maps and the cache pointing at a destroyed one.
    CHECK_NONFATAL(!m_spk_managers.contains(id));
    // Has to be read before the move, which leaves spk_man empty.
    const int64_t creation_time{spk_man->CreationTime()};
    m_spk_managers.emplace(id, std::move(spk_man));
    LowerBirthTime(creation_time);
}

// Builds a manager for a descriptor that is in the file already and marks it so before it is
// registered. The wallet's flags decide the kind, so they have to be loaded first.
DescriptorScriptPubKeyMan& CWallet::AttachStoredDescriptor(const uint256& id, const WalletDescriptor& desc)
{
    AssertLockHeld(cs_wallet);
    std::unique_ptr<DescriptorScriptPubKeyMan> spk_man;
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        spk_man = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, desc, m_address_pool_size);
    } else {
        spk_man = std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_address_pool_size);
    }
    // Refers to the object, not to the pointer, so it stays valid when ownership moves into
    // m_spk_managers.
    DescriptorScriptPubKeyMan& attached{*spk_man};
    attached.MarkDescriptorStored();
    RegisterScriptPubKeyMan(id, std::move(spk_man));
    return attached;
}

void CWallet::LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    WalletLogPrintf("Setting spkMan to active: id = %s, type = %s, internal = %s\n", id.ToString(), FormatOutputType(type), BoolText(internal));
    // An id that was not registered throws here, so managers have to be loaded before the records
    // that make them active.
    ScriptPubKeyMan* spk_man{m_spk_managers.at(id).get()};
    auto& side{internal ? m_internal_spk_managers : m_external_spk_managers};
    auto& other_side{internal ? m_external_spk_managers : m_internal_spk_managers};
    side[type] = spk_man;
    const auto other{other_side.find(type)};
    // One manager must not serve both sides of a type. If it was the internal one and is now made
    // external, its internal place is emptied. A different manager on the other side stays.
    if (other != other_side.end() && other->second == spk_man) other_side.erase(other);
    NotifyCanGetAddressesChanged();
}

void CWallet::AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    // Stored before memory changes, so a failed write leaves the active manager as it was. The
    // numeric value of the type goes into the record, so renumbering OutputType would change the
    // meaning of existing files.
    if (!batch.WriteActiveSpkmRecord(static_cast<uint8_t>(type), id, internal)) {
        throw std::runtime_error{std::string{"AddActiveScriptPubKeyManWithDb"} + ": writing active ScriptPubKeyMan id failed"};
    }
    LoadActiveScriptPubKeyMan(id, type, internal);
}

void CWallet::ActivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    WalletBatch batch{Database()};
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
}

void CWallet::DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    AssertLockHeld(cs_wallet);
    auto& side{internal ? m_internal_spk_managers : m_external_spk_managers};
    const auto it{side.find(type)};
    // Only the manager that holds the place can be removed from it; if another has taken over
    // since, nothing is erased. The manager itself stays registered and its scripts remain the
    // wallet's.
    if (it != side.end() && it->second->Id() == id) {
        WalletLogPrintf("Deactivate spkMan: id = %s, type = %s, internal = %s\n", id.ToString(), FormatOutputType(type), BoolText(internal));
        WalletBatch batch{Database()};
        if (!batch.EraseActiveSpkmRecord(static_cast<uint8_t>(type), internal)) {
            throw std::runtime_error{std::string{"DeactivateScriptPubKeyMan"} + ": erasing active ScriptPubKeyMan id failed"};
        }
        side.erase(it);
    }
    NotifyCanGetAddressesChanged();
}

void CWallet::ConnectScriptPubKeyManNotifiers()
{
    // The active maps are guarded; the registry mutex the caller holds comes before cs_wallet.
    std::lock_guard lock{cs_wallet};
    // Only managers that are active at this moment are connected. The handlers capture the wallet,
    // so they must not be called after it is gone.
    for (ScriptPubKeyMan* spk_man : ActiveScriptPubKeyMans()) {
        spk_man->CanProvideAddressesChanged.connect([this] { NotifyCanGetAddressesChanged(); });
        spk_man->CreationTimeChanged.connect([this](const ScriptPubKeyMan*, int64_t time) { LowerBirthTime(time); });
    }
}

unsigned int CWallet::TotalKeyPoolSize() const
{
    AssertLockHeld(cs_wallet);
    unsigned int size{0};
    for (const ScriptPubKeyMan* spk_man : ActiveScriptPubKeyMans()) size += spk_man->UnusedPoolSize();
    return size;
}

bool CWallet::TopUpActiveKeyPools(unsigned int size)
{
    std::lock_guard lock{cs_wallet};
    bool all_topped_up{true};
    for (ScriptPubKeyMan* spk_man : ActiveScriptPubKeyMans()) {
        // A failure is remembered but doesn't end the loop, so the other managers are still topped
        // up.
        if (!spk_man->TopUp(size)) all_topped_up = false;
    }
    return all_topped_up;
}

bool CWallet::IsActiveManager(const ScriptPubKeyMan& spk_man) const
{
    std::lock_guard lock{cs_wallet};
    for (const auto* active : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const auto& [type, active_spk_man] : *active) {
            if (active_spk_man == &spk_man) return true;
        }
    }
    return false;
}

std::vector<WalletDescriptor> CWallet::DescriptorsForScript(const CScript& script) const
{
    std::lock_guard lock{cs_wallet};
    std::vector<WalletDescriptor> descs;
    for (const ScriptPubKeyMan* spk_man : ScriptPubKeyMansForScript(script)) {
        if (const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)}) {
            descs.push_back(desc_spkm->GetWalletDescriptor());
        }
    }
    return descs;
}

// Reserves and keeps an address in one go. When the reservation fails it holds no index, and the
// error is passed on to the caller.
util::Result<CTxDestination> CWallet::NewChangeDestination(OutputType type)
{
    std::lock_guard lock{cs_wallet};
    DestinationReservation reservation{this, type};
    util::Result<CTxDestination> dest{reservation.Reserve(/*internal=*/true)};
    if (dest) reservation.Keep();
    return dest;
}

bool CWallet::IsPreviouslySpentDestination(const CTxDestination& dest) const
{
    std::lock_guard lock{cs_wallet};
    const auto it{m_address_book.find(dest)};
    return it != m_address_book.end() && it->second.m_used;
}

unsigned int CWallet::ReceiveKeyPoolSize() const
{
    AssertLockHeld(cs_wallet);
    unsigned int size{0};
    for (const auto& [type, spk_man] : m_external_spk_managers) size += spk_man->UnusedPoolSize();
    return size;
}

util::Result<CTxDestination> CWallet::GetNewDestination(OutputType type, const std::string& label)
{
    std::lock_guard lock{cs_wallet};
    const auto it{m_external_spk_managers.find(type)};
    if (it == m_external_spk_managers.end()) {
        return util::Error{tinyformat::FormatBilingual("Error: No %s addresses available.", FormatOutputType(type))};
    }
    util::Result<CTxDestination> dest{it->second->GetNewDestination(type)};
    if (!dest) return dest;
    // Its index stays used; but without an entry a payment to it would pass for change. Both
    // records of the entry are stored, or neither.
    const bool had_entry{m_address_book.contains(*dest)};
    if (!RunWithinTxn(Database(), "new destination's address book entry", [&](WalletBatch& batch) {
            return StoreAddressBookEntryWithDB(batch, *dest, label, AddressPurpose::Receive);
        })) {
        // StoreAddressBookEntryWithDB puts the entry into memory before it writes, so an entry it
        // created has to be taken back after a failure. One that existed before stays.
        if (!had_entry) m_address_book.erase(*dest);
        return util::Error{tinyformat::FormatBilingual("Error: Unable to write the address book entry to the wallet database")};
    }
    return dest;
}

bool CWallet::CanHandOutAddresses(bool internal) const
{
    std::lock_guard lock{cs_wallet};
    if (m_spk_managers.empty()) return false;
    const auto& active{internal ? m_internal_spk_managers : m_external_spk_managers};
    for (const OutputType type : OUTPUT_TYPES) {
        const auto it{active.find(type)};
        // One address type that can deliver is enough; callers that need a certain type still have
        // to expect an error for it.
        if (it != active.end() && it->second->CanProvideAddresses(internal)) return true;
    }
    return false;
}

bool CWallet::StoreAddressBookEntry(const CTxDestination& dest, const std::string& label, std::optional<AddressPurpose> purpose)
{
    WalletBatch batch{Database()};
    return StoreAddressBookEntryWithDB(batch, dest, label, purpose);
}

// Updates the entry in memory, then writes its records, then tells the listeners. The block gives
// up this function's own hold on cs_wallet before the writing and the signal. A missing purpose
// leaves the stored one as it is and writes no purpose record.
bool CWallet::StoreAddressBookEntryWithDB(WalletBatch& batch, const CTxDestination& dest, const std::string& label, std::optional<AddressPurpose> purpose)
{
    bool updated;
    bool is_mine;
    std::optional<AddressPurpose> stored_purpose;
    {
        std::lock_guard lock{cs_wallet};
        AddressBookEntry& entry{m_address_book[dest]};
        // A change entry gaining its first label is new to listeners.
        updated = entry.m_label.has_value();
        entry.m_label = label;
        is_mine = IsMine(dest);
        if (purpose) entry.m_purpose = purpose;
        stored_purpose = entry.m_purpose;
    }
    const std::string address{EncodeDestination(dest)};
    if (purpose && !batch.WritePurposeRecord(address, PurposeText(*purpose))) {
        WalletLogPrintf("Error: fail to write address book 'purpose' entry\n");
        return false;
    }
    if (!batch.WriteNameRecord(address, label)) {
        WalletLogPrintf("Error: fail to write address book 'name' entry\n");
        return false;
    }
    // Without a stored purpose one is derived for the listeners only: Receive for the wallet's own
    // address, Send for a foreign one.
    const AddressPurpose signalled{stored_purpose.value_or(is_mine ? AddressPurpose::Receive : AddressPurpose::Send)};
    AddressBookChanged(dest, label, is_mine, signalled, updated ? CT_UPDATED : CT_NEW);
    return true;
}

// The entry's data, purpose and name are separate records. One database transaction covers them,
// so a failure halfway doesn't leave a partly erased entry in the file.
bool CWallet::DelAddressBook(const CTxDestination& dest)
{
    return RunWithinTxn(Database(), "address book entry removal", [&](WalletBatch& batch) { return DelAddressBookWithDB(batch, dest); });
}

bool CWallet::DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& dest)
{
    const std::string address{EncodeDestination(dest)};
    {
        std::lock_guard lock{cs_wallet};
        // An address of the wallet keeps its entry, because without one payments to it would be
        // taken for change.
        if (IsMine(dest)) {
            WalletLogPrintf("%s called with IsMine address, NOT SUPPORTED. Please report this bug! %s\n", "DelAddressBookWithDB", PACKAGE_BUGREPORT);
            return false;
        }
        if (!batch.EraseAddressDataRecords(dest)) {
            WalletLogPrintf("Error: cannot erase address book entry data\n");
            return false;
        }
        if (!batch.ErasePurposeRecord(address)) {
            WalletLogPrintf("Error: cannot erase address book entry purpose\n");
            return false;
        }
        if (!batch.EraseNameRecord(address)) {
            WalletLogPrintf("Error: cannot erase address book entry name\n");
            return false;
        }
        // Memory follows only after the three erasures have succeeded.
        m_address_book.erase(dest);
    }
    AddressBookChanged(dest, "", /*is_mine=*/false, AddressPurpose::Send, CT_DELETED);
    return true;
}

// An entry without a label is change: the visitor then gets an empty label together with the flag,
// which tells it apart from an entry whose label is really empty. The visitor must not add or
// remove entries, as the loop is walking the map.
void CWallet::VisitAddressBook(const AddressBookVisitor& visit) const
{
    AssertLockHeld(cs_wallet);
    for (const auto& [dest, entry] : m_address_book) {
        visit(dest, entry.m_label.value_or(""), !entry.m_label.has_value(), entry.m_purpose);
    }
}

std::set<std::string> CWallet::ListAddrBookLabels(std::optional<AddressPurpose> purpose) const
{
    AssertLockHeld(cs_wallet);
    std::set<std::string> labels;
    VisitAddressBook([&](const CTxDestination&, const std::string& label, bool is_change, const std::optional<AddressPurpose>& entry_purpose) {
        if (is_change) return;
        // When a purpose is asked for, an entry that has none stored is left out too.
        if (purpose && entry_purpose != purpose) return;
        labels.insert(label);
    });
    return labels;
}

std::vector<CTxDestination> CWallet::ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const
{
    AssertLockHeld(cs_wallet);
    const AddrBookFilter used_filter{filter.value_or(AddrBookFilter{})};
    std::vector<CTxDestination> dests;
    VisitAddressBook([&](const CTxDestination& dest, const std::string& label, bool is_change, const std::optional<AddressPurpose>&) {
        if (used_filter.m_ignore_change && is_change) return;
        // A change entry arrives with an empty label, so a filter for the empty label matches it
        // as well unless m_ignore_change has excluded it before.
        if (used_filter.m_label && *used_filter.m_label != label) return;
        dests.push_back(dest);
    });
    return dests;
}

// With allow_change false, an entry without a label is treated as absent. The pointer is to the
// entry inside m_address_book and must not be used after that entry is erased.
const AddressBookEntry* CWallet::LookupAddressBookEntry(const CTxDestination& dest, bool allow_change) const
{
    AssertLockHeld(cs_wallet);
    const auto it{m_address_book.find(dest)};
    if (it == m_address_book.end()) return nullptr;
    if (!allow_change && !it->second.m_label) return nullptr;
    return &it->second;
}

bool CWallet::IsScriptDestinationUsed(const CScript& script) const
{
    AssertLockHeld(cs_wallet);
    CTxDestination dest;
    if (!ExtractDestination(script, dest)) return false;
    const auto it{m_address_book.find(dest)};
    return it != m_address_book.end() && it->second.m_used;
}

bool CWallet::StoreReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id, const std::string& request)
{
    AssertLockHeld(cs_wallet);
    // The file is written first, so memory never holds a request whose record failed to be stored.
    if (!batch.WriteReceiveRequestRecord(dest, id, request)) return false;
    m_address_book[dest].m_receive_requests[id] = request;
    return true;
}

bool CWallet::DropReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id)
{
    AssertLockHeld(cs_wallet);
    if (!batch.EraseReceiveRequestRecord(dest, id)) return false;
    m_address_book[dest].m_receive_requests.erase(id);
    return true;
}

std::vector<std::string> CWallet::AllReceiveRequests() const
{
    AssertLockHeld(cs_wallet);
    std::vector<std::string> requests;
    for (const auto& [dest, entry] : m_address_book) {
        for (const auto& [id, request] : entry.m_receive_requests) requests.push_back(request);
    }
    return requests;
}

void CWallet::LoadReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request)
{
    std::lock_guard lock{cs_wallet};
    m_address_book[dest].m_receive_requests[id] = request;
}

// Restores the mark from the file without writing it. The address may have no entry yet; one is
// then created without a label and counts as change until it gets one.
void CWallet::LoadUsedFlag(const CTxDestination& dest)
{
    std::lock_guard lock{cs_wallet};
    m_address_book[dest].m_used = true;
}

bool CWallet::LockOutpoint(const COutPoint& outpoint, bool persist)
{
    AssertLockHeld(cs_wallet);
    // A temporary lock turns persistent once its record is asked for, so an unlock erases that
    // record instead of leaving a lock that returns on the next load.
    bool& persisted{m_locked_outpoints.try_emplace(outpoint, persist).first->second};
    // Asking for a temporary lock on a coin that is locked persistently changes nothing:
    // try_emplace keeps the earlier value, and its record stays in the file.
    if (!persist) return true;
    persisted = true;
    WalletBatch batch{Database()};
    return batch.WriteLockedCoinRecord(outpoint);
}

// Unlocking a coin that isn't locked succeeds. Only a persistent lock has a record, so the
// database is opened for that case alone.
bool CWallet::UnlockOutpoint(const COutPoint& outpoint)
{
    AssertLockHeld(cs_wallet);
    const auto it{m_locked_outpoints.find(outpoint)};
    if (it == m_locked_outpoints.end()) return true;
    const bool persisted{it->second};
    m_locked_outpoints.erase(it);
    if (!persisted) return true;
    WalletBatch batch{Database()};
    return batch.EraseLockedCoinRecord(outpoint);
}

bool CWallet::UnlockAllOutpoints()
{
    AssertLockHeld(cs_wallet);
    WalletBatch batch{Database()};
    bool success{true};
    for (const auto& [outpoint, persisted] : m_locked_outpoints) {
        // Temporary locks have no record to erase. After a failed erasure no more are tried and
        // the result is false.
        if (persisted && success) success = batch.EraseLockedCoinRecord(outpoint);
    }
    m_locked_outpoints.clear();
    return success;
}

bool CWallet::IsOutpointLocked(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    return m_locked_outpoints.contains(outpoint);
}

void CWallet::ListLockedOutpoints(std::vector<COutPoint>& outpoints) const
{
    AssertLockHeld(cs_wallet);
    for (const auto& [outpoint, persisted] : m_locked_outpoints) outpoints.push_back(outpoint);
}

void CWallet::LoadLockedOutpoint(const COutPoint& outpoint, bool persisted)
{
    std::lock_guard lock{cs_wallet};
    // An outpoint that is already locked keeps its present lock.
    m_locked_outpoints.try_emplace(outpoint, persisted);
}

// Hands out one address and holds its index until Keep or Release. While an index is held, further
// calls return the same address and don't use up another.
util::Result<CTxDestination> DestinationReservation::Reserve(bool internal)
{
    AssertLockHeld(m_wallet->cs_wallet);
    const auto& active{internal ? m_wallet->m_internal_spk_managers : m_wallet->m_external_spk_managers};
    const auto it{active.find(m_type)};
    if (it == active.end()) {
        return util::Error{tinyformat::FormatBilingual("Error: No %s addresses available.", FormatOutputType(m_type))};
    }
    // A held index belongs to the manager that handed it out, whatever is active now.
    if (m_index != -1) return m_destination;
    m_manager = it->second;
    int64_t index{-1};
    util::Result<CTxDestination> dest{m_manager->ReserveDestination(m_type, internal, index)};
    // The manager may report an index with its error; holding it would give back someone else's address.
    if (!dest) return dest;
    // An index other than -1 is the sign that something is held, so it is set only after the
    // manager has succeeded.
    m_index = index;
    m_destination = *dest;
    return dest;
}

// Makes the reservation final. Resetting the index to -1 means that a later Release finds nothing
// to give back, and that the next Reserve asks for a fresh address.
void DestinationReservation::Keep()
{
    if (m_index != -1) m_manager->KeepDestination(m_index, m_type);
    m_index = -1;
    m_destination = CNoDestination{};
}

void DestinationReservation::Release()
{
    if (m_index != -1) m_manager->ReturnDestination(m_index, m_internal, m_destination);
    m_index = -1;
    m_destination = CNoDestination{};
}

} // namespace wallet
