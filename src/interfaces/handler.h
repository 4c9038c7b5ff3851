// The owning handle that the node and wallet interfaces return for every registration (a
// signal connection or a registered callback): the registration ends at disconnect or at the
// handle's destruction, whichever comes first. Owned and used by one thread at a time; a signal
// may still be emitted on others while its handler disconnects.
#ifndef ZELTAR_INTERFACES_HANDLER_H
#define ZELTAR_INTERFACES_HANDLER_H

#include <kyxsignals.h>

#include <functional>
#include <memory>

namespace interfaces {

class Handler
{
public:
    virtual ~Handler() = default;
    /** Ends the registration; calling it again does nothing more. */
    virtual void disconnect() = 0;
};

/** Takes over the connection; the slot is disconnected with the handler. */
std::unique_ptr<Handler> MakeConnectionHandler(kyxsignals::connection&& connection);
/** Runs the cleanup once, at disconnect or destruction; an empty one does nothing. */
std::unique_ptr<Handler> MakeCleanupHandler(std::function<void()> cleanup);

} // namespace interfaces

#endif // ZELTAR_INTERFACES_HANDLER_H
