// The passphrase and encryption methods. Passphrases live only in locked, wiped memory; the
// relock after walletpassphrase is a one-shot scheduler task holding a weak wallet reference.
#include <wallet/rpc/encrypt.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <scheduler.h>
#include <support/allocators/secure.h>
#include <univalue.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace wallet {
namespace {

const std::string WRONG_PASSPHRASE{"Error: The wallet passphrase entered was incorrect."};
const std::string WRONG_PASSPHRASE_WITH_NUL{
    "Error: The wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). "
    "If the passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to "
    "\xE2\x80\x94 but not including \xE2\x80\x94 the first null character. If this is successful, please set a new passphrase to "
    "avoid this issue in the future."};
const std::string WRONG_OLD_PASSPHRASE_WITH_NUL{
    "Error: The old wallet passphrase entered is incorrect. It contains a null character (ie - a zero byte). "
    "If the old passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to "
    "\xE2\x80\x94 but not including \xE2\x80\x94 the first null character."};
// The text stops in mid-sentence with a trailing space. RefuseDuringRescan appends the rest, as in
// "before locking the wallet.", so whatever is passed to it must finish this sentence.
const std::string RESCAN_ACTIVE{
    "Error: the wallet is currently being used to rescan the blockchain for related transactions. Please call `abortrescan` before "};

/** The argument whole, zero bytes included, in locked memory reserved before the copy. */
SecureString ReadPassphrase(const UniValue& value)
{
    SecureString passphrase;
    passphrase.reserve(100);
    // The length is passed along because a bare pointer would be read as a C string: "ab\0cd"
    // stays five bytes here instead of becoming two, and HasZeroByte can still find the zero.
    passphrase.assign(value.GetStr().data(), value.GetStr().size());
    return passphrase;
}

bool HasZeroByte(const SecureString& text) { return text.find('\0') != SecureString::npos; }

// A wallet counts as encrypted when it has master keys, whether it is locked or unlocked at the
// moment. encryptwallet makes the opposite test and fails with the same error code.
void RequireEncrypted(const CWallet& wallet, const std::string& method)
{
    if (!wallet.HasMasterKeys()) {
        throw MakeJSONRPCErrorObject(RPC_WALLET_WRONG_ENC_STATE, "Error: running with an unencrypted wallet, but " + method + " was called.");
    }
}

/** Tested before any lock: a rescan holds the key-material lock for its whole run. */
void RefuseDuringRescan(const CWallet& wallet, const std::string& what)
{
    // The flag is read without any lock. Callers must run this ahead of their own lock_guard on
    // m_key_material_mutex, or they would block until the rescan ended instead of getting this
    // error.
    if (wallet.m_scanning_with_passphrase.load()) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, RESCAN_ACTIVE + what);
}

/** How long a relock that could not act yet waits before it looks again. */
constexpr std::chrono::milliseconds RELOCK_RETRY{250};

/**
 * Locks the wallet when its deadline is still the one this task was made for. The task runs on
 * the scheduler's one thread, which also delivers every wallet's chain notifications, so it never
 * waits: while a call holds the wallet's locks, or a rescan keeps the wallet unlocked until it
 * ends, it looks again shortly after.
 */
class RelockTask
{
public:
    // The weak reference lets a wallet go away while a task is still pending, which can be up to
    // MAX_UNLOCK_SECONDS ahead. The scheduler is a plain pointer and is not owned. The object has
    // to stay copyable, because operator() queues a copy of itself for the retry.
    RelockTask(std::weak_ptr<CWallet> wallet, int64_t deadline, CScheduler& scheduler)
        : m_wallet{std::move(wallet)}, m_deadline{deadline}, m_scheduler{&scheduler} {}
    void operator()() const
    {
        // Declared outside the inner block so that both locks are released before this reference
        // goes: the mutexes live in the wallet, and this may turn out to be the last reference to
        // it.
        const std::shared_ptr<CWallet> wallet{m_wallet.lock()};
        if (!wallet) return;
        {
            // Same order as in walletlock, key-material lock first and then cs_wallet, but neither
            // is waited for. If the first is taken and the second is busy, the first is given back
            // at the end of the block, before the retry is queued.
            std::unique_lock key_lock{wallet->m_key_material_mutex, std::try_to_lock};
            std::unique_lock lock{wallet->cs_wallet, std::defer_lock};
            if (key_lock.owns_lock() && lock.try_lock()) {
                // A newer walletpassphrase or a walletlock has replaced the deadline, so this task
                // ends without a retry. Example: an unlock at second 1000 for 60 seconds sets
                // 1060, and another at 1030 for 300 seconds sets 1330. The first task wakes at
                // about 1060, finds 1330 and leaves the wallet open for the second task to lock.
                if (wallet->m_relock_time != m_deadline) return;
                // While the flag is set, control falls through to the retry instead of returning:
                // the deadline still stands, so the wallet gets locked at a later look, once the
                // flag has cleared.
                if (!wallet->m_scanning_with_passphrase.load()) {
                    wallet->LockWallet();
                    // Zero stands for no relock due. It also ends a second task with the same
                    // number: 60 seconds from 1000 and 30 seconds from 1030 both give 1060, and
                    // the later of the two tasks finds 0.
                    wallet->m_relock_time = 0;
                    return;
                }
            }
        }
        // As in walletpassphrase, the scheduler's lock is taken without the wallet's.
        m_scheduler->scheduleAt(*this, std::chrono::steady_clock::now() + RELOCK_RETRY);
    }

private:
    std::weak_ptr<CWallet> m_wallet;
    // Compared for equality and never with the clock. The scheduler's steady clock decides when
    // the task wakes; this number tells whether the unlock it belongs to is still the one in
    // force.
    int64_t m_deadline;
    CScheduler* m_scheduler;
};

} // namespace

// Works in three phases: unlock and record a provisional deadline under the call lock and
// cs_wallet; scan with neither held; then take both again, set the final deadline and, with
// cs_wallet released, queue a RelockTask. A failed scan is reported at the very end, when the
// relock is already queued.
RPCMethod walletpassphrase()
{
    return RPCMethod{
        "walletpassphrase",
        "Stores the wallet decryption key in memory for 'timeout' seconds.\n"
        "This is needed prior to performing transactions related to private keys such as sending zeltars\n"
        "\nNote:\n"
        "Issuing the walletpassphrase command while the wallet is already unlocked will set a new unlock\n"
        "time that overrides the old one.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The wallet passphrase", RPCArgOptions{.secret = true}},
            {"timeout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The time to keep the decryption key in seconds; capped at 100000000 (~3 years)."},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{
            "\nUnlock the wallet for 60 seconds\n" +
            HelpCliCommand("walletpassphrase", "\"my pass phrase\" 60") +
            "\nLock the wallet again (before 60 seconds)\n" +
            HelpCliCommand("walletlock", "") +
            "\nAs a JSON-RPC call\n" +
            HelpCurlCommand("walletpassphrase", "\"my pass phrase\", 60")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Taken before cs_wallet here and again after the scan, so the order of the two stays
            // the same. It is a unique_lock because it has to be dropped and retaken around the
            // scan, which a lock_guard cannot do.
            std::unique_lock call_lock{wallet->m_passphrase_mutex};
            int64_t timeout;
            {
                std::lock_guard lock{wallet->cs_wallet};
                RequireEncrypted(*wallet, "walletpassphrase");
                const SecureString passphrase{ReadPassphrase(request.params[0])};
                timeout = request.params[1].GetInt<int64_t>();
                if (timeout < 0) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Timeout cannot be negative.");
                // A request for 200000000 seconds becomes 100000000. Clamping comes before the
                // additions to the current time below, so that even the largest int64_t value
                // cannot overflow them.
                timeout = std::min(timeout, MAX_UNLOCK_SECONDS);
                if (passphrase.empty()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "passphrase cannot be empty");
                std::string refusal;
                // There are two kinds of failure. A filled refusal carries its own reason and goes
                // out as a general wallet error; an empty one is reported as a wrong passphrase.
                // Clients can tell them apart by the code.
                if (!wallet->UnlockWithPassphrase(passphrase, &refusal)) {
                    if (!refusal.empty()) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Error: " + refusal);
                    throw MakeJSONRPCErrorObject(RPC_WALLET_PASSPHRASE_INCORRECT, HasZeroByte(passphrase) ? WRONG_PASSPHRASE_WITH_NUL : WRONG_PASSPHRASE);
                }
                wallet->TopUpActiveKeyPools();
                // Until the scan is through no relock is due: an earlier call's task finds its deadline replaced.
                wallet->m_relock_time = GetTimeSeconds() + timeout;
            }
            // The unlock answers once the coins are found, and its time counts from then. Another
            // unlock meanwhile waits for this scan in it, not for this call's lock.
            call_lock.unlock();
            // The result is kept rather than thrown at once. The wallet has been opened by now,
            // and leaving here on a failed scan would skip the scheduling below, so this call
            // would queue no task to lock it again.
            const util::Result<void> scanned{wallet->ScanBlocksPassedWhileLocked()};
            call_lock.lock();
            std::optional<int64_t> deadline;
            {
                std::lock_guard lock{wallet->cs_wallet};
                // Locked meanwhile (walletlock): nothing is left to relock.
                if (!wallet->IsEncryptedAndLocked()) {
                    // Counted afresh from the end of the scan. With a timeout of 60, an unlock at
                    // 1000 and a scan of 45 seconds, the provisional 1060 gives way to 1105. No
                    // task was ever made for 1060, so passing it during the scan locks nothing.
                    deadline = GetTimeSeconds() + timeout;
                    wallet->m_relock_time = *deadline;
                }
            }
            if (deadline) {
                // The scheduler's lock is taken without cs_wallet.
                CScheduler& scheduler{*CHECK_NONFATAL(RequireWalletContext(request.context).scheduler)};
                // The delay runs on the steady clock, so a change of the system time does not move
                // it. With a timeout of 0 the task is due at once.
                scheduler.scheduleAt(RelockTask{wallet, *deadline, scheduler}, std::chrono::steady_clock::now() + std::chrono::seconds{timeout});
            }
            call_lock.unlock();
            if (!scanned) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Error: the wallet is unlocked, but coins may be missing from it. " +
                                                                   util::ErrorString(scanned).original);
            }
            return UniValue::VNULL;
        },
    };
}

// Does on request what RelockTask does on time, but waits for both locks instead of trying them.
// What LockWallet returns is not looked at, so a wallet that is already locked gets no special
// answer here.
RPCMethod walletlock()
{
    return RPCMethod{
        "walletlock",
        "Removes the wallet encryption key from memory, locking the wallet.\n"
        "After calling this method, you will need to call walletpassphrase again\n"
        "before being able to call any methods which require the wallet to be unlocked.\n",
        {},
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{
            "\nSet the passphrase for 2 minutes to perform a transaction\n" +
            HelpCliCommand("walletpassphrase", "\"my pass phrase\" 120") +
            "\nPerform a send (requires passphrase set)\n" +
            HelpCliCommand("sendtoaddress", "\"" + std::string{RPC_EXAMPLE_ADDRESSES[0]} + "\" 1.0") +
            "\nClear the passphrase since we are done before 2 minutes is up\n" +
            HelpCliCommand("walletlock", "") +
            "\nAs a JSON-RPC call\n" +
            HelpCurlCommand("walletlock", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            RequireEncrypted(*wallet, "walletlock");
            RefuseDuringRescan(*wallet, "locking the wallet.");
            std::lock_guard key_lock{wallet->m_key_material_mutex};
            std::lock_guard lock{wallet->cs_wallet};
            wallet->LockWallet();
            // Cuts off a pending RelockTask: its deadline no longer matches, so it ends without
            // acting when it wakes.
            wallet->m_relock_time = 0;
            return UniValue::VNULL;
        },
    };
}

// Replaces the passphrase under both locks, then drops them to scan. A scan failure is raised
// after the change has taken effect, so the client must use the new passphrase from then on
// although the call returned an error.
RPCMethod walletpassphrasechange()
{
    return RPCMethod{
        "walletpassphrasechange",
        "Changes the wallet passphrase from 'oldpassphrase' to 'newpassphrase'.\n",
        {
            {"oldpassphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The current passphrase", RPCArgOptions{.secret = true}},
            {"newpassphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The new passphrase", RPCArgOptions{.secret = true}},
        },
        RPCResult{RPCResult::Type::NULL_VALUE, "", ""},
        RPCExamples{
            HelpCliCommand("walletpassphrasechange", "\"old one\" \"new one\"") +
            HelpCurlCommand("walletpassphrasechange", "\"old one\", \"new one\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            RequireEncrypted(*wallet, "walletpassphrasechange");
            RefuseDuringRescan(*wallet, "changing the passphrase.");
            {
                std::lock_guard key_lock{wallet->m_key_material_mutex};
                std::lock_guard lock{wallet->cs_wallet};
                const SecureString old_passphrase{ReadPassphrase(request.params[0])};
                const SecureString new_passphrase{ReadPassphrase(request.params[1])};
                // Checked before the change is tried, so an empty new passphrase is refused
                // whether or not the old one is right.
                if (old_passphrase.empty() || new_passphrase.empty()) {
                    throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "passphrase cannot be empty");
                }
                if (!wallet->ChangePassphrase(old_passphrase, new_passphrase)) {
                    // The change stops at the first record that does not open: a damaged one is named, not called a wrong passphrase.
                    if (!wallet->m_master_keys.empty()) {
                        const auto& [id, master_key]{*wallet->m_master_keys.begin()};
                        if (const std::optional<std::string> refused{CWallet::MasterKeyRefusal(id, master_key)}) {
                            throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Error: " + *refused);
                        }
                    }
                    // The hint about zero bytes looks at the old passphrase alone, since that is
                    // the one that was tried; a zero byte in the new one plays no part in this
                    // failure.
                    throw MakeJSONRPCErrorObject(RPC_WALLET_PASSPHRASE_INCORRECT,
                                                 HasZeroByte(old_passphrase) ? WRONG_OLD_PASSPHRASE_WITH_NUL : WRONG_PASSPHRASE);
                }
            }
            if (const util::Result<void> scanned{wallet->ScanBlocksPassedWhileLocked()}; !scanned) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, "Error: the passphrase was changed, but coins may be missing from the wallet. " +
                                                                   util::ErrorString(scanned).original);
            }
            return UniValue::VNULL;
        },
    };
}

// Refuses in this order: no private keys, already encrypted, rescan running, and then, with both
// locks held, an empty passphrase. A wallet without private keys gets the encryption-failed code,
// an encrypted one the wrong-state code.
RPCMethod encryptwallet()
{
    return RPCMethod{
        "encryptwallet",
        "Encrypts the wallet with 'passphrase'. This is for first time encryption.\n"
        "After this, any calls that interact with private keys such as sending or signing \n"
        "will require the passphrase to be set prior to making these calls.\n"
        "Use the walletpassphrase call for this, and then walletlock call.\n"
        "If the wallet is already encrypted, use the walletpassphrasechange call.\n"
        "** IMPORTANT **\n"
        "For security reasons, the encryption process will generate a new HD seed, resulting\n"
        "in the creation of a fresh set of active descriptors. Therefore, it is crucial to\n"
        "securely back up the newly generated wallet file using the backupwallet RPC.\n",
        {
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The pass phrase to encrypt the wallet with. It must be at least 1 character, but should be long.", RPCArgOptions{.secret = true}},
        },
        RPCResult{RPCResult::Type::STR, "", "A string with further instructions"},
        RPCExamples{
            "\nEncrypt your wallet\n" +
            HelpCliCommand("encryptwallet", "\"my pass phrase\"") +
            "\nNow set the passphrase to use the wallet, such as for signing or sending zeltar\n" +
            HelpCliCommand("walletpassphrase", "\"my pass phrase\"") +
            "\nNow we can do something like sign\n" +
            HelpCliCommand("signmessage", "\"address\" \"test message\"") +
            "\nNow lock the wallet again by removing the passphrase\n" +
            HelpCliCommand("walletlock", "") +
            "\nAs a JSON-RPC call\n" +
            HelpCurlCommand("encryptwallet", "\"my pass phrase\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            if (wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_ENCRYPTION_FAILED, "Error: wallet does not contain private keys, nothing to encrypt.");
            }
            if (wallet->HasMasterKeys()) {
                throw MakeJSONRPCErrorObject(RPC_WALLET_WRONG_ENC_STATE, "Error: running with an encrypted wallet, but encryptwallet was called.");
            }
            RefuseDuringRescan(*wallet, "encrypting the wallet.");
            std::lock_guard key_lock{wallet->m_key_material_mutex};
            std::lock_guard lock{wallet->cs_wallet};
            const SecureString passphrase{ReadPassphrase(request.params[0])};
            if (passphrase.empty()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "passphrase cannot be empty");
            if (!wallet->EncryptWallet(passphrase)) throw MakeJSONRPCErrorObject(RPC_WALLET_ENCRYPTION_FAILED, "Error: Failed to encrypt the wallet.");
            return "wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to make a new backup with the backupwallet RPC.";
        },
    };
}

} // namespace wallet
