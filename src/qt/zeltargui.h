// The main window of zeltar-qt. For now only what the application object drives: quit requests,
// the shutdown poll, modal messages and the attachment of the models it creates. Lives on the GUI
// thread; owned by the application object.
#ifndef ZELTAR_QT_ZELTARGUI_H
#define ZELTAR_QT_ZELTARGUI_H

#include <interfaces/handler.h>
#include <interfaces/node.h>

#include <QMainWindow>
#include <QString>

#include <memory>
#include <optional>

class ClientModel;
class NetworkStyle;
class PlatformStyle;
class QCloseEvent;
class WalletController;

class ZeltarGUI : public QMainWindow
{
    Q_OBJECT
public:
    /** The network style may be null. */
    explicit ZeltarGUI(interfaces::Node& node, const PlatformStyle* platformStyle, const NetworkStyle* networkStyle, QWidget* parent = nullptr);
    ~ZeltarGUI() override;

    /** Null detaches the client model. */
    void setClientModel(ClientModel* clientModel = nullptr, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);
    ClientModel* clientModel() const { return m_client_model; }
    /** The tips given with the client model, which the window shows until the model reports newer ones. */
    const std::optional<interfaces::BlockAndHeaderTipInfo>& attachedTipInfo() const { return m_attached_tip_info; }
    void setWalletController(WalletController* wallet_controller, bool show_loading_minimized);
    /** Drops the window's node message-box and question handlers. */
    void unsubscribeFromCoreSignals();
    bool hasTrayIcon() const { return false; }

Q_SIGNALS:
    void quitRequested();
    void receivedURI(const QString& uri);

public Q_SLOTS:
    /** Emits quitRequested when the node reports a shutdown request. */
    void detectShutdown();
    /** A style with the modal bit shows a box and reports through ret whether OK was chosen. */
    void message(const QString& title, QString message, unsigned int style, bool* ret = nullptr, const QString& detailed_message = QString());

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    interfaces::Node& m_node;
    ClientModel* m_client_model{nullptr};
    std::optional<interfaces::BlockAndHeaderTipInfo> m_attached_tip_info;
    WalletController* m_wallet_controller{nullptr};
    std::unique_ptr<interfaces::Handler> m_handler_message_box;
    std::unique_ptr<interfaces::Handler> m_handler_question;
};

#endif // ZELTAR_QT_ZELTARGUI_H
