// Base parameters of each network (default JSON-RPC port, data subfolder) and the process-wide
// selection of them. The selection is made on the start-up thread before other threads run and
// only read afterwards, without locks.
#ifndef ZELTAR_CHAINPARAMSBASE_H
#define ZELTAR_CHAINPARAMSBASE_H

#include <util/chaintype.h>

#include <cstdint>
#include <memory>
#include <string>

struct BaseChainParams {
    const uint16_t rpcPort;
    /** Subfolder of the data directory with this network's files; empty on main. */
    const std::string dataDir;
};

std::unique_ptr<const BaseChainParams> CreateBaseChainParams(ChainType chain);

/** Installs the network's base parameters and selects its section of the process-wide option registry. */
void SelectBaseChainParams(ChainType chain);

/** The selected base parameters; stops the program when none is selected yet. */
const BaseChainParams& GetBaseChainParams();

#endif // ZELTAR_CHAINPARAMSBASE_H
