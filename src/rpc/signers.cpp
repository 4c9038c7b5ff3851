/*
 * Answers enumeratesigners by running the configured command through ExternalSigner::Enumerate and
 * copying each reported signer's fingerprint and name into a JSON array. The handler reads its
 * settings from the global arguments on each call and collects into local variables, so one call
 * leaves nothing for the next. The command table is a static array, and AppendSignerCommands hands
 * its entries to the RPC table by address.
 */
#include <rpc/signers.h>

#include <common/args.h>
#include <external_signer.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>

#include <exception>
#include <string>
#include <vector>

namespace {

RPCMethod enumeratesigners()
{
    return RPCMethod{
        "enumeratesigners",
        "Returns a list of external signers from -signer.",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "signers", "",
                       {
                           {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR_HEX, "fingerprint", "Master key fingerprint"},
                                {RPCResult::Type::STR, "name", "Device name"},
                            }},
                       }},
                  }},
        RPCExamples{HelpCliCommand("enumeratesigners", "") + HelpCurlCommand("enumeratesigners", "")},
        [](const RPCMethod&, const JSONRPCRequest&) -> UniValue {
            const std::string command{globalArgs.GetOptionStringOr("-signer", "")};
            // An option that is not set and one set to an empty string end here alike. The caller
            // gets an error and not an empty list, which would read as a program that ran and
            // found no device.
            if (command.empty()) throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, "Error: restart zeltard with -signer=<cmd>");
            // Kept in the records for the later signer commands; enumeration itself does not pass it on.
            const std::string chain{globalArgs.GetSelectedChainName()};

            UniValue signers_res{UniValue::VARR};
            // The answer is built inside the try as well, so a failure at any point of it becomes
            // one RPC_MISC_ERROR carrying the exception's own text.
            try {
                std::vector<ExternalSigner> signers;
                ExternalSigner::Enumerate(command, signers, chain);
                for (const ExternalSigner& signer : signers) {
                    UniValue entry{UniValue::VOBJ};
                    entry.AppendKeyValue("fingerprint", signer.m_fingerprint);
                    entry.AppendKeyValue("name", signer.m_name);
                    signers_res.PushBack(std::move(entry));
                }
            } catch (const std::exception& e) {
                // The devices listed before a fault are dropped with it: no partial answer.
                throw MakeJSONRPCErrorObject(RPC_MISC_ERROR, e.what());
            }

            UniValue result{UniValue::VOBJ};
            result.AppendKeyValue("signers", std::move(signers_res));
            return result;
        },
    };
}

} // namespace

std::span<const CRPCCommand> SignerRPCCommands()
{
    // Static because the returned span and the addresses given to appendCommand refer to this
    // array after the function has returned.
    static const CRPCCommand commands[]{
        {"signer", &enumeratesigners},
    };
    return commands;
}

void AppendSignerCommands(CRPCTable& table)
{
    for (const CRPCCommand& command : SignerRPCCommands()) table.appendCommand(command.name, &command);
}
