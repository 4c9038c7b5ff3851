// The modal seam, the thread-aware connection type and the slot exception report.
#include <qt/guiutil.h>

#include <util/exception.h>

#include <QDialog>
#include <QKeySequence>
#include <QMessageBox>
#include <QShortcut>
#include <QThread>
#include <QWidget>

#include <string>
#include <utility>

namespace GUIUtil {
namespace {

std::function<int(QDialog&)>& ModalHandler()
{
    static std::function<int(QDialog&)> handler;
    return handler;
}

} // namespace

int execMessageBox(QMessageBox& box)
{
    if (ModalHandler()) return ModalHandler()(box);
    return box.exec();
}

int execDialog(QDialog& dialog)
{
    if (ModalHandler()) return ModalHandler()(dialog);
    return dialog.exec();
}

void SetMessageBoxHandlerForTesting(std::function<int(QDialog&)> handler)
{
    ModalHandler() = std::move(handler);
}

Qt::ConnectionType guiThreadConnectionType()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread() ? Qt::DirectConnection : Qt::BlockingQueuedConnection;
}

void reportSlotException(const std::exception* exception, const QObject* sender, const QObject* receiver)
{
    const std::string description{std::string{sender->metaObject()->className()} + "->" + receiver->metaObject()->className()};
    PrintExceptionContinue(exception, description);
}

void addCloseShortcut(QWidget* widget)
{
    auto* shortcut{new QShortcut(QKeySequence(QObject::tr("Ctrl+W"), QKeySequence::NativeText), widget)};
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, widget, &QWidget::close);
}

} // namespace GUIUtil
