// The shared display texts, the file-dialog seam, font sizing, the popup rule and the dust check.
#include <qt/test/guitest.h>

#include <addresstype.h>
#include <chainparams.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/test/fakenode.h>
#include <uint256.h>
#include <util/time.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDate>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>
#include <QFileSystemModel>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <sqlite3.h>

namespace {

/** Answers every file dialog with a fixed name and filter and remembers what was asked. */
class FileDialogStub
{
public:
    /** Answers name every time, or only the first time when later names follow (then Cancel). */
    FileDialogStub(QString name, QString filter, std::optional<QStringList> later = std::nullopt)
    {
        // The handler stores requests through this, which is why the stub can't be copied. Name,
        // filter and later names are captured by value.
        GUIUtil::SetFileDialogHandlerForTesting([this, name, filter, later](const GUIUtil::FileDialogRequest& request) {
            requests.push_back(request);
            if (!later || requests.size() == 1) return GUIUtil::FileDialogAnswer{name, filter};
            // Maps the second request to later[0]. With one later name, request 2 gives index 0
            // and takes it, while request 3 gives index 1, which is past the end and returns an
            // empty answer, meaning Cancel. The signed type matches what size() returns.
            const qsizetype next{qsizetype(requests.size()) - 2};
            return next < later->size() ? GUIUtil::FileDialogAnswer{later->at(next), filter} : GUIUtil::FileDialogAnswer{};
        });
    }
    // Clears the handler, so the toolkit's own dialogs open again for the tests that follow.
    ~FileDialogStub() { GUIUtil::SetFileDialogHandlerForTesting({}); }
    FileDialogStub(const FileDialogStub&) = delete;
    FileDialogStub& operator=(const FileDialogStub&) = delete;

    std::vector<GUIUtil::FileDialogRequest> requests;
};

const QString PSBT_FILTER{QStringLiteral("Partially Signed Transaction (*.psbt)")};

// Under the "minimal" platform a popup would never come back; the child proves it stays hidden.
const GuiChildCase minimal_popup{"minimal-popup", [] {
                                     // Must come before the QApplication, which picks its platform
                                     // plugin while being constructed.
                                     qputenv("QT_QPA_PLATFORM", "minimal");
                                     int argc{1};
                                     char name[]{"test_zeltar-qt"};
                                     char* argv[]{name, nullptr};
                                     QApplication app{argc, argv};
                                     // Exit code 3 means the wrong platform was loaded, which
                                     // keeps that apart from 1, a popup that did show.
                                     if (QGuiApplication::platformName() != QLatin1String{"minimal"}) return 3;
                                     QMenu menu;
                                     QAction* action{menu.addAction("item")};
                                     GUIUtil::showPopupMenu(&menu, QPoint{10, 10}, action);
                                     QCoreApplication::processEvents();
                                     return menu.isVisible() ? 1 : 0;
                                 }};

// Another program's SQLite on the file named by ZELTAR_TEST_DB: 0 when its exclusive transaction
// is refused at once, as it must be while this test's connection holds the file.
const GuiChildCase sqlite_exclusive{"sqlite-exclusive", [] {
                                        sqlite3* db{nullptr};
                                        const QByteArray path{qgetenv("ZELTAR_TEST_DB")};
                                        // Opened without the create flag, so a missing file fails
                                        // here with 3 instead of becoming a new, unlocked
                                        // database.
                                        if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
                                            // SQLite usually hands out a handle even when opening
                                            // fails, and it still has to be closed; closing null
                                            // does nothing.
                                            sqlite3_close(db);
                                            return 3;
                                        }
                                        // No busy timeout is set, so a held lock is reported at
                                        // once rather than waited for.
                                        const int rc{sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr)};
                                        sqlite3_close(db);
                                        // 0 means the lock was refused, 1 that it was obtained,
                                        // and 2 that some other error got in the way.
                                        return rc == SQLITE_BUSY ? 0 : rc == SQLITE_OK ? 1 : 2;
                                    }};

/** The toolkit's file dialog once it is on screen, or null when none shows in time. */
QFileDialog* ShownFileDialog()
{
    // Stays null when the wait runs out, so callers must check it. The wait keeps the event loop
    // running, which the dialog needs in order to appear.
    QFileDialog* dialog{nullptr};
    (void)QTest::qWaitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d{qobject_cast<QFileDialog*>(w)}; d && d->isVisible()) dialog = d;
        }
        return dialog != nullptr;
    });
    return dialog;
}

} // namespace

class GuiUtilTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The texts are made here, in the rows, because the helpers take different argument types; the
    // test itself then only compares two strings. Most rows sit on either side of a point where
    // the unit changes.
    void quantityTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const auto row{[](const char* name, const QString& text, const char* expected) { QTest::newRow(name) << text << QString{expected}; }};
        row("999 B", GUIUtil::byteCountText(999), "999 B");
        row("1000 B", GUIUtil::byteCountText(1'000), "1 kB");
        // Amounts are cut, not rounded: 1999 / 1000 is 1.
        row("1999 B", GUIUtil::byteCountText(1'999), "1 kB");
        row("999999 B", GUIUtil::byteCountText(999'999), "999 kB");
        row("1e6 B", GUIUtil::byteCountText(1'000'000), "1 MB");
        row("999999999 B", GUIUtil::byteCountText(999'999'999), "999 MB");
        row("1e9 B", GUIUtil::byteCountText(1'000'000'000), "1 GB");
        // GB is the largest unit, so the count just grows: 18446744073709551615 / 1000000000 is
        // 18446744073.
        row("largest count", GUIUtil::byteCountText(std::numeric_limits<uint64_t>::max()), "18446744073 GB");
        row("duration 0", GUIUtil::durationText(0), "0 s");
        // Parts that are zero are left out, so this is not "1 m 0 s"; a duration of 0 still has to
        // say "0 s".
        row("duration 60", GUIUtil::durationText(60), "1 m");
        row("duration 3661", GUIUtil::durationText(3'661), "1 h 1 m 1 s");
        row("duration 86400", GUIUtil::durationText(86'400), "1 d");
        // 86400 + 3600 + 60 + 1 seconds, one of each unit.
        row("duration 90061", GUIUtil::durationText(90'061), "1 d 1 h 1 m 1 s");
        // Each part carries its own sign, as C++ division truncates towards zero: -61 / 60 is -1
        // and -61 % 60 is -1.
        row("duration -61", GUIUtil::durationText(-61), "-1 m -1 s");
        row("duration -90061", GUIUtil::durationText(-90'061), "-1 d -1 h -1 m -1 s");
        row("nice 59", GUIUtil::niceTimeOffsetText(59), "59 seconds");
        row("nice 119", GUIUtil::niceTimeOffsetText(119), "1 minute");
        // Between minutes and weeks, the next unit takes over only when there are two of it: 7199
        // seconds are 119 minutes, and 7200 are 2 hours.
        row("nice 7199", GUIUtil::niceTimeOffsetText(7'199), "119 minutes");
        row("nice 7200", GUIUtil::niceTimeOffsetText(7'200), "2 hours");
        row("nice 172799", GUIUtil::niceTimeOffsetText(172'799), "47 hours");
        row("nice 172800", GUIUtil::niceTimeOffsetText(172'800), "2 days");
        row("nice 1209599", GUIUtil::niceTimeOffsetText(1'209'599), "13 days");
        row("nice 1209600", GUIUtil::niceTimeOffsetText(1'209'600), "2 weeks");
        // One second short of a year still counts in weeks: 31556951 / 604800 is 52.
        row("nice 31556951", GUIUtil::niceTimeOffsetText(31'556'951), "52 weeks");
        // 31556952 seconds are the average Gregorian year of 365.2425 days. From here on the weeks
        // left over are named as well, even when there are none.
        row("nice 31556952", GUIUtil::niceTimeOffsetText(31'556'952), "1 year and 0 weeks");
        // Singular and plural are chosen separately for the two parts.
        row("nice two years and a week", GUIUtil::niceTimeOffsetText(2 * 31'556'952 + 604'800), "2 years and 1 week");
        row("offset", GUIUtil::timeOffsetText(-42), "-42 s");
        row("ping 0", GUIUtil::pingTimeText(0), "N/A");
        // Zero and the largest value both stand for a ping that hasn't been measured.
        row("ping none", GUIUtil::pingTimeText(std::numeric_limits<int64_t>::max()), "N/A");
        // Input is in microseconds and is cut to whole milliseconds, so 999 gives 0 and 1500 gives
        // 1.
        row("ping 999", GUIUtil::pingTimeText(999), "0 ms");
        row("ping 1500", GUIUtil::pingTimeText(1'500), "1 ms");
    }
    void quantityTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void connectionAgeFollowsTheNodeClock()
    {
        const int64_t now{1'700'000'000};
        // A fixed clock keeps the ages exact, however slowly the test runs.
        SetMockTime(std::chrono::seconds{now});
        const struct {
            int64_t age;
            const char* text;
        } cases[]{{0, "0 s"}, {59, "59 s"}, {60, "1 m"}, {3'599, "59 m"}, {3'600, "1 h"}, {86'399, "23 h"}, {86'400, "1 d"}, {-5, "-5 s"}};
        // The helper takes the time of connection, hence now - age. Only the largest unit is
        // shown: 3599 seconds are "59 m", without the seconds. An age of -5 is a connection time
        // ahead of the clock.
        for (const auto& c : cases) QCOMPARE(GUIUtil::connectionAgeText(now - c.age), QString{c.text});
        // Zero switches the mock clock off again; otherwise later tests in this process would keep
        // the fixed time.
        SetMockTime(std::chrono::seconds{0});
    }

    void networkTexts()
    {
        const QStringList names{"Unroutable", "IPv4", "IPv6", "Onion", "I2P", "CJDNS", "Internal"};
        // The list is indexed by the enum's value, so its order must follow Network, and a new
        // network needs a name added at the same place.
        for (int n{0}; n < NET_MAX; ++n) QCOMPARE(GUIUtil::networkDisplayName(Network(n)), names.at(n));

        const QStringList with_direction{"Inbound", "Outbound Full Relay", "Outbound Manual", "Outbound Feeler",
                                         "Outbound Block Relay", "Outbound Address Fetch", "Outbound Private Broadcast"};
        // Without the direction an inbound connection has nothing left to say, so its text is
        // empty. Both lists are indexed by the ConnectionType value.
        const QStringList without{"", "Full Relay", "Manual", "Feeler", "Block Relay", "Address Fetch", "Private Broadcast"};
        // The bound is the last type tested; a type added after it would need the bound and both
        // lists extended.
        for (int t{0}; t <= int(ConnectionType::PRIVATE_BROADCAST); ++t) {
            QCOMPARE(GUIUtil::connectionTypeText(ConnectionType(t), true), with_direction.at(t));
            QCOMPARE(GUIUtil::connectionTypeText(ConnectionType(t), false), without.at(t));
        }

        QCOMPARE(GUIUtil::servicesText(0), QStringLiteral("None"));
        QCOMPARE(GUIUtil::servicesText((1 << 0) | (1 << 3)), QStringLiteral("NETWORK, WITNESS"));
        // The bits are passed from high to low but named from low to high. Bit 1 has no name and
        // is shown by its power of two.
        QCOMPARE(GUIUtil::servicesText((1 << 11) | (1 << 10) | (1 << 1)), QStringLiteral("UNKNOWN[2^1], NETWORK_LIMITED, P2P_V2"));
    }

    void proxyTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        // Text that can't be used yields the complete default with the proxy disabled, not a mix
        // of the two.
        QTest::newRow("empty") << "" << false << "127.0.0.1" << "9050";
        QTest::newRow("no port") << "127.0.0.1" << false << "127.0.0.1" << "9050";
        QTest::newRow("port 0") << "localhost:0" << false << "127.0.0.1" << "9050";
        // The host is well formed, but 65536 is one above the largest port, so the host is
        // replaced by the default too.
        QTest::newRow("port too large") << "10.0.0.1:65536" << false << "127.0.0.1" << "9050";
        // The brackets stay part of the host, which keeps its colons apart from the one before the
        // port.
        QTest::newRow("IPv6") << "[::1]:9150" << true << "[::1]" << "9150";
        QTest::newRow("IPv4") << "10.0.0.1:1080" << true << "10.0.0.1" << "1080";
        QTest::newRow("name") << "proxy.example:9050" << true << "proxy.example" << "9050";
    }
    void proxyTexts()
    {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        QFETCH(QString, host);
        QFETCH(QString, port);
        // Runs the QString and the std::string overload on the same row, so the two can't drift
        // apart.
        for (const ProxyTextSetting& setting : {parseProxyText(text), parseProxyText(text.toStdString())}) {
            QCOMPARE(setting.enabled, enabled);
            QCOMPARE(setting.host, host);
            QCOMPARE(setting.port, port);
        }
    }

    void textHelpers()
    {
        QCOMPARE(defaultProxyAddressText(), QStringLiteral("127.0.0.1:9050"));
        QCOMPARE(GUIUtil::walletDisplayName(QString{}), QStringLiteral("[default wallet]"));
        QCOMPARE(GUIUtil::walletDisplayName(std::string{"savings"}), QStringLiteral("savings"));
        // With the flag set, a break tag is put in front of each newline, and the newline itself
        // is kept.
        QCOMPARE(GUIUtil::htmlEscapeText(QStringLiteral("<a\nb"), true), QStringLiteral("&lt;a<br>\nb"));
        QCOMPARE(GUIUtil::htmlEscapeText(std::string{"<a\nb & \"c\""}), QStringLiteral("&lt;a\nb &amp; &quot;c&quot;"));
        // Every occurrence becomes a link, and the full stop after the second stays outside it.
        QCOMPARE(GUIUtil::linkifyText("see https://x.org/i and https://x.org/i.", "https://x.org/i"),
                 QStringLiteral("see <a href=\"https://x.org/i\">https://x.org/i</a> and <a href=\"https://x.org/i\">https://x.org/i</a>."));
        // The match is case-sensitive, so a text differing only in case is returned unchanged.
        QCOMPARE(GUIUtil::linkifyText("HTTPS://X.ORG/I", "https://x.org/i"), QStringLiteral("HTTPS://X.ORG/I"));

        const QDate day{2024, 2, 29};
        QCOMPARE(GUIUtil::dayStartTime(day), QDateTime(day, QTime(0, 0)));
        const QDateTime moment{day, QTime(13, 7, 59)};
        // Seconds are dropped rather than rounded: 13:07:59 is shown as 13:07.
        QCOMPARE(GUIUtil::dateTimeText(moment), QLocale::system().toString(day, QLocale::ShortFormat) + " 13:07");
        QCOMPARE(GUIUtil::dateTimeText(moment.toSecsSinceEpoch()), GUIUtil::dateTimeText(moment));
    }

    void filterSuffixes_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("psbt") << PSBT_FILTER << "psbt";
        // Only the first pattern of a list supplies the suffix.
        QTest::newRow("first of two") << "Image (*.png *.jpg)" << "png";
        // Without a blank in front of the parenthesis no suffix is found, even though the list
        // holds usable patterns.
        QTest::newRow("no blank before the list") << "(*.png *.jpg)" << "";
        QTest::newRow("no blank in the entry") << "Image(*.png)" << "";
        QTest::newRow("no suffix pattern") << "All files (*)" << "";
        QTest::newRow("empty") << "" << "";
    }
    void filterSuffixes()
    {
        QFETCH(QString, filter);
        QFETCH(QString, suffix);
        QCOMPARE(GUIUtil::filterSuffix(filter), suffix);
    }

    void saveDialogAddsTheSuffix_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("result");
        QTest::newRow("bare") << "/tmp/tx" << "/tmp/tx.psbt";
        // The point already typed is reused, so the name doesn't become "tx..psbt".
        QTest::newRow("trailing point") << "/tmp/tx." << "/tmp/tx.psbt";
        QTest::newRow("own suffix") << "/tmp/tx.bin" << "/tmp/tx.bin";
        // Only the last path component is searched for a suffix; the point in "a.d" doesn't count.
        QTest::newRow("point in a directory only") << "/tmp/a.d/tx" << "/tmp/a.d/tx.psbt";
        // A cancelled dialog has to stay empty rather than turn into a file named ".psbt".
        QTest::newRow("cancelled") << "" << "";
    }
    void saveDialogAddsTheSuffix()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, result);
        FileDialogStub stub{chosen, PSBT_FILTER};
        // The marker shows that the suffix is written for each row, including the cancelled one.
        QString suffix{"untouched"};
        QCOMPARE(GUIUtil::askSaveFileName(nullptr, "Save", "/var/start", PSBT_FILTER, &suffix), result);
        QCOMPARE(suffix, QStringLiteral("psbt"));
        // The suffix pointer is optional. This second call is also why two requests are expected
        // below.
        QCOMPARE(GUIUtil::askSaveFileName(nullptr, "Save", "/var/start", PSBT_FILTER, nullptr), result);
        QCOMPARE(int(stub.requests.size()), 2);
        QVERIFY(stub.requests[0].save);
        QCOMPARE(stub.requests[0].caption, QStringLiteral("Save"));
        QCOMPARE(stub.requests[0].dir, QStringLiteral("/var/start"));
        QCOMPARE(stub.requests[0].filter, PSBT_FILTER);
    }

    // The dialog asked (or not) about the name typed; the one with the suffix is another file,
    // which was replaced without a word.
    void saveDialogAsksBeforeReplacingWithTheSuffix()
    {
        QTemporaryDir dir;
        const QString existing{dir.filePath("old.psbt")};
        QFile file{existing};
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // An existence check that follows links reports a dangling one as missing, yet the name is
        // taken; this entry makes sure the question is asked for it as well.
        QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling.psbt")));
        const struct {
            const char* typed;
            int answer;
            const char* result;
            bool asked;
        } cases[]{
            {"old", QMessageBox::No, "", true},
            {"old", QMessageBox::Yes, "old.psbt", true},
            {"old.", QMessageBox::No, "", true},
            {"dangling", QMessageBox::No, "", true},
            {"new", QMessageBox::No, "new.psbt", false},
            // Typed with its suffix, the name was the dialog's to ask about.
            {"old.psbt", QMessageBox::No, "old.psbt", false},
        };
        // Each round makes a new stub and a new recorder, so the request and box counts start from
        // zero.
        for (const auto& c : cases) {
            // No goes back to the dialog, opened at the name it asked about; there the user cancels.
            FileDialogStub stub{dir.filePath(c.typed), PSBT_FILTER, QStringList{}};
            const int answer{c.answer};
            DialogRecorder boxes{[answer](QDialog&) { return answer; }};
            const QString result{GUIUtil::askSaveFileName(nullptr, "Save", "/var/start", PSBT_FILTER, nullptr)};
            // An empty expected name means cancelled and must not be joined with the directory,
            // which would give a non-empty path.
            QCOMPARE(result, *c.result ? dir.filePath(c.result) : QString{});
            QCOMPARE(boxes.count(), size_t{c.asked ? 1U : 0U});
            // Typing "old" and answering No makes two requests: the first gives "old", and the
            // second finds the list of later names empty and cancels. Yes, or a name that is free,
            // ends after one.
            const bool back{c.asked && c.answer == QMessageBox::No};
            QCOMPARE(stub.requests.size(), size_t{back ? 2U : 1U});
            if (c.asked) {
                QCOMPARE(boxes.records().at(0).title, QStringLiteral("Save"));
                // completeBaseName turns both "old" and "old." into "old", so either way the
                // question names old.psbt.
                QCOMPARE(boxes.records().at(0).text, QStringLiteral("%1.psbt already exists.\nDo you want to replace it?").arg(QFileInfo(dir.filePath(c.typed)).completeBaseName()));
            }
            if (back) QCOMPARE(stub.requests[1].dir, dir.filePath(QFileInfo(dir.filePath(c.typed)).completeBaseName() + ".psbt"));
        }
        // After No, another name typed there is taken.
        FileDialogStub stub{dir.filePath("old"), PSBT_FILTER, QStringList{dir.filePath("other")}};
        DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::No); }};
        QCOMPARE(GUIUtil::askSaveFileName(nullptr, "Save", "/var/start", PSBT_FILTER, nullptr), dir.filePath("other.psbt"));
        QCOMPARE(boxes.count(), size_t{1});
    }

    // The toolkit's dialogs, pointed at a folder whose SQLite file this process holds, then
    // cancelled: listing the file must not open it, as a close in this process drops SQLite's locks.
    void fileDialogsLeaveListedFilesClosed()
    {
        QTemporaryDir dir;
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(dir.filePath("w1")));
        const QString path{dir.filePath("w1/wallet.dat")};
        sqlite3* db{nullptr};
        QCOMPARE(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK);
        // Set in this process because RunSelf passes the current environment on to the child.
        qputenv("ZELTAR_TEST_DB", QFile::encodeName(path));
        const auto refused_elsewhere{[&] {
            // Another process has to ask, since POSIX file locks don't conflict within the process
            // that holds them. A child that crashes or can't open the file counts as not refused.
            const ChildResult result{RunSelf({"--child", "sqlite-exclusive"}, home.path())};
            return result.finished && result.exit_code == 0;
        }};
        // Establishes that the lock works before any dialog opens; without this the later checks
        // would prove little.
        QVERIFY(refused_elsewhere());

        for (const bool save : {false, true}) {
            bool listed{false};
            // Must be set up before the dialog call, which blocks until the dialog closes; the
            // timer then fires inside the dialog's own event loop. Capturing by reference works
            // because this scope is still alive during that call.
            QTimer::singleShot(0, [&] {
                QFileDialog* dialog{ShownFileDialog()};
                if (!dialog) return;
                auto* model{dialog->findChild<QFileSystemModel*>()};
                // Listed with its type, the column the toolkit fills by reading the file's start.
                listed = model && QTest::qWaitFor([&] {
                    const QModelIndex index{model->index(path)};
                    return index.isValid() && !model->type(index).isEmpty() && !model->fileIcon(index).isNull();
                });
                // Reached whether or not the file was listed, because the blocking call below
                // returns only once the dialog closes. A failed listing is reported afterwards
                // through listed.
                dialog->reject();
            });
            const QString name{save ? GUIUtil::askSaveFileName(nullptr, "Backup Wallet", dir.filePath("w1"), "Wallet Data (*.dat)", nullptr)
                                    : GUIUtil::askOpenFileName(nullptr, "Load Wallet Backup", dir.filePath("w1"), "Wallet Data (*.dat)", nullptr)};
            QVERIFY(name.isEmpty());
            // Without this a dialog that never got round to the file would pass as one that left
            // it alone.
            QVERIFY(listed);
            QVERIFY2(refused_elsewhere(), save ? "after the save dialog" : "after the open dialog");
        }
        sqlite3_close(db);
        // Keeps the path from reaching children started by later tests.
        qunsetenv("ZELTAR_TEST_DB");
    }

    // Opened on a folder with a long name, a wallet file and a PSBT, every detail column shows
    // what it lists whole and the columns fit the view.
    void fileDialogsOpenWideEnoughForTheirColumns()
    {
        QTemporaryDir dir;
        const QString long_name{dir.filePath("payment-to-the-landlord-2027.psbt")};
        for (const QString& name : {long_name, dir.filePath("wallet.dat")}) {
            QFile file{name};
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(1500, 'x'));
        }
        // Findings are collected and checked after the dialog has closed: a failing QVERIFY inside
        // the timer's function would return early and leave the dialog open.
        QStringList problems;
        bool seen{false};
        QTimer::singleShot(0, [&] {
            QFileDialog* dialog{ShownFileDialog()};
            if (!dialog) return;
            // The toolkit's own object name for the detail view inside its dialog.
            auto* view{dialog->findChild<QTreeView*>("treeView")};
            auto* model{dialog->findChild<QFileSystemModel*>()};
            // The model reads folders in the background, so wait until both files are listed
            // before measuring.
            seen = view && model && QTest::qWaitFor([&] { return model->rowCount(model->index(dir.path())) == 2; });
            if (seen) {
                // Lets pending layout and resize events run, so that the widths measured are the
                // final ones.
                QCoreApplication::processEvents();
                const QFontMetrics metrics{view->font()};
                if (view->columnWidth(0) < metrics.horizontalAdvance(QFileInfo(long_name).fileName())) problems.append("the name is cut");
                const QModelIndex folder{model->index(dir.path())};
                // Starts at 1, since the name column was checked above against the longer of the
                // two names.
                for (int column{1}; column < view->header()->count(); ++column) {
                    for (int row{0}; row < model->rowCount(folder); ++row) {
                        const QString text{model->index(row, column, folder).data().toString()};
                        if (view->columnWidth(column) < metrics.horizontalAdvance(text)) problems.append(QStringLiteral("\"%1\" is cut").arg(text));
                    }
                }
                // The viewport is the visible area without the scroll bar, so columns that fit it
                // need no sideways scrolling.
                if (view->header()->length() > view->viewport()->width()) problems.append("the columns are wider than the view");
            }
            dialog->reject();
        });
        QVERIFY(GUIUtil::askOpenFileName(nullptr, "Load PSBT", dir.path(), "All files (*)", nullptr).isEmpty());
        // An empty list of problems means nothing unless the view was found and both files were
        // listed.
        QVERIFY(seen);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(", ")));
    }

    void openDialog()
    {
        FileDialogStub stub{"/tmp/in.psbt", PSBT_FILTER};
        QString suffix;
        // The dialog offers two filters, and the suffix comes from the one the user picked, not
        // from the first on offer.
        QCOMPARE(GUIUtil::askOpenFileName(nullptr, "Open", "", PSBT_FILTER + ";;All files (*)", &suffix), QStringLiteral("/tmp/in.psbt"));
        QCOMPARE(suffix, QStringLiteral("psbt"));
        QVERIFY(!stub.requests[0].save);
        // An empty start directory is the documents folder.
        QCOMPARE(stub.requests[0].dir, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
        // Takes over from the first stub. Its filter has no suffix, so the "psbt" left in the
        // variable must be cleared, and an opened name is returned without one being added.
        FileDialogStub bare{"/tmp/in", "All files (*)"};
        QCOMPARE(GUIUtil::askOpenFileName(nullptr, "Open", "", "All files (*)", &suffix), QStringLiteral("/tmp/in"));
        QCOMPARE(suffix, QString{});
    }

    void fittingFontSize()
    {
        const QFont font{QStringLiteral("DejaVu Sans")};
        const QString text{QStringLiteral("Verifying blocks and headers")};
        // Measures the text at a given size, so the expected limits come from the font in use
        // rather than from fixed pixel numbers.
        const auto width_at{[&](qreal size) {
            QFont sized{font};
            sized.setPointSizeF(size);
            return GUIUtil::textAdvanceWidth(QFontMetrics{sized}, text);
        }};
        QCOMPARE(GUIUtil::fittingFontSize(100'000, text, font, 8, 12), 12.0);
        // Where nothing fits, the size goes down in half points from the largest and stops at the
        // first one below the minimum: 12, 11.5, and so on to 8, then 7.5.
        QCOMPARE(GUIUtil::fittingFontSize(0, text, font, 8, 12), 7.5);
        // The steps count from the starting size, not from whole points: 11.75 goes down to 8.25
        // and then 7.75.
        QCOMPARE(GUIUtil::fittingFontSize(0, text, font, 8, 11.75), 7.75);
        // A largest size already below the minimum comes back unchanged.
        QCOMPARE(GUIUtil::fittingFontSize(0, text, font, 8, 6), 6.0);

        // The text must be strictly narrower than the space, so one extra pixel is needed for size
        // 10 to fit.
        const int width{width_at(10) + 1};
        const qreal size{GUIUtil::fittingFontSize(width, text, font, 4, 20)};
        QVERIFY(size >= 10 && size < 20);
        QVERIFY(width_at(size) < width);
        // Half a point more would no longer fit, so the size found is the largest step that does.
        QVERIFY(width_at(size + 0.5) >= width);
    }

    void embeddedMonospaceFont()
    {
        // Builds may leave the font resource out; the case is then skipped, not failed.
        if (!QFile::exists(":/fonts/monospace")) QSKIP("built without the monospace font resource");
        GUIUtil::loadApplicationFont(":/fonts/monospace");
        const QFont font{GUIUtil::monospaceFont(true)};
        QCOMPARE(font.family(), QStringLiteral("DejaVu Sans Mono"));
        QVERIFY(!font.italic());
        QCOMPARE(font.weight(), QFont::Normal);
        QVERIFY(QFontInfo{font}.fixedPitch());
        // Without the embedded font the choice is the system's fixed-width one.
        QCOMPARE(GUIUtil::monospaceFont(false), QFontDatabase::systemFont(QFontDatabase::FixedFont));
    }

    void popupMenuRule()
    {
        QMenu menu;
        QAction* action{menu.addAction("item")};
        GUIUtil::showPopupMenu(&menu, QPoint{10, 10}, action);
        QVERIFY(menu.isVisible());
        menu.hide();

        QTemporaryDir home;
        // A process has one platform, fixed when its application is made, so the "minimal" case
        // needs a process of its own.
        const ChildResult result{RunSelf({"--child", "minimal-popup"}, home.path())};
        QVERIFY(result.finished);
        QVERIFY2(result.exit_code == 0, qPrintable(result.standard_error));
    }

    void smallWidgetHelpers()
    {
        QLabel label;
        QVERIFY(!GUIUtil::labelHasPixmap(&label));
        QPixmap pixmap{4, 4};
        pixmap.fill(Qt::red);
        label.setPixmap(pixmap);
        QVERIFY(GUIUtil::labelHasPixmap(&label));

        QWidget window;
        window.resize(120, 80);
        GUIUtil::showAndRaise(&window);
        // Windows are shown asynchronously; until this one is exposed, asking what lies at its
        // points would give no useful answer.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!GUIUtil::isWindowCovered(&window));
        QWidget cover;
        // Covers only the top left 30 by 30 pixels of a 120 by 80 window: the corner at 0,0 is
        // hidden, while the middle at 60,40 stays visible. That one hidden corner is enough for
        // the window to count as covered.
        cover.setGeometry(QRect{window.mapToGlobal(QPoint{0, 0}), QSize{30, 30}});
        // Without a frame the cover's contents start exactly at the corner given. Changing the
        // flags hides a widget, so show() has to come after.
        cover.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        QVERIFY(!GUIUtil::windowShownAt(QPoint{0, 0}, &window));
        QVERIFY(GUIUtil::windowShownAt(QPoint{60, 40}, &window));
        QVERIFY(GUIUtil::isWindowCovered(&window));
        // Null is accepted and does nothing.
        GUIUtil::showAndRaise(nullptr);
    }

    void selectionAndClipboards()
    {
        QStandardItemModel model{2, 2};
        // Only column 1 gets items, which the model then owns; column 0 stays empty for the checks
        // on missing data.
        model.setItem(0, 1, new QStandardItem{"first"});
        model.setItem(1, 1, new QStandardItem{"second"});
        QTableView view;
        view.setModel(&model);
        view.setSelectionBehavior(QAbstractItemView::SelectRows);
        QVERIFY(GUIUtil::selectedRowIndexes(nullptr, 0).isEmpty());

        // Puts a known text on the clipboard, so the copy without a selection below can be seen to
        // leave it alone.
        GUIUtil::putTextOnClipboards("before");
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        QVERIFY(!GUIUtil::selectedEntryHasData(&view, 1, Qt::DisplayRole));
        GUIUtil::copySelectedEntry(&view, 1, Qt::DisplayRole);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

        view.selectRow(1);
        // The whole row is selected, but only its cell in the requested column is returned.
        const QList<QModelIndex> selected{GUIUtil::selectedRowIndexes(&view, 1)};
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.at(0), model.index(1, 1));
        QVERIFY(GUIUtil::selectedEntryHasData(&view, 1, Qt::DisplayRole));
        QVERIFY(!GUIUtil::selectedEntryHasData(&view, 0, Qt::DisplayRole));
        GUIUtil::copySelectedEntry(&view, 1, Qt::DisplayRole);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("second"));
        // Only some platforms, such as X11, have a separate selection clipboard.
        if (QGuiApplication::clipboard()->supportsSelection()) {
            QCOMPARE(QGuiApplication::clipboard()->text(QClipboard::Selection), QStringLiteral("second"));
        }
        // An empty cell is copied too.
        GUIUtil::copySelectedEntry(&view, 0, Qt::DisplayRole);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString{});
    }

    void dialogsAndShortcuts()
    {
        // A QPointer turns null when its object is destroyed, which is how the deletion on close
        // is observed below.
        QPointer<QDialog> dialog{new QDialog};
        GUIUtil::showModalDialogAndDeleteOnClose(dialog);
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
        dialog->close();
        // Closing only schedules the deletion; this delivers the pending event now instead of
        // waiting for the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(dialog.isNull());

        QProgressDialog progress;
        GUIUtil::prepareProgressDialog(&progress);
        // By default Qt holds a progress dialog back for a few seconds; zero lets it appear at
        // once.
        QCOMPARE(progress.minimumDuration(), 0);

        QWidget window;
        auto* button{new QPushButton("go", &window)};
        GUIUtil::bindButtonShortcut(button, QKeySequence{Qt::Key_F5});
        const auto shortcuts{button->findChildren<QShortcut*>()};
        QCOMPARE(shortcuts.size(), 1);
        QCOMPARE(shortcuts.at(0)->key(), QKeySequence{Qt::Key_F5});
        QCOMPARE(shortcuts.at(0)->context(), Qt::WindowShortcut);
        QSignalSpy clicked{button, &QPushButton::clicked};
        // Fires the shortcut directly, so the case doesn't depend on the window having keyboard
        // focus.
        Q_EMIT shortcuts.at(0)->activated();
        // The click may come during the signal or later from the event loop; both are accepted,
        // and waiting is needed only for the second.
        QVERIFY(clicked.count() == 1 || clicked.wait());
    }

    void dustAmounts()
    {
        // Encoding an address needs the chain's parameters, so they have to be selected first.
        SelectChainParams(ChainType::REGTEST);
        FakeNode node;
        std::array<unsigned char, 20> bytes;
        bytes.fill(3);
        const QString key_hash{QString::fromStdString(EncodeDestination(PKHash{uint160{bytes}}))};
        // The limit follows from the size of a pay-to-key-hash output: 34 bytes plus 148 to spend
        // it are 182, and at 3 per byte that makes 546. An amount of 545 is therefore dust, and
        // 546 is not.
        QVERIFY(GUIUtil::isDustAmount(node, key_hash, 545));
        QVERIFY(!GUIUtil::isDustAmount(node, key_hash, 546));
        // Text that is no address still gets an answer, for the empty script.
        QVERIFY(GUIUtil::isDustAmount(node, "not an address", 0));
        QVERIFY(!GUIUtil::isDustAmount(node, "not an address", 100'000));
    }
};

ZELTAR_GUI_TEST(GuiUtilTests)

#include "guiutil_tests.moc"
