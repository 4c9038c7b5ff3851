// The texts a wallet listing repeats for many of its entries, worked out once per call.
#ifndef ZELTAR_WALLET_RPC_LISTING_TEXTS_H
#define ZELTAR_WALLET_RPC_LISTING_TEXTS_H

#include <script/script.h>
#include <util/hasher.h>

#include <optional>
#include <string>
#include <unordered_map>

class UniValue;

namespace wallet {

class CWallet;
class DescriptorScriptPubKeyMan;

/**
 * Rendering a descriptor with its key cache, or inferring one from a script, costs far more than
 * the rest of an entry, and every coin of a wallet shares a handful of parent descriptors. The
 * caller holds cs_wallet for the object's life, so the descriptors cannot change under it.
 */
class ListingTexts
{
public:
    explicit ListingTexts(const CWallet& wallet) : m_wallet{wallet} {}

    /** Sets "parent_descs" as PushParentDescriptors does. */
    void PushParentDescriptors(const CScript& script, UniValue& entry);

    /**
     * The descriptor inferred from the script and its solving data; absent without solving data.
     * The script's first manager, whose solving data it is, keeps it for later listings.
     */
    std::optional<std::string> InferredDescriptor(const CScript& script);

private:
    const CWallet& m_wallet;
    std::unordered_map<const DescriptorScriptPubKeyMan*, std::optional<std::string>> m_parent_texts;
    std::unordered_map<CScript, std::optional<std::string>, SaltedSipHasher> m_inferred_texts;
};

} // namespace wallet

#endif // ZELTAR_WALLET_RPC_LISTING_TEXTS_H
