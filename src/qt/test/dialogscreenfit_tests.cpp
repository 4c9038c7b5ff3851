// Every dialog fits a small screen once shown and stays on it when its content grows: the IPFS
// Links dialog (first sized 820x560), the payment request window of a long request with its whole
// URI in view, any dialog made larger than the screen before or after it is shown, the PSBT dialog
// after a long status at 800x600 and 1024x768, and the request window, with and without its QR
// code and with text that has no place to break, on a screen of 800x500 logical pixels (1600x1000
// at a 2x scale). Each screen runs in a process of its own.
#include <qt/test/guitest.h>
#include <qt/test/receiverequestfixture.h>
#include <qt/test/walletmodelfixture.h>

#include <addresstype.h>
#include <chainparams.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <qt/clientmodel.h>
#include <qt/ipfslinksdialog.h>
#include <qt/optionsmodel.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/wrappingtextbrowser.h>
#include <qt/zeltarapplication.h>
#include <util/chaintype.h>

#include <QDialog>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

/** How long a dialog may take to lay out its new content; met at once unless something is wrong. */
constexpr int LAYOUT_DEADLINE_MS{5000};

QRect Available()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

void Report(const char* name, const QString& what)
{
    std::fprintf(stderr, "%s: %s\n", name, qPrintable(what));
}

/** Whether the dialog's frame lies on the screen; says where it lies when not. */
bool FrameOnScreen(const QDialog& dialog, const char* name, bool report = true)
{
    const QRect frame{dialog.frameGeometry()};
    if (Available().contains(frame)) return true;
    if (report) {
        Report(name, QStringLiteral("frame %1,%2 %3x%4 on a %5x%6 screen").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height()).arg(Available().width()).arg(Available().height()));
    }
    return false;
}

/** Shows the dialog; true when its frame lies on the screen. */
bool ShownOnScreen(QDialog& dialog, const char* name)
{
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) return false;
    return FrameOnScreen(dialog, name);
}

/** Whether the widget is shown whole inside its window, and the window on the screen. */
bool WholeOnScreen(const QWidget& widget)
{
    const QRect in_window{widget.mapTo(widget.window(), QPoint{0, 0}), widget.size()};
    const QRect on_screen{widget.mapToGlobal(QPoint{0, 0}), widget.size()};
    return widget.isVisible() && widget.window()->rect().contains(in_window) && Available().contains(on_screen);
}

/** Whether a label shows its whole text: the height it needs at its width when it wraps, else the width. */
bool LabelWhole(const QLabel& label)
{
    return label.wordWrap() ? label.height() >= label.heightForWidth(label.width()) : label.width() >= label.minimumSizeHint().width();
}

int ScreenWithDialogsFits(int width, int height)
{
    QTemporaryDir dir;
    if (!UseOffscreenScreen(dir.path(), width, height)) return 2;
    ZeltarApplication app;
    SelectChainParams(ChainType::REGTEST);
    if (Available().size() != QSize(width, height)) return 3;
    int failures{0};

    IPFSLinksDialog links{nullptr};
    if (!ShownOnScreen(links, "IPFS Links")) ++failures;

    RequestFixture f{[](RequestWallet& wallet) { wallet.name = "a wallet whose name is long enough to need a line of its own, and more"; }};
    SendCoinsRecipient request;
    request.address = AddressOf(DestinationOf(0x42));
    request.amount = 123'456'789;
    request.label = QStringLiteral("Invoice 2026-12-31 for the quarterly hosting of the shop, the mail server and the backups");
    request.message = QStringLiteral("Please pay within thirty days of receipt; quote the invoice number with the payment. Thank you for your business.");
    {
        SendCoinsRecipient plain;
        plain.address = AddressOf(DestinationOf(0x42));
        plain.amount = 150'000'000;
        plain.label = QStringLiteral("Rent");
        ReceiveRequestDialog simple;
        simple.setModel(f.model.get());
        simple.setRequest(plain);
        if (!ShownOnScreen(simple, "Request payment, plain")) ++failures;
    }
    ReceiveRequestDialog receive;
    receive.setModel(f.model.get());
    receive.setRequest(request);
    if (!ShownOnScreen(receive, "Request payment")) ++failures;
    // Fitting the window must not cut its wrapped URI short.
    const auto* uri{receive.findChild<WrappingTextBrowser*>("uri_content")};
    if (uri->verticalScrollBar()->maximum() != 0 || uri->height() < uri->heightForWidth(uri->width())) {
        Report("Request payment", QStringLiteral("the URI is cut to %1 px of %2").arg(uri->height()).arg(uri->heightForWidth(uri->width())));
        ++failures;
    }

    QDialog large;
    large.resize(width + 300, height + 200);
    if (!ShownOnScreen(large, "a dialog made larger than the screen")) ++failures;

    // Made larger while it is shown, as content that grows makes it.
    QDialog growing;
    growing.resize(width / 2, height / 2);
    if (!ShownOnScreen(growing, "a dialog that grows, before")) ++failures;
    growing.resize(width + 300, height + 200);
    if (!QTest::qWaitFor([&] { return FrameOnScreen(growing, "", false); }, LAYOUT_DEADLINE_MS)) {
        FrameOnScreen(growing, "a dialog grown after its show");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

/** Answers a broadcast as told, so the dialog's status says it. */
class BroadcastNode : public WalletFakeNode
{
public:
    TransactionError result{TransactionError::OK};
    std::string reason;
    TransactionError submitTransaction(CTransactionRef, CAmount, std::string& err_string) override
    {
        err_string = reason;
        return result;
    }
};

/** One input already finalised (an anyone-can-spend witness script) and one output: complete, so Broadcast is enabled at load. */
PartiallySignedTransaction CompletePsbt()
{
    const CScript anyone{CScript{} << OP_TRUE};
    const CScript paid_to{GetScriptForDestination(WitnessV0ScriptHash{anyone})};
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(HashOf(0x31)), 0});
    mtx.vout.emplace_back(90'000, paid_to);
    PartiallySignedTransaction psbt{mtx};
    psbt.inputs[0].witness_utxo = CTxOut{100'000, paid_to};
    psbt.inputs[0].final_script_witness.stack = {std::vector<unsigned char>(anyone.begin(), anyone.end())};
    return psbt;
}

/** The PSBT dialog after a broadcast that the node accepts, and one it refuses with a long reason. */
int PsbtDialogStaysOnScreen(int width, int height)
{
    QTemporaryDir dir;
    if (!UseOffscreenScreen(dir.path(), width, height)) return 2;
    ZeltarApplication app;
    SelectChainParams(ChainType::REGTEST);
    if (Available().size() != QSize(width, height)) return 3;
    QSettings().clear();
    WalletFakeNode options_node;
    OptionsModel options{options_node};
    int failures{0};

    struct Case {
        const char* name;
        TransactionError result;
        std::string reason;
        QString status_start;
    };
    const std::vector<Case> cases{
        {"broadcast", TransactionError::OK, "", QStringLiteral("Transaction broadcast successfully! Transaction ID: ")},
        {"refusal", TransactionError::MEMPOOL_REJECTED,
         "min relay fee not met, 110 < 141; the package of this transaction and its unconfirmed parents pays too little for the pool's current floor",
         QStringLiteral("Transaction broadcast failed: ")},
    };
    for (const Case& c : cases) {
        BroadcastNode node;
        node.result = c.result;
        node.reason = c.reason;
        ClientModel client{node, &options};
        {
            PSBTOperationsDialog dialog{nullptr, nullptr, &client};
            const PartiallySignedTransaction psbt{CompletePsbt()};
            dialog.loadTransaction(psbt);
            if (!ShownOnScreen(dialog, c.name)) ++failures;
            auto* status{dialog.findChild<QLabel*>("statusBar")};
            auto* broadcast{dialog.findChild<QPushButton*>("broadcastTransactionButton")};
            if (!broadcast->isEnabled()) return 4;
            broadcast->click();
            // The layout answers the new text through posted events, as in the program's event loop.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            const QString txid{QString::fromStdString(CTransaction{*psbt.tx}.GetHash().ToString())};
            if (!status->text().startsWith(c.status_start) || (c.result == TransactionError::OK && !status->text().endsWith(txid))) {
                Report(c.name, QStringLiteral("status %1").arg(status->text()));
                ++failures;
            }
            const std::vector<QWidget*> buttons{dialog.findChild<QPushButton*>("saveButton"), dialog.findChild<QPushButton*>("closeButton"),
                                                dialog.findChild<QPushButton*>("copyToClipboardButton")};
            const auto settled{[&] {
                if (!FrameOnScreen(dialog, c.name, false) || !LabelWhole(*status)) return false;
                for (const QWidget* button : buttons) {
                    if (!WholeOnScreen(*button)) return false;
                }
                return true;
            }};
            if (!QTest::qWaitFor(settled, LAYOUT_DEADLINE_MS)) {
                FrameOnScreen(dialog, c.name);
                Report(c.name, QStringLiteral("status %1 px high of %2 at %3 px wide").arg(status->height()).arg(status->heightForWidth(status->width())).arg(status->width()));
                for (const QWidget* button : buttons) {
                    if (!WholeOnScreen(*button)) Report(c.name, QStringLiteral("%1 is not whole on the screen").arg(button->objectName()));
                }
                ++failures;
            }
            // The id can be copied from the status.
            if (!(status->textInteractionFlags() & Qt::TextSelectableByMouse)) {
                Report(c.name, QStringLiteral("the status cannot be selected"));
                ++failures;
            }
        }
    }
    return failures == 0 ? 0 : 1;
}

/** The request window on a short screen: its buttons in view, its rows whole and reachable by scrolling. */
int RequestWindowFitsAShortScreen(int width, int height, int device_pixel_ratio)
{
    QTemporaryDir dir;
    if (!UseOffscreenScreen(dir.path(), width, height, device_pixel_ratio)) return 2;
    ZeltarApplication app;
    SelectChainParams(ChainType::REGTEST);
    if (Available().size() != QSize(width, height) || QGuiApplication::primaryScreen()->devicePixelRatio() != device_pixel_ratio) {
        Report("short screen", QStringLiteral("%1x%2 at %3").arg(Available().width()).arg(Available().height()).arg(QGuiApplication::primaryScreen()->devicePixelRatio()));
        return 3;
    }
    int failures{0};
    RequestFixture f{[](RequestWallet& wallet) { wallet.name = "savings"; }};

    struct Case {
        const char* name;
        QString label;
        QString message;
        bool qr_code;
    };
    const std::vector<Case> cases{
        {"with its QR code", QStringLiteral("Invoice 2026-12-31, hosting"), QStringLiteral("Thank you for your business."), true},
        {"with a long label and message",
         QStringLiteral("Invoice 2026-12-31 for the quarterly hosting of the shop, the mail server and the backups, with the domain names"),
         QStringLiteral("Please pay within thirty days of receipt; quote the invoice number with the payment so that it can be matched. "
                        "Questions about this invoice go to the accounts office, which answers within two working days. Thank you for your business."),
         false},
        // Text with no place to break (a reference code, a script without spaces) is wider than the screen.
        {"with an unbroken label and message", QString(120, QLatin1Char('R')), QString(120, QChar{0x05D0}), false},
    };
    for (const Case& c : cases) {
        SendCoinsRecipient request;
        request.address = AddressOf(DestinationOf(0x42));
        request.amount = 123'456'789;
        request.label = c.label;
        request.message = c.message;
        ReceiveRequestDialog dialog;
        dialog.setModel(f.model.get());
        dialog.setRequest(request);
        if (!ShownOnScreen(dialog, c.name)) ++failures;
        const auto* qr{dialog.findChild<QLabel*>("qr_code")};
        if (qr->pixmap().isNull() == c.qr_code) {
            Report(c.name, QStringLiteral("a QR code is %1").arg(c.qr_code ? "missing" : "shown"));
            ++failures;
        }
        for (const char* name : {"btnCopyURI", "btnCopyAddress", "btnSaveAs", "buttonBox"}) {
            if (!WholeOnScreen(*dialog.findChild<QWidget*>(name))) {
                Report(c.name, QStringLiteral("%1 is not whole on the screen").arg(name));
                ++failures;
            }
        }
        // Every row is whole in the scrolled area, and the scroll bar reaches its end.
        const auto* area{dialog.findChild<QScrollArea*>("rows_area")};
        const QWidget* rows{area ? area->widget() : nullptr};
        if (!rows) {
            Report(c.name, QStringLiteral("the rows cannot scroll"));
            ++failures;
        } else if (rows->height() > area->viewport()->height() + area->verticalScrollBar()->maximum() ||
                   rows->width() > area->viewport()->width() + area->horizontalScrollBar()->maximum()) {
            Report(c.name, QStringLiteral("rows %1x%2 px, %3x%4 px in view, scrolled by at most %5 and %6")
                               .arg(rows->width()).arg(rows->height()).arg(area->viewport()->width()).arg(area->viewport()->height())
                               .arg(area->horizontalScrollBar()->maximum()).arg(area->verticalScrollBar()->maximum()));
            ++failures;
        }
        const auto* uri{dialog.findChild<WrappingTextBrowser*>("uri_content")};
        if (uri->verticalScrollBar()->maximum() != 0 || uri->height() < uri->heightForWidth(uri->width())) {
            Report(c.name, QStringLiteral("the URI is cut to %1 px of %2").arg(uri->height()).arg(uri->heightForWidth(uri->width())));
            ++failures;
        }
        for (const char* name : {"label_content", "message_content"}) {
            if (!LabelWhole(*dialog.findChild<QLabel*>(name))) {
                Report(c.name, QStringLiteral("%1 is cut").arg(name));
                ++failures;
            }
        }
    }
    return failures == 0 ? 0 : 1;
}

const GuiChildCase fits_800{"dialogs-800x600", [] { return ScreenWithDialogsFits(800, 600); }};
const GuiChildCase psbt_800{"psbt-800x600", [] { return PsbtDialogStaysOnScreen(800, 600); }};
const GuiChildCase psbt_1024{"psbt-1024x768", [] { return PsbtDialogStaysOnScreen(1024, 768); }};
const GuiChildCase request_short{"request-800x500-at-2x", [] { return RequestWindowFitsAShortScreen(800, 500, 2); }};

} // namespace

class DialogScreenFitTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void dialogsStayOnASmallScreen_data()
    {
        QTest::addColumn<QString>("child");
        QTest::newRow("every dialog at 800x600") << "dialogs-800x600";
        QTest::newRow("PSBT dialog after a long status at 800x600") << "psbt-800x600";
        QTest::newRow("PSBT dialog after a long status at 1024x768") << "psbt-1024x768";
        QTest::newRow("request window at 800x500 logical") << "request-800x500-at-2x";
    }
    void dialogsStayOnASmallScreen()
    {
        QFETCH(QString, child);
        QTemporaryDir home;
        const ChildResult result{RunSelf({"--child", child}, home.path())};
        QVERIFY(result.finished);
        QVERIFY2(result.exit_code == 0, qPrintable(QStringLiteral("exit %1: %2").arg(result.exit_code).arg(result.standard_error)));
    }
};

ZELTAR_GUI_TEST(DialogScreenFitTests)

#include "dialogscreenfit_tests.moc"
