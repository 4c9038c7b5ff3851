// Keeping the text of secret arguments out of error messages. An argument marked secret (a
// passphrase, a private key, a descriptor that may hold one) is never echoed back: a message that
// quotes it, or a part of it, names the argument and its position instead, so that a console, a log
// or a screen shows the error without the secret. Stateless; used by RPCMethod::HandleRequest.
#ifndef ZELTAR_RPC_SECRET_ARGUMENTS_H
#define ZELTAR_RPC_SECRET_ARGUMENTS_H

#include <rpc/util.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/** A text given for a secret argument, and how an error names it instead. */
struct SecretArgumentText {
    std::string text;
    /** "argument <position>" with the path of the value, for example "argument 2 (options.solving_data.descriptors[0])". */
    std::string label;
};

/** Every text the parameters hold for arguments marked secret, at any depth, with its label; positions count from 1. */
std::vector<SecretArgumentText> FindSecretArgumentTexts(const std::vector<RPCArg>& args, const UniValue& params);

/**
 * The message with every echo of a secret text replaced by "<label, hidden>": a quoted span that is
 * the text, or a part of it long enough to be a key (the quotes go too), and the whole text anywhere
 * once it is long enough not to be an ordinary word. Empty when nothing had to be hidden. Time and
 * memory linear in the lengths: a message of so many quotes that each would cost a pass over the
 * secrets has its rest hidden whole, and one so long beside so many secrets that each would cost a
 * pass over it is hidden whole.
 */
std::optional<std::string> HideSecretArgumentTexts(std::string_view message, const std::vector<SecretArgumentText>& secrets);

/** A JSON-RPC error object ("code", "message") with its message hidden so; anything else unchanged. */
UniValue HideSecretArgumentTextsInError(const UniValue& error, const std::vector<SecretArgumentText>& secrets);

#endif // ZELTAR_RPC_SECRET_ARGUMENTS_H
