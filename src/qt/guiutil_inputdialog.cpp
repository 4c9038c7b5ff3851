// A text question through the GUI's modal dialog seam.
#include <qt/guiutil_inputdialog.h>

#include <qt/guiutil.h>

#include <QDialog>
#include <QInputDialog>

namespace GUIUtil {

QString askText(QWidget* parent, const QString& title, const QString& label, QLineEdit::EchoMode mode, const QString& text, bool* ok)
{
    QInputDialog dialog(parent);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextEchoMode(mode);
    dialog.setTextValue(text);
    const bool accepted{execDialog(dialog) == QDialog::Accepted};
    if (ok) *ok = accepted;
    return accepted ? dialog.textValue() : QString();
}

} // namespace GUIUtil
