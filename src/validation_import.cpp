// Importing blocks from files in the block-file format: the node's own files during a reindex and
// files the user names with -loadblock, run on the import thread with cs_main taken per block; and
// at start-up the blocks an unclean stop left in the block files beyond the index's last write.
#include <validation.h>

#include <chain.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <primitives/block.h>
#include <streams.h>
#include <tx_ser_params.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>

namespace {
/** The largest serialized block; a record size above it is not a block. */
constexpr unsigned int MAX_IMPORT_BLOCK_SIZE{4'000'000};
/** A record size below a header is not a block. */
constexpr unsigned int MIN_IMPORT_BLOCK_SIZE{80};
/** Twice the largest block, so a skipped block is read back from memory. */
constexpr uint64_t IMPORT_BUFFER_SIZE{2 * MAX_IMPORT_BLOCK_SIZE};
/** The largest record with its marker and size. */
constexpr uint64_t IMPORT_REWIND_LIMIT{MAX_IMPORT_BLOCK_SIZE + 8};
constexpr int ALREADY_HAD_LOG_INTERVAL{1'000};

/** The block of a record the scan found; null when its bytes do not decode, as after a write cut short. */
std::shared_ptr<CBlock> ReadUnrecordedBlock(const node::BlockManager& blockman, const FlatFilePos& pos)
{
    const node::BlockManager::ReadRawBlockResult bytes{blockman.ReadRawBlock(pos)};
    if (!bytes) return nullptr;
    auto block{std::make_shared<CBlock>()};
    try {
        SpanReader reader{*bytes};
        reader >> TX_SER_WITH_WITNESS(*block);
    } catch (const std::exception& e) {
        LogInfo("The block record at %s does not hold a whole block (%s); it is left out", pos.ToString(), e.what());
        return nullptr;
    }
    return block;
}
} // namespace

std::optional<int> ChainstateManager::AddUnrecordedBlocks()
{
    const std::vector<FlatFilePos> positions{m_blockman.FindUnrecordedBlocks()};
    if (positions.empty()) return 0;
    // Coins never written leave the stored genesis block unconnected: connected first, as an
    // import does, so the blocks are not added under a chain without a tip.
    bool activate{false};
    {
        std::lock_guard lock{cs_main};
        const CBlockIndex* genesis{m_blockman.LookupBlockIndex(GetParams().genesis.GetHash())};
        activate = ActiveChain().Tip() == nullptr && genesis != nullptr && (genesis->nStatus & BLOCK_HAVE_DATA);
    }
    if (BlockValidationState state; activate && !ActiveChainstate().ActivateBestChain(state, nullptr)) {
        LogError("%s: %s\n", "AddUnrecordedBlocks", state.ToString());
        return std::nullopt;
    }
    std::lock_guard lock{cs_main};
    const uint256 genesis_hash{GetParams().genesis.GetHash()};
    int added{0};
    bool storage_error{false};
    // False for a block left out; a storage error also stops the whole run.
    const auto accept{[&](const std::shared_ptr<CBlock>& block, const FlatFilePos& pos) {
        BlockValidationState state;
        // Checked first, quietly: a record whose bytes a stop cut off in the middle is no fault of
        // the block, and must not mark its header invalid.
        if (!CheckBlock(*block, state, GetConsensus())) {
            LogInfo("The block record at %s does not hold a whole block (%s); it is left out", pos.ToString(), state.ToString());
            return false;
        }
        // Below a block marked failed it is kept with the mark, as it would be had the index been
        // written after it: a reconsiderblock of the ancestor connects it.
        if (AcceptBlock(block, state, nullptr, /*fRequested=*/true, &pos, nullptr, /*min_pow_checked=*/true, /*keep_under_failed_parent=*/true)) {
            ++added;
            return true;
        }
        if (state.IsError()) storage_error = true;
        return false;
    }};

    std::multimap<uint256, FlatFilePos> waiting;
    for (const FlatFilePos& pos : positions) {
        if (m_interrupt) return added;
        const std::shared_ptr<CBlock> block{ReadUnrecordedBlock(m_blockman, pos)};
        if (!block) continue;
        const uint256 hash{block->GetHash()};
        if (const CBlockIndex* entry{m_blockman.LookupBlockIndex(hash)}; entry != nullptr && (entry->nStatus & BLOCK_HAVE_DATA)) continue;
        if (hash != genesis_hash && m_blockman.LookupBlockIndex(block->hashPrevBlock) == nullptr) {
            // Blocks may be stored out of order; its parent may still follow.
            waiting.emplace(block->hashPrevBlock, pos);
            continue;
        }
        if (!accept(block, pos)) {
            if (storage_error) return std::nullopt;
            continue;
        }
        std::deque<uint256> parents{hash};
        while (!parents.empty()) {
            const auto [first, last]{waiting.equal_range(parents.front())};
            parents.pop_front();
            std::vector<FlatFilePos> children;
            for (auto it{first}; it != last; ++it) children.push_back(it->second);
            waiting.erase(first, last);
            for (const FlatFilePos& child_pos : children) {
                const std::shared_ptr<CBlock> child{ReadUnrecordedBlock(m_blockman, child_pos)};
                if (!child) continue;
                if (accept(child, child_pos)) {
                    parents.push_back(child->GetHash());
                } else if (storage_error) {
                    return std::nullopt;
                }
            }
        }
    }
    LogInfo("Added %d blocks stored after the block index was last written (%u block records found)", added, positions.size());
    if (!waiting.empty()) LogInfo("%u of those block records are left out: their parent block is not known", waiting.size());
    return added;
}

int ChainstateManager::LoadExternalBlockFile(AutoFile& file_in, FlatFilePos* dbp, std::multimap<uint256, FlatFilePos>* blocks_with_unknown_parent)
{
    Assert(!dbp == !blocks_with_unknown_parent);
    const auto start{std::chrono::steady_clock::now()};
    const CChainParams& params{GetParams()};
    const uint256 genesis_hash{params.genesis.GetHash()};
    int loaded{0};
    int records{0};

    // A fresh data directory has its genesis block stored but not connected; a file that lacks it
    // would otherwise grow the block index under a chain without a tip.
    if (!dbp) {
        bool activate{false};
        {
            std::lock_guard lock{cs_main};
            const CBlockIndex* genesis{m_blockman.LookupBlockIndex(genesis_hash)};
            activate = ActiveChain().Tip() == nullptr && genesis != nullptr && (genesis->nStatus & BLOCK_HAVE_DATA);
        }
        BlockValidationState state;
        if (activate && !ActiveChainstate().ActivateBestChain(state, nullptr)) return records;
    }

    try {
        BufferedFile blkdat{file_in, IMPORT_BUFFER_SIZE, IMPORT_REWIND_LIMIT};
        uint64_t resume_pos{blkdat.GetPos()};
        while (!blkdat.eof()) {
            if (m_interrupt) return records;

            blkdat.SetPos(resume_pos);
            blkdat.SetLimit();
            unsigned int size{0};
            try {
                if (!blkdat.FindByte(std::byte(params.messageStart[0]), [this] { return static_cast<bool>(m_interrupt); })) return records;
                resume_pos = blkdat.GetPos() + 1;
                MessageStartChars marker;
                blkdat >> marker;
                if (marker != params.messageStart) continue;
                blkdat >> size;
                if (size < MIN_IMPORT_BLOCK_SIZE || size > MAX_IMPORT_BLOCK_SIZE) continue;
            } catch (const std::exception&) {
                // End of file or a read error while looking for the next record: nothing more to take.
                break;
            }

            try {
                const uint64_t block_pos{blkdat.GetPos()};
                if (dbp) dbp->nPos = static_cast<unsigned int>(block_pos);
                blkdat.SetLimit(block_pos + size);
                CBlockHeader header;
                blkdat >> header;
                ++records;
                const uint256 hash{header.GetHash()};
                resume_pos = block_pos + size;
                // The block's bytes stay in the buffer, so it can still be read back without touching the file.
                blkdat.SkipTo(resume_pos);

                std::shared_ptr<CBlock> pblock;
                {
                    std::lock_guard lock{cs_main};
                    if (hash != genesis_hash && m_blockman.LookupBlockIndex(header.hashPrevBlock) == nullptr) {
                        LogDebug(KXLog::REINDEX, "%s: Out of order block %s, parent %s not known\n", "LoadExternalBlockFile", hash.ToString(),
                                 header.hashPrevBlock.ToString());
                        if (dbp && blocks_with_unknown_parent) blocks_with_unknown_parent->emplace(header.hashPrevBlock, *dbp);
                        continue;
                    }
                    const CBlockIndex* pindex{m_blockman.LookupBlockIndex(hash)};
                    if (pindex == nullptr || !(pindex->nStatus & BLOCK_HAVE_DATA)) {
                        blkdat.SetPos(block_pos);
                        pblock = std::make_shared<CBlock>();
                        blkdat >> TX_SER_WITH_WITNESS(*pblock);
                        resume_pos = blkdat.GetPos();
                        BlockValidationState state;
                        if (AcceptBlock(pblock, state, nullptr, /*fRequested=*/true, dbp, nullptr, /*min_pow_checked=*/true)) ++loaded;
                        if (state.IsError()) break;
                    } else if (hash != genesis_hash && pindex->nHeight % ALREADY_HAD_LOG_INTERVAL == 0) {
                        LogDebug(KXLog::REINDEX, "Block Import: already had block %s at height %d\n", hash.ToString(), pindex->nHeight);
                    }
                }

                if (hash == genesis_hash) {
                    bool activate{false};
                    {
                        std::lock_guard lock{cs_main};
                        activate = ActiveChain().Tip() == nullptr;
                    }
                    if (activate) {
                        BlockValidationState state;
                        if (!ActiveChainstate().ActivateBestChain(state, nullptr)) break;
                    }
                }

                if (m_blockman.IsPruneMode() && m_blockman.m_all_blockfiles_indexed && pblock) {
                    // A pruning node must connect as it goes, or the files it may delete would hold unconnected blocks.
                    if (auto result{ActivateBestChains()}; !result) {
                        LogDebug(KXLog::REINDEX, "%s\n", util::ErrorString(result).original);
                        break;
                    }
                }

                ReportHeaderTip();

                if (!blocks_with_unknown_parent) continue;
                std::deque<uint256> parents{hash};
                while (!parents.empty()) {
                    const uint256 parent{parents.front()};
                    parents.pop_front();
                    auto range{blocks_with_unknown_parent->equal_range(parent)};
                    while (range.first != range.second) {
                        auto it{range.first};
                        auto child{std::make_shared<CBlock>()};
                        if (m_blockman.ReadBlock(*child, it->second, std::nullopt)) {
                            LogDebug(KXLog::REINDEX, "%s: Processing out of order child %s of %s\n", "LoadExternalBlockFile",
                                     child->GetHash().ToString(), parent.ToString());
                            std::lock_guard lock{cs_main};
                            BlockValidationState state;
                            if (AcceptBlock(child, state, nullptr, /*fRequested=*/true, &it->second, nullptr, /*min_pow_checked=*/true)) {
                                ++loaded;
                                parents.push_back(child->GetHash());
                            }
                        }
                        range.first++;
                        blocks_with_unknown_parent->erase(it);
                        ReportHeaderTip();
                    }
                }
            } catch (const std::exception& e) {
                // Damaged bytes cost only this record: the scan goes on one byte after its marker.
                LogDebug(KXLog::REINDEX, "%s: unexpected data at file offset 0x%x - %s. continuing\n", "LoadExternalBlockFile", resume_pos - 1,
                         e.what());
            }
        }
    } catch (const std::runtime_error& e) {
        GetNotifications().fatalError(tinyformat::FormatBilingual("System error while loading external block file: %s", e.what()));
    }
    LogInfo("Loaded %i blocks from external file in %dms", loaded,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return records;
}
