// The start-up road's small rules: bullet lists, the Qt message handler, the server name.
#include <qt/test/guitest.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <logging.h>
#include <qt/zeltar.h>
#include <test/util/log_capture.h>
#include <util/fs.h>

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>

namespace {
/** The single-instance server name of a start with that -datadir on regtest. */
QString ServerNameFor(const QString& dir)
{
    // Names come from global arguments, so the old options go first and then the cached paths,
    // which would otherwise still point at the directory of the call before. The base chain
    // parameters must already be selected. The option stays set on return, so the tests reset both
    // at their end.
    globalArgs.ResetAll();
    globalArgs.ForgetCachedPaths();
    globalArgs.ForceSetOption("-datadir", dir.toStdString());
    return singleInstanceServerName();
}
} // namespace

class SmallRulesTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void bulletList()
    {
        // The separator stands between items only: two items give one line break and none after
        // the last, and an empty list gives an empty string.
        QCOMPARE(formatBulletList({"a", "b"}, "\n"), std::string{"- a\n- b"});
        QCOMPARE(formatBulletList({"only"}, "\n"), std::string{"- only"});
        QCOMPARE(formatBulletList({}, "\n"), std::string{});
    }

    void debugMessagesNeedTheQtCategory()
    {
        const QMessageLogContext context;
        {
            LogCapture capture;
            // A capture that never started would also count zero, and the check for the hidden
            // message would then prove nothing.
            QVERIFY(capture.started());
            DebugMessageHandler(QtDebugMsg, context, QStringLiteral("hidden debug"));
            DebugMessageHandler(QtWarningMsg, context, QStringLiteral("shown warning"));
            DebugMessageHandler(QtCriticalMsg, context, QStringLiteral("shown critical"));
            QCOMPARE(capture.Count("hidden debug"), size_t{0});
            QCOMPARE(capture.Count("GUI: shown warning"), size_t{1});
            QCOMPARE(capture.Count("GUI: shown critical"), size_t{1});
        }
        {
            LogCapture capture;
            QVERIFY(GetLogger().EnableCategoryByName("qt"));
            DebugMessageHandler(QtDebugMsg, context, QStringLiteral("shown debug"));
            // Switched off before the comparisons, because a failed one leaves the function at
            // once and would leave the category on for later tests.
            GetLogger().DisableCategoryByName("qt");
            QCOMPARE(capture.Count("GUI: shown debug"), size_t{1});
            QCOMPARE(capture.Count("[qt]"), size_t{1});
        }
    }

    void serverNameFollowsTheDataDirectory()
    {
        SelectBaseChainParams(ChainType::REGTEST);
        QTemporaryDir first, second;
        const QString first_name{ServerNameFor(first.path())};
        // Read while the arguments still point at the first directory. The next call moves them to
        // the second.
        const QString net_dir{QString::fromStdString(fs::PathToUtf8String(globalArgs.GetNetDataDir()))};
        QCOMPARE(net_dir, first.path() + "/regtest");
        QVERIFY(ServerNameFor(second.path()) != first_name);
        // Asking again after the second directory shows that the name depends on the directory
        // alone and not on the order of calls.
        QCOMPARE(ServerNameFor(first.path()), first_name);
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    // Two first starts make the network's directory at the same moment: the one that finds it made
    // by the other between its look and its own attempt still names it by its identity.
    void serverNameAgreesWhenTwoStartsMakeTheDirectoryAtOnce()
    {
        SelectBaseChainParams(ChainType::REGTEST);
        QTemporaryDir root;
        // The two threads meet in the narrow gap only now and then, hence many rounds. Each has
        // its own new base, because the network directory must not exist when the round starts.
        for (int attempt{0}; attempt < 200; ++attempt) {
            const QString base{root.path() + "/" + QString::number(attempt)};
            QVERIFY(QDir().mkdir(base));
            globalArgs.ResetAll();
            globalArgs.ForgetCachedPaths();
            globalArgs.ForceSetOption("-datadir", base.toStdString());
            std::atomic<int> ready{0};
            QString names[2];
            const auto start{[&](int i) {
                // Each thread reports itself and spins until both have, so they ask for the name
                // as nearly together as possible. Each writes its own slot, and the slots are read
                // only after the join.
                ++ready;
                while (ready.load() < 2) {
                }
                names[i] = singleInstanceServerName();
            }};
            std::thread other{start, 1};
            start(0);
            other.join();
            QVERIFY(QFileInfo(base + "/regtest").isDir());
            QCOMPARE(names[1], names[0]);
        }
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    void serverNameMeetsThroughABindMount()
    {
        SelectBaseChainParams(ChainType::REGTEST);
        QTemporaryDir real, mounted;
        // Made before the mount, so that both paths lead to one existing network directory.
        QVERIFY(QDir(real.path()).mkdir("regtest"));
        if (::mount(real.path().toLocal8Bit().constData(), mounted.path().toLocal8Bit().constData(), nullptr, MS_BIND, nullptr) != 0) {
            QSKIP(qPrintable(QStringLiteral("a bind mount needs root: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
        }
        const QString through_mount{ServerNameFor(mounted.path())};
        const QString direct{ServerNameFor(real.path())};
        // Unmounted before the names are compared: a failed comparison returns early and would
        // leave the mount behind on a directory that is about to be removed.
        QCOMPARE(::umount(mounted.path().toLocal8Bit().constData()), 0);
        // Neither a link nor the same text: only the folder's identity says it is one folder.
        QVERIFY(QFileInfo(mounted.path()).canonicalFilePath() != QFileInfo(real.path()).canonicalFilePath());
        QCOMPARE(through_mount, direct);
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    void serverNameOfALinkToADirectoryWhoseNameIsNotUtf8()
    {
        // The data directory's own text is UTF-8; what a link in it resolves to need not be.
        SelectBaseChainParams(ChainType::REGTEST);
        QTemporaryDir root;
        const std::filesystem::path base{root.path().toStdString()};
        // Neither byte can occur in UTF-8. Turned into text with replacement characters, the two
        // names would become one and the different directories would share a server name. They are
        // made through std::filesystem, which keeps raw bytes.
        for (const char* target : {"\xfe", "\xff"}) std::filesystem::create_directory(base / target);
        std::filesystem::create_directory_symlink(base / "\xfe", base / "a");
        std::filesystem::create_directory_symlink(base / "\xfe", base / "b");
        std::filesystem::create_directory_symlink(base / "\xff", base / "c");
        const auto name_for{[&](const char* link) { return ServerNameFor(root.path() + "/" + link); }};
        QString a, b, c;
        // A conversion that throws on such a path then fails this test with its message, instead
        // of an exception leaving the test function.
        try {
            a = name_for("a");
            b = name_for("b");
            c = name_for("c");
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        QCOMPARE(a, b);
        // Two targets that differ only in bytes that are not text are two directories.
        QVERIFY(a != c);
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }
};

ZELTAR_GUI_TEST(SmallRulesTests)

#include "smallrules_tests.moc"
