// The registration functions of the node's RPC method groups. The main initialisation calls each
// once, before the RPC server starts; every group keeps its commands alive until the process ends.
#ifndef ZELTAR_RPC_REGISTER_H
#define ZELTAR_RPC_REGISTER_H

class CRPCTable;

/** The "blockchain" group, in its table's order; only before the server runs. */
void RegisterBlockchainRPCMethods(CRPCTable& table);
/** The fee-estimation group. */
void RegisterFeeEstimationCommands(CRPCTable& table);
/** The "ipfs" group: links, pads, the IPFS daemon and the commitment builders. */
void RegisterIPFSRPCCommands(CRPCTable& table);
/** The "iso20022" group: payment messages, their listings, the iso1 builder and the ISO registries. */
void RegisterISO20022RPCCommands(CRPCTable& table);
/** The message-signature group ("util"): verifymessage, signmessagewithprivkey. */
void AppendMessageSignatureCommands(CRPCTable& table);
/** The memory-pool group. */
void RegisterMempoolCommands(CRPCTable& table);
/** The miner registry's "mining" commands: registration, records, statistics and the authority's commands. */
void RegisterMinerRegistryRPCCommands(CRPCTable& table);
/** The mining group: templates, block submission and blocks generated on demand. */
void RegisterMiningCommands(CRPCTable& table);
/** The "network" group, every row in its table's order. */
void AppendNetworkCommands(CRPCTable& table);
/** The node group: getmemoryinfo, logging ("control"), getindexinfo ("util") and five hidden test commands. */
void AppendNodeCommands(CRPCTable& table);
/** The output-script group ("util"): validateaddress, createmultisig, deriveaddresses, getdescriptorinfo. */
void AppendOutputScriptCommands(CRPCTable& table);
/** The "rawtransactions" group, in its table's order; only before the server runs. */
void AppendRawTransactionCommands(CRPCTable& table);
/** The "signer" group: enumeratesigners, registered whether or not -signer is set. */
void AppendSignerCommands(CRPCTable& table);
/** The "zltsite" group: site resolution, listing and statistics over the site index, and the metrics text. */
void RegisterZltSiteRPCCommands(CRPCTable& table);
/** The "zlte" group: the node's encryption keys and the envelope commands. */
void RegisterZlteRPCCommands(CRPCTable& table);

#endif // ZELTAR_RPC_REGISTER_H
