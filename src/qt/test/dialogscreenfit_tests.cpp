// Every dialog fits a small screen once shown: the IPFS Links dialog (first sized 820x560), the
// payment request window of a long request with its whole URI in view, and any dialog made larger
// than the screen, each on an 800x600 offscreen screen in a process of its own.
#include <qt/test/guitest.h>
#include <qt/test/receiverequestfixture.h>

#include <chainparams.h>
#include <qt/ipfslinksdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/wrappingtextbrowser.h>
#include <qt/zeltarapplication.h>

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {

constexpr int SCREEN_WIDTH{800};
constexpr int SCREEN_HEIGHT{600};

/** Shows the dialog; true when its frame lies on the screen. */
bool ShownOnScreen(QDialog& dialog, const char* name)
{
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) return false;
    const QRect available{QGuiApplication::primaryScreen()->availableGeometry()};
    const QRect frame{dialog.frameGeometry()};
    if (available.contains(frame)) return true;
    std::fprintf(stderr, "%s: frame %d,%d %dx%d on a %dx%d screen\n", name, frame.x(), frame.y(), frame.width(), frame.height(), available.width(), available.height());
    return false;
}

int CheckDialogsFitSmallScreen()
{
    QTemporaryDir dir;
    if (!UseOffscreenScreen(dir.path(), SCREEN_WIDTH, SCREEN_HEIGHT)) return 2;
    ZeltarApplication app;
    SelectChainParams(ChainType::REGTEST);
    if (QGuiApplication::primaryScreen()->availableGeometry().size() != QSize(SCREEN_WIDTH, SCREEN_HEIGHT)) return 3;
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
        std::fprintf(stderr, "Request payment: the URI is cut to %d px of %d\n", uri->height(), uri->heightForWidth(uri->width()));
        ++failures;
    }

    QDialog large;
    large.resize(SCREEN_WIDTH + 300, SCREEN_HEIGHT + 200);
    if (!ShownOnScreen(large, "a dialog made larger than the screen")) ++failures;
    return failures == 0 ? 0 : 1;
}

const GuiChildCase fits_800{"dialogs-800x600", [] { return CheckDialogsFitSmallScreen(); }};

} // namespace

class DialogScreenFitTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void everyDialogFitsASmallScreen()
    {
        QTemporaryDir home;
        const ChildResult result{RunSelf({"--child", "dialogs-800x600"}, home.path())};
        QVERIFY(result.finished);
        QVERIFY2(result.exit_code == 0, qPrintable(QStringLiteral("exit %1: %2").arg(result.exit_code).arg(result.standard_error)));
    }
};

ZELTAR_GUI_TEST(DialogScreenFitTests)

#include "dialogscreenfit_tests.moc"
