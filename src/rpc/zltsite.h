// The "zltsite" RPC group: which IPFS site an address anchored last (resolvezltsite), the whole site
// index newest first (listzltsites), its counts by variant (getzltsitestats) and the metrics text
// (getmetrics). Handlers run on the RPC worker threads without a lock of their own: the index serves
// concurrent reads, the metrics are atomics, the OCSF sink serialises its writes, the chain is read
// under cs_main.
#ifndef ZELTAR_RPC_ZLTSITE_H
#define ZELTAR_RPC_ZLTSITE_H

#include <univalue.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

class CRPCCommand;
class RPCMethod;
struct CZltSiteRecord;

/** The version clients compare answers against; an ISO date. */
inline constexpr const char* SITE_API_VERSION{"2025-05-17"};

/** {"api_version", "data", "warnings"}: the answer of every site-index method. */
UniValue MakeSiteEnvelope(UniValue data, const std::vector<std::string>& warnings);

/**
 * One index entry as clients see it: the owner always as its P2WPKH address, then the CID text
 * (variant 1), the private CID (variant 4) or the encrypted CID and pad id (any other variant).
 */
UniValue SiteRecordToJSON(const CZltSiteRecord& record, int32_t confirmations);

/** The CID text of the bytes, or their lower-case hex when they are no CID. */
std::string SiteCidText(std::span<const unsigned char> cid);

/** The metrics text as one JSON string, after counting the open index into its gauge. */
RPCMethod getmetrics();

/** The group's commands in registration order; built once, alive until the process ends. */
std::span<const CRPCCommand> ZltSiteRPCCommands();

#endif // ZELTAR_RPC_ZLTSITE_H
