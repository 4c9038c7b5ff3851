// Low-work header chains from one peer, checked twice before anything is stored: a first pass
// keeps one salted bit per commitment period (memory grows by a bit per period, not a header per
// header) until the chain shows enough work; a second pass downloads it again, checks every
// header against those bits and releases headers only behind a buffer, so a peer cannot make us
// store a cheap chain. One object per peer, driven by the peer manager on its message thread; it
// holds no lock of its own.
#ifndef ZELTAR_HEADERSSYNC_H
#define ZELTAR_HEADERSSYNC_H

#include <arith_uint256.h>
#include <chain.h>
#include <consensus/params.h>
#include <kernel/chainparams.h>
#include <net.h>
#include <primitives/block.h>
#include <uint256.h>
#include <util/bitdeque.h>
#include <util/hasher.h>
#include <util/time.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

/** A header without its previous-block hash, as held in the re-download buffer. */
struct StrippedHeader {
    int32_t nVersion;
    uint256 hashMerkleRoot;
    uint32_t nTime;
    uint32_t nBits;
    uint32_t nNonce;

    explicit StrippedHeader(const CBlockHeader& header)
        : nVersion{header.nVersion}, hashMerkleRoot{header.hashMerkleRoot}, nTime{header.nTime}, nBits{header.nBits}, nNonce{header.nNonce}
    {
    }

    CBlockHeader GetFullHeader(const uint256& hash_prev_block) const
    {
        CBlockHeader header;
        header.nVersion = nVersion;
        header.hashPrevBlock = hash_prev_block;
        header.hashMerkleRoot = hashMerkleRoot;
        header.nTime = nTime;
        header.nBits = nBits;
        header.nNonce = nNonce;
        return header;
    }
};

class HeadersSyncState
{
public:
    enum class Phase { PRESYNC = 0, REDOWNLOAD = 1, FINAL = 2 };

    struct ProcessingResult {
        std::vector<CBlockHeader> validated_headers; //!< released in this call, oldest first
        bool success{false};
        bool request_more{false};
    };

    /** What construction otherwise draws at random: the commitment heights' residue and the hash keys. */
    struct CommitmentSalt {
        uint64_t offset;
        uint64_t k0;
        uint64_t k1;
    };

    /** `chain_start` is the last block of our index the peer's chain builds on; it must outlive this object. */
    HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const HeadersSyncParams& params,
                     const CBlockIndex* chain_start, const arith_uint256& minimum_required_work);
    /** Reproducible commitments, for tests; the offset must be below the commitment period. */
    HeadersSyncState(NodeId id, const Consensus::Params& consensus_params, const HeadersSyncParams& params,
                     const CBlockIndex* chain_start, const arith_uint256& minimum_required_work, const CommitmentSalt& salt);

    /**
     * Takes the next "headers" message of this peer. The caller has checked each header's proof of work
     * and that the headers connect to each other; `full_headers_message` says the peer has more to send.
     */
    ProcessingResult ProcessNextHeaders(std::span<const CBlockHeader> received_headers, bool full_headers_message);

    /** For the next "getheaders" to this peer; empty once the sync has ended. */
    CBlockLocator NextRequestLocator() const;

    Phase GetPhase() const { return m_phase; }
    int64_t PresyncHeight() const { return m_presync_height; }
    NodeClock::time_point PresyncTime() const { return NodeClock::time_point{std::chrono::seconds{m_last_header.nTime}}; }
    arith_uint256 PresyncWork() const { return m_presync_work; }

    // What the state holds, so its memory bound can be checked.
    uint64_t MaxCommitments() const { return m_max_commitments; }
    size_t CommitmentCount() const { return m_commitments.size(); }
    size_t RedownloadBufferSize() const { return m_redownload_buffer.size(); }

private:
    bool ValidateAndStoreHeadersCommitments(std::span<const CBlockHeader> headers);
    bool ValidateAndProcessSingleHeader(const CBlockHeader& current);
    bool ValidateAndStoreRedownloadedHeader(const CBlockHeader& header);
    std::vector<CBlockHeader> TakeReleasableHeaders();
    /** Frees both queues; the re-download height and both work sums stay for the caller's reports. */
    void Finalize();

    bool CommitmentBit(const uint256& block_hash) const { return m_commitment_hasher(block_hash) & 1; }
    /** The work of one header; chains keep one target for long stretches, so the last answer is kept. */
    const arith_uint256& HeaderProof(uint32_t nbits);

    const uint64_t m_commitment_offset;
    const NodeId m_peer_id;
    const Consensus::Params& m_consensus;
    const HeadersSyncParams m_sync_params;
    const CBlockIndex* m_chain_start;
    const arith_uint256 m_minimum_work;
    arith_uint256 m_presync_work;
    const SaltedUint256Hasher m_commitment_hasher;
    BlockBitDeque m_commitments;
    uint64_t m_max_commitments{0};
    CBlockHeader m_last_header;
    int64_t m_presync_height;
    std::deque<StrippedHeader> m_redownload_buffer;
    int64_t m_redownload_last_height{0};
    uint256 m_redownload_last_hash;
    uint256 m_redownload_first_prev_hash;
    arith_uint256 m_redownload_work;
    bool m_release_all{false};
    Phase m_phase{Phase::PRESYNC};
    uint32_t m_proof_bits{0};
    arith_uint256 m_proof{0};
};

#endif // ZELTAR_HEADERSSYNC_H
