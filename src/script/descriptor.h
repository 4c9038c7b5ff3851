// Output descriptors as the rest of the node sees them: a parsed descriptor that classifies itself,
// estimates its spending sizes, writes its text forms and expands into output scripts with the
// signing data a signer needs. The wallet's descriptor key managers and the descriptor RPCs use it.
// Descriptors are immutable: concurrent calls are safe when each caller passes its own outputs and
// caches (or guards shared ones itself).
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_H
#define ZELTAR_SCRIPT_DESCRIPTOR_H

#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor_cache.h>
#include <script/descriptor_checksum.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class Descriptor
{
public:
    virtual ~Descriptor() = default;

    /** The expansion depends on the position: some key expression is ranged. */
    virtual bool IsRange() const = 0;
    /** Everything needed to solve the scripts is known, private keys aside. */
    virtual bool IsSolvable() const = 0;
    /** The text with checksum; with compat every hardened marker is "'". */
    virtual std::string ToString(bool compat = false) const = 0;
    /** One script per position: false only for combo(). */
    virtual bool IsSingleType() const = 0;
    /** The provider has a private key for every key expression of every node. */
    virtual bool HavePrivateKeys(const SigningProvider& provider) const = 0;
    /**
     * The text with checksum, each key private where provider holds it. True when at least one key
     * was written private; addr() and raw() return false and leave out untouched.
     */
    virtual bool ToPrivateString(const SigningProvider& provider, std::string& out) const = 0;
    /**
     * The text with checksum, each extended key re-rooted at its last hardened step. On false out
     * holds no usable descriptor: callers must discard it.
     */
    virtual bool ToNormalizedString(const SigningProvider& provider, std::string& out, const DescriptorCache* cache = nullptr) const = 0;
    /**
     * The scripts at pos and, in out, the keys, origins, scripts and taproot trees that solve them.
     * All or nothing: on false neither output_scripts nor out changes, while the write cache keeps
     * the extended keys derived before the failure. A success may give no script at all.
     */
    virtual bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                        DescriptorCache* write_cache = nullptr) const = 0;
    /** As Expand, from the extended keys in read_cache alone: no private key is consulted. */
    virtual bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts, FlatSigningProvider& out) const = 0;
    /** The same, putting into write_cache the keys of pos it had to derive from a cached parent. */
    virtual bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                                 DescriptorCache& /*write_cache*/) const
    {
        return ExpandFromCache(pos, read_cache, output_scripts, out);
    }
    /** Adds the private keys provider holds for the keys at pos; missing ones are skipped. */
    virtual void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const = 0;
    /**
     * The same, deriving each extended key's fixed path once per cache: a caller asking for many
     * positions with the same provider passes one cache to all of them. The keys added are the same.
     */
    virtual void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out, PrivateKeyPathCache& /*cache*/) const
    {
        ExpandPrivate(pos, provider, out);
    }
    /** None for descriptors without a single address family. */
    virtual std::optional<OutputType> GetOutputType() const = 0;
    virtual std::optional<int64_t> ScriptSize() const = 0;
    /** Largest weight of the data that spends the output; use_max_sig counts 73-byte signatures. */
    virtual std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const = 0;
    virtual std::optional<int64_t> MaxSatisfactionElems() const = 0;
    /** Adds the root public keys and root extended public keys of every node. */
    virtual void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const = 0;
    /** Safety warnings, a node's own before those of its sub-descriptors. */
    virtual std::vector<std::string> Warnings() const = 0;
    /** The largest key-expression index anywhere in the tree; 0 without keys. */
    virtual uint32_t GetMaxKeyExpr() const = 0;
    /** The number of keys anywhere in the tree (a musig() counts its participants and itself). */
    virtual size_t GetKeyCount() const = 0;
};

/** The wallet's key of a stored descriptor: single SHA-256 of its compatible text with checksum. */
uint256 DescriptorID(const Descriptor& desc);

/**
 * Reads a descriptor text: one descriptor per multipath alternative, in order, and in out the
 * private keys the text holds. A checksum present is always verified; absent, it fails only when
 * require_checksum. Empty on failure, mostly with error set (text left after the expression, or
 * inside sh() or wsh(), leaves error as passed in).
 * Private keys enter out as soon as their key expression succeeds: after a failed parse out may
 * hold private keys of the text and must be discarded. A caller that accepts one descriptor
 * refuses a longer result itself.
 */
std::vector<std::unique_ptr<Descriptor>> ParseDescriptor(std::string_view descriptor, FlatSigningProvider& out, std::string& error,
                                                         bool require_checksum = false);

#endif // ZELTAR_SCRIPT_DESCRIPTOR_H
