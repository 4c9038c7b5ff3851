// The post-quantum authority proof of registry transactions: the "ZLTQ" output that carries an
// SLH-DSA-SHA2-256s signature, the message it signs and its check, with the OP_RETURN helpers the
// verifier, the registry-transaction builder and block connection share. Pure functions; any thread.
#ifndef ZELTAR_ZLTQPROOF_H
#define ZELTAR_ZLTQPROOF_H

#include <script/script.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

class CTransaction;
namespace Consensus {
struct Params;
} // namespace Consensus

/** Bytes of the proof's signature; the "ZLTQ" tag and the version byte come before it. */
static constexpr size_t ZLTQ_SIGNATURE_SIZE{29792};
static constexpr size_t ZLTQ_DATA_SIZE{4 + 1 + ZLTQ_SIGNATURE_SIZE};
static constexpr unsigned char ZLTQ_VERSION{0x01};

/** The data of a script that is exactly OP_RETURN and one push (OP_0 to OP_PUSHDATA4, OP_0 giving
 *  empty data) ending the script; nothing for any other script. */
std::optional<std::vector<unsigned char>> ExtractOpReturnData(const CScript& script);

/** OP_RETURN and one push of "ZLTQ", the version byte and the signature. */
CScript MakeZLTQScript(std::span<const unsigned char> signature);

/** What the authority's post-quantum key signs for one ZLTM output: bound to the network, the
 *  spent outpoints in order and that output's script, and to nothing else of the transaction. */
std::vector<unsigned char> BuildZLTMProofMessage(const CTransaction& tx, const CScript& zltm_script, const Consensus::Params& params);

/** True when the transaction carries exactly one "ZLTQ" output and its signature over the proof
 *  message of zltm_script verifies under the 64-byte key. */
bool VerifyZLTQProof(const CTransaction& tx, const CScript& zltm_script, const Consensus::Params& params,
                     const std::vector<unsigned char>& pq_pubkey);

#endif // ZELTAR_ZLTQPROOF_H
