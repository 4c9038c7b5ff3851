// The node's list of active warnings: a message per identifier (a chain-state or a node warning
// code), raised and cleared by the components that detect the condition. Internally locked; any
// thread may raise, clear or list. A change is announced through NotifyAlertsChanged after the
// lock is released, so handlers may list the warnings.
#ifndef ZELTAR_NODE_WARNINGS_H
#define ZELTAR_NODE_WARNINGS_H

#include <kernel/notifications_interface.h>
#include <util/translation.h>

#include <map>
#include <mutex>
#include <univalue.h>

#include <variant>
#include <vector>

namespace node {

/** Warnings the node itself raises. */
enum class WarningCode : int32_t {
    CLOCK_SKEW = 0,
    /** Raised by AbortNode; never cleared. */
    FATAL_ERROR = 2,
};

/** Chain-state warnings order before node warnings, then by code. */
using warning_type = std::variant<kernel::WarningCode, node::WarningCode>;

class Warnings
{
public:
    /** Adds the warning and returns true; an active identifier keeps its message (false). */
    bool Raise(warning_type id, bilingual_str message);
    /** Removes the warning; false when it was not active. */
    bool Clear(warning_type id);
    /** The active messages in identifier order. */
    std::vector<bilingual_str> ListMessages() const;

private:
    mutable std::mutex m_mutex;
    std::map<warning_type, bilingual_str> m_warnings;
};

/**
 * The warnings for node-state RPC results: with deprecated, the untranslated text of the last one
 * (empty when none); otherwise an array of every untranslated text.
 */
UniValue FormatWarningsForRPC(const Warnings& warnings, bool use_deprecated);

} // namespace node

#endif // ZELTAR_NODE_WARNINGS_H
