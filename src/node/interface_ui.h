// The channel through which the node core reports to whatever user interface runs it, and the
// start-up reporting functions every start-up step uses to stop with an error or to warn.
// One process-wide instance, g_node_ui_interface; any thread may raise or connect, and handlers
// run on the raising thread.
#ifndef ZELTAR_NODE_INTERFACE_UI_H
#define ZELTAR_NODE_INTERFACE_UI_H

#include <kyxsignals.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CNodeUIInterface
{
public:
    /** Bits of the style of a message box. */
    enum MessageBoxFlags : uint32_t {
        STYLE_ICON_WARNING = 0x00000001U,
        STYLE_ICON_ERROR = 0x00000002U,
        STYLE_BUTTON_OK = 0x00000400U,
        STYLE_BUTTON_ABORT = 0x00040000U,
        /** Shown as a blocking dialog; the emitter waits for the answer. */
        STYLE_MODAL = 0x10000000U,
        /** The text never goes to the debug log. */
        STYLE_SECURE = 0x40000000U,

        STYLE_INFORMATION = 0x00000000U,
        STYLE_WARNING = STYLE_ICON_WARNING | STYLE_BUTTON_OK | STYLE_MODAL,
        STYLE_ERROR = STYLE_ICON_ERROR | STYLE_BUTTON_OK | STYLE_MODAL,
    };

    using ThreadSafeMessageBoxFn = bool(const bilingual_str& message, unsigned int style);

    /** Shows a message; the last called handler's answer, false when none is connected. */
    bool ThreadSafeMessageBox(const bilingual_str& message, unsigned int style);
    kyxsignals::connection ConnectThreadSafeMessageBox(const std::function<ThreadSafeMessageBoxFn>& fn);
};

extern CNodeUIInterface g_node_ui_interface;

/** Shows the message as a start-up error; always false, so a failing step can return it. */
bool ReportInitError(const bilingual_str& message);
/** As above, with each detail appended on a line of its own after ":". */
bool ReportInitError(const bilingual_str& message, const std::vector<std::string>& details);
/** Shows the message as a start-up warning; start-up goes on. */
void ReportInitWarning(const bilingual_str& message);

#endif // ZELTAR_NODE_INTERFACE_UI_H
