/*
 * Opens, drains and closes a signalfd; on other platforms opening gives -1, which the other two
 * calls accept.
 */
#include <compat/signal_descriptor.h>

#include <cerrno>

#include <unistd.h>

#ifdef __linux__
#include <sys/signalfd.h>
#endif

int OpenSignalDescriptor(const sigset_t& signals)
{
#ifdef __linux__
    return signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
#else
    (void)signals;
    return -1;
#endif
}

bool TakePendingSignals(int descriptor)
{
#ifdef __linux__
    if (descriptor < 0) return false;
    bool taken{false};
    signalfd_siginfo info{};
    for (;;) {
        // Each full record is one signal. The loop ends when a read finds nothing pending, which
        // relies on SFD_NONBLOCK: a blocking descriptor would hang here once drained.
        const ssize_t got{read(descriptor, &info, sizeof(info))};
        if (got == static_cast<ssize_t>(sizeof(info))) {
            taken = true;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return taken;
        }
    }
#else
    (void)descriptor;
    return false;
#endif
}

void CloseSignalDescriptor(int descriptor)
{
    if (descriptor >= 0) close(descriptor);
}
