// The wallet's face towards the node and the GUI: the loader that owns the wallet context, wraps
// and registers the wallet RPC methods, and creates, loads, restores and lists wallets.
#include <interfaces/wallet.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <exception>
#include <list>

namespace wallet {

// Until the wallet's handle exists the load callbacks receive none.
std::unique_ptr<interfaces::Wallet> MakeWalletInterface(WalletContext&, const std::shared_ptr<CWallet>&)
{
    return nullptr;
}

namespace {

using interfaces::WalletMigrationOutcome;
using WalletHandle = std::unique_ptr<interfaces::Wallet>;

/** The wallet operation's message when it made no wallet, else a handle for it. */
util::Result<WalletHandle> HandleOrError(WalletContext& context, const std::shared_ptr<CWallet>& wallet, const bilingual_str& error)
{
    if (!wallet) return util::Error{error};
    return MakeWalletInterface(context, wallet);
}

/** Whether the database holds a master key; false for whatever cannot be opened. */
bool DatabaseHasMasterKey(const std::string& wallet_name)
{
    try {
        // The node's options are not applied: this only looks and writes nothing.
        DatabaseOptions options;
        options.require_existing = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(wallet_name, options, status, error)};
        if (!database && status == DatabaseStatus::FAILED_LEGACY_DISABLED) {
            options.require_format = DatabaseFormat::BERKELEY_RO;
            database = OpenWalletDatabase(wallet_name, options, status, error);
        }
        if (!database) return false;
        return WalletBatch{*database}.HasMasterKeyRecords();
    } catch (const std::exception&) {
        return false;
    }
}

class WalletLoaderImpl : public interfaces::WalletLoader
{
public:
    WalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args, std::span<const CRPCCommand> rpc_commands) : m_rpc_commands{rpc_commands}
    {
        m_context.chain = &chain;
        m_context.args = &args;
    }
    ~WalletLoaderImpl() override
    {
        UnloadWallets(m_context);
        // The registrations refer to the wrapped commands: they go first.
        m_rpc_registrations.clear();
    }
    WalletLoaderImpl(const WalletLoaderImpl&) = delete;
    WalletLoaderImpl& operator=(const WalletLoaderImpl&) = delete;

    void registerRpcs() override
    {
        for (const CRPCCommand& command : m_rpc_commands) {
            // A list: the node's table keeps a reference to each wrapper while it is registered.
            const CRPCCommand& wrapper{m_rpc_wrappers.emplace_back(
                command.category, command.name,
                [this, &command](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
                    JSONRPCRequest wallet_request{request};
                    wallet_request.context = &m_context;
                    return command.handler(wallet_request, result, last_handler);
                },
                command.arg_names, command.identity)};
            m_rpc_registrations.emplace_back(m_context.chain->registerRpc(wrapper));
        }
    }
    bool verify() override { return VerifyWallets(m_context); }
    bool load() override { return LoadWallets(m_context); }
    void start(CScheduler& scheduler) override
    {
        m_context.scheduler = &scheduler;
        StartWallets(m_context);
    }
    void stop() override { UnloadWallets(m_context); }
    void setMockTime(int64_t time) override { SetMockTime(std::chrono::seconds{time}); }
    void schedulerMockForward(std::chrono::seconds delta_seconds) override { Assert(m_context.scheduler)->AdvanceTime(delta_seconds); }

    util::Result<WalletHandle> createWallet(const std::string& name, const SecureString& passphrase, uint64_t wallet_creation_flags,
                                            std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options{OptionsFromArgs()};
        options.require_create = true;
        options.create_flags = wallet_creation_flags;
        options.create_passphrase = passphrase;
        DatabaseStatus status;
        bilingual_str error;
        const std::shared_ptr<CWallet> wallet{CreateWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings)};
        return HandleOrError(m_context, wallet, error);
    }
    util::Result<WalletHandle> loadWallet(const std::string& name, std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options{OptionsFromArgs()};
        options.require_existing = true;
        DatabaseStatus status;
        bilingual_str error;
        const std::shared_ptr<CWallet> wallet{LoadExistingWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings)};
        return HandleOrError(m_context, wallet, error);
    }
    std::string getWalletDirectory() override { return fs::PathToUtf8String(WalletDirPath()); }
    util::Result<WalletHandle> restoreWallet(const fs::path& backup_file, const std::string& wallet_name, std::vector<bilingual_str>& warnings,
                                             bool load_after_restore) override
    {
        DatabaseStatus status;
        bilingual_str error;
        const std::shared_ptr<CWallet> wallet{RestoreWalletFromBackup(m_context, backup_file, wallet_name, /*load_on_start=*/true, status, error, warnings,
                                                                      load_after_restore, /*allow_unnamed=*/false)};
        // A wallet made despite an error is left as the restore left it; the caller gets the error.
        if (!error.original.empty()) return util::Error{error};
        if (!wallet) return WalletHandle{};
        return MakeWalletInterface(m_context, wallet);
    }
    util::Result<WalletMigrationOutcome> migrateWallet(const std::string&, const SecureString&) override
    {
        return util::Error{UntranslatedText("Migration is not available")};
    }
    bool isWalletEncrypted(const std::string& wallet_name) override
    {
        if (const std::shared_ptr<CWallet> loaded{FindLoadedWallet(m_context, wallet_name)}) return loaded->HasMasterKeys();
        return DatabaseHasMasterKey(wallet_name);
    }
    std::vector<std::pair<std::string, std::string>> listWalletDirectory() override
    {
        std::vector<std::pair<std::string, std::string>> paths;
        for (const auto& [path, format] : ListDatabases(WalletDirPath())) paths.emplace_back(fs::PathToUtf8String(path), format);
        return paths;
    }
    std::vector<WalletHandle> listWallets() override
    {
        std::vector<WalletHandle> wallets;
        for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(m_context)) wallets.emplace_back(MakeWalletInterface(m_context, wallet));
        return wallets;
    }
    std::unique_ptr<interfaces::Handler> handleLoadWallet(std::function<void(WalletHandle wallet)> fn) override
    {
        return HandleLoadWallet(m_context, std::move(fn));
    }
    WalletContext* context() override { return &m_context; }

private:
    /** Defaults, then the node's options; each operation then sets its own fields. */
    DatabaseOptions OptionsFromArgs() const
    {
        DatabaseOptions options;
        ApplyDatabaseArgs(*m_context.args, options);
        return options;
    }

    WalletContext m_context;
    std::vector<std::unique_ptr<interfaces::Handler>> m_rpc_registrations;
    std::list<CRPCCommand> m_rpc_wrappers;
    const std::span<const CRPCCommand> m_rpc_commands;
};

} // namespace

std::unique_ptr<interfaces::WalletLoader> MakeWalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args)
{
    return MakeWalletLoaderImpl(chain, args, GetWalletRPCCommands());
}

std::unique_ptr<interfaces::WalletLoader> MakeWalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args, std::span<const CRPCCommand> rpc_commands)
{
    return std::make_unique<WalletLoaderImpl>(chain, args, rpc_commands);
}

} // namespace wallet
