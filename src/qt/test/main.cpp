// The GUI test binary's entry. "test_zeltar-qt <Class>" runs one test class (CTest runs each in a
// process of its own); "--guimain <args>" runs GuiMain as the program would, with every dialog
// printed on one stderr line and answered with its default (after "--guimain", "--scenario=<name>"
// first starts that scenario with the main window); "--child <case>" runs one of the
// child cases below; "--screenshots <dir>" saves the registered views. Single-threaded set-up.
#include <qt/test/guitest.h>

#include <common/args.h>
#include <init/node_options.h>
#include <qt/guiutil.h>
#include <qt/utilitydialog.h>
#include <qt/zeltar.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

std::map<std::string, GuiTestRegistry::Entry>& Classes()
{
    static std::map<std::string, GuiTestRegistry::Entry> classes;
    return classes;
}

std::map<std::string, std::function<int()>>& ChildCases()
{
    static std::map<std::string, std::function<int()>> cases;
    return cases;
}

using ScenarioStart = std::function<void(ZeltarApplication&, ZeltarGUI&)>;

struct Scenario {
    std::function<void()> prepare;
    ScenarioStart start;
};

std::map<std::string, Scenario>& Scenarios()
{
    static std::map<std::string, Scenario> scenarios;
    return scenarios;
}

/** The scenario the child runs; read by the pre-routine, which takes no arguments. */
ScenarioStart& ChosenScenario()
{
    static ScenarioStart chosen;
    return chosen;
}

/** Runs as the application object is made, before it is whole: the hook waits for its event loop. */
void HookChosenScenario()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] {
            auto* app{qobject_cast<ZeltarApplication*>(QCoreApplication::instance())};
            if (!app) return;
            QObject::connect(app, &ZeltarApplication::windowShown, app, [app](ZeltarGUI* window) { ChosenScenario()(*app, *window); }, Qt::SingleShotConnection);
        },
        Qt::QueuedConnection);
}

std::vector<std::pair<std::string, std::function<QWidget*()>>>& Views()
{
    static std::vector<std::pair<std::string, std::function<QWidget*()>>> views;
    return views;
}

int RunGuiMainChild(int argc, char* argv[])
{
    GUIUtil::SetMessageBoxHandlerForTesting([](QDialog& dialog) { return AnswerWithDefault(dialog); });
    // GuiMain sees the program name, then the child's own arguments.
    std::vector<char*> args{argv[0]};
    int first{2};
    const std::string scenario_flag{"--scenario="};
    if (argc > 2 && std::strncmp(argv[2], scenario_flag.c_str(), scenario_flag.size()) == 0) {
        const auto it{Scenarios().find(argv[2] + scenario_flag.size())};
        if (it == Scenarios().end()) return 2;
        ChosenScenario() = it->second.start;
        if (it->second.prepare) it->second.prepare();
        qAddPreRoutine(HookChosenScenario);
        first = 3;
    }
    for (int i{first}; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return GuiMain(static_cast<int>(args.size()) - 1, args.data());
}

int SaveScreenshots(const QString& dir)
{
    ZeltarApplication app;
    // The options face lists what the program registers.
    RegisterNodeOptions(globalArgs);
    registerGuiOptions(globalArgs);
    QDir().mkpath(dir);
    for (const auto& [name, make] : Views()) {
        std::unique_ptr<QWidget> view{make()};
        view->show();
        if (!view->grab().save(dir + "/" + QString::fromStdString(name) + ".png")) return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

} // namespace

GuiTestRegistry::GuiTestRegistry(const char* name, Entry entry)
{
    Classes().emplace(name, std::move(entry));
}

GuiChildCase::GuiChildCase(const char* name, std::function<int()> run)
{
    ChildCases().emplace(name, std::move(run));
}

GuiScenario::GuiScenario(const char* name, std::function<void(ZeltarApplication&, ZeltarGUI&)> start)
{
    Scenarios().emplace(name, Scenario{{}, std::move(start)});
}

GuiScenario::GuiScenario(const char* name, std::function<void()> prepare, std::function<void(ZeltarApplication&, ZeltarGUI&)> start)
{
    Scenarios().emplace(name, Scenario{std::move(prepare), std::move(start)});
}

GuiView::GuiView(const char* name, std::function<QWidget*()> make)
{
    Views().emplace_back(name, std::move(make));
}

QString DescribeDialog(QDialog& dialog)
{
    QString line;
    if (auto* box{qobject_cast<QMessageBox*>(&dialog)}) {
        line = QStringLiteral("messagebox icon=%1 title=%2 text=%3 informative=%4 detailed=%5")
                   .arg(int(box->icon()))
                   .arg(box->windowTitle(), box->text(), box->informativeText(), box->detailedText());
    } else {
        line = QStringLiteral("dialog class=%1 title=%2").arg(QString::fromLatin1(dialog.metaObject()->className()), dialog.windowTitle());
    }
    line.replace(QLatin1Char('\n'), QLatin1String{"\\n"});
    return line;
}

int AnswerWithDefault(QDialog& dialog)
{
    std::fprintf(stderr, "%s\n", DescribeDialog(dialog).toStdString().c_str());
    std::fflush(stderr);
    if (auto* box{qobject_cast<QMessageBox*>(&dialog)}) {
        if (QPushButton* button{box->defaultButton()}) return box->standardButton(button);
        const QList<QAbstractButton*> buttons{box->buttons()};
        return buttons.isEmpty() ? int(QMessageBox::Ok) : int(box->standardButton(buttons.front()));
    }
    return QDialog::Accepted;
}

int main(int argc, char* argv[])
{
    Q_INIT_RESOURCE(zeltar);
    Q_INIT_RESOURCE(zeltar_fonts);
    Q_INIT_RESOURCE(zeltar_translations);
    if (argc >= 2 && std::strcmp(argv[1], "--guimain") == 0) return RunGuiMainChild(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        const auto it{ChildCases().find(argv[2])};
        if (it == ChildCases().end()) return 2;
        return it->second();
    }
    if (argc >= 3 && std::strcmp(argv[1], "--screenshots") == 0) return SaveScreenshots(QString::fromLocal8Bit(argv[2]));
    if (argc < 2 || Classes().find(argv[1]) == Classes().end()) {
        std::fprintf(stderr, "usage: %s <test class> [Qt Test options] | --guimain <args> | --child <case> | --screenshots <dir>\ntest classes:", argv[0]);
        for (const auto& [name, entry] : Classes()) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    // Nothing a test does may touch the user's own settings or data directory.
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit());
    // Owner-only, as the toolkit wants it.
    if (!QDir().mkpath(home.path() + "/runtime")) return 1;
    QFile::setPermissions(home.path() + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (home.path() + "/runtime").toLocal8Bit());

    const GuiTestRegistry::Entry& entry{Classes().at(argv[1])};
    std::vector<char*> qtest_args{argv[0]};
    for (int i{2}; i < argc; ++i) qtest_args.push_back(argv[i]);
    std::unique_ptr<ZeltarApplication> app;
    if (!entry.makes_own_application) app = std::make_unique<ZeltarApplication>();
    std::unique_ptr<QObject> test{entry.make()};
    return QTest::qExec(test.get(), static_cast<int>(qtest_args.size()), qtest_args.data());
}
