// zeltar-qt's start-up sequence, from the Init object to the event loop and the exit status.
#include <qt/zeltar.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/init.h>
#include <common/system.h>
#include <compat/signal_descriptor.h>
#include <init.h>
#include <init/node_options.h>
#include <interfaces/init.h>
#include <logging.h>
#include <node/interface_ui.h>
#include <noui.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/guiutil_widgets.h>
#include <qt/intro.h>
#include <qt/networkstyle.h>
#include <qt/paymentserver.h>
#include <qt/platformstyle.h>
#include <qt/utilitydialog.h>
#include <qt/walletmodel.h>
#include <qt/winshutdownmonitor.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>
#include <qt/zeltarqtinit.h>
#include <tinyformat.h>
#include <util/exception.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/result.h>
#include <util/threadnames.h>

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTranslator>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString PACKAGE_DISPLAY_NAME{QStringLiteral("Zeltar Core")};
/** Characters; longer plain tool tips are wrapped. */
constexpr int TOOL_TIP_WRAP_THRESHOLD{80};
/** How long a start whose URI a stopping instance did not take waits for that instance to end. */
constexpr std::chrono::seconds HANDOVER_WAIT_LIMIT{120};

void showCriticalBox(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, PACKAGE_DISPLAY_NAME, text, QMessageBox::Ok);
    GUIUtil::execMessageBox(box);
}

/** Loose tokens are accepted only as payment URIs after every option; false after the report. */
bool checkCommandLineTokens(int argc, char* argv[])
{
    bool payment_uri_seen{false};
    for (int i{1}; i < argc; ++i) {
        const QString token{QString::fromLocal8Bit(argv[i])};
        bool invalid{!token.startsWith(QLatin1Char('-'))};
        if (token.startsWith(QLatin1String{"zeltar:"}, Qt::CaseInsensitive)) {
            invalid = false;
            payment_uri_seen = true;
        }
        if (payment_uri_seen && token.startsWith(QLatin1Char('-'))) {
            ReportInitError(UntranslatedText(tinyformat::FormatToString("Options ('%s') cannot follow a KEP-21 payment URI", argv[i])));
            showCriticalBox(QStringLiteral("Options ('%1') cannot follow a KEP-21 payment URI").arg(token));
            return false;
        }
        if (invalid) {
            ReportInitError(UntranslatedText(tinyformat::FormatToString(
                "Command line contains unexpected token '%s', see zeltar-qt -h for a list of options.", argv[i])));
            showCriticalBox(QStringLiteral("Command line contains unexpected token '%1', see zeltar-qt -h for a list of options.").arg(token));
            return false;
        }
    }
    return true;
}

QString bulletList(const std::vector<std::string>& details)
{
    return QString::fromStdString(formatBulletList(details, "\n"));
}

/**
 * The payment URIs this start took, from its command line or from other starts, that no send used
 * (its window had not shown, no wallet was open, a send was under way, or they were still on a send
 * page): its last word names them, as they came and in arrival order. A start that failed says so
 * in a box; one that was asked to stop does not hold the stop up with a box and says it in the log
 * and on standard error.
 */
class HeldUrisReport
{
public:
    explicit HeldUrisReport(ZeltarApplication& app) : m_app{app} {}
    HeldUrisReport(const HeldUrisReport&) = delete;
    HeldUrisReport& operator=(const HeldUrisReport&) = delete;
    ~HeldUrisReport()
    {
        const QStringList uris{PaymentServer::pendingURIs().values()};
        if (uris.isEmpty()) return;
        try {
            // Without wallets no send page could have shown them: the user is told why.
            const QString text{WalletModel::walletSupportEnabled()
                                   ? QObject::tr("%1 ended before these payment URIs were paid from a send page; open them again once it runs:").arg(PACKAGE_DISPLAY_NAME)
                                   : QObject::tr("Payment URIs cannot be shown while wallets are disabled (-disablewallet). Start without it to pay:")};
            LogInfo("Payment URIs: %s %s\n", text.toStdString(), uris.join(QLatin1Char(' ')).toStdString());
            std::fprintf(stderr, "%s\n%s\n", text.toLocal8Bit().constData(), uris.join(QLatin1Char('\n')).toLocal8Bit().constData());
            std::fflush(stderr);
            if (status == EXIT_SUCCESS || m_app.startupCancelled() || m_app.stopAskedDuringStart()) return;
            QMessageBox box(QMessageBox::Warning, PACKAGE_DISPLAY_NAME, text, QMessageBox::Ok);
            box.setInformativeText(uris.join(QLatin1Char('\n')));
            m_app.showLastWord(box);
        } catch (const std::exception&) {
            // Already in the log and on standard error, as far as it got.
        }
    }
    /** Stays a failure for every end before the main loop's own status is known. */
    int status{EXIT_FAILURE};

private:
    ZeltarApplication& m_app;
};

} // namespace

void registerGuiOptions(ArgsManager& args)
{
    args.AddArg("-choosedatadir", tinyformat::FormatToString("Choose data directory on startup (default: %u)", 0), ANY_VALUE, CAT_UI);
    args.AddArg("-lang=<lang>", "Set language, for example \"de_DE\" (default: system locale)", ANY_VALUE, CAT_UI);
    args.AddArg("-min", "Start minimized", ANY_VALUE, CAT_UI);
    args.AddArg("-resetguisettings", "Reset all settings changed in the GUI", ANY_VALUE, CAT_UI);
    args.AddArg("-splash", tinyformat::FormatToString("Show splash screen on startup (default: %u)", 1), ANY_VALUE, CAT_UI);
    args.AddArg("-uiplatform", tinyformat::FormatToString("Select platform to customize UI for (one of windows, macosx, other; default: %s)", DEFAULT_UI_PLATFORM),
                ANY_VALUE | HELP_DEBUG_ONLY, CAT_UI);
}

std::array<std::pair<QString, QString>, 4> translationFiles(const QString& lang_territory)
{
    const qsizetype underscore{lang_territory.lastIndexOf(QLatin1Char('_'))};
    const QString lang{underscore < 0 ? QString{} : lang_territory.left(underscore)};
    const QString qt_dir{QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    const QString own_dir{QStringLiteral(":/translations/")};
    return {{
        {QStringLiteral("qt_") + lang, qt_dir},
        {QStringLiteral("qt_") + lang_territory, qt_dir},
        {lang, own_dir},
        {lang_territory, own_dir},
    }};
}

void loadTranslations(QTranslator& qtTranslatorBase, QTranslator& qtTranslator, QTranslator& translatorBase, QTranslator& translator)
{
    const std::array<QTranslator*, 4> translators{&qtTranslatorBase, &qtTranslator, &translatorBase, &translator};
    for (QTranslator* t : translators) QApplication::removeTranslator(t);

    QString lang_territory{QLocale::system().name()};
    const QString stored{QSettings().value(QStringLiteral("language"), QString{}).toString()};
    if (!stored.isEmpty()) lang_territory = stored;
    lang_territory = QString::fromStdString(globalArgs.GetOptionStringOr("-lang", lang_territory.toStdString()));

    const auto files{translationFiles(lang_territory)};
    for (size_t i{0}; i < translators.size(); ++i) {
        if (translators[i]->load(files[i].first, files[i].second)) QApplication::installTranslator(translators[i]);
    }
}

bool promptUnreadableSettings(const bilingual_str& error, const std::vector<std::string>& details)
{
    QMessageBox box(QMessageBox::Critical, PACKAGE_DISPLAY_NAME, QString::fromStdString(tinyformat::FormatToString("%s.", error.translated)),
                    QMessageBox::Reset | QMessageBox::Abort);
    box.setInformativeText(QObject::tr("Do you want to reset settings to default values, or to abort without making changes?"));
    box.setDetailedText(bulletList(details));
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Reset);
    switch (GUIUtil::execMessageBox(box)) {
    case QMessageBox::Reset:
        return false;
    case QMessageBox::Abort:
        return true;
    default:
        assert(false);
        std::abort();
    }
}

void showSettingsWriteError(const bilingual_str& error, const std::vector<std::string>& details)
{
    QMessageBox box(QMessageBox::Critical, PACKAGE_DISPLAY_NAME, QString::fromStdString(tinyformat::FormatToString("%s.", error.translated)),
                    QMessageBox::Ok);
    // The settings file is never written through a link: telling the user to make it writable would not help.
    fs::path settings_path;
    struct stat st{};
    if (globalArgs.SettingsFilePath(&settings_path) && ::lstat(settings_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        box.setInformativeText(QObject::tr("A fatal error occurred. The settings file %1 is a symbolic link, which is never written through: "
                                           "put the file itself in its place, or try running with -nosettings.")
                                   .arg(GUIUtil::pathToText(settings_path)));
    } else {
        box.setInformativeText(QObject::tr("A fatal error occurred. Check that settings file is writable, or try running with -nosettings."));
    }
    box.setDetailedText(bulletList(details));
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    GUIUtil::execMessageBox(box);
}

static int reportSettingValueError(const SettingValueError& error)
{
    std::string text{error.what()};
    if (const std::optional<std::string> note{SettingsFileNote(globalArgs)}) text += "\n" + *note;
    ReportInitError(UntranslatedText(text));
    QMessageBox box(QMessageBox::Critical, PACKAGE_DISPLAY_NAME, QString::fromStdString(text), QMessageBox::Ok);
    GUIUtil::execMessageBox(box);
    return EXIT_FAILURE;
}

/**
 * Qt names its settings and runtime folders from these, turning odd bytes into U+FFFD: a folder
 * of another name would be made. Left out, Qt takes its defaults.
 */
static void ignoreNonUtf8Folders()
{
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
        const char* const value{std::getenv(name)};
        if (!value || fs::IsUtf8Path(std::filesystem::path{value})) continue;
        LogWarning("%s names a path that is not UTF-8: \"%s\"; it is ignored", name, fs::PathToEscapedText(std::filesystem::path{value}));
        ::unsetenv(name);
    }
}

/**
 * Qt reads and rewrites its settings file by name, blocking on a FIFO there for ever; a directory
 * or device is no settings file either. A link is followed, as a user's dotfiles set it up.
 */
static std::optional<QString> guiSettingsFileRefusal()
{
    // Named as Qt names them (a QSettings object would read them at once): the application's
    // file and the organisation's, which it reads too.
    const QString folder{QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')};
    const QString organization{QApplication::organizationName()};
    for (const QString& path : {folder + organization + QLatin1Char('/') + QApplication::applicationName() + QStringLiteral(".conf"),
                                folder + organization + QStringLiteral(".conf")}) {
        const util::Result<int> opened{OpenDescriptorForReading(GUIUtil::textToPath(path), Readable::RegularFile, FinalLink::Follow)};
        if (!opened) return QObject::tr("The GUI settings file %1 cannot be used: %2.").arg(path, QString::fromStdString(util::ErrorString(opened).translated));
        if (*opened >= 0) ::close(*opened);
    }
    return std::nullopt;
}

/** False, after saying why, when the GUI settings file is no regular file. */
static bool checkGuiSettingsFile()
{
    const std::optional<QString> refusal{guiSettingsFileRefusal()};
    if (!refusal) return true;
    ReportInitError(UntranslatedText(refusal->toStdString()));
    showCriticalBox(QObject::tr("Error: %1").arg(*refusal));
    return false;
}

/**
 * The HOME check InitConfig makes, but before the data-directory chooser and the GUI's settings
 * store, which Qt keeps under HOME unless XDG_CONFIG_HOME names a folder.
 */
static std::optional<std::string> nonUtf8HomeRefusal()
{
    if (std::optional<std::string> refusal{NonUtf8ConfigPathText(globalArgs)}) return refusal;
    const char* const config_home{std::getenv("XDG_CONFIG_HOME")};
    if (config_home && config_home[0] == '/') return std::nullopt;
    const char* const home{std::getenv("HOME")};
    if (std::optional<std::string> refusal{NonUtf8PathText("HOME", home ? home : "")}) return *refusal + "; set XDG_CONFIG_HOME for the GUI's settings";
    return std::nullopt;
}

/** A start-up step that threw (a home whose name the node cannot use, for one): its reason, then the end. */
static int reportStartupFailure(const std::exception& error)
{
    ReportInitError(UntranslatedText(error.what()));
    showCriticalBox(QObject::tr("Error: %1").arg(QString::fromStdString(error.what())));
    return EXIT_FAILURE;
}

std::string formatBulletList(const std::vector<std::string>& items, const std::string& separator)
{
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += "- " + item;
    }
    return out;
}

void DebugMessageHandler(QtMsgType type, const QMessageLogContext& /*context*/, const QString& msg)
{
    if (type == QtDebugMsg) {
        if (WillLog(KXLog::QT, KXLog::Level::Debug)) {
            LogFormattedAt(KXLog::QT, KXLog::Level::Debug, /*should_ratelimit=*/false, "GUI: %s\n", msg.toStdString());
        }
    } else {
        LogFormattedAt(KXLog::ALL, KXLog::Level::Info, /*should_ratelimit=*/true, "GUI: %s", msg.toStdString());
    }
}

QString singleInstanceServerName()
{
    // By the directory's identity, so that every way to it meets: a link, a relative path, a bind
    // mount. A first start may come before the node makes it; it is made here, as the node would.
    const fs::path dir{globalArgs.GetNetDataDir()};
    // Another start may make it between the look and this one's attempt: it is there all the same.
    struct stat st{};
    if (!dir.empty() && (::stat(dir.c_str(), &st) == 0 || (errno == ENOENT && (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && ::stat(dir.c_str(), &st) == 0))) {
        return QStringLiteral("ZeltarQt") + QString::number(qHash(QStringLiteral("%1:%2").arg(quint64{st.st_dev}).arg(quint64{st.st_ino}), 0));
    }
    // Resolved, so that every spelling of one directory (a link to it, a relative path) meets.
    std::error_code ec;
    const fs::path resolved{std::filesystem::weakly_canonical(dir, ec)};
    const fs::path& named{ec ? dir : resolved};
    // A link may lead to bytes that are not text: they are named escaped, marked by a character no
    // path holds, so that they meet neither the lossy text of another such path nor a plain one.
    const QString path{fs::IsUtf8Path(named) ? QString::fromStdString(fs::PathToUtf8String(named))
                                             : QChar(0) + QString::fromStdString(fs::PathToEscapedText(named))};
    return QStringLiteral("ZeltarQt") + QString::number(qHash(path, 0));
}

int GuiMain(int argc, char* argv[])
{
    std::unique_ptr<interfaces::Init> init{interfaces::CreateGuiInit(argc, argv)};
    SetupProcessEnvironment();
    ignoreNonUtf8Folders();
    util::SetInternalThreadName("main");
    // The node's signal thread takes these with sigwait, so no thread may leave them open; the
    // toolkit and the data-directory chooser start threads before the node's set-up runs. Until
    // the node runs, the application reads them from a descriptor instead.
    const sigset_t shutdown_signals{BlockShutdownSignals()};
    noui_connect();

    Q_INIT_RESOURCE(zeltar);
    Q_INIT_RESOURCE(zeltar_fonts);
    Q_INIT_RESOURCE(zeltar_translations);
    // Made once the chain is known; the main window reads it until the application is gone.
    std::unique_ptr<const NetworkStyle> networkStyle;
    ZeltarApplication app;
    app.watchStartup(OpenSignalDescriptor(shutdown_signals));
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, &ZeltarApplication::sessionEnding);
    // A build without the font falls back to the system's fixed-pitch font.
    if (QFile::exists(QStringLiteral(":/fonts/monospace"))) GUIUtil::loadApplicationFont(QStringLiteral(":/fonts/monospace"));

    RegisterNodeOptions(globalArgs, init->canListenForIpc());
    registerGuiOptions(globalArgs);
    // Every end from here on, an early error's too, names the links it was given and did not use.
    PaymentServer::collectCommandLineURIs(argc, argv);
    HeldUrisReport held_uris{app};
    std::string error;
    if (!globalArgs.ParseCommandLine(argc, argv, error)) {
        ReportInitError(UntranslatedText(tinyformat::FormatToString("Error parsing command line arguments: %s", error)));
        showCriticalBox(QStringLiteral("Error parsing command line arguments: %1.").arg(QString::fromStdString(error)));
        return EXIT_FAILURE;
    }
    if (!checkCommandLineTokens(argc, argv)) return EXIT_FAILURE;

    app.selectPlatformStyle();
    QApplication::setOrganizationName(QStringLiteral("Zeltar"));
    QApplication::setOrganizationDomain(QStringLiteral("zeltar.org"));
    QApplication::setApplicationName(QStringLiteral("Zeltar-Qt"));

    if (!checkGuiSettingsFile()) return EXIT_FAILURE;
    QTranslator qtTranslatorBase, qtTranslator, translatorBase, translator;
    loadTranslations(qtTranslatorBase, qtTranslator, translatorBase, translator);

    // Printed rather than shown, so that a script's zeltar-qt -version ends by itself.
    if (IsHelpRequested(globalArgs) || globalArgs.GetOptionBoolOr("-version", false)) {
        std::fputs(helpMessageText(globalArgs.GetOptionBoolOr("-version", false)).toStdString().c_str(), stdout);
        std::fflush(stdout);
        held_uris.status = EXIT_SUCCESS;
        return EXIT_SUCCESS;
    }

    // Before the chooser or anything else makes a folder under a name that is not HOME's.
    if (const std::optional<std::string> refusal{nonUtf8HomeRefusal()}) {
        ReportInitError(UntranslatedText(*refusal));
        showCriticalBox(QObject::tr("Error: %1").arg(QString::fromStdString(*refusal)));
        return EXIT_FAILURE;
    }
    // Long plain tool tips are wrapped as rich text.
    app.installEventFilter(new GUIUtil::ToolTipToRichTextFilter(TOOL_TIP_WRAP_THRESHOLD, &app));
    // The data-directory chooser reports these.
    bool intro_was_shown{false};
    int64_t intro_prune_mib{0};
    std::optional<common::ConfigError> config_error;
    try {
        // A data directory that an absolutely named configuration file sets is given, as -datadir is.
        const bool datadir_named{common::ConfigNamesDataDir(globalArgs)};
        if (app.startupCancelled() || (!datadir_named && !Intro::pickDataDirectory(intro_was_shown, intro_prune_mib)) || app.startupCancelled()) {
            held_uris.status = EXIT_SUCCESS;
            return EXIT_SUCCESS;
        }
        config_error = common::InitConfig(globalArgs, promptUnreadableSettings);
    } catch (const std::exception& e) {
        return reportStartupFailure(e);
    }
    if (config_error) {
        ReportInitError(config_error->message, config_error->details);
        switch (config_error->status) {
        case common::ConfigErrorStatus::SETTINGS_WRITE_FAILED:
            showSettingsWriteError(config_error->message, config_error->details);
            break;
        case common::ConfigErrorStatus::ABORTED:
            break;
        case common::ConfigErrorStatus::FAILED:
            showCriticalBox(QObject::tr("Error: %1").arg(QString::fromStdString(config_error->message.translated)));
            break;
        }
        return EXIT_FAILURE;
    }
    // The session's end, whenever a dialog's or the main event loop delivers it.
    std::optional<WinShutdownMonitor> shutdown_monitor;
    // From here on the settings file's values are read: one of the wrong kind ends the start.
    try {
        // Each chain keeps GUI settings of its own, under its application name.
        networkStyle.reset(NetworkStyle::forChain(GetChainParams().chainType));
        assert(networkStyle && "!networkStyle.isNull()");
        QApplication::setApplicationName(networkStyle->applicationName());
        if (!checkGuiSettingsFile()) return EXIT_FAILURE;
        // The language stored for the selected chain may differ.
        loadTranslations(qtTranslatorBase, qtTranslator, translatorBase, translator);

        // A running instance of this data directory took every URI: nothing is left for this one.
        if (PaymentServer::sendToRunningInstance()) ::exit(EXIT_SUCCESS);
        // One that did not take them (it is stopping) must end before this start can show them.
        const ZeltarApplication::TakeOver take_over{PaymentServer::pendingURIs().isEmpty() ? ZeltarApplication::TakeOver::Started : app.waitToTakeOver(HANDOVER_WAIT_LIMIT)};
        if (take_over == ZeltarApplication::TakeOver::HandedOver) ::exit(EXIT_SUCCESS);
        if (take_over == ZeltarApplication::TakeOver::Failed || take_over == ZeltarApplication::TakeOver::HeldByAnotherProgram) {
            const bool cancelled{app.startupCancelled()};
            const QStringList uris{PaymentServer::pendingURIs().values()};
            QString text;
            if (take_over == ZeltarApplication::TakeOver::HeldByAnotherProgram) {
                text = QObject::tr("The payment URI could not be handed over: %1 holds this data directory and does not take payment URIs.").arg(app.lockHolder());
            } else if (PaymentServer::readWithoutAnswer()) {
                text = QObject::tr("The payment URI was handed to another %1 on this data directory, which read it but did not answer whether it will show it "
                                   "(an older version does not answer): look for it there.")
                           .arg(PACKAGE_DISPLAY_NAME);
            } else if (PaymentServer::askedAnInstance()) {
                text = QObject::tr("The payment URI could not be handed over: another %1 runs on this data directory and did not take it.").arg(PACKAGE_DISPLAY_NAME);
            } else {
                const QStringList tried{PaymentServer::triedEndpoints()};
                text = QObject::tr("The payment URI could not be handed over: another %1 holds this data directory, and no program answered where it would listen for payment URIs (%2).")
                           .arg(PACKAGE_DISPLAY_NAME, tried.isEmpty() ? QObject::tr("there is no such place") : tried.join(QStringLiteral(", ")));
            }
            ReportInitError(UntranslatedText(text.toStdString() + " " + uris.join(QLatin1Char(' ')).toStdString()));
            if (!cancelled) {
                QMessageBox box(QMessageBox::Critical, PACKAGE_DISPLAY_NAME, text, QMessageBox::Ok);
                box.setInformativeText(uris.join(QLatin1Char('\n')));
                GUIUtil::execMessageBox(box);
            }
            // Named just now: the last word does not name them again.
            PaymentServer::pendingURIs().clear();
            return EXIT_FAILURE;
        }
        if (WalletModel::walletSupportEnabled()) {
            app.startPaymentServer();
        } else if (!PaymentServer::pendingURIs().isEmpty()) {
            LogInfo("Payment URIs: not shown, wallets are disabled: %s\n", PaymentServer::pendingURIs().values().join(QLatin1Char(' ')).toStdString());
            // Held until the window says so: a start that ends before it names them in its last word.
            QObject::connect(&app, &ZeltarApplication::windowShown, &app, [](ZeltarGUI* window) {
                const QStringList uris{std::exchange(PaymentServer::pendingURIs(), {}).values()};
                window->message(QObject::tr("URI handling"),
                                QObject::tr("Payment URIs cannot be shown while wallets are disabled (-disablewallet). Start without it to pay:") + QLatin1Char('\n') +
                                    uris.join(QLatin1Char('\n')),
                                CNodeUIInterface::STYLE_ICON_WARNING);
            });
        }

        app.installEventFilter(new GUIUtil::LabelOutOfFocusEventFilter(&app));
        shutdown_monitor.emplace([&app] { app.sessionEnding(); });
        if constexpr (nativeSessionEndMessages()) app.installNativeEventFilter(&*shutdown_monitor);
        qInstallMessageHandler(DebugMessageHandler);
        app.applyParameterDefaults();
        GUIUtil::LogQtInfo();
        if (globalArgs.GetOptionBoolOr("-splash", true) && !globalArgs.GetOptionBoolOr("-min", false)) app.showSplash(networkStyle.get());
        // The node is not even made for a start-up that was cancelled.
        if (app.startupCancelled()) return EXIT_SUCCESS;
        app.attachNode(*init);
        if (!app.loadOptionsModel(globalArgs.GetOptionBoolOr("-resetguisettings", false))) return EXIT_FAILURE;
        if (intro_was_shown) app.storeIntroPruneTarget(intro_prune_mib);
    } catch (const SettingValueError& e) {
        return reportSettingValueError(e);
    } catch (const std::exception& e) {
        return reportStartupFailure(e);
    }

    if (app.startupCancelled()) return EXIT_SUCCESS;
    int rv{EXIT_SUCCESS};
    try {
        app.createMainWindow(networkStyle.get());
        if (!app.runBaseInitialize()) {
            rv = EXIT_FAILURE;
        } else if (!app.startupCancelled()) {
            app.stopWatchingStartup();
            app.requestInitialize();
            WinShutdownMonitor::registerShutdownBlockReason(QObject::tr("%1 didn't yet exit safely…").arg(PACKAGE_DISPLAY_NAME), app.mainWindowId());
            app.exec();
            rv = app.node().getExitStatus();
            held_uris.status = rv;
        }
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(app.node().getWarnings().translated));
    } catch (...) {
        PrintExceptionContinue(nullptr, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(app.node().getWarnings().translated));
    }
    return rv;
}
