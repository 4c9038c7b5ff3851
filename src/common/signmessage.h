// Message signing: a key holder signs a text into a Base64 compact signature, and anyone checks it
// against a key-hash or witness key-hash address. Used by the message RPCs, the wallet and the miner
// registry. Pure functions of their arguments and the selected chain's address prefixes; any thread.
#ifndef ZELTAR_COMMON_SIGNMESSAGE_H
#define ZELTAR_COMMON_SIGNMESSAGE_H

#include <uint256.h>

#include <string>
#include <string_view>

class CKey;

/** Hashed before every message, so a signed message can never pass for a signed transaction. */
inline constexpr std::string_view SIGNED_MESSAGE_PREFIX{"Zeltar Signed Message:\n"};

/** The outcome of signing with a key held elsewhere (the wallet's key managers return it). */
enum class MessageSigningResult {
    Ok = 0,
    PrivateKeyUnavailable = 1,
    SigningFailed = 2,
};

/** The outcome of VerifySignedMessage; the first failing step decides. */
enum class SignedMessageCheck {
    InvalidAddress = 0,       //!< not an address of the selected network
    AddressHasNoKey = 1,      //!< neither a key-hash nor a witness key-hash address
    MalformedSignature = 2,   //!< not valid Base64
    PubKeyNotRecoverable = 3, //!< no key can be recovered from the signature and the hash
    NotSigned = 4,            //!< the recovered key is not the address's key
    Ok = 5,
};

/** Double SHA-256 of the prefix and the message, each with its CompactSize length; no normalisation. */
uint256 SignedMessageHash(const std::string& message);

/** Replaces signature with the Base64 compact signature and returns true; false (signature untouched) for an invalid key. */
bool SignMessageWithKey(const CKey& privkey, const std::string& message, std::string& signature);

SignedMessageCheck VerifySignedMessage(const std::string& address, const std::string& signature, const std::string& message);

/** "No error", "Private key not available" or "Sign failed"; any other value stops the program. */
std::string SigningResultText(MessageSigningResult result);

#endif // ZELTAR_COMMON_SIGNMESSAGE_H
