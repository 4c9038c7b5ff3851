// Encoding rules for signatures and public keys in legacy and witness version 0 scripts: strict
// DER, low S, known hash types, compressed keys. Used by the evaluator's signature opcodes, the
// PSBT input reader and the script text converter. Pure functions; any thread.
#ifndef ZELTAR_SCRIPT_SIGNATURE_ENCODING_H
#define ZELTAR_SCRIPT_SIGNATURE_ENCODING_H

#include <script/interpreter.h>
#include <script/script_error.h>
#include <script/verify_flags.h>

#include <vector>

/** Strict DER of an ECDSA signature followed by one hash-type byte, 9 to 73 bytes in all. */
bool IsValidSignatureEncoding(const std::vector<unsigned char>& sig);

/**
 * The signature rules the flags ask for (STRICTENC, DERSIG, LOW_S); the empty signature passes all.
 * On failure sets *serror when serror is not null.
 */
bool CheckSignatureEncoding(const std::vector<unsigned char>& sig, script_verify_flags flags, ScriptError_t* serror);

/** The key rules the flags ask for: STRICTENC, and WITNESS_PUBKEYTYPE in witness version 0 scripts. */
bool CheckPubKeyEncoding(const std::vector<unsigned char>& pubkey, script_verify_flags flags, SigVersion sigversion, ScriptError_t* serror);

#endif // ZELTAR_SCRIPT_SIGNATURE_ENCODING_H
