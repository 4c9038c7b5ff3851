/*
 * Syncs headers from one peer in two passes, so that a long chain takes little memory until it has
 * shown enough work. The first pass adds up work and keeps one bit for one height in each period;
 * the second fetches the same headers again from the chain start, compares them with those bits
 * and hands them out in order. ProcessNextHeaders drives both passes, and NextRequestLocator tells
 * where the next request continues. A failure, a message that ends too early or completion leads
 * to Finalize, after which further headers are ignored.
 */
#include <headerssync.h>

#include <logging.h>
#include <pow.h>
#include <random.h>
#include <util/check.h>

#include <algorithm>
#include <chrono>

namespace {

// The random offset and hash keys keep the peer from knowing which heights are recorded or which
// bit a header yields.
HeadersSyncState::CommitmentSalt DrawSalt(const HeadersSyncParams& params)
{
    // A zero period would make every height a commitment height and the draw below meaningless.
    Assert(params.commitmentPeriod > 0);
    const auto [k0, k1]{DrawSipHashKeys()};
    return {FastRandomContext{}.Below(params.commitmentPeriod), k0, k1};
}

/**
 * Six headers per second since the chain start's median time past, plus two hours of headers. The
 * sum is clamped at zero: with the local clock behind the chain start it would wrap in unsigned
 * arithmetic and lift the bound altogether.
 */
uint64_t CommitmentBound(const CBlockIndex& chain_start, uint64_t commitment_period)
{
    const auto chain_start_time{NodeClock::time_point{std::chrono::seconds{chain_start.GetMedianTimePast()}}};
    const int64_t elapsed{std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now() - chain_start_time).count()};
    const int64_t seconds{std::max<int64_t>(elapsed + 7200, 0)};
    // Rounds down: 92800 seconds elapsed become 100000, hence 600000 headers, and a period of 600
    // allows 1000 commitments. A bound of zero makes the first commitment fail the sync.
    return 6 * static_cast<uint64_t>(seconds) / commitment_period;
}

} // namespace

HeadersSyncState::HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const HeadersSyncParams& params,
                                   const CBlockIndex* chain_start, const arith_uint256& minimum_required_work)
    : HeadersSyncState(id, consensus_params, params, chain_start, minimum_required_work, DrawSalt(params))
{
}

// chain_start must not be null and must outlive this object: it is read here and again when the
// second pass begins and when a locator is built.
HeadersSyncState::HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const HeadersSyncParams& params,
                                   const CBlockIndex* chain_start, const arith_uint256& minimum_required_work, const CommitmentSalt& salt)
    : m_commitment_offset{salt.offset},
      m_peer_id{id},
      m_consensus{consensus_params},
      m_sync_params{params},
      m_chain_start{chain_start},
      m_minimum_work{minimum_required_work},
      m_presync_work{chain_start->nChainWork},
      m_commitment_hasher{salt.k0, salt.k1},
      m_last_header{chain_start->GetBlockHeader()},
      m_presync_height{chain_start->nHeight}
{
    // Checked before CommitmentBound divides by the period. An offset at or above the period would
    // match no height's remainder, so nothing would ever be committed.
    Assert(params.commitmentPeriod > 0);
    Assert(salt.offset < params.commitmentPeriod);
    m_max_commitments = CommitmentBound(*chain_start, params.commitmentPeriod);
    LogDebug(KXLog::NET, "Initial headers sync started with peer=%d: height=%i, max_commitments=%i, min_work=%s\n", m_peer_id,
             m_presync_height, m_max_commitments, m_minimum_work.ToString());
}

// Remembers the proof of the last nBits, as neighbouring headers usually share it. A zero proof is
// computed anew each time. The returned reference changes value at the next call with other bits,
// so use it at once.
const arith_uint256& HeadersSyncState::HeaderProof(uint32_t nbits)
{
    if (nbits != m_proof_bits || m_proof == 0) {
        m_proof_bits = nbits;
        m_proof = GetBlockProof(nbits);
    }
    return m_proof;
}

// Ends the sync for good and drops its buffers. Whatever is still needed, such as releasable
// headers or the height for a log line, must be taken before the call.
void HeadersSyncState::Finalize()
{
    m_commitments.clear();
    m_redownload_buffer = {};
    m_last_header = CBlockHeader{};
    m_redownload_last_hash.SetNull();
    m_redownload_first_prev_hash.SetNull();
    m_release_all = false;
    m_presync_height = 0;
    m_phase = Phase::FINAL;
}

HeadersSyncState::ProcessingResult HeadersSyncState::ProcessNextHeaders(std::span<const CBlockHeader> received_headers,
                                                                        bool full_headers_message)
{
    ProcessingResult ret;
    if (received_headers.empty() || m_phase == Phase::FINAL) return ret;

    if (m_phase == Phase::PRESYNC) {
        ret.success = ValidateAndStoreHeadersCommitments(received_headers);
        if (!ret.success) {
            Finalize();
        } else if (full_headers_message || m_phase == Phase::REDOWNLOAD) {
            // A short message means the peer has no more headers, yet if it reached the required
            // work the second pass still has to fetch everything from the chain start.
            ret.request_more = true;
        } else {
            LogDebug(KXLog::NET, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (presync phase)\n",
                     m_peer_id, m_presync_height);
            // The headers themselves were valid, so success stays true although the sync ends
            // without enough work.
            Finalize();
        }
        return ret;
    }

    // Re-download.
    ret.success = true;
    for (const CBlockHeader& header : received_headers) {
        if (!ValidateAndStoreRedownloadedHeader(header)) {
            ret.success = false;
            // Headers buffered earlier, including those of this message, are discarded with the
            // rest and not handed out.
            Finalize();
            return ret;
        }
    }
    // Must come before Finalize, which empties the buffer.
    ret.validated_headers = TakeReleasableHeaders();
    if (m_redownload_buffer.empty() && m_release_all) {
        LogDebug(KXLog::NET, "Initial headers sync complete with peer=%d: releasing all at height=%i (redownload phase)\n", m_peer_id,
                 m_redownload_last_height);
        Finalize();
    } else if (full_headers_message) {
        ret.request_more = true;
    } else {
        LogDebug(KXLog::NET, "Initial headers sync aborted with peer=%d: incomplete headers message at height=%i (redownload phase)\n",
                 m_peer_id, m_redownload_last_height);
        Finalize();
    }
    return ret;
}

bool HeadersSyncState::ValidateAndStoreHeadersCommitments(std::span<const CBlockHeader> headers)
{
    if (headers.empty()) return true;
    if (m_phase != Phase::PRESYNC) return false;

    // Only the message's link to what we hold; the caller checks the links inside the message.
    if (headers[0].hashPrevBlock != m_last_header.GetHash()) {
        LogDebug(KXLog::NET, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (presync phase)\n", m_peer_id,
                 m_presync_height);
        return false;
    }
    for (const CBlockHeader& header : headers) {
        // Stopping midway leaves the work, height and commitments partly advanced, which does no
        // harm because the caller finalizes on false.
        if (!ValidateAndProcessSingleHeader(header)) return false;
    }

    // Tested once per message, after its last header, so commitments may extend past the height
    // where the minimum was reached.
    if (m_presync_work >= m_minimum_work) {
        m_redownload_buffer.clear();
        // The second pass counts height, links and work afresh from the chain start. The
        // commitments are kept, since they are what it is compared with.
        m_redownload_last_height = m_chain_start->nHeight;
        m_redownload_first_prev_hash = m_chain_start->GetBlockHash();
        m_redownload_last_hash = m_chain_start->GetBlockHash();
        m_redownload_work = m_chain_start->nChainWork;
        m_phase = Phase::REDOWNLOAD;
        LogDebug(KXLog::NET, "Initial headers sync transition with peer=%d: reached sufficient work at height=%i, redownloading from height=%i\n",
                 m_peer_id, m_presync_height, m_redownload_last_height);
    }
    return true;
}

bool HeadersSyncState::ValidateAndProcessSingleHeader(const CBlockHeader& current)
{
    if (m_phase != Phase::PRESYNC) return false;
    const int64_t next_height{m_presync_height + 1};

    // Runs before the header's work is counted, so a claimed difficulty counts only if it may
    // follow the previous one. For the first header, the previous one is the chain start.
    if (!IsTargetChangeAllowed(m_consensus, next_height, m_last_header.nBits, current.nBits)) {
        LogDebug(KXLog::NET, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (presync phase)\n",
                 m_peer_id, next_height);
        return false;
    }
    // With a period of 600 and an offset of 17, a sync starting at height 1000 commits first at
    // 1217, then at 1817.
    if (static_cast<uint64_t>(next_height) % m_sync_params.commitmentPeriod == m_commitment_offset) {
        m_commitments.push_back(CommitmentBit(current.GetHash()));
        // Exactly m_max_commitments are allowed; the next one fails. This bounds memory however
        // many headers the peer sends.
        if (m_commitments.size() > m_max_commitments) {
            LogDebug(KXLog::NET, "Initial headers sync aborted with peer=%d: exceeded max commitments at height=%i (presync phase)\n",
                     m_peer_id, next_height);
            return false;
        }
    }
    m_presync_work += HeaderProof(current.nBits);
    m_last_header = current;
    m_presync_height = next_height;
    return true;
}

bool HeadersSyncState::ValidateAndStoreRedownloadedHeader(const CBlockHeader& header)
{
    if (m_phase != Phase::REDOWNLOAD) return false;
    const int64_t next_height{m_redownload_last_height + 1};

    // Unlike the first pass, this checks the link of every header, not just the first of a
    // message.
    if (header.hashPrevBlock != m_redownload_last_hash) {
        LogDebug(KXLog::NET, "Initial headers sync aborted with peer=%d: non-continuous headers at height=%i (redownload phase)\n",
                 m_peer_id, next_height);
        return false;
    }
    // Takes the chain start only for the first header of the pass. This relies on
    // redownloadBufferSize being above zero, so that the last header stays buffered between
    // messages.
    const uint32_t previous_bits{m_redownload_buffer.empty() ? m_chain_start->nBits : m_redownload_buffer.back().nBits};
    if (!IsTargetChangeAllowed(m_consensus, next_height, previous_bits, header.nBits)) {
        LogDebug(KXLog::NET, "Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%i (redownload phase)\n",
                 m_peer_id, next_height);
        return false;
    }

    const uint256 hash{header.GetHash()};
    // Added before the test below, so the header that reaches the minimum is itself exempt from
    // the commitment check.
    m_redownload_work += HeaderProof(header.nBits);
    if (m_redownload_work >= m_minimum_work) {
        // Enough work is proof in itself: the rest needs no commitment.
        m_release_all = true;
    } else if (!m_release_all && static_cast<uint64_t>(next_height) % m_sync_params.commitmentPeriod == m_commitment_offset) {
        // The peer sent a chain that passes more commitment heights than the first one did and
        // still lacks the work.
        if (m_commitments.empty()) {
            LogDebug(KXLog::NET, "Initial headers sync aborted with peer=%d: commitment overrun at height=%i (redownload phase)\n",
                     m_peer_id, next_height);
            return false;
        }
        // Both passes start at the same height with the same offset, so the oldest remaining bit
        // belongs to this height. Each bit is used once.
        const bool expected{m_commitments[0]};
        m_commitments.DropFront(1);
        if (CommitmentBit(hash) != expected) {
            LogDebug(KXLog::NET, "Initial headers sync aborted with peer=%d: commitment mismatch at height=%i (redownload phase)\n",
                     m_peer_id, next_height);
            return false;
        }
    }

    m_redownload_buffer.emplace_back(header);
    m_redownload_last_height = next_height;
    m_redownload_last_hash = hash;
    return true;
}

std::vector<CBlockHeader> HeadersSyncState::TakeReleasableHeaders()
{
    std::vector<CBlockHeader> ret;
    if (m_phase != Phase::REDOWNLOAD) return ret;
    // With redownloadBufferSize 3 and five headers buffered, the oldest two leave and three stay.
    // A header thus goes out only after that many later ones were accepted, unless the required
    // work is reached, which empties the buffer.
    while (m_redownload_buffer.size() > m_sync_params.redownloadBufferSize || (!m_redownload_buffer.empty() && m_release_all)) {
        // The previous hash is supplied here and then advanced to the hash of the header just
        // rebuilt, so headers must leave strictly from the front.
        ret.push_back(m_redownload_buffer.front().GetFullHeader(m_redownload_first_prev_hash));
        m_redownload_buffer.pop_front();
        m_redownload_first_prev_hash = ret.back().GetHash();
    }
    return ret;
}

CBlockLocator HeadersSyncState::NextRequestLocator() const
{
    if (m_phase == Phase::FINAL) return {};
    // The hash to continue from goes first; the chain start's own locator follows as a fallback
    // for a peer that does not recognise it.
    std::vector<uint256> hashes{m_phase == Phase::PRESYNC ? m_last_header.GetHash() : m_redownload_last_hash};
    const std::vector<uint256> start{LocatorHashes(m_chain_start)};
    hashes.insert(hashes.end(), start.begin(), start.end());
    return CBlockLocator{std::move(hashes)};
}
