// The channel through which the node core reports to whatever user interface runs it, and the
// start-up reporting functions every start-up step uses to stop with an error or to warn.
// One process-wide instance, g_node_ui_interface; any thread may raise or connect, and handlers
// run on the raising thread.
#ifndef ZELTAR_NODE_INTERFACE_UI_H
#define ZELTAR_NODE_INTERFACE_UI_H

#include <kernel/notifications_interface.h>
#include <kyxsignals.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CBlockIndex;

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
    /** An interface that cannot ask shows noninteractive_message instead. */
    using ThreadSafeQuestionFn = bool(const bilingual_str& message, const std::string& noninteractive_message, unsigned int style);
    using InitMessageFn = void(const std::string& message);
    using InitWalletFn = void();
    using NotifyConnectionCountChangedFn = void(int count);
    using NotifyNetworkActiveChangedFn = void(bool active);
    using NotifyAlertsChangedFn = void();
    /** resume_possible: stopping now lets the operation continue after a restart. */
    using ShowProgressFn = void(const std::string& title, int percent, bool resume_possible);
    using NotifyBlockTipFn = void(SynchronizationState state, const CBlockIndex& tip, double verification_progress);
    using NotifyHeaderTipFn = void(SynchronizationState state, int64_t height, int64_t timestamp, bool presync);
    using NotifyBanListChangedFn = void();

    // Emitters raise their signal with the arguments unchanged. The two with an answer give the
    // last called handler's answer, false when none is connected.
    bool ThreadSafeMessageBox(const bilingual_str& message, unsigned int style);
    bool ThreadSafeQuestion(const bilingual_str& message, const std::string& noninteractive_message, unsigned int style);
    void InitMessage(const std::string& message);
    void InitWallet();
    void NotifyConnectionCountChanged(int count);
    void NotifyNetworkActiveChanged(bool active);
    void NotifyAlertsChanged();
    void ShowProgress(const std::string& title, int percent, bool resume_possible);
    void NotifyBlockTip(SynchronizationState state, const CBlockIndex& tip, double verification_progress);
    void NotifyHeaderTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync);
    void NotifyBanListChanged();

    // Connectors connect a copy of the handler and return its connection.
    kyxsignals::connection ConnectThreadSafeMessageBox(const std::function<ThreadSafeMessageBoxFn>& fn);
    kyxsignals::connection ConnectThreadSafeQuestion(const std::function<ThreadSafeQuestionFn>& fn);
    kyxsignals::connection ConnectInitMessage(const std::function<InitMessageFn>& fn);
    kyxsignals::connection ConnectInitWallet(const std::function<InitWalletFn>& fn);
    kyxsignals::connection ConnectNotifyConnectionCountChanged(const std::function<NotifyConnectionCountChangedFn>& fn);
    kyxsignals::connection ConnectNotifyNetworkActiveChanged(const std::function<NotifyNetworkActiveChangedFn>& fn);
    kyxsignals::connection ConnectNotifyAlertsChanged(const std::function<NotifyAlertsChangedFn>& fn);
    kyxsignals::connection ConnectShowProgress(const std::function<ShowProgressFn>& fn);
    kyxsignals::connection ConnectNotifyBlockTip(const std::function<NotifyBlockTipFn>& fn);
    kyxsignals::connection ConnectNotifyHeaderTip(const std::function<NotifyHeaderTipFn>& fn);
    kyxsignals::connection ConnectNotifyBanListChanged(const std::function<NotifyBanListChangedFn>& fn);
};

extern CNodeUIInterface g_node_ui_interface;

/** Shows the message as a start-up error; always false, so a failing step can return it. */
bool ReportInitError(const bilingual_str& message);
/** As above, with each detail appended on a line of its own after ":". */
bool ReportInitError(const bilingual_str& message, const std::vector<std::string>& details);
/** Shows the message as a start-up warning; start-up goes on. */
void ReportInitWarning(const bilingual_str& message);

#endif // ZELTAR_NODE_INTERFACE_UI_H
