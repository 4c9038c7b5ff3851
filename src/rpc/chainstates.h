// The blockchain group's methods over the machinery behind the chain: the chain states (one, or two
// while a snapshot's background validation runs) and the deployment states at a block (also served
// by the REST deployment endpoint). The two shared result descriptions are built once at load and
// only read afterwards. The JSON builders need cs_main held by their caller.
#ifndef ZELTAR_RPC_CHAINSTATES_H
#define ZELTAR_RPC_CHAINSTATES_H

#include <consensus/params.h>
#include <rpc/util.h>
#include <univalue.h>

#include <vector>

class CBlockIndex;
class Chainstate;
class ChainstateManager;

/** The members of one chain state's object in getchainstates. */
extern const std::vector<RPCResult> CHAINSTATE_INFO_RESULTS;
/** The members of one deployment's entry in getdeploymentinfo. */
extern const std::vector<RPCResult> DEPLOYMENT_INFO_RESULTS;

/** The chain state's tip, progress, cache sizes and validation state; {} for an empty chain. Caller holds cs_main. */
UniValue ChainstateToJSON(const ChainstateManager& chainman, const Chainstate& chainstate);

/** Adds the buried deployment's entry at `blockindex` under its name; nothing when it is never enabled. Caller holds cs_main. */
void PushBuriedDeployment(const CBlockIndex& blockindex, UniValue& deployments, const ChainstateManager& chainman,
                          Consensus::BuriedDeployment dep);

/** Adds the version-bits deployment's entry at `blockindex` under its table name; nothing when it can never start. Caller holds cs_main. */
void PushSignalledDeployment(const CBlockIndex& blockindex, UniValue& deployments, ChainstateManager& chainman,
                             Consensus::DeploymentPos pos);

RPCMethod getchainstates();
RPCMethod getdeploymentinfo();

#endif // ZELTAR_RPC_CHAINSTATES_H
