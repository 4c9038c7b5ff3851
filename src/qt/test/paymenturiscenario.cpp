// The whole-program scenario "payment_uri", run by "test_zeltar-qt --guimain --scenario=payment_uri
// -wallet=<name> ... zeltar:<address>?amount=1": the command-line URI must fill the first row of the
// current wallet's send page once the window is up, then a URI handed over by a second start must
// add a second row; it ends through File > Exit. Each step reports one "payment_uri: " line on
// stderr; a failed check ends the process with status 3. GUI thread only; lives until the end.
#include <qt/test/guitest.h>
#include <qt/test/scenariosupport.h>

#include <consensus/amount.h>
#include <qt/paymentserver.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <qt/zeltaramountfield.h>
#include <qt/zeltarapplication.h>
#include <qt/zeltargui.h>

#include <QAction>
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

constexpr auto FIRST_ROW_LIMIT{60s};
/** The second start is the harness's: it comes once the first row is reported. */
constexpr auto SECOND_ROW_LIMIT{120s};

[[noreturn]] void Fail(const QString& step, const QString& why) { scenario::Fail("payment_uri", step, why); }
void Report(const QString& line) { scenario::Report("payment_uri", line); }

/**
 * The address of the process's own "zeltar:" argument, read by hand rather than by the parser under
 * test. From the kernel: the application object is made with the program name only.
 */
QString CommandLineAddress()
{
    QFile command_line{QStringLiteral("/proc/self/cmdline")};
    if (!command_line.open(QIODevice::ReadOnly)) Fail(QStringLiteral("start"), QStringLiteral("the command line is unreadable"));
    for (const QByteArray& argument : command_line.readAll().split('\0')) {
        if (!argument.toLower().startsWith("zeltar:")) continue;
        return QString::fromUtf8(argument.mid(7)).section(QLatin1Char('?'), 0, 0);
    }
    Fail(QStringLiteral("start"), QStringLiteral("no zeltar: URI on the command line"));
}

struct EntryRow {
    QString address;
    CAmount amount{0};
    QString shown_amount;
};

EntryRow ReadRow(SendCoinsEntry& entry)
{
    auto* pay_to{entry.findChild<QLineEdit*>(QStringLiteral("payTo"))};
    auto* amount{entry.findChild<ZeltarAmountField*>(QStringLiteral("payAmount"))};
    auto* amount_text{amount ? amount->findChild<QLineEdit*>() : nullptr};
    if (!pay_to || !amount || !amount_text) Fail(QStringLiteral("send page"), QStringLiteral("a row without its address or amount field"));
    return {pay_to->text(), amount->value(), amount_text->text()};
}

class PaymentUriScenario : public QObject
{
public:
    PaymentUriScenario(ZeltarApplication& app, ZeltarGUI& window)
        : QObject{&app}, m_window{window}, m_expected_address{CommandLineAddress()}
    {
        PaymentServer* server{app.paymentServer()};
        if (!server) Fail(QStringLiteral("start"), QStringLiteral("no payment server"));
        // Connected before the window's own handler: a request with no wallet view yet would be
        // dropped by it, and the failure would only show as a row that never comes.
        connect(server, &PaymentServer::receivedPaymentRequest, this, [this](const SendCoinsRecipient& recipient) {
            ++m_requests;
            if (!currentView()) Fail(QStringLiteral("payment request"), QStringLiteral("%1 arrived before any wallet view").arg(recipient.address));
        });
        m_poll.setInterval(20ms);
        connect(&m_poll, &QTimer::timeout, this, [this] { poll(); });
        m_clock.start();
        m_poll.start();
    }

private:
    WalletView* currentView() const
    {
        auto* frame{m_window.findChild<WalletFrame*>()};
        return frame ? frame->currentWalletView() : nullptr;
    }
    SendCoinsDialog* sendPage() const
    {
        WalletView* view{currentView()};
        return view ? view->findChild<SendCoinsDialog*>() : nullptr;
    }
    QString elapsed() const { return QStringLiteral("%1 s").arg(m_clock.elapsed() / 1000.0, 0, 'f', 1); }

    void poll()
    {
        SendCoinsDialog* page{sendPage()};
        // In creation order, which is the order of the rows; a removed row may linger hidden.
        QList<SendCoinsEntry*> rows;
        if (page) {
            for (SendCoinsEntry* entry : page->findChildren<SendCoinsEntry*>()) {
                if (!entry->isHidden()) rows.append(entry);
            }
        }
        if (m_stage == Stage::FirstRow) {
            if (rows.isEmpty() || rows.front()->isClear()) {
                if (m_clock.elapsed() > std::chrono::milliseconds{FIRST_ROW_LIMIT}.count()) {
                    Fail(QStringLiteral("first row"), page ? QStringLiteral("the send page stayed empty (%1 requests)").arg(m_requests) : QStringLiteral("no wallet view"));
                }
                return;
            }
            m_first = ReadRow(*rows.front());
            if (rows.size() != 1) Fail(QStringLiteral("first row"), QStringLiteral("%1 rows").arg(rows.size()));
            if (m_first.address != m_expected_address) Fail(QStringLiteral("first row"), QStringLiteral("address %1, not %2").arg(m_first.address, m_expected_address));
            if (m_first.amount != COIN) Fail(QStringLiteral("first row"), QStringLiteral("amount %1 base units").arg(m_first.amount));
            if (!page->isVisible()) Fail(QStringLiteral("first row"), QStringLiteral("the send page is not shown"));
            Report(QStringLiteral("wallet %1, send page row 1: %2 %3 (%4)").arg(currentView()->getWalletModel()->walletNameString(), m_first.address, m_first.shown_amount, elapsed()));
            m_stage = Stage::SecondRow;
            m_stage_clock.start();
            return;
        }
        if (rows.size() < 2 || rows.at(1)->isClear()) {
            if (m_stage_clock.elapsed() > std::chrono::milliseconds{SECOND_ROW_LIMIT}.count()) Fail(QStringLiteral("second row"), QStringLiteral("no handed-over recipient (%1 requests)").arg(m_requests));
            return;
        }
        const EntryRow first{ReadRow(*rows.front())};
        const EntryRow second{ReadRow(*rows.at(1))};
        if (rows.size() != 2) Fail(QStringLiteral("second row"), QStringLiteral("%1 rows").arg(rows.size()));
        if (first.address != m_first.address || first.amount != m_first.amount) Fail(QStringLiteral("second row"), QStringLiteral("row 1 changed to %1 %2").arg(first.address, first.shown_amount));
        if (!page->isVisible()) Fail(QStringLiteral("second row"), QStringLiteral("the send page is not shown"));
        m_poll.stop();
        Report(QStringLiteral("send page row 2: %1 %2 (%3)").arg(second.address, second.shown_amount, elapsed()));
        Report(QStringLiteral("all steps passed; File > E&xit"));
        // From the event loop, not inside the poll.
        QTimer::singleShot(0, this, [this] { exitThroughMenu(); });
    }

    void exitThroughMenu()
    {
        QAction* exit{scenario::MenuAction(m_window, QStringLiteral("&File"), QStringLiteral("E&xit"))};
        if (!exit || !exit->isEnabled()) Fail(QStringLiteral("File > Exit"), QStringLiteral("no usable action"));
        exit->trigger();
    }

    enum class Stage { FirstRow, SecondRow };

    ZeltarGUI& m_window;
    const QString m_expected_address;
    Stage m_stage{Stage::FirstRow};
    EntryRow m_first;
    int m_requests{0};
    QTimer m_poll;
    QElapsedTimer m_clock;
    QElapsedTimer m_stage_clock;
};

const GuiScenario payment_uri{"payment_uri", [](ZeltarApplication& app, ZeltarGUI& window) { new PaymentUriScenario(app, window); }};

} // namespace
