// The one-line text question of the GUI (a wallet name, for example), run through the modal
// seam of execDialog so that tests answer it like every other dialog: the handler gets the
// QInputDialog, may set its text value and answers Accepted or Rejected. GUI thread only.
#ifndef ZELTAR_QT_GUIUTIL_INPUTDIALOG_H
#define ZELTAR_QT_GUIUTIL_INPUTDIALOG_H

#include <QLineEdit>
#include <QString>

class QWidget;

namespace GUIUtil {

/** The text entered; *ok (when given) tells whether the dialog was accepted. Empty when cancelled. */
QString askText(QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode mode, const QString& text, bool* ok);

} // namespace GUIUtil

#endif // ZELTAR_QT_GUIUTIL_INPUTDIALOG_H
