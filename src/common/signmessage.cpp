/*
 * Signs and checks texts without a public key being passed along: checking recovers the key from
 * the signature and the message hash, then compares that key's ID with the one in the address.
 * Both directions hash through SignedMessageHash, so a change there invalidates the signatures
 * made before it.
 */
#include <common/signmessage.h>

#include <addresstype.h>
#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <optional>
#include <variant>
#include <vector>

uint256 SignedMessageHash(const std::string& message)
{
    HashWriter hasher;
    hasher << std::string{SIGNED_MESSAGE_PREFIX} << message;
    return hasher.GetHash();
}

bool SignMessageWithKey(const CKey& privkey, const std::string& message, std::string& signature)
{
    std::vector<unsigned char> compact;
    if (!privkey.SignCompact(SignedMessageHash(message), compact)) return false;
    signature = Base64Encode(compact);
    return true;
}

SignedMessageCheck VerifySignedMessage(const std::string& address, const std::string& signature, const std::string& message)
{
    const CTxDestination destination = DecodeDestination(address);
    if (!IsValidDestination(destination)) return SignedMessageCheck::InvalidAddress;

    CKeyID key_id;
    // Both address kinds hold the hash of one public key, so they reduce to a CKeyID and one
    // comparison serves both.
    if (const auto* key_hash = std::get_if<PKHash>(&destination)) {
        key_id = ToKeyID(*key_hash);
    } else if (const auto* witness_key_hash = std::get_if<WitnessV0KeyHash>(&destination)) {
        key_id = ToKeyID(*witness_key_hash);
    } else {
        return SignedMessageCheck::AddressHasNoKey;
    }

    const std::optional<std::vector<unsigned char>> compact = Base64Decode(signature);
    if (!compact) return SignedMessageCheck::MalformedSignature;

    // Any header byte is safe here: recovery reads it modulo 8 and hands the curve library only ids 0 to 3.
    CPubKey pubkey;
    // Recovery alone proves nothing about the address: a signature over another text can still
    // yield some key, so the comparison that follows decides.
    if (!pubkey.RecoverCompact(SignedMessageHash(message), *compact)) return SignedMessageCheck::PubKeyNotRecoverable;
    return pubkey.GetID() == key_id ? SignedMessageCheck::Ok : SignedMessageCheck::NotSigned;
}

std::string SigningResultText(MessageSigningResult result)
{
    switch (result) {
    case MessageSigningResult::Ok: return "No error";
    case MessageSigningResult::PrivateKeyUnavailable: return "Private key not available";
    case MessageSigningResult::SigningFailed: return "Sign failed";
    }
    // Reached only by a value outside the enumeration.
    Assert(false);
    return {};
}
