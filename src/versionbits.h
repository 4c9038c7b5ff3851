// Version-bits deployments by position: the name each position goes by in options and RPC
// answers, and whether block templates may present its rule as optional. Constant; any thread.
#ifndef ZELTAR_VERSIONBITS_H
#define ZELTAR_VERSIONBITS_H

#include <consensus/params.h>

#include <array>
#include <string_view>

struct VBDeploymentInfo {
    std::string_view name;
    /** Template clients may ignore the rule. */
    bool gbt_optional_rule;
};

inline constexpr std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> DeploymentTable{{
    {"testdummy", true},
}};

#endif // ZELTAR_VERSIONBITS_H
