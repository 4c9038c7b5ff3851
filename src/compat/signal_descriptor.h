// Shutdown signals as a descriptor an event loop can watch, so that a program takes them on its
// own thread before any signal-handling thread exists: signalfd on Linux, none elsewhere. The
// signals must be blocked in every thread; each one is then taken once, by whoever reads it
// first (this descriptor or a sigwait elsewhere). Any thread; the caller owns the descriptor.
#ifndef ZELTAR_COMPAT_SIGNAL_DESCRIPTOR_H
#define ZELTAR_COMPAT_SIGNAL_DESCRIPTOR_H

#include <csignal>

/** Non-blocking and close-on-exec; -1 where the platform has none or it cannot be made. */
int OpenSignalDescriptor(const sigset_t& signals);
/** Takes every signal pending on it; true when it took one. */
bool TakePendingSignals(int descriptor);
/** Closes it; -1 is ignored. */
void CloseSignalDescriptor(int descriptor);

#endif // ZELTAR_COMPAT_SIGNAL_DESCRIPTOR_H
