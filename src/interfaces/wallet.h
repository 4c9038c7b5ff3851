// The interfaces through which a program uses one wallet, and loads and lists wallets. The loader
// is the node's chain client for the wallets; every handle and load callback it hands out refers
// to its wallet context and must not outlive it. The loader's operations may be called from any
// thread, except the chain-client steps, which belong to the node's start-up and shutdown.
#ifndef ZELTAR_INTERFACES_WALLET_H
#define ZELTAR_INTERFACES_WALLET_H

#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
class CRPCCommand;
namespace wallet {
struct WalletContext;
} // namespace wallet

namespace interfaces {

/** A handle on one loaded wallet, held by the parts of the program that show or use it. */
class Wallet
{
public:
    virtual ~Wallet() = default;
};

/** What a migration made. */
struct WalletMigrationOutcome {
    /** Null when the migration made no main wallet. */
    std::unique_ptr<Wallet> wallet;
    std::optional<std::string> watchonly_wallet_name;
    std::optional<std::string> solvables_wallet_name;
    fs::path backup_path;
};

/** Slots 9 to 18 follow the chain client's 0 to 8; the order is fixed. */
class WalletLoader : public ChainClient
{
public:
    virtual util::Result<std::unique_ptr<Wallet>> createWallet(const std::string& name, const SecureString& passphrase, uint64_t wallet_creation_flags,
                                                               std::vector<bilingual_str>& warnings) = 0;
    virtual util::Result<std::unique_ptr<Wallet>> loadWallet(const std::string& name, std::vector<bilingual_str>& warnings) = 0;
    /** UTF-8 text. */
    virtual std::string getWalletDirectory() = 0;
    /** Success with a null handle when the wallet was restored but not loaded. */
    virtual util::Result<std::unique_ptr<Wallet>> restoreWallet(const fs::path& backup_file, const std::string& wallet_name,
                                                                std::vector<bilingual_str>& warnings, bool load_after_restore) = 0;
    virtual util::Result<WalletMigrationOutcome> migrateWallet(const std::string& name, const SecureString& passphrase) = 0;
    /** Opens an unloaded wallet's database to look; a wallet that cannot be opened counts as not encrypted. */
    virtual bool isWalletEncrypted(const std::string& wallet_name) = 0;
    /** (path text, format name) per database of the wallet directory. */
    virtual std::vector<std::pair<std::string, std::string>> listWalletDirectory() = 0;
    /** In registration order. */
    virtual std::vector<std::unique_ptr<Wallet>> listWallets() = 0;
    /** fn gets a handle for every wallet loaded later, until the handler is gone. */
    virtual std::unique_ptr<Handler> handleLoadWallet(std::function<void(std::unique_ptr<Wallet> wallet)> fn) = 0;
    virtual wallet::WalletContext* context() = 0;
};

} // namespace interfaces

namespace wallet {

/** A loader over the chain and the node's options, which must outlive it. */
std::unique_ptr<interfaces::WalletLoader> MakeWalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args);
/** The same with the RPC commands it wraps and registers given (tests give their own); they must outlive the loader. */
std::unique_ptr<interfaces::WalletLoader> MakeWalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args, std::span<const CRPCCommand> rpc_commands);

} // namespace wallet

#endif // ZELTAR_INTERFACES_WALLET_H
