// The contexts that connect miniscript decoding and satisfaction to signing: WshSatisfier for
// version 0 witness scripts (keys as CPubKey) and TapSatisfier for tapscript leaves (x-only keys)
// turn pushes and key hashes into keys, make signatures through the creator, answer lock and
// preimage questions, and record what they met or missed in the SignatureData. Used by signature
// production for scripts no template solves. Each lives for one satisfaction attempt on one thread.
#ifndef ZELTAR_SCRIPT_SIGNING_SATISFIERS_H
#define ZELTAR_SCRIPT_SIGNING_SATISFIERS_H

#include <pubkey.h>
#include <script/miniscript.h>
#include <script/script.h>
#include <uint256.h>
#include <util/check.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class BaseSignatureCreator;
class SigningProvider;
struct SignatureData;

/** What both satisfiers share: the record, the provider, the creator's locks and the preimages. */
class SigningSatisfierBase
{
public:
    SigningSatisfierBase(const SigningProvider& provider, SignatureData& sigdata, const BaseSignatureCreator& creator,
                         miniscript::MiniscriptContext ms_ctx)
        : m_provider{provider}, m_sigdata{sigdata}, m_creator{creator}, m_ms_ctx{ms_ctx} {}

    miniscript::MiniscriptContext MsContext() const { return m_ms_ctx; }
    bool AbsoluteLockMet(uint32_t value) const;
    bool RelativeLockMet(uint32_t value) const;
    miniscript::Availability PreimageSHA256(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const;
    miniscript::Availability PreimageHASH256(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const;
    miniscript::Availability PreimageRIPEMD160(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const;
    miniscript::Availability PreimageHASH160(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const;

protected:
    /** The key behind a 20-byte key id; an unknown id is appended to missing_pubkeys on every request. */
    std::optional<CPubKey> PubKeyFromHash(std::span<const unsigned char> hash) const;

    const SigningProvider& m_provider;
    SignatureData& m_sigdata;
    const BaseSignatureCreator& m_creator;
    const miniscript::MiniscriptContext m_ms_ctx;
};

/** P2WSH: 33-byte compressed keys, signatures over the witness script as script code. */
class WshSatisfier : public SigningSatisfierBase
{
public:
    using Key = CPubKey;

    /** witness_script must outlive the satisfier. */
    WshSatisfier(const SigningProvider& provider, SignatureData& sigdata, const BaseSignatureCreator& creator, const CScript& witness_script)
        : SigningSatisfierBase{provider, sigdata, creator, miniscript::MiniscriptContext::P2WSH}, m_witness_script{witness_script} {}

    bool KeyCompare(const CPubKey& a, const CPubKey& b) const { return a < b; }
    template <typename I>
    std::optional<CPubKey> KeyFromBytes(I first, I last) const
    {
        const std::span<const unsigned char> bytes{first, last};
        if (bytes.size() != CPubKey::COMPRESSED_SIZE || (bytes[0] != 0x02 && bytes[0] != 0x03)) return std::nullopt;
        return CPubKey{bytes};
    }
    /** The range must be exactly 20 bytes: the decoder offers nothing else. */
    template <typename I>
    std::optional<CPubKey> KeyFromHashBytes(I first, I last) const
    {
        Assert(last - first == 20);
        return PubKeyFromHash(std::span<const unsigned char>{first, last});
    }
    std::vector<unsigned char> KeyBytes(const CPubKey& key) const { return {key.begin(), key.end()}; }
    miniscript::Availability MakeSignature(const CPubKey& key, std::vector<unsigned char>& sig) const;

private:
    const CScript& m_witness_script;
};

/** Tapscript: 32-byte x-only keys, signatures for the leaf. */
class TapSatisfier : public SigningSatisfierBase
{
public:
    using Key = XOnlyPubKey;

    TapSatisfier(const SigningProvider& provider, SignatureData& sigdata, const BaseSignatureCreator& creator, const uint256& leaf_hash)
        : SigningSatisfierBase{provider, sigdata, creator, miniscript::MiniscriptContext::TAPSCRIPT}, m_leaf_hash{leaf_hash} {}

    bool KeyCompare(const XOnlyPubKey& a, const XOnlyPubKey& b) const { return a < b; }
    template <typename I>
    std::optional<XOnlyPubKey> KeyFromBytes(I first, I last) const
    {
        const std::span<const unsigned char> bytes{first, last};
        if (bytes.size() != XOnlyPubKey::SIZE) return std::nullopt;
        return XOnlyPubKey{bytes};
    }
    template <typename I>
    std::optional<XOnlyPubKey> KeyFromHashBytes(I first, I last) const
    {
        Assert(last - first == 20);
        const auto pubkey{PubKeyFromHash(std::span<const unsigned char>{first, last})};
        if (!pubkey) return std::nullopt;
        return XOnlyPubKey{*pubkey};
    }
    std::vector<unsigned char> KeyBytes(const XOnlyPubKey& key) const { return {key.begin(), key.end()}; }
    miniscript::Availability MakeSignature(const XOnlyPubKey& key, std::vector<unsigned char>& sig) const;

private:
    const uint256 m_leaf_hash;
};

/**
 * The miniscript fallback: a script within the context's size limit is split, decoded (every
 * opcode consumed) and satisfied. Only a non-malleable satisfaction holding a signature replaces
 * items; the answer is then whether it is available. Anything else leaves items and is unsolved.
 */
bool SatisfyMiniscript(const WshSatisfier& satisfier, const CScript& script, std::vector<std::vector<unsigned char>>& items);
bool SatisfyMiniscript(const TapSatisfier& satisfier, const CScript& script, std::vector<std::vector<unsigned char>>& items);

/**
 * The Schnorr signature of key for the leaf: a recorded one, else a new one from the creator, else
 * what a MuSig2 pass finishes. Records the key's origin with the leaf. False when none is at hand.
 */
bool CreateTapscriptSignature(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider,
                              std::vector<unsigned char>& sig_out, const XOnlyPubKey& pubkey, const uint256& leaf_hash);

#endif // ZELTAR_SCRIPT_SIGNING_SATISFIERS_H
