// The output-script command group ("util"): address validation, multisig addresses, descriptor
// analysis and address derivation. Its commands read only their arguments and the active chain's
// address formats, so they keep no state and take no lock; any RPC worker thread may run them.
#ifndef ZELTAR_RPC_OUTPUT_SCRIPT_H
#define ZELTAR_RPC_OUTPUT_SCRIPT_H

#include <addresstype.h>

#include <univalue.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class CRPCCommand;
class Descriptor;
class SigningProvider;

/** The group's table in registration order: validateaddress, createmultisig, deriveaddresses, getdescriptorinfo. */
std::span<const CRPCCommand> OutputScriptRPCCommands();

/**
 * The validateaddress answer from what the address decoder gave. A decoder whose validity and
 * error text disagree fails an internal check instead of answering.
 */
UniValue ValidateAddressResult(const CTxDestination& dest, const std::string& error_msg, const std::vector<int>& error_locations);

/**
 * The addresses of one descriptor at positions begin..end (inclusive, below 2^31), each position
 * expanded afresh from key_provider. Fails as a whole, with the JSON-RPC error of the first
 * position that has no address; a bare-key script is skipped when its expansion gave others.
 */
UniValue DeriveDescriptorAddresses(const Descriptor& descriptor, int64_t begin, int64_t end, const SigningProvider& key_provider);

#endif // ZELTAR_RPC_OUTPUT_SCRIPT_H
