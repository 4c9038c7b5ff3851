// Start-up and shutdown sequencing of zeltar-qt, and its last-resort exception boxes.
#include <qt/zeltarapplication.h>

#include <common/args.h>
#include <compat/signal_descriptor.h>
#include <consensus/amount.h>
#include <init.h>
#include <interfaces/init.h>
#include <kernel/notifications_interface.h>
#include <logging.h>
#include <node/interface_ui.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/guiutil_widgets.h>
#include <qt/optionsmodel.h>
#include <qt/paymentserver.h>
#include <qt/platformstyle.h>
#include <qt/pluraltranslator.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/splashscreen.h>
#include <qt/utilitydialog.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <qt/zeltargui.h>
#include <qt/zeltarunits.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/translation.h>
#include <zeltar-build-config.h>

#include <QDebug>
#include <QDialog>
#include <QEventLoop>
#include <QList>
#include <QMessageBox>
#include <QMetaType>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

Q_DECLARE_METATYPE(bool*)
Q_DECLARE_METATYPE(SynchronizationState)
Q_DECLARE_METATYPE(std::function<void()>)

namespace {

/** After the window is up, so that URIs from the command line find it ready. */
constexpr int PAYMENT_SERVER_READY_DELAY_MS{100};
/** How often a start that could not hand its URI over looks whether the running program has ended. */
constexpr std::chrono::milliseconds DATA_DIRECTORY_RELEASE_POLL{100};

const QString PACKAGE_DISPLAY_NAME{QStringLiteral("Zeltar Core")};

// QApplication keeps references to these for its whole life; the real command line goes to the
// option registry instead.
int qt_argc{1};
char qt_program_name[]{"zeltar-qt"};
char* qt_argv[]{qt_program_name, nullptr};

/** The issue tracker named in the message becomes a link to it. */
QString linkifiedMessage(const QString& message)
{
    return GUIUtil::linkifyText(message, QStringLiteral(PACKAGE_BUGREPORT));
}

} // namespace

ZeltarApplication::ZeltarApplication() : QApplication(qt_argc, qt_argv)
{
    setQuitOnLastWindowClosed(false);
    // Before the translations, which come first once installed.
    installTranslator(new PluralTranslator(this));
    // Before any dialog exists, so that none is ever wider or taller than a small screen.
    installEventFilter(new GUIUtil::DialogScreenFitFilter(this));
    qRegisterMetaType<bool*>();
    qRegisterMetaType<SynchronizationState>();
    qRegisterMetaType<SyncType>();
    qRegisterMetaType<CAmount>("CAmount");
    qRegisterMetaType<size_t>("size_t");
    qRegisterMetaType<std::function<void()>>("std::function<void()>");
    qRegisterMetaType<QMessageBox::Icon>("QMessageBox::Icon");
    qRegisterMetaType<interfaces::BlockAndHeaderTipInfo>("interfaces::BlockAndHeaderTipInfo");
    qRegisterMetaType<ZeltarUnit>("ZeltarUnit");
}

ZeltarApplication::~ZeltarApplication()
{
    stopWatchingStartup();
    m_executor.reset();
    m_stop_watcher.reset();
    // Left only when the event loop never ran; it holds subscriptions to the node.
    deleteSplash();
    delete m_window;
    m_window = nullptr;
    // Left only when the event loop ended without a shutdown request.
    delete m_wallet_controller;
    m_wallet_controller = nullptr;
    delete m_client_model;
    m_client_model = nullptr;
    delete platformStyle;
    platformStyle = nullptr;
}

void ZeltarApplication::selectPlatformStyle()
{
    const std::string platformName{globalArgs.GetOptionStringOr("-uiplatform", DEFAULT_UI_PLATFORM)};
    delete platformStyle;
    platformStyle = PlatformStyle::create(QString::fromStdString(platformName));
    if (!platformStyle) platformStyle = PlatformStyle::create(QStringLiteral("other"));
    assert(platformStyle);
}

void ZeltarApplication::applyParameterDefaults()
{
    globalArgs.SoftSetBoolOption("-printtoconsole", false);
    SetUpLogging(globalArgs);
    InitParameterInteraction(globalArgs);
}

void ZeltarApplication::showSplash(const NetworkStyle* networkStyle)
{
    assert(!m_splash);
    m_splash = new SplashScreen(networkStyle);
    m_splash->show();
}

void ZeltarApplication::deleteSplash()
{
    delete m_splash;
    m_splash = nullptr;
}

void ZeltarApplication::attachNode(interfaces::Init& init)
{
    assert(!m_node);
    m_node = init.makeNode();
    m_stop_watcher = std::make_unique<NodeStopWatcher>(*m_node);
    // A second start hands its URI over only to an instance that will show it.
    m_stop_watcher->setStopRequestedHook([this] {
        if (m_payment_server) m_payment_server->refuseConnections();
    });
    if (m_splash) m_splash->attachNode(*m_node);
    if (m_startup_poll_timer) m_startup_poll_timer->start(m_shutdown_poll_interval);
}

void ZeltarApplication::watchStartup(int signal_descriptor)
{
    assert(!m_watching_startup);
    m_watching_startup = true;
    m_signal_descriptor = signal_descriptor;
    if (m_signal_descriptor >= 0) {
        m_signal_notifier = new QSocketNotifier(m_signal_descriptor, QSocketNotifier::Read, this);
        connect(m_signal_notifier, &QSocketNotifier::activated, this, [this] {
            if (TakePendingSignals(m_signal_descriptor)) cancelStartup();
        });
    }
    m_startup_poll_timer = new QTimer(this);
    connect(m_startup_poll_timer, &QTimer::timeout, this, [this] {
        if (m_node && m_node->shutdownRequested()) cancelStartup();
    });
    if (m_node) m_startup_poll_timer->start(m_shutdown_poll_interval);
}

bool ZeltarApplication::startupCancelled()
{
    if (TakePendingSignals(m_signal_descriptor) || (m_node && m_node->shutdownRequested())) cancelStartup();
    return m_startup_cancelled;
}

namespace {
/** Whether a flock on the lock file would succeed now; asked before taking it, whose failures are logged. */
bool dataDirectoryLockLooksFree(const fs::path& dir)
{
    const util::Result<std::FILE*> file{OpenForAppending(dir / ".lock", FinalLink::Refuse, AppendTo::RegularFile)};
    if (!file) return true;
    const bool free{::flock(::fileno(*file), LOCK_EX | LOCK_NB) == 0};
    std::fclose(*file);
    return free;
}


/** The file name of a process's program, without the mark of a binary replaced since it started. */
std::optional<std::string> programName(pid_t pid)
{
    std::error_code ec;
    std::string target{std::filesystem::read_symlink(tinyformat::FormatToString("/proc/%d/exe", pid), ec).filename().string()};
    if (ec || target.empty()) return std::nullopt;
    const std::string replaced{" (deleted)"};
    if (target.size() > replaced.size() && target.ends_with(replaced)) target.resize(target.size() - replaced.size());
    return target;
}

/**
 * The process holding the lock file's flock and its program, from the kernel's lock table; none
 * when it cannot be told (no such table, a process out of sight).
 */
std::optional<std::pair<pid_t, std::string>> flockHolder(const fs::path& lock_file)
{
    struct stat st{};
    if (::stat(lock_file.c_str(), &st) != 0) return std::nullopt;
    const util::Result<std::FILE*> table{OpenForReading("/proc/locks", Readable::RegularFile, FinalLink::Follow)};
    if (!table || !*table) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), *table)) > 0;) text.append(chunk, n);
    std::fclose(*table);
    const std::string file_id{tinyformat::FormatToString("%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino))};
    std::istringstream lines{text};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields{line};
        std::string number, kind, mode, access, id;
        long pid{0};
        if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> mode >> access >> pid >> id) || id != file_id || pid <= 0) continue;
        if (std::optional<std::string> name{programName(static_cast<pid_t>(pid))}) return std::pair{static_cast<pid_t>(pid), *name};
    }
    return std::nullopt;
}
} // namespace

ZeltarApplication::TakeOver ZeltarApplication::waitToTakeOver(std::chrono::milliseconds limit)
{
    const fs::path dir{globalArgs.GetNetDataDir()};
    const auto step{[&]() -> std::optional<TakeOver> {
        if (dataDirectoryLockLooksFree(dir) && util::LockDirectory(dir, ".lock") != util::LockResult::CannotLock) return TakeOver::Started;
        if (PaymentServer::sendToRunningInstance()) return TakeOver::HandedOver;
        // An older build read them and shows them; it is not stopping, as it would have said.
        if (PaymentServer::readWithoutAnswer()) return TakeOver::Failed;
        // Only another start of this program ends to let this one show the URIs; the daemon never takes them.
        const std::optional<std::pair<pid_t, std::string>> holder{flockHolder(dir / ".lock")};
        if (holder && holder->second != programName(::getpid())) {
            m_lock_holder = QStringLiteral("%1 (process %2)").arg(QString::fromStdString(holder->second)).arg(holder->first);
            return TakeOver::HeldByAnotherProgram;
        }
        return std::nullopt;
    }};
    if (const std::optional<TakeOver> done{step()}) return *done;
    QEventLoop loop;
    TakeOver outcome{TakeOver::Failed};
    // Not a silent pause: the user sees what the start waits for and may give up on it.
    const int seconds{int(std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
    const QStringList tried{PaymentServer::triedEndpoints()};
    const QString what{PaymentServer::askedAnInstance()
                           ? tr("Another Zeltar Core runs on this data directory and has not taken the payment URI.")
                           : tr("Another Zeltar Core holds this data directory, and no program answered where it would listen for payment URIs (%1).")
                                 .arg(tried.isEmpty() ? tr("there is no such place") : tried.join(QStringLiteral(", ")))};
    QMessageBox waiting(QMessageBox::Information, QStringLiteral("Zeltar Core"),
                        what + QLatin1Char(' ') + tr("Waiting for it to take the URI or to end, at most %n second(s)…", nullptr, seconds), QMessageBox::Cancel);
    waiting.setObjectName(QStringLiteral("handOverWait"));
    bool gave_up{false};
    connect(&waiting, &QMessageBox::finished, &loop, [&] {
        gave_up = true;
        loop.quit();
    });
    waiting.setModal(false);
    waiting.show();
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (m_startup_cancelled) return loop.quit();
        if (const std::optional<TakeOver> done{step()}) {
            outcome = *done;
            loop.quit();
        }
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    poll.start(DATA_DIRECTORY_RELEASE_POLL);
    loop.exec();
    QObject::disconnect(&waiting, nullptr, &loop, nullptr);
    waiting.hide();
    return m_startup_cancelled || gave_up ? TakeOver::Failed : outcome;
}

void ZeltarApplication::stopWatchingStartup()
{
    if (!m_watching_startup) return;
    m_watching_startup = false;
    delete m_signal_notifier;
    m_signal_notifier = nullptr;
    // A signal that comes after this waits for the node's signal thread, which exists by now.
    CloseSignalDescriptor(m_signal_descriptor);
    m_signal_descriptor = -1;
    delete m_startup_poll_timer;
    m_startup_poll_timer = nullptr;
    if (m_startup_cancelled && !m_stop_requested) {
        m_closing_dialogs = false;
        removeEventFilter(this);
    }
}

void ZeltarApplication::cancelStartup()
{
    if (!m_watching_startup) return;
    m_startup_cancelled = true;
    if (m_payment_server) m_payment_server->stopListening();
    beginClosingDialogs();
    closeOpenDialogs();
}

void ZeltarApplication::sessionEnding()
{
    if (m_watching_startup) {
        cancelStartup();
        return;
    }
    // The shutdown poll takes it as it takes the node's own request, so the node is interrupted
    // once (a direct request here and the poll's would each run the shutdown commands).
    m_session_ending = true;
}

namespace {

void closeAsCancelled(QWidget* window)
{
    // A box's close is its escape button's answer (Abort, OK, Cancel).
    if (qobject_cast<QMessageBox*>(window)) window->close();
    if (auto* dialog{qobject_cast<QDialog*>(window)}; dialog && dialog->isVisible()) {
        dialog->reject();
    } else if (window->isVisible()) {
        window->close();
    }
}

} // namespace

void ZeltarApplication::beginClosingDialogs()
{
    if (m_closing_dialogs) return;
    m_closing_dialogs = true;
    installEventFilter(this);
}

void ZeltarApplication::closeOpenDialogs()
{
    // Each close ends that dialog's own event loop; the code that opened it sees a cancel.
    QList<QWidget*> closed;
    while (QWidget* modal{activeModalWidget()}) {
        if (closed.contains(modal)) break;
        closed.append(modal);
        closeAsCancelled(modal);
    }
    while (QWidget* popup{activePopupWidget()}) {
        if (closed.contains(popup)) break;
        closed.append(popup);
        popup->close();
    }
    // A cancel may delete another dialog: each is looked at only while it still exists.
    QList<QPointer<QWidget>> windows;
    for (QWidget* window : topLevelWidgets()) windows.append(window);
    for (const QPointer<QWidget>& window : windows) {
        if (window && window->isVisible() && qobject_cast<QDialog*>(window.data())) closeAsCancelled(window.data());
    }
}

bool ZeltarApplication::eventFilter(QObject* watched, QEvent* e)
{
    // A dialog shown from now on closes once its own event loop runs: closed earlier, its loop
    // would never end.
    if (m_closing_dialogs && e->type() == QEvent::Show) {
        const auto* widget{qobject_cast<QWidget*>(watched)};
        if (widget && widget->isWindow() && (widget->isModal() || qobject_cast<const QDialog*>(widget))) {
            QMetaObject::invokeMethod(this, &ZeltarApplication::closeOpenDialogs, Qt::QueuedConnection);
        }
    }
    return QApplication::eventFilter(watched, e);
}

bool ZeltarApplication::loadOptionsModel(bool reset_settings)
{
    assert(!m_options_model);
    m_options_model = new OptionsModel(node(), this);
    if (reset_settings) {
        const OptionsModel::ResetOutcome outcome{m_options_model->resetToDefaults()};
        // The start goes on with the settings as they were.
        const QString text{outcome.reset ? outcome.backup_refusal : tr("The settings could not be backed up; nothing was reset: %1.").arg(outcome.failure)};
        if (!text.isEmpty()) {
            QMessageBox box(QMessageBox::Warning, PACKAGE_DISPLAY_NAME, text, QMessageBox::Ok);
            GUIUtil::execMessageBox(box);
        }
    }
    bilingual_str error;
    if (m_options_model->loadSettings(error)) return true;

    fs::path settings_path;
    if (globalArgs.SettingsFilePath(&settings_path)) {
        QString quoted{GUIUtil::pathToText(settings_path)};
        quoted.replace(QLatin1Char('&'), QLatin1String{"&&"});
        quoted.replace(QLatin1Char('"'), QLatin1String{"&\""});
        quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
        error.original += "\n" + tinyformat::FormatToString("Settings file %s might be corrupt or invalid.", quoted.toStdString());
        error.translated += "\n" + tr("Settings file %1 might be corrupt or invalid.").arg(quoted).toStdString();
    }
    ReportInitError(error);
    QMessageBox box(QMessageBox::Critical, PACKAGE_DISPLAY_NAME, QString::fromStdString(error.translated), QMessageBox::Ok);
    GUIUtil::execMessageBox(box);
    return false;
}

void ZeltarApplication::storeIntroPruneTarget(int64_t prune_mib)
{
    m_options_model->applyPruneTarget(PruneGBForTheGUI(prune_mib));
}

void ZeltarApplication::createMainWindow(const NetworkStyle* networkStyle)
{
    m_window = new ZeltarGUI(node(), platformStyle, networkStyle, nullptr);
    connect(m_window, &ZeltarGUI::quitRequested, this, &ZeltarApplication::requestShutdown);

    m_shutdown_poll_timer = new QTimer(m_window);
    connect(m_shutdown_poll_timer, &QTimer::timeout, this, &ZeltarApplication::pollShutdown);
}

void ZeltarApplication::pollShutdown()
{
    if (m_stop_requested) {
        requestShutdown();
        return;
    }
    if (!m_initialized) {
        // The node's own checks end its loading; what it waits for here is a box or question it
        // showed, which closes with its cancelling answer.
        if (m_session_ending || node().shutdownRequested()) {
            m_stop_asked_during_start = true;
            beginClosingDialogs();
            closeOpenDialogs();
        }
        return;
    }
    if (m_session_ending) {
        requestShutdown();
    } else {
        m_window->detectShutdown();
    }
}

bool ZeltarApplication::runBaseInitialize()
{
    return node().baseInitialize();
}

void ZeltarApplication::requestInitialize()
{
    qDebug() << "requestInitialize: Requesting initialize";
    startExecutor();
    m_stop_watcher->interruptOnRequest();
    // A shutdown request while the node loads closes the boxes and questions it shows.
    m_shutdown_poll_timer->start(m_shutdown_poll_interval);
    Q_EMIT requestedInitialize();
}

void ZeltarApplication::startExecutor()
{
    assert(!m_executor);
    m_executor.emplace(node());
    connect(&*m_executor, &InitExecutor::initializeResult, this, &ZeltarApplication::initializeResult);
    connect(&*m_executor, &InitExecutor::shutdownResult, this, [] { QCoreApplication::exit(0); });
    connect(&*m_executor, &InitExecutor::runawayException, this, &ZeltarApplication::handleRunawayException);
    connect(this, &ZeltarApplication::requestedInitialize, &*m_executor, &InitExecutor::initialize);
    connect(this, &ZeltarApplication::requestedShutdown, &*m_executor, &InitExecutor::shutdown);
}

void ZeltarApplication::startPaymentServer()
{
    m_payment_server = new PaymentServer(this, /*startLocalServer=*/true);
}

WId ZeltarApplication::mainWindowId() const
{
    return m_window ? m_window->winId() : 0;
}

interfaces::Node& ZeltarApplication::node() const
{
    assert(m_node);
    return *m_node;
}

void ZeltarApplication::initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info)
{
    qDebug() << "initializeResult: Initialization result:" << success;
    m_initialized = true;
    if (!success || node().shutdownRequested() || m_session_ending) {
        requestShutdown();
        return;
    }
    // From here the node runs: a stop request interrupts it at once, as zeltard's main thread does.
    m_stop_watcher->start();
    deleteSplash();
    LogInfo("Platform customization: %s\n", platformStyle->name().toStdString());
    m_client_model = new ClientModel(node(), m_options_model);
    m_window->setClientModel(m_client_model, &tip_info);
    const bool start_minimized{globalArgs.GetOptionBoolOr("-min", false)};
    if (WalletModel::walletSupportEnabled()) {
        m_wallet_controller = new WalletController(*m_client_model, platformStyle, this);
        m_window->setWalletController(m_wallet_controller, start_minimized);
        if (m_payment_server) m_payment_server->attachOptionsModel(m_options_model);
    }
    if (!start_minimized) {
        m_window->show();
    } else if (!m_window->hasTrayIcon()) {
        m_window->showMinimized();
    }
    Q_EMIT windowShown(m_window);
    if (m_payment_server) {
        m_payment_server->setRecipientHandler([window = QPointer<ZeltarGUI>{m_window}](const SendCoinsRecipient& recipient) {
            return window && window->handlePaymentRequest(recipient);
        });
        connect(m_window, &ZeltarGUI::receivedURI, m_payment_server, &PaymentServer::handleURIOrFile);
        connect(m_payment_server, &PaymentServer::message, [this](const QString& title, const QString& message, unsigned int style) {
            m_window->message(title, message, style, nullptr, QString());
        });
        QTimer::singleShot(PAYMENT_SERVER_READY_DELAY_MS, m_payment_server, &PaymentServer::uiReady);
    }
    if (!m_shutdown_poll_timer->isActive()) m_shutdown_poll_timer->start(m_shutdown_poll_interval);
}

void ZeltarApplication::requestShutdown()
{
    if (m_shutdown_started) return;
    if (!m_stop_requested) {
        m_stop_requested = true;
        beginClosingDialogs();
        m_window->unsubscribeFromCoreSignals();
        if (m_payment_server) m_payment_server->stopListening();
        // As zeltard does: nothing the RPC server or a peer asks is answered from now on.
        m_stop_watcher->interruptOnce();
    }
    closeOpenDialogs();
    // A dialog's own event loop still runs (its close takes effect when control returns to it):
    // the code that opened it must finish before what it works on is deleted. The poll comes back.
    if (QThread::currentThread()->loopLevel() > 1 || activeModalWidget()) {
        if (!m_shutdown_poll_timer->isActive()) m_shutdown_poll_timer->start(m_shutdown_poll_interval);
        return;
    }
    m_shutdown_started = true;
    // Answered as taken when they came: the start's last word names those no send used.
    for (const SendCoinsRecipient& recipient : m_window->takeUnsentPaymentRequests()) {
        PaymentServer::pendingURIs().insert(recipient.link.isEmpty() ? GUIUtil::formatUri(recipient) : recipient.link);
    }
    for (QWidget* w : topLevelWidgets()) w->hide();
    deleteSplash();
    m_shutdown_window = ShutdownWindow::showCenteredOn(m_window);
    qDebug() << "requestShutdown: Requesting shutdown";
    if (m_client_model) m_client_model->stopNotifications();
    m_window->setClientModel(nullptr, nullptr);
    m_shutdown_poll_timer->stop();
    // Here, before the node's shutdown unloads the wallets and what the models read.
    delete m_wallet_controller;
    m_wallet_controller = nullptr;
    delete m_client_model;
    m_client_model = nullptr;
    // Its interruption must be over before the node's shutdown takes down what it interrupts.
    m_stop_watcher->finish();
    Q_EMIT requestedShutdown();
}

bool ZeltarApplication::event(QEvent* e)
{
    if (e->type() == QEvent::Quit) {
        requestShutdown();
        return true;
    }
    return QApplication::event(e);
}

int ZeltarApplication::showLastWord(QMessageBox& box)
{
    if (m_closing_dialogs) {
        m_closing_dialogs = false;
        removeEventFilter(this);
    }
    m_shutdown_window.reset();
    int answer{QMessageBox::NoButton};
    QTimer::singleShot(0, &box, [&] {
        answer = GUIUtil::execMessageBox(box);
        QCoreApplication::exit(0);
    });
    // A new exec clears the end the last one left behind.
    exec();
    return answer;
}

void ZeltarApplication::handleRunawayException(const QString& message)
{
    QMessageBox box(QMessageBox::Critical, tr("Runaway exception"),
                    tr("A fatal error occurred. %1 can no longer continue safely and will quit.").arg(PACKAGE_DISPLAY_NAME) + QStringLiteral("<br><br>") + linkifiedMessage(message),
                    QMessageBox::Ok);
    GUIUtil::execMessageBox(box);
    ::exit(EXIT_FAILURE);
}

void ZeltarApplication::handleNonFatalException(const QString& message)
{
    assert(QThread::currentThread() == thread());
    QMessageBox box(QMessageBox::Warning, tr("Internal error"),
                    tr("An internal error occurred. %1 will attempt to continue safely. This is an unexpected bug which can be reported as described below.").arg(PACKAGE_DISPLAY_NAME) +
                        QStringLiteral("<br><br>") + linkifiedMessage(message),
                    QMessageBox::Ok);
    GUIUtil::execMessageBox(box);
}
