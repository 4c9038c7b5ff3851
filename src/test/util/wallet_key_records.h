// Reads a descriptor wallet's key records back into a fresh wallet object the way the database
// loader hands them over: the flag word, the master-key records, every descriptor with its cache
// and its plain or encrypted keys, and the active managers. Test-only; single-threaded, before the
// wallet is shared.
#ifndef ZELTAR_TEST_UTIL_WALLET_KEY_RECORDS_H
#define ZELTAR_TEST_UTIL_WALLET_KEY_RECORDS_H

#include <key.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor_cache.h>
#include <streams.h>
#include <uint256.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace wallet {

// Works in two phases: the cursor loop applies flags and master keys at once and only collects the
// rest, then managers are built from what was collected. It locks cs_wallet itself. A failure
// throws std::runtime_error and leaves the wallet partly loaded, so the object should then be
// discarded.
inline void LoadKeyRecords(CWallet& wallet)
{
    // One key record of either kind: secret is filled when encrypted is true, privkey otherwise.
    struct StoredKey {
        uint256 desc_id;
        CPubKey pubkey;
        bool encrypted;
        std::vector<unsigned char> secret;
        CPrivKey privkey;
    };
    // Descriptors, caches and keys are matched by descriptor id after the loop, so the order in
    // which the cursor returns their records does not matter.
    std::map<uint256, WalletDescriptor> descriptors;
    std::map<uint256, DescriptorCache> caches;
    std::vector<StoredKey> keys;
    std::vector<std::tuple<uint256, OutputType, bool>> active;

    // Declared before the cursor, so it is destroyed after it.
    std::unique_ptr<DatabaseBatch> batch{wallet.Database().MakeBatch()};
    std::unique_ptr<DatabaseCursor> cursor{batch->GetNewCursor()};
    if (!cursor) throw std::runtime_error{"no cursor"};
    std::lock_guard lock{wallet.cs_wallet};
    while (true) {
        DataStream key, value;
        const DatabaseCursor::Status status{cursor->Next(key, value)};
        if (status == DatabaseCursor::Status::DONE) break;
        if (status == DatabaseCursor::Status::FAIL) throw std::runtime_error{"cursor failed"};
        std::string kind;
        // Each read consumes bytes from the stream, leaving the fields that belong to this kind.
        // The reads below must follow the order in which the fields were written.
        key >> kind;
        if (kind == DBKeys::FLAGS) {
            uint64_t flags;
            value >> flags;
            if (!wallet.LoadFlagWord(flags)) throw std::runtime_error{"flags refused"};
        } else if (kind == DBKeys::MASTER_KEY) {
            unsigned int id;
            CMasterKey master_key;
            key >> id;
            value >> master_key;
            wallet.m_master_keys[id] = master_key;
            // Keeps the highest id in whatever order the records come: 3 and then 1 leaves 3.
            wallet.m_max_master_key_id = std::max(wallet.m_max_master_key_id, id);
        } else if (kind == DBKeys::WALLETDESCRIPTOR) {
            uint256 id;
            WalletDescriptor desc;
            key >> id;
            value >> desc;
            descriptors.emplace(id, std::move(desc));
        } else if (kind == DBKeys::WALLETDESCRIPTORCACHE || kind == DBKeys::WALLETDESCRIPTORLHCACHE) {
            uint256 id;
            uint32_t key_exp_index;
            key >> id >> key_exp_index;
            std::vector<unsigned char> code;
            value >> code;
            CExtPubKey xpub;
            xpub.Decode(code.data());
            DescriptorCache& cache{caches[id]};
            if (kind == DBKeys::WALLETDESCRIPTORLHCACHE) {
                cache.CacheLastHardenedExtPubKey(key_exp_index, xpub);
            } else if (key.empty()) {
                // Nothing is left after the expression index, so this is a parent key. A derived
                // key's record has one more number, its derivation index, which the other branch
                // reads.
                cache.CacheParentExtPubKey(key_exp_index, xpub);
            } else {
                uint32_t der_index;
                key >> der_index;
                cache.CacheDerivedExtPubKey(key_exp_index, der_index, xpub);
            }
        } else if (kind == DBKeys::WALLETDESCRIPTORKEY || kind == DBKeys::WALLETDESCRIPTORCKEY) {
            StoredKey stored{.desc_id = {}, .pubkey = {}, .encrypted = kind == DBKeys::WALLETDESCRIPTORCKEY, .secret = {}, .privkey = {}};
            key >> stored.desc_id >> stored.pubkey;
            if (stored.encrypted) {
                value >> stored.secret;
            } else {
                uint256 checksum;
                value >> stored.privkey >> checksum;
            }
            keys.push_back(std::move(stored));
        } else if (kind == DBKeys::ACTIVEEXTERNALSPK || kind == DBKeys::ACTIVEINTERNALSPK) {
            uint8_t type;
            uint256 id;
            key >> type;
            value >> id;
            // The last element is true for the internal manager and false for the external one.
            active.emplace_back(id, static_cast<OutputType>(type), kind == DBKeys::ACTIVEINTERNALSPK);
        }
    }

    // Managers must exist before the keys are loaded, since those look them up by id.
    for (const auto& [id, desc] : descriptors) {
        DescriptorScriptPubKeyMan& spk_man{wallet.AttachStoredDescriptor(id, desc)};
        // A descriptor without cache records gets an empty cache, because operator[] creates one.
        // Cache records whose descriptor is absent are ignored, unlike keys, which throw below.
        spk_man.LoadCache(caches[id]);
    }
    for (const StoredKey& stored : keys) {
        // The cast yields null both for an unknown id and for a manager of another type, so one
        // check covers the two.
        auto* spk_man{dynamic_cast<DescriptorScriptPubKeyMan*>(wallet.FindScriptPubKeyManById(stored.desc_id))};
        if (!spk_man) throw std::runtime_error{"key of no descriptor"};
        if (stored.encrypted) {
            if (!spk_man->LoadEncryptedKey(stored.pubkey.GetID(), stored.pubkey, stored.secret)) throw std::runtime_error{"encrypted key refused"};
        } else {
            CKey plain;
            if (!plain.Load(stored.privkey, stored.pubkey, true)) throw std::runtime_error{"plain key refused"};
            spk_man->LoadPlainKey(stored.pubkey.GetID(), plain);
        }
    }
    // Comes last, when the managers named by these ids have been attached and given their caches
    // and keys.
    for (const auto& [id, type, internal] : active) wallet.LoadActiveScriptPubKeyMan(id, type, internal);
}

} // namespace wallet

#endif // ZELTAR_TEST_UTIL_WALLET_KEY_RECORDS_H
