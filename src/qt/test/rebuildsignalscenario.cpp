// The whole-program scenario "rebuild_yes_after_signal", run by "test_zeltar-qt --guimain
// --scenario=rebuild_yes_after_signal ..." on a data directory whose block index is damaged: when
// "Do you want to rebuild the databases now?" comes, SIGTERM reaches the process and only then is
// the question answered yes, as a user clicking OK just after the signal would. The node must end
// without rebuilding; a main window shown means it ran on, and the process ends with status 3.
// Every other dialog gets its default answer. GUI thread only.
#include <qt/test/guitest.h>
#include <qt/test/scenariosupport.h>

#include <interfaces/node.h>
#include <qt/guiutil.h>
#include <qt/zeltarapplication.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QMessageBox>
#include <QThread>

#include <chrono>
#include <csignal>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* PREFIX{"rebuild_yes_after_signal"};

int SignalThenAnswer(QDialog& dialog)
{
    auto* box{qobject_cast<QMessageBox*>(&dialog)};
    if (!box || !box->text().contains(QStringLiteral("Do you want to rebuild the databases now?"))) return AnswerWithDefault(dialog);
    auto* app{qobject_cast<ZeltarApplication*>(QCoreApplication::instance())};
    if (!app) scenario::Fail(PREFIX, QStringLiteral("rebuild question"), QStringLiteral("no application"));
    // To the process: the node's signal thread is the one that takes it.
    kill(getpid(), SIGTERM);
    const QDeadlineTimer deadline{10s};
    while (!app->node().shutdownRequested()) {
        if (deadline.hasExpired()) scenario::Fail(PREFIX, QStringLiteral("rebuild question"), QStringLiteral("the signal was not taken"));
        QThread::msleep(5);
    }
    scenario::Report(PREFIX, QStringLiteral("signal taken; answering OK"));
    return QMessageBox::Ok;
}

const GuiScenario rebuild_yes_after_signal{
    "rebuild_yes_after_signal",
    [] { GUIUtil::SetMessageBoxHandlerForTesting(SignalThenAnswer); },
    [](ZeltarApplication&, ZeltarGUI&) { scenario::Fail(PREFIX, QStringLiteral("main window"), QStringLiteral("the node ran on after the signal")); }};

} // namespace
