// The "zlt1", "zlt2" and "zlt3" IPFS commitment payloads carried in OP_RETURN outputs: their
// output form, builders for the commitment RPCs and the parsers that the block rules, the site
// index and the pin service apply to one transaction. Pure functions that never log or throw
// (apart from memory exhaustion); any thread.
#ifndef ZELTAR_IPFSCOMMIT_H
#define ZELTAR_IPFSCOMMIT_H

#include <ipfscid.h>
#include <otp.h>
#include <uint256.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CScript;
class CTransaction;

/** The zlt3 flag bit that must be set; 0x01, 0x04 and 0x08 are free, 0xF0 must be zero. */
inline constexpr uint8_t IPFS_FLAG_ENCRYPTED{0x02};

struct Zlt1Commitment {
    /** Stored byte order, the reverse of the hex text RPCs show. */
    uint256 anchor_txid;
    ParsedCid cid;
};

struct Zlt2Commitment {
    uint256 anchor_txid;
    otp::PadID pad_id{};
    /** The CID XOR the pad; only its length is checked. */
    std::vector<unsigned char> encrypted_cid;
};

struct Zlt3Commitment {
    uint8_t flags{0};
    otp::PadID pad_id{};
    std::vector<unsigned char> encrypted_cid;
};

/** The data of a script that is exactly OP_RETURN and one data push (any push form, also longer
 *  than needed) ending at the script's end; nothing for any other script. */
std::optional<std::vector<unsigned char>> ExtractOpReturnPayload(const CScript& script);

/** Whether an output is OP_RETURN and one push whose data starts with the tag ("zlt1", "zlt3", "iso1"). */
bool CarriesTaggedPayload(const CTransaction& tx, std::string_view tag);

/** One script push of data: a length byte, OP_PUSHDATA1, 2 or 4 as the length needs, then the data. */
std::vector<unsigned char> EncodePushData(std::span<const unsigned char> data);

// The builders check nothing: callers keep the CID within the layout (44 bytes for zlt1 and zlt3,
// 36 for zlt2). Each returns the whole output script.
std::vector<unsigned char> BuildZlt1CommitScript(const uint256& anchor_txid, std::span<const unsigned char> cid);
std::vector<unsigned char> BuildZlt2CommitScript(const uint256& anchor_txid, const otp::PadID& pad_id, std::span<const unsigned char> encrypted_cid);
std::vector<unsigned char> BuildZlt3CommitScript(uint8_t flags, const otp::PadID& pad_id, std::span<const unsigned char> encrypted_cid);

// The parsers clear reason on entry. No value with an empty reason: the transaction carries no
// payload of the variant; no value with a reason: the reject token of the first faulty payload,
// or the duplicate token when more than one payload passed. Payloads of other variants are ignored.
std::optional<Zlt1Commitment> ParseZlt1Commitment(const CTransaction& tx, std::string& reason);
std::optional<Zlt2Commitment> ParseZlt2Commitment(const CTransaction& tx, std::string& reason);
std::optional<Zlt3Commitment> ParseZlt3Commitment(const CTransaction& tx, std::string& reason);

#endif // ZELTAR_IPFSCOMMIT_H
