// The one QApplication of zeltar-qt. Owns the node interface, the main window, the platform
// style, the shutdown window and the initialisation executor, and sequences start-up and
// shutdown between the GUI thread and the executor's worker; until the node runs it also cancels
// the start-up on a shutdown signal. A stop request closes every open dialog as cancelled and
// waits for their event loops to end before the shutdown deletes what they opened over. GUI
// thread only; made and destroyed by GuiMain.
#ifndef ZELTAR_QT_ZELTARAPPLICATION_H
#define ZELTAR_QT_ZELTARAPPLICATION_H

#include <interfaces/node.h>
#include <qt/initexecutor.h>
#include <qt/nodestopwatcher.h>

#include <QApplication>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class ClientModel;
class NetworkStyle;
class OptionsModel;
class PaymentServer;
class PlatformStyle;
class QMessageBox;
class QSocketNotifier;
class QTimer;
class SplashScreen;
class WalletController;
class ZeltarGUI;

namespace interfaces {
class Init;
} // namespace interfaces

class ZeltarApplication : public QApplication
{
    Q_OBJECT
public:
    ZeltarApplication();
    ~ZeltarApplication() override;

    /** From -uiplatform; "other" for a name no style has. */
    void selectPlatformStyle();
    /** Console logging off unless asked for, the logging options, the derived option defaults. */
    void applyParameterDefaults();
    /** Once, before the node exists; deleted when initialisation ends or shutdown begins. */
    void showSplash(const NetworkStyle* networkStyle);
    SplashScreen* splash() const { return m_splash; }
    /** Hands the node to the splash screen when one is shown. */
    void attachNode(interfaces::Init& init);
    /** Creates the options model, reset first when asked, and loads it; false after the error box. */
    bool loadOptionsModel(bool reset_settings);
    /** The data-directory chooser's prune target, in MiB, becomes the model's target in GB. */
    void storeIntroPruneTarget(int64_t prune_mib);
    OptionsModel* optionsModel() const { return m_options_model; }
    /** The main window, hidden, and its shutdown poll timer, stopped; the network style may be null. */
    void createMainWindow(const NetworkStyle* networkStyle);
    /** With wallet support only: the single-instance listener and the payment URI handler. */
    void startPaymentServer();
    PaymentServer* paymentServer() const { return m_payment_server; }
    bool runBaseInitialize();
    /** Starts the executor and the shutdown poll, and hands the executor the node's main initialisation. */
    void requestInitialize();
    WId mainWindowId() const;
    interfaces::Node& node() const;
    const PlatformStyle* getPlatformStyle() const { return platformStyle; }
    /**
     * From here until the node runs, a shutdown signal read from the descriptor (owned from now
     * on; -1 for none), the session's end or the node's own shutdown request cancels the
     * start-up: open dialogs close as if the user had cancelled them, later ones close at once,
     * and GuiMain ends before the node runs.
     */
    void watchStartup(int signal_descriptor);
    /** Takes a pending signal and the node's request into account first. */
    bool startupCancelled();
    /** A stop was asked for (a signal, the session's end, an RPC stop) before the node finished starting. */
    bool stopAskedDuringStart() const { return m_stop_asked_during_start; }
    /** How a start whose URIs the running instance did not take ends its wait. */
    enum class TakeOver {
        /** This process holds the data directory's lock (or none can be taken): it starts as the first. */
        Started,
        /** An instance that started meanwhile took every URI. */
        HandedOver,
        /** Cancelled, limit passed, or an instance read the URIs without answering (PaymentServer::readWithoutAnswer). */
        Failed,
        /** The lock is held by a program that never takes URIs (lockHolder names it). */
        HeldByAnotherProgram,
    };
    /**
     * Serving events, waits for the stopping instance to end: takes the data directory's lock the
     * moment it is free, and meanwhile hands the URIs to any instance that will take them (another
     * start waiting like this one may have won the lock).
     */
    TakeOver waitToTakeOver(std::chrono::milliseconds limit);
    /** After HeldByAnotherProgram: the program holding the data directory, as "name (process pid)". */
    QString lockHolder() const { return m_lock_holder; }
    /** Once the node runs, its own signal thread takes the signals and its poll the requests. */
    void stopWatchingStartup();
    /** Tests poll faster than the 200 ms a person needs. */
    void setShutdownPollIntervalForTesting(std::chrono::milliseconds interval) { m_shutdown_poll_interval = interval; }

    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

public Q_SLOTS:
    void cancelStartup();
    /** The desktop session ends: the start-up is cancelled, or the running node asked to shut down. */
    void sessionEnding();
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    /**
     * Stops the node's RPC server and network at once and closes every open dialog as cancelled
     * (and each one shown later); the rest of the shutdown runs once no dialog's own event loop
     * runs any more, from this call or the shutdown poll.
     */
    void requestShutdown();
    /**
     * Shows a box once the main event loop has ended, which makes every later event loop end at
     * once: the box runs in a loop of the application's own, and the stop's closing of dialogs
     * no longer applies to it.
     */
    int showLastWord(QMessageBox& box);
    /** Shows the fatal box, then ends the process with status 1. */
    void handleRunawayException(const QString& message);
    /** Shows the internal-error warning; the program goes on. */
    void handleNonFatalException(const QString& message);

Q_SIGNALS:
    void requestedInitialize();
    void requestedShutdown();
    void windowShown(ZeltarGUI* window);

private:
    void startExecutor();
    void deleteSplash();
    /** Closes the modal dialogs, then every other dialog, each as its user would cancel it. */
    void closeOpenDialogs();
    /** From now on every dialog closes as cancelled as soon as it is shown. */
    void beginClosingDialogs();
    void pollShutdown();

    std::optional<InitExecutor> m_executor;
    OptionsModel* m_options_model{nullptr};
    ClientModel* m_client_model{nullptr};
    PaymentServer* m_payment_server{nullptr};
    WalletController* m_wallet_controller{nullptr};
    ZeltarGUI* m_window{nullptr};
    QTimer* m_shutdown_poll_timer{nullptr};
    PlatformStyle* platformStyle{nullptr};
    std::unique_ptr<QWidget> m_shutdown_window;
    SplashScreen* m_splash{nullptr};
    std::unique_ptr<interfaces::Node> m_node;
    /** After the node, which it uses until it is joined. */
    std::unique_ptr<NodeStopWatcher> m_stop_watcher;
    std::chrono::milliseconds m_shutdown_poll_interval{200};
    int m_signal_descriptor{-1};
    QSocketNotifier* m_signal_notifier{nullptr};
    /** Reads the node's shutdown request while a start-up dialog waits; the node's signal thread may take a signal first. */
    QTimer* m_startup_poll_timer{nullptr};
    bool m_watching_startup{false};
    bool m_startup_cancelled{false};
    QString m_lock_holder;
    bool m_session_ending{false};
    /** The node's initialisation has reported its result. */
    bool m_initialized{false};
    /** Dialogs are closed as they show: the start-up was cancelled or a stop was requested. */
    bool m_closing_dialogs{false};
    bool m_stop_requested{false};
    bool m_stop_asked_during_start{false};
    bool m_shutdown_started{false};
};

#endif // ZELTAR_QT_ZELTARAPPLICATION_H
