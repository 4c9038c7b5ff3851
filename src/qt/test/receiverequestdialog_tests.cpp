// The payment request window: its title, which rows it shows, the link, the unit, a URI too long
// for a code, the copy buttons and "&Verify" on a wallet with an external signer.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/guiutil.h>
#include <qt/qrimagewidget.h>
#include <qt/receiverequestdialog.h>
#include <qt/test/receiverequestfixture.h>
#include <qt/zeltarunits.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <vector>

namespace {

const char* const ROWS[]{"amount", "label", "message", "wallet"};

SendCoinsRecipient Request(const QString& label, CAmount amount, const QString& message)
{
    SendCoinsRecipient info;
    info.address = AddressOf(DestinationOf(0x42));
    info.label = label;
    info.amount = amount;
    info.message = message;
    return info;
}

struct Shown {
    RequestFixture f;
    std::unique_ptr<ReceiveRequestDialog> dialog{std::make_unique<ReceiveRequestDialog>()};

    Shown(const SendCoinsRecipient& info, const std::string& wallet_name = "fake", bool external_signer = false)
        : f{[&](RequestWallet& wallet) {
              wallet.name = wallet_name;
              wallet.external_signer = external_signer;
          }}
    {
        dialog->setModel(f.model.get());
        dialog->setRequest(info);
    }
    QLabel* label(const QString& name) const { return dialog->findChild<QLabel*>(name); }
    /** The URI label's text as read, without the breaks that let it wrap. */
    QString shownUri() const { return label("uri_content")->text().remove(QChar(0x200B)); }
    QPushButton* button(const char* name) const { return dialog->findChild<QPushButton*>(name); }
    /** The rows among amount, label, message and wallet whose tag and content both show. */
    QStringList rows() const
    {
        QStringList shown;
        for (const char* row : ROWS) {
            const bool tag{!label(QString(row) + "_tag")->isHidden()};
            const bool content{!label(QString(row) + "_content")->isHidden()};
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
        const std::vector<Case> cases{
            {Request("Rent", 150'000'000, "May & June <2>"), "fake", "Request payment to Rent", {"amount", "label", "message", "wallet"}},
            {Request("", 0, ""), "", "Request payment to " + address, {}},
            {Request("", 0, "just a note"), "savings", "Request payment to " + address, {"message", "wallet"}},
        };
        for (const Case& c : cases) {
            Shown s{c.info, c.wallet_name};
            QCOMPARE(s.dialog->windowTitle(), c.title);
            QCOMPARE(s.rows(), c.rows);
            const QString uri{GUIUtil::formatUri(c.info)};
            QCOMPARE(s.shownUri(), "<a href=\"" + uri + "\">" + uri.toHtmlEscaped() + "</a>");
            QCOMPARE(s.label("address_content")->text(), address);
            QVERIFY(!s.dialog->findChild<QRImageWidget*>("qr_code")->currentImage().isNull());
            QVERIFY(s.button("btnSaveAs")->isEnabled());
            if (c.rows.contains("label")) QCOMPARE(s.label("label_content")->text(), c.info.label);
            if (c.rows.contains("message")) QCOMPARE(s.label("message_content")->text(), c.info.message);
            if (c.rows.contains("wallet")) QCOMPARE(s.label("wallet_content")->text(), QString::fromStdString(c.wallet_name));
        }
        // The separator between the parameters is escaped in the visible text only.
        Shown s{Request("Rent", 150'000'000, "")};
        QVERIFY(s.shownUri().contains("amount=1.50000000&amp;label=Rent</a>"));
        QVERIFY(s.label("uri_content")->text().contains("?amount=1.50000000&label=Rent\">"));
        // The link is the URI itself; only the shown text may break anywhere.
        QCOMPARE(s.label("uri_content")->text().count(QChar(0x200B)), GUIUtil::formatUri(Request("Rent", 150'000'000, "")).size() - 1);
    }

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
        QVERIFY(uri.size() > 255);
        auto* qr{s.dialog->findChild<QRImageWidget*>("qr_code")};
        QCOMPARE(qr->text(), QString("Resulting URI too long, try to reduce the text for label / message."));
        QVERIFY(qr->currentImage().isNull());
        QVERIFY(!s.button("btnSaveAs")->isEnabled());
        QTest::mouseClick(s.button("btnCopyURI"), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), uri);
        QTest::mouseClick(s.button("btnCopyAddress"), Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), AddressOf(DestinationOf(0x42)));
    }

    void verifyShowsTheAddressOnTheSigner()
    {
        {
            Shown s{Request("", 0, "")};
            QVERIFY(s.button("btnVerify")->isHidden());
            QCOMPARE(s.f.wallet->count("displayAddress"), size_t{0});
        }
        Shown s{Request("", 0, ""), "fake", /*external_signer=*/true};
        std::vector<CTxDestination> shown;
        s.f.wallet->on_display_address = [&](const CTxDestination& dest) -> util::Result<void> {
            shown.push_back(dest);
            return {};
        };
        QVERIFY(!s.button("btnVerify")->isHidden());
        DialogRecorder boxes;
        QTest::mouseClick(s.button("btnVerify"), Qt::LeftButton);
        QCOMPARE(shown.size(), size_t{1});
        QVERIFY(shown[0] == DestinationOf(0x42));
        QCOMPARE(boxes.count(), size_t{0});
    }
};

ZELTAR_GUI_TEST(ReceiveRequestDialogTests)
#include "receiverequestdialog_tests.moc"
