// The "ipfs" group's commitment builders (the OP_RETURN scripts of zlt1, zlt2 and zlt3 commitments,
// making and storing a one-time pad for a plaintext CID) and the two commands that carry one pad to
// another node as a "ZLTPAD1" blob. The builders refuse what the block rules would refuse, so a
// miner never receives a script that makes its block invalid.
#include <rpc/ipfs.h>

#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <ipfsapi.h>
#include <ipfscid.h>
#include <ipfscommit.h>
#include <ipfslink.h>
#include <ipfspadstore.h>
#include <ipfspin.h>
#include <ipfspintracker.h>
#include <otp.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <serialize.h>
#include <span.h>
#include <streams.h>
#include <support/cleanse.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ios>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns a CID into the script of a commitment output and moves one-time pads in and out of the
// local pad store. The two encrypted builders share one path: pick a held pad or make a fresh one,
// check the size against the format's rules, then build the script and the answer from the same
// ciphertext. A fresh pad is stored before its script is returned. The export and import commands
// are mirror images around one blob layout, and an import ends by retrying pins that waited for
// that pad. Writes to the store take the group's lock for the write alone.
constexpr const char* kExampleCid{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
constexpr const char* kExamplePadId{"3b5e038307e44b10"};
/** A zlt2 payload ("zlt2", txid, pad id, ciphertext) may not exceed 80 bytes. */
constexpr size_t ZLT2_MAX_CID_BYTES{36};
// Four bytes of magic and the 32-byte txid, so a 34-byte CID makes a payload of 36 + 34 = 70
// bytes.
constexpr size_t ZLT1_PAYLOAD_PREFIX{4 + 32};
// Magic, txid and 8-byte pad id come to 44 bytes. With the 80-byte ceiling that leaves 80 - 44 =
// 36 for the ciphertext, the value of ZLT2_MAX_CID_BYTES.
constexpr size_t ZLT2_PAYLOAD_PREFIX{4 + 32 + 8};
// Magic, flag byte and pad id, 13 bytes. No txid is carried, since the transaction that holds the
// output is itself the anchor; a 34-byte ciphertext gives 47 bytes.
constexpr size_t ZLT3_PAYLOAD_PREFIX{4 + 1 + 8};

// A string_view knows its length without the terminating zero, so exactly these seven characters
// are written and compared. Changing them makes blobs exported earlier unreadable.
constexpr std::string_view kPadBlobMagic{"ZLTPAD1"};
// One text for text that is not hex and for each way ReadPadBlob can fail, so the answer does not
// tell which check refused the blob.
const std::string kInvalidPadBlob{"Invalid pad blob (bad magic, checksum, or pad-id mismatch)."};
const std::string kPadBlobOutOfRange{"Invalid pad blob (field sizes or description out of range)."};
const std::string kPadExistsHere{"A pad already exists for this txid in the local store."};


/** Zeroes a buffer that held a pad when the scope ends, whichever way it ends. */
class WipeOnExit
{
public:
    // Keeps a reference and no copy, so it may be bound while the vector is still empty and filled
    // later. The guard must be declared after its vector: it is then destroyed first, while the
    // vector still exists.
    explicit WipeOnExit(std::vector<unsigned char>& bytes) : m_bytes{bytes} {}
    // Address and size are read at the end of the scope, so what is wiped is the buffer the vector
    // holds then: 34 bytes if it was empty at first and later received a 34-byte pad.
    ~WipeOnExit() { WipeMemory(m_bytes.data(), m_bytes.size()); }
    // A copy would be a second guard over the same vector, wiping it when the copy's own scope
    // ends and perhaps too early.
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<unsigned char>& m_bytes;
};

// First step of the commands that use pads. buildipfscommit does not call it, since a plaintext
// commitment needs no pad and works without the store.
CIPFSPadStore& EnsurePadStore()
{
    CIPFSPadStore* pads{GetIPFSPadStore()};
    if (pads == nullptr) throw MakeJSONRPCErrorObject(RPC_INTERNAL_ERROR, "IPFS pad store not initialised");
    return *pads;
}

/** The lock is released before the caller throws or asks the daemon anything. */
template <typename Write>
auto WithPadAndLinkWritesLocked(Write write)
{
    // The result of write() is formed before the lock is destroyed, so the whole call runs under
    // the mutex while the caller handles the result outside it. The callable must not take the
    // same lock itself.
    const auto lock{LockPadAndLinkWrites()};
    return write();
}

/** Stores record, or answers why not: held already, or the store's file not written (and why). */
void PutOrThrow(CIPFSPadStore& pads, const IPFSPadRecord& record, const std::string& already_held)
{
    std::string write_error;
    // The outcome is carried out of the locked section as a value, and the throws below happen
    // after the release. The error text is captured by reference and matters only for NotWritten.
    const CIPFSPadStore::PutResult result{WithPadAndLinkWritesLocked([&] { return pads.Put(record, &write_error); })};
    if (result == CIPFSPadStore::PutResult::AlreadyHeld) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, already_held);
    if (result == CIPFSPadStore::PutResult::NotWritten) throw MakeJSONRPCErrorObject(RPC_DATABASE_ERROR, PadNotWrittenText(write_error));
}

// Short form for the parameter errors in this part. It is [[noreturn]], so callers dereference an
// optional straight after the test that calls it.
[[noreturn]] void ThrowInvalid(const std::string& message)
{
    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, message);
}

/** An optional text argument: an absent position and a JSON null both read as the empty text. */
std::string OptionalText(const JSONRPCRequest& request, size_t position)
{
    if (request.params.Size() <= position || request.params[position].IsNull()) return {};
    return request.params[position].GetStr();
}

// The message for zlt1 and zlt3, whose limit is the general MAX_CID_BYTES. Its signature matches
// EncryptedCommitRules::too_large, as that of the zlt2 message below does.
std::string TooLargeMessage(size_t bytes)
{
    return tinyformat::FormatToString("CID too large: %d bytes (max %d).", bytes, MAX_CID_BYTES);
}

std::string Zlt2TooLargeMessage(size_t bytes)
{
    return tinyformat::FormatToString("CID too large for zlt2 coinbase commitment: %d bytes (max %d). CIDv1 typically needs %d+ bytes. "
                                      "Use buildipfspertxcommit (zlt3) for this CID, or use a CIDv0 (Qm…, 34 bytes).",
                                      bytes, ZLT2_MAX_CID_BYTES, ZLT2_MAX_CID_BYTES + 1);
}

/** What differs between the zlt2 and the zlt3 builder in choosing the encrypted CID. */
struct EncryptedCommitRules {
    // Compared with binary sizes, never with the length of the text. It applies to a plaintext CID
    // and to a ciphertext alike, because XOR leaves the length unchanged.
    size_t max_cid_bytes;
    // A function and not a fixed text, because the message includes the size that was refused.
    std::string (*too_large)(size_t bytes);
    const char* bad_pad_id;
};

// The zlt2 limit is the tighter one set by its 80-byte payload, so the same held pad can be
// refused here and accepted by the zlt3 builder.
const EncryptedCommitRules kZlt2Rules{ZLT2_MAX_CID_BYTES, &Zlt2TooLargeMessage, "pad_id must be exactly 16 hex characters (8 bytes)."};
const EncryptedCommitRules kZlt3Rules{MAX_CID_BYTES, &TooLargeMessage, "pad_id must be exactly 16 hex characters."};

// What a commitment carries about an encrypted CID: the public id of the pad and the ciphertext.
// The pad itself is not part of it, so it does not leave the functions that handle it.
struct EncryptedCid {
    otp::PadID pad_id{};
    std::vector<unsigned char> bytes;
};

void CheckExactlyOne(const std::string& cid, const std::string& pad_id)
{
    // Equal answers mean both were given or neither was: two empty texts compare true with true,
    // two filled ones false with false, and both cases are refused. One empty and one filled text
    // passes.
    if (cid.empty() == pad_id.empty()) ThrowInvalid("Exactly one of 'cid' or 'pad_id' must be supplied.");
}

/** A fresh pad for the CID, stored under txid before the script is answered and kept afterwards. */
EncryptedCid EncryptWithFreshPad(CIPFSPadStore& pads, const uint256& txid, const std::string& cid_text, const EncryptedCommitRules& rules)
{
    const std::optional<ParsedCid> cid{ParseCidText(cid_text)};
    if (!cid) ThrowInvalid("Invalid IPFS CID.");
    // Tested before a pad is made, so a CID that does not fit leaves nothing in the store.
    if (cid->bytes.size() > rules.max_cid_bytes) ThrowInvalid(rules.too_large(cid->bytes.size()));

    IPFSPadRecord record;
    // Bound before the pad exists, so the pad is wiped on the normal return and also when
    // PutOrThrow throws.
    const WipeOnExit wipe{record.pad};
    record.pad = otp::GeneratePad(cid->bytes.size());
    record.encrypted_cid = otp::XorWithPad(cid->bytes, record.pad);
    record.pad_id = otp::ComputePadID(record.pad);
    record.txid = txid;
    record.timestamp = GetTimeSeconds();
    // Has to succeed before the caller gets a script. If the write fails the command ends with an
    // error; otherwise a commitment could be mined whose ciphertext no one holds the pad for.
    PutOrThrow(pads, record, kPadExistsHere);
    // The return value copies the id and the ciphertext before the guard runs, and the guard
    // touches only the pad.
    return {record.pad_id, record.encrypted_cid};
}

/** The ciphertext of a held pad, held to the same sizes as a fresh CID: the block rules refuse a
 *  commitment whose ciphertext is shorter than a CID or longer than the payload allows. */
EncryptedCid HeldEncryptedCid(const CIPFSPadStore& pads, const std::string& pad_id_text, const EncryptedCommitRules& rules)
{
    otp::PadID pad_id;
    if (!otp::ParsePadIDHex(pad_id_text, pad_id)) ThrowInvalid(rules.bad_pad_id);
    // Not const, because the guard below needs a writable pad. This is a local record, so wiping
    // it does not alter the one in the store.
    std::optional<IPFSPadRecord> record{pads.GetByPadID(pad_id)};
    if (!record) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "No pad with this id in local store.");
    const WipeOnExit wipe{record->pad};
    const size_t size{record->encrypted_cid.size()};
    // A 40-byte ciphertext, for example, is over the zlt2 limit of 36, and the zlt2 message then
    // points the caller to the zlt3 builder.
    if (size > rules.max_cid_bytes) ThrowInvalid(rules.too_large(size));
    // A fresh CID has passed the parser, but a held record may hold a ciphertext of another
    // length, so the lower bound is tested on this path.
    if (size < MIN_CID_BYTES) ThrowInvalid(tinyformat::FormatToString("Encrypted CID too small: %d bytes (min %d).", size, MIN_CID_BYTES));
    return {record->pad_id, record->encrypted_cid};
}

// Single entry point of both encrypted builders. With a pad id the txid is not used for the
// lookup, so a pad stored under one txid can be committed under another; with a CID the txid
// becomes the key of the new pad.
EncryptedCid ChooseEncryptedCid(CIPFSPadStore& pads, const uint256& txid, const std::string& cid, const std::string& pad_id,
                                const EncryptedCommitRules& rules)
{
    CheckExactlyOne(cid, pad_id);
    return cid.empty() ? HeldEncryptedCid(pads, pad_id, rules) : EncryptWithFreshPad(pads, txid, cid, rules);
}

// Builds the answer of both encrypted builders. Flags are passed for zlt3 alone, and the key is
// absent for zlt2, as the two documented results say.
UniValue EncryptedCommitAnswer(const std::vector<unsigned char>& script, const EncryptedCid& encrypted, std::optional<int> flags, size_t payload_prefix)
{
    UniValue result{UniValue::VOBJ};
    result.AppendKeyValue("script_hex", HexEncode(script));
    result.AppendKeyValue("pad_id", otp::PadIDToHex(encrypted.pad_id));
    result.AppendKeyValue("encrypted_cid", HexEncode(encrypted.bytes));
    if (flags) result.AppendKeyValue("flags", *flags);
    // Counts the payload and not the whole script, so it is less than half the length of
    // "script_hex". For zlt2 with a 34-byte ciphertext it is 44 + 34 = 78. The prefix passed in
    // has to belong to the same format as the script.
    result.AppendKeyValue("payload_bytes", static_cast<uint64_t>(payload_prefix + encrypted.bytes.size()));
    return result;
}

// The second example passes an empty text for the CID, because pad_id is the third positional
// argument and an empty CID counts as not supplied.
std::string EncryptedExamples(const std::string& method)
{
    return HelpCliCommand(method, std::string{"\"<txid>\" \""} + kExampleCid + "\"") +
           HelpCliCommand(method, std::string{"\"<txid>\" \"\" \""} + kExamplePadId + "\"");
}

RPCArg AnchorTxidArg()
{
    return {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The anchor transaction ID (must be in the same block as the coinbase)."};
}

/** The blob: magic, the record's fields in their stored form, then the double SHA-256 of all before. */
DataStream WritePadBlob(const IPFSPadRecord& record)
{
    DataStream blob;
    // Written as raw bytes with no length in front, which is what lets ReadPadBlob compare the
    // start of the blob directly.
    blob.write(std::as_bytes(std::span{kPadBlobMagic}));
    blob << record;
    std::array<unsigned char, CSHA256::OUTPUT_SIZE> checksum;
    // Taken before the checksum is appended, so it covers the magic and the record and nothing
    // else. ReadPadBlob hashes the same range.
    Hash(checksum, MakeUCharSpan(blob));
    blob.write(std::as_bytes(std::span{checksum}));
    return blob;
}

/** Reads a blob whose magic, lengths, checksum and pad id are sound into record; bytes after the
 *  checksum are ignored. Only canonical lengths are read, so the received bytes hash as written. */
bool ReadPadBlob(std::span<const unsigned char> bytes, IPFSPadRecord& record)
{
    // The length is tested before the comparison, which would otherwise read past the end of a
    // blob shorter than the magic.
    if (bytes.size() < kPadBlobMagic.size() || !std::equal(kPadBlobMagic.begin(), kPadBlobMagic.end(), bytes.begin())) return false;
    DataStream stream{bytes.subspan(kPadBlobMagic.size())};
    try {
        // Throws std::ios_base::failure when the bytes run out, as does the read of the checksum
        // below. The handler turns both into a false result, so a truncated blob gets the normal
        // refusal.
        stream >> record;
        // What was read so far is the total less what is left. With a 7-byte magic, a 100-byte
        // record and a 32-byte checksum, 139 - 32 gives 107. Five extra bytes at the end give 144
        // - 37, again 107, so they do not shift the range.
        const size_t signed_size{bytes.size() - stream.size()};
        std::array<unsigned char, CSHA256::OUTPUT_SIZE> carried;
        stream >> carried;
        std::array<unsigned char, CSHA256::OUTPUT_SIZE> computed;
        Hash(computed, bytes.first(signed_size));
        // On false the record is already filled from the blob, so a caller must not use its fields
        // unless this function returned true.
        if (computed != carried) return false;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    // The checksum shows that the bytes are as they were written, not that the id fits the pad.
    // Without this test a pad could be stored under an id that does not belong to it, and lookups
    // by that id would return the wrong pad.
    return otp::ComputePadID(record.pad) == record.pad_id;
}

/** What any exported pad satisfies: a pad that can decrypt one CID, and a description a link may carry.
 *  Anything larger would sit in memory and in every rewrite of the pad store for nothing. */
bool HasUsableFields(const IPFSPadRecord& record)
{
    // Pad and ciphertext must have the same length, the relation EncryptWithFreshPad produces, and
    // one range check then covers both.
    const size_t size{record.pad.size()};
    return size >= MIN_CID_BYTES && size <= MAX_CID_BYTES && record.encrypted_cid.size() == size && IsValidLinkDescription(record.description);
}

// Counts for the answer of importipfspad. "pinned" cannot exceed "drained"; the difference is the
// number of entries taken from the tracker that did not pin.
struct ReplayedPins {
    uint64_t drained{0};
    uint64_t pinned{0};
};

/** Pins what waited for the pad. Without a daemon endpoint nothing is drained: a drained entry is
 *  never put back, so draining then would lose the pins for good. */
ReplayedPins ReplayPendingPins(const otp::PadID& pad_id)
{
    ReplayedPins replayed;
    CIPFSPinTracker* tracker{GetIPFSPinTracker()};
    // Both tests come before the drain, and returning here reports 0 and 0 while the entries stay
    // where they are for a later attempt.
    if (tracker == nullptr || GetIPFSApiEndpoint() == nullptr) return replayed;
    for (const CIPFSPendingPin& pin : tracker->DrainByPadID(pad_id)) {
        // Counted before the attempt, so a failed pin still shows: three entries of which one
        // fails give drained 3 and pinned 2.
        ++replayed.drained;
        // A source_kind of zero labels the pin as a zlt2 anchor and any other value as a zlt3
        // transaction; the suffix tells these pins from those made without waiting.
        const std::string label{(pin.source_kind != 0 ? "zlt3 tx=" : "zlt2 anchor=") + pin.source_txid.ToHex() + " (replayed)"};
        if (TryPinEncryptedNow(pin.pad_id, pin.encrypted_cid, label)) ++replayed.pinned;
    }
    return replayed;
}

} // namespace

// Builds the plaintext zlt1 script from its two arguments alone. Nothing is stored, so repeating
// the call is harmless, and whether the txid meets the rules in the help text is not checked here.
RPCMethod buildipfscommit()
{
    return RPCMethod{
        "buildipfscommit",
        "Build the OP_RETURN scriptPubKey for a coinbase IPFS commitment.\n"
        "Returns the hex-encoded script that a miner places in the coinbase output.\n"
        "The anchor txid must refer to a non-coinbase transaction in the same block.\n"
        "That transaction must satisfy the IPFSCommitBurnPerByte anti-spam rule.",
        {
            AnchorTxidArg(),
            {"cid", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IPFS CID to commit (CIDv0 or CIDv1 multibase string)."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "script_hex", "Hex-encoded OP_RETURN scriptPubKey"},
                      {RPCResult::Type::NUM, "payload_bytes", "Total payload size in bytes (magic+txid+CID)"},
                  }},
        RPCExamples{HelpCliCommand("buildipfscommit", std::string{"\"<txid>\" \""} + kExampleCid + "\"") +
                    HelpCurlCommand("buildipfscommit", std::string{"\"<txid>\", \""} + kExampleCid + "\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const uint256 txid{ParseHashParam(request.params[0], "txid")};
            const std::string& text{request.params[1].GetStr()};
            const std::optional<ParsedCid> parsed{ParseCidText(text)};
            if (!parsed) ThrowInvalid("Invalid IPFS CID.");
            const std::vector<unsigned char>& cid{parsed->bytes};
            if (cid.size() > MAX_CID_BYTES) ThrowInvalid(TooLargeMessage(cid.size()));
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("script_hex", HexEncode(BuildZlt1CommitScript(txid, cid)));
            // Derived from the same CID bytes that went into the script: 36 + 34 = 70 for a CIDv0.
            result.AppendKeyValue("payload_bytes", static_cast<uint64_t>(ZLT1_PAYLOAD_PREFIX + cid.size()));
            return result;
        },
    };
}

// Builds the zlt2 script. Called with a CID it also writes to the pad store, so a second call for
// the same txid is refused because its pad is already there; the script can then be built again by
// passing the pad id.
RPCMethod buildipfscommitencrypted()
{
    return RPCMethod{
        "buildipfscommitencrypted",
        "Build the OP_RETURN scriptPubKey for an encrypted (zlt2) coinbase\n"
        "IPFS commitment. Either supply an existing pad-id (the pad must\n"
        "already be in the local pad store, identifying which encrypted CID\n"
        "to commit) or pass a fresh plaintext CID together with a txid to\n"
        "have the node generate the pad and persist it before returning.",
        {
            AnchorTxidArg(),
            {"cid", RPCArg::Type::STR, RPCArg::Default{""}, "Plaintext CID to encrypt with a fresh pad (mutually exclusive with pad_id).", RPCArgOptions{.secret = true}},
            {"pad_id", RPCArg::Type::STR_HEX, RPCArg::Default{""}, "Pad-id (16 hex chars) of an existing pad in the local store."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "script_hex", "Hex-encoded OP_RETURN scriptPubKey"},
                      {RPCResult::Type::STR, "pad_id", "Public pad identifier (hex, 8 bytes)"},
                      {RPCResult::Type::STR, "encrypted_cid", "Hex of the ciphertext bytes embedded"},
                      {RPCResult::Type::NUM, "payload_bytes", "Total OP_RETURN payload size"},
                  }},
        RPCExamples{EncryptedExamples("buildipfscommitencrypted")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CIPFSPadStore& pads{EnsurePadStore()};
            const uint256 txid{ParseHashParam(request.params[0], "txid")};
            // The zlt2 rules apply the 36-byte limit before any pad is made. An omitted argument
            // and a null both arrive as empty text, which counts as not supplied.
            const EncryptedCid encrypted{ChooseEncryptedCid(pads, txid, OptionalText(request, 1), OptionalText(request, 2), kZlt2Rules)};
            return EncryptedCommitAnswer(BuildZlt2CommitScript(txid, encrypted.pad_id, encrypted.bytes), encrypted, std::nullopt, ZLT2_PAYLOAD_PREFIX);
        },
    };
}

// Builds the zlt3 script. The txid serves as the key for a fresh pad and is not part of the
// script, so it need not be the final id of the transaction that will carry the output.
RPCMethod buildipfspertxcommit()
{
    return RPCMethod{
        "buildipfspertxcommit",
        "Build the OP_RETURN scriptPubKey for a per-transaction (zlt3) encrypted\n"
        "IPFS commitment. Embed the returned script as one OP_RETURN output of\n"
        "the transaction you intend to anchor; that same transaction is the\n"
        "anchor (no separate coinbase commitment is needed).\n"
        "Either supply a fresh plaintext 'cid' (a fresh pad is generated and\n"
        "associated with 'txid_for_pad' in the local pad store) or an existing\n"
        "'pad_id'. The IPFS_FLAG_ENCRYPTED bit is set automatically.",
        {
            {"txid_for_pad", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "Local lookup key for the pad store (typically the txid you will mine)."},
            {"cid", RPCArg::Type::STR, RPCArg::Default{""}, "Plaintext CID to encrypt with a fresh pad.", RPCArgOptions{.secret = true}},
            {"pad_id", RPCArg::Type::STR_HEX, RPCArg::Default{""}, "16 hex chars: existing pad-id in the local store."},
            {"flags", RPCArg::Type::NUM, RPCArg::Default{2}, "Optional flag byte. IPFS_FLAG_ENCRYPTED (0x02) is forced on."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "script_hex", "Hex-encoded OP_RETURN scriptPubKey"},
                      {RPCResult::Type::STR, "pad_id", "Pad identifier embedded (hex)"},
                      {RPCResult::Type::STR, "encrypted_cid", "Hex of the embedded ciphertext"},
                      {RPCResult::Type::NUM, "flags", "Effective flag byte"},
                      {RPCResult::Type::NUM, "payload_bytes", "Total OP_RETURN payload size"},
                  }},
        RPCExamples{EncryptedExamples("buildipfspertxcommit")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CIPFSPadStore& pads{EnsurePadStore()};
            const uint256 txid{ParseHashParam(request.params[0], "txid_for_pad")};
            const std::string cid{OptionalText(request, 1)};
            const std::string pad_id{OptionalText(request, 2)};
            // The optional flags are validated here, ahead of ChooseEncryptedCid. That order
            // matters: choosing may store a fresh pad, and refused flags must not leave one
            // behind.
            if (request.params.Size() > 3 && !request.params[3].IsNull()) {
                const auto flags{static_cast<uint8_t>(request.params[3].GetInt<int>() & 0xff)};
                // The upper four bits are refused with their own message: 0x12 stops here, while
                // 0x04 passes on to the next test and is refused there.
                if (flags > 0x0f) ThrowInvalid("Reserved flag bits (0xF0) must be zero.");
                if ((flags & ~IPFS_FLAG_ENCRYPTED) != 0) {
                    ThrowInvalid("Currently only IPFS_FLAG_ENCRYPTED (0x02) is allowed. Undefined flag bits (0x0D) are reserved for future deployment.");
                }
            }
            const EncryptedCid encrypted{ChooseEncryptedCid(pads, txid, cid, pad_id, kZlt3Rules)};
            // The script takes the constant and not the caller's value, so a caller who passes 0
            // still gets 2 in the script and in the "flags" member.
            return EncryptedCommitAnswer(BuildZlt3CommitScript(IPFS_FLAG_ENCRYPTED, encrypted.pad_id, encrypted.bytes), encrypted,
                                         int{IPFS_FLAG_ENCRYPTED}, ZLT3_PAYLOAD_PREFIX);
        },
    };
}

// Reads the pad of one txid and answers it as a hex blob for importipfspad. The store is left
// unchanged, so the same pad can be exported again.
RPCMethod exportipfspad()
{
    return RPCMethod{
        "exportipfspad",
        "Export the OTP pad for a transaction as a hex blob. Hand the blob\n"
        "to the intended recipient over a secure channel; they can call\n"
        "importipfspad to add the pad to their own store and decrypt the CID.\n"
        "Treat the returned blob as a SECRET — anyone with it can read the CID.",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "Transaction ID whose pad should be exported."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "txid", "Transaction ID"},
                      {RPCResult::Type::STR, "pad_id", "Public pad identifier (hex)"},
                      {RPCResult::Type::STR, "blob", "Hex-encoded pad export blob"},
                  }},
        RPCExamples{HelpCliCommand("exportipfspad", "\"<txid>\"") + HelpCurlCommand("exportipfspad", "\"<txid>\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const CIPFSPadStore& pads{EnsurePadStore()};
            const uint256 txid{ParseHashParam(request.params[0], "txid")};
            std::optional<IPFSPadRecord> record{pads.Get(txid)};
            if (!record) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "No pad found for txid " + txid.ToHex());
            // Wipes this handler's own copy of the pad when it returns. The blob in the answer
            // still contains the pad, as it must for the recipient.
            const WipeOnExit wipe{record->pad};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("txid", record->txid.ToHex());
            result.AppendKeyValue("pad_id", otp::PadIDToHex(record->pad_id));
            // The stream returned by WritePadBlob is a temporary that lives to the end of this
            // statement, so the span over it stays valid while the hex text is made.
            result.AppendKeyValue("blob", HexEncode(MakeUCharSpan(WritePadBlob(*record))));
            return result;
        },
    };
}

// Checks a blob in stages, stores its pad, then replays the pins that waited for it. The pad stays
// stored even if none of those pins succeeds.
RPCMethod importipfspad()
{
    return RPCMethod{
        "importipfspad",
        "Import a pad blob previously produced by exportipfspad. The blob is\n"
        "verified by an internal SHA256 checksum and by checking that\n"
        "pad-id == SHA256(pad)[:8]. On success the pad is stored locally and\n"
        "the encrypted CID becomes decryptable on this node.",
        {
            {"blob", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "Hex blob from exportipfspad.", RPCArgOptions{.secret = true}},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "txid", "Transaction ID"},
                      {RPCResult::Type::STR, "pad_id", "Pad identifier (hex)"},
                      {RPCResult::Type::STR, "encrypted_cid", "Hex of the ciphertext from the blob"},
                      {RPCResult::Type::STR, "description", "Description from the blob"},
                      {RPCResult::Type::NUM, "timestamp", "Original storage timestamp"},
                      {RPCResult::Type::NUM, "drained", "Number of pending pin tracker entries drained for this pad_id"},
                      {RPCResult::Type::NUM, "pinned", "Number of those entries that actually pinned successfully"},
                  }},
        RPCExamples{HelpCliCommand("importipfspad", "\"<hex blob>\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            CIPFSPadStore& pads{EnsurePadStore()};
            std::optional<std::vector<unsigned char>> bytes{TryParseHex<unsigned char>(request.params[0].GetStr())};
            if (!bytes) ThrowInvalid(kInvalidPadBlob);
            // The decoded bytes contain the pad as well, so they get a guard of their own beside
            // the one for the record.
            const WipeOnExit wipe_bytes{*bytes};
            IPFSPadRecord record;
            const WipeOnExit wipe_pad{record.pad};
            if (!ReadPadBlob(*bytes, record)) ThrowInvalid(kInvalidPadBlob);
            // Runs after the blob proved intact, because a correct checksum and pad id say nothing
            // about sizes: a well-formed blob with an oversized pad gets past ReadPadBlob and is
            // refused here.
            if (!HasUsableFields(record)) ThrowInvalid(kPadBlobOutOfRange);
            PutOrThrow(pads, record, "A pad already exists for this txid locally.");

            // Comes after the store, so the pad is held when the pins are tried, and after
            // PutOrThrow released the lock, because pinning may wait on the daemon and other pad
            // writers should not wait with it.
            const ReplayedPins replayed{ReplayPendingPins(record.pad_id)};
            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("txid", record.txid.ToHex());
            result.AppendKeyValue("pad_id", otp::PadIDToHex(record.pad_id));
            result.AppendKeyValue("encrypted_cid", HexEncode(record.encrypted_cid));
            result.AppendKeyValue("description", record.description);
            result.AppendKeyValue("timestamp", record.timestamp);
            result.AppendKeyValue("drained", replayed.drained);
            result.AppendKeyValue("pinned", replayed.pinned);
            return result;
        },
    };
}
