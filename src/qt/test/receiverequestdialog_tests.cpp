// The payment request window: its title, which rows it shows, the link, the unit, a URI too long
// for a code, the copy buttons, a long URI that wraps yet copies as itself by every way, and
// "&Verify" on a wallet with an external signer.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/guiutil.h>
#include <qt/qrimagewidget.h>
#include <qt/receiverequestdialog.h>
#include <qt/test/receiverequestfixture.h>
#include <qt/wrappingtextbrowser.h>
#include <qt/zeltarunits.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <memory>
#include <vector>

namespace {

// These are the stems of widget names, completed with "_tag" and "_content" in rows(). Their order
// is also the order of its result, so expected lists must follow it.
const char* const ROWS[]{"amount", "label", "message", "wallet"};

// The address is the same for each request, so tests can work out the expected one on their own.
// An empty string or a zero amount stands for a field that is not set.
SendCoinsRecipient Request(const QString& label, CAmount amount, const QString& message)
{
    SendCoinsRecipient info;
    info.address = AddressOf(DestinationOf(0x42));
    info.label = label;
    info.amount = amount;
    info.message = message;
    return info;
}

/** The link target of each run of the shown text, an empty one for a run that is no link. */
QStringList LinkTargets(const QTextDocument& document)
{
    QStringList targets;
    for (QTextBlock block{document.begin()}; block.isValid(); block = block.next()) {
        // A fragment is a run of text with one character format. A text that is one link gives a
        // single entry, while plain text followed by a link to "y" gives an empty entry and then
        // "y".
        for (auto it{block.begin()}; !it.atEnd(); ++it) {
            const QTextCharFormat format{it.fragment().charFormat()};
            targets.append(format.isAnchor() ? format.anchorHref() : QString());
        }
    }
    return targets;
}

/** Where the character at that position is drawn, in the view's viewport. */
QPoint PointAt(const QTextEdit& view, int position)
{
    // This is a separate cursor on the same document, so the view's own cursor and selection stay
    // as they are. A position equal to the text's length is valid and means the end of the text.
    QTextCursor cursor{view.document()};
    cursor.setPosition(position);
    return view.cursorRect(cursor).center();
}

// A request window opened on a fake wallet. The fixture is declared before the dialog, so the
// dialog is destroyed first, while the model it uses still exists.
struct Shown {
    RequestFixture f;
    std::unique_ptr<ReceiveRequestDialog> dialog{std::make_unique<ReceiveRequestDialog>()};

    Shown(const SendCoinsRecipient& info, const std::string& wallet_name = "fake", bool external_signer = false)
        : f{[&](RequestWallet& wallet) {
              // The name and the signer flag are handed over while the fixture is being built, so
              // they are in place before the dialog gets its model.
              wallet.name = wallet_name;
              wallet.external_signer = external_signer;
          }}
    {
        dialog->setModel(f.model.get());
        dialog->setRequest(info);
    }
    QLabel* label(const QString& name) const { return dialog->findChild<QLabel*>(name); }
    WrappingTextBrowser* uri() const { return dialog->findChild<WrappingTextBrowser*>("uri_content"); }
    QPushButton* button(const char* name) const { return dialog->findChild<QPushButton*>(name); }
    /** The rows among amount, label, message and wallet whose tag and content both show. */
    QStringList rows() const
    {
        QStringList shown;
        for (const char* row : ROWS) {
            const bool tag{!label(QString(row) + "_tag")->isHidden()};
            const bool content{!label(QString(row) + "_content")->isHidden()};
            // A row half shown gives a list that matches no expected one, so the caller's
            // comparison fails and prints this text.
            if (tag != content) return {"tag and content differ"};
            if (tag) shown.append(row);
        }
        return shown;
    }
};

} // namespace

class ReceiveRequestDialogTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this once before the tests. Addresses are encoded for the selected chain, so it
    // has to be chosen before the first one is made.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void showsTheRowsOfWhatIsSet()
    {
        const QString address{AddressOf(DestinationOf(0x42))};
        struct Case {
            SendCoinsRecipient info;
            std::string wallet_name;
            QString title;
            QStringList rows;
        };
        // The first case sets everything and takes its title from the label. The second sets
        // nothing, so the title falls back to the address and no row shows. The third has a
        // message but no label: the title is still the address, and the unset amount and label
        // stay hidden.
        const std::vector<Case> cases{
            {Request("Rent", 150'000'000, "May & June <2>"), "fake", "Request payment to Rent", {"amount", "label", "message", "wallet"}},
            {Request("", 0, ""), "", "Request payment to " + address, {}},
            {Request("", 0, "just a note"), "savings", "Request payment to " + address, {"message", "wallet"}},
        };
        for (const Case& c : cases) {
            Shown s{c.info, c.wallet_name};
            QCOMPARE(s.dialog->windowTitle(), c.title);
            QCOMPARE(s.rows(), c.rows);
            // The expected URI comes from the formatting function itself, so this test is about
            // how the window shows it, not about its format.
            const QString uri{GUIUtil::formatUri(c.info)};
            // The text is the URI itself, HTML special characters and all, and one link to it.
            QCOMPARE(s.uri()->toPlainText(), uri);
            QCOMPARE(LinkTargets(*s.uri()->document()), QStringList{uri});
            QCOMPARE(s.label("address_content")->text(), address);
            QVERIFY(!s.dialog->findChild<QRImageWidget*>("qr_code")->currentImage().isNull());
            QVERIFY(s.button("btnSaveAs")->isEnabled());
            // Contents are compared just for rows that should show; what a hidden label holds is
            // left open. The amount's text has its own test below.
            if (c.rows.contains("label")) QCOMPARE(s.label("label_content")->text(), c.info.label);
            if (c.rows.contains("message")) QCOMPARE(s.label("message_content")->text(), c.info.message);
            if (c.rows.contains("wallet")) QCOMPARE(s.label("wallet_content")->text(), QString::fromStdString(c.wallet_name));
        }
    }

    void aLongUriWrapsAndCopiesAsItself()
    {
        // U+00E9 takes two bytes in UTF-8 and becomes "%C3%A9", six characters, so the label alone
        // adds 20 * 6 = 120 characters to the URI.
        const SendCoinsRecipient request{Request(QString(20, QChar(0x00E9)), 150'000'000, "rent for May & June")};
        const QString uri{GUIUtil::formatUri(request)};
        Shown s{request};
        // Line breaks, heights and character positions depend on the real layout, so the window
        // has to be on screen before they are read.
        s.dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.dialog.get()));
        WrappingTextBrowser* view{s.uri()};
        QWidget* viewport{view->viewport()};

        // It wraps inside the percent-encoding, and the whole text is shown with no scroll bar.
        QVERIFY(view->document()->firstBlock().layout()->lineCount() > 1);
        QCOMPARE(view->height(), view->heightForWidth(view->width()));
        // A hidden scroll bar could still have a range to scroll through; a maximum of 0 shows
        // that the text really fits.
        QCOMPARE(view->verticalScrollBar()->maximum(), 0);
        QVERIFY(!view->verticalScrollBar()->isVisible());
        QVERIFY(!view->horizontalScrollBar()->isVisible());

        // Selected with the mouse from its first to its last character and copied with the keyboard.
        QGuiApplication::clipboard()->clear();
        // Mouse events go to the viewport, which receives them in a scrolling widget and whose
        // coordinates PointAt() returns. The move by way of the middle makes it a drag, and the
        // extra pixel at the end puts the pointer past the last character.
        QTest::mousePress(viewport, Qt::LeftButton, {}, PointAt(*view, 0));
        QTest::mouseMove(viewport, PointAt(*view, uri.size() / 2));
        QTest::mouseMove(viewport, PointAt(*view, uri.size()) + QPoint(1, 0));
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, PointAt(*view, uri.size()) + QPoint(1, 0));
        // A real line break in the document would appear here as a paragraph separator, so
        // equality shows that the lines are wrapped by layout alone.
        QCOMPARE(view->textCursor().selectedText(), uri);
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), uri);

        // The clipboard is emptied again so that the text copied with the mouse selection cannot
        // satisfy the next comparison.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), uri);

        // The link, on every line, is the URI ("Copy Link Location" copies it); clicking it keeps the text.
        for (const int position : {0, static_cast<int>(uri.size() / 2), static_cast<int>(uri.size() - 1)}) {
            // The last position tried is size() - 1, since size() itself lies behind the last
            // character.
            QCOMPARE(view->anchorAt(PointAt(*view, position)), uri);
        }
        // A browser following it would look for a document behind the URI.
        QTest::failOnWarning(QRegularExpression{"^QTextBrowser: "});
        // The click must still be announced once, but not followed: the view's source stays empty
        // and its text unchanged.
        QSignalSpy clicked{view, &QTextBrowser::anchorClicked};
        QTest::mouseClick(viewport, Qt::LeftButton, {}, PointAt(*view, 3));
        QCOMPARE(clicked.size(), 1);
        QVERIFY(view->source().isEmpty());
        QCOMPARE(view->toPlainText(), uri);

        QTest::mouseClick(s.button("btnCopyURI"), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), uri);
    }

    // An amount of 150'000'000 reads 1.50000000 ZLT, and 1500.00000 in the unit a thousand times
    // smaller. The unit is changed while the window is open, so the row has to update without a
    // new request.
    void amountRowFollowsTheDisplayUnit()
    {
        Shown s{Request("", 150'000'000, "")};
        QCOMPARE(s.label("amount_content")->text(), QString("1.50000000 ZLT"));
        s.f.options.changeDisplayUnit(QVariant::fromValue(ZeltarUnit::mZLT));
        QCOMPARE(s.label("amount_content")->text(), QString("1500.00000 mZLT"));
        QVERIFY(s.label("amount_content")->text().endsWith(" mZLT"));
    }

    void aUriTooLongForACodeStillCopiesWhole()
    {
        Shown s{Request("Rent", 0, QString(300, 'x'))};
        const QString uri{GUIUtil::formatUri(Request("Rent", 0, QString(300, 'x')))};
        // This guards the test's premise. The 300 letters of the message need no encoding, so they
        // alone take the URI past 255 characters.
        QVERIFY(uri.size() > 255);
        auto* qr{s.dialog->findChild<QRImageWidget*>("qr_code")};
        QCOMPARE(qr->text(), QString("Resulting URI too long, try to reduce the text for label / message."));
        QVERIFY(qr->currentImage().isNull());
        // With no image there is nothing to save, while the two copy buttons keep working, as the
        // clicks below show.
        QVERIFY(!s.button("btnSaveAs")->isEnabled());
        QTest::mouseClick(s.button("btnCopyURI"), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), uri);
        QTest::mouseClick(s.button("btnCopyAddress"), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), AddressOf(DestinationOf(0x42)));
    }

    void verifyShowsTheAddressOnTheSigner()
    {
        {
            // The counterpart without a signer gets its own block: the button is hidden, and
            // opening the window asks the wallet for nothing.
            Shown s{Request("", 0, "")};
            QVERIFY(s.button("btnVerify")->isHidden());
            QCOMPARE(s.f.wallet->count("displayAddress"), size_t{0});
        }
        Shown s{Request("", 0, ""), "fake", /*external_signer=*/true};
        std::vector<CTxDestination> shown;
        // The callback stands in for the device. It records each destination it is asked to show,
        // and the empty result means success, which is why no box is expected at the end.
        s.f.wallet->on_display_address = [&](const CTxDestination& dest) -> util::Result<void> {
            shown.push_back(dest);
            return {};
        };
        QVERIFY(!s.button("btnVerify")->isHidden());
        DialogRecorder boxes;
        QTest::mouseClick(s.button("btnVerify"), Qt::LeftButton);
        QCOMPARE(shown.size(), size_t{1});
        // The request carries the address as text, so this also shows that it was decoded back to
        // the same destination.
        QVERIFY(shown[0] == DestinationOf(0x42));
        QCOMPARE(boxes.count(), size_t{0});
    }
};

ZELTAR_GUI_TEST(ReceiveRequestDialogTests)
#include "receiverequestdialog_tests.moc"
