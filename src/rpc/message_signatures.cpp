#include <rpc/message_signatures.h>

#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>

#include <string>
#include <string_view>

namespace {

/** The example address in double quotes, as the examples write every text argument. */
std::string QuotedExampleAddress() { return "\"" + std::string{RPC_EXAMPLE_ADDRESSES[0]} + "\""; }

RPCMethod verifymessage()
{
    const std::string example_address{QuotedExampleAddress()};
    return RPCMethod{
        "verifymessage",
        "Verify a signed message.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The zeltar address to use for the signature."},
            {"signature", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The signature provided by the signer in base 64 encoding (see signmessage)."},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The message that was signed."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "If the signature is verified or not."},
        RPCExamples{
            "\nUnlock the wallet for 30 seconds\n" +
            HelpCliCommand("walletpassphrase", "\"mypassphrase\" 30") +
            "\nCreate the signature\n" +
            HelpCliCommand("signmessage", example_address + " \"my message\"") +
            "\nVerify the signature\n" +
            HelpCliCommand("verifymessage", example_address + " \"signature\" \"my message\"") +
            "\nAs a JSON-RPC call\n" +
            HelpCurlCommand("verifymessage", example_address + ", \"signature\", \"my message\"")},
        [](const RPCMethod& self, const JSONRPCRequest&) -> UniValue {
            const std::string message{self.ArgValue<std::string_view>(self.GetParamIndex("message"))};
            const std::string signature{self.ArgValue<std::string_view>(self.GetParamIndex("signature"))};
            const std::string address{self.ArgValue<std::string_view>(self.GetParamIndex("address"))};
            return SignedMessageCheckToJSON(VerifySignedMessage(address, signature, message));
        },
    };
}

RPCMethod signmessagewithprivkey()
{
    return RPCMethod{
        "signmessagewithprivkey",
        "Sign a message with the private key of an address\n",
        {
            {"privkey", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The private key to sign the message with.", RPCArgOptions{.secret = true}},
            {"message", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The message to create a signature of."},
        },
        RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"},
        RPCExamples{
            "\nCreate the signature\n" +
            HelpCliCommand("signmessagewithprivkey", "\"privkey\" \"my message\"") +
            "\nVerify the signature\n" +
            HelpCliCommand("verifymessage", QuotedExampleAddress() + " \"signature\" \"my message\"") +
            "\nAs a JSON-RPC call\n" +
            HelpCurlCommand("signmessagewithprivkey", "\"privkey\", \"my message\"")},
        [](const RPCMethod&, const JSONRPCRequest& request) -> UniValue {
            // Read in place: a copy of the key text would be one more unwiped secret on the heap.
            const std::string& private_key_text{request.params[0].GetStr()};
            const std::string& message{request.params[1].GetStr()};
            const CKey key{DecodeSecret(private_key_text)};
            if (!key.IsValid()) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
            return SignMessageForRPC(key, message);
        },
    };
}

} // namespace

UniValue SignedMessageCheckToJSON(SignedMessageCheck outcome)
{
    switch (outcome) {
    case SignedMessageCheck::InvalidAddress:
        throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
    case SignedMessageCheck::AddressHasNoKey:
        throw MakeJSONRPCErrorObject(RPC_TYPE_ERROR, "Address does not refer to key");
    case SignedMessageCheck::MalformedSignature:
        throw MakeJSONRPCErrorObject(RPC_TYPE_ERROR, "Malformed base64 encoding");
    case SignedMessageCheck::PubKeyNotRecoverable:
    case SignedMessageCheck::NotSigned:
        return false;
    case SignedMessageCheck::Ok:
        return true;
    }
    // An outcome this build does not know is no proof of a signature.
    return false;
}

UniValue SignMessageForRPC(const CKey& key, const std::string& message)
{
    std::string signature;
    if (!SignMessageWithKey(key, message, signature)) throw MakeJSONRPCErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Sign failed");
    return signature;
}

std::span<const CRPCCommand> MessageSignatureRPCCommands()
{
    static const CRPCCommand commands[]{
        {"util", &verifymessage},
        {"util", &signmessagewithprivkey},
    };
    return commands;
}

void AppendMessageSignatureCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : MessageSignatureRPCCommands()) table.appendCommand(command.name, &command);
}
