// Descriptors inferred from output scripts and what a signing provider knows about them, and the
// key expressions inferred from key bytes found in a script: constant keys of index 0, wrapped with
// their origin when the provider knows one. Pure functions over their arguments; any thread.
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_INFERENCE_H
#define ZELTAR_SCRIPT_DESCRIPTOR_INFERENCE_H

#include <pubkey.h>
#include <script/descriptor.h>
#include <script/descriptor_key_parser.h>
#include <script/descriptor_keys.h>
#include <script/signingprovider.h>

#include <memory>

class CScript;
class DescriptorImpl;

/** Empty when the key is not allowed in ctx: uncompressed keys only at TOP and P2SH, never hybrid keys or keys off the curve. */
std::unique_ptr<PubkeyProvider> InferKeyExpression(const CPubKey& key, ParseScriptContext ctx, const SigningProvider& provider);

/** Never empty; x is not checked for being on the curve. */
std::unique_ptr<PubkeyProvider> InferXOnlyKeyExpression(const XOnlyPubKey& key, const SigningProvider& provider);

/** The most specific descriptor of script; addr() or raw() when nothing more is known. Never null. */
std::unique_ptr<Descriptor> InferDescriptor(const CScript& script, const SigningProvider& provider);

/** The descriptor of script standing in ctx; null when no form fits there. */
std::unique_ptr<DescriptorImpl> InferScriptDescriptor(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider);

#endif // ZELTAR_SCRIPT_DESCRIPTOR_INFERENCE_H
