#include <node/interface_ui.h>

#include <tinyformat.h>

CNodeUIInterface g_node_ui_interface;

namespace {

/** The signals behind g_node_ui_interface, private to this unit. */
struct NodeUISignals {
    kyxsignals::signal<CNodeUIInterface::ThreadSafeMessageBoxFn> ThreadSafeMessageBox;
};
NodeUISignals g_node_ui_signals;

} // namespace

bool CNodeUIInterface::ThreadSafeMessageBox(const bilingual_str& message, unsigned int style)
{
    return g_node_ui_signals.ThreadSafeMessageBox(message, style).value_or(false);
}

kyxsignals::connection CNodeUIInterface::ConnectThreadSafeMessageBox(const std::function<ThreadSafeMessageBoxFn>& fn)
{
    return g_node_ui_signals.ThreadSafeMessageBox.connect(fn);
}

bool ReportInitError(const bilingual_str& message)
{
    g_node_ui_interface.ThreadSafeMessageBox(message, CNodeUIInterface::STYLE_ERROR);
    return false;
}

bool ReportInitError(const bilingual_str& message, const std::vector<std::string>& details)
{
    if (details.empty()) return ReportInitError(message);
    std::string listed;
    for (const std::string& detail : details) {
        if (!listed.empty()) listed += '\n';
        listed += "- " + detail;
    }
    const std::string suffix{tinyformat::FormatToString(":\n%s", listed)};
    return ReportInitError(bilingual_str{message.original + suffix, message.translated + suffix});
}

void ReportInitWarning(const bilingual_str& message)
{
    g_node_ui_interface.ThreadSafeMessageBox(message, CNodeUIInterface::STYLE_WARNING);
}
