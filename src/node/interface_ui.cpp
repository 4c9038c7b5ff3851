/*
 * Forwards each call on the interface object to a signal of the same name, and each Connect call
 * to that signal's handlers. The interface object itself has no data, so its state is the signal
 * set below, one per process. The start-up report functions are built on the message-box signal:
 * they choose a style, and the error form turns the call into a false that a failing step can
 * return.
 */
#include <node/interface_ui.h>

#include <tinyformat.h>

CNodeUIInterface g_node_ui_interface;

namespace {

/** The signals behind g_node_ui_interface, private to this unit; destroyed last first. */
struct NodeUISignals {
    // Each member carries the name of its interface method, because the macro below pastes one
    // name into the emitter, the connector and the member access.
    kyxsignals::signal<CNodeUIInterface::ThreadSafeMessageBoxFn> ThreadSafeMessageBox;
    kyxsignals::signal<CNodeUIInterface::ThreadSafeQuestionFn> ThreadSafeQuestion;
    kyxsignals::signal<CNodeUIInterface::InitMessageFn> InitMessage;
    kyxsignals::signal<CNodeUIInterface::InitWalletFn> InitWallet;
    kyxsignals::signal<CNodeUIInterface::NotifyConnectionCountChangedFn> NotifyConnectionCountChanged;
    kyxsignals::signal<CNodeUIInterface::NotifyNetworkActiveChangedFn> NotifyNetworkActiveChanged;
    kyxsignals::signal<CNodeUIInterface::NotifyAlertsChangedFn> NotifyAlertsChanged;
    kyxsignals::signal<CNodeUIInterface::ShowProgressFn> ShowProgress;
    kyxsignals::signal<CNodeUIInterface::NotifyBlockTipFn> NotifyBlockTip;
    kyxsignals::signal<CNodeUIInterface::NotifyHeaderTipFn> NotifyHeaderTip;
    kyxsignals::signal<CNodeUIInterface::NotifyBanListChangedFn> NotifyBanListChanged;
};
NodeUISignals g_node_ui_signals;

} // namespace

bool CNodeUIInterface::ThreadSafeMessageBox(const bilingual_str& message, unsigned int style)
{
    // A signal without handlers yields an empty result, which then reads as a refusal.
    return g_node_ui_signals.ThreadSafeMessageBox(message, style).value_or(false);
}

bool CNodeUIInterface::ThreadSafeQuestion(const bilingual_str& message, const std::string& noninteractive_message, unsigned int style)
{
    return g_node_ui_signals.ThreadSafeQuestion(message, noninteractive_message, style).value_or(false);
}

// The signals without an answer: emitter and connector differ only in the name.
#define ZELTAR_UI_SIGNAL(name, params, args)                                                               \
    void CNodeUIInterface::name params { g_node_ui_signals.name args; }                                  \
    kyxsignals::connection CNodeUIInterface::Connect##name(const std::function<name##Fn>& fn)           \
    {                                                                                                     \
        return g_node_ui_signals.name.connect(fn);                                                        \
    }

// InitMessage here becomes the emitter InitMessage and the connector ConnectInitMessage, taking an
// InitMessageFn. A new signal without an answer needs that alias and both declarations in the
// class, a member above and one line here.
ZELTAR_UI_SIGNAL(InitMessage, (const std::string& message), (message))
ZELTAR_UI_SIGNAL(InitWallet, (), ())
ZELTAR_UI_SIGNAL(NotifyConnectionCountChanged, (int count), (count))
ZELTAR_UI_SIGNAL(NotifyNetworkActiveChanged, (bool active), (active))
ZELTAR_UI_SIGNAL(NotifyAlertsChanged, (), ())
ZELTAR_UI_SIGNAL(ShowProgress, (const std::string& title, int percent, bool resume_possible), (title, percent, resume_possible))
ZELTAR_UI_SIGNAL(NotifyBlockTip, (SynchronizationState state, const CBlockIndex& tip, double verification_progress), (state, tip, verification_progress))
ZELTAR_UI_SIGNAL(NotifyHeaderTip, (SynchronizationState state, int64_t height, int64_t timestamp, bool presync), (state, height, timestamp, presync))
ZELTAR_UI_SIGNAL(NotifyBanListChanged, (), ())

#undef ZELTAR_UI_SIGNAL

kyxsignals::connection CNodeUIInterface::ConnectThreadSafeMessageBox(const std::function<ThreadSafeMessageBoxFn>& fn)
{
    return g_node_ui_signals.ThreadSafeMessageBox.connect(fn);
}

kyxsignals::connection CNodeUIInterface::ConnectThreadSafeQuestion(const std::function<ThreadSafeQuestionFn>& fn)
{
    return g_node_ui_signals.ThreadSafeQuestion.connect(fn);
}

bool ReportInitError(const bilingual_str& message)
{
    g_node_ui_interface.ThreadSafeMessageBox(message, CNodeUIInterface::STYLE_ERROR);
    return false;
}

bool ReportInitError(const bilingual_str& message, const std::vector<std::string>& details)
{
    // Without this an empty list would leave the message ending in a bare colon.
    if (details.empty()) return ReportInitError(message);
    std::string listed;
    for (const std::string& detail : details) {
        if (!listed.empty()) listed += '\n';
        listed += "- " + detail;
    }
    // For the details a and b the suffix is a colon, then the lines "- a" and "- b". The list goes
    // in as an argument, so a percent sign in a detail is not read as a format.
    const std::string suffix{tinyformat::FormatToString(":\n%s", listed)};
    return ReportInitError(bilingual_str{message.original + suffix, message.translated + suffix});
}

void ReportInitWarning(const bilingual_str& message)
{
    g_node_ui_interface.ThreadSafeMessageBox(message, CNodeUIInterface::STYLE_WARNING);
}
