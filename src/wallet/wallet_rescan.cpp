// How a wallet catches up with blocks it did not hear of live: binding a new wallet to the chain
// (the cross-chain check, the subscription, the catch-up height and its blocks on disk), the block
// scan in its filter-guided and full-read variants, the rescan from a point in time, and the
// reservation that keeps two scans of one wallet apart.
#include <wallet/wallet.h>

#include <blockfilter.h>
#include <chain.h>
#include <coins.h>
#include <common/args.h>
#include <primitives/block.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace wallet {

using interfaces::FoundBlock;

namespace {

/** Block times may lag the real time this much; a key's birth is moved back by it before a scan. */
constexpr int64_t TIMESTAMP_WINDOW{7200};
/** A running scan logs, and saves its progress, at most this often. */
constexpr std::chrono::seconds SCAN_LOG_INTERVAL{60};

bilingual_str TranslatedText(const char* text) { return util::TranslateLiteral({text, &g_translation_hook}); }

/**
 * The elements of the basic block filter a fast scan asks about: every output script of every key
 * manager. Managers whose range grows during the scan (top-ups) add only their new scripts.
 */
class BlockFilterRescanMatcher
{
public:
    explicit BlockFilterRescanMatcher(const CWallet& wallet) : m_wallet{wallet}
    {
        std::lock_guard lock{m_wallet.cs_wallet};
        for (ScriptPubKeyMan* spk_man : m_wallet.AllScriptPubKeyMans()) {
            const auto* desc_spk_man{dynamic_cast<const DescriptorScriptPubKeyMan*>(spk_man)};
            Assert(desc_spk_man);
            AddScripts(desc_spk_man->ScriptPubKeys(0));
            const WalletDescriptor desc{desc_spk_man->GetWalletDescriptor()};
            if (desc.descriptor && desc.descriptor->IsRange()) m_last_range_ends.emplace(desc_spk_man->Id(), desc.range_end);
        }
    }

    void UpdateIfNeeded()
    {
        std::lock_guard lock{m_wallet.cs_wallet};
        for (auto& [id, last_range_end] : m_last_range_ends) {
            const auto* desc_spk_man{dynamic_cast<const DescriptorScriptPubKeyMan*>(m_wallet.FindScriptPubKeyManById(id))};
            Assert(desc_spk_man);
            const int32_t range_end{desc_spk_man->GetWalletDescriptor().range_end};
            if (range_end <= last_range_end) continue;
            AddScripts(desc_spk_man->ScriptPubKeys(last_range_end));
            last_range_end = range_end;
        }
    }

    /** None when the block has no filter. */
    std::optional<bool> MatchesBlock(const uint256& block_hash) const
    {
        return m_wallet.chain().blockFilterMatches(BlockFilterType::BASIC, block_hash, m_filter_set);
    }

private:
    template <typename Scripts>
    void AddScripts(const Scripts& scripts)
    {
        for (const CScript& script : scripts) m_filter_set.emplace(script.begin(), script.end());
    }

    const CWallet& m_wallet;
    std::map<uint256, int32_t> m_last_range_ends;
    interfaces::BlockFilterElements m_filter_set;
};

} // namespace

WalletRescanReserver::~WalletRescanReserver()
{
    if (!m_could_reserve) return;
    m_wallet.m_scanning = false;
    m_wallet.m_scanning_with_passphrase = false;
}

bool WalletRescanReserver::TryReserve(bool with_passphrase)
{
    Assert(!m_could_reserve);
    if (m_wallet.m_scanning.exchange(true)) return false;
    m_wallet.m_scanning_with_passphrase = with_passphrase;
    m_wallet.m_scanning_start = Clock::now();
    m_wallet.m_scanning_progress = 0;
    m_could_reserve = true;
    return true;
}

void CWallet::SetLastProcessedBlock(int height, const uint256& hash)
{
    AssertLockHeld(cs_wallet);
    m_last_block_processed = hash;
    m_last_block_processed_height = height;
    PersistBestBlock();
}

bool CWallet::AttachToChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required, bilingual_str& error,
                            std::vector<bilingual_str>& warnings)
{
    try {
        return AttachToChainLocked(wallet, chain, rescan_required, error, warnings);
    } catch (...) {
        // The subscription holds the wallet: kept, the failed load would leave an instance that
        // nobody can unload following the chain and holding the wallet's file. Waited for without
        // cs_wallet, which the queued notifications take.
        wallet->DetachChainNotifications();
        throw;
    }
}

namespace {

/** Scans an attach makes when roll-backs keep taking blocks off the chain under it. */
constexpr int MAX_ATTACH_SCANS{10};

/** The height of the last block before block that the active chain holds; nothing while the
 *  chain still holds block itself (its data was missing) or when the node does not know it. */
std::optional<int> ForkHeightOf(interfaces::Chain& chain, const uint256& block)
{
    bool active{false};
    if (block.IsNull() || !chain.findBlock(block, FoundBlock{}.inActiveChain(active)) || active) return std::nullopt;
    // Where it forks from the tip: one lookup, not one per height on the way down.
    uint256 tip;
    int fork_height{-1};
    if (!chain.findActiveTip(FoundBlock{}.hash(tip)) || !chain.commonAncestor(block, tip, FoundBlock{}.height(fork_height))) return std::nullopt;
    return fork_height;
}

/**
 * Confirms again each coinbase stored as given up whose outputs the chain's coin set holds: its
 * block is in the active chain, at the height its coin names, however the wallet missed its return
 * (a disconnection heard that the wallet never processed, in a file of an older build). The block
 * is read to be sure of it where it can be, as the chain may move between the two look-ups; what
 * it gave up with the coinbase comes back with it.
 */
void PlaceAbandonedCoinbasesInChain(CWallet& wallet, interfaces::Chain& chain)
{
    AssertLockHeld(wallet.cs_wallet);
    std::map<COutPoint, Coin> coins;
    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (!wtx.IsCoinBase() || !wtx.isAbandoned()) continue;
        for (uint32_t i{0}; i < wtx.tx->vout.size(); ++i) coins.emplace(COutPoint{txid, i}, Coin{});
    }
    if (coins.empty()) return;
    chain.lookupCoins(coins);
    std::map<Txid, int> in_chain;
    for (const auto& [outpoint, coin] : coins) {
        if (!coin.IsSpent() && coin.IsCoinBase()) in_chain.emplace(outpoint.hash, static_cast<int>(coin.nHeight));
    }
    uint256 tip;
    if (in_chain.empty() || !chain.findActiveTip(FoundBlock{}.hash(tip))) return;
    std::vector<std::pair<CTransactionRef, TxStateConfirmed>> placed;
    for (const auto& [txid, height] : in_chain) {
        CBlock block;
        bool active{false};
        uint256 block_hash;
        if (!chain.findAncestorByHeight(tip, height, FoundBlock{}.hash(block_hash)) ||
            !chain.findBlock(block_hash, FoundBlock{}.data(block).inActiveChain(active)) || !active) {
            continue;
        }
        // A block without its data (pruned, or below a snapshot) cannot leave the chain, as its
        // disconnection would read it: it is the block the coin names. One that failed to read is not.
        if (block.vtx.empty() ? chain.blocksAvailable(block_hash, height, std::nullopt) : block.vtx[0]->GetHash() != txid) continue;
        placed.emplace_back(wallet.mapWallet.at(txid).tx, TxStateConfirmed{block_hash, height, /*index=*/0});
    }
    if (placed.empty()) return;
    // One database transaction: a coinbase back with some of what it gave up, and not the rest,
    // would not be looked at again.
    const std::runtime_error write_failed{"DB error placing a coinbase again, write failed"};
    WalletBatch batch{wallet.Database()};
    if (!batch.TxnBegin()) throw write_failed;
    try {
        for (const auto& [tx, state] : placed) {
            wallet.WalletLogPrintf("Coinbase transaction %s is in its block %s again\n", tx->GetHash().ToString(), state.confirmed_block_hash.ToString());
            wallet.SyncWalletTransaction(tx, state, /*update_tx=*/true, /*rescanning_old_block=*/false, &batch);
        }
        if (!batch.TxnCommit()) throw write_failed;
    } catch (...) {
        if (batch.HasActiveTxn()) batch.TxnAbort();
        throw;
    }
}

} // namespace

bool CWallet::AttachToChainLocked(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required, bilingual_str& error,
                                  std::vector<bilingual_str>& warnings)
{
    std::lock_guard lock{wallet->cs_wallet};
    // The last block was set to the tip before the scan: once the attach failed, an event queued
    // meanwhile (a flush of the chain state, a block) would store it as the best block before the
    // subscription ends, and the next load would not scan what this one missed.
    try {
        if (AttachToChainUnderLock(wallet, chain, rescan_required, error, warnings)) return true;
    } catch (...) {
        wallet->m_chain_sync_failed = true;
        throw;
    }
    wallet->m_chain_sync_failed = true;
    return false;
}

bool CWallet::AttachToChainUnderLock(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, bool rescan_required, bilingual_str& error,
                                     std::vector<bilingual_str>& warnings)
{
    AssertLockHeld(wallet->cs_wallet);
    Assert(!wallet->m_chain || wallet->m_chain == &chain);
    wallet->m_chain = &chain;

    if (!globalArgs.GetOptionBoolOr("-walletcrosschain", false)) {
        WalletBatch batch{wallet->Database()};
        CBlockLocator locator;
        if (batch.ReadBestBlockRecord(locator) && !locator.vHave.empty() && chain.activeHeight()) {
            if (chain.getBlockHash(0) != locator.vHave.back()) {
                error = UntranslatedText("Wallet files should not be reused across chains. Restart zeltard with -walletcrosschain to override.");
                return false;
            }
        }
    }

    // Subscribed before the catch-up scan: blocks connected while it runs are queued until the
    // wallet lock is released, so none falls between the scan and the notifications.
    wallet->m_chain_notifications.reset();
    wallet->m_chain_notifications = chain.subscribeNotifications(wallet);
    // A block that left the chain while the records were read may be back; from here on the
    // notifications tell what happens to it.
    wallet->PlaceUnplacedCoinbases();
    PlaceAbandonedCoinbasesInChain(*wallet, chain);
    // Pruning keeps what the unlock's scan will read, from before the catch-up reads any of it.
    wallet->KeepBlocksForUnlock();
    // Blocks an unlock must read again that are gone already: every load says so until they are read.
    std::optional<size_t> pruned_warning;
    if (wallet->m_unscanned_from && chain.anyBlocksPruned()) {
        uint256 tip;
        if (chain.findActiveTip(FoundBlock{}.hash(tip)) && !chain.blocksAvailable(tip, *wallet->m_unscanned_from)) {
            pruned_warning = warnings.size();
            warnings.push_back(PrunedBlocksForUnlockError(*wallet->m_unscanned_from));
        }
    }

    int rescan_height{0};
    if (!rescan_required) {
        WalletBatch batch{wallet->Database()};
        CBlockLocator locator;
        if (batch.ReadBestBlockRecord(locator)) {
            if (const std::optional<int> fork_height{chain.locatorForkHeight(locator)}) rescan_height = *fork_height;
        }
    }
    // Subscribed now, the wallet hears of every later change; one a record's block made before
    // (it left the chain while the records were read, and is back) is found by scanning it again.
    for (const uint256& block : wallet->m_blocks_left_while_read) {
        int height{-1};
        bool active{false};
        if (chain.findBlock(block, FoundBlock{}.height(height).inActiveChain(active)) && active) rescan_height = std::min(rescan_height, height);
    }
    wallet->m_blocks_left_while_read.clear();

    uint256 tip_hash;
    int tip_height_read{-1};
    if (!chain.findActiveTip(FoundBlock{}.hash(tip_hash).height(tip_height_read))) {
        wallet->m_last_block_processed.SetNull();
        wallet->m_last_block_processed_height = -1;
        return true;
    }
    const std::optional<int> tip_height{tip_height_read};
    wallet->m_last_block_processed = tip_hash;
    wallet->m_last_block_processed_height = *tip_height;
    if (*tip_height == rescan_height) return true;

    // Blocks older than the wallet's first key cannot concern it.
    if (!chain.firstBlockAtTimeAndHeight(wallet->m_birth_time.load() - TIMESTAMP_WINDOW, rescan_height, FoundBlock{}.height(rescan_height))) {
        rescan_height = *tip_height;
    }

    const bool pruned{chain.anyBlocksPruned()};
    if (pruned || chain.firstUsableChainstateFlag()) {
        int block_height{*tip_height};
        while (block_height > 0 && chain.blockDataAtHeight(block_height - 1) && block_height != rescan_height) --block_height;
        if (block_height != rescan_height && pruned && (wallet->m_left_out_since || wallet->m_unscanned_from)) {
            // The stored best block is held for the unlock: blocks pruned since (by a build that did
            // not keep them, or while the wallet was not loaded) leave the load to go on with what is
            // stored, and the unlock to say what it cannot read. What the catch-up skips is stored
            // for the unlock too, so that a restart does not forget it.
            wallet->WalletLogPrintf("Warning: the blocks from height %d on, held for the unlock's scan, are pruned; catching up from block %d\n",
                                    rescan_height, block_height);
            wallet->StoreUnscannedFrom(rescan_height);
            const bilingual_str warning{PrunedBlocksForUnlockError(wallet->m_unscanned_from.value_or(rescan_height))};
            if (pruned_warning) {
                warnings[*pruned_warning] = warning;
            } else {
                warnings.push_back(warning);
            }
            rescan_height = block_height;
        } else if (block_height != rescan_height) {
            if (pruned) {
                error = TranslatedText("Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the whole blockchain again in case of a pruned node)");
            } else {
                error = tinyformat::FormatBilingual("Error loading wallet. Wallet requires blocks to be downloaded, and software does not currently support loading wallets while blocks are being downloaded out of order when using assumeutxo snapshots. Wallet should be able to load successfully after node sync reaches height %s",
                                                    block_height);
            }
            return false;
        }
    }

    chain.initMessage(TranslatedText("Rescanning…").translated);
    wallet->WalletLogPrintf("Rescanning last %i blocks (from block %i)...\n", *tip_height - rescan_height, rescan_height);

    WalletRescanReserver reserver{*wallet};
    if (!reserver.TryReserve()) {
        error = TranslatedText("Failed to acquire rescan reserver during wallet initialization");
        return false;
    }
    ScanResult result;
    // Taken from the tip read above: the chain may have rolled back below the height meanwhile.
    uint256 rescan_block;
    if (!chain.findAncestorByHeight(tip_hash, rescan_height, FoundBlock{}.hash(rescan_block))) {
        error = TranslatedText("Failed to rescan the wallet during initialization");
        return false;
    }
    for (int scan{1};; ++scan) {
        result = wallet->ScanForWalletTransactions(rescan_block, rescan_height, /*max_height=*/std::nullopt, reserver, /*update=*/true,
                                                   /*save_progress=*/true);
        // A roll-back took a block off the chain under the scan: what it brings from here on is
        // queued for the wallet, so the scan goes again from where its block forks, up to the tip.
        const std::optional<int> fork_height{result.outcome == ScanResult::FAILED && scan < MAX_ATTACH_SCANS ? ForkHeightOf(chain, result.last_failed_block)
                                                                                                            : std::nullopt};
        uint256 new_tip_hash;
        int new_tip{-1};
        if (!fork_height || !chain.findActiveTip(FoundBlock{}.hash(new_tip_hash).height(new_tip))) break;
        wallet->WalletLogPrintf("Block %s left the chain during the rescan; rescanning from block %i\n", result.last_failed_block.ToString(), *fork_height);
        wallet->m_last_block_processed = new_tip_hash;
        wallet->m_last_block_processed_height = new_tip;
        rescan_height = std::min(*fork_height, new_tip);
        // Taken from the block that left, not from the chain, which may move again meanwhile.
        if (!chain.findAncestorByHeight(result.last_failed_block, rescan_height, FoundBlock{}.hash(rescan_block))) break;
    }
    if (result.outcome != ScanResult::COMPLETE) {
        error = TranslatedText("Failed to rescan the wallet during initialization");
        return false;
    }
    // A scan stopped by shutdown before its first block leaves the tip recorded above, unwritten.
    if (result.scanned_height) wallet->SetLastProcessedBlock(*result.scanned_height, result.scanned_block);
    return true;
}

CWallet::ScanResult CWallet::ScanForWalletTransactions(const uint256& start_block, int start_height, std::optional<int> max_height,
                                                       const WalletRescanReserver& reserver, bool update, bool save_progress)
{
    auto interval_start{reserver.Now()};
    const auto start_time{interval_start};
    Assert(reserver.isReserved());

    std::unique_ptr<BlockFilterRescanMatcher> matcher;
    if (chain().blockFilterIndexExists(BlockFilterType::BASIC)) matcher = std::make_unique<BlockFilterRescanMatcher>(*this);
    WalletLogPrintf("Rescan started from block %s... (%s)\n", start_block.ToString(),
                    matcher ? "fast variant using block filters" : "slow variant inspecting all blocks");

    m_abort_rescan = false;
    const std::string title{tinyformat::FormatToString("[%s] %s", m_name.empty() ? TranslatedText("default wallet").translated : m_name,
                                                       TranslatedText("Rescanning…").translated)};
    NotifyProgress(title, 0);

    uint256 tip_hash;
    {
        std::lock_guard lock{cs_wallet};
        tip_hash = GetLastBlockHash();
    }
    uint256 end_hash{tip_hash};
    if (max_height) chain().findAncestorByHeight(tip_hash, *max_height, FoundBlock{}.hash(end_hash));
    const double progress_begin{chain().progressOfBlock(start_block)};
    double progress_end{chain().progressOfBlock(end_hash)};
    double progress_current{progress_begin};
    int block_height{start_height};
    uint256 block_hash{start_block};
    ScanResult result;

    while (!m_abort_rescan && !chain().shutdownRequested()) {
        const bool has_span{progress_end - progress_begin > 0.0};
        m_scanning_progress = has_span ? (progress_current - progress_begin) / (progress_end - progress_begin) : 0.0;
        if (block_height % 100 == 0 && has_span) {
            NotifyProgress(title, std::clamp(static_cast<int>(m_scanning_progress.load() * 100), 1, 99));
        }
        const bool interval{reserver.Now() >= interval_start + SCAN_LOG_INTERVAL};
        if (interval) {
            interval_start = reserver.Now();
            WalletLogPrintf("Still rescanning. At block %d. Progress=%f\n", block_height, progress_current);
        }

        bool fetch{true};
        if (matcher) {
            matcher->UpdateIfNeeded();
            const std::optional<bool> matches{matcher->MatchesBlock(block_hash)};
            if (!matches) {
                LogDebug(KXLog::SCAN, "Fast rescan: inspect block %d [%s] (WARNING: block filter not found!)\n", block_height, block_hash.ToString());
            } else if (*matches) {
                LogDebug(KXLog::SCAN, "Fast rescan: inspect block %d [%s] (filter matched)\n", block_height, block_hash.ToString());
            } else {
                result.scanned_block = block_hash;
                result.scanned_height = block_height;
                fetch = false;
            }
        }

        // Looked up apart from the data read: the chain may reorganise while the block is read.
        bool block_still_active{false};
        bool has_next{false};
        uint256 next_hash;
        chain().findBlock(block_hash, FoundBlock{}.inActiveChain(block_still_active).nextBlock(FoundBlock{}.inActiveChain(has_next).hash(next_hash)));

        if (fetch) {
            CBlock block;
            CBlockLocator locator;
            FoundBlock request{FoundBlock{}.data(block)};
            if (save_progress && interval) request.locator(locator);
            // A failed read leaves an empty block: every stored block has its coinbase.
            if (chain().findBlock(block_hash, request) && !block.vtx.empty()) {
                std::lock_guard lock{cs_wallet};
                if (!block_still_active) {
                    result.last_failed_block = block_hash;
                    result.outcome = ScanResult::FAILED;
                    break;
                }
                // The block's records and the progress saved with it in one commit: one sync for a
                // block of many records, and a kill keeps both or neither.
                const std::runtime_error write_failed{"DB error adding transaction to wallet, write failed"};
                WalletBatch batch{Database()};
                if (!batch.TxnBegin()) throw write_failed;
                try {
                    for (size_t index = 0; index < block.vtx.size(); ++index) {
                        SyncWalletTransaction(block.vtx[index], TxStateConfirmed{block_hash, block_height, static_cast<int>(index)}, update,
                                              /*rescanning_old_block=*/true, &batch);
                    }
                    // Like every best-block write, none once a chain event failed or while positions
                    // are left out for the unlock, whose scan starts from the stored block. Nor above
                    // the wallet's own tip: a block the wallet took off since the scan read it may
                    // hold what it gave up, and its return is still to come.
                    uint256 own_chain_block;
                    if (!locator.vHave.empty() && !m_chain_sync_failed && !m_left_out_since &&
                        chain().findAncestorByHeight(m_last_block_processed, block_height, FoundBlock{}.hash(own_chain_block)) &&
                        own_chain_block == block_hash) {
                        WalletLogPrintf("Saving scan progress %d.\n", block_height);
                        batch.WriteBestBlockRecords(locator);
                        m_best_block_stored.SetNull();
                    }
                    if (!batch.TxnCommit()) throw write_failed;
                } catch (...) {
                    if (batch.HasActiveTxn()) batch.TxnAbort();
                    throw;
                }
                result.scanned_block = block_hash;
                result.scanned_height = block_height;
            } else {
                result.last_failed_block = block_hash;
                result.outcome = ScanResult::FAILED;
            }
        }

        if (max_height && block_height >= *max_height) break;
        {
            // Blocks connected from here on reach the wallet through its notifications.
            std::lock_guard lock{cs_wallet};
            if (block_height >= LastBlockHeight()) break;
        }
        if (!has_next) break;

        block_hash = next_hash;
        ++block_height;
        progress_current = chain().progressOfBlock(block_hash);
        uint256 new_tip_hash;
        {
            std::lock_guard lock{cs_wallet};
            new_tip_hash = GetLastBlockHash();
        }
        if (!max_height && new_tip_hash != tip_hash) {
            tip_hash = new_tip_hash;
            progress_end = chain().progressOfBlock(tip_hash);
        }
    }

    if (!max_height) {
        WalletLogPrintf("Scanning current mempool transactions.\n");
        std::lock_guard lock{cs_wallet};
        chain().replayMempoolTransactions(*this);
    }
    NotifyProgress(title, 100);
    if (block_height != 0 && m_abort_rescan) {
        WalletLogPrintf("Rescan aborted at block %d. Progress=%f\n", block_height, progress_current);
        result.outcome = ScanResult::ABORTED;
    } else if (block_height != 0 && chain().shutdownRequested()) {
        WalletLogPrintf("Rescan interrupted by shutdown request at block %d. Progress=%f\n", block_height, progress_current);
        result.outcome = ScanResult::ABORTED;
    } else {
        WalletLogPrintf("Rescan completed in %15dms\n", std::chrono::duration_cast<std::chrono::milliseconds>(reserver.Now() - start_time).count());
        // Through the tip with every position known: blocks an unlock found pruned are read.
        std::lock_guard lock{cs_wallet};
        if (!max_height && result.outcome == ScanResult::COMPLETE && !m_left_out_since) ClearUnscannedFrom(start_height);
    }
    return result;
}

void CWallet::HoldBestBlockBefore(int64_t start_time)
{
    AssertLockHeld(cs_wallet);
    uint256 start_block;
    int start_height{0};
    if (!chain().firstBlockAtTimeAndHeight(start_time - TIMESTAMP_WINDOW, 0, FoundBlock{}.hash(start_block).height(start_height))) return;
    // Before the genesis block there is nothing: the empty locator sends the catch-up to block 0.
    CBlockLocator before;
    if (start_height > 0 && !chain().findAncestorByHeight(start_block, start_height - 1, FoundBlock{}.locator(before))) return;
    // A block held for the unlock stays stored unless this scan starts below it: the unlock's scan
    // starts from the stored block after a restart.
    bool below_hold{!m_left_out_since};
    if (m_left_out_since) {
        const std::optional<int> held{m_left_out_since->empty() ? std::optional<int>{-1}
                                                                 : chain().locatorForkHeight(CBlockLocator{std::vector<uint256>{*m_left_out_since}})};
        below_hold = held && start_height - 1 < *held;
    }
    if (!m_chain_sync_failed && below_hold) WalletBatch{Database()}.WriteBestBlockRecords(before);
    m_best_block_stored.SetNull();
    m_best_block_held = true;
}

void CWallet::ReleaseBestBlock()
{
    std::lock_guard lock{cs_wallet};
    if (!m_best_block_held) return;
    m_best_block_held = false;
    PersistBestBlock();
}

int64_t CWallet::RescanFromTime(int64_t start_time, const WalletRescanReserver& reserver, bool update, std::optional<int>* shutdown_height)
{
    uint256 start_block;
    int start_height{0};
    const bool found{chain().firstBlockAtTimeAndHeight(start_time - TIMESTAMP_WINDOW, 0, FoundBlock{}.hash(start_block).height(start_height))};
    int blocks{0};
    if (found) {
        std::lock_guard lock{cs_wallet};
        blocks = LastBlockHeight() - start_height + 1;
    }
    WalletLogPrintf("%s: Rescanning last %i blocks\n", "RescanFromTime", blocks);
    if (!found) return start_time;

    {
        std::lock_guard lock{cs_wallet};
        HoldBestBlockBefore(start_time);
    }
    const ScanResult result{ScanForWalletTransactions(start_block, start_height, /*max_height=*/std::nullopt, reserver, update, /*save_progress=*/true)};
    const bool interrupted{!m_abort_rescan && chain().shutdownRequested() && (result.outcome == ScanResult::ABORTED || !result.scanned_height)};
    if (interrupted) {
        if (shutdown_height) *shutdown_height = result.scanned_height ? *result.scanned_height + 1 : start_height;
    } else {
        ReleaseBestBlock();
    }
    if (result.outcome != ScanResult::FAILED) return start_time;
    int64_t time_max;
    CHECK_NONFATAL(chain().findBlock(result.last_failed_block, FoundBlock().maxTime(time_max)));
    return time_max + TIMESTAMP_WINDOW + 1;
}

} // namespace wallet
