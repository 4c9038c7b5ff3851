// Address, private-key and extended-key text of the selected chain: Base58Check and bech32/bech32m,
// with the exact error texts and mistyped-character positions the RPC answers and the GUI show.
// Reads only the chain parameters (fixed after start-up) and the arguments; any thread.
#ifndef ZELTAR_KEY_IO_H
#define ZELTAR_KEY_IO_H

#include <addresstype.h>
#include <key.h>
#include <pubkey.h>

#include <string>
#include <vector>

class CChainParams;

/** "" for destinations without a text form. */
std::string EncodeDestination(const CTxDestination& dest);
/** The same for the given network. */
std::string EncodeDestination(const CTxDestination& dest, const CChainParams& params);

/** Never throws: on failure a default CNoDestination and the reason; positions (may be null) only for mistyped bech32. */
CTxDestination DecodeDestination(const std::string& str, const CChainParams& params, std::string& error_msg, std::vector<int>* error_locations);
CTxDestination DecodeDestination(const std::string& str, std::string& error_msg, std::vector<int>* error_locations = nullptr);
CTxDestination DecodeDestination(const std::string& str);

bool IsValidDestinationString(const std::string& str, const CChainParams& params);
bool IsValidDestinationString(const std::string& str);

/** The key must be valid. */
std::string EncodeSecret(const CKey& key);
/** An invalid key when the text is not accepted. */
CKey DecodeSecret(const std::string& str);

std::string EncodeExtPubKey(const CExtPubKey& key);
/** The public key is invalid when the text is not accepted. */
CExtPubKey DecodeExtPubKey(const std::string& str);

std::string EncodeExtKey(const CExtKey& key);
/** The private key is invalid when the text is not accepted. */
CExtKey DecodeExtKey(const std::string& str);

#endif // ZELTAR_KEY_IO_H
