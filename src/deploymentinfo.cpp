/*
 * Translates buried deployments to text with a switch and back with exact comparisons. The two
 * lists do not mirror each other: KEP65 prints as "kep65" but is found only as "cltv".
 */
#include <deploymentinfo.h>

#include <util/check.h>

std::string DeploymentName(Consensus::BuriedDeployment dep)
{
    // Checked before the switch, so an integer cast to the enum does not end at the empty string
    // below.
    Assert(ValidDeployment(dep));
    switch (dep) {
    case Consensus::DEPLOYMENT_KEP34: return "kep34";
    case Consensus::DEPLOYMENT_KEP65: return "kep65";
    case Consensus::DEPLOYMENT_KEP66: return "kep66";
    case Consensus::DEPLOYMENT_CSV: return "csv";
    case Consensus::DEPLOYMENT_SEGWIT: return "segwit";
    case Consensus::DEPLOYMENT_TAPROOT: return "taproot";
    }
    return "";
}

std::optional<Consensus::BuriedDeployment> GetBuriedDeployment(std::string_view name)
{
    if (name == "segwit") return Consensus::DEPLOYMENT_SEGWIT;
    if (name == "kep34") return Consensus::DEPLOYMENT_KEP34;
    if (name == "dersig") return Consensus::DEPLOYMENT_KEP66;
    if (name == "cltv") return Consensus::DEPLOYMENT_KEP65;
    if (name == "csv") return Consensus::DEPLOYMENT_CSV;
    if (name == "taproot") return Consensus::DEPLOYMENT_TAPROOT;
    return std::nullopt;
}
