/*
 * Answers the node's UI signals without a graphical interface, through either a console set of
 * handlers or a log-only set. Three connection handles, shared by the connecting functions,
 * remember what is attached now, so switching sets means disconnecting through them before they
 * are overwritten. The questions reuse the message path or log directly, and message boxes and
 * questions alike return false.
 */
#include <noui.h>

#include <logging.h>
#include <node/interface_ui.h>
#include <tinyformat.h>
#include <util/translation.h>

#include <iostream>
#include <string>

namespace {

// The connections this unit made last; destroyed at exit without disconnecting.
kyxsignals::connection noui_message_box_connection;
kyxsignals::connection noui_question_connection;
kyxsignals::connection noui_init_message_connection;

void DisconnectAll()
{
    noui_message_box_connection.disconnect();
    noui_question_connection.disconnect();
    noui_init_message_connection.disconnect();
}

} // namespace

bool noui_ThreadSafeMessageBox(const bilingual_str& message, unsigned int style)
{
    // The secure flag is remembered and then removed from the style; left in, it would keep an
    // otherwise plain error style from matching its case below.
    const bool secure{(style & CNodeUIInterface::STYLE_SECURE) != 0};
    style &= ~CNodeUIInterface::STYLE_SECURE;

    // The whole style decides, so a style with extra buttons gets no caption.
    std::string caption;
    switch (style) {
    case CNodeUIInterface::STYLE_ERROR:
        caption = "Error: ";
        if (!secure) LogError("%s\n", message.original);
        break;
    case CNodeUIInterface::STYLE_WARNING:
        caption = "Warning: ";
        if (!secure) LogWarning("%s\n", message.original);
        break;
    case CNodeUIInterface::STYLE_INFORMATION:
        caption = "Information: ";
        if (!secure) LogInfo("%s\n", message.original);
        break;
    default:
        // The caption is still empty here, so an unmatched style prints and logs the bare text.
        if (!secure) LogInfo("%s%s\n", caption, message.original);
    }
    // Secure messages reach standard error too; the flag holds them back from the log only.
    tinyformat::FormatToStream(std::cerr, "%s%s\n", caption, message.original);
    return false;
}

bool noui_ThreadSafeQuestion(const bilingual_str&, const std::string& message, unsigned int style)
{
    // The plain string is wrapped as a bilingual text to fit the message box, whose false return
    // becomes the "no" to the question.
    return noui_ThreadSafeMessageBox(UntranslatedText(message), style);
}

void noui_InitMessage(const std::string& message)
{
    LogInfo("init message: %s", message);
}

bool noui_ThreadSafeMessageBoxRedirect(const bilingual_str& message, unsigned int)
{
    LogInfo("%s", message.original);
    return false;
}

bool noui_ThreadSafeQuestionRedirect(const bilingual_str&, const std::string& message, unsigned int)
{
    LogInfo("%s", message);
    return false;
}

void noui_InitMessageRedirect(const std::string& message)
{
    LogInfo("init message: %s", message);
}

// Assigning a new handle does not detach the old handler, so a second call without DisconnectAll
// would leave the first handlers answering with no handle left to remove them.
void noui_connect()
{
    noui_message_box_connection = g_node_ui_interface.ConnectThreadSafeMessageBox(noui_ThreadSafeMessageBox);
    noui_question_connection = g_node_ui_interface.ConnectThreadSafeQuestion(noui_ThreadSafeQuestion);
    noui_init_message_connection = g_node_ui_interface.ConnectInitMessage(noui_InitMessage);
}

void noui_connect_redirect()
{
    // This must come first: once the assignments below run, the handles of the previous set are
    // gone and both sets would answer every event.
    DisconnectAll();
    noui_message_box_connection = g_node_ui_interface.ConnectThreadSafeMessageBox(noui_ThreadSafeMessageBoxRedirect);
    noui_question_connection = g_node_ui_interface.ConnectThreadSafeQuestion(noui_ThreadSafeQuestionRedirect);
    noui_init_message_connection = g_node_ui_interface.ConnectInitMessage(noui_InitMessageRedirect);
}

void noui_reconnect()
{
    // noui_connect detaches nothing itself, so the log-only handlers have to be removed here.
    DisconnectAll();
    noui_connect();
}
