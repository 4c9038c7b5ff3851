// The modal and file-dialog seams, the thread-aware connection type, the slot exception report,
// and the display texts and widget helpers every window shares.
#include <qt/guiutil.h>

#include <addresstype.h>
#include <chainparams.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <qt/addressvalidators.h>
#include <qt/qvalidatedlineedit.h>
#include <util/exception.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <QAbstractButton>
#include <QAbstractFileIconProvider>
#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QMimeType>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QTime>
#include <QTreeView>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <sys/stat.h>

namespace GUIUtil {
namespace {

// Built on first use and returned by reference, so the same function serves to set and to read the
// handler. An empty handler means the real dialogs run.
std::function<int(QDialog&)>& ModalHandler()
{
    static std::function<int(QDialog&)> handler;
    return handler;
}

std::function<FileDialogAnswer(const FileDialogRequest&)>& FileDialogHandler()
{
    static std::function<FileDialogAnswer(const FileDialogRequest&)> handler;
    return handler;
}

/** The families each registered resource font gave, so monospaceFont names what was really loaded. */
std::map<QString, QString>& RegisteredFontFamilies()
{
    static std::map<QString, QString> families;
    return families;
}

const QString EMBEDDED_MONOSPACE_FONT{QStringLiteral(":/fonts/monospace")};

/**
 * Names and icons from the file's name and kind alone. The toolkit's own provider reads the start
 * of each listed file to tell its type, and opening a wallet's file in this process and closing it
 * again drops the locks SQLite holds on it.
 */
class NameOnlyIconProvider : public QAbstractFileIconProvider
{
public:
    NameOnlyIconProvider() { setOptions(DontUseCustomDirectoryIcons); }
    QIcon icon(IconType type) const override { return m_icons.icon(type); }
    QIcon icon(const QFileInfo& info) const override { return m_icons.icon(info.isDir() ? Folder : File); }
    QString type(const QFileInfo& info) const override
    {
        if (info.isDir()) return QObject::tr("Folder");
        // MatchExtension keeps to the name, where the default mode may read the contents. An
        // unknown extension gives the default type, shown as plain File.
        const QMimeType mime{QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchExtension)};
        return mime.isDefault() ? QObject::tr("File") : mime.comment();
    }

private:
    QFileIconProvider m_icons;
};

/**
 * The toolkit's dialog opens at a size that cuts its detail columns short: each column gets room
 * for what it lists (a name of 32 characters, a size, a type, a date and time), and the dialog for
 * its side bar and those columns. The screen-fit filter still keeps it on a small screen.
 */
void fitFileColumns(QFileDialog& dialog)
{
    // This is Qt's internal object name. If it is not found, the dialog keeps its own size.
    auto* view{dialog.findChild<QTreeView*>(QStringLiteral("treeView"))};
    if (!view) return;
    const QFontMetrics metrics{view->font()};
    const int padding{metrics.horizontalAdvance(QStringLiteral("xxxx"))};
    // In the order of the view's columns: the loop below pairs them by index and stops at the
    // shorter of the two lists.
    const QString samples[]{
        QString(32, QLatin1Char('x')),
        QStringLiteral("1023.99 KiB"),
        QStringLiteral("psbt File"),
        QLocale().toString(QDateTime(QDate(2000, 12, 28), QTime(23, 59, 59)), QLocale::ShortFormat),
    };
    QHeaderView* header{view->header()};
    int columns{0};
    for (int i{0}; i < header->count() && i < int(std::size(samples)); ++i) {
        // A title wider than its sample wins: sample 80, title 95 and padding 28 give 123 pixels.
        const int width{std::max(metrics.horizontalAdvance(samples[i]), header->sectionSizeHint(i)) + padding};
        header->resizeSection(i, width);
        columns += width;
    }
    const QWidget* sidebar{dialog.findChild<QWidget*>(QStringLiteral("sidebar"))};
    // The width around the list: the side bar plus the dialog's hint beyond the view's. Side bar
    // 100, dialog 600 and view 256 give 444; columns of 700 and a scroll bar of 15 then make the
    // dialog 1159 wide.
    const int sides{(sidebar ? sidebar->sizeHint().width() : 0) + dialog.sizeHint().width() - view->sizeHint().width()};
    dialog.resize(std::max(dialog.sizeHint().width(), columns + view->verticalScrollBar()->sizeHint().width() + std::max(sides, 0)), dialog.sizeHint().height());
}

FileDialogAnswer runFileDialog(QWidget* parent, const FileDialogRequest& request)
{
    if (FileDialogHandler()) return FileDialogHandler()(request);
    // The platform's own dialog cannot be told not to read the files it lists.
    QFileDialog dialog(parent, request.caption, request.dir, request.directory ? QString{} : request.filter);
    NameOnlyIconProvider icons;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::DontUseCustomDirectoryIcons);
    dialog.setIconProvider(&icons);
    // A directory request wins over save, and its filter was already dropped above.
    if (request.directory) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else if (request.save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
    } else {
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    // Finds its widgets in Qt's own dialog, so it depends on DontUseNativeDialog being set before.
    fitFileColumns(dialog);
    // Stays empty on cancel; an empty file name is how callers see that nothing was chosen.
    FileDialogAnswer answer;
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
        answer.file_name = dialog.selectedFiles().constFirst();
        answer.selected_filter = dialog.selectedNameFilter();
    }
    return answer;
}

/** The shared half of both file dialogs: the start directory, the dialog, native separators. */
std::pair<QString, QString> askFileName(bool save, QWidget* parent, const QString& caption, const QString& dir, const QString& filter)
{
    FileDialogRequest request;
    request.save = save;
    request.caption = caption;
    // An empty directory means the user's documents folder; askExistingDirectory makes no such
    // replacement.
    request.dir = dir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) : dir;
    request.filter = filter;
    const FileDialogAnswer answer{runFileDialog(parent, request)};
    return {QDir::toNativeSeparators(answer.file_name), filterSuffix(answer.selected_filter)};
}

} // namespace

int execMessageBox(QMessageBox& box)
{
    // The handler's return value stands for the clicked button, so for a message box it must be a
    // standard button value such as QMessageBox::Yes.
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

// Must be asked on the thread that makes the call, each time. On the GUI thread a blocking queued
// call would wait for itself forever, so the direct type is used there; other threads block until
// the GUI thread has run the slot.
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
    // The widget owns the shortcut. The window context makes it work wherever the focus is within
    // that window.
    auto* shortcut{new QShortcut(QKeySequence(QObject::tr("Ctrl+W"), QKeySequence::NativeText), widget)};
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, widget, &QWidget::close);
}

QString htmlEscapeText(const QString& text, bool multi_line)
{
    QString escaped{text.toHtmlEscaped()};
    // Done after the escaping, which would otherwise turn the inserted line-break tags into
    // visible text. The newline itself is kept.
    if (multi_line) escaped.replace(QLatin1String{"\n"}, QLatin1String{"<br>\n"});
    return escaped;
}

QString htmlEscapeText(const std::string& text, bool multi_line)
{
    return htmlEscapeText(QString::fromStdString(text), multi_line);
}

QString linkifyText(const QString& source, const QString& link)
{
    QString result{source};
    // Replaces each occurrence; the inserted text is not searched again, although it contains the
    // link twice. Nothing is escaped here, so source and link must already be fit for rich text.
    result.replace(link, QLatin1String{"<a href=\""} + link + QLatin1String{"\">"} + link + QLatin1String{"</a>"});
    return result;
}

QString walletDisplayName(const QString& name)
{
    return name.isEmpty() ? QLatin1Char('[') + QObject::tr("default wallet") + QLatin1Char(']') : name;
}

QString walletDisplayName(const std::string& name)
{
    return walletDisplayName(QString::fromStdString(name));
}

QString dateTimeText(const QDateTime& date_time)
{
    return QLocale::system().toString(date_time.date(), QLocale::ShortFormat) + QLatin1Char(' ') + date_time.toString(QStringLiteral("hh:mm"));
}

QString dateTimeText(qint64 seconds_since_epoch)
{
    return dateTimeText(QDateTime::fromSecsSinceEpoch(seconds_since_epoch));
}

QDateTime dayStartTime(const QDate& date)
{
    // The day's first valid moment, which is not midnight where a clock change skips midnight.
    return date.startOfDay();
}

QString byteCountText(quint64 bytes)
{
    // Units are powers of 1000 and integer division rounds down: 999 gives 999 B, 1'999 gives 1 kB
    // and 999'999 gives 999 kB.
    if (bytes < 1'000) return QObject::tr("%1 B").arg(bytes);
    if (bytes < 1'000'000) return QObject::tr("%1 kB").arg(bytes / 1'000);
    if (bytes < 1'000'000'000) return QObject::tr("%1 MB").arg(bytes / 1'000'000);
    return QObject::tr("%1 GB").arg(bytes / 1'000'000'000);
}

QString durationText(qint64 seconds)
{
    const qint64 days{seconds / 86'400};
    const qint64 hours{(seconds % 86'400) / 3'600};
    const qint64 minutes{(seconds % 3'600) / 60};
    const qint64 rest{seconds % 60};

    // Zero parts are left out: 90'061 gives 1 d 1 h 1 m 1 s, and 3'600 gives 1 h.
    QStringList parts;
    if (days) parts.append(QObject::tr("%1 d").arg(days));
    if (hours) parts.append(QObject::tr("%1 h").arg(hours));
    if (minutes) parts.append(QObject::tr("%1 m").arg(minutes));
    // Zero seconds still need one part, so 0 gives 0 s.
    if (rest || parts.isEmpty()) parts.append(QObject::tr("%1 s").arg(rest));
    return parts.join(QLatin1Char(' '));
}

QString niceTimeOffsetText(qint64 seconds)
{
    constexpr qint64 HOUR{3'600}, DAY{86'400}, WEEK{604'800};
    // 365.2425 days.
    constexpr qint64 YEAR{31'556'952};
    // Minutes, hours and days each run to twice the next unit, which keeps small counts precise:
    // 7'199 is 119 minutes, 7'200 is 2 hours and 172'799 is 47 hours. A negative value ends in
    // this first branch.
    if (seconds < 60) return QObject::tr("%n second(s)", "", int(seconds));
    if (seconds < 2 * HOUR) return QObject::tr("%n minute(s)", "", int(seconds / 60));
    if (seconds < 2 * DAY) return QObject::tr("%n hour(s)", "", int(seconds / HOUR));
    if (seconds < 2 * WEEK) return QObject::tr("%n day(s)", "", int(seconds / DAY));
    if (seconds < YEAR) return QObject::tr("%n week(s)", "", int(seconds / WEEK));
    // 40'000'000 seconds are one year with 8'443'048 left over, which is 13 whole weeks.
    // Translating the halves apart gives each count its own plural form.
    return QObject::tr("%1 and %2").arg(QObject::tr("%n year(s)", "", int(seconds / YEAR)), QObject::tr("%n week(s)", "", int((seconds % YEAR) / WEEK)));
}

QString timeOffsetText(qint64 seconds)
{
    return QObject::tr("%1 s").arg(QString::number(int32_t(seconds)));
}

QString pingTimeText(qint64 microseconds)
{
    // Neither value is shown as a time. Others are cut to whole milliseconds: 2'500 gives 2 ms and
    // 999 gives 0 ms.
    if (microseconds == 0 || microseconds == std::numeric_limits<int64_t>::max()) return QObject::tr("N/A");
    return QObject::tr("%1 ms").arg(QString::number(int32_t(microseconds / 1'000)));
}

QString connectionAgeText(qint64 start_seconds)
{
    const qint64 age{GetTimeSeconds() - start_seconds};
    // Only the largest whole unit is shown: 90'000 gives 1 d and 3'599 gives 59 m. Minutes come
    // last and take what is left, 60 to 3'599. A start later than now gives negative seconds.
    if (age >= 86'400) return QObject::tr("%1 d").arg(age / 86'400);
    if (age >= 3'600) return QObject::tr("%1 h").arg(age / 3'600);
    if (age < 60) return QObject::tr("%1 s").arg(age);
    return QObject::tr("%1 m").arg(age / 60);
}

QString networkDisplayName(Network network)
{
    switch (network) {
    case NET_UNROUTABLE: return QObject::tr("Unroutable");
    case NET_IPV4: return QObject::tr("IPv4", "network name");
    case NET_IPV6: return QObject::tr("IPv6", "network name");
    case NET_ONION: return QObject::tr("Onion", "network name");
    case NET_I2P: return QObject::tr("I2P", "network name");
    case NET_CJDNS: return QObject::tr("CJDNS", "network name");
    case NET_INTERNAL: return QStringLiteral("Internal");
    // Not a network to display, so it ends at the assertion like an unlisted value.
    case NET_MAX: break;
    }
    assert(false);
    return {};
}

QString connectionTypeText(ConnectionType type, bool with_direction)
{
    QString prefix;
    // The space belongs to Outbound alone, since the plus binds tighter than the conditional: a
    // type name follows it, while Inbound is returned as it is. Without the direction, an inbound
    // peer gives an empty text.
    if (with_direction) prefix = type == ConnectionType::INBOUND ? QObject::tr("Inbound") : QObject::tr("Outbound") + QLatin1Char(' ');
    switch (type) {
    case ConnectionType::INBOUND: return prefix;
    case ConnectionType::OUTBOUND_FULL_RELAY: return prefix + QObject::tr("Full Relay");
    case ConnectionType::MANUAL: return prefix + QObject::tr("Manual");
    case ConnectionType::FEELER: return prefix + QObject::tr("Feeler");
    case ConnectionType::BLOCK_RELAY: return prefix + QObject::tr("Block Relay");
    case ConnectionType::ADDR_FETCH: return prefix + QObject::tr("Address Fetch");
    case ConnectionType::PRIVATE_BROADCAST: return prefix + QObject::tr("Private Broadcast");
    }
    assert(false);
    return {};
}

QString servicesText(quint64 mask)
{
    QStringList names;
    for (const std::string& name : ServiceFlagsToStrings(mask)) names.append(QString::fromStdString(name));
    return names.isEmpty() ? QObject::tr("None") : names.join(QLatin1String{", "});
}

QList<QModelIndex> selectedRowIndexes(const QAbstractItemView* view, int column)
{
    if (!view || !view->selectionModel()) return {};
    // selectedRows counts a row only when all its columns are selected, so the view should select
    // whole rows.
    return view->selectionModel()->selectedRows(column);
}

bool selectedEntryHasData(const QAbstractItemView* view, int column, int role)
{
    const QList<QModelIndex> selection{selectedRowIndexes(view, column)};
    // The emptiness test guards at(0). With several rows selected, only the first is asked.
    return !selection.isEmpty() && !selection.at(0).data(role).toString().isEmpty();
}

void copySelectedEntry(const QAbstractItemView* view, int column, int role)
{
    const QList<QModelIndex> selection{selectedRowIndexes(view, column)};
    if (!selection.isEmpty()) putTextOnClipboards(selection.at(0).data(role).toString());
}

void putTextOnClipboards(const QString& text)
{
    QClipboard* clipboard{QGuiApplication::clipboard()};
    clipboard->setText(text, QClipboard::Clipboard);
    // On X11 the selection clipboard is the one pasted by a middle click; platforms without it are
    // skipped.
    if (clipboard->supportsSelection()) clipboard->setText(text, QClipboard::Selection);
}

void showAndRaise(QWidget* window)
{
    if (!window) return;
    if (window->isMinimized()) {
        window->showNormal();
    } else {
        window->show();
    }
    window->activateWindow();
    window->raise();
}

QSize screenRoomFor(const QWidget* window)
{
    const QScreen* screen{window->screen()};
    if (!screen) return QSize{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    QMargins frame;
    if (const QWindow* handle{window->windowHandle()}) frame = handle->frameMargins();
    // A window not yet shown has no frame margins, so those of its parent's window, or else of the
    // active window, stand in. With none known the frame counts as zero.
    if (frame.isNull()) {
        const QWidget* under{window->parentWidget() ? window->parentWidget()->window() : QApplication::activeWindow()};
        if (under && under != window && under->windowHandle()) frame = under->windowHandle()->frameMargins();
    }
    return screen->availableGeometry().size().shrunkBy(frame);
}

void fitWindowToScreen(QWidget* window)
{
    const QScreen* screen{window->screen()};
    if (!screen) return;
    const QRect available{screen->availableGeometry()};
    window->resize(window->size().boundedTo(screenRoomFor(window)));
    // A hidden window is only shrunk; moving it waits for a call when it is visible and has a real
    // frame.
    if (!window->isVisible()) return;
    const QRect outer{window->frameGeometry()};
    // right() is the last pixel inside, hence the + 1. With an area from 0 to 1919 and a window
    // 800 wide at 1500, the limit is 1120 and the window moves there. The max keeps clamp's upper
    // bound from falling below its lower one, so a window still too wide sits at the left edge.
    const int x{std::clamp(outer.left(), available.left(), std::max(available.left(), available.right() + 1 - outer.width()))};
    const int y{std::clamp(outer.top(), available.top(), std::max(available.top(), available.bottom() + 1 - outer.height()))};
    if (x != outer.left() || y != outer.top()) window->move(x, y);
}

bool isWindowCovered(QWidget* widget)
{
    const int w{widget->width()}, h{widget->height()};
    // The corners and the centre; something that covers only other parts goes unnoticed. Width and
    // height less one are the last pixels inside.
    const QPoint probes[]{{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w / 2, h / 2}};
    for (const QPoint& probe : probes) {
        if (!windowShownAt(probe, widget)) return true;
    }
    return false;
}

bool windowShownAt(const QPoint& point, QWidget* widget)
{
    // The point is in the widget's coordinates. The widget must itself be a window, since it is
    // compared with the window of what is shown there.
    const QWidget* shown{QApplication::widgetAt(widget->mapToGlobal(point))};
    return shown && shown->window() == widget;
}

void showModalDialogAndDeleteOnClose(QDialog* dialog)
{
    // The dialog must be on the heap and must not be used after it closes. Unlike execDialog, this
    // function returns at once.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

void prepareProgressDialog(QProgressDialog* dialog)
{
    dialog->setMinimumDuration(0);
}

QProgressDialog* openProgressDialog(const QString& title, const QString& cancel_text)
{
    // Has no parent, so the caller owns it, and must also close it because reaching 100 does not.
    auto* dialog{new QProgressDialog(title, cancel_text, 0, 100)};
    prepareProgressDialog(dialog);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setAutoClose(false);
    // Starts the dialog's timing, so the zero minimum duration has to be set before this.
    dialog->setValue(0);
    return dialog;
}

void bindButtonShortcut(QAbstractButton* button, const QKeySequence& shortcut)
{
    auto* binding{new QShortcut(shortcut, button)};
    binding->setContext(Qt::WindowShortcut);
    // The shortcut is the button's child, so the captured button outlives it. animateClick shows
    // the press and does nothing on a disabled button.
    QObject::connect(binding, &QShortcut::activated, [button] { button->animateClick(); });
}

void showPopupMenu(QMenu* menu, const QPoint& point, QAction* at_action)
{
    if (QGuiApplication::platformName() == QLatin1String{"minimal"}) return;
    menu->popup(point, at_action);
}

QString filterSuffix(const QString& filter)
{
    // Inverted greediness makes each .* stop as early as it can: Images (*.png *.jpg) gives png. A
    // filter such as All files (*) does not match and gives an empty suffix.
    static const QRegularExpression suffix_pattern{QStringLiteral(".* \\(\\*\\.(.*)[ \\)]"), QRegularExpression::InvertedGreedinessOption};
    const QRegularExpressionMatch match{suffix_pattern.match(filter)};
    return match.hasMatch() ? match.captured(1) : QString{};
}

QString askOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selected_suffix_out)
{
    const auto [name, suffix]{askFileName(/*save=*/false, parent, caption, dir, filter)};
    if (selected_suffix_out) *selected_suffix_out = suffix;
    return name;
}

QString askSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selected_suffix_out)
{
    QString start{dir};
    // Ends on a cancel, on a name that gets no suffix added, or on one whose completed form is
    // free or may be replaced.
    for (;;) {
        auto [name, suffix]{askFileName(/*save=*/true, parent, caption, start, filter)};
        if (!name.isEmpty() && QFileInfo(name).suffix().isEmpty() && !suffix.isEmpty()) {
            // QFileInfo sees no suffix in a name that ends in a dot, so both report and report.
            // become report.csv.
            if (!name.endsWith(QLatin1Char('.'))) name.append(QLatin1Char('.'));
            name.append(suffix);
            // The dialog asked about the name as typed, not this one: a file there is replaced only
            // when the user says so. A dangling link counts as something there.
            struct stat st{};
            if (::lstat(QFile::encodeName(name).constData(), &st) == 0) {
                QMessageBox box(QMessageBox::Warning, caption, QObject::tr("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(name).fileName()),
                                QMessageBox::Yes | QMessageBox::No, parent);
                box.setDefaultButton(QMessageBox::No);
                // As the dialog's own question does: No goes back to the dialog, at that name.
                if (execMessageBox(box) != QMessageBox::Yes) {
                    // The name now has its suffix, so if it is accepted again the dialog's own
                    // question covers an existing file.
                    start = name;
                    continue;
                }
            }
        }
        if (selected_suffix_out) *selected_suffix_out = suffix;
        return name;
    }
}

QString askExistingDirectory(QWidget* parent, const QString& caption, const QString& dir)
{
    FileDialogRequest request;
    request.directory = true;
    request.caption = caption;
    request.dir = dir;
    return QDir::toNativeSeparators(runFileDialog(parent, request).file_name);
}

void SetFileDialogHandlerForTesting(std::function<FileDialogAnswer(const FileDialogRequest&)> handler)
{
    FileDialogHandler() = std::move(handler);
}

QFont monospaceFont(bool use_embedded_font)
{
    if (use_embedded_font) {
        // Found only after loadApplicationFont has run for this path; until then the system's
        // fixed font is used.
        const auto it{RegisteredFontFamilies().find(EMBEDDED_MONOSPACE_FONT)};
        if (it != RegisteredFontFamilies().end()) return QFont{it->second};
    }
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

void loadApplicationFont(const QString& file)
{
    const int id{QFontDatabase::addApplicationFont(file)};
    assert(id != -1);
    const QStringList families{QFontDatabase::applicationFontFamilies(id)};
    // A file may hold several families; the first is kept, and loading the same file again
    // replaces the entry.
    if (!families.isEmpty()) RegisteredFontFamilies()[file] = families.front();
}

int textAdvanceWidth(const QFontMetrics& font_metrics, const QString& text)
{
    return font_metrics.horizontalAdvance(text);
}

qreal fittingFontSize(int width, const QString& text, QFont font, qreal min_point_size, qreal start_point_size)
{
    qreal size{start_point_size};
    // Steps down by half a point until the text is narrower than the width; an equal width does
    // not fit. From 12, a text that first fits at 11 takes three measurements. The font is a copy,
    // so the caller's stays unchanged.
    while (size >= min_point_size) {
        font.setPointSizeF(size);
        if (textAdvanceWidth(QFontMetrics{font}, text) < width) break;
        size -= 0.5;
    }
    return size;
}

bool labelHasPixmap(const QLabel* label)
{
    return !label->pixmap().isNull();
}

void prepareAddressEntry(QValidatedLineEdit* line_edit, QWidget* parent)
{
    parent->setFocusProxy(line_edit);
    line_edit->setFont(monospaceFont(false));

    // Address-shaped, but with checksums no chain accepts.
    std::string example;
    switch (GetChainParams().chainType) {
    case ChainType::MAIN:
        example = "zt1p5feryxhrdz9m6y09mr8wrerwzgj6f8ntxvhxyrdlm5aahn0t09nl4ujy86";
        break;
    case ChainType::TESTNET:
    case ChainType::SIGNET:
    case ChainType::TESTNET4:
        example = "tzt1p24fl6zy54klay937yrnujckpak28lrdjg0eel92ue3gm36kcwf9tfwwql";
        break;
    case ChainType::REGTEST:
        example = "ztrt1ptsjqf6h5graeeeex7ervydu284rxqfxhpydcfskh788la77n9fx4s72pdh";
        break;
    }
    assert(!example.empty());
    // An example that this chain accepts would be an address someone could pay by mistake, so it
    // is dropped. This comes after the assertion, which demands an example for the chain.
    if (IsValidDestinationString(example)) example.clear();
    line_edit->setPlaceholderText(QObject::tr("Enter a Zeltar address (e.g. %1)").arg(QString::fromStdString(example)));
    line_edit->setValidator(new ZeltarAddressEntryValidator(parent));
    line_edit->setFocusOutValidator(new ZeltarAddressCheckValidator(parent));
}

bool isDustAmount(interfaces::Node& node, const QString& address, const CAmount& amount)
{
    // The dust limit depends on the script as well as the amount, so a whole output is built for
    // the address. The address must be a valid one, as the decoded result is used directly.
    const CTxDestination destination{DecodeDestination(address.toStdString())};
    const CTxOut output{amount, GetScriptForDestination(destination)};
    return IsDustOutput(output, node.dustRelayFeeRate());
}

} // namespace GUIUtil

ProxyTextSetting parseProxyText(const QString& text)
{
    const ProxyTextSetting default_setting{false, QStringLiteral("127.0.0.1"), QStringLiteral("%1").arg(9050)};
    if (text.isEmpty()) return default_setting;
    // Zero marks a missing port: a host alone leaves it unchanged and so falls back to the
    // default.
    uint16_t port{0};
    std::string host;
    if (!SplitHostAndPort(text.toStdString(), port, host) || port == 0) return default_setting;
    QString host_text{QString::fromStdString(host)};
    // IPv6 hosts come back bracketed.
    if (host_text.contains(QLatin1Char(':'))) host_text = QLatin1Char('[') + host_text + QLatin1Char(']');
    // The text [::1]:9050 is split into ::1 and 9050, and gives [::1] again here. The leading true
    // tells parsed text from the default, which has false.
    return {true, host_text, QString::number(port)};
}

ProxyTextSetting parseProxyText(const std::string& text)
{
    return parseProxyText(QString::fromStdString(text));
}

QString defaultProxyAddressText()
{
    // Holds the same address and port as the default in parseProxyText; the two must change
    // together.
    return QStringLiteral("%1:%2").arg(QStringLiteral("127.0.0.1")).arg(9050);
}
