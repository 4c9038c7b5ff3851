// Helpers shared by the GUI's windows and models: the one road by which every message box,
// modal dialog and file dialog runs (tests answer them there), the exception-safe connection,
// the display texts of numbers, times, network data and wallet names, and small widget, font,
// clipboard and address-entry helpers. Stateless; everything runs on the GUI thread except
// guiThreadConnectionType and reportSlotException, which run on the thread of the caller or of
// the failing slot.
#ifndef ZELTAR_QT_GUIUTIL_H
#define ZELTAR_QT_GUIUTIL_H

#include <consensus/amount.h>
#include <netaddress.h>
#include <node/connection_types.h>
#include <util/check.h>

#include <QApplication>
#include <QDateTime>
#include <QFont>
#include <QKeySequence>
#include <QList>
#include <QMetaObject>
#include <QModelIndex>
#include <QObject>
#include <QPoint>
#include <QString>

#include <cassert>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>

class QAbstractButton;
class QAbstractItemView;
class QAction;
class QDate;
class QDialog;
class QFontMetrics;
class QLabel;
class QMenu;
class QMessageBox;
class QProgressDialog;
class QValidatedLineEdit;
class QWidget;

namespace interfaces {
class Node;
} // namespace interfaces

namespace GUIUtil {

/** Runs a message box modally and answers the button chosen. */
int execMessageBox(QMessageBox& box);
/** Runs any other dialog modally and answers its result. */
int execDialog(QDialog& dialog);
/** Tests answer every box and dialog here instead of a user; an empty handler restores exec(). */
void SetMessageBoxHandlerForTesting(std::function<int(QDialog&)> handler);

/** Direct on the application object's thread, else blocking queued; callable from any thread. */
Qt::ConnectionType guiThreadConnectionType();
/** Logs and prints a slot's exception (null for one of unknown type) as "Sender->Receiver". */
void reportSlotException(const std::exception* exception, const QObject* sender, const QObject* receiver);
/** Ctrl+W (or its translation) closes the widget's window. */
void addCloseShortcut(QWidget* widget);

// Texts.
/** toHtmlEscaped, and with multi_line every line feed also as "<br>\n". */
QString htmlEscapeText(const QString& text, bool multi_line = false);
QString htmlEscapeText(const std::string& text, bool multi_line = false);
/** Every occurrence of link becomes an anchor to itself. */
QString linkifyText(const QString& source, const QString& link);
/** "[default wallet]" for the empty name. */
QString walletDisplayName(const QString& name);
QString walletDisplayName(const std::string& name);
/** The locale's short date and "hh:mm". */
QString dateTimeText(const QDateTime& date_time);
QString dateTimeText(qint64 seconds_since_epoch);
/** The first moment of the day, local time. */
QDateTime dayStartTime(const QDate& date);
/** Decimal kB, MB and GB, truncated. */
QString byteCountText(quint64 bytes);
/** "1 d 1 h 1 m 1 s"; every part carries the sign. */
QString durationText(qint64 seconds);
/** The largest fitting unit up to weeks, then "%1 and %2" of years and weeks. */
QString niceTimeOffsetText(qint64 seconds);
QString timeOffsetText(qint64 seconds);
/** "N/A" for 0 and the largest value (no measurement). */
QString pingTimeText(qint64 microseconds);
/** The age of a connection from its start in seconds since the epoch, by the node's clock. */
QString connectionAgeText(qint64 start_seconds);
QString networkDisplayName(Network network);
QString connectionTypeText(ConnectionType type, bool with_direction);
QString servicesText(quint64 mask);

// Item views and clipboard.
QList<QModelIndex> selectedRowIndexes(const QAbstractItemView* view, int column);
bool selectedEntryHasData(const QAbstractItemView* view, int column, int role);
void copySelectedEntry(const QAbstractItemView* view, int column, int role = Qt::EditRole);
/** The clipboard, and the selection too where there is one. */
void putTextOnClipboards(const QString& text);

// Windows, dialogs and shortcuts.
void showAndRaise(QWidget* window);
/**
 * Shrinks a top-level window so that it, frame included, fits the available area of its screen,
 * and moves a shown one inside it; never enlarges it. Before the first show the frame is taken to
 * be that of the window it opens over.
 */
void fitWindowToScreen(QWidget* window);
/** The size a top-level window may take within the available area of its screen, its frame taken as fitWindowToScreen takes it. */
QSize screenRoomFor(const QWidget* window);
/** Probes the four corners and the middle; covered when another window shows at any of them. */
bool isWindowCovered(QWidget* widget);
bool windowShownAt(const QPoint& point, QWidget* widget);
void showModalDialogAndDeleteOnClose(QDialog* dialog);
void prepareProgressDialog(QProgressDialog* dialog);
/** A parentless application-modal 0–100 progress dialog at 0, shown at once; no cancel button for an empty text. */
QProgressDialog* openProgressDialog(const QString& title, const QString& cancel_text);
/** The key sequence clicks the button (animated) anywhere in its window. */
void bindButtonShortcut(QAbstractButton* button, const QKeySequence& shortcut);
/** Nothing under the "minimal" platform, where a popup would never return. */
void showPopupMenu(QMenu* menu, const QPoint& point, QAction* at_action = nullptr);

// File dialogs.
/** The filter entry's first suffix, such as "csv" of "Comma separated file (*.csv)"; empty when none. */
QString filterSuffix(const QString& filter);
/** Native separators; empty when cancelled. The selected filter's suffix goes to selected_suffix_out. */
QString askOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selected_suffix_out);
/** As askOpenFileName; a name without suffix gets the selected filter's. */
QString askSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selected_suffix_out);
/** Native separators; empty when cancelled. Directories only. */
QString askExistingDirectory(QWidget* parent, const QString& caption, const QString& dir);
/** What a file dialog was asked and what it answers. */
struct FileDialogRequest {
    bool save{false};
    /** A folder picker; filter is then unused. */
    bool directory{false};
    QString caption;
    QString dir;
    QString filter;
};
struct FileDialogAnswer {
    QString file_name;
    QString selected_filter;
};
/** Tests answer file dialogs here; an empty handler restores the toolkit's dialogs. */
void SetFileDialogHandlerForTesting(std::function<FileDialogAnswer(const FileDialogRequest&)> handler);

// Fonts.
/** The embedded monospace family when asked and registered, else the system's fixed-pitch font. */
QFont monospaceFont(bool use_embedded_font);
/** Registers one of the program's own resource fonts; a refused file is an internal error. */
void loadApplicationFont(const QString& file);
int textAdvanceWidth(const QFontMetrics& font_metrics, const QString& text);
/** Steps of 0.5 down from start_point_size until the text is narrower than width. */
qreal fittingFontSize(int width, const QString& text, QFont font, qreal min_point_size, qreal start_point_size);
bool labelHasPixmap(const QLabel* label);

// Addresses and amounts.
/** Monospace font, the placeholder with an example and both address validators, owned by parent. */
void prepareAddressEntry(QValidatedLineEdit* line_edit, QWidget* parent);
/** An address that does not decode counts as the empty destination. */
bool isDustAmount(interfaces::Node& node, const QString& address, const CAmount& amount);

/**
 * Connects like QObject::connect, but an exception escaping the slot reaches the application
 * object instead of the toolkit: a failed internal check as a warning the program survives,
 * anything else as the fatal box. From another thread the sender waits until the box was shown.
 */
template <typename Sender, typename Signal, typename Receiver, typename Slot>
QMetaObject::Connection guardedConnect(Sender sender, Signal signal, Receiver receiver, Slot method,
                                       Qt::ConnectionType type = Qt::AutoConnection)
{
    return QObject::connect(
        sender, signal, receiver,
        [sender, receiver, method](auto&&... args) {
            const auto report{[&](const char* slot_name, const QString& message) {
                const bool ok{QMetaObject::invokeMethod(qApp, slot_name, guiThreadConnectionType(), Q_ARG(QString, message))};
                assert(ok);
                (void)ok;
            }};
            try {
                std::invoke(method, receiver, std::forward<decltype(args)>(args)...);
            } catch (const NonFatalCheckError& e) {
                reportSlotException(&e, sender, receiver);
                report("handleNonFatalException", QString::fromStdString(e.what()));
            } catch (const std::exception& e) {
                reportSlotException(&e, sender, receiver);
                report("handleRunawayException", QString::fromStdString(e.what()));
            } catch (...) {
                reportSlotException(nullptr, sender, receiver);
                report("handleRunawayException", QStringLiteral("Unknown failure occurred."));
            }
        },
        type);
}

} // namespace GUIUtil

/** The options model's proxy address, parsed from its stored text. */
struct ProxyTextSetting {
    bool enabled{false};
    QString host;
    QString port;
};
/** Anything without a usable host and non-zero port gives { false, "127.0.0.1", "9050" }. */
ProxyTextSetting parseProxyText(const QString& text);
ProxyTextSetting parseProxyText(const std::string& text);
/** "127.0.0.1:9050". */
QString defaultProxyAddressText();

// Payment URIs ("zeltar:" with the address, then amount, label and message).
class QUrl;
class SendCoinsRecipient;

namespace GUIUtil {

/**
 * True when the URL is a payment URI; the record, when given, is then replaced as a whole and
 * is left untouched otherwise. The address is not checked: callers check it themselves.
 */
bool parseUri(const QUrl& uri, SendCoinsRecipient* out);
/** The text read as a URL in the toolkit's tolerant mode, then as above. */
bool parseUri(const QString& uri, SendCoinsRecipient* out);
/** The URI of the record's address, amount, label and message. */
QString formatUri(const SendCoinsRecipient& info);

} // namespace GUIUtil

#endif // ZELTAR_QT_GUIUTIL_H
