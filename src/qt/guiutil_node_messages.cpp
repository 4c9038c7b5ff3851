// Node message forwarding to the main window and line-edit wiping.
#include <qt/guiutil_node_messages.h>

#include <node/interface_ui.h>
#include <qt/guiutil.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <cassert>

bool forwardNodeMessageBox(QObject* window, const bilingual_str& message, unsigned int style)
{
    const bool modal{(style & CNodeUIInterface::STYLE_MODAL) != 0};
    // The GUI has no use for the secure bit; the window would only misread it.
    style &= ~static_cast<unsigned int>(CNodeUIInterface::STYLE_SECURE);
    QString detailed_message;
    if (message.original != message.translated) {
        detailed_message = QCoreApplication::translate("ZeltarGUI", "Original message:") + QLatin1Char('\n') + QString::fromStdString(message.original);
    }
    bool ret{false};
    // A queued call runs after this frame is gone, so it gets no pointer to the flag.
    const bool invoked{QMetaObject::invokeMethod(window, "message", modal ? GUIUtil::guiThreadConnectionType() : Qt::QueuedConnection,
                                                 Q_ARG(QString, QString{}), Q_ARG(QString, QString::fromStdString(message.translated)),
                                                 Q_ARG(unsigned int, style), Q_ARG(bool*, modal ? &ret : nullptr), Q_ARG(QString, detailed_message))};
    assert(invoked);
    (void)invoked;
    return ret;
}

void wipeLineEdit(QLineEdit* edit)
{
    edit->setText(QString(edit->text().size(), QLatin1Char(' ')));
    edit->clear();
}
