// One signing pass of the MuSig2 protocol for one key in a taproot output or tapscript leaf: for
// every known aggregate it finishes the signature, else adds partial signatures, else adds public
// nonces, all recorded in the SignatureData that carries the session between passes. Called by
// signature production; works only on its arguments (the provider guards its nonce store).
#ifndef ZELTAR_SCRIPT_MUSIG_SIGNING_H
#define ZELTAR_SCRIPT_MUSIG_SIGNING_H

#include <pubkey.h>
#include <script/interpreter.h>
#include <uint256.h>

#include <vector>

class BaseSignatureCreator;
class SigningProvider;
struct SignatureData;

/**
 * Key path: script_pubkey the internal key with merkle_root, or the output key with none; leaf_hash
 * null; TAPROOT. Script path: merkle_root null, leaf_hash the leaf; TAPSCRIPT. False only when a
 * derivation step or the taproot tweak fails (what was added stays); whether a signature was made is
 * read from sigdata. A derived key that differs from script_pubkey raises NonFatalCheckError.
 */
bool SignMuSig2(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider, std::vector<unsigned char>& sig_out,
                const XOnlyPubKey& script_pubkey, const uint256* merkle_root, const uint256* leaf_hash, SigVersion sigversion);

#endif // ZELTAR_SCRIPT_MUSIG_SIGNING_H
