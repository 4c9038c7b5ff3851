/*
 * Builds and checks the signature proof that accompanies a registry output in the same
 * transaction. MakeZLTQScript packs a signature into an OP_RETURN output; VerifyZLTQProof finds
 * that output again through ExtractOpReturnData, rebuilds the signed message with
 * BuildZLTMProofMessage and checks the signature against the given key. Signer and verifier must
 * build the message identically, so a change to its layout invalidates existing proofs.
 */
#include <zltqproof.h>

#include <consensus/params.h>
#include <crypto/slhdsa.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view ZLTQ_TAG{"ZLTQ"};
constexpr std::string_view PROOF_DOMAIN{"ZLTM-PQ/1"};
constexpr std::string_view PROOF_CONTEXT{"zeltar/zltm-pq"};

// Stops the build if the size in the header ever differs from that of the signature scheme.
static_assert(ZLTQ_SIGNATURE_SIZE == SLH_DSA_SHA2_256s.signature_size);

std::span<const unsigned char> AsBytes(std::string_view text)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

bool StartsWithTag(std::span<const unsigned char> data)
{
    const auto tag{AsBytes(ZLTQ_TAG)};
    return data.size() >= tag.size() && std::equal(tag.begin(), tag.end(), data.begin());
}

} // namespace

std::optional<std::vector<unsigned char>> ExtractOpReturnData(const CScript& script)
{
    const unsigned char* pc{script.data()};
    const unsigned char* const end{script.data() + script.size()};
    opcodetype opcode;
    if (!ReadScriptOpcode(pc, end, opcode, nullptr) || opcode != OP_RETURN) return std::nullopt;
    std::vector<unsigned char> data;
    // Reading moves pc past the opcode and its data, so pc equals end only when nothing follows
    // the push. A push cut short fails to read.
    if (!ReadScriptOpcode(pc, end, opcode, &data) || opcode > OP_PUSHDATA4 || pc != end) return std::nullopt;
    return data;
}

// The signature's length is not checked here; one of another size gives an output that
// VerifyZLTQProof refuses.
CScript MakeZLTQScript(std::span<const unsigned char> signature)
{
    std::vector<unsigned char> data;
    data.reserve(ZLTQ_TAG.size() + 1 + signature.size());
    const auto tag{AsBytes(ZLTQ_TAG)};
    data.insert(data.end(), tag.begin(), tag.end());
    data.push_back(ZLTQ_VERSION);
    data.insert(data.end(), signature.begin(), signature.end());
    return CScript() << OP_RETURN << data;
}

std::vector<unsigned char> BuildZLTMProofMessage(const CTransaction& tx, const CScript& zltm_script, const Consensus::Params& params)
{
    std::vector<unsigned char> message(PROOF_DOMAIN.begin(), PROOF_DOMAIN.end());
    // An outpoint takes 36 bytes (32 of txid, 4 of index) and a compact size at most 9. Two inputs
    // and a 27-byte script give a message of 9 + 32 + 1 + 72 + 1 + 27 = 142 bytes.
    message.reserve(PROOF_DOMAIN.size() + 32 + 9 + 36 * tx.vin.size() + 9 + zltm_script.size());
    ByteVectorWriter writer{message, message.size()};
    writer << params.hashGenesisBlock;
    WriteCompactSize(writer, tx.vin.size());
    // Other inputs, or the same ones in another order, give another message, so a proof does not
    // carry over to a different spend.
    for (const CTxIn& in : tx.vin) writer << in.prevout;
    WriteCompactSize(writer, zltm_script.size());
    writer.write(std::as_bytes(std::span{zltm_script.data(), zltm_script.size()}));
    return message;
}

bool VerifyZLTQProof(const CTransaction& tx, const CScript& zltm_script, const Consensus::Params& params,
                     const std::vector<unsigned char>& pq_pubkey)
{
    if (pq_pubkey.size() != SLH_DSA_SHA2_256s.public_key_size || tx.vout.empty()) return false;
    std::optional<std::vector<unsigned char>> proof;
    for (const CTxOut& out : tx.vout) {
        const CScript& script{out.scriptPubKey};
        if (script.empty() || script[0] != OP_RETURN) continue;
        auto data{ExtractOpReturnData(script)};
        // The tag and one more byte are enough to count as a proof, whatever the version or
        // length. A malformed second proof therefore also makes the check fail.
        if (!data || data->size() <= ZLTQ_TAG.size() || !StartsWithTag(*data)) continue;
        // A second proof makes the transaction ambiguous; no output is preferred.
        if (proof) return false;
        proof = std::move(data);
    }
    if (!proof || proof->size() != ZLTQ_DATA_SIZE || (*proof)[ZLTQ_TAG.size()] != ZLTQ_VERSION) return false;
    const std::vector<unsigned char> message{BuildZLTMProofMessage(tx, zltm_script, params)};
    const std::span<const unsigned char> signature{std::span{*proof}.subspan(ZLTQ_TAG.size() + 1)};
    return SLH_DSA_SHA2_256s.Verify(message, signature, AsBytes(PROOF_CONTEXT), pq_pubkey);
}
