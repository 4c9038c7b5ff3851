// The role of a chain state, handed with block-connected and flush events to their listeners:
// whether its chain is fully validated and whether it is the background chain state that only
// validates old blocks up to a snapshot's base. A plain two-byte value; any thread.
#ifndef ZELTAR_KERNEL_CHAINSTATE_ROLE_H
#define ZELTAR_KERNEL_CHAINSTATE_ROLE_H

#include <ostream>
#include <string>

namespace kernel {

struct ChainstateRole {
    /** Every block was validated, or the snapshot it came from has been proven. */
    bool validated{true};
    /** It has a target block: it validates old blocks up to a snapshot's base. */
    bool historical{false};
};

/** "assumedvalid" when not validated; otherwise "background" when historical, else "normal". */
std::string ChainstateRoleText(const ChainstateRole& role);
std::ostream& operator<<(std::ostream& os, const ChainstateRole& role);

} // namespace kernel

#endif // ZELTAR_KERNEL_CHAINSTATE_ROLE_H
