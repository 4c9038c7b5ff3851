// The signer command group ("signer"): enumeratesigners lists the devices that the program named
// by -signer reports. Each call starts the program afresh and blocks its RPC worker until the
// program ends (or the runner's timeout kills it); nothing is kept between calls.
#ifndef ZELTAR_RPC_SIGNERS_H
#define ZELTAR_RPC_SIGNERS_H

#include <span>

class CRPCCommand;

/** The group's one-command table: enumeratesigners. */
std::span<const CRPCCommand> SignerRPCCommands();

#endif // ZELTAR_RPC_SIGNERS_H
