// The chain options, the building of a network's parameters from them, and the process-wide
// selection. Start-up registers the options and selects once, on the start-up thread, before
// other threads run; afterwards every component reads GetChainParams without locks.
#ifndef ZELTAR_CHAINPARAMS_H
#define ZELTAR_CHAINPARAMS_H

#include <kernel/chainparams.h>
#include <util/chaintype.h>

#include <memory>

class ArgsManager;

/** Registers the options that choose the network and tune signet and regtest. */
void RegisterChainOptions(ArgsManager& args);

/** The network's parameters from the options args holds; option errors throw std::runtime_error. */
std::unique_ptr<const CChainParams> BuildChainParams(const ArgsManager& args, ChainType chain);

/**
 * Selects the base parameters (and the registry's network section), then builds and installs the
 * network's parameters from the process-wide registry. When building throws, the previous
 * parameters stay while the new base selection remains; the caller ends the program.
 */
void SelectChainParams(ChainType chain);

/** The selected parameters; stops the program when none is selected yet. */
const CChainParams& GetChainParams();

#endif // ZELTAR_CHAINPARAMS_H
