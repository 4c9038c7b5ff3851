// The node window: information, console, network traffic and peers pages above an alerts label.
// The main window owns it and shows it as a window of its own, or embeds it as its central widget
// when wallets are disabled. GUI thread only; console commands run on the window's console thread
// ("qt-rpcconsole") through the executor. The command-line parser is a static function that keeps
// no state between calls and may run on any thread.
#ifndef ZELTAR_QT_RPCCONSOLE_H
#define ZELTAR_QT_RPCCONSOLE_H

#include <qt/clientmodel.h>
#include <qt/walletmodel.h>

#include <QByteArray>
#include <QDateTime>
#include <QHideEvent>
#include <QKeySequence>
#include <QPoint>
#include <QResizeEvent>
#include <QShowEvent>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class PlatformStyle;
class QCompleter;
class QEvent;
class QKeyEvent;
class QMenu;
class RPCExecutor;

namespace interfaces {
class Node;
} // namespace interfaces

namespace Ui {
class RPCConsole;
} // namespace Ui

class RPCConsole : public QWidget
{
    Q_OBJECT
public:
    /** The node and the style must outlive the window. */
    explicit RPCConsole(interfaces::Node& node, const PlatformStyle* platformStyle, QWidget* parent);
    ~RPCConsole() override;

    /**
     * Reads one console line: plain or parenthesised calls, nested calls and bracketed result
     * queries. With execute set, every call runs through node (which must then be given) and
     * result receives the final result's text; without it nothing runs and queries are not
     * evaluated. filtered, when given, receives the line with the arguments of commands that take
     * secrets replaced by "(…)". False when the line ends inside a quote, an escape or a query;
     * syntax and query errors are thrown as std::runtime_error, a failed call as the node's
     * JSON error value.
     */
    static bool parseCommandLine(interfaces::Node* node, std::string& result, const std::string& command, bool execute,
                                 std::string* filtered = nullptr, const QString& wallet_name = {});

    /** With a model, hooks the window to it; null (at shutdown, before deletion) joins the console thread. */
    void setClientModel(ClientModel* model = nullptr, int bestblock_height = 0, int64_t bestblock_date = 0, double verification_progress = 0.0);
    void addWallet(WalletModel* walletModel);
    void removeWallet(WalletModel* walletModel);

    /** The category of a console row. */
    enum ConsoleCategory {
        Request = 2,
        Reply = 3,
        Error = 4,
    };

    /** A tab's index in the tab widget. */
    enum class TabTypes {
        Info = 0,
        Console = 1,
        NetTraffic = 2,
        Peers = 3,
    };

    std::vector<TabTypes> tabs() const { return {TabTypes::Info, TabTypes::Console, TabTypes::NetTraffic, TabTypes::Peers}; }
    QString tabTitle(TabTypes tab_type) const;
    QKeySequence tabShortcut(TabTypes tab_type) const;

    /** The CSS class of a row's message cell and the name of its image. */
    static QString categoryClass(int category);
    /** One console row as appended to the output; the message is escaped unless html is set. */
    static QString consoleRowHtml(int category, const QString& time, const QString& message, bool html);

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* e) override;

private Q_SLOTS:
    void on_lineEdit_returnPressed();
    void on_tabWidget_currentChanged(int index);
    void on_openDebugLogfileButton_clicked();
    void on_sldGraphRange_valueChanged(int value);
    void updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut);
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showPeersTableContextMenu(const QPoint& point);
    void showBanTableContextMenu(const QPoint& point);
    void showOrHideBanTableIfRequired();
    void clearSelectedNode();
    void updateDetailWidget();

public Q_SLOTS:
    void clear(bool keep_prompt = false);
    void fontBigger();
    void fontSmaller();
    void setFontSize(int newSize);
    void message(int category, const QString& msg) { message(category, msg, false); }
    void message(int category, const QString& message, bool html);
    void setNumConnections(int count);
    void setNetworkActive(bool networkActive);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype);
    void setMempoolSize(long numberOfTxs, size_t dynUsage, size_t maxUsage);
    void browseHistory(int offset);
    void scrollToEnd();
    void disconnectSelectedNode();
    void banSelectedNode(int bantime);
    void unbanSelectedNode();
    void setTabFocus(TabTypes tabType);
    void setCurrentWallet(WalletModel* wallet_model);

private Q_SLOTS:
    void updateAlerts(const QString& warnings);

private:
    void startExecutor();
    void setTrafficGraphRange(std::chrono::minutes mins);
    void updateNetworkState();
    void updateWindowTitle();
    /** Registers the four row images at twice the font size. */
    void addRowImages();
    void setUpPeerViews();

    struct TranslatedStrings {
        const QString yes{tr("Yes")}, no{tr("No")}, to{tr("To")}, from{tr("From")}, banFor{tr("Ban for")}, notAvailable{tr("N/A")},
            unknownText{tr("Unknown")};
    } const texts;

    interfaces::Node& node;
    Ui::RPCConsole* const ui;
    ClientModel* clientModel{nullptr};
    QStringList history;
    int historyPtr{0};
    QString cmdBeforeBrowsing;
    const PlatformStyle* const platformStyle;
    QMenu* peersTableContextMenu{nullptr};
    QMenu* banTableContextMenu{nullptr};
    int consoleFontSize{0};
    QCompleter* autoCompleter{nullptr};
    QThread executorThread;
    RPCExecutor* executor{nullptr};
    WalletModel* lastWalletModel{nullptr};
    bool isExecuting{false};
    QByteArray peerHeaderState;
    QByteArray banlistHeaderState;
};

#endif // ZELTAR_QT_RPCCONSOLE_H
