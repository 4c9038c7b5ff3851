// Key expressions of output descriptors: a fixed key, an extended key with path and range, a key
// behind an origin prefix, and a musig() aggregate. Internal to the descriptor module (descriptor
// classes, parser, inference and tests include it). Providers are immutable after construction and
// safe to share between threads; musig() fills its aggregate once under its own lock.
#ifndef ZELTAR_SCRIPT_DESCRIPTOR_KEYS_H
#define ZELTAR_SCRIPT_DESCRIPTOR_KEYS_H

#include <key.h>
#include <pubkey.h>
#include <script/descriptor_cache.h>
#include <script/keyorigin.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using KeyPath = std::vector<uint32_t>;

enum class DeriveType {
    NON_RANGED,
    UNHARDENED_RANGED,
    HARDENED_RANGED,
};

class PubkeyProvider
{
public:
    enum class TextKind {
        PUBLIC,
        COMPAT,
    };

    explicit PubkeyProvider(uint32_t exp_index) : m_expr_index(exp_index) {}
    virtual ~PubkeyProvider() = default;

    /**
     * The key at pos; entries added to out before a failure stay. With a read cache alone nothing is
     * derived from private keys; with a write cache alone what was derived is stored in it; with both,
     * a position's key that the read cache lacks and that follows from its parent goes to the write cache.
     */
    virtual std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                             const DescriptorCache* read_cache = nullptr, DescriptorCache* write_cache = nullptr) const = 0;
    virtual bool IsRange() const = 0;
    virtual size_t GetSize() const = 0;
    virtual std::string ToString(TextKind type = TextKind::PUBLIC) const = 0;
    /** True when the expression's own private data was found; otherwise out holds the public form. */
    virtual bool ToPrivateString(const SigningProvider& arg, std::string& out) const = 0;
    virtual bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const = 0;
    /** With a cache, the fixed path of an extended key is derived once for all positions asked with it. */
    virtual void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out, PrivateKeyPathCache* cache = nullptr) const = 0;
    virtual std::optional<CPubKey> GetRootPubKey() const = 0;
    virtual std::optional<CExtPubKey> GetRootExtPubKey() const = 0;
    virtual std::unique_ptr<PubkeyProvider> Clone() const = 0;
    virtual bool IsKEP32() const = 0;
    virtual size_t GetKeyCount() const { return 1; }

    /** Order by the key at position 0 asked without providers or caches; a missing key comes first. */
    bool operator<(const PubkeyProvider& other) const;

    /** Position of this expression in its descriptor; the cache key of its extended keys. */
    const uint32_t m_expr_index;
};

class ConstPubkeyProvider final : public PubkeyProvider
{
public:
    ConstPubkeyProvider(uint32_t exp_index, const CPubKey& pubkey, bool xonly);

    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache = nullptr, DescriptorCache* write_cache = nullptr) const override;
    bool IsRange() const override { return false; }
    size_t GetSize() const override;
    std::string ToString(TextKind type = TextKind::PUBLIC) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const override;
    void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out, PrivateKeyPathCache* cache = nullptr) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return m_pubkey; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return std::nullopt; }
    std::unique_ptr<PubkeyProvider> Clone() const override;
    bool IsKEP32() const override { return false; }

private:
    std::optional<CKey> GetPrivateKey(const SigningProvider& arg) const;

    CPubKey m_pubkey;
    bool m_xonly;
};

class KEP32PubkeyProvider final : public PubkeyProvider
{
public:
    KEP32PubkeyProvider(uint32_t exp_index, const CExtPubKey& extkey, KeyPath path, DeriveType derive, bool apostrophe);

    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache = nullptr, DescriptorCache* write_cache = nullptr) const override;
    bool IsRange() const override { return m_derive != DeriveType::NON_RANGED; }
    size_t GetSize() const override { return 33; }
    std::string ToString(TextKind type = TextKind::PUBLIC) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const override;
    void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out, PrivateKeyPathCache* cache = nullptr) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return std::nullopt; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return m_root_extkey; }
    std::unique_ptr<PubkeyProvider> Clone() const override;
    bool IsKEP32() const override { return true; }

private:
    bool IsHardened() const;
    /** Path text and range suffix. */
    std::string PathText(bool apostrophe) const;
    /** The private key at the end of m_path, and the one after its last hardened step (if any). */
    bool GetDerivedExtKey(const SigningProvider& arg, CExtKey& xprv, CExtKey& last_hardened) const;

    CExtPubKey m_root_extkey;
    KeyPath m_path;
    DeriveType m_derive;
    bool m_apostrophe;
};

class OriginPubkeyProvider final : public PubkeyProvider
{
public:
    OriginPubkeyProvider(uint32_t exp_index, KeyOrigin origin, std::unique_ptr<PubkeyProvider> provider, bool apostrophe);

    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache = nullptr, DescriptorCache* write_cache = nullptr) const override;
    bool IsRange() const override { return m_provider->IsRange(); }
    size_t GetSize() const override { return m_provider->GetSize(); }
    std::string ToString(TextKind type = TextKind::PUBLIC) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const override;
    void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out, PrivateKeyPathCache* cache = nullptr) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return m_provider->GetRootPubKey(); }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return m_provider->GetRootExtPubKey(); }
    std::unique_ptr<PubkeyProvider> Clone() const override;
    bool IsKEP32() const override { return m_provider->IsKEP32(); }
    size_t GetKeyCount() const override { return m_provider->GetKeyCount(); }

private:
    std::string OriginText(bool apostrophe) const;

    KeyOrigin m_origin;
    std::unique_ptr<PubkeyProvider> m_provider;
    bool m_apostrophe;
};

/**
 * musig() of participant key expressions. Without ranged participants the aggregate is computed on
 * the first successful GetPubKey and kept; a mutex guards that fill, so the provider may be shared
 * between threads like every other provider.
 */
class MuSigPubkeyProvider final : public PubkeyProvider
{
public:
    /** Throws std::runtime_error for ranged participants with ranged derivation, or hardened derivation. */
    MuSigPubkeyProvider(uint32_t exp_index, std::vector<std::unique_ptr<PubkeyProvider>> participants, KeyPath path, DeriveType derive);

    std::optional<CPubKey> GetPubKey(int pos, const SigningProvider& arg, FlatSigningProvider& out,
                                     const DescriptorCache* read_cache = nullptr, DescriptorCache* write_cache = nullptr) const override;
    bool IsRange() const override { return m_derive != DeriveType::NON_RANGED || m_ranged_participants; }
    size_t GetSize() const override { return 32; }
    std::string ToString(TextKind type = TextKind::PUBLIC) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const override;
    void GetPrivKey(int pos, const SigningProvider& arg, FlatSigningProvider& out, PrivateKeyPathCache* cache = nullptr) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return std::nullopt; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return std::nullopt; }
    std::unique_ptr<PubkeyProvider> Clone() const override;
    bool IsKEP32() const override;
    size_t GetKeyCount() const override { return m_participants.size() + 1; }

private:
    /** The aggregate provider, made on first use; null when a participant has no key or aggregation fails. */
    const PubkeyProvider* AggregateProvider(const SigningProvider& arg, const DescriptorCache* read_cache, DescriptorCache* write_cache) const;
    /** "musig(" + parts joined by "," + ")" + path and range suffix. */
    std::string Wrap(const std::vector<std::string>& parts) const;

    std::vector<std::unique_ptr<PubkeyProvider>> m_participants;
    KeyPath m_path;
    DeriveType m_derive;
    bool m_ranged_participants;

    mutable std::mutex m_aggregate_mutex;
    mutable std::unique_ptr<PubkeyProvider> m_aggregate_provider;
    mutable std::optional<CPubKey> m_aggregate_pubkey;
};

#endif // ZELTAR_SCRIPT_DESCRIPTOR_KEYS_H
