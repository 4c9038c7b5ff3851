// Wallets created, loaded and unloaded through the wallet context on a real regtest chain: real
// SQLite wallets in a temporary wallet directory (the process-wide -walletdir) and the chain's
// real settings file in its temporary data directory.
#ifndef ZELTAR_TEST_WALLET_LIFECYCLE_FIXTURE_H
#define ZELTAR_TEST_WALLET_LIFECYCLE_FIXTURE_H

#include <chainparams.h>
#include <common/args.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <test/wallet/rescan_chain.h>
#include <univalue.h>
#include <util/fs.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wallet {

// Gives each test a wallet context wired to a regtest chain, with short ways to create, load and
// unload wallets through it. The constructor fills the context and the destructor unloads whatever
// is still registered. Create and Load first clear the shared status, error and warnings, then
// leave the outcome of their call there for the test to read. Unload takes over the caller's
// reference and blocks until the wallet is destroyed.
class LifecycleTest : public ::testing::Test
{
protected:
    LifecycleTest()
    {
        SelectChainParams(ChainType::REGTEST);
        // Forced on the process-wide arguments, so the value would outlive the fixture if the
        // destructor did not erase it.
        globalArgs.ForceSetOption("-walletdir", fs::PathToUtf8String(wallet_dir.path()));
        fs::create_directories(rescan_chain.args.GetNetDataDir());
        context.chain = rescan_chain.chain_interface.get();
        context.args = &rescan_chain.args;
        context.scheduler = &rescan_chain.scheduler;
    }
    ~LifecycleTest() override
    {
        // Done while the members still exist: the context holds plain pointers into rescan_chain,
        // and the wallets' files lie in wallet_dir.
        UnloadWallets(context);
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("walletdir"); });
    }

    fs::path SettingsFile() const { return rescan_chain.args.GetNetDataDir() / "settings.json"; }
    /** The "wallet" setting as the file holds it; null without a file. */
    UniValue StoredWalletSetting() const
    {
        std::string text;
        if (!fs::exists(SettingsFile())) return {};
        std::ifstream in{SettingsFile()};
        text.assign(std::istreambuf_iterator<char>{in}, {});
        UniValue root;
        // Text that does not parse gives null too, the same answer as a missing file.
        if (!root.Read(text)) return {};
        return root.FindValue("wallet");
    }

    DatabaseOptions CreateOptions(uint64_t flags = WALLET_FLAG_DESCRIPTORS, const std::string& passphrase = {}) const
    {
        DatabaseOptions options;
        options.require_create = true;
        options.create_flags = flags;
        options.create_passphrase = passphrase.c_str();
        return options;
    }

    std::shared_ptr<CWallet> Create(const std::string& name, DatabaseOptions options, std::optional<bool> load_on_start = std::nullopt)
    {
        // Clears what an earlier call left, so that status, error and warnings describe this call
        // alone.
        reset();
        return CreateWallet(context, name, load_on_start, options, status, error, warnings);
    }
    std::shared_ptr<CWallet> Create(const std::string& name) { return Create(name, CreateOptions()); }

    std::shared_ptr<CWallet> Load(const std::string& name, std::optional<bool> load_on_start = std::nullopt)
    {
        reset();
        DatabaseOptions options;
        options.require_existing = true;
        return LoadExistingWallet(context, name, load_on_start, options, status, error, warnings);
    }

    /** Unregisters and waits until the wallet is gone. */
    void Unload(std::shared_ptr<CWallet>&& wallet, std::optional<bool> load_on_start = std::nullopt)
    {
        // A failed assertion here returns from this helper only; the calling test goes on.
        ASSERT_TRUE(UnregisterWallet(context, wallet, load_on_start, warnings));
        // The reference is handed over because the wait ends only after the last one is dropped.
        // Another shared_ptr still held by the test would block here.
        WaitForWalletRelease(std::move(wallet));
    }

    void reset()
    {
        status = DatabaseStatus::SUCCESS;
        error = {};
        warnings.clear();
    }

    // Members are destroyed in reverse order: the context goes before the chain it points into,
    // and the directory goes last.
    TempDir wallet_dir;
    RescanChain rescan_chain;
    WalletContext context;
    DatabaseStatus status{DatabaseStatus::SUCCESS};
    bilingual_str error;
    std::vector<bilingual_str> warnings;
};

} // namespace wallet

#endif // ZELTAR_TEST_WALLET_LIFECYCLE_FIXTURE_H
