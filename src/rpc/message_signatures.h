// The message-signature command group ("util"): verifymessage checks a signed text against an
// address, signmessagewithprivkey signs one with a key given as text. Neither reads the chain, the
// pool or a wallet; the handlers keep no state and take no lock, so any RPC worker may run them.
#ifndef ZELTAR_RPC_MESSAGE_SIGNATURES_H
#define ZELTAR_RPC_MESSAGE_SIGNATURES_H

#include <common/signmessage.h>

#include <univalue.h>

#include <span>
#include <string>

class CKey;
class CRPCCommand;

/** The group's table in registration order: verifymessage, signmessagewithprivkey. */
std::span<const CRPCCommand> MessageSignatureRPCCommands();

/**
 * verifymessage's answer for an outcome: true or false, or the thrown JSON-RPC error of an address
 * that is invalid or names no key and of a signature that is not Base64. A key that cannot be
 * recovered, another signer and any value outside the enumeration all answer false.
 */
UniValue SignedMessageCheckToJSON(SignedMessageCheck outcome);

/** The Base64 signature of message by key; throws -5 "Sign failed" when the key cannot sign. */
UniValue SignMessageForRPC(const CKey& key, const std::string& message);

#endif // ZELTAR_RPC_MESSAGE_SIGNATURES_H
