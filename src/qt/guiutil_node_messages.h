// Carries the node's message boxes and questions from any node thread to the main window, and
// wipes line edits that held a secret. The main window binds forwardNodeMessageBox to the node's
// notifications; the passphrase dialog calls wipeLineEdit. forwardNodeMessageBox may run on any
// thread; wipeLineEdit on the GUI thread only.
#ifndef ZELTAR_QT_GUIUTIL_NODE_MESSAGES_H
#define ZELTAR_QT_GUIUTIL_NODE_MESSAGES_H

#include <util/translation.h>

class QLineEdit;
class QObject;

/**
 * Shows the message through the window's message(title, message, style, bool*, detailed) slot.
 * A modal message waits for the user (a direct call on the GUI thread, a blocking queued call
 * elsewhere) and answers whether it was accepted; any other message is queued and answers false.
 */
bool forwardNodeMessageBox(QObject* window, const bilingual_str& message, unsigned int style);

/**
 * Overwrites the visible text with blanks, then clears it. This is no promise that the secret is
 * gone from memory: the toolkit frees its old string buffers without zeroing them and the edit
 * keeps its own undo state. Callers copy a secret out at once and never log or echo it.
 */
void wipeLineEdit(QLineEdit* edit);

#endif // ZELTAR_QT_GUIUTIL_NODE_MESSAGES_H
