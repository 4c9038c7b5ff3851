// signmessage: the Base64 compact signature of a message by the key of a single-key address.
#include <wallet/rpc/signmessage.h>

#include <addresstype.h>
#include <common/signmessage.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wallet {
namespace {

/** The key hash behind a P2PKH or P2WPKH destination; nothing for any other kind. */
std::optional<PKHash> KeyHashOf(const CTxDestination& dest)
{
    if (const auto* pkhash{std::get_if<PKHash>(&dest)}) return *pkhash;
    // Both address kinds carry the same 20-byte hash of the public key, so the witness hash is
    // only converted to the other type, not computed again. Script-hash and taproot addresses
    // match neither test and yield nothing.
    if (const auto* witness{std::get_if<WitnessV0KeyHash>(&dest)}) return PKHash{ToKeyID(*witness)};
    return std::nullopt;
}

} // namespace

RPCMethod signmessage()
{
    // The quotes are part of the string, so that it fits as one argument into the command-line and
    // the JSON examples alike.
    const std::string example_address{"\"1D1ZrZNe3JUo7ZycKEYQQiQAWd9y54F4XX\""};
    return RPCMethod{
        "signmessage",
        "Sign a message with the private key of an address" + PassphraseRequiredHelpNote,
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The zeltar address to use for the private key."},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The message to create a signature of."},
        },
        RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"},
        RPCExamples{
            "\nUnlock the wallet for 30 seconds\n" +
            HelpCliCommand("walletpassphrase", "\"mypassphrase\" 30") +
            "\nCreate the signature\n" +
            HelpCliCommand("signmessage", example_address + " \"my message\"") +
            "\nVerify the signature\n" +
            HelpCliCommand("verifymessage", example_address + " \"signature\" \"my message\"") +
            "\nAs a JSON-RPC call\n" +
            HelpCurlCommand("signmessage", example_address + ", \"my message\"")},
        [](const RPCMethod& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            // Held from the unlock check through the signing. RelockTask needs this mutex to lock
            // the wallet, so a relock falling due in between has to look again later.
            std::lock_guard lock{wallet->cs_wallet};
            // Comes before the arguments are examined: a locked wallet is reported as such even
            // when the address is bad as well.
            EnsureWalletIsUnlockedForRPC(*wallet);

            const std::string address{self.ArgValue<std::string_view>(0)};
            const std::string message{self.ArgValue<std::string_view>(1)};
            const CTxDestination dest{DecodeDestination(address)};
            if (!IsValidDestination(dest)) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            const std::optional<PKHash> key_hash{KeyHashOf(dest)};
            // Keeps an address that decodes but has no single key behind it, such as a
            // pay-to-script-hash one, apart from one that does not decode; each has its own error
            // code.
            if (!key_hash) throw MakeJSONRPCErrorObject(RPC_TYPE_ERROR, "Address does not refer to key");

            std::string signature;
            const MessageSigningResult outcome{wallet->SignMessageByKeyHash(message, *key_hash, signature)};
            // A failed signature shares its code with an undecodable address, while the remaining
            // failures go out as general wallet errors. SigningResultText words both.
            if (outcome == MessageSigningResult::SigningFailed) {
                throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, SigningResultText(outcome));
            }
            if (outcome != MessageSigningResult::Ok) throw MakeJSONRPCErrorObject(RPC_WALLET_ERROR, SigningResultText(outcome));
            return signature;
        },
    };
}

} // namespace wallet
