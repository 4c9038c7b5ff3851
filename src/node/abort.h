// The node's orderly stop after an unrecoverable internal failure (a storage error while flushing, a
// fatal index error): warn, tell the user, mark the exit status and ask for shutdown. Any thread.
#ifndef ZELTAR_NODE_ABORT_H
#define ZELTAR_NODE_ABORT_H

#include <util/translation.h>

#include <atomic>
#include <functional>

namespace node {

class Warnings;

/** Each step is tried in order; a refused shutdown request is only logged. */
void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status, const bilingual_str& message,
               Warnings* warnings);

} // namespace node

#endif // ZELTAR_NODE_ABORT_H
