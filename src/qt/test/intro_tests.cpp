// The data-directory chooser: when the dialog is needed, what confirming creates and stores,
// the prune targets and the storage and free-space texts, and the path checker on its thread.
#include <qt/test/fakenode.h>
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <common/args.h>
#include <init/node_options.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/intro.h>
#include <qt/zeltar.h>
#include <util/fs_helpers.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Decimal gigabyte, as in the dialog's texts. Prune targets are handed on in MiB of 1,048,576
// bytes, so 2 GB becomes 1907 after rounding down.
constexpr quint64 GB{1'000'000'000};

/** The registry as GuiMain has it when the chooser runs: node and GUI options, the command line. */
void ParseArgs(const QStringList& args)
{
    // Options and cached paths belong to the process, so both are dropped first; a data directory
    // cached by an earlier case would otherwise outlive the reset. Registration has to come before
    // parsing, which refuses unknown options.
    globalArgs.ResetAll();
    globalArgs.ForgetCachedPaths();
    RegisterNodeOptions(globalArgs);
    registerGuiOptions(globalArgs);
    // The first word stands for the program name, which the parser skips.
    std::vector<std::string> words{"zeltar-qt"};
    for (const QString& arg : args) words.push_back(arg.toStdString());
    std::vector<const char*> argv;
    // The pointers refer into words, so that vector must be complete before this loop and stay
    // unchanged until parsing is done.
    for (const std::string& word : words) argv.push_back(word.c_str());
    std::string error;
    // A line that does not parse is a mistake in the test itself, so the process stops here.
    // -chain=bogus does get through, as its value is judged later.
    if (!globalArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) qFatal("%s", error.c_str());
}

// Finds a descendant by object name and type. A miss ends the process, so callers use the result
// without a null check; renaming a widget in the form means changing the name here.
template <typename T>
T* Widget(QObject& dialog, const char* name)
{
    T* widget{dialog.findChild<T*>(QString::fromLatin1(name))};
    if (!widget) qFatal("no widget %s", name);
    return widget;
}

// Asks the button box for its standard button, which does not depend on the button's object name
// or translated text.
QPushButton* OkButton(Intro& intro)
{
    return Widget<QDialogButtonBox>(intro, "buttonBox")->button(QDialogButtonBox::Ok);
}

// Makes a one-byte regular file, used to block a path where a directory is wanted. The destructor
// of QFile closes it.
void WriteFile(const QString& path)
{
    QFile file{path};
    if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1) qFatal("cannot write %s", qPrintable(path));
}

/** Counts the checker's questions, which it asks once per check. */
class CountingIntro : public Intro
{
public:
    CountingIntro() : Intro(nullptr, 0, 0, 2026) {}
    // Atomic because the checker's thread increments it while the test's thread reads it.
    std::atomic<int> questions{0};
    QString pathToExamine() override
    {
        ++questions;
        // The base class still gives the answer, so counting leaves the check itself unchanged.
        return Intro::pathToExamine();
    }
};

// A namespace-scope object is built before main, when no widget may exist yet, so it holds a
// function that makes the dialog on demand. The status text and the 120 GB are passed in by hand
// instead of coming from a check.
const GuiView intro_view{"intro", [] {
    auto* intro{new Intro(nullptr, 0, 0, 2026)};
    intro->presetDirectory(GUIUtil::defaultDataDirectoryText());
    intro->setStatus(FreespaceChecker::StatusOk, QStringLiteral("A new data directory will be created."), 120 * GB);
    return intro;
}};

} // namespace

// Cases work at two levels. Some call pickDataDirectory as a start would, with a DialogRecorder
// answering the dialogs, and then look at the settings, the options and the disk. The others build
// an Intro directly and feed it through setStatus or its checker thread. In both, ParseArgs comes
// first, because the dialog takes its prune state from the global options.
class IntroTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs init and cleanup around each data row as well, so no row sees settings stored
    // by another.
    void init()
    {
        QSettings().clear();
    }
    // A failed QCOMPARE returns from the case at once, so the resets stand here, where they run
    // after a failure too.
    void cleanup()
    {
        QSettings().clear();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        // The handlers installed by a case capture its local variables by reference and must not
        // outlive it.
        GUIUtil::SetFileDialogHandlerForTesting({});
    }

    // The column "dialog" says whether the chooser appears and "result" what pickDataDirectory
    // returns. As each dialog is cancelled, a row with a dialog gives false. An empty "datadir"
    // expects no path in the option.
    void whenTheDialogRuns_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("stored_dir");
        QTest::addColumn<bool>("stored_reset");
        QTest::addColumn<bool>("dialog");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("datadir");
        // "existing" and "missing" stand for a directory made by the test and one it never makes.
        QTest::newRow("-datadir given") << QStringList{"-datadir=existing", "-choosedatadir"} << "missing" << true << false << true << "existing";
        // An empty -datadir is a value: the soft-set leaves it, and the node takes its default.
        QTest::newRow("-datadir empty, stored custom") << QStringList{"-datadir="} << "existing" << false << false << true << "";
        // The stored directory exists, so it goes into -datadir without a question.
        QTest::newRow("stored custom") << QStringList{} << "existing" << false << false << true << "existing";
        // A stored path that is gone is not created silently; the user is asked again.
        QTest::newRow("stored missing") << QStringList{} << "missing" << false << true << false << "";
        QTest::newRow("nothing stored, default missing") << QStringList{} << "" << false << true << false << "";
        QTest::newRow("-choosedatadir") << QStringList{"-choosedatadir"} << "existing" << false << true << false << "";
        // The reset flag brings up the dialog even though the stored directory is usable.
        // Cancelling leaves the flag set, so the next start asks again.
        QTest::newRow("stored reset") << QStringList{} << "existing" << true << true << false << "";
        QTest::newRow("-resetguisettings") << QStringList{"-resetguisettings"} << "existing" << false << true << false << "";
        // Fails before any dialog, although -choosedatadir asks for one: the result is false and
        // nothing was shown.
        QTest::newRow("unknown chain") << QStringList{"-chain=bogus", "-choosedatadir"} << "existing" << false << false << false << "";
    }
    void whenTheDialogRuns()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, stored_dir);
        QFETCH(bool, stored_reset);
        QFETCH(bool, dialog);
        QFETCH(bool, result);
        QFETCH(QString, datadir);
        QTemporaryDir dir;
        const QString existing{dir.path() + "/existing"};
        QVERIFY(QDir().mkpath(existing));
        // Takes its text by value because replace() edits in place. "-datadir=existing" becomes
        // "-datadir=" followed by the temporary directory and "/existing".
        const auto place{[&](QString text) { return text.replace(QStringLiteral("existing"), existing).replace(QStringLiteral("missing"), dir.path() + "/missing"); }};
        for (QString& arg : args) arg = place(arg);
        ParseArgs(args);
        // For an empty column the key stays absent, as on a first start, instead of holding an
        // empty string.
        if (!stored_dir.isEmpty()) QSettings().setValue("strDataDir", place(stored_dir));
        QSettings().setValue("fReset", stored_reset);

        // Every dialog is cancelled.
        DialogRecorder recorder{[](QDialog&) { return int(QDialog::Rejected); }};
        // Both start at values the call has to prove wrong or leave alone: shown must be written
        // even when no dialog runs, and the -1 must survive, since a prune target is reported
        // after a confirmation.
        bool shown{true};
        int64_t prune_mib{-1};
        QCOMPARE(Intro::pickDataDirectory(shown, prune_mib), result);
        QCOMPARE(shown, dialog);
        QCOMPARE(recorder.count(), size_t(dialog ? 1 : 0));
        if (dialog) QCOMPARE(recorder.records().front().class_name, QStringLiteral("Intro"));
        QCOMPARE(prune_mib, int64_t{-1});
        QCOMPARE(QString::fromStdString(globalArgs.GetOptionStringOr("-datadir", "")), datadir.isEmpty() ? QString{} : place(datadir));
        // Nothing is stored without a confirmed dialog.
        QCOMPARE(QSettings().value("strDataDir").toString(), stored_dir.isEmpty() ? QString{} : place(stored_dir));
        QCOMPARE(QSettings().value("fReset").toBool(), stored_reset);
    }

    void confirmingCreatesAndStores_data()
    {
        QTest::addColumn<bool>("new_directory");
        QTest::addColumn<bool>("typed_relative");
        QTest::newRow("new directory") << true << false;
        QTest::newRow("existing directory") << false << false;
        // Stored as typed, a later start from another folder found an empty new data directory.
        QTest::newRow("relative path") << true << true;
    }
    void confirmingCreatesAndStores()
    {
        QFETCH(bool, new_directory);
        QFETCH(bool, typed_relative);
        QTemporaryDir dir;
        // Two levels are missing, so confirming has to create the parent as well.
        const QString chosen{dir.path() + "/chosen/deeper"};
        // Gives the same place as a path from the current folder, with "./" in front. The later
        // comparisons with chosen show that the path is made absolute before it is stored or put
        // into the options.
        const QString typed{typed_relative ? QDir::current().relativeFilePath(chosen).prepend("./") : chosen};
        if (!new_directory) QVERIFY(QDir().mkpath(chosen));
        ParseArgs({"-prune=550"});
        QSettings().setValue("fReset", true);
        DialogRecorder recorder{[&](QDialog& dialog) {
            auto* intro{qobject_cast<Intro*>(&dialog)};
            // Any other dialog would be an error box. Cancelling it keeps the test moving, and the
            // count of one below then fails.
            if (!intro) return int(QDialog::Rejected);
            Widget<QLineEdit>(*intro, "dataDirectory")->setText(typed);
            return int(QDialog::Accepted);
        }};
        bool shown{false};
        int64_t prune_mib{0};
        QVERIFY(Intro::pickDataDirectory(shown, prune_mib));
        QVERIFY(shown);
        QCOMPARE(recorder.count(), size_t{1});
        // 550 MiB is 576,716,800 bytes, which the dialog rounds up to 1 GB; 1,000,000,000 /
        // 1,048,576 rounds down to 953.
        QCOMPARE(prune_mib, int64_t{953});
        QVERIFY(QDir(chosen).exists());
        // The wallets folder is made along with a new directory; one that was there before gets
        // nothing added.
        QCOMPARE(QDir(chosen + "/wallets").exists(), new_directory);
        QCOMPARE(QSettings().value("strDataDir").toString(), chosen);
        // Confirming uses up the reset request; otherwise each later start would ask again.
        QCOMPARE(QSettings().value("fReset").toBool(), false);
        QCOMPARE(QString::fromStdString(globalArgs.GetOptionStringOr("-datadir", "")), chosen);
    }

    // A second click on a first start: while that start's Welcome dialog is open (it holds the
    // chooser's lock), this one asks nothing of its own; it waits, then uses that choice, and
    // Cancel on its notice ends it.
    void aSecondStartWaitsForTheFirstChooser()
    {
        QTemporaryDir dir;
        const QString chosen{dir.path() + "/chosen"};
        ParseArgs({});
        // A stored directory that does not exist, so that without the lock the chooser would
        // appear.
        QSettings().setValue("strDataDir", dir.path() + "/missing");
        const QString folder{QFileInfo(QSettings().fileName()).absolutePath()};
        // The lock file lies beside the settings file, and that folder may not exist before
        // something has been written to it.
        QVERIFY(QDir().mkpath(folder));
        const fs::path lock_folder{GUIUtil::textToPath(folder)};
        // Lets another process hold the lock. flock keeps it while cat runs, and cat runs until
        // its input closes, so closeWriteChannel() is what releases it.
        const auto hold{[&](QProcess& holder) {
            holder.start(QStringLiteral("flock"), {QStringLiteral("-x"), folder + "/.welcome.lock", QStringLiteral("cat")});
            // A started process need not have the lock yet, so the wait goes on, for up to 30
            // seconds, until a probe finds it taken. The probe does not keep the lock itself.
            return holder.waitForStarted() &&
                   QTest::qWaitFor([&] { return util::LockDirectory(lock_folder, ".welcome.lock", /*probe_only=*/true) == util::LockResult::CannotLock; }, 30000);
        }};
        // Finds the waiting notice by its object name among the visible top-level windows, or
        // gives null.
        const auto notice{[] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* box{qobject_cast<QMessageBox*>(w)}; box && box->isVisible() && box->objectName() == "welcomeWait") return box;
            }
            // The cast gives both returns one type; a bare nullptr would break the deduction of
            // the lambda's result.
            return static_cast<QMessageBox*>(nullptr);
        }};
        DialogRecorder recorder{[](QDialog&) { return int(QDialog::Rejected); }};
        bool shown{true};
        int64_t prune_mib{-1};
        {
            QProcess first;
            QVERIFY(hold(first));
            bool waited{false};
            // Queued now, run by the event loop that pickDataDirectory keeps going while it waits.
            // By then the notice must be up.
            QTimer::singleShot(0, [&] {
                waited = notice() != nullptr;
                // The first start's choice, then its dialog closes.
                QDir().mkpath(chosen);
                QSettings().setValue("strDataDir", chosen);
                QSettings().sync();
                // The release comes last: the waiting start reads the settings once it has the
                // lock, and with the directory or the stored path not yet in place it would ask
                // after all.
                first.closeWriteChannel();
            });
            QVERIFY(Intro::pickDataDirectory(shown, prune_mib));
            QVERIFY(waited);
            QVERIFY(!shown);
            // The notice was visible, yet nothing was recorded: the recorder counts dialogs that
            // ask, and this start had none.
            QCOMPARE(recorder.count(), size_t{0});
            QCOMPARE(QString::fromStdString(globalArgs.GetOptionStringOr("-datadir", "")), chosen);
            // waitForFinished() returns false for a process that has already ended, so the state
            // is looked at first.
            QVERIFY(first.state() == QProcess::NotRunning || first.waitForFinished());
        }
        {
            // The first half left its choice in -datadir, and with that option set the chooser
            // asks nothing. Options and stored path are put back to the starting state.
            ParseArgs({});
            QSettings().setValue("strDataDir", dir.path() + "/missing");
            QProcess first;
            QVERIFY(hold(first));
            QTimer::singleShot(0, [&] {
                if (QMessageBox* box{notice()}) box->button(QMessageBox::Cancel)->click();
            });
            QVERIFY(!Intro::pickDataDirectory(shown, prune_mib));
            QCOMPARE(recorder.count(), size_t{0});
            // The lock was held throughout the call above, so the false result comes from Cancel
            // and not from the first start ending.
            first.closeWriteChannel();
            QVERIFY(first.state() == QProcess::NotRunning || first.waitForFinished());
        }
        // Alone again, it asks.
        QVERIFY(!Intro::pickDataDirectory(shown, prune_mib));
        // The stored path is still missing and the lock is free, so the ordinary chooser appears;
        // the recorder cancels it, which makes the result false.
        QVERIFY(shown);
        QCOMPARE(recorder.count(), size_t{1});
    }

    void defaultDirectoryIsNeverWrittenIntoTheOptions()
    {
        ParseArgs({});
        DialogRecorder recorder{[](QDialog&) { return int(QDialog::Accepted); }};
        bool shown{false};
        int64_t prune_mib{0};
        QVERIFY(Intro::pickDataDirectory(shown, prune_mib));
        QVERIFY(shown);
        QVERIFY(QDir(GUIUtil::defaultDataDirectoryText() + "/wallets").exists());
        QCOMPARE(QSettings().value("strDataDir").toString(), GUIUtil::defaultDataDirectoryText());
        // The default choice is stored in the settings but kept out of the options, so the node
        // works out its own default.
        QVERIFY(!globalArgs.IsOptionSet("-datadir"));
        // The next start finds it and asks nothing.
        DialogRecorder second;
        QVERIFY(Intro::pickDataDirectory(shown, prune_mib));
        QVERIFY(!shown);
        QCOMPARE(second.count(), size_t{0});
        QVERIFY(!globalArgs.IsOptionSet("-datadir"));
        // Left behind, the directory would let a later start find its default and skip the dialog.
        QVERIFY(QDir(GUIUtil::defaultDataDirectoryText()).removeRecursively());
    }

    void uncreatableDirectoryAsksAgain()
    {
        QTemporaryDir dir;
        WriteFile(dir.path() + "/file");
        // A path below a regular file cannot be created even with full rights, so the failure does
        // not depend on who runs the test.
        const QString impossible{dir.path() + "/file/data"};
        const QString possible{dir.path() + "/data"};
        ParseArgs({"-choosedatadir"});
        int intro_runs{0};
        bool state_kept{false};
        // Answers three dialogs in turn: the chooser with the impossible path, the error box, and
        // the chooser again. Returning Accepted bypasses the OK button, so the failure comes from
        // creating the directory and not from the checker disabling the button.
        DialogRecorder recorder{[&](QDialog& dialog) {
            auto* intro{qobject_cast<Intro*>(&dialog)};
            if (!intro) return int(QMessageBox::Ok);
            auto* path{Widget<QLineEdit>(*intro, "dataDirectory")};
            auto* prune{Widget<QCheckBox>(*intro, "prune")};
            auto* prune_gb{Widget<QSpinBox>(*intro, "pruneGB")};
            if (++intro_runs == 1) {
                path->setText(impossible);
                prune->setChecked(true);
                prune_gb->setValue(5);
            } else {
                // Read before the path is replaced: the second round must still show the path, the
                // tick and the 5 GB of the first, so the user corrects one field instead of
                // starting over.
                state_kept = path->text() == impossible && prune->isChecked() && prune_gb->value() == 5;
                path->setText(possible);
            }
            return int(QDialog::Accepted);
        }};
        bool shown{false};
        int64_t prune_mib{0};
        QVERIFY(Intro::pickDataDirectory(shown, prune_mib));
        QCOMPARE(intro_runs, 2);
        QVERIFY(state_kept);
        const auto records{recorder.records()};
        QCOMPARE(records.size(), size_t{3});
        QCOMPARE(records[1].icon, int(QMessageBox::Critical));
        QCOMPARE(records[1].title, QStringLiteral("Zeltar Core"));
        QCOMPARE(records[1].text, QStringLiteral("Error: Specified data directory \"%1\" cannot be created: Not a directory.").arg(impossible));
        // The target comes from the kept spin box value: 5,000,000,000 / 1,048,576 rounds down to
        // 4768.
        QCOMPARE(prune_mib, int64_t{4768});
        QCOMPARE(QSettings().value("strDataDir").toString(), possible);
        QVERIFY(QDir(possible + "/wallets").exists());
    }

    // -prune counts in MiB and the box in GB, rounded up so that the target is not below what was
    // asked: 2000 MiB is 2,097,152,000 bytes, hence 3 GB, which goes back as 2861 MiB. The value 1
    // names no size, so the box shows its default of 2 GB. An -prune on the command line fixes the
    // tick, and the check box is disabled.
    void pruneTargets_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("target_gb");
        QTest::addColumn<qint64>("target_mib");
        QTest::newRow("unset") << QStringList{} << false << true << 2 << qint64{0};
        QTest::newRow("0") << QStringList{"-prune=0"} << false << false << 2 << qint64{0};
        QTest::newRow("1") << QStringList{"-prune=1"} << true << false << 2 << qint64{1907};
        QTest::newRow("550") << QStringList{"-prune=550"} << true << false << 1 << qint64{953};
        QTest::newRow("2000") << QStringList{"-prune=2000"} << true << false << 3 << qint64{2861};
    }
    void pruneTargets()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, ticked);
        QFETCH(bool, enabled);
        QFETCH(int, target_gb);
        QFETCH(qint64, target_mib);
        ParseArgs(args);
        // Reads the global options, so it has to follow ParseArgs, as does building the dialog.
        QCOMPARE(defaultPruneTargetGB(), target_gb);
        Intro intro{nullptr, 0, 0, 2026};
        auto* prune{Widget<QCheckBox>(intro, "prune")};
        QCOMPARE(prune->isChecked(), ticked);
        QCOMPARE(prune->isEnabled(), enabled);
        QCOMPARE(Widget<QSpinBox>(intro, "pruneGB")->value(), target_gb);
        // The size follows the tick and not the check box's own enabled state: with -prune=550 the
        // tick is fixed but the size can still be changed.
        QCOMPARE(Widget<QSpinBox>(intro, "pruneGB")->isEnabled(), ticked);
        // Without a tick the target is 0, whatever size the disabled box shows.
        QCOMPARE(intro.pruneTargetMiB(), target_mib);
        QCOMPARE(Widget<QSpinBox>(intro, "pruneGB")->toolTip(), prune->toolTip());
        QCOMPARE(Widget<QLabel>(intro, "lblPruneSuffix")->toolTip(), prune->toolTip());
    }

    void backupDaysFollowTheTarget()
    {
        ParseArgs({});
        Intro intro{nullptr, 0, 0, 2026};
        auto* suffix{Widget<QLabel>(intro, "lblPruneSuffix")};
        QCOMPARE(suffix->text(), QStringLiteral("(sufficient to restore backups 6 days old)"));
        auto* explanation{Widget<QLabel>(intro, "lblExplanation3")};
        // isHidden() tells whether the label itself was hidden. isVisible() would be false for
        // every child here, because the dialog is never shown.
        QVERIFY(explanation->isHidden());
        Widget<QCheckBox>(intro, "prune")->setChecked(true);
        QVERIFY(!explanation->isHidden());
        Widget<QSpinBox>(intro, "pruneGB")->setValue(10);
        // The text is worked out anew with each size: 2 GB gives 6 days and 10 GB gives 30.
        QCOMPARE(suffix->text(), QStringLiteral("(sufficient to restore backups 30 days old)"));
        QCOMPARE(intro.pruneTargetMiB(), qint64{9536});
        // The box's largest value: more days than an int holds, shown as the most it does.
        Widget<QSpinBox>(intro, "pruneGB")->setValue(std::numeric_limits<int>::max());
        QCOMPARE(suffix->text(), QStringLiteral("(sufficient to restore backups 2147483647 days old)"));
        // Widened before multiplying: 2,147,483,647 times 1,000,000,000 is about 2.1e18, which
        // fits 64 bits but not an int.
        QCOMPARE(intro.pruneTargetMiB(), qint64{std::numeric_limits<int>::max()} * 1'000'000'000 / 1'048'576);
    }

    void storageTexts_data()
    {
        QTest::addColumn<QString>("chain");
        QTest::addColumn<int>("year");
        QTest::addColumn<QString>("size");
        // The assumed sizes stay as they are; below a gigabyte the texts say 1 GB.
        QTest::newRow("main") << "main" << 2025 << "1";
        QTest::newRow("regtest") << "regtest" << 2026 << "1";
    }
    void storageTexts()
    {
        QFETCH(QString, chain);
        QFETCH(int, year);
        QFETCH(QString, size);
        ParseArgs(chain == "main" ? QStringList{} : QStringList{"-" + chain});
        // The parsed options and the selected chain parameters are separate state, so both are set
        // for the row.
        SelectChainParams(chain == "main" ? ChainType::MAIN : ChainType::REGTEST);
        const CChainParams& params{GetChainParams()};
        QCOMPARE(params.assumedBlockchainSize, uint64_t{0});
        QCOMPARE(chainLaunchYear(params), year);
        // The dialog gets the assumed sizes as they are, here a chain size of 0; raising that to 1
        // GB is done where the texts are made.
        Intro intro{nullptr, int64_t(params.assumedBlockchainSize), int64_t(params.assumedChainStateSize), chainLaunchYear(params)};
        QCOMPARE(Widget<QLabel>(intro, "welcomeLabel")->text(), QStringLiteral("Welcome to Zeltar Core."));
        const QString explanation{Widget<QLabel>(intro, "lblExplanation1")->text()};
        QVERIFY2(explanation.startsWith(QStringLiteral("When you click OK, Zeltar Core will begin to download and process the full Zeltar block chain (%1 GB) starting with the earliest transactions in %2 when Zeltar initially launched.")
                                            .arg(size)
                                            .arg(year)),
                 qPrintable(explanation));
        const QString joined{QStringLiteral("Zeltar Core will download and store a copy of the Zeltar block chain. %1 The wallet will also be stored in this directory.")};
        auto* size_warning{Widget<QLabel>(intro, "sizeWarningLabel")};
        QCOMPARE(size_warning->text(), joined.arg(QStringLiteral("At least %1 GB of data will be stored in this directory, and it will grow over time.").arg(size)));
        // Goes through every label to catch one that skips the minimum. The leading blank in the
        // pattern keeps "10 GB" from matching.
        for (const QLabel* label : intro.findChildren<QLabel*>()) QVERIFY2(!label->text().contains(QStringLiteral(" 0 GB")), qPrintable(label->text()));
        // Pruning to less than the chain changes the estimate.
        Intro large{nullptr, 100, 5, year};
        Widget<QCheckBox>(large, "prune")->setChecked(true);
        // With no -prune given the box starts at 2 GB; 2 GB of blocks and 5 GB of state make 7, in
        // place of the 105 GB for the whole chain.
        QCOMPARE(Widget<QLabel>(large, "sizeWarningLabel")->text(), joined.arg("Approximately 7 GB of data will be stored in this directory."));
    }

    // The colour follows the room beyond what is needed. With 105 GB needed, 50 GB free is red,
    // 110 GB is olive because just 5 GB would remain, and 115 GB, leaving 10, has no colour.
    void freeSpaceTextsAndTheAutomaticPruneTick()
    {
        struct Step {
            quint64 free_bytes;
            QString text;
            QString style;
            bool ticked;
        };
        const QString olive{"QLabel { color: #999900 }"};
        const QString red{"QLabel { color: #800000 }"};
        // Takes all steps of one run through a single dialog, so a step starts from the tick the
        // previous one left. The options are parsed first, since -prune decides whether the tick
        // may change by itself.
        const auto run{[&](const QStringList& args, int64_t chain_gb, int64_t state_gb, const std::vector<Step>& steps) {
            ParseArgs(args);
            Intro intro{nullptr, chain_gb, state_gb, 2026};
            auto* free_space{Widget<QLabel>(intro, "freeSpace")};
            for (const Step& step : steps) {
                // Hands over the answer directly in the checker's place, so the free space is a
                // chosen number and not that of the machine's disk.
                intro.setStatus(FreespaceChecker::StatusOk, "ok", step.free_bytes);
                QCOMPARE(free_space->text(), step.text);
                QCOMPARE(free_space->styleSheet(), step.style);
                QCOMPARE(Widget<QCheckBox>(intro, "prune")->isChecked(), step.ticked);
                // Too little space warns but does not forbid: OK stays enabled even for the red
                // text.
                QVERIFY(OkButton(intro)->isEnabled());
            }
        }};
        // Until the user clicks the box, each answer decides it: a short prefix of the path typed
        // (a small volume on the way) ticked it for good, and the node was pruned unasked.
        run({}, 0, 0,
            {{50 * GB, "50 GB of space available.", "", false},
             {5 * GB + 7, "5 GB of space available (1 GB needed for full chain).", olive, true},
             {50 * GB, "50 GB of space available.", "", false}});
        // 9 GB covers the 1 GB needed but leaves 8 to spare, which is still little enough for the
        // warning and the tick.
        run({}, 0, 0, {{9 * GB, "9 GB of space available (1 GB needed for full chain).", olive, true}});
        // The automatic tick prunes to 2 GB, which is all the choice then needs besides the state.
        run({}, 100, 5, {{50 * GB, "50 GB of space available.", "", true}});
        // With the box decided by -prune the whole chain is needed.
        run({"-prune=0"}, 100, 5,
            {{50 * GB, "50 GB of space available (of 105 GB needed).", red, false},
             {110 * GB, "110 GB of space available (105 GB needed for full chain).", olive, false},
             {115 * GB, "115 GB of space available.", "", false}});
    }

    // The rows hold %1 where the temporary directory belongs, because it does not exist until the
    // case runs. A row that is not usable expects a disabled OK, red text and no free-space
    // figure.
    void checkerAnswers_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error_text");
        QTest::addColumn<bool>("usable");
        QTest::newRow("new path") << "new" << "A new data directory will be created." << true;
        QTest::newRow("existing directory") << "directory" << "Directory already exists. Add <code>/name</code> if you intend to create a new directory here." << true;
        QTest::newRow("existing file") << "file" << "Error: Path already exists, and is not a directory." << false;
        QTest::newRow("relative name") << "relative"
                                       << "A new data directory will be created. A relative path is taken from the folder Zeltar Core was started in: " +
                                              QDir::currentPath() + "/zeltar-intro-test-missing."
                                       << true;
        QTest::newRow("under a regular file") << "under file" << "Error: %1/file is a file, not a folder: no data directory can be made under it." << false;
        QTest::newRow("a link to nothing") << "dangling" << "Error: %1/link is a link to %1/gone, which does not exist: no data directory can be made there." << false;
        QTest::newRow("under a link to nothing") << "under dangling" << "Error: %1/link is a link to %1/gone, which does not exist: no data directory can be made there." << false;
        QTest::newRow("in the kernel's files") << "sys"
                                                << "Error: No data directory can be made in /sys: it belongs to the kernel's own file system, which holds no folders of users."
                                                << false;
    }
    void checkerAnswers()
    {
        QFETCH(QString, kind);
        QFETCH(QString, error_text);
        QFETCH(bool, usable);
        ParseArgs({});
        QTemporaryDir dir;
        // The path for the "new" kind: neither level exists, so the checker has to look further up
        // for an existing folder. The other kinds replace it below.
        QString path{dir.path() + "/new/data"};
        if (kind == "directory") path = dir.path();
        if (kind == "file") WriteFile(path = dir.path() + "/file");
        // Passed on without a folder in front, so the answer must name the current folder it will
        // be taken from.
        if (kind == "relative") path = "zeltar-intro-test-missing";
        if (kind == "under file") {
            WriteFile(dir.path() + "/file");
            path = dir.path() + "/file/data";
            // arg() replaces every %1 at once, so one call also fills the rows that name the
            // directory twice.
            error_text = error_text.arg(dir.path());
        }
        // Matches both "dangling" and "under dangling"; the first asks for the link itself, the
        // second for a folder below it.
        if (kind.endsWith("dangling")) {
            // The target comes first and the link's name second. Nothing creates "gone", so the
            // link leads nowhere.
            QVERIFY(QFile::link(dir.path() + "/gone", dir.path() + "/link"));
            path = dir.path() + (kind == "dangling" ? "/link" : "/link/data");
            error_text = error_text.arg(dir.path());
        }
        if (kind == "sys") path = "/sys/zeltar-intro-test/data";
        Intro intro{nullptr, 0, 0, 2026};
        auto* error{Widget<QLabel>(intro, "errorMessage")};
        auto* free_space{Widget<QLabel>(intro, "freeSpace")};
        // An answer given by hand enables OK first, so finding it disabled after presetDirectory
        // shows that the new text did it.
        intro.setStatus(FreespaceChecker::StatusOk, "first", 50 * GB);
        QVERIFY(OkButton(intro)->isEnabled());
        intro.presetDirectory(path);
        // Until the answer for this text arrives.
        QVERIFY(!OkButton(intro)->isEnabled());
        // Runs the event loop until the checker's answer arrives. Before this line no events are
        // processed, so the answer could not have slipped in ahead of the check on the button.
        QTRY_COMPARE(error->text(), error_text);
        QCOMPARE(OkButton(intro)->isEnabled(), usable);
        QCOMPARE(error->styleSheet(), usable ? QString{} : QStringLiteral("QLabel { color: #800000 }"));
        QCOMPARE(free_space->text().isEmpty(), !usable);
    }

    // The user's click decides for good; until then the box follows the last answer.
    void aClickOnThePruneBoxIsKept()
    {
        ParseArgs({});
        Intro intro{nullptr, 0, 0, 2026};
        auto* prune{Widget<QCheckBox>(intro, "prune")};
        intro.setStatus(FreespaceChecker::StatusOk, "ok", 5 * GB);
        QVERIFY(prune->isChecked());
        // click() emits clicked(), as a user's press does, while setChecked() would not. The same
        // 5 GB answer below would tick the box again if the click were not remembered.
        prune->click();
        QVERIFY(!prune->isChecked());
        intro.setStatus(FreespaceChecker::StatusOk, "ok", 5 * GB);
        QVERIFY(!prune->isChecked());
    }

    void editsWhileACheckWaitsGiveOneCheck()
    {
        ParseArgs({});
        QTemporaryDir dir;
        WriteFile(dir.path() + "/file");
        // Held by pointer so that the end of the case can destroy the dialog at a chosen moment
        // and look at what follows.
        auto intro{std::make_unique<CountingIntro>()};
        QThread* checker_thread{intro->findChild<QThread*>()};
        QVERIFY(checker_thread);
        // Holds the checker's thread so the requests pile up behind it.
        Gate gate;
        // Has no parent, as moveToThread requires. It is deleted through the thread's finished
        // signal, in the thread it lives in.
        auto* blocker{new QObject};
        blocker->moveToThread(checker_thread);
        QObject::connect(checker_thread, &QThread::finished, blocker, &QObject::deleteLater);
        // Queued, so the lambda runs in the checker's thread and blocks its event loop there. A
        // direct call would block the test itself.
        QMetaObject::invokeMethod(blocker, [&gate] { gate.wait(); }, Qt::QueuedConnection);
        // Without this wait an edit could be checked before the thread is held, and the count
        // would vary from run to run.
        QTRY_VERIFY(gate.entered());

        auto* path{Widget<QLineEdit>(*intro, "dataDirectory")};
        // The three texts would get three different answers: a file, an existing directory and a
        // new path. Seeing the last answer with a count of 1 shows that the first two were never
        // examined.
        path->setText(dir.path() + "/file");
        path->setText(dir.path());
        path->setText(dir.path() + "/last");
        QVERIFY(!OkButton(*intro)->isEnabled());
        gate.open();
        QTRY_COMPARE(Widget<QLabel>(*intro, "errorMessage")->text(), QStringLiteral("A new data directory will be created."));
        QVERIFY(OkButton(*intro)->isEnabled());
        QCOMPARE(intro->questions.load(), 1);

        // The destructor joins the thread before the dialog's state goes.
        std::atomic<bool> finished{false};
        // A direct connection runs the lambda in the finishing thread. A queued one would need the
        // test's event loop, which does not run again before the flag is read.
        QObject::connect(checker_thread, &QThread::finished, checker_thread, [&finished] { finished = true; }, Qt::DirectConnection);
        // Turns null when the thread object is destroyed, which shows that the dialog also freed
        // its thread.
        const QPointer<QThread> thread_alive{checker_thread};
        intro.reset();
        QVERIFY(finished);
        QVERIFY(thread_alive.isNull());
    }

    void defaultAndCustomChoices()
    {
        ParseArgs({});
        QTemporaryDir dir;
        Intro intro{nullptr, 0, 0, 2026};
        auto* path{Widget<QLineEdit>(intro, "dataDirectory")};
        auto* ellipsis{Widget<QPushButton>(intro, "ellipsisButton")};
        // Presetting the default path selects the default button, which locks the path field and
        // its browse button.
        intro.presetDirectory(GUIUtil::defaultDataDirectoryText());
        QVERIFY(Widget<QAbstractButton>(intro, "dataDirDefault")->isChecked());
        QVERIFY(!path->isEnabled() && !ellipsis->isEnabled());
        Widget<QAbstractButton>(intro, "dataDirCustom")->click();
        QVERIFY(path->isEnabled() && ellipsis->isEnabled());

        std::optional<GUIUtil::FileDialogRequest> asked;
        // Stands in for the system's folder picker: it keeps the request for the checks below and
        // answers with a path that need not exist.
        GUIUtil::SetFileDialogHandlerForTesting([&](const GUIUtil::FileDialogRequest& request) {
            asked = request;
            return GUIUtil::FileDialogAnswer{dir.path() + "/picked", {}};
        });
        ellipsis->click();
        QVERIFY(asked && asked->directory);
        QCOMPARE(asked->caption, QStringLiteral("Choose data directory"));
        // The picker opens at the path the field shows, which is still the default after the
        // switch to custom.
        QCOMPARE(asked->dir, GUIUtil::defaultDataDirectoryText());
        QCOMPARE(intro.chosenDirectory(), dir.path() + "/picked");
        // Cancelling the picker keeps the text.
        GUIUtil::SetFileDialogHandlerForTesting([](const GUIUtil::FileDialogRequest&) { return GUIUtil::FileDialogAnswer{}; });
        ellipsis->click();
        QCOMPARE(intro.chosenDirectory(), dir.path() + "/picked");
        Widget<QAbstractButton>(intro, "dataDirDefault")->click();
        // Going back to the default discards the picked path in favour of the default one and
        // locks the field again.
        QCOMPARE(intro.chosenDirectory(), GUIUtil::defaultDataDirectoryText());
        QVERIFY(!path->isEnabled());
    }
};

ZELTAR_GUI_TEST(IntroTests)

#include "intro_tests.moc"
