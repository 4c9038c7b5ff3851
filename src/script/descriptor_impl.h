// The descriptor classes behind Descriptor: one node per descriptor function, owning its key
// expressions and sub-descriptors. Internal to the descriptor module: the parser, inference and
// tests include it. Nodes are immutable after construction; see descriptor.h for thread safety.
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_IMPL_H
#define ZELTAR_SCRIPT_DESCRIPTOR_IMPL_H

#include <addresstype.h>
#include <script/descriptor.h>
#include <script/descriptor_keys.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

// Holds what the descriptor functions have in common and leaves the differences to small final
// subclasses. A node owns its key expressions and child nodes in two vectors, so
// sh(wsh(multi(...))) is a chain of three nodes with no link back to a parent. For an expansion,
// MakeScripts is handed the keys derived for one position and the children's scripts, and returns
// the scripts of its own node. Text is split the same way, with ToStringExtra giving what precedes
// the keys. Size, weight and element queries default to an empty optional, and a subclass
// overrides those it can answer.
class DescriptorImpl : public Descriptor
{
public:
    /** Which text a node writes; only the key expressions differ between the kinds. */
    enum class TextKind {
        PUBLIC,
        PRIVATE,
        NORMALIZED,
        COMPAT,
    };

    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, const std::string& name);
    // One child gets its own overload because a vector of unique_ptr cannot be filled from a
    // braced list, which would have to copy its elements.
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::unique_ptr<DescriptorImpl> script, const std::string& name);
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> pubkeys, std::vector<std::unique_ptr<DescriptorImpl>> scripts, const std::string& name);

    bool IsRange() const override;
    bool IsSolvable() const override;
    std::string ToString(bool compat = false) const override;
    bool IsSingleType() const override { return true; }
    bool HavePrivateKeys(const SigningProvider& provider) const override;
    bool ToPrivateString(const SigningProvider& provider, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& provider, std::string& out, const DescriptorCache* cache = nullptr) const override;
    bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                DescriptorCache* write_cache = nullptr) const override;
    // Unlike Expand this takes no signing provider, so whatever the key expressions cannot derive
    // by themselves has to be in read_cache already.
    bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts, FlatSigningProvider& out) const override;
    bool ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts, FlatSigningProvider& out,
                         DescriptorCache& write_cache) const override;
    void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out) const override;
    void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out, PrivateKeyPathCache& cache) const override;
    // pk(), multi(), multi_a() and combo() keep this default: a bare script or a tapscript leaf
    // has no address type of its own, and combo() covers several.
    std::optional<OutputType> GetOutputType() const override { return std::nullopt; }
    // combo() keeps this default, since its scripts differ in length.
    std::optional<int64_t> ScriptSize() const override { return std::nullopt; }
    // Empty means unknown, not zero, so a fee estimate must not treat it as a free input. addr()
    // and raw() stay empty because they do not know what satisfies their script.
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return std::nullopt; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return std::nullopt; }
    void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const override;
    std::vector<std::string> Warnings() const override;
    uint32_t GetMaxKeyExpr() const override;
    size_t GetKeyCount() const override;

    /** Text written before the key arguments. */
    virtual std::string ToStringExtra() const { return ""; }
    /** The output scripts at one position from the derived keys and the sub-descriptors' scripts. */
    virtual std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts, FlatSigningProvider& out) const = 0;
    /** Appends the sub-descriptors' texts, comma-separated. For PRIVATE: whether a key was private. */
    virtual bool ToStringSubScriptHelper(const SigningProvider* provider, std::string& ret, TextKind type, const DescriptorCache* cache) const;
    /** The node's text without checksum; false (out untouched) when a key cannot be normalized. */
    virtual bool ToStringHelper(const SigningProvider* provider, std::string& out, TextKind type, const DescriptorCache* cache = nullptr) const;
    /** Largest size in bytes of the satisfaction data. */
    virtual std::optional<int64_t> MaxSatisfactionSize(bool) const { return std::nullopt; }
    // The unique_ptr members make a node uncopyable, so a duplicate has to come from this virtual,
    // which each concrete class implements for its own extra fields.
    virtual std::unique_ptr<DescriptorImpl> Clone() const = 0;

    // The reference lives only as long as the node. Its const does not reach through unique_ptr:
    // callers get pointers to non-const objects and must leave them unchanged to keep the node
    // immutable.
    const std::vector<std::unique_ptr<PubkeyProvider>>& PubkeyArgs() const { return m_pubkey_args; }
    const std::vector<std::unique_ptr<DescriptorImpl>>& SubDescriptors() const { return m_subdescriptor_args; }

protected:
    /** The whole expansion at one position; all or nothing for output_scripts and out. */
    bool ExpandAtPosition(int pos, const SigningProvider& provider, const DescriptorCache* read_cache,
                          std::vector<CScript>& output_scripts, FlatSigningProvider& out, DescriptorCache* write_cache) const;

    // Only the keys written directly in this node. addr() and raw() have none, sh() and wsh()
    // leave them to the sub-descriptor, and tr() holds just the internal key while leaf keys
    // belong to the leaves.
    std::vector<std::unique_ptr<PubkeyProvider>> m_pubkey_args;
    const std::string m_name;
    /** Warnings about this node alone (only miniscript has any). */
    std::vector<std::string> m_warnings;
    /** One for sh() and wsh(), one per leaf in depth-first order for tr(), none otherwise. */
    std::vector<std::unique_ptr<DescriptorImpl>> m_subdescriptor_args;
};

/** addr(): a fixed destination. */
class AddressDescriptor final : public DescriptorImpl
{
public:
    explicit AddressDescriptor(CTxDestination destination);

    // The node has neither key expressions nor a sub-descriptor, so there is nothing to build a
    // signature or a witness from.
    bool IsSolvable() const override { return false; }
    std::optional<OutputType> GetOutputType() const override;
    std::optional<int64_t> ScriptSize() const override;
    // With no key in the node there is no private form to write; the string argument stays
    // untouched.
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const CTxDestination m_destination;
};

/** raw(): a fixed script. */
class RawDescriptor final : public DescriptorImpl
{
public:
    explicit RawDescriptor(CScript script);

    bool IsSolvable() const override { return false; }
    std::optional<OutputType> GetOutputType() const override;
    // Exact rather than an estimate, because the script is stored whole and does not depend on a
    // position.
    std::optional<int64_t> ScriptSize() const override { return static_cast<int64_t>(m_script.size()); }
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript>, FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const CScript m_script;
};

/** pk(): pay to a bare key; x-only inside tapscript. */
class PKDescriptor final : public DescriptorImpl
{
public:
    PKDescriptor(std::unique_ptr<PubkeyProvider> prov, bool xonly = false);

    // The key length decides the result: push byte, key and OP_CHECKSIG make 1 + 32 + 1 = 34 bytes
    // for an x-only key, 35 for a compressed one and 67 for an uncompressed one.
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    // Separate from the size because a bare pk() is satisfied in the scriptSig, where a byte
    // weighs four units, not one as in the witness.
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    // The signature alone, as the key is already in the script.
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

    bool IsXOnly() const { return m_xonly; }

private:
    // Must be true for a tr() leaf and false elsewhere, since tapscript gives 32-byte keys their
    // signature check while the older script versions expect 33 or 65 bytes.
    const bool m_xonly;
};

/** pkh(): pay to a key hash. */
class PKHDescriptor final : public DescriptorImpl
{
public:
    explicit PKHDescriptor(std::unique_ptr<PubkeyProvider> prov);

    std::optional<OutputType> GetOutputType() const override { return OutputType::LEGACY; }
    // OP_DUP, OP_HASH160, a push byte, the 20-byte hash, OP_EQUALVERIFY and OP_CHECKSIG: 3 + 20 +
    // 2 = 25.
    std::optional<int64_t> ScriptSize() const override { return 25; }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    // The signature and the public key, which the output holds only as a hash.
    std::optional<int64_t> MaxSatisfactionElems() const override { return 2; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** wpkh(): pay to a witness v0 key hash. */
class WPKHDescriptor final : public DescriptorImpl
{
public:
    explicit WPKHDescriptor(std::unique_ptr<PubkeyProvider> prov);

    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    // OP_0, a push byte and the 20-byte hash: 1 + 1 + 20 = 22.
    std::optional<int64_t> ScriptSize() const override { return 22; }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    // A native wpkh() is satisfied in the witness, where each byte weighs one unit, so the factor
    // of four that applies to pkh() has no place here.
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionElems() const override { return 2; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** combo(): the bare, key-hash and (compressed keys) witness forms of one key. */
class ComboDescriptor final : public DescriptorImpl
{
public:
    explicit ComboDescriptor(std::unique_ptr<PubkeyProvider> prov);

    // One key expands to several scripts of different types, so callers cannot rely on a single
    // script per position, and GetOutputType stays empty.
    bool IsSingleType() const override { return false; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider& out) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** multi() and sortedmulti(): OP_CHECKMULTISIG over the keys. */
class MultisigDescriptor final : public DescriptorImpl
{
public:
    // With sorted false the keys keep the order given. Inference relies on that default: a script
    // shows only the order of its keys, not whether sorting produced it.
    MultisigDescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false);

    // For 2-of-3 with compressed keys: OP_2, three pushes of 1 + 33 bytes, OP_3 and
    // OP_CHECKMULTISIG, so 1 + 102 + 1 + 1 = 105.
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    // One signature per required key plus the extra dummy element that OP_CHECKMULTISIG pops:
    // 2-of-3 needs 1 + 2 = 3.
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1 + m_threshold; }
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const int m_threshold;
    const bool m_sorted;
};

/** multi_a() and sortedmulti_a(): OP_CHECKSIGADD over x-only keys, for tapscript. */
class MultiADescriptor final : public DescriptorImpl
{
public:
    MultiADescriptor(int threshold, std::vector<std::unique_ptr<PubkeyProvider>> providers, bool sorted = false);

    // Each key costs 34 bytes, its push and one opcode. For 2-of-3 that is 3 * 34 = 102, plus OP_2
    // and OP_NUMEQUAL, 104 in all; a threshold above 16 no longer fits in a single opcode.
    std::optional<int64_t> ScriptSize() const override;
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    // Counts keys, not the threshold: each OP_CHECKSIG or OP_CHECKSIGADD pops one element, which
    // is empty for a key that does not sign. 2-of-3 therefore takes 3 elements, one of them empty.
    std::optional<int64_t> MaxSatisfactionElems() const override { return static_cast<int64_t>(m_pubkey_args.size()); }
    std::string ToStringExtra() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

private:
    const int m_threshold;
    const bool m_sorted;
};

/** sh(): pay to the hash of the sub-descriptor's script. */
class SHDescriptor final : public DescriptorImpl
{
public:
    explicit SHDescriptor(std::unique_ptr<DescriptorImpl> desc);

    // Not a constant as in pkh() or wsh(): the same form of output can wrap a legacy script or a
    // witness program, and only the sub-descriptor tells which.
    std::optional<OutputType> GetOutputType() const override;
    // OP_HASH160, a push byte, the 20-byte hash and OP_EQUAL: 1 + 1 + 20 + 1 = 23, whatever is
    // wrapped.
    std::optional<int64_t> ScriptSize() const override { return 23; }
    // Two rates can meet here. The push of the redeem script lies in the scriptSig at four units a
    // byte, while the satisfaction of a wrapped witness program lies in the witness at one.
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override;
    std::optional<int64_t> MaxSatisfactionElems() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** wsh(): pay to the SHA-256 of the sub-descriptor's script. */
class WSHDescriptor final : public DescriptorImpl
{
public:
    explicit WSHDescriptor(std::unique_ptr<DescriptorImpl> desc);

    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32; }
    // OP_0, a push byte and the 32-byte SHA-256: 1 + 1 + 32 = 34.
    std::optional<int64_t> ScriptSize() const override { return 34; }
    std::optional<int64_t> MaxSatisfactionSize(bool use_max_sig) const override;
    // Everything that satisfies a native wsh() is witness data at one unit a byte, so size and
    // weight are the same number.
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override { return MaxSatisfactionSize(use_max_sig); }
    // The witness script itself is an element on top of what satisfies it: a 2-of-3 multi() takes
    // a dummy, two signatures and the script, 4 in all.
    std::optional<int64_t> MaxSatisfactionElems() const override;
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>&, std::span<const CScript> scripts, FlatSigningProvider& out) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

/** tr(): an internal key and an optional tree of tapscript leaves. */
class TRDescriptor final : public DescriptorImpl
{
public:
    /** One depth per leaf, leaves in depth-first, left-to-right order. */
    TRDescriptor(std::unique_ptr<PubkeyProvider> internal_key, std::vector<std::unique_ptr<DescriptorImpl>> descs, std::vector<int> depths);

    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    // OP_1, a push byte and the 32-byte output key; the leaves are committed inside that key and
    // add no length.
    std::optional<int64_t> ScriptSize() const override { return 34; }
    // Covers a key path spend, whatever leaves exist: one length byte, a 64-byte Schnorr signature
    // and an optional sighash byte, 1 + 64 + 1 = 66. The flag is ignored because Schnorr
    // signatures, unlike DER-encoded ones, do not vary in length.
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return 66; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    // Overridden because the base class joins the texts with plain commas, which cannot show how
    // the leaves are nested.
    bool ToStringSubScriptHelper(const SigningProvider* provider, std::string& ret, TextKind type, const DescriptorCache* cache) const override;
    // The scripts must arrive in the order of the leaves, since only the index ties a script to
    // its depth.
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript> scripts, FlatSigningProvider& out) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;

    const std::vector<int>& Depths() const { return m_depths; }

private:
    // As long as m_subdescriptor_args, and empty for a tr() with just a key. In depth-first order
    // the depths alone fix the shape: 1, 2, 2 is {A,{B,C}}, while 2, 2, 1 is {{A,B},C}.
    const std::vector<int> m_depths;
};

/** rawtr(): a taproot output key used as is. */
class RawTRDescriptor final : public DescriptorImpl
{
public:
    explicit RawTRDescriptor(std::unique_ptr<PubkeyProvider> output_key);

    std::optional<OutputType> GetOutputType() const override { return OutputType::BECH32M; }
    std::optional<int64_t> ScriptSize() const override { return 34; }
    // The same sum as for tr(): a key path signature is the one way to spend that this node knows
    // of.
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return 66; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return 1; }
    std::vector<CScript> MakeScripts(const std::vector<CPubKey>& keys, std::span<const CScript>, FlatSigningProvider&) const override;
    std::unique_ptr<DescriptorImpl> Clone() const override;
};

#endif // ZELTAR_SCRIPT_DESCRIPTOR_IMPL_H
