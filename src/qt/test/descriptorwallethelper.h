// For the GUI tests on real descriptor wallets: registers a descriptor with its private keys,
// tops it up and makes it the wallet's active one for a type, as the wallet's loader does; or
// sets up the test signer program's one key as a device wallet's receiving descriptor.
// Takes cs_wallet itself; the caller must not hold it.
#ifndef ZELTAR_QT_TEST_DESCRIPTORWALLETHELPER_H
#define ZELTAR_QT_TEST_DESCRIPTORWALLETHELPER_H

#include <crypto/hex_base.h>
#include <key.h>
#include <outputtype.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/strencodings.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <QtGlobal>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

inline void AddActiveDescriptor(wallet::CWallet& wallet, const std::string& text, OutputType type, bool internal)
{
    std::lock_guard lock{wallet.cs_wallet};
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
    if (parsed.size() != 1) qFatal("%s", error.c_str());
    const wallet::WalletDescriptor desc{std::shared_ptr<Descriptor>{std::move(parsed.front())}, 1'700'000'000, 0, 0, 0};
    auto spk_man{std::make_unique<wallet::DescriptorScriptPubKeyMan>(wallet, desc, 5)};
    for (const auto& [id, key] : keys.keys) spk_man->AddDescriptorKey(key, key.GetPubKey());
    wallet::DescriptorScriptPubKeyMan& added{*spk_man};
    wallet.RegisterScriptPubKeyMan(desc.id, std::move(spk_man));
    added.TopUp();
    wallet.LoadActiveScriptPubKeyMan(added.Id(), type, internal);
}

/** The test signer program's key, known to the wallet by its public key and fingerprint only; its P2WPKH destination. */
inline CTxDestination AddTestSignerDescriptor(wallet::CWallet& wallet)
{
    const std::vector<unsigned char> secret{ParseHex("4f3b3128ce2254e32d2791043b399e37a7d0b55abe07f557e3248abdd13a4ae3")};
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    const CPubKey pubkey{key.GetPubKey()};
    const CKeyID id{pubkey.GetID()};
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor("wpkh([" + HexEncode(std::span{id.begin(), 4}) + "]" + HexEncode(pubkey) + ")", keys, error, /*require_checksum=*/false)};
    if (parsed.size() != 1) qFatal("%s", error.c_str());
    std::lock_guard lock{wallet.cs_wallet};
    auto spk_man{std::make_unique<wallet::ExternalSignerScriptPubKeyMan>(wallet, 10)};
    wallet::WalletBatch batch{wallet.Database()};
    if (!spk_man->SetupDescriptor(batch, std::move(parsed.front()))) qFatal("device descriptor not set up");
    const uint256 spk_id{spk_man->Id()};
    wallet.RegisterScriptPubKeyMan(spk_id, std::move(spk_man));
    wallet.LoadActiveScriptPubKeyMan(spk_id, OutputType::BECH32, /*internal=*/false);
    return WitnessV0KeyHash{pubkey};
}

#endif // ZELTAR_QT_TEST_DESCRIPTORWALLETHELPER_H
