// A test case over a real SQLite descriptor wallet in a temporary directory, with a fixed master
// key from which receiving, change and taproot descriptors are registered and made active the way
// the loader does it. Single-threaded; the helpers take cs_wallet themselves.
#ifndef ZELTAR_TEST_UTIL_DESCRIPTOR_WALLET_TEST_H
#define ZELTAR_TEST_UTIL_DESCRIPTOR_WALLET_TEST_H

#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/wallet_fixture.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wallet {

class DescriptorWalletTest : public ::testing::Test
{
protected:
    static constexpr int64_t CREATION_TIME{1700000000};

    WalletFixture fx;
    std::shared_ptr<CWallet> wallet{fx.MakeWallet("w")};
    const CExtKey m_master{[] {
        std::vector<std::byte> seed(32);
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = std::byte(0x40 + i);
        CExtKey key;
        key.SetSeed(seed);
        return key;
    }()};

    DescriptorWalletTest() { wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS); }

    std::string Receive() const { return "wpkh(" + EncodeExtKey(m_master) + "/84h/1h/0h/0/*)"; }
    std::string Change() const { return "wpkh(" + EncodeExtKey(m_master) + "/84h/1h/0h/1/*)"; }
    std::string Taproot() const { return "tr(" + EncodeExtKey(m_master) + "/86h/1h/0h/0/*)"; }

    WalletDescriptor Parse(const std::string& text, FlatSigningProvider& keys, int64_t creation_time = CREATION_TIME) const
    {
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
        EXPECT_EQ(parsed.size(), 1u) << error;
        return WalletDescriptor{std::shared_ptr<Descriptor>{std::move(parsed.front())}, creation_time, 0, 0, 0};
    }

    /** Registered in the wallet with its private keys (unless keyless) and topped up to the pool size. */
    template <typename Manager = DescriptorScriptPubKeyMan>
    Manager& Add(const std::string& text, int64_t pool_size = 5, bool with_keys = true, int64_t creation_time = CREATION_TIME)
    {
        std::lock_guard lock{wallet->cs_wallet};
        FlatSigningProvider keys;
        const WalletDescriptor desc{Parse(text, keys, creation_time)};
        auto spk_man{std::make_unique<Manager>(*wallet, desc, pool_size)};
        if (with_keys) {
            for (const auto& [id, key] : keys.keys) spk_man->AddDescriptorKey(key, key.GetPubKey());
        }
        Manager& added{*spk_man};
        wallet->RegisterScriptPubKeyMan(desc.id, std::move(spk_man));
        added.TopUp();
        return added;
    }

    void Activate(const ScriptPubKeyMan& spk_man, OutputType type, bool internal)
    {
        std::lock_guard lock{wallet->cs_wallet};
        wallet->LoadActiveScriptPubKeyMan(spk_man.Id(), type, internal);
    }

    int32_t NextIndex(const DescriptorScriptPubKeyMan& spk_man) const { return spk_man.GetWalletDescriptor().next_index; }
};

} // namespace wallet

#endif // ZELTAR_TEST_UTIL_DESCRIPTOR_WALLET_TEST_H
