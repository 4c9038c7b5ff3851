// GuiMain's start-up checks and its help and version answers, each run as a child process
// ("--guimain <args>") whose boxes and dialogs are printed and answered with their defaults.
#include <qt/test/guitest.h>

#include <qt/zeltarapplication.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

#include <sys/stat.h>

namespace {

// False when the file cannot be opened or takes fewer bytes than given. An existing file is
// truncated. The QFile closes on return, which flushes the bytes before a child process is started
// to read them.
bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file{path};
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as empty, the same as an empty file, so compare the result
// with non-empty contents when the file has to exist.
QByteArray ReadFile(const QString& path)
{
    QFile file{path};
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray{};
}

/** A home whose name is not UTF-8, which the node cannot name its default data directory from. */
const GuiScenario non_utf8_home{"non_utf8_home", [] { qputenv("HOME", qgetenv("HOME") + "/h\xff"); }, [](ZeltarApplication&, ZeltarGUI&) {}};
/** The same, with the GUI's settings store under HOME too. */
const GuiScenario non_utf8_home_only{"non_utf8_home_only",
                                     [] {
                                         // The byte 0xff cannot occur in UTF-8. The folder lies
                                         // inside the temporary home passed to RunSelf, so the
                                         // parent test can create it beforehand under the same
                                         // bytes.
                                         qputenv("HOME", qgetenv("HOME") + "/h\xff");
                                         // Without this variable Qt looks for its settings in
                                         // .config under HOME, so the store gets the odd name as
                                         // well.
                                         qunsetenv("XDG_CONFIG_HOME");
                                     },
                                     [](ZeltarApplication&, ZeltarGUI&) {}};
/** Folders for Qt's settings and runtime files whose names are not UTF-8; the run ends once it is up. */
const GuiScenario non_utf8_xdg_folders{"non_utf8_xdg_folders",
                                       [] {
                                           // The two folders end in different letters, c here and
                                           // r below, so that each warning can be matched to its
                                           // variable. HOME itself stays valid.
                                           qputenv("XDG_CONFIG_HOME", qgetenv("HOME") + "/c\xff");
                                           qputenv("XDG_RUNTIME_DIR", qgetenv("HOME") + "/r\xff");
                                       },
                                       [](ZeltarApplication& app, ZeltarGUI&) { QuitSoon(app); }};

/** Every name under dir, at any depth, that holds U+FFFD's bytes: a folder made from a name that was not UTF-8. */
QStringList ReplacementCharacterNames(const QString& dir)
{
    QStringList found;
    // Works on the raw bytes of the names. A name with the byte 0xff itself does not match; the
    // same name after a trip through QString does, because the bad byte has become U+FFFD, stored
    // as ef bf bd. The iterator throws if dir does not exist.
    for (const auto& entry : std::filesystem::recursive_directory_iterator{QFile::encodeName(dir).toStdString()}) {
        // The whole path is searched, so the entries inside a matching folder are listed too.
        if (entry.path().native().find("\xef\xbf\xbd") != std::string::npos) found << QString::fromStdString(entry.path().native());
    }
    return found;
}

} // namespace

// Each test gives the child a fresh temporary home, then judges it by its exit code, its two
// output streams and what it left on disk. A slot ending in _data fills a table, and the slot of
// the same name runs once per row; the names and types in QFETCH must match the columns.
class StartupTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // init_error is what standard error must carry after "Error: ", and box is the text of the
    // message box. Rows with exit code 0 leave both empty, since tokenCheck does not read them
    // then.
    void tokenCheck_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("init_error");
        QTest::addColumn<QString>("box");
        const QString unexpected{"Command line contains unexpected token '%1', see zeltar-qt -h for a list of options."};
        // A payment URI may follow the options, and its scheme may be in capitals. The run then
        // answers -version as usual.
        QTest::newRow("payment URI after the options") << QStringList{"-version", "-min", "ZELTAR:ztrt1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"} << 0 << "" << "";
        // The reverse order is refused, and the message names the option that came after the URI.
        QTest::newRow("option after a payment URI") << QStringList{"zeltar:x", "-min"} << 1
                                                    << "Options ('-min') cannot follow a KEP-21 payment URI"
                                                    << "Options ('-min') cannot follow a KEP-21 payment URI";
        QTest::newRow("bare word") << QStringList{"foo"} << 1 << unexpected.arg("foo") << unexpected.arg("foo");
        // An empty argument still counts as a token: the message shows '' with nothing between the
        // quotes.
        QTest::newRow("empty token") << QStringList{""} << 1 << unexpected.arg("") << unexpected.arg("");
        // The two texts differ here: the box ends with a full stop and the line on standard error
        // does not. That is why the table has separate columns.
        QTest::newRow("unknown option") << QStringList{"-bogus"} << 1
                                        << "Error parsing command line arguments: Invalid parameter -bogus"
                                        << "Error parsing command line arguments: Invalid parameter -bogus.";
    }
    void tokenCheck()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exit_code);
        QFETCH(QString, init_error);
        QFETCH(QString, box);
        QTemporaryDir home;
        // "--guimain" has to come first; the row's arguments follow it in their own order.
        const ChildResult result{RunSelf(QStringList{"--guimain"} + args, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, exit_code);
        const QString& err{result.standard_error};
        if (exit_code == 0) {
            QVERIFY2(result.standard_output.startsWith("Zeltar Core version "), qPrintable(result.standard_output));
            QVERIFY2(!err.contains("messagebox") && !err.contains("dialog class="), qPrintable(err));
        } else {
            // The newline pins the end of the message, so a text with anything added after it
            // would not match.
            QVERIFY2(err.contains("Error: " + init_error + "\n"), qPrintable(err));
            // Empty informative and detailed fields are part of the match. For "foo" the line
            // reads text=Command line contains unexpected token 'foo', see zeltar-qt -h for a list
            // of options. informative= detailed= and then ends.
            const QString line{QStringLiteral("messagebox icon=%1 title=Zeltar Core text=%2 informative= detailed=\n").arg(int(QMessageBox::Critical)).arg(box)};
            QVERIFY2(err.contains(line), qPrintable(err));
            QVERIFY2(!err.contains("dialog class="), qPrintable(err));
        }
        // Holds for accepted and refused rows alike: neither answer may create the default data
        // directory.
        QVERIFY(!QDir(home.path() + "/.zeltar").exists());
    }

    void helpAndVersion_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("about");
        // With both options given the version text is printed and the option list is not.
        QTest::newRow("version wins over help") << QStringList{"-version", "-help"} << true;
        QTest::newRow("debug help") << QStringList{"-help-debug"} << false;
        QTest::newRow("short help") << QStringList{"-h"} << false;
    }
    void helpAndVersion()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, about);
        QTemporaryDir home;
        // The text goes to standard output and the program ends by itself: no window waits.
        const ChildResult result{RunSelf(QStringList{"--guimain"} + args, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 0);
        const QString& out{result.standard_output};
        QVERIFY2(out.startsWith("Zeltar Core version "), qPrintable(out));
        QVERIFY2(out.endsWith("\n"), qPrintable(out));
        QCOMPARE(out.contains("Usage: zeltar-qt [options] [URI]\n"), !about);
        QCOMPARE(out.contains("  -choosedatadir"), !about);
        QCOMPARE(out.contains("Copyright (C) "), about);
        // A box or dialog would be printed to standard error by the child, so the absence of both
        // markers shows that the answer stayed on the console.
        QVERIFY2(!result.standard_error.contains("dialog class=") && !result.standard_error.contains("messagebox"), qPrintable(result.standard_error));
        QVERIFY(!QDir(home.path() + "/.zeltar").exists());
    }

    // Expects exit code 0 although the chain name is unknown: the run stops before the chooser
    // opens, shows no error box and creates no data directory.
    void chooserWithoutAChainEndsTheStartQuietly()
    {
        QTemporaryDir home;
        // No -datadir and nothing stored: the chooser is needed, but no chain can be selected.
        const ChildResult result{RunSelf({"--guimain", "-chain=bogus"}, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 0);
        QVERIFY2(!result.standard_error.contains("messagebox") && !result.standard_error.contains("dialog class="), qPrintable(result.standard_error));
        QVERIFY(!QDir(home.path() + "/.zeltar").exists());
    }

    void configurationErrorIsShownAndFails()
    {
        QTemporaryDir home;
        // Never created, so the fresh home guarantees that the path does not exist.
        const QString missing{home.path() + "/missing"};
        const ChildResult result{RunSelf({"--guimain", "-datadir=" + missing}, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        const QString message{QStringLiteral("Specified data directory \"%1\" does not exist.").arg(missing)};
        QVERIFY2(result.standard_error.contains("Error: " + message + "\n"), qPrintable(result.standard_error));
        // Here the box text itself starts with "Error: ", unlike the boxes in tokenCheck, whose
        // text has no such prefix.
        QVERIFY2(result.standard_error.contains(QStringLiteral("title=Zeltar Core text=Error: %1 informative=").arg(message)), qPrintable(result.standard_error));
    }

    // A first start, where the Welcome dialog is needed unless the configuration file names the
    // data directory: one that names none counts for nothing until the directory is chosen.
    void aDataDirectoryTheConfigurationFileSetsNeedsNoChooser_data()
    {
        QTest::addColumn<bool>("datadir_line");
        QTest::newRow("datadir= in the -conf file") << true;
        QTest::newRow("no datadir= in the -conf file") << false;
    }
    void aDataDirectoryTheConfigurationFileSetsNeedsNoChooser()
    {
        QFETCH(bool, datadir_line);
        QTemporaryDir home;
        // Made for both rows. A data directory that is named must already exist, as
        // configurationErrorIsShownAndFails shows, so the row with the datadir= line needs it.
        QVERIFY(QDir().mkpath(home.path() + "/data"));
        const QString conf{home.path() + "/gui.conf"};
        // Where the run is expected to work: the folder named in the file, or the default .zeltar
        // that the Welcome dialog offers and the child accepts.
        const QString datadir{datadir_line ? home.path() + "/data" : home.path() + "/.zeltar"};
        // The file holds "regtest=1" and, in the first row, a second line "datadir=" with the
        // path. The regtest line is what makes the run use the regtest subfolder checked below.
        QVERIFY(WriteFile(conf, (QStringLiteral("regtest=1\n") + (datadir_line ? "datadir=" + datadir + "\n" : QString{})).toUtf8()));
        // The base initialisation then refuses the options, so the run ends before the node starts.
        const ChildResult result{RunSelf({"--guimain", "-conf=" + conf, "-listen=0", "-bind=127.0.0.1"}, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        const QString& err{result.standard_error};
        // Comparing the two booleans with != demands that they differ: the dialog appears without
        // the datadir= line and does not appear with it.
        QVERIFY2(err.contains("dialog class=Intro title=Welcome") != datadir_line, qPrintable(err));
        // Shows that the run got past the choice of directory and ended at the intended conflict,
        // not at an earlier error.
        QVERIFY2(err.contains("Error: Cannot set -bind or -whitebind together with -listen=0"), qPrintable(err));
        // The network folder exists although the start failed later, which proves which data
        // directory was picked.
        QVERIFY(QDir(datadir + "/regtest").exists());
        QCOMPARE(QDir(home.path() + "/.zeltar").exists(), !datadir_line);
        // The choice is stored only when the dialog was used; a directory taken from the
        // configuration file must not end up in the GUI's settings. A missing settings file simply
        // contains no key.
        QCOMPARE(QSettings(home.path() + "/.config/Zeltar/Zeltar-Qt.conf", QSettings::IniFormat).contains("strDataDir"), !datadir_line);
    }

    // advice is the remedy at the end of the message. When both the data directory and the
    // settings store are affected, the second row expects the -datadir advice; once -datadir is
    // given, the third row expects the one about XDG_CONFIG_HOME.
    void aHomeThatIsNotUtf8EndsTheStartWithItsReason_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("datadir_given");
        QTest::addColumn<QString>("advice");
        QTest::newRow("default data directory") << "non_utf8_home" << false << "set -datadir";
        QTest::newRow("default data directory, settings store under HOME") << "non_utf8_home_only" << false << "set -datadir";
        QTest::newRow("-datadir given, settings store under HOME") << "non_utf8_home_only" << true << "set XDG_CONFIG_HOME for the GUI's settings";
    }
    void aHomeThatIsNotUtf8EndsTheStartWithItsReason()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, datadir_given);
        QFETCH(QString, advice);
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(home.path() + "/data"));
        // Built as bytes, because a QString would turn 0xff into U+FFFD and name another folder.
        const QByteArray odd_home{QFile::encodeName(home.path()) + "/h\xff"};
        // The plain system call takes those bytes unchanged. The folder must exist, so that the
        // refusal is about its name and not about a missing home.
        QCOMPARE(::mkdir(odd_home.constData(), 0700), 0);
        // These options turn off listening, port mapping and the seeding of peers, in case a run
        // gets as far as starting the node.
        QStringList args{"--guimain", "--scenario=" + scenario, "-regtest", "-listen=0", "-natpmp=0", "-listenonion=0", "-dnsseed=0", "-fixedseeds=0", "-dns=0"};
        if (datadir_given) args << "-datadir=" + home.path() + "/data";
        const ChildResult result{RunSelf(args, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        const QString& err{result.standard_error};
        // The message shows the bad byte as the four characters \xff. With home /tmp/a the quoted
        // path is "/tmp/a/h\xff". The two-argument arg() fills both places in one pass, so a
        // percent sign in the path is not taken for a placeholder.
        const QString refusal{QStringLiteral("HOME names a path that is not UTF-8: \"%1/h\\xff\"; %2").arg(home.path(), advice)};
        QVERIFY2(err.contains("Error: " + refusal + "\n"), qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("messagebox icon=%1 title=Zeltar Core text=Error: %2 informative=").arg(int(QMessageBox::Critical)).arg(refusal)), qPrintable(err));
        // The refusal has to be a handled error. "terminate called" is what the C++ runtime prints
        // for an exception nobody caught.
        QVERIFY2(!err.contains("terminate called") && !err.contains("Runaway exception") && !err.contains("EXCEPTION"), qPrintable(err));
        // Nothing was made: no data directory, no settings folder, under the name or a look-alike.
        QCOMPARE(ReplacementCharacterNames(home.path()), QStringList{});
        // Hidden entries are listed too, so even a dot file left in the given data directory would
        // fail the test.
        QCOMPARE(QDir(home.path() + "/data").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
        // The odd folder itself does exist, made above; ReplacementCharacterNames passes over it
        // because its name holds the raw byte.
        QVERIFY(std::filesystem::is_empty(odd_home.toStdString()));
    }

    // Qt would turn these into folders named with U+FFFD: they are ignored, with a warning each.
    void settingsAndRuntimeFoldersThatAreNotUtf8AreIgnored()
    {
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(home.path() + "/data"));
        // Unlike the refused runs, this one starts fully: the scenario leaves HOME alone, -datadir
        // is valid, and QuitSoon ends the run, hence exit code 0.
        const ChildResult result{RunSelf({"--guimain", "--scenario=non_utf8_xdg_folders", "-regtest", "-datadir=" + home.path() + "/data", "-listen=0", "-natpmp=0",
                                          "-listenonion=0", "-dnsseed=0", "-fixedseeds=0", "-dns=0", "-server=0"},
                                         home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 0);
        // The warnings are looked for in the log of the regtest folder, so the file can be read
        // only after the child has ended.
        QFile log{home.path() + "/data/regtest/debug.log"};
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text{QString::fromUtf8(log.readAll())};
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
            // Index 4 is the first letter after "XDG_": C in XDG_CONFIG_HOME gives c, R in
            // XDG_RUNTIME_DIR gives r, the folder letters set by the scenario.
            const QString letter{QLatin1Char(name[4] == 'C' ? 'c' : 'r')};
            // The log escapes the backslash of the escaped byte.
            const QString warning{QStringLiteral("[warning] %1 names a path that is not UTF-8: \"%2/%3\\x5cxff\"; it is ignored").arg(name, home.path(), letter)};
            // Prints the expected warning on failure, which tells which of the two variables was
            // missed.
            QVERIFY2(text.contains(warning), qPrintable(warning));
        }
        QCOMPARE(ReplacementCharacterNames(home.path()), QStringList{});
    }

    // Answers the box with its default, then checks both that the start went on and that the file
    // was rewritten.
    void unreadableSettingsAreResetOnRequest()
    {
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(home.path() + "/data/regtest"));
        const QString settings{home.path() + "/data/regtest/settings.json"};
        {
            // The scope closes the file, so its contents are flushed before the child reads them.
            QFile file{settings};
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Not valid JSON: an object is opened but no quoted key follows.
            file.write("{bad");
        }
        // Reset is the box's default; the base initialisation then refuses the options, so the
        // run ends before the node starts.
        const ChildResult result{RunSelf({"--guimain", "-regtest", "-datadir=" + home.path() + "/data", "-listen=0", "-bind=127.0.0.1"}, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        QVERIFY2(result.standard_error.contains("title=Zeltar Core text=Settings file could not be read. informative=Do you want to reset settings to default values, or to abort without making changes? detailed=- Settings file "),
                 qPrintable(result.standard_error));
        // This error comes from a later step than reading the settings, so it proves that the
        // reset let the start continue.
        QVERIFY2(result.standard_error.contains("Error: Cannot set -bind or -whitebind together with -listen=0"), qPrintable(result.standard_error));
        QFile file{settings};
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A rewritten file has a line break after the brace, while the broken one had "b" there,
        // so the old contents cannot pass.
        QVERIFY(file.readAll().startsWith("{\n"));
    }

    // A linked settings file is refused, and so is its reset: the box names the link, not a permission.
    void linkedSettingsFileIsNamedAsALink()
    {
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(home.path() + "/data/regtest"));
        const QString settings{home.path() + "/data/regtest/settings.json"};
        // The target holds valid JSON, so the refusal can only be due to the link and not to the
        // contents.
        QVERIFY(WriteFile(home.path() + "/elsewhere.json", "{}"));
        QVERIFY(QFile::link(home.path() + "/elsewhere.json", settings));
        const ChildResult result{RunSelf({"--guimain", "-regtest", "-datadir=" + home.path() + "/data"}, home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        const QString& err{result.standard_error};
        QVERIFY2(err.contains(QStringLiteral("text=Settings file could not be written. informative=A fatal error occurred. The settings file %1 is a symbolic link, "
                                             "which is never written through: put the file itself in its place, or try running with -nosettings.")
                                  .arg(settings)),
                 qPrintable(err));
        // The reset must neither replace the link with a regular file nor write to its target,
        // which is compared below.
        QVERIFY(QFileInfo(settings).isSymLink());
        QCOMPARE(ReadFile(home.path() + "/elsewhere.json"), QByteArray{"{}"});
    }

    // Qt reads its settings file by name: a FIFO there held the start for ever, deaf to signals.
    void aGuiSettingsFileThatIsNoFileEndsTheStart()
    {
        // Each round gets its own home, so the FIFO of the first cannot affect the directory case
        // of the second.
        for (const bool fifo : {true, false}) {
            QTemporaryDir home;
            QVERIFY(QDir().mkpath(home.path() + "/.config/Zeltar"));
            const QString store{home.path() + "/.config/Zeltar/Zeltar-Qt.conf"};
            if (fifo) {
                // Opening a FIFO for reading blocks until a writer appears, and there is none
                // here, so the child has to look at the file type before Qt opens the path.
                QCOMPARE(::mkfifo(QFile::encodeName(store).constData(), 0600), 0);
            } else {
                // The path exists but is a directory, which calls for a different reason in the
                // message.
                QVERIFY(QDir().mkdir(store));
            }
            const ChildResult result{RunSelf({"--guimain", "-regtest", "-datadir=" + home.path()}, home.path())};
            QVERIFY(result.finished);
            QCOMPARE(result.exit_code, 1);
            // %1 is the path and %2 the reason, for example "cannot be used: it is a directory."
            const QString refusal{QStringLiteral("The GUI settings file %1 cannot be used: %2.").arg(store, fifo ? "it is not a regular file" : "it is a directory")};
            QVERIFY2(result.standard_error.contains("Error: " + refusal + "\n"), qPrintable(result.standard_error));
            QVERIFY2(result.standard_error.contains("text=Error: " + refusal + " informative="), qPrintable(result.standard_error));
        }
    }

    // Each row is valid JSON with a value of the wrong type. stored is written to the file byte
    // for byte, and message names the setting and the type that was found.
    void settingsOfTheWrongKindEndTheStart_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("message");
        const QString message{"Could not read setting \"%1\", JSON value of type %2 is not of expected type string."};
        QTest::newRow("text option") << QByteArray{R"({"proxy": 5})"} << message.arg("proxy", "number");
        QTest::newRow("number option") << QByteArray{R"({"dbcache": {"a": 1}})"} << message.arg("dbcache", "object");
        // A number is refused for a boolean option too, even 1: stored options are expected as
        // strings.
        QTest::newRow("boolean option") << QByteArray{R"({"listen": 1})"} << message.arg("listen", "number");
        // The list itself is accepted and its first element is a string, so the type reported is
        // that of the second element, 4, and not "array".
        QTest::newRow("list option") << QByteArray{R"({"onlynet": ["ipv4", 4]})"} << message.arg("onlynet", "number");
        QTest::newRow("language") << QByteArray{R"({"lang": {"x": 1}})"} << message.arg("lang", "object");
    }
    void settingsOfTheWrongKindEndTheStart()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QString, message);
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(home.path() + "/data/regtest"));
        const QString settings{home.path() + "/data/regtest/settings.json"};
        {
            // Closed at the end of the scope, so the child sees the complete file.
            QFile file{settings};
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(stored);
        }
        const ChildResult result{RunSelf({"--guimain", "-regtest", "-datadir=" + home.path() + "/data", "-connect=0", "-natpmp=0",
                                          "-listenonion=0", "-dnsseed=0", "-fixedseeds=0", "-dns=0"},
                                         home.path())};
        QVERIFY(result.finished);
        QCOMPARE(result.exit_code, 1);
        const QString& err{result.standard_error};
        // The message goes on to a second line that names the settings file, and both lines must
        // appear together.
        const QString full{message + QStringLiteral("\nSettings file \"%1\" might be corrupt or invalid.").arg(settings)};
        QVERIFY2(err.contains("Error: " + full + "\n"), qPrintable(err));
        QVERIFY2(err.contains(QStringLiteral("messagebox icon=%1 ").arg(int(QMessageBox::Critical))), qPrintable(err));
        QVERIFY2(err.contains(full), qPrintable(err));
        // The wrong type has to be reported as a configuration error, not as an exception that
        // escaped to the outer handler.
        QVERIFY2(!err.contains("Runaway exception") && !err.contains("EXCEPTION"), qPrintable(err));
        QFile file{settings};
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A refused start leaves the user's file as it was, so the faulty value can still be
        // inspected and corrected.
        QCOMPARE(file.readAll(), stored);
    }
};

// The class is declared in a .cpp file with Q_OBJECT, so the moc file has to be included after the
// declaration, as is done below; Qt Test finds the slots through the meta-object defined there.
ZELTAR_GUI_TEST(StartupTests)

#include "startup_tests.moc"
