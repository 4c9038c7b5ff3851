// Names of the buried deployments, for option parsing, RPC answers and log lines. Pure functions
// over a constant table; any thread.
#ifndef ZELTAR_DEPLOYMENTINFO_H
#define ZELTAR_DEPLOYMENTINFO_H

#include <consensus/params.h>

#include <optional>
#include <string>
#include <string_view>

/** "kep34", "kep65", "kep66", "csv", "segwit" or "taproot"; any other value stops the program. */
std::string DeploymentName(Consensus::BuriedDeployment dep);

/** Case-sensitive; "cltv" and "dersig" name kep65 and kep66, whose own names are not accepted. */
std::optional<Consensus::BuriedDeployment> GetBuriedDeployment(std::string_view name);

#endif // ZELTAR_DEPLOYMENTINFO_H
