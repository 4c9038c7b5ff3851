// Desktop integration: path texts, the configuration file and the debug log handed to the
// desktop services, the start-on-login entry with its failures, the toolkit diagnostics, and the
// start-up steps that use them.
#include <qt/test/guitest.h>

#include <common/args.h>
#include <logging.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/zeltarapplication.h>
#include <test/util/file_helpers.h>
#include <test/util/log_capture.h>
#include <util/fs.h>
#include <zeltar-build-config.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <optional>
#include <string>

#include <unistd.h>

namespace {

// Runs the desktop helpers on scratch directories, with file links going to a catcher instead of a
// real program. The tests share the process's arguments, the logger, the autostart directory and
// the catcher; init() and cleanup() reset what could carry over, and debugLog() puts the logger's
// path back itself. The start-on-login tests choose a chain first, because it decides the entry's
// file name and contents. The fatal box and the start-up run in child processes, judged by exit
// code, error output and the log they leave.
QString readAll(const QString& path)
{
    QFile file{path};
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// Replaces the file's content. A write that takes fewer bytes than given counts as a failure.
bool writeText(const QString& path, const QByteArray& text)
{
    QFile file{path};
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// XDG_CONFIG_HOME must point to a scratch place before the tests run, since init() and cleanup()
// delete whatever lies at this path.
QString autostartDir()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart";
}

void selectChain(const char* name)
{
    globalArgs.ForceSetOption("-chain", name);
}

// The fatal box ends the process, so it is shown in a child of its own.
const GuiChildCase runaway_box{"runaway-box", [] {
                                   ZeltarApplication app;
                                   // Nobody is there to press a button in the child, so the box is
                                   // answered with its default one.
                                   GUIUtil::SetMessageBoxHandlerForTesting([](QDialog& dialog) { return AnswerWithDefault(dialog); });
                                   app.handleRunawayException(QStringLiteral("Please report this issue here: %1").arg(PACKAGE_BUGREPORT));
                                   // Reached only if the handler returns. The parent expects exit
                                   // code 1, so coming back to this line would fail its test.
                                   return 0;
                               }};

} // namespace

class DesktopTests : public QObject
{
    Q_OBJECT

    UrlCatcher catcher;

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, so every row
    // starts without an autostart directory and with no caught links.
    void init()
    {
        QDesktopServices::setUrlHandler("file", &catcher, "open");
        catcher.urls.clear();
        QDir{autostartDir()}.removeRecursively();
    }
    void cleanup()
    {
        QDesktopServices::unsetUrlHandler("file");
        // Write permission comes back first: the read-only row takes it away, and nothing can be
        // deleted from inside a directory without it.
        QFile::setPermissions(autostartDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QDir{autostartDir()}.removeRecursively();
        // One row puts a plain file where the directory belongs, which the recursive removal does
        // not handle.
        QFile::remove(autostartDir());
        // Forced options live in a global object; a data directory or chain set by one test would
        // otherwise reach the next.
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    void pathTexts()
    {
        QTemporaryDir dir;
        // Non-ASCII letters in two path components, given as UTF-8 bytes. The path is only
        // converted, so it need not exist.
        const QString text{dir.path() + QString::fromUtf8("/z\xC3\xA9/\xC3\xBC")};
        const fs::path path{GUIUtil::textToPath(text)};
        QCOMPARE(fs::PathToUtf8String(path), text.toStdString());
        QCOMPARE(GUIUtil::pathToText(path), text);
        QCOMPARE(GUIUtil::textToPath(GUIUtil::pathToText(path)), path);
        QCOMPARE(GUIUtil::defaultDataDirectoryText(), QDir::homePath() + "/.zeltar");
    }

    void configurationFile()
    {
        QTemporaryDir dir;
        // Has to come before the configuration is read, so that the file is looked for in the
        // temporary directory and not in the user's own.
        globalArgs.ForceSetOption("-datadir", dir.path().toStdString());
        std::string error;
        QVERIFY2(globalArgs.ReadConfigFiles(error), error.c_str());
        const QString conf{dir.path() + "/zeltar.conf"};
        QCOMPARE(GUIUtil::pathToText(globalArgs.GetConfigFilePath()), conf);

        // Missing: created empty, then handed to the desktop.
        QVERIFY(!GUIUtil::openConfigurationFile());
        QVERIFY(QFile::exists(conf));
        QCOMPARE(QFileInfo{conf}.size(), qint64{0});
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(conf)});

        QVERIFY(writeText(conf, "server=1\n"));
        // A result that tests false means success here, and one that tests true a failure. This
        // second call finds the file in place and must leave its content alone.
        QVERIFY(!GUIUtil::openConfigurationFile());
        QCOMPARE(readAll(conf), QStringLiteral("server=1\n"));
        QCOMPARE(catcher.urls.size(), 2);

        // A file that cannot be created is not handed on.
        globalArgs.ForceSetOption("-conf", (dir.path() + "/missing/zeltar.conf").toStdString());
        // The outcome is not checked: the named file does not exist, and what counts is how the
        // call below deals with that.
        globalArgs.ReadConfigFiles(error);
        QVERIFY(GUIUtil::openConfigurationFile());
        QCOMPARE(catcher.urls.size(), 2);

        // The superuser can write to a read-only directory, so creating the file would not fail
        // there.
        if (::geteuid() != 0) {
            QVERIFY(QDir{dir.path()}.mkdir("ro"));
            QVERIFY(QFile::setPermissions(dir.path() + "/ro", QFile::ReadOwner | QFile::ExeOwner));
            globalArgs.ForceSetOption("-conf", (dir.path() + "/ro/zeltar.conf").toStdString());
            globalArgs.ReadConfigFiles(error);
            QVERIFY(GUIUtil::openConfigurationFile());
            QVERIFY(!QFile::exists(dir.path() + "/ro/zeltar.conf"));
            QCOMPARE(catcher.urls.size(), 2);
            // Gives the permission back before the temporary directory is cleared away at the end
            // of the test.
            QFile::setPermissions(dir.path() + "/ro", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

    void debugLog()
    {
        QTemporaryDir dir;
        // The logger outlives this test, so its path is kept here and put back at the end.
        const fs::path saved{GetLogger().m_file_path};
        const QString log{dir.path() + "/debug.log"};
        GetLogger().m_file_path = GUIUtil::textToPath(log);
        // The log does not exist yet, so nothing may be handed on. The single link expected
        // further down confirms that only the second call passed one.
        GUIUtil::showDebugLog();
        QVERIFY(catcher.urls.isEmpty());
        QVERIFY(writeText(log, "line\n"));
        GUIUtil::showDebugLog();
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(log)});
        GetLogger().m_file_path = saved;
    }

    void startOnLoginEntries_data()
    {
        QTest::addColumn<QString>("chain");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("option");
        QTest::newRow("regtest") << "regtest" << "zeltar-regtest.desktop" << "Zeltar (regtest)" << "-chain=regtest";
        QTest::newRow("main") << "main" << "zeltar.desktop" << "Zeltar" << "-chain=main";
        // The file name and the visible name follow different rules: chain "test" gives
        // zeltar-testnet.desktop but "Zeltar (test)". The main chain adds nothing to either.
        QTest::newRow("testnet3") << "test" << "zeltar-testnet.desktop" << "Zeltar (test)" << "-chain=test";
        QTest::newRow("testnet4") << "testnet4" << "zeltar-testnet4.desktop" << "Zeltar (testnet4)" << "-chain=testnet4";
    }
    void startOnLoginEntries()
    {
        QFETCH(QString, chain);
        QFETCH(QString, file);
        QFETCH(QString, name);
        QFETCH(QString, option);
        selectChain(chain.toUtf8().constData());
        const QString entry{autostartDir() + "/" + file};
        QCOMPARE(GUIUtil::pathToText(GUIUtil::startOnLoginShortcutPath()), entry);

        // Off with nothing there: nothing to do, nothing made.
        QVERIFY(GUIUtil::setStartOnLogin(false));
        QVERIFY(!QFileInfo::exists(autostartDir()));
        QVERIFY(!GUIUtil::startOnLoginEnabled());

        QVERIFY(GUIUtil::setStartOnLogin(true));
        QVERIFY(GUIUtil::startOnLoginEnabled());
        // On Linux this link leads to the running program, here the test binary, which is what the
        // entry has to start.
        const QString program{QFileInfo{"/proc/self/exe"}.symLinkTarget()};
        // For regtest the Exec line ends in -min -chain=regtest. The three texts are filled in by
        // one arg() call, in a single pass, so a percent sign in the program's path is not taken
        // for a place marker.
        QCOMPARE(readAll(entry), QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2 -min %3\nTerminal=false\n")
                                     .arg(name, GUIUtil::desktopEntryExecArgument(program), option));
        QVERIFY(GUIUtil::desktopEntryExecArgument(program).startsWith("\"/"));

        // On twice: one entry, no temporary file left.
        QVERIFY(GUIUtil::setStartOnLogin(true));
        // Hidden files are listed too, so a leftover temporary whose name starts with a dot would
        // show.
        QCOMPARE(QDir{autostartDir()}.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{file});

        QVERIFY(GUIUtil::setStartOnLogin(false));
        QVERIFY(!QFileInfo::exists(entry));
        QVERIFY(!GUIUtil::startOnLoginEnabled());
        // Switching off removes the entry but leaves the directory, now empty.
        QVERIFY(QDir{autostartDir()}.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    void startOnLoginFailuresLeaveNoEntry_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("autostart is a file") << "file";
        QTest::newRow("write fails") << "full";
        QTest::newRow("a link at the entry") << "link";
        QTest::newRow("entry cannot be removed") << "directory";
        QTest::newRow("read-only autostart directory") << "read-only";
    }
    void startOnLoginFailuresLeaveNoEntry()
    {
        QFETCH(QString, obstacle);
        selectChain("regtest");
        QTemporaryDir elsewhere;
        // Empty for the other rows; the limit holds only between emplace() and reset().
        std::optional<FileSizeLimit> full_disk;
        const QString dir{autostartDir()};
        const QString entry{dir + "/zeltar-regtest.desktop"};
        // Makes only the parent, so that the first row can put a plain file at the autostart path
        // itself.
        QVERIFY(QDir{}.mkpath(QFileInfo{dir}.path()));
        if (obstacle == "file") {
            QVERIFY(writeText(dir, "not a directory"));
        } else if (obstacle == "full") {
            QVERIFY(QDir{}.mkpath(dir));
            // Set after the directory has been made, so that the write of the entry is what runs
            // into the limit.
            full_disk.emplace(0);
        } else if (obstacle == "link") {
            // Someone else's file behind a link at the entry's name: neither written nor replaced.
            QVERIFY(QDir{}.mkpath(dir));
            QVERIFY(writeText(elsewhere.path() + "/target", "precious"));
            QVERIFY(QFile::link(elsewhere.path() + "/target", entry));
        } else if (obstacle == "directory") {
            // A directory with something in it holds the entry's name, so it can neither be
            // replaced by a file nor removed like one.
            QVERIFY(QDir{}.mkpath(entry + "/inside"));
        } else {
            if (::geteuid() == 0) QSKIP("permissions do not bind the superuser");
            QVERIFY(QDir{}.mkpath(dir));
            QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
        }

        QVERIFY(!GUIUtil::setStartOnLogin(true));
        // Lifted as soon as the call is over, so the checks below run without it.
        full_disk.reset();
        if (obstacle == "directory") {
            QVERIFY(QFileInfo{entry}.isDir());
        } else if (obstacle == "link") {
            QVERIFY(QFileInfo{entry}.isSymLink());
            // Reading the target shows that the failed attempt did not write through the link.
            QCOMPARE(readAll(elsewhere.path() + "/target"), QStringLiteral("precious"));
            // Nor is the link removed when the entry is switched off.
            QVERIFY(!GUIUtil::setStartOnLogin(false));
            QVERIFY(QFileInfo{entry}.isSymLink());
            // This deletes the link, not the file it points to.
            QVERIFY(QFile::remove(entry));
        } else {
            // Covers the plain-file, failed-write and read-only rows: a partly written entry would
            // be found here.
            QVERIFY(!QFileInfo{entry}.isFile());
        }
        QVERIFY(TemporariesIn(GUIUtil::textToPath(dir)).empty());
    }

    void desktopEntryQuoting_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("argument");
        // Quoting escapes first, then the value's own backslash escape on top.
        QTest::newRow("plain") << "/opt/zeltar/bin/zeltar-qt" << "\"/opt/zeltar/bin/zeltar-qt\"";
        QTest::newRow("blank") << "/home/a b/zeltar-qt" << "\"/home/a b/zeltar-qt\"";
        // Quoting turns the quote into a backslash and a quote, then the value's escape doubles
        // that backslash. In the opposite order only one backslash would be left.
        QTest::newRow("quote") << "/x\"y" << "\"/x\\\\\"y\"";
        QTest::newRow("backquote and dollar") << "/x`$y" << "\"/x\\\\`\\\\$y\"";
        // One backslash becomes two by quoting and four by the value's escape; the eight in the
        // source stand for those four.
        QTest::newRow("backslash") << "/x\\y" << "\"/x\\\\\\\\y\"";
        // A single percent sign starts a field code in an Exec line, so a literal one is written
        // twice.
        QTest::newRow("percent") << "/x%y" << "\"/x%%y\"";
    }
    void desktopEntryQuoting()
    {
        QFETCH(QString, program);
        QFETCH(QString, argument);
        QCOMPARE(GUIUtil::desktopEntryExecArgument(program), argument);
    }

    void toolkitDiagnostics()
    {
        // Capturing has to begin before the call below, or its lines would be missed.
        LogCapture capture;
        QVERIFY(capture.started());
        GUIUtil::LogQtInfo();
        // These texts also tie the test to its surroundings: a shared Qt without static plugins on
        // the offscreen platform.
        std::vector<std::string> expected{
            QStringLiteral("Qt %1 (dynamic), plugin=offscreen\n").arg(qVersion()).toStdString(),
            "No static plugins.\n",
            QStringLiteral("Style: %1 / %2\n").arg(QApplication::style()->objectName(), QApplication::style()->metaObject()->className()).toStdString(),
            QStringLiteral("System: %1, %2\n").arg(QSysInfo::prettyProductName(), QSysInfo::buildAbi()).toStdString(),
        };
        // One line for each screen, after the four fixed ones and in the order Qt lists the
        // screens.
        for (const QScreen* screen : QGuiApplication::screens()) {
            expected.push_back(QString::asprintf("Screen: %s %dx%d, pixel ratio=%.1f\n", qPrintable(screen->name()), screen->size().width(),
                                                 screen->size().height(), screen->devicePixelRatio())
                                   .toStdString());
        }
        // Without a screen the loop would add nothing, and the comparison could pass with no
        // screen line tested.
        QVERIFY(!QGuiApplication::screens().isEmpty());
        QCOMPARE(capture.lines(), expected);
    }

    void exceptionBoxesLinkTheIssueTracker()
    {
        DialogRecorder recorder;
        const QString tracker{QStringLiteral(PACKAGE_BUGREPORT)};
        // The cast is unchecked, so the running application object has to be a ZeltarApplication.
        static_cast<ZeltarApplication*>(qApp)->handleNonFatalException("Internal bug detected: x\nPlease report this issue here: " + tracker + "\n");
        QCOMPARE(recorder.count(), size_t{1});
        const QString text{recorder.records().at(0).text};
        // Only the address becomes a link; the message's own line feeds stay, including the one
        // after the address.
        QVERIFY2(text.endsWith("<br><br>Internal bug detected: x\nPlease report this issue here: <a href=\"" + tracker + "\">" + tracker + "</a>\n"),
                 qPrintable(text));
    }

    void runawayBoxLinksTheIssueTracker()
    {
        QTemporaryDir home;
        // The name has to be the one given to runaway_box above, which supplies the code the child
        // runs.
        const ChildResult result{RunSelf({"--child", "runaway-box"}, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        const QString tracker{QStringLiteral(PACKAGE_BUGREPORT)};
        // The text that follows the closing tag belongs to the child's report of the box, so the
        // message must end with the link.
        QVERIFY2(result.standard_error.contains("<br><br>Please report this issue here: <a href=\"" + tracker + "\">" + tracker + "</a> informative="),
                 qPrintable(result.standard_error));
    }

    void startUpLogsTheDiagnostics()
    {
        // The main initialisation refuses the port once the debug log is open, before the node starts.
        QTemporaryDir home;
        QVERIFY(QDir{}.mkpath(home.path() + "/data"));
        const ChildResult result{RunSelf({"--guimain", "-regtest", "-datadir=" + home.path() + "/data", "-port=abc"}, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        QVERIFY2(result.standard_error.contains("Error: Invalid port specified in -port: 'abc'"), qPrintable(result.standard_error));
        // With -regtest the log lies in that chain's subdirectory of the data directory.
        const QString log{readAll(home.path() + "/data/regtest/debug.log")};
        const qsizetype qt_line{log.indexOf(QStringLiteral("Qt %1 (dynamic), plugin=offscreen\n").arg(qVersion()))};
        QVERIFY2(qt_line >= 0, qPrintable(log));
        // The search starts at the Qt line, so a missing text, which gives -1, and one that
        // appears only earlier both fail.
        QVERIFY(log.indexOf("No static plugins.\n", qt_line) > qt_line);
        QVERIFY(log.indexOf("Screen: ", qt_line) > qt_line);
        // The diagnostics follow the logging set-up, which logs the version.
        const qsizetype version_line{log.indexOf(" version v")};
        // The first half rules out -1, which would otherwise count as lying before the Qt line.
        QVERIFY(version_line >= 0 && version_line < qt_line);
    }
};

ZELTAR_GUI_TEST(DesktopTests)

#include "desktop_tests.moc"
