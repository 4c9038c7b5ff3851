// Header rules and header acceptance into the block index, with the header-tip announcements.
#include <validation.h>

#include <chain.h>
#include <logging.h>
#include <pow.h>
#include <tinyformat.h>
#include <util/check.h>
#include <validation_header_refusal.h>

#include <algorithm>
#include <chrono>

using namespace std::chrono_literals;

namespace {
/** Reports of a peer's header pre-synchronisation come at most this often. */
constexpr auto PRESYNC_REPORT_INTERVAL{250ms};

// The end of initial download takes precedence: with initial_download false the answer is
// POST_INITIAL_DOWNLOAD even while block files are still being indexed.
SynchronizationState SyncStateFor(bool initial_download, bool blockfiles_indexed)
{
    if (!initial_download) return SynchronizationState::POST_INITIAL_DOWNLOAD;
    return blockfiles_indexed ? SynchronizationState::INITIAL_DOWNLOAD : SynchronizationState::REINDEXING;
}

/** 100 x height / (height + blocks still to come at the target spacing after `time`). */
double HeaderSyncProgress(int64_t height, int64_t time, const Consensus::Params& consensus)
{
    const auto spacing{std::chrono::duration_cast<NodeClock::duration>(std::chrono::seconds{consensus.powTargetSpacing})};
    const auto since{NodeClock::now() - NodeClock::time_point{std::chrono::seconds{time}}};
    // Dividing the durations gives a whole number of blocks. A header time ahead of the clock
    // would make it negative, so it is held at 0 and the result cannot pass 100. With 600 s
    // spacing, height 900 and a header 60,000 s old, 100 blocks are left and the progress is 90%.
    const int64_t blocks_left{std::max<int64_t>(0, since / spacing)};
    return 100.0 * static_cast<double>(height) / static_cast<double>(height + blocks_left);
}
} // namespace

std::function<bool(const CBlockHeader&)> g_refuse_header_for_testing{};

// Compares the hash only with the target the header itself claims in nBits; whether that claim is
// the right one needs the parent and is left to ContextualCheckBlockHeader.
bool CheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, const Consensus::Params& consensusParams, bool fCheckPOW)
{
    if (fCheckPOW && !CheckProofOfWork(block.GetHash(), block.nBits, consensusParams)) {
        return state.Invalid(BlockValidationResult::BLOCK_BAD_HEADER, "high-hash", "proof of work failed");
    }
    return true;
}

bool ContextualCheckBlockHeader(const CBlockHeader& block, BlockValidationState& state, [[maybe_unused]] const node::BlockManager& blockman,
                                const ChainstateManager& chainman, const CBlockIndex* pindexPrev)
{
    Assert(pindexPrev != nullptr);
    const Consensus::Params& consensus{chainman.GetConsensus()};
    const int height{pindexPrev->nHeight + 1};

    // The target must match exactly, so a header claiming a harder one than its ancestors call for
    // is refused too.
    if (block.nBits != NextWorkRequired(pindexPrev, block, consensus)) {
        return state.Invalid(BlockValidationResult::BLOCK_BAD_HEADER, "bad-diffbits", "incorrect proof of work");
    }
    // Equality is refused as well: with a median of 1000, a time of 1000 fails and 1001 passes.
    if (int64_t{block.nTime} <= pindexPrev->GetMedianTimePast()) {
        return state.Invalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-too-old", "block's timestamp is too early");
    }
    const int64_t retarget_interval{consensus.powTargetTimespan / consensus.powTargetSpacing};
    // Only the first block of a retarget interval is held to its parent's time, since stepping far
    // back there would distort the timespan measured for the next target. With an interval of 2016
    // this applies at heights 2016, 4032 and so on. Exactly MAX_TIMEWARP before the parent still
    // passes, and the signed 64-bit values keep a small parent time from wrapping.
    if (consensus.enforceKep94 && height % retarget_interval == 0 && int64_t{block.nTime} < int64_t{pindexPrev->nTime} - MAX_TIMEWARP) {
        return state.Invalid(BlockValidationResult::BLOCK_BAD_HEADER, "time-timewarp-attack", "block's timestamp is too early on diff adjustment block");
    }
    // The one rule here that depends on the local clock: the same header can pass later, hence a
    // result code of its own instead of BLOCK_BAD_HEADER.
    if (NodeClock::time_point{std::chrono::seconds{block.nTime}} > NodeClock::now() + MAX_FUTURE_BLOCK_TIME) {
        return state.Invalid(BlockValidationResult::BLOCK_TIME_TOO_NEW, "time-too-new", "block timestamp too far in the future");
    }
    // Each height raises the lowest version allowed: a version 3 header passes the first two tests
    // at any height and is refused from kep65Height on.
    if ((block.nVersion < 2 && height >= consensus.kep34Height) || (block.nVersion < 3 && height >= consensus.kep66Height) ||
        (block.nVersion < 4 && height >= consensus.kep65Height)) {
        return state.Invalid(BlockValidationResult::BLOCK_BAD_HEADER, tinyformat::FormatToString("bad-version(0x%08x)", block.nVersion),
                             tinyformat::FormatToString("rejected nVersion=0x%08x block", block.nVersion));
    }
    return true;
}

// Each header is judged alone; that they link to one another is not checked, and an empty span
// gives true.
bool HasValidProofOfWork(std::span<const CBlockHeader> headers, const Consensus::Params& consensusParams)
{
    return std::all_of(headers.begin(), headers.end(),
                       [&](const CBlockHeader& header) { return CheckProofOfWork(header.GetHash(), header.nBits, consensusParams); });
}

// Adds up what the nBits fields claim without looking at the hashes, so the sum stands for work
// done only if HasValidProofOfWork holds for the same headers.
arith_uint256 CalculateClaimedHeadersWork(std::span<const CBlockHeader> headers)
{
    arith_uint256 work{0};
    for (const CBlockHeader& header : headers) work += GetBlockProof(header.nBits);
    return work;
}

// The index is changed only after the last check, so a refused header leaves no entry behind. On
// refusal entry_out is set only for a known block marked invalid.
bool ChainstateManager::AcceptBlockHeader(const CBlockHeader& block, BlockValidationState& state, CBlockIndex** entry_out, bool min_pow_checked,
                                          bool keep_under_failed_parent)
{
    const uint256 hash{block.GetHash()};
    CBlockIndex* known{m_blockman.LookupBlockIndex(hash)};
    bool under_failed_parent{false};
    // The genesis block has no parent to look up or to judge it by, so it goes straight to the
    // min_pow_checked test.
    if (hash != GetConsensus().hashGenesisBlock) {
        if (known != nullptr) {
            if (entry_out) *entry_out = known;
            // A block kept below a failed ancestor carries the ancestor's mark; for such a caller that is no refusal.
            const bool failed_by_ancestor{known->pprev != nullptr && (known->pprev->nStatus & BLOCK_FAILED_VALID)};
            // Even with keep_under_failed_parent, a block that is marked while its parent is not
            // was itself found invalid, and stays refused.
            if ((known->nStatus & BLOCK_FAILED_VALID) && !(keep_under_failed_parent && failed_by_ancestor)) {
                LogDebug(KXLog::VALIDATION, "%s: block %s is marked invalid\n", "AcceptBlockHeader", hash.ToString());
                return state.Invalid(BlockValidationResult::BLOCK_KNOWN_INVALID, "duplicate-invalid",
                                     tinyformat::FormatToString("block %s was previously marked invalid", hash.ToString()));
            }
            return true;
        }
        if (!CheckBlockHeader(block, state, GetConsensus())) {
            LogDebug(KXLog::VALIDATION, "%s: Consensus::CheckBlockHeader: %s, %s\n", "AcceptBlockHeader", hash.ToString(), state.ToString());
            return false;
        }
        CBlockIndex* prev{m_blockman.LookupBlockIndex(block.hashPrevBlock)};
        // The parent must already be in the index, so a batch has to list parents before children.
        // This refusal is not a verdict on the header, which can be accepted once its parent is
        // known.
        if (prev == nullptr) {
            LogDebug(KXLog::VALIDATION, "header %s has prev block not found: %s\n", hash.ToString(), block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_PREV_MISSING, "prev-blk-not-found");
        }
        under_failed_parent = (prev->nStatus & BLOCK_FAILED_VALID) != 0;
        if (under_failed_parent && !keep_under_failed_parent) {
            LogDebug(KXLog::VALIDATION, "header %s has prev block invalid: %s\n", hash.ToString(), block.hashPrevBlock.ToString());
            return state.Invalid(BlockValidationResult::BLOCK_PREV_INVALID, "bad-prevblk");
        }
        if (!ContextualCheckBlockHeader(block, state, m_blockman, *this, prev)) {
            LogDebug(KXLog::VALIDATION, "%s: Consensus::ContextualCheckBlockHeader: %s, %s\n", "AcceptBlockHeader", hash.ToString(), state.ToString());
            return false;
        }
    }
    // The caller has not shown that this header's chain carries enough work to be worth storing.
    if (!min_pow_checked) {
        LogDebug(KXLog::VALIDATION, "%s: not adding new block header %s, missing anti-dos proof-of-work validation\n", "AcceptBlockHeader",
                 hash.ToString());
        // Known headers have returned before this point, whatever min_pow_checked says. Nothing is
        // remembered of the refusal, so the header can be offered again.
        return state.Invalid(BlockValidationResult::BLOCK_LOW_WORK_HEADER, "too-little-chainwork");
    }
    // A header below a failed block carries the mark itself and is never the best header.
    CBlockIndex* unused_best_header{m_best_header};
    CBlockIndex* entry{m_blockman.AddHeaderToIndex(block, under_failed_parent ? unused_best_header : m_best_header)};
    // The mark makes this entry a failed parent in turn, so it passes down to descendants added
    // later.
    if (under_failed_parent) entry->nStatus |= BLOCK_FAILED_VALID;
    if (entry_out) *entry_out = entry;
    return true;
}

// Stops at the first refusal but keeps what came before: if the third of five is refused, two stay
// in the index, last_accepted points to the second, and no header tip is announced from here.
bool ChainstateManager::ProcessNewBlockHeaders(std::span<const CBlockHeader> headers, bool min_pow_checked, BlockValidationState& state,
                                               const CBlockIndex** last_accepted)
{
    {
        std::lock_guard lock{cs_main};
        for (const CBlockHeader& header : headers) {
            // The hook is tested first because calling an empty std::function throws.
            if (g_refuse_header_for_testing && g_refuse_header_for_testing(header)) return false;
            // AcceptBlockHeader may fill in an entry it refuses; the local pointer keeps that one
            // out of last_accepted.
            CBlockIndex* entry{nullptr};
            const bool accepted{AcceptBlockHeader(header, state, &entry, min_pow_checked)};
            CheckBlockIndex();
            if (!accepted) return false;
            if (last_accepted) *last_accepted = entry;
        }
    }
    // ReportHeaderTip stands first so that it runs for every fully accepted batch; the other
    // conditions decide only about the log line.
    if (ReportHeaderTip() && last_accepted && IsInitialBlockDownload() && *last_accepted) {
        const CBlockIndex& last{**last_accepted};
        LogInfo("Synchronizing blockheaders, height: %d (~%.2f%%)\n", last.nHeight,
                HeaderSyncProgress(last.nHeight, last.nTime, GetConsensus()));
    }
    return true;
}

bool ChainstateManager::ReportHeaderTip()
{
    SynchronizationState sync_state;
    int64_t height;
    int64_t time;
    {
        std::lock_guard lock{cs_main};
        if (m_best_header == m_last_reported_header) return false;
        // Compared and recorded under one lock, so two threads cannot both announce the same
        // change.
        m_last_reported_header = m_best_header;
        sync_state = SyncStateFor(IsInitialBlockDownload(), m_blockman.m_all_blockfiles_indexed);
        height = m_best_header->nHeight;
        time = m_best_header->nTime;
    }
    // Called after the block above has released its lock, with values copied while it was held.
    GetNotifications().headerTip(sync_state, height, time, /*presync=*/false);
    return true;
}

void ChainstateManager::ReportHeadersPresync(int64_t height, int64_t timestamp)
{
    {
        std::lock_guard lock{cs_main};
        const arith_uint256 best_work{m_best_header ? m_best_header->nChainWork : arith_uint256{0}};
        // Once the best stored header reaches the minimum chain work, these reports stop; without
        // a best header the work counts as zero.
        if (best_work >= UintToArith256(GetConsensus().nMinimumChainWork)) return;
        const auto now{MockableSteadyClock::now()};
        // One time is shared by all callers. A report dropped here does not move it, so a steady
        // stream still gets one through per interval.
        if (now < m_last_presync_report_time + PRESYNC_REPORT_INTERVAL) return;
        m_last_presync_report_time = now;
    }
    const bool initial_download{IsInitialBlockDownload()};
    GetNotifications().headerTip(SyncStateFor(initial_download, m_blockman.m_all_blockfiles_indexed), height, timestamp, /*presync=*/true);
    // The notification above goes out in either state; only the log line is limited to initial
    // download.
    if (initial_download) {
        LogInfo("Pre-synchronizing blockheaders, height: %d (~%.2f%%)\n", height, HeaderSyncProgress(height, timestamp, GetConsensus()));
    }
}
