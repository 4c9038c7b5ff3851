// The dialog recorder of the GUI tests.
#include <qt/test/guitest.h>

#include <qt/guiutil.h>

#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <mutex>

// Lets GUI tests run without a person at the screen: boxes are recorded and answered in code, the
// binary is started again as a child process, and an offscreen screen of a chosen size is
// described to Qt. DialogRecorder and RealDialogs both work by installing a handler in GUIUtil and
// installing an empty one when destroyed, so only one of them should be alive at a time. The
// recorder's handler shares this state with its owner, and the mutex guards the list because boxes
// may be recorded off the GUI thread.
struct DialogRecorder::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

DialogRecorder::DialogRecorder(std::function<int(QDialog&)> answer) : m_state{std::make_shared<State>()}
{
    // Captures the shared state rather than this, so the records stay valid for as long as a copy
    // of the handler exists.
    GUIUtil::SetMessageBoxHandlerForTesting([state = m_state, answer = std::move(answer)](QDialog& dialog) {
        Record record;
        record.class_name = QString::fromLatin1(dialog.metaObject()->className());
        record.title = dialog.windowTitle();
        record.on_gui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
        if (auto* box{qobject_cast<QMessageBox*>(&dialog)}) {
            record.icon = int(box->icon());
            record.text = box->text();
            record.informative = box->informativeText();
            record.detailed = box->detailedText();
        }
        {
            // The lock ends with this block, before answer runs; answer may therefore call
            // records() or count() without deadlocking.
            const std::lock_guard lock{state->mutex};
            state->records.push_back(record);
        }
        return answer ? answer(dialog) : int(QMessageBox::Ok);
    });
}

DialogRecorder::~DialogRecorder()
{
    GUIUtil::SetMessageBoxHandlerForTesting({});
}

std::vector<DialogRecorder::Record> DialogRecorder::records() const
{
    const std::lock_guard lock{m_state->mutex};
    return m_state->records;
}

size_t DialogRecorder::count() const
{
    const std::lock_guard lock{m_state->mutex};
    return m_state->records.size();
}

ChildResult RunSelf(const QStringList& args, const QString& home)
{
    QProcess child;
    QProcessEnvironment env{QProcessEnvironment::systemEnvironment()};
    // Both are set, since an inherited XDG_CONFIG_HOME would otherwise take precedence over the
    // one derived from HOME.
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(), args);
    // Slow machines stretch every test deadline by the same factor.
    const int factor{std::max(1, qEnvironmentVariableIntValue("ZELTAR_TEST_TIMEOUT_FACTOR"))};
    ChildResult result;
    // A child that doesn't start leaves the defaults: exit code -1 and finished false.
    if (!child.waitForStarted(30000 * factor)) return result;
    // False after a timeout as well as after a crash, so check finished before trusting exit_code.
    result.finished = child.waitForFinished(60000 * factor) && child.exitStatus() == QProcess::NormalExit;
    result.exit_code = child.exitCode();
    result.standard_error = QString::fromLocal8Bit(child.readAllStandardError());
    result.standard_output = QString::fromLocal8Bit(child.readAllStandardOutput());
    return result;
}

void QuitSoon(QObject& app)
{
    // With app as the context, the shot is dropped if app is destroyed first.
    QTimer::singleShot(0, &app, [&app] {
        QEvent quit{QEvent::Quit};
        QCoreApplication::sendEvent(&app, &quit);
    });
}

bool UseOffscreenScreen(const QString& dir, int width, int height, int device_pixel_ratio)
{
    QFile config{dir + QStringLiteral("/screen.json")};
    if (!config.open(QIODevice::WriteOnly)) return false;
    config.write(QStringLiteral(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": %1, "height": %2, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": %3}]})")
                     .arg(width)
                     .arg(height)
                     .arg(device_pixel_ratio)
                     .toUtf8());
    config.close();
    // Qt reads this variable while the application object is constructed, so setting it later has
    // no effect.
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));
    return true;
}

RealDialogs::RealDialogs()
{
    // The handler counts through this, so the object must outlive any dialog it runs.
    GUIUtil::SetMessageBoxHandlerForTesting([this](QDialog& dialog) {
        ++shown;
        return dialog.exec();
    });
}

RealDialogs::~RealDialogs()
{
    GUIUtil::SetMessageBoxHandlerForTesting({});
}
