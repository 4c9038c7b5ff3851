// The daemon's answers to the node's UI notifications: message boxes and questions go to standard
// error and the debug log, start-up messages to the log only; a second, log-only set can replace
// them. The handlers run on any thread; the connecting functions belong to the main thread while
// no other thread raises UI events.
#ifndef ZELTAR_NOUI_H
#define ZELTAR_NOUI_H

#include <string>

struct bilingual_str;

/** Writes the caption and text to standard error and logs the text unless the style is secure; false. */
bool noui_ThreadSafeMessageBox(const bilingual_str& message, unsigned int style);
/** Shows only the non-interactive text, as a message box of the same style; always declines. */
bool noui_ThreadSafeQuestion(const bilingual_str& ignored_interactive_message, const std::string& message, unsigned int style);
/** Logs "init message: " and the message. */
void noui_InitMessage(const std::string& message);

// The log-only set: nothing reaches the console and the style is ignored.
bool noui_ThreadSafeMessageBoxRedirect(const bilingual_str& message, unsigned int style);
bool noui_ThreadSafeQuestionRedirect(const bilingual_str& ignored_interactive_message, const std::string& message, unsigned int style);
void noui_InitMessageRedirect(const std::string& message);

/** Connects the console handlers. Earlier connections stay, so call it once. */
void noui_connect();
/** Replaces the connected handlers of this unit by the log-only set. */
void noui_connect_redirect();
/** Replaces the connected handlers of this unit by the console set again. */
void noui_reconnect();

#endif // ZELTAR_NOUI_H
