// The node's four wallet steps: verify before the chain is loaded, load after it, start when the
// node is ready, unload at shutdown.
#include <wallet/wallet.h>

#include <common/args.h>
#include <common/system.h>
#include <logging.h>
#include <scheduler.h>
#include <univalue.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <wallet/walletutil.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

namespace wallet {
namespace {

bilingual_str TranslatedText(const char* text) { return util::TranslateLiteral({text, &g_translation_hook}); }

/** The names of the "wallet" setting in order; none after reporting a value that is not a name or not UTF-8. */
std::optional<std::vector<std::string>> ListedWalletNames(interfaces::Chain& chain)
{
    std::vector<std::string> names;
    for (const UniValue& value : chain.readSettingsList("wallet")) {
        if (!value.IsStr()) {
            chain.initError(TranslatedText("Invalid value detected for '-wallet' or '-nowallet'. '-wallet' requires a string value, while '-nowallet' "
                                           "accepts only '1' to disable all wallets"));
            return std::nullopt;
        }
        if (!fs::IsUtf8Path(std::filesystem::path{value.GetStr()})) {
            // Every call names a wallet by text, so no wallet can have this name; shown escaped.
            chain.initError(InvalidWalletPathText(fs::PathToEscapedText(std::filesystem::path{value.GetStr()})));
            return std::nullopt;
        }
        names.push_back(value.GetStr());
    }
    return names;
}

/**
 * The owner changes that make a start with the wallet at path go on: each folder on the way that
 * another user owns (root's are trusted), then the wallet's own folder with everything in it,
 * which only the node's user may own. Shell words, quoted.
 */
std::string OwnerChanges(const fs::path& path, const std::string& user)
{
    const auto quoted{[](const fs::path& p) { return ShellWordForAdvice(fs::IsUtf8Path(p) ? fs::PathToUtf8String(p) : fs::PathToEscapedText(p)); }};
    struct stat st{};
    // A wallet named by its file has the file's folder as its own.
    const fs::path folder{::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? fs::path{path.parent_path()} : path};
    std::string on_the_way;
    std::filesystem::path step{folder.root_path()};
    for (const std::filesystem::path& component : folder.parent_path().relative_path()) {
        step /= component;
        if (::lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) on_the_way += " " + quoted(fs::path{step});
    }
    const std::string own{tinyformat::FormatToString("chown -R %s %s", user, quoted(folder))};
    return on_the_way.empty() ? own : tinyformat::FormatToString("chown %s%s && %s", user, on_the_way, own);
}

/**
 * The start-up's refusal of a wallet another user owns (its folder, a folder on the way, its file),
 * with the way to mend it: a host's folder bind-mounted into a container keeps its owner there.
 */
bilingual_str WithOwnerMend(const bilingual_str& error, const fs::path& path)
{
    if (error.original.find("belongs to another user") == std::string::npos) return error;
    // Another user's link is no folder of the operator's: given to the node's user, it would be
    // followed wherever that user pointed it.
    if (error.original.find("The link '") != std::string::npos) return error;
    struct passwd entry{};
    struct passwd* user{nullptr};
    std::array<char, 4096> buffer{};
    const bool named{::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &user) == 0 && user != nullptr && user->pw_name != nullptr};
    const std::string name{named ? std::string{user->pw_name} : std::to_string(::geteuid())};
    const std::string mend{tinyformat::FormatToString(
        " A wallet is used only by the user who owns its folder and files, in folders no other user owns: give them to the user the node runs as (%s), "
        "or run the node as the user they belong to. Until then a start with this wallet in its settings stops here.",
        OwnerChanges(path, name))};
    return bilingual_str{error.original + mend, error.translated + mend};
}

/** How often a start judges a wallet.dat link that keeps changing before it takes the refusal. */
constexpr int LINK_ATTEMPTS{20};

/** Whether error is a refusal a wallet.dat link gives while its target comes and goes. */
bool IsLinkChangeRefusal(const bilingual_str& error)
{
    return error.original.find("is a dangling link") != std::string::npos || error.original.find("is not a regular file") != std::string::npos;
}

/**
 * Opens a listed wallet's database for the start. A wallet.dat link that changes while it is
 * judged (a disk being mounted, a link put back) may look dangling to one check and not to the
 * next: the open is tried again, a few times, until its failure and the link's state agree.
 * dangling tells a failure whose wallet.dat link still leads nowhere.
 */
std::unique_ptr<WalletDatabase> OpenListedDatabase(const std::string& name, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error,
                                                   bool& dangling)
{
    const fs::path path{JoinToAbsolutePath(WalletDirPath(), fs::PathFromUtf8String(name))};
    for (int attempt{1};; ++attempt) {
        error = {};
        std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(name, options, status, error)};
        const bool refused_as_if_dangling{status == DatabaseStatus::FAILED_NOT_FOUND || status == DatabaseStatus::FAILED_BAD_FORMAT ||
                                          IsLinkChangeRefusal(error)};
        dangling = !database && (refused_as_if_dangling || status == DatabaseStatus::FAILED_VERIFY) && HasDanglingDataFile(path);
        if (database || dangling || !refused_as_if_dangling || attempt == LINK_ATTEMPTS) return database;
        // Only the refusals a link's target coming and going gives are tried again, and only while
        // the link leads to a file again.
        struct stat st{};
        if (::lstat(SQLiteDataFile(path).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return database;
    }
}

/** Opening checks only what verification has not checked already. */
DatabaseOptions StartupDatabaseOptions(const ArgsManager& args, bool verify)
{
    DatabaseOptions options;
    ApplyDatabaseArgs(args, options);
    options.require_existing = true;
    options.verify = verify;
    return options;
}

/** Replaces -walletdir by its canonical form; false after reporting a directory no wallet can use. */
bool VerifyWalletDir(ArgsManager& args, interfaces::Chain& chain)
{
    if (!args.IsOptionSet("-walletdir")) return true;
    const fs::path stated{args.GetOptionPath("-walletdir")};
    // Judged as stated: the canonical form below has no link left to judge, and at each start
    // another user's link would choose anew which folder holds the wallets.
    if (const std::optional<std::string> refusal{ForeignLinkOnWayRefusal(stated)}) {
        chain.initError(tinyformat::FormatBilingual("Specified -walletdir \"%s\" cannot be used. %s.", fs::PathToUtf8String(stated), *refusal));
        return false;
    }
    std::error_code code;
    const fs::path canonical{std::filesystem::canonical(stated, code)};
    const std::string shown{fs::PathToUtf8String(stated)};
    if (code || !fs::exists(canonical, code)) {
        chain.initError(tinyformat::FormatBilingual("Specified -walletdir \"%s\" does not exist", shown));
        return false;
    }
    if (!fs::is_directory(canonical, code)) {
        chain.initError(tinyformat::FormatBilingual("Specified -walletdir \"%s\" is not a directory", shown));
        return false;
    }
    if (!stated.is_absolute()) {
        chain.initError(tinyformat::FormatBilingual("Specified -walletdir \"%s\" is a relative path", shown));
        return false;
    }
    args.ForceSetOption("-walletdir", fs::PathToUtf8String(canonical));
    return true;
}

/**
 * Removes the copies a kill cut off in the wallet directory and each folder below it, by their
 * names: those under the file helper's temporary names (a migration's backup, a backup into it,
 * whatever its final name) and a restore's. Regular files of this user only, never through a
 * link, and never a copy still being written: another node may share the wallet directory.
 */
void RemoveCutOffCopies(const fs::path& wallet_dir)
{
    const auto log{[](const fs::path& path) { LogInfo("Removed '%s', left by an interrupted write\n", fs::PathToEscapedText(path)); }};
    const auto sweep{[&](const fs::path& dir) {
        for (const fs::path& removed : RemoveAbandonedTemporaries(dir)) log(removed);
        if (RemoveAbandonedTemporaryFile(dir / RESTORING_FILE_NAME)) log(dir / RESTORING_FILE_NAME);
    }};
    sweep(wallet_dir);
    std::error_code code;
    for (fs::recursive_directory_iterator it{wallet_dir, code}, end; !code && it != end; it.increment(code)) {
        std::error_code ignored;
        if (it->symlink_status(ignored).type() == fs::file_type::directory) sweep(it->path());
    }
}

} // namespace

bool VerifyWallets(WalletContext& context)
{
    interfaces::Chain& chain{*Assert(context.chain)};
    ArgsManager& args{*Assert(context.args)};
    if (!VerifyWalletDir(args, chain)) return false;

    LogInfo("Using wallet directory %s", fs::PathToUtf8String(WalletDirPath()));
    LogDBInfo();
    RemoveCutOffCopies(WalletDirPath());
    DiscardInterruptedMigrations(context);
    chain.initMessage(TranslatedText("Verifying wallet(s)…").translated);

    if (!args.IsOptionSet("-wallet")) {
        DatabaseStatus status;
        bilingual_str error;
        if (OpenWalletDatabase("", StartupDatabaseOptions(args, /*verify=*/false), status, error)) {
            UniValue unnamed;
            unnamed.SetArray();
            unnamed.PushBack("");
            chain.overwriteRwSetting("wallet", std::move(unnamed), interfaces::SettingsAction::SKIP_WRITE);
        }
    }

    const std::optional<std::vector<std::string>> names{ListedWalletNames(chain)};
    if (!names) return false;
    std::set<fs::path> seen;
    for (const std::string& name : *names) {
        const fs::path path{JoinToAbsolutePath(WalletDirPath(), fs::PathFromUtf8String(name))};
        if (!seen.insert(path).second) {
            chain.initWarning(tinyformat::FormatBilingual("Ignoring duplicate -wallet %s.", name));
            continue;
        }
        DatabaseStatus status;
        bilingual_str error;
        bool dangling{false};
        if (OpenListedDatabase(name, StartupDatabaseOptions(args, /*verify=*/true), status, error, dangling)) continue;
        if (status == DatabaseStatus::FAILED_NOT_FOUND && !dangling) {
            chain.initWarning(UntranslatedText("Skipping -wallet path that doesn't exist. " + error.original));
        } else if (dangling) {
            // Its file is on a disk that is not there (not mounted yet): the other wallets still
            // load, and the load below, which may find the disk back, tells what it did.
        } else if (status != DatabaseStatus::FAILED_LEGACY_DISABLED) {
            chain.initError(WithOwnerMend(error, path));
            return false;
        }
    }
    return true;
}

bool LoadWallets(WalletContext& context)
{
    interfaces::Chain& chain{*Assert(context.chain)};
    try {
        const std::optional<std::vector<std::string>> names{ListedWalletNames(chain)};
        if (!names) return false;
        std::set<fs::path> seen;
        for (const std::string& name : *names) {
            if (!seen.insert(fs::PathFromUtf8String(name)).second) continue;
            const fs::path path{JoinToAbsolutePath(WalletDirPath(), fs::PathFromUtf8String(name))};
            std::shared_ptr<CWallet> wallet;
            bool skipped{false};
            for (int attempt{1}; !wallet && !skipped; ++attempt) {
                DatabaseStatus status;
                bilingual_str error;
                bool dangling{false};
                // A linked file may have dangled when the verification ran, and is verified now.
                struct stat st{};
                const bool linked{::lstat(SQLiteDataFile(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode)};
                std::unique_ptr<WalletDatabase> database{OpenListedDatabase(name, StartupDatabaseOptions(*Assert(context.args), /*verify=*/linked), status, error, dangling)};
                if (!database && status == DatabaseStatus::FAILED_NOT_FOUND && !dangling) {
                    skipped = true;
                } else if (dangling) {
                    chain.initWarning(UntranslatedText("Skipping -wallet path whose wallet file is a dangling link. " + error.original +
                                                       " The wallet is not loaded by this start; it stays in the settings and loads at a start that finds its file."));
                    skipped = true;
                } else if (!database && status == DatabaseStatus::FAILED_LEGACY_DISABLED) {
                    chain.initWarning(error);
                    skipped = true;
                }
                if (skipped) break;
                chain.initMessage(TranslatedText("Loading wallet…").translated);
                std::vector<bilingual_str> warnings;
                wallet = database ? CWallet::InstantiateFromDatabase(context, name, std::move(database), error, warnings) : nullptr;
                // The link changed again between the open and the load: judged once more, its
                // warnings with it.
                if (!wallet && linked && attempt < LINK_ATTEMPTS && !chain.shutdownRequested() && IsLinkChangeRefusal(error)) continue;
                if (!warnings.empty()) {
                    bilingual_str joined;
                    for (size_t i = 0; i < warnings.size(); ++i) {
                        joined.original += (i ? "\n" : "") + warnings[i].original;
                        joined.translated += (i ? "\n" : "") + warnings[i].translated;
                    }
                    chain.initWarning(joined);
                }
                if (!wallet) {
                    // A load the stop cut short is no fault of the file: the start ends as any stopped start does.
                    if (chain.shutdownRequested()) return true;
                    chain.initError(error);
                    return false;
                }
            }
            if (skipped) continue;
            AnnounceLoadedWallet(context, wallet);
            RegisterWallet(context, wallet);
        }
        return true;
    } catch (const std::runtime_error& e) {
        chain.initError(UntranslatedText(e.what()));
        return false;
    }
}

void StartWallets(WalletContext& context)
{
    for (const std::shared_ptr<CWallet>& wallet : LoadedWallets(context)) wallet->FinishStartup();
    Assert(context.scheduler)->scheduleEvery([&context] { ResendDueTransactions(context); }, std::chrono::milliseconds{60'000});
}

void UnloadWallets(WalletContext& context)
{
    // One wallet at a time, the last registered first: a copy of the whole registry would hold
    // every other wallet while this one's release is awaited, and a holder of this one may be
    // waiting for one of those.
    while (true) {
        std::shared_ptr<CWallet> wallet;
        {
            std::lock_guard lock{context.wallets_mutex};
            if (context.wallets.empty()) break;
            wallet = context.wallets.back();
        }
        UnregisterWallet(context, wallet, /*load_on_start=*/std::nullopt);
        WaitForWalletRelease(std::move(wallet));
    }
}

} // namespace wallet
