/*
 * Builds and reads OP_RETURN outputs whose payload is a four-byte tag followed by fixed-offset
 * fields and a CID, plain for zlt1 and encrypted for zlt2 and zlt3. The three parsers run one
 * shared loop, ParseCommitment, which views each output's payload, skips foreign tags and hands
 * the rest to the variant's reader. The reader checks the size before it touches a field, and its
 * first failing check supplies the reject token. The builders join the fields behind the tag and
 * wrap them in a single push, a form the parsers accept back if sizes, flags and CID fit.
 */
#include <ipfscommit.h>

#include <primitives/transaction.h>
#include <script/opcodes.h>
#include <script/script.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <tuple>

namespace {

constexpr size_t TAG_SIZE{4};
constexpr size_t TXID_SIZE{32};
constexpr size_t PAD_ID_SIZE{std::tuple_size_v<otp::PadID>};
constexpr size_t MAX_PAYLOAD_SIZE{80};

constexpr size_t ZLT1_CID_OFFSET{TAG_SIZE + TXID_SIZE};
// Each minimum is the CID offset plus the 34 bytes of MIN_CID_BYTES: 4 + 32 + 34 = 70 here and,
// with 8 pad id bytes, 4 + 32 + 8 + 34 = 78 for zlt2 and 4 + 1 + 8 + 34 = 47 for zlt3.
// ZLT3_MAX_SIZE uses MAX_CID_BYTES instead: 13 + 44 = 57.
constexpr size_t ZLT1_MIN_SIZE{70};
constexpr size_t ZLT2_PAD_OFFSET{TAG_SIZE + TXID_SIZE};
constexpr size_t ZLT2_CID_OFFSET{ZLT2_PAD_OFFSET + PAD_ID_SIZE};
constexpr size_t ZLT2_MIN_SIZE{78};
constexpr size_t ZLT3_FLAGS_OFFSET{TAG_SIZE};
constexpr size_t ZLT3_PAD_OFFSET{ZLT3_FLAGS_OFFSET + 1};
constexpr size_t ZLT3_CID_OFFSET{ZLT3_PAD_OFFSET + PAD_ID_SIZE};
constexpr size_t ZLT3_MIN_SIZE{47};
constexpr size_t ZLT3_MAX_SIZE{57};
constexpr uint8_t ZLT3_RESERVED_FLAGS{0xF0};

constexpr std::string_view ZLT1_TAG{"zlt1"};
constexpr std::string_view ZLT2_TAG{"zlt2"};
constexpr std::string_view ZLT3_TAG{"zlt3"};

using Bytes = std::vector<unsigned char>;
using ByteSpan = std::span<const unsigned char>;

/** The payload of ExtractOpReturnPayload as a view into the script, so that scanning outputs
 *  copies nothing. */
std::optional<ByteSpan> OpReturnPayloadView(const CScript& script)
{
    if (script.size() < 2 || script[0] != OP_RETURN) return std::nullopt;
    const unsigned char* const end{script.data() + script.size()};
    const unsigned char* pc{script.data() + 1};
    opcodetype opcode;
    if (!ReadScriptOpcode(pc, end, opcode, nullptr)) return std::nullopt;
    // Opcodes 0x01 to OP_PUSHDATA4 carry data bytes; OP_0 and number opcodes such as OP_1 do not
    // count as a payload. ReadScriptOpcode has moved pc past the push, so pc short of end means
    // more script follows.
    if (opcode < 0x01 || opcode > OP_PUSHDATA4 || pc != end) return std::nullopt;
    const size_t length_bytes{opcode == OP_PUSHDATA1 ? 1u : opcode == OP_PUSHDATA2 ? 2u : opcode == OP_PUSHDATA4 ? 4u : 0u};
    // Skips OP_RETURN, the push opcode and its length bytes. For 6a 4c 50 and 80 data bytes
    // length_bytes is 1, so the data starts at offset 3. The view points into script and must not
    // outlive it.
    const unsigned char* const data{script.data() + 2 + length_bytes};
    return ByteSpan{data, end};
}

bool HasTag(ByteSpan payload, std::string_view tag)
{
    return payload.size() >= TAG_SIZE && std::equal(tag.begin(), tag.end(), payload.begin(), [](char t, unsigned char p) { return static_cast<unsigned char>(t) == p; });
}

// Checks no bounds: a caller must have passed CheckPayloadSize with a minimum that covers the pad
// id.
otp::PadID PadIDAt(ByteSpan payload, size_t offset)
{
    otp::PadID id;
    std::copy_n(payload.begin() + offset, id.size(), id.begin());
    return id;
}

/** Builds the record of one payload, or sets reason to the token of its first failing check. */
template <typename Record>
using PayloadReader = std::optional<Record> (*)(ByteSpan payload, std::string& reason);

template <typename Record>
std::optional<Record> ParseCommitment(const CTransaction& tx, std::string& reason, std::string_view tag, std::string_view duplicate_token, PayloadReader<Record> read)
{
    reason.clear();
    std::optional<Record> candidate;
    size_t count{0};
    for (const CTxOut& out : tx.vout) {
        const auto payload{OpReturnPayloadView(out.scriptPubKey)};
        if (!payload || !HasTag(*payload, tag)) continue;
        auto record{read(*payload, reason)};
        // The first faulty payload decides, even after a valid one.
        if (!record) return std::nullopt;
        candidate = std::move(record);
        // Counts only payloads that passed, and the duplicate verdict waits for the loop's end:
        // two valid ones give duplicate_token, but a faulty third gives its own token instead.
        ++count;
    }
    if (count > 1) {
        reason = duplicate_token;
        return std::nullopt;
    }
    return candidate;
}

/** The size checks every variant starts with, the upper bound first. */
bool CheckPayloadSize(ByteSpan payload, size_t min_size, std::string& reason)
{
    if (payload.size() > MAX_PAYLOAD_SIZE) {
        reason = "ipfs-commit-too-large";
        return false;
    }
    if (payload.size() < min_size) {
        reason = "ipfs-commit-too-small";
        return false;
    }
    return true;
}

std::optional<Zlt1Commitment> ReadZlt1(ByteSpan payload, std::string& reason)
{
    if (!CheckPayloadSize(payload, ZLT1_MIN_SIZE, reason)) return std::nullopt;
    auto cid{ParseCidBytes(payload.subspan(ZLT1_CID_OFFSET))};
    if (!cid) {
        reason = "ipfs-commit-bad-cid";
        return std::nullopt;
    }
    return Zlt1Commitment{uint256{payload.subspan(TAG_SIZE, TXID_SIZE)}, std::move(*cid)};
}

std::optional<Zlt2Commitment> ReadZlt2(ByteSpan payload, std::string& reason)
{
    if (!CheckPayloadSize(payload, ZLT2_MIN_SIZE, reason)) return std::nullopt;
    // The size check leaves 78 - 44 = 34 to 80 - 44 = 36 bytes here. They are ciphertext, so
    // ParseCidBytes cannot judge them.
    const ByteSpan encrypted{payload.subspan(ZLT2_CID_OFFSET)};
    return Zlt2Commitment{uint256{payload.subspan(TAG_SIZE, TXID_SIZE)}, PadIDAt(payload, ZLT2_PAD_OFFSET), Bytes(encrypted.begin(), encrypted.end())};
}

std::optional<Zlt3Commitment> ReadZlt3(ByteSpan payload, std::string& reason)
{
    if (!CheckPayloadSize(payload, ZLT3_MIN_SIZE, reason)) return std::nullopt;
    const uint8_t flags{payload[ZLT3_FLAGS_OFFSET]};
    // The order of the checks fixes the token: 0x10 lacks the encrypted bit and reports that, 0x12
    // has it and fails as reserved, 0x0F passes both.
    if ((flags & IPFS_FLAG_ENCRYPTED) == 0) {
        reason = "ipfs-commit-not-encrypted";
        return std::nullopt;
    }
    if ((flags & ZLT3_RESERVED_FLAGS) != 0) {
        reason = "ipfs-commit-reserved-flag";
        return std::nullopt;
    }
    if (payload.size() > ZLT3_MAX_SIZE) {
        reason = "ipfs-commit-bad-cid-size";
        return std::nullopt;
    }
    const ByteSpan encrypted{payload.subspan(ZLT3_CID_OFFSET)};
    return Zlt3Commitment{flags, PadIDAt(payload, ZLT3_PAD_OFFSET), Bytes(encrypted.begin(), encrypted.end())};
}

/** OP_RETURN and one push of the tag followed by the fields in layout order. */
std::vector<unsigned char> BuildCommitScript(std::string_view tag, std::initializer_list<ByteSpan> fields)
{
    Bytes payload(tag.begin(), tag.end());
    for (const ByteSpan field : fields) payload.insert(payload.end(), field.begin(), field.end());
    Bytes script{OP_RETURN};
    const Bytes push{EncodePushData(payload)};
    script.insert(script.end(), push.begin(), push.end());
    return script;
}

} // namespace

std::optional<std::vector<unsigned char>> ExtractOpReturnPayload(const CScript& script)
{
    const auto view{OpReturnPayloadView(script)};
    if (!view) return std::nullopt;
    return Bytes(view->begin(), view->end());
}

bool CarriesTaggedPayload(const CTransaction& tx, std::string_view tag)
{
    return std::any_of(tx.vout.begin(), tx.vout.end(), [&](const CTxOut& out) {
        // Most outputs are no OP_RETURN: the view decides by the first byte and copies nothing.
        const auto payload{OpReturnPayloadView(out.scriptPubKey)};
        // A match says nothing about the rest of the payload, which the parsers may still refuse.
        return payload && payload->size() >= tag.size() &&
               std::equal(tag.begin(), tag.end(), payload->begin(), [](char t, unsigned char p) { return static_cast<unsigned char>(t) == p; });
    });
}

std::vector<unsigned char> EncodePushData(std::span<const unsigned char> data)
{
    const size_t n{data.size()};
    Bytes out;
    out.reserve(n + 5);
    auto append_length = [&](size_t width) {
        // Length bytes go out lowest first: 300 is 0x012C and becomes 4d 2c 01 with its opcode.
        for (size_t i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
    };
    // Below OP_PUSHDATA1 (0x4c, 76) the length byte is itself the opcode. A 72-byte zlt1 payload
    // gets one length byte, an 80-byte one gets 4c 50. Empty data yields 00, which
    // OpReturnPayloadView does not take as a payload.
    if (n < OP_PUSHDATA1) {
        append_length(1);
    } else if (n <= 0xff) {
        out.push_back(OP_PUSHDATA1);
        append_length(1);
    } else if (n <= 0xffff) {
        out.push_back(OP_PUSHDATA2);
        append_length(2);
    } else {
        out.push_back(OP_PUSHDATA4);
        append_length(4);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<unsigned char> BuildZlt1CommitScript(const uint256& anchor_txid, std::span<const unsigned char> cid)
{
    return BuildCommitScript(ZLT1_TAG, {anchor_txid, cid});
}

std::vector<unsigned char> BuildZlt2CommitScript(const uint256& anchor_txid, const otp::PadID& pad_id, std::span<const unsigned char> encrypted_cid)
{
    return BuildCommitScript(ZLT2_TAG, {anchor_txid, pad_id, encrypted_cid});
}

std::vector<unsigned char> BuildZlt3CommitScript(uint8_t flags, const otp::PadID& pad_id, std::span<const unsigned char> encrypted_cid)
{
    // A ByteSpan needs bytes in memory, and this array lives until BuildCommitScript has copied
    // them.
    const unsigned char flag_byte[1]{flags};
    return BuildCommitScript(ZLT3_TAG, {flag_byte, pad_id, encrypted_cid});
}

std::optional<Zlt1Commitment> ParseZlt1Commitment(const CTransaction& tx, std::string& reason)
{
    return ParseCommitment<Zlt1Commitment>(tx, reason, ZLT1_TAG, "ipfs-commit-duplicate", ReadZlt1);
}

std::optional<Zlt2Commitment> ParseZlt2Commitment(const CTransaction& tx, std::string& reason)
{
    return ParseCommitment<Zlt2Commitment>(tx, reason, ZLT2_TAG, "ipfs-commit-duplicate", ReadZlt2);
}

std::optional<Zlt3Commitment> ParseZlt3Commitment(const CTransaction& tx, std::string& reason)
{
    return ParseCommitment<Zlt3Commitment>(tx, reason, ZLT3_TAG, "ipfs-commit-duplicate-pertx", ReadZlt3);
}
