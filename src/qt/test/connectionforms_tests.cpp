// How the shell's connections behave where a user or the node can see it: a guarded slot's
// exception reaches the application's handler by kind and thread, and loading the options dialog
// sets off none of its restart warnings. Each case makes its own application object.
#include <qt/test/guitest.h>
#include <qt/test/optionsfixture.h>

#include <chainparams.h>
#include <common/args.h>
#include <qt/guiutil.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/zeltarapplication.h>
#include <util/check.h>
#include <util/translation.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <vector>

namespace {

int app_argc{1};
char app_name[]{"test_zeltar-qt"};
char* app_argv[]{app_name, nullptr};

template <typename T>
T* Child(QWidget& parent, const char* name)
{
    T* child{parent.findChild<T*>(QString::fromLatin1(name))};
    if (!child) qFatal("no child %s", name);
    return child;
}

} // namespace

/** Stands in for the application object: records which exception slot a guarded call named. */
class RecordingApplication : public QApplication
{
    Q_OBJECT
public:
    RecordingApplication() : QApplication(app_argc, app_argv) {}
    struct Call {
        QString slot;
        QString message;
        bool on_gui_thread{false};
    };
    std::vector<Call> calls() const
    {
        const std::lock_guard lock{m_mutex};
        return m_calls;
    }

public Q_SLOTS:
    void handleNonFatalException(const QString& message) { record("handleNonFatalException", message); }
    void handleRunawayException(const QString& message) { record("handleRunawayException", message); }

private:
    void record(const char* slot, const QString& message)
    {
        const std::lock_guard lock{m_mutex};
        m_calls.push_back({QString::fromLatin1(slot), message, QThread::currentThread() == thread()});
    }
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

class GuardedSource : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void fired(int kind);
};

class GuardedTarget : public QObject
{
    Q_OBJECT
public:
    void throwKind(int kind)
    {
        if (kind == 0) throw NonFatalCheckError{"check failed here", std::source_location::current()};
        if (kind == 1) throw std::runtime_error("slot gave up");
        throw 42;
    }
};

class ConnectionFormsTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The main window's node window reads the chain.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void guardedSlotExceptionsReachTheApplication_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("from_worker");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("message_start");
        for (const bool worker : {false, true}) {
            const char* where{worker ? "worker thread" : "GUI thread"};
            QTest::addRow("failed check, %s", where) << 0 << worker << "handleNonFatalException" << "Internal bug detected: check failed here";
            QTest::addRow("std::runtime_error, %s", where) << 1 << worker << "handleRunawayException" << "slot gave up";
            QTest::addRow("thrown int, %s", where) << 2 << worker << "handleRunawayException" << "Unknown failure occurred.";
        }
    }
    void guardedSlotExceptionsReachTheApplication()
    {
        QFETCH(int, kind);
        QFETCH(bool, from_worker);
        QFETCH(QString, slot);
        QFETCH(QString, message_start);
        RecordingApplication app;
        GuardedSource source;
        GuardedTarget target;
        GUIUtil::guardedConnect(&source, &GuardedSource::fired, &target, &GuardedTarget::throwKind);
        QThread worker_thread;
        struct Stopped {
            QThread& thread;
            ~Stopped()
            {
                thread.quit();
                thread.wait();
            }
        } stopped{worker_thread};
        // Recorded by a job queued behind the guarded call on the same thread: it runs only
        // once that call has returned.
        std::atomic<int> calls_seen_after{-1};
        if (from_worker) {
            // The receiver's thread runs the guarded call; its report must wait for the GUI thread.
            target.moveToThread(&worker_thread);
            worker_thread.start();
        }
        Q_EMIT source.fired(kind);
        QMetaObject::invokeMethod(&target, [&] { calls_seen_after = static_cast<int>(app.calls().size()); });
        QVERIFY(QTest::qWaitFor([&] { return calls_seen_after >= 0; }, 5000));
        QCOMPARE(calls_seen_after.load(), 1);
        const auto calls{app.calls()};
        QCOMPARE(calls.size(), size_t{1});
        QCOMPARE(calls[0].slot, slot);
        QVERIFY2(calls[0].message.startsWith(message_start), qPrintable(calls[0].message));
        QVERIFY(calls[0].on_gui_thread);
    }

    void loadingTheOptionsSetsOffNoRestartWarning()
    {
        ZeltarApplication app;
        QCoreApplication::setOrganizationName(QStringLiteral("ZeltarTest"));
        QCoreApplication::setApplicationName(QStringLiteral("ConnectionFormsTests"));
        // Every widget behind a restart warning loads a value other than its form's own.
        OptionsFixture f{{}, {}, R"({"prune": 3000, "dbcache": 600, "par": 3, "listen": false, "server": true, "spendzeroconfchange": false, "signer": "/usr/bin/signer", "proxy": "127.0.0.1:9050", "onion": "127.0.0.1:9150"})"};
        QSettings().setValue(QStringLiteral("strThirdPartyTxUrls"), QStringLiteral("https://example.invalid/tx/%s"));
        OptionsModel model{*f.node};
        bilingual_str error;
        QVERIFY2(model.loadSettings(error), error.original.c_str());
        OptionsDialog dialog{nullptr, /*enableWallet=*/true};
        dialog.attachClientModel(nullptr);
        dialog.attachModel(&model);
        auto* status{Child<QLabel>(dialog, "statusLabel")};

        QVERIFY(Child<QCheckBox>(dialog, "prune")->isChecked());
        QCOMPARE(Child<QSpinBox>(dialog, "databaseCache")->value(), 600);
        QCOMPARE(Child<QSpinBox>(dialog, "threadsScriptVerif")->value(), 3);
        QVERIFY(!Child<QCheckBox>(dialog, "allowIncoming")->isChecked());
        QVERIFY(Child<QCheckBox>(dialog, "connectSocks")->isChecked());
        QCOMPARE(Child<QLineEdit>(dialog, "externalSignerPath")->text(), QStringLiteral("/usr/bin/signer"));
        QCOMPARE(Child<QLineEdit>(dialog, "thirdPartyTxUrls")->text(), QStringLiteral("https://example.invalid/tx/%s"));
        QCOMPARE(status->text(), QString{});

        // The connections exist once loading is over.
        Child<QSpinBox>(dialog, "databaseCache")->setValue(700);
        QCOMPARE(status->text(), QStringLiteral("Client restart required to activate changes."));
    }
};

ZELTAR_GUI_TEST_OWN_APP(ConnectionFormsTests)

#include "connectionforms_tests.moc"
