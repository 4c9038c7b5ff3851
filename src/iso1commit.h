// The "iso1" payload that anchors an ISO 20022 message stored on IPFS: its builder, its parsers and
// the block and fee rules that block checks and block connection run. Pure functions that never log
// or throw (apart from memory exhaustion); any thread.
#ifndef ZELTAR_ISO1COMMIT_H
#define ZELTAR_ISO1COMMIT_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CBlock;
class CCoinsViewCache;
class CTransaction;
namespace Consensus {
struct Params;
} // namespace Consensus

/** The CID field need not be a valid CID; 0x02, 0x04 and 0x08 are carried unread, 0xF0 must be zero. */
inline constexpr uint8_t ISO1_FLAG_ENCRYPTED{0x01};
/** A message update: the anchoring txid extends the linked records' message chains. */
inline constexpr uint8_t ISO1_FLAG_UPDATE{0x08};

struct ISO1Commitment {
    /** 1 pacs.008, 2 pacs.009, 3 camt.053, 4 pain.001. */
    uint8_t message_type{0};
    uint8_t flags{0};
    /** The payload from offset 6, unchanged (opaque when encrypted). */
    std::vector<unsigned char> cid;
};

/** A 40..50-byte payload: "iso1", type 1..4, flags at most 0x0F, a CID (or any bytes when encrypted). */
std::optional<ISO1Commitment> ParseISO1Payload(std::span<const unsigned char> payload);

/** The whole output script; checks nothing (the caller keeps type, flags and CID length valid). */
std::vector<unsigned char> BuildISO1CommitScript(int message_type, uint8_t flags, std::span<const unsigned char> cid);

/**
 * The transaction's iso1 commitment. No value with an empty reason: it carries none; no value with
 * "iso1-dup-in-tx" or "iso1-malformed": a faulty one. The caller passes reason empty.
 */
std::optional<ISO1Commitment> ParseISO1Commitment(const CTransaction& tx, std::string& reason);

/** From IPFSCommitV2Height: every iso1 payload well formed, and at most one transaction carrying one. */
bool CheckISO1BlockRules(const CBlock& block, int height, const Consensus::Params& params, std::string& reason);

/** From IPFSCommitV2Height with ISO1FeePerByte set: the first iso1 transaction pays its fee from coins of `view`. */
bool CheckISO1FeeRule(const CBlock& block, int height, const Consensus::Params& params, const CCoinsViewCache& view, std::string& reason);

/** The fee that CheckISO1FeeRule asks of one transaction carrying `commitment`, whatever the height. */
bool CheckISO1TransactionFee(const CTransaction& tx, const ISO1Commitment& commitment, const Consensus::Params& params, const CCoinsViewCache& view,
                             std::string& reason);

#endif // ZELTAR_ISO1COMMIT_H
