/*
 * Reduces a role's two flags to one word; an unvalidated role reads "assumedvalid" even when
 * historical is set.
 */
#include <kernel/chainstate_role.h>

namespace kernel {

std::string ChainstateRoleText(const ChainstateRole& role)
{
    if (!role.validated) return "assumedvalid";
    return role.historical ? "background" : "normal";
}

std::ostream& operator<<(std::ostream& os, const ChainstateRole& role)
{
    return os << ChainstateRoleText(role);
}

} // namespace kernel
