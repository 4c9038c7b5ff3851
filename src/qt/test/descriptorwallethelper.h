// For the GUI tests on real descriptor wallets: registers a descriptor with its private keys,
// tops it up and makes it the wallet's active one for a type, as the wallet's loader does.
// Takes cs_wallet itself; the caller must not hold it.
#ifndef ZELTAR_QT_TEST_DESCRIPTORWALLETHELPER_H
#define ZELTAR_QT_TEST_DESCRIPTORWALLETHELPER_H

#include <outputtype.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <QtGlobal>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

#endif // ZELTAR_QT_TEST_DESCRIPTORWALLETHELPER_H
