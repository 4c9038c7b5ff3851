// Shared pieces of the GUI test binary: registration of test classes, child cases and
// screenshot views (each at static initialisation), and the dialog recorder the tests answer
// boxes with. GUI thread only.
#ifndef ZELTAR_QT_TEST_GUITEST_H
#define ZELTAR_QT_TEST_GUITEST_H

#include <QEvent>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QDialog;
class ZeltarApplication;
class ZeltarGUI;

struct GuiTestRegistry {
    struct Entry {
        std::function<QObject*()> make;
        /** The class creates and destroys its ZeltarApplication per case; main makes none. */
        bool makes_own_application{false};
    };
    GuiTestRegistry(const char* name, Entry entry);
};

/** A case run as "test_zeltar-qt --child <name>"; its result is the exit status. */
struct GuiChildCase {
    GuiChildCase(const char* name, std::function<int()> run);
};

/**
 * A scenario "--guimain --scenario=<name> <args>" runs inside the real program: started when the
 * application shows its main window, it drives the program from there on.
 */
struct GuiScenario {
    GuiScenario(const char* name, std::function<void(ZeltarApplication&, ZeltarGUI&)> start);
    /** prepare runs before GuiMain, after the default answers are set: it may answer the start-up's dialogs. */
    GuiScenario(const char* name, std::function<void()> prepare, std::function<void(ZeltarApplication&, ZeltarGUI&)> start);
};

/** A view "--screenshots" saves; the function makes it, unshown, and the caller owns it. */
struct GuiView {
    GuiView(const char* name, std::function<QWidget*()> make);
};

#define ZELTAR_GUI_TEST(Class) static const GuiTestRegistry gui_test_registry_##Class{#Class, {[] { return new Class; }, false}};
#define ZELTAR_GUI_TEST_OWN_APP(Class) static const GuiTestRegistry gui_test_registry_##Class{#Class, {[] { return new Class; }, true}};

struct ChildResult {
    int exit_code{-1};
    bool finished{false};
    QString standard_error;
    QString standard_output;
};
/** Runs this test binary again with the arguments (for example "--guimain", ...) and waits for it. */
ChildResult RunSelf(const QStringList& args, const QString& home);

/**
 * For a child case, before its application is made: the offscreen platform gets one screen of
 * width by height at 96 dpi, described in a file under dir; false when the file cannot be written.
 * The size is in the screen's logical pixels, which a device pixel ratio of 2 makes twice as many
 * device pixels (a 2x scale).
 */
bool UseOffscreenScreen(const QString& dir, int width, int height, int device_pixel_ratio = 1);

/** For its life every box and dialog runs its own exec, as nobody answers it; they are counted. */
class RealDialogs
{
public:
    RealDialogs();
    ~RealDialogs();
    RealDialogs(const RealDialogs&) = delete;
    RealDialogs& operator=(const RealDialogs&) = delete;
    int shown{0};
};

/** One line: a box's icon, title, text, informative and detailed text, or a dialog's class and title. */
QString DescribeDialog(QDialog& dialog);
/** Prints the dialog's line to stderr and answers its default button (or accepts it). */
int AnswerWithDefault(QDialog& dialog);

/**
 * Sends the application a quit event once the current handler has returned. Sent from a timer
 * rather than posted: under load a quit event posted to a test's own application object at times
 * never arrived, and the case waited out its deadline.
 */
void QuitSoon(QObject& app);

/** Counts the events of one type a watched object receives; install it as an event filter. */
class EventCounter : public QObject
{
public:
    explicit EventCounter(QEvent::Type type) : m_type{type} {}
    int count{0};
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == m_type) ++count;
        return false;
    }

private:
    QEvent::Type m_type;
};

/** Stands in for the desktop's file opener: QDesktopServices::setUrlHandler("file", &catcher, "open"). */
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

/** Records every box and dialog of the process while it lives and answers with a chosen result. */
class DialogRecorder
{
public:
    explicit DialogRecorder(std::function<int(QDialog&)> answer = {});
    ~DialogRecorder();
    DialogRecorder(const DialogRecorder&) = delete;
    DialogRecorder& operator=(const DialogRecorder&) = delete;

    struct Record {
        QString class_name;
        int icon{0};
        QString title;
        QString text;
        QString informative;
        QString detailed;
        bool on_gui_thread{false};
    };
    std::vector<Record> records() const;
    size_t count() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

#endif // ZELTAR_QT_TEST_GUITEST_H
