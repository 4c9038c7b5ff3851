// Whole-program scenarios for payment links that no send used, run by "test_zeltar-qt --guimain
// --scenario=<name> ...":
// - "answered_boxes": every box and dialog runs its own event loop, as a person sees it, and is
//   answered with its default once it is on screen; each prints "shown <line>" on stderr then, so
//   a box that never showed prints nothing;
// - "reset_with_link": Settings > Options > Reset Options; while its question is open, the link
//   in the environment's ZELTAR_TEST_LINK arrives once the command line's link is on the send page (as one from another start does), and the
//   question is answered Yes, which ends the program.
// GUI thread only; a failed check ends the process with status 3.
#include <qt/test/guitest.h>
#include <qt/test/scenariosteps.h>
#include <qt/test/scenariosupport.h>

#include <qt/guiutil.h>
#include <qt/optionsdialog.h>
#include <qt/paymentserver.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace {

using namespace std::chrono_literals;

/** Clicks the default button (or accepts) once the dialog is on screen. */
int AnswerOnScreen(QDialog& dialog)
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &dialog, [&dialog] {
        if (!dialog.isVisible()) return;
        std::fprintf(stderr, "shown %s\n", DescribeDialog(dialog).toStdString().c_str());
        std::fflush(stderr);
        auto* box{qobject_cast<QMessageBox*>(&dialog)};
        QAbstractButton* button{box ? static_cast<QAbstractButton*>(box->defaultButton()) : nullptr};
        if (!button && box && !box->buttons().isEmpty()) button = box->buttons().front();
        if (button) {
            button->click();
        } else {
            dialog.accept();
        }
    });
    poll.start(10ms);
    return dialog.exec();
}

const GuiScenario answered_boxes{"answered_boxes", [] { GUIUtil::SetMessageBoxHandlerForTesting(AnswerOnScreen); }, [](ZeltarApplication&, ZeltarGUI&) {}};

constexpr const char* RESET_PREFIX{"reset_with_link"};

void PrepareReset()
{
    GUIUtil::SetMessageBoxHandlerForTesting([](QDialog& dialog) {
        if (dialog.windowTitle() != QStringLiteral("Confirm options reset")) return AnswerWithDefault(dialog);
        auto* app{qobject_cast<ZeltarApplication*>(QApplication::instance())};
        if (!app || !app->paymentServer()) scenario::Fail(RESET_PREFIX, QStringLiteral("question"), QStringLiteral("no payment server"));
        const QString link{qEnvironmentVariable("ZELTAR_TEST_LINK")};
        if (!app->paymentServer()->handleURIOrFile(link)) scenario::Fail(RESET_PREFIX, QStringLiteral("question"), QStringLiteral("the link was not taken"));
        scenario::Report(RESET_PREFIX, QStringLiteral("link taken during the question; Yes"));
        return int(QMessageBox::Yes);
    });
}

class ResetScenario : public QObject
{
public:
    ResetScenario(ZeltarApplication& app, ZeltarGUI& window) : QObject{&app}, m_window{window}, m_steps{this, RESET_PREFIX, 20ms}
    {
        // The command line's link on the page: the window takes links from now on.
        m_steps.waitFor(QStringLiteral("first link on the send page"), [this] {
            auto* frame{m_window.findChild<WalletFrame*>()};
            WalletView* view{frame ? frame->currentWalletView() : nullptr};
            auto* page{view ? view->findChild<SendCoinsDialog*>() : nullptr};
            if (!page) return false;
            for (SendCoinsEntry* row : page->findChildren<SendCoinsEntry*>()) {
                if (!row->isClear()) return true;
            }
            return false;
        });
        m_steps.add(QStringLiteral("open OptionsDialog"), [this] {
            QAction* action{scenario::WindowAction(m_window, QStringLiteral("&Options…"))};
            if (!action || !action->isEnabled()) scenario::Fail(RESET_PREFIX, QStringLiteral("Settings > Options"), QStringLiteral("no usable action"));
            QTimer::singleShot(0, action, &QAction::trigger);
        }, [this] { return options() != nullptr; });
        m_steps.add(QStringLiteral("Reset Options"), [this] {
            auto* reset{options()->findChild<QPushButton*>(QStringLiteral("resetButton"))};
            if (!reset) scenario::Fail(RESET_PREFIX, QStringLiteral("Reset Options"), QStringLiteral("no reset button"));
            QTimer::singleShot(0, reset, &QPushButton::click);
        });
        m_steps.start();
    }

private:
    OptionsDialog* options() const
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog{qobject_cast<OptionsDialog*>(w)}; dialog && dialog->isVisible()) return dialog;
        }
        return nullptr;
    }

    ZeltarGUI& m_window;
    scenario::Steps m_steps;
};

const GuiScenario reset_with_link{RESET_PREFIX, PrepareReset, [](ZeltarApplication& app, ZeltarGUI& window) { new ResetScenario(app, window); }};

} // namespace
