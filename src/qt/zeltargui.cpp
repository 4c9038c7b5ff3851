// The main window's start-up and shutdown surface.
#include <qt/zeltargui.h>

#include <interfaces/node.h>
#include <node/interface_ui.h>
#include <qt/guiutil.h>

#include <QCloseEvent>
#include <QIcon>
#include <QMessageBox>

#include <cassert>

ZeltarGUI::ZeltarGUI(interfaces::Node& node, const PlatformStyle* /*platformStyle*/, const NetworkStyle* /*networkStyle*/, QWidget* parent)
    : QMainWindow(parent), m_node{node}
{
    setWindowTitle(QStringLiteral("Zeltar Core"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/zeltar")));
}

ZeltarGUI::~ZeltarGUI()
{
    unsubscribeFromCoreSignals();
}

void ZeltarGUI::setClientModel(ClientModel* clientModel, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    m_client_model = clientModel;
    m_attached_tip_info.reset();
    if (m_client_model && tip_info) m_attached_tip_info = *tip_info;
}

void ZeltarGUI::setWalletController(WalletController* wallet_controller, bool /*show_loading_minimized*/)
{
    assert(!m_wallet_controller);
    m_wallet_controller = wallet_controller;
}

void ZeltarGUI::unsubscribeFromCoreSignals()
{
    if (m_handler_message_box) m_handler_message_box->disconnect();
    if (m_handler_question) m_handler_question->disconnect();
}

void ZeltarGUI::detectShutdown()
{
    if (m_node.shutdownRequested()) Q_EMIT quitRequested();
}

void ZeltarGUI::message(const QString& title, QString message, unsigned int style, bool* ret, const QString& detailed_message)
{
    if (!(style & CNodeUIInterface::STYLE_MODAL)) return;
    QMessageBox::Icon icon{QMessageBox::Information};
    if (style & CNodeUIInterface::STYLE_ICON_ERROR) {
        icon = QMessageBox::Critical;
    } else if (style & CNodeUIInterface::STYLE_ICON_WARNING) {
        icon = QMessageBox::Warning;
    }
    QMessageBox box(icon, title.isEmpty() ? QStringLiteral("Zeltar Core") : title, message, QMessageBox::Ok, this);
    box.setDetailedText(detailed_message);
    const int r{GUIUtil::execMessageBox(box)};
    if (ret != nullptr) *ret = r == QMessageBox::Ok;
}

void ZeltarGUI::closeEvent(QCloseEvent* event)
{
    // Until the window can hide to the tray, closing it quits the program.
    event->ignore();
    Q_EMIT quitRequested();
}
