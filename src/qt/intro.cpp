// The data-directory chooser: when to ask, the dialog's texts and prune state, and the checker.
#include <qt/intro.h>
#include <qt/forms/ui_intro.h>

#include <chainparams.h>
#include <common/args.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/optionsmodel.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include <cerrno>
#include <cstring>

#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const QString PACKAGE_DISPLAY_NAME{QStringLiteral("Zeltar Core")};
constexpr uint64_t GB_BYTES{1'000'000'000};
/** Block data a day of backups needs, for the days the prune target can restore. */
constexpr double BLOCK_BYTES_PER_DAY{324'000'000};
/** Below this much space beyond the chain's needs the user is steered towards pruning. */
constexpr int64_t PRUNE_SUGGESTION_MARGIN_GB{10};

/** Why no folder can be made inside the existing folder dir, if that is known beforehand. */
std::optional<QString> whyNothingCanBeMadeIn(const fs::path& dir)
{
    struct statvfs volume{};
    if (::statvfs(dir.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY)) return Intro::tr("it is on a read-only file system");
    struct statfs kind{};
    if (::statfs(dir.c_str(), &kind) == 0) {
        switch (kind.f_type) {
        case SYSFS_MAGIC:
        case PROC_SUPER_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case DEBUGFS_MAGIC:
        case SECURITYFS_MAGIC:
        case BPF_FS_MAGIC:
        case TRACEFS_MAGIC:
        case DEVPTS_SUPER_MAGIC:
            return Intro::tr("it belongs to the kernel's own file system, which holds no folders of users");
        default:
            break;
        }
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return Intro::tr("it may not be written to: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
}

/** A name on the way to path (path included) that is a link to nothing, up to the first that exists. */
std::optional<fs::path> danglingLinkOnTheWay(const fs::path& path)
{
    for (fs::path p{path};; p = p.parent_path()) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(p, ec)) && !fs::exists(p, ec)) return p;
        if (fs::exists(p, ec) || !p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    }
}
} // namespace

int defaultPruneTargetGB()
{
    const int64_t prune_mib{globalArgs.GetOptionInt("-prune").value_or(0)};
    if (prune_mib > 1) return PruneGBForTheGUI(prune_mib);
    return 2;
}

int chainLaunchYear(const CChainParams& params)
{
    const std::chrono::sys_seconds time{std::chrono::seconds{int64_t{params.genesis.nTime}}};
    return static_cast<int>(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(time)}.year());
}

void FreespaceChecker::check()
{
    const fs::path typed{GUIUtil::textToPath(m_query->pathToExamine())};
    uint64_t free_bytes{0};
    int status{StatusOk};
    QString message{tr("A new data directory will be created.")};
    try {
        // Stored as the absolute path it names now, so every later start finds the same folder.
        const fs::path path{absoluteDataDirectory(typed)};
        fs::path ancestor{path};
        while (ancestor.has_parent_path() && !fs::exists(ancestor)) {
            fs::path parent{ancestor.parent_path()};
            if (parent == ancestor) break;
            ancestor = std::move(parent);
        }
        if (const std::optional<fs::path> link{danglingLinkOnTheWay(path)}) {
            std::error_code ec;
            const fs::path target{fs::read_symlink(*link, ec)};
            Q_EMIT reply(StatusError, tr("%1 is a link to %2, which does not exist: no data directory can be made there.").arg(GUIUtil::pathToText(*link), GUIUtil::pathToText(target)), 0);
            return;
        }
        if (ancestor != path && !fs::is_directory(ancestor)) {
            Q_EMIT reply(StatusError, tr("%1 is a file, not a folder: no data directory can be made under it.").arg(GUIUtil::pathToText(ancestor)), 0);
            return;
        }
        if (ancestor != path) {
            if (const std::optional<QString> why{whyNothingCanBeMadeIn(ancestor)}) {
                Q_EMIT reply(StatusError, tr("No data directory can be made in %1: %2.").arg(GUIUtil::pathToText(ancestor), *why), 0);
                return;
            }
        }
        free_bytes = fs::space(ancestor).available;
        if (!typed.is_absolute()) {
            message += QLatin1Char(' ') + tr("A relative path is taken from the folder %1 was started in: %2.").arg(PACKAGE_DISPLAY_NAME, GUIUtil::pathToText(path));
        }
        if (fs::exists(path)) {
            if (fs::is_directory(path)) {
                const QString separator{QStringLiteral("<code>") + QDir::toNativeSeparators(QStringLiteral("/")) + tr("name") + QStringLiteral("</code>")};
                message = tr("Directory already exists. Add %1 if you intend to create a new directory here.").arg(separator);
            } else {
                status = StatusError;
                message = tr("Path already exists, and is not a directory.");
            }
        }
    } catch (const fs::filesystem_error& e) {
        status = StatusError;
        message = tr("Cannot create data directory here.") + QLatin1Char(' ') + QString::fromLocal8Bit(e.code().message().c_str()) + QLatin1Char('.');
    }
    Q_EMIT reply(status, message, free_bytes);
}

fs::path absoluteDataDirectory(const fs::path& typed)
{
    return fs::absolute(typed).lexically_normal();
}

Intro::Intro(QWidget* parent, int64_t blockchain_size_gb, int64_t chain_state_size_gb, int launch_year)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{new Ui::Intro},
      // A chain assumed to need less than a gigabyte still takes some room: never "0 GB".
      m_chain_gb{std::max<int64_t>(blockchain_size_gb, 1)},
      m_state_gb{std::max<int64_t>(chain_state_size_gb, 0)},
      m_prune_gb{defaultPruneTargetGB()}
{
    ui->setupUi(this);
    ui->welcomeLabel->setText(ui->welcomeLabel->text().arg(PACKAGE_DISPLAY_NAME));
    ui->storageLabel->setText(ui->storageLabel->text().arg(PACKAGE_DISPLAY_NAME));
    ui->lblExplanation1->setText(ui->lblExplanation1->text().arg(PACKAGE_DISPLAY_NAME).arg(m_chain_gb).arg(launch_year).arg(tr("Zeltar")));
    ui->lblExplanation2->setText(ui->lblExplanation2->text().arg(PACKAGE_DISPLAY_NAME));

    ui->pruneGB->setRange(1, std::numeric_limits<int>::max());
    if (const std::optional<int64_t> prune{globalArgs.GetOptionInt("-prune")}) {
        // The command line has decided: the box only shows its choice.
        m_prune_untouched = false;
        ui->prune->setChecked(*prune > 0);
        ui->prune->setEnabled(false);
    }
    ui->pruneGB->setValue(static_cast<int>(m_prune_gb));
    ui->pruneGB->setToolTip(ui->prune->toolTip());
    ui->lblPruneSuffix->setToolTip(ui->prune->toolTip());
    refreshStorageTexts(ui->prune->isChecked());

    // Only the user's own click makes the choice; until then each answer for the path shown decides.
    connect(ui->prune, &QCheckBox::clicked, [this] { m_prune_untouched = false; });
    connect(ui->prune, &QCheckBox::toggled, [this](bool prune_checked) {
        refreshStorageTexts(prune_checked);
        refreshFreeSpaceText();
    });
    connect(ui->pruneGB, qOverload<int>(&QSpinBox::valueChanged), [this](int prune_gb) {
        m_prune_gb = prune_gb;
        refreshStorageTexts(ui->prune->isChecked());
        refreshFreeSpaceText();
    });

    startChecker();
}

Intro::~Intro()
{
    delete ui;
    // The checker may be inside pathToExamine; it must be gone before the dialog is.
    m_thread->quit();
    m_thread->wait();
}

QString Intro::chosenDirectory() const
{
    return ui->dataDirectory->text();
}

void Intro::presetDirectory(const QString& dataDir)
{
    ui->dataDirectory->setText(dataDir);
    const bool custom{dataDir != GUIUtil::defaultDataDirectoryText()};
    ui->dataDirDefault->setChecked(!custom);
    ui->dataDirCustom->setChecked(custom);
    ui->dataDirectory->setEnabled(custom);
    ui->ellipsisButton->setEnabled(custom);
}

int64_t Intro::pruneTargetMiB() const
{
    if (!ui->prune->isChecked()) return 0;
    return m_prune_gb * static_cast<int64_t>(GB_BYTES) / 1'048'576;
}

namespace {
const fs::path CHOOSER_LOCK{".welcome.lock"};
constexpr std::chrono::milliseconds CHOOSER_POLL{100};

/** Gives the chooser's lock back once the choice is stored, so that a start that waited reads it. */
struct ChooserLock {
    fs::path folder;
    ~ChooserLock()
    {
        if (!folder.empty()) ReleaseDirectoryLock(folder, CHOOSER_LOCK);
    }
};
} // namespace

bool Intro::waitForOtherChooser(const fs::path& folder)
{
    const auto take{[&] { return util::LockDirectory(folder, CHOOSER_LOCK) != util::LockResult::CannotLock; }};
    if (take()) return true;
    QMessageBox notice(QMessageBox::Information, PACKAGE_DISPLAY_NAME,
                       tr("Another start of %1 asks where to keep its data (the Welcome dialog). This one waits for that choice.").arg(PACKAGE_DISPLAY_NAME),
                       QMessageBox::Cancel);
    notice.setObjectName(QStringLiteral("welcomeWait"));
    notice.setModal(false);
    QEventLoop loop;
    bool cancelled{false};
    connect(&notice, &QMessageBox::finished, &loop, [&] {
        cancelled = true;
        loop.quit();
    });
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (take()) loop.quit();
    });
    notice.show();
    poll.start(CHOOSER_POLL);
    loop.exec();
    QObject::disconnect(&notice, nullptr, &loop, nullptr);
    notice.hide();
    if (cancelled) ReleaseDirectoryLock(folder, CHOOSER_LOCK);
    return !cancelled;
}

bool Intro::pickDataDirectory(bool& did_show_intro, int64_t& prune_mib)
{
    did_show_intro = false;
    QSettings settings;
    // An explicit -datadir wins; an empty one counts as not given.
    if (!globalArgs.GetOptionStringOr("-datadir", "").empty()) return true;

    QString dataDir;
    const auto must_ask{[&] {
        dataDir = settings.value(QStringLiteral("strDataDir"), GUIUtil::defaultDataDirectoryText()).toString();
        // A directory that cannot even be examined is treated as missing: the user is asked.
        std::error_code exists_error;
        const bool dir_exists{fs::exists(GUIUtil::textToPath(dataDir), exists_error)};
        return !dir_exists || globalArgs.GetOptionBoolOr("-choosedatadir", false) || settings.value(QStringLiteral("fReset"), false).toBool() ||
               globalArgs.GetOptionBoolOr("-resetguisettings", false);
    }};
    ChooserLock chooser_lock;
    if (must_ask()) {
        // One chooser at a time for this user: a second click on a first start waits for the
        // first one's choice, then uses it.
        const fs::path folder{GUIUtil::textToPath(QFileInfo(settings.fileName()).absolutePath())};
        std::error_code made_error;
        fs::create_directories(folder, made_error);
        if (!waitForOtherChooser(folder)) return false;
        chooser_lock.folder = folder;
        settings.sync();
    }
    if (must_ask()) {
        // The configuration files are read later; the chain known so far decides the sizes.
        try {
            SelectChainParams(globalArgs.GetSelectedChainType());
        } catch (...) {
            return false;
        }
        const CChainParams& params{GetChainParams()};
        Intro intro(nullptr, static_cast<int64_t>(params.assumedBlockchainSize), static_cast<int64_t>(params.assumedChainStateSize), chainLaunchYear(params));
        intro.presetDirectory(dataDir);
        intro.setWindowIcon(QIcon(QStringLiteral(":icons/zeltar")));
        did_show_intro = true;

        while (true) {
            if (GUIUtil::execDialog(intro) != QDialog::Accepted) return false;
            dataDir = intro.chosenDirectory();
            try {
                const fs::path path{absoluteDataDirectory(GUIUtil::textToPath(dataDir))};
                dataDir = GUIUtil::pathToText(path);
                if (CreateDirectoriesIfMissing(path)) CreateDirectoriesIfMissing(path / "wallets");
                break;
            } catch (const fs::filesystem_error& e) {
                QMessageBox box(QMessageBox::Critical, PACKAGE_DISPLAY_NAME,
                                tr("Error: Specified data directory \"%1\" cannot be created: %2.").arg(dataDir, QString::fromLocal8Bit(e.code().message().c_str())),
                                QMessageBox::Ok);
                GUIUtil::execMessageBox(box);
            }
        }
        prune_mib = intro.pruneTargetMiB();
        settings.setValue(QStringLiteral("strDataDir"), dataDir);
        settings.setValue(QStringLiteral("fReset"), false);
        settings.sync();
    }
    // Soft, so the default is never written into the options and a given -datadir stays.
    if (dataDir != GUIUtil::defaultDataDirectoryText()) globalArgs.SoftSetOption("-datadir", fs::PathToUtf8String(GUIUtil::textToPath(dataDir)));
    return true;
}

QString Intro::pathToExamine()
{
    const QMutexLocker lock{&m_mutex};
    m_check_pending = false;
    return m_path_to_check;
}

void Intro::setStatus(int status, const QString& message, quint64 bytesAvailable)
{
    {
        // An answer for a text already replaced: the one for the text shown follows.
        const QMutexLocker lock{&m_mutex};
        if (m_check_pending) return;
    }
    if (status == FreespaceChecker::StatusError) {
        ui->errorMessage->setText(tr("Error") + QStringLiteral(": ") + message);
        ui->errorMessage->setStyleSheet(QStringLiteral("QLabel { color: #800000 }"));
        ui->freeSpace->setText(QString{});
    } else {
        ui->errorMessage->setText(message);
        ui->errorMessage->setStyleSheet(QString{});
        m_free_bytes = bytesAvailable;
        if (ui->prune->isEnabled() && m_prune_untouched) {
            ui->prune->setChecked(m_free_bytes < static_cast<uint64_t>(m_chain_gb + m_state_gb + PRUNE_SUGGESTION_MARGIN_GB) * GB_BYTES);
        }
        refreshFreeSpaceText();
    }
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(status != FreespaceChecker::StatusError);
}

void Intro::on_dataDirectory_textChanged(const QString& dataDirStr)
{
    // Until the checker has answered for this text.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    queueCheck(dataDirStr);
}

void Intro::on_ellipsisButton_clicked()
{
    const QString dir{GUIUtil::askExistingDirectory(nullptr, tr("Choose data directory"), ui->dataDirectory->text())};
    if (!dir.isEmpty()) ui->dataDirectory->setText(dir);
}

void Intro::on_dataDirDefault_clicked()
{
    presetDirectory(GUIUtil::defaultDataDirectoryText());
}

void Intro::on_dataDirCustom_clicked()
{
    ui->dataDirectory->setEnabled(true);
    ui->ellipsisButton->setEnabled(true);
}

void Intro::startChecker()
{
    m_thread = new QThread(this);
    auto* checker{new FreespaceChecker(this)};
    checker->moveToThread(m_thread);
    connect(checker, &FreespaceChecker::reply, this, &Intro::setStatus);
    connect(this, &Intro::requestCheck, checker, &FreespaceChecker::check);
    // Deleted on its own thread, after its last check.
    connect(m_thread, &QThread::finished, checker, &QObject::deleteLater);
    m_thread->start();
}

void Intro::queueCheck(const QString& dataDir)
{
    const QMutexLocker lock{&m_mutex};
    m_path_to_check = dataDir;
    if (!m_check_pending) {
        m_check_pending = true;
        Q_EMIT requestCheck();
    }
}

void Intro::refreshStorageTexts(bool prune_checked)
{
    m_needed_gb = m_chain_gb + m_state_gb;
    QString size_sentence{tr("At least %1 GB of data will be stored in this directory, and it will grow over time.")};
    if (prune_checked && m_prune_gb <= m_chain_gb) {
        m_needed_gb = m_prune_gb + m_state_gb;
        size_sentence = tr("Approximately %1 GB of data will be stored in this directory.");
    }
    ui->lblExplanation3->setVisible(prune_checked);
    ui->pruneGB->setEnabled(prune_checked);
    // A target typed up to the spin box's limit would give more days than an int holds.
    const double days{std::trunc(static_cast<double>(m_prune_gb) * static_cast<double>(GB_BYTES) / BLOCK_BYTES_PER_DAY)};
    const auto backup_days{static_cast<int>(std::min(days, static_cast<double>(std::numeric_limits<int>::max())))};
    ui->lblPruneSuffix->setText(tr("(sufficient to restore backups %n day(s) old)", "", backup_days));
    ui->sizeWarningLabel->setText(tr("%1 will download and store a copy of the Zeltar block chain.").arg(PACKAGE_DISPLAY_NAME) + QLatin1Char(' ') +
                                  size_sentence.arg(m_needed_gb) + QLatin1Char(' ') + tr("The wallet will also be stored in this directory."));
    adjustSize();
}

void Intro::refreshFreeSpaceText()
{
    const auto free_gb{static_cast<int64_t>(m_free_bytes / GB_BYTES)};
    QString text{tr("%n GB of space available", "", static_cast<int>(free_gb))};
    if (m_free_bytes < static_cast<uint64_t>(m_needed_gb) * GB_BYTES) {
        text += QLatin1Char(' ') + tr("(of %n GB needed)", "", static_cast<int>(m_needed_gb));
        ui->freeSpace->setStyleSheet(QStringLiteral("QLabel { color: #800000 }"));
    } else if (free_gb - m_needed_gb < PRUNE_SUGGESTION_MARGIN_GB) {
        text += QLatin1Char(' ') + tr("(%n GB needed for full chain)", "", static_cast<int>(m_needed_gb));
        ui->freeSpace->setStyleSheet(QStringLiteral("QLabel { color: #999900 }"));
    } else {
        ui->freeSpace->setStyleSheet(QString{});
    }
    ui->freeSpace->setText(text + QLatin1Char('.'));
}
