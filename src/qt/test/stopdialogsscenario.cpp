// The whole-program scenarios "stop_options", "stop_signverify", "stop_messagebox" and
// "stop_sendconfirmation", run by "test_zeltar-qt --guimain --scenario=<name> -wallet=<name> ...":
// each opens one dialog through the window as a user would (Settings > Options, File > Sign
// message, the "Backup Successful" box of File > Backup Wallet on a desktop without a tray, the send
// confirmation of a 1 ZLT payment) and leaves it open, every box and dialog running its own event
// loop unanswered; the harness then stops the program. Each step reports one line on stderr under
// the scenario's name; a failed check ends the process with status 3. GUI thread only; lives until the end.
#include <qt/test/guitest.h>
#include <qt/test/scenariosteps.h>
#include <qt/test/scenariosupport.h>

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/guiutil.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>
#include <univalue.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>

namespace {

using namespace std::chrono_literals;

enum class Opened { OPTIONS, SIGN_VERIFY, MESSAGE_BOX, SEND_CONFIRMATION };

const char* ClassOf(Opened opened)
{
    switch (opened) {
    case Opened::OPTIONS:
        return "OptionsDialog";
    case Opened::SIGN_VERIFY:
        return "SignVerifyMessageDialog";
    case Opened::MESSAGE_BOX:
        return "QMessageBox";
    case Opened::SEND_CONFIRMATION:
        return "SendConfirmationDialog";
    }
    return "";
}

class StopDialogsScenario : public QObject
{
public:
    StopDialogsScenario(ZeltarApplication& app, ZeltarGUI& window, Opened opened, const char* prefix)
        : QObject{&app}, m_window{window}, m_opened{opened}, m_prefix{prefix}, m_steps{this, prefix, 20ms}
    {
        // Nobody answers: each dialog waits in its own event loop until the stop closes it.
        GUIUtil::SetMessageBoxHandlerForTesting([prefix](QDialog& dialog) {
            scenario::Report(prefix, QStringLiteral("shown ") + DescribeDialog(dialog));
            return dialog.exec();
        });
        GUIUtil::SetFileDialogHandlerForTesting([](const GUIUtil::FileDialogRequest& request) {
            return GUIUtil::FileDialogAnswer{QDir::home().filePath(QStringLiteral("backup.dat")), request.filter};
        });
        addSteps();
        m_steps.start();
    }

private:
    WalletView* currentView() const
    {
        auto* frame{m_window.findChild<WalletFrame*>()};
        return frame ? frame->currentWalletView() : nullptr;
    }

    void addSteps()
    {
        if (m_opened != Opened::OPTIONS) m_steps.waitFor(QStringLiteral("wallet view"), [this] { return currentView() != nullptr; });
        if (m_opened == Opened::SEND_CONFIRMATION) {
            m_steps.waitFor(QStringLiteral("spendable balance"), [this] { return currentView()->getWalletModel()->wallet().getBalance() > 0; });
        }
        m_steps.add(QStringLiteral("open ") + QLatin1String(ClassOf(m_opened)), [this] { open(); }, [this] {
            const QWidget* modal{QApplication::activeModalWidget()};
            return modal && modal->isVisible() && qstrcmp(modal->metaObject()->className(), ClassOf(m_opened)) == 0;
        });
    }

    /** From the event loop: a dialog run by the action runs its own loop until the stop. */
    void triggerLater(const QString& step, const QString& text)
    {
        QAction* action{scenario::WindowAction(m_window, text)};
        if (!action || !action->isEnabled()) scenario::Fail(m_prefix, step, QStringLiteral("no usable action"));
        QTimer::singleShot(0, action, &QAction::trigger);
    }

    void open()
    {
        switch (m_opened) {
        case Opened::OPTIONS:
            triggerLater(QStringLiteral("Settings > Options"), QStringLiteral("&Options…"));
            return;
        case Opened::SIGN_VERIFY:
            triggerLater(QStringLiteral("File > Sign message"), QStringLiteral("Sign &message…"));
            return;
        case Opened::MESSAGE_BOX:
            triggerLater(QStringLiteral("File > Backup Wallet"), QStringLiteral("&Backup Wallet…"));
            return;
        case Opened::SEND_CONFIRMATION: {
            scenario::Trigger(m_prefix, QStringLiteral("Send"), scenario::WindowAction(m_window, QStringLiteral("&Send")));
            auto* page{currentView()->findChild<SendCoinsDialog*>()};
            auto* entry{page ? page->findChild<SendCoinsEntry*>() : nullptr};
            auto* pay_to{entry ? entry->findChild<QLineEdit*>(QStringLiteral("payTo")) : nullptr};
            QWidget* amount_field{entry ? entry->findChild<QWidget*>(QStringLiteral("payAmount")) : nullptr};
            auto* amount{amount_field ? amount_field->findChild<QLineEdit*>() : nullptr};
            auto* send{page ? page->findChild<QPushButton*>(QStringLiteral("sendButton")) : nullptr};
            if (!pay_to || !amount || !send) scenario::Fail(m_prefix, QStringLiteral("send page"), QStringLiteral("form not shown"));
            WalletModel& model{*currentView()->getWalletModel()};
            const UniValue address{model.node().runRpcCommand("getnewaddress", UniValue{UniValue::VARR}, "/wallet/" + model.walletNameString().toStdString())};
            QTest::keyClicks(pay_to, QString::fromStdString(address.GetStr()));
            QTest::keyClicks(amount, QStringLiteral("1"));
            QTimer::singleShot(0, send, &QPushButton::click);
            return;
        }
        }
    }

    ZeltarGUI& m_window;
    const Opened m_opened;
    const char* const m_prefix;
    scenario::Steps m_steps;
};

template <Opened opened>
GuiScenario StopScenario(const char* name)
{
    return GuiScenario{name, [name](ZeltarApplication& app, ZeltarGUI& window) { new StopDialogsScenario(app, window, opened, name); }};
}

const GuiScenario stop_options{StopScenario<Opened::OPTIONS>("stop_options")};
const GuiScenario stop_signverify{StopScenario<Opened::SIGN_VERIFY>("stop_signverify")};
const GuiScenario stop_messagebox{StopScenario<Opened::MESSAGE_BOX>("stop_messagebox")};
const GuiScenario stop_sendconfirmation{StopScenario<Opened::SEND_CONFIRMATION>("stop_sendconfirmation")};

} // namespace
