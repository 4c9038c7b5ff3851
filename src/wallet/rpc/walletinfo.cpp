// getwalletinfo, the state of one wallet in one object, and setwalletflag, which switches one of the
// changeable wallet flags. getwalletinfo waits for the queued chain notifications before it takes
// cs_wallet; setwalletflag takes no lock itself, the flag write takes it.
#include <wallet/rpc/walletinfo.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue.h>
#include <wallet/db.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace wallet {
namespace {

/** The changeable flags' names in name order, joined by ", ". */
std::string MutableFlagNames()
{
    std::string names;
    for (const auto& [name, flag] : WALLET_FLAGS_BY_NAME) {
        // The same mask test guards setwalletflag, so the help text built from this string names
        // exactly the flags that method lets through. A flag with a name but outside
        // MUTABLE_WALLET_FLAGS is left out here and refused there.
        if ((flag & MUTABLE_WALLET_FLAGS) == 0) continue;
        // The separator goes in front of every name but the first, so one changeable flag gives no
        // comma and none gives an empty string.
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

// Walks the word from the lowest bit up, so the array follows bit order, not name order. Set bits
// without a known name are still reported, by position: with bits 3 and 40 set and neither in
// KNOWN_WALLET_FLAGS, the result is "unknown_flag_3", "unknown_flag_40". A word of 0 gives an
// empty array.
UniValue FlagNames(uint64_t word)
{
    UniValue names{UniValue::VARR};
    for (unsigned int bit{0}; bit < 64; ++bit) {
        // The one must be 64 bits wide before the shift; a plain int could not reach the upper
        // half of the word.
        const uint64_t flag{uint64_t{1} << bit};
        if ((word & flag) == 0) continue;
        // The mask is tested first because at() throws for a key that is not in the map. Each bit
        // added to KNOWN_WALLET_FLAGS therefore needs an entry in WALLET_FLAG_NAMES too, or
        // getwalletinfo fails on a wallet that has it set.
        names.PushBack((flag & KNOWN_WALLET_FLAGS) != 0 ? WALLET_FLAG_NAMES.at(flag) : "unknown_flag_" + std::to_string(bit));
    }
    return names;
}

/** false when idle; each value reads 0 once the scan ended meanwhile. */
UniValue ScanningState(const CWallet& wallet)
{
    // The result is a plain boolean here and an object otherwise, which is why the "scanning"
    // field is declared with no_type_check.
    if (!wallet.m_scanning) return false;
    UniValue scanning{UniValue::VOBJ};
    const auto elapsed{std::chrono::steady_clock::now() - wallet.m_scanning_start.load()};
    // The scanning flag is read afresh for each value, so a scan ending between the two reads can
    // give a duration of 12 beside a progress of 0.0. The cast drops fractions: 12.9 seconds
    // elapsed reads as 12.
    scanning.AppendKeyValue("duration", wallet.m_scanning ? std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() : 0);
    scanning.AppendKeyValue("progress", wallet.m_scanning ? wallet.m_scanning_progress.load() : 0.0);
    return scanning;
}

} // namespace

RPCMethod getwalletinfo()
{
    return RPCMethod{
        "getwalletinfo",
        "Returns an object containing various wallet state info.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "walletname", "the wallet name"},
                      {RPCResult::Type::NUM, "walletversion", "(DEPRECATED) only related to unsupported legacy wallet, returns the latest version 169900 for backwards compatibility"},
                      {RPCResult::Type::STR, "format", "the database format (only sqlite)"},
                      {RPCResult::Type::NUM, "txcount", "the total number of transactions in the wallet"},
                      {RPCResult::Type::NUM, "keypoolsize", "how many new keys are pre-generated (only counts external keys)"},
                      {RPCResult::Type::NUM, "keypoolsize_hd_internal", /*optional=*/true, "how many new keys are pre-generated for internal use (used for change outputs, only appears if the wallet is using this feature, otherwise external keys are used)"},
                      {RPCResult::Type::TIMESTAMP, "unlocked_until", /*optional=*/true, "the " + UNIX_EPOCH_TIME + " until which the wallet is unlocked for transfers, or 0 if the wallet is locked (only present for passphrase-encrypted wallets)"},
                      {RPCResult::Type::BOOL, "private_keys_enabled", "false if privatekeys are disabled for this wallet (enforced watch-only wallet)"},
                      {RPCResult::Type::BOOL, "avoid_reuse", "whether this wallet tracks clean/dirty coins in terms of reuse"},
                      {RPCResult::Type::OBJ, "scanning", "current scanning details, or false if no scan is in progress",
                       {
                           {RPCResult::Type::NUM, "duration", "elapsed seconds since scan start"},
                           {RPCResult::Type::NUM, "progress", "scanning progress percentage [0.0, 1.0]"},
                       },
                       RPCResultOptions{.no_type_check = true}},
                      {RPCResult::Type::BOOL, "descriptors", "whether this wallet uses descriptors for output script management"},
                      {RPCResult::Type::BOOL, "external_signer", "whether this wallet is configured to use an external signer such as a hardware wallet"},
                      {RPCResult::Type::BOOL, "blank", "Whether this wallet intentionally does not contain any keys, scripts, or descriptors"},
                      {RPCResult::Type::TIMESTAMP, "birthtime", /*optional=*/true, "The start time for blocks scanning. It could be modified by (re)importing any descriptor with an earlier timestamp."},
                      {RPCResult::Type::ARR, "flags", "The flags currently set on the wallet", {{RPCResult::Type::STR, "flag", "The name of the flag"}}},
                      LAST_PROCESSED_BLOCK_RESULT,
                  }},
        RPCExamples{
            HelpCliCommand("getwalletinfo", "") +
            HelpCurlCommand("getwalletinfo", "")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet alive until the handler returns, even if it is
            // unloaded meanwhile; unloadwallet in turn cannot return before this reference is
            // gone.
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // This has to stay ahead of the lock: waiting with cs_wallet held would block for good
            // on any queued notification that needs the same lock.
            wallet->WaitForChainSync();
            std::lock_guard lock{wallet->cs_wallet};
            const uint64_t external{wallet->ReceiveKeyPoolSize()};
            // One copy of the flag word serves all the booleans below and the "flags" array, so
            // they cannot contradict each other within a reply.
            const uint64_t word{wallet->WalletFlags()};

            UniValue info{UniValue::VOBJ};
            info.AppendKeyValue("walletname", wallet->m_name);
            info.AppendKeyValue("walletversion", 169900);
            info.AppendKeyValue("format", wallet->Database().Format());
            info.AppendKeyValue("txcount", static_cast<uint64_t>(wallet->mapWallet.size()));
            info.AppendKeyValue("keypoolsize", external);
            // Internal keys are what remains of the total: 2000 in all with 1000 external gives
            // 1000. The subtraction is unsigned and would wrap if the total were the smaller, so
            // both counts are taken under the same hold of cs_wallet.
            info.AppendKeyValue("keypoolsize_hd_internal", uint64_t{wallet->TotalKeyPoolSize()} - external);
            // Leaving the field out marks a wallet without encryption, whereas a value of 0 means
            // encrypted and locked.
            if (wallet->HasMasterKeys()) info.AppendKeyValue("unlocked_until", wallet->m_relock_time);
            info.AppendKeyValue("private_keys_enabled", (word & WALLET_FLAG_DISABLE_PRIVATE_KEYS) == 0);
            info.AppendKeyValue("avoid_reuse", (word & WALLET_FLAG_AVOID_REUSE) != 0);
            info.AppendKeyValue("scanning", ScanningState(*wallet));
            info.AppendKeyValue("descriptors", (word & WALLET_FLAG_DESCRIPTORS) != 0);
            info.AppendKeyValue("external_signer", (word & WALLET_FLAG_EXTERNAL_SIGNER) != 0);
            info.AppendKeyValue("blank", (word & WALLET_FLAG_BLANK) != 0);
            // The largest int64_t stands for "no birth time" and is not reported. The atomic is
            // loaded once, so the value tested is the value returned.
            if (const int64_t birth{wallet->m_birth_time.load()}; birth != std::numeric_limits<int64_t>::max()) {
                info.AppendKeyValue("birthtime", birth);
            }
            info.AppendKeyValue("flags", FlagNames(word));
            // Added while cs_wallet is still held, so that the block belongs to the same state as
            // the counts above.
            AddLastProcessedBlock(info, *wallet);
            return info;
        },
    };
}

// The handler refuses an unknown name, then an immutable flag, then a value the flag already has,
// and writes only after all three checks pass. Asking for the current state is thus an error, not
// a silent success: setting avoid_reuse to true where it is already true throws.
RPCMethod setwalletflag()
{
    return RPCMethod{
        "setwalletflag",
        "Change the state of the given wallet flag for a wallet.\n",
        {
            {"flag", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The name of the flag to change. Current available flags: " + MutableFlagNames()},
            {"value", RPCArg::Type::BOOL, RPCArg::Default{true}, "The new state."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "flag_name", "The name of the flag that was modified"},
                      {RPCResult::Type::BOOL, "flag_state", "The new state of the flag"},
                      {RPCResult::Type::STR, "warnings", /*optional=*/true, "Any warnings associated with the change"},
                  }},
        RPCExamples{
            HelpCliCommand("setwalletflag", "avoid_reuse") +
            HelpCurlCommand("setwalletflag", "\"avoid_reuse\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const std::string name{request.params[0].GetStr()};
            // Read through the method definition so that the declared default applies: a call with
            // only the flag name means true.
            const bool value{self.ArgValue<bool>(1)};

            const auto known{WALLET_FLAGS_BY_NAME.find(name)};
            if (known == WALLET_FLAGS_BY_NAME.end()) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Unknown wallet flag: " + name);
            const uint64_t flag{known->second};
            if ((flag & MUTABLE_WALLET_FLAGS) == 0) throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, "Wallet flag is immutable: " + name);
            if (wallet->IsWalletFlagSet(flag) == value) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_PARAMETER, std::string{"Wallet flag is already set to "} + (value ? "true" : "false") + ": " + name);
            }

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("flag_name", name);
            result.AppendKeyValue("flag_state", value);
            if (value) {
                wallet->SetFlagAndSave(flag);
                // Only switching a flag on can bring a warning, and only if the flag has an entry
                // in the map; in every other case the field is absent.
                if (const auto warning{WALLET_FLAG_WARNINGS.find(flag)}; warning != WALLET_FLAG_WARNINGS.end()) {
                    result.AppendKeyValue("warnings", warning->second);
                }
            } else {
                wallet->UnsetFlagAndSave(flag);
            }
            return result;
        },
    };
}

} // namespace wallet
