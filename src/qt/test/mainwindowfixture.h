// The main window over a client model on a fake node, for the tests of how the window follows
// the node and the wallets: the node records the network switch, its loader lists as many
// wallets as the test says, and the node clock is the test's. The window's widgets are found as
// a user sees them: by class, by text and by place in the status bar. GUI thread only.
#ifndef ZELTAR_QT_TEST_MAINWINDOWFIXTURE_H
#define ZELTAR_QT_TEST_MAINWINDOWFIXTURE_H

#include <chainparams.h>
#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/guiutil_widgets.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/zeltargui.h>
#include <test/util/mock_time.h>
#include <util/chaintype.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QMenu>
#include <QPixmap>
#include <QStatusBar>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QToolBar>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

inline constexpr int64_t WINDOW_NOW{1'800'000'000};

class WindowNode : public WalletFakeNode
{
public:
    std::atomic<bool> network_enabled{true};

    /** The arguments of every setNetworkEnabled call. */
    std::vector<bool> networkRequests() const
    {
        const std::lock_guard lock{m_requests_mutex};
        return m_requests;
    }
    bool networkEnabled() override { return network_enabled; }
    void setNetworkEnabled(bool active) override
    {
        const std::lock_guard lock{m_requests_mutex};
        m_requests.push_back(active);
    }

private:
    mutable std::mutex m_requests_mutex;
    std::vector<bool> m_requests;
};

/** The pixmap a status-bar label of the style shows for a resource icon. */
inline QImage StatusIcon(const PlatformStyle* style, const QString& file)
{
    GUIUtil::ThemedLabel label{style};
    label.setIconImage(file, 16, 16);
    return label.pixmap().toImage();
}

inline QStringList ActionTexts(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator()) texts.append(action->text());
    }
    return texts;
}

/** A regtest main window with a client model over the fake node; attach() hands the model over. */
struct MainWindow {
    MockTimeScope clock{std::chrono::seconds{WINDOW_NOW}};
    WindowNode node;
    const std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
    const std::unique_ptr<const NetworkStyle> network{NetworkStyle::forChain(ChainType::REGTEST)};
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<ZeltarGUI> window;
    interfaces::BlockAndHeaderTipInfo tips{};

    explicit MainWindow(bool tray = false)
    {
        SelectChainParams(ChainType::REGTEST);
        ZeltarGUI::setSystemTrayCheckForTesting([tray] { return tray; });
        window = std::make_unique<ZeltarGUI>(node, style.get(), network.get());
        ZeltarGUI::setSystemTrayCheckForTesting({});
    }
    ~MainWindow()
    {
        if (window && window->currentClientModel()) window->setClientModel(nullptr);
        window.reset();
        if (client) client->stopNotifications();
    }
    /** The tips are those of a chain ten blocks long whose tip is a minute old, unless set before. The options model may be null. */
    ZeltarGUI& attach(OptionsModel* options = nullptr)
    {
        client = std::make_unique<ClientModel>(node, options);
        if (tips.block_height == 0) tips = {10, WINDOW_NOW - 60, 10, WINDOW_NOW - 60, 1.0};
        window->setClientModel(client.get(), &tips);
        return *window;
    }

    // The status bar, left to right.
    QLabel* progressLabel() const
    {
        for (QLabel* label : window->statusBar()->findChildren<QLabel*>()) {
            if (label->metaObject() == &QLabel::staticMetaObject) return label;
        }
        return nullptr;
    }
    QProgressBar* progressBar() const { return window->statusBar()->findChild<GUIUtil::ClickableProgressBar*>(); }
    /** Encryption and HD icons with wallets; then proxy, connections, blocks. */
    QList<GUIUtil::ThemedLabel*> icons() const { return window->statusBar()->findChildren<GUIUtil::ThemedLabel*>(); }
    GUIUtil::ThemedLabel* encryptionIcon() const { return icons().at(0); }
    GUIUtil::ThemedLabel* hdIcon() const { return icons().at(1); }
    GUIUtil::ThemedLabel* proxyIcon() const { return icons().at(icons().size() - 3); }
    GUIUtil::ThemedLabel* connectionsIcon() const { return icons().at(icons().size() - 2); }
    GUIUtil::ThemedLabel* blocksIcon() const { return icons().back(); }
    bool shows(const QLabel* label, const QString& file) const { return label->pixmap().toImage() == StatusIcon(style.get(), file); }

    ModalOverlay* overlay() const { return window->findChild<ModalOverlay*>(); }
    QComboBox* walletSelector() const { return window->findChild<QToolBar*>()->findChild<QComboBox*>(); }
    QSystemTrayIcon* tray() const { return window->findChild<QSystemTrayIcon*>(); }
    /** The connections icon's menu: the window's menu that starts with the peers entry. */
    QMenu* networkMenu() const
    {
        for (QMenu* menu : window->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!menu->actions().isEmpty() && menu->actions().front()->text() == "Show Peers tab") return menu;
        }
        return nullptr;
    }
    QAction* action(const QString& text) const
    {
        for (QAction* found : window->findChildren<QAction*>()) {
            if (found->text() == text) return found;
        }
        return nullptr;
    }
    static RPCConsole* nodeWindow()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* console{qobject_cast<RPCConsole*>(widget)}) return console;
        }
        return nullptr;
    }
};

#endif // ZELTAR_QT_TEST_MAINWINDOWFIXTURE_H
