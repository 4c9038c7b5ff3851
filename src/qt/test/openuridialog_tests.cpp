// The open-URI dialog: its form, what it refuses by marking the field, and the paste button.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/guiutil.h>
#include <qt/openuridialog.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <memory>

// Opens the dialog on regtest and works it through its child widgets, found by object name, so the
// names in the form are part of what is tested. A refused text leaves the dialog open with the
// field marked, an accepted one closes it; in both cases the text stays readable through uriText.
// The message box handler is there to prove that no box comes up.
class OpenURIDialogTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<const PlatformStyle> m_style;

private Q_SLOTS:
    void initTestCase()
    {
        SelectChainParams(ChainType::REGTEST);
        // The dialogs get a raw pointer to the style, so this member owns it and must outlive
        // them.
        m_style.reset(PlatformStyle::create(QStringLiteral("other")));
        QVERIFY(m_style);
    }

    void formAsThePersonSeesIt()
    {
        OpenURIDialog dialog(m_style.get());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Open zeltar URI"));
        auto* edit{dialog.findChild<QValidatedLineEdit*>("uriEdit")};
        QVERIFY(edit);
        QCOMPARE(edit->placeholderText(), QStringLiteral("zeltar:"));
        auto* paste{dialog.findChild<QToolButton*>("pasteButton")};
        QVERIFY(paste);
        QCOMPARE(paste->toolTip(), QStringLiteral("Paste address from clipboard"));
        QVERIFY(!paste->icon().isNull());
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    }

    void refusesWhatTheParserRefuses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("empty") << QString{} << false;
        QTest::newRow("not a URI") << "hello world" << false;
        QTest::newRow("unknown req- parameter") << "zeltar:notanaddress?req-unknown=1" << false;
        // The server checks the address and reports it.
        QTest::newRow("invalid address") << "zeltar:notanaddress?amount=1" << true;
    }

    void refusesWhatTheParserRefuses()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);

        int boxes{0};
        GUIUtil::SetMessageBoxHandlerForTesting([&boxes](QDialog&) { ++boxes; return 0; });
        OpenURIDialog dialog(m_style.get());
        dialog.show();
        auto* edit{dialog.findChild<QValidatedLineEdit*>("uriEdit")};
        edit->setText(text);
        // click runs the dialog's slots before it returns, so the outcome can be read straight
        // away.
        dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
        // Taken away before the checks: a failed QCOMPARE returns from the slot at once and would
        // leave a handler that refers to the dead counter.
        GUIUtil::SetMessageBoxHandlerForTesting({});

        QCOMPARE(boxes, 0);
        QCOMPARE(dialog.uriText(), text);
        if (accepted) {
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QVERIFY(!dialog.isVisible());
        } else {
            QVERIFY(dialog.isVisible());
            QVERIFY(!edit->isInputValid());
        }
    }

    void pasteReplacesTheSelectionOrInsertsAtTheCursor()
    {
        OpenURIDialog dialog(m_style.get());
        auto* edit{dialog.findChild<QValidatedLineEdit*>("uriEdit")};
        auto* paste{dialog.findChild<QToolButton*>("pasteButton")};
        QApplication::clipboard()->setText(QStringLiteral("PASTED"));

        edit->setText(QStringLiteral("zeltar:abc"));
        // "zeltar:" is 7 characters long, so this selects "ab" and the paste leaves only "c"
        // behind it.
        edit->setSelection(7, 2);
        paste->click();
        QCOMPARE(dialog.uriText(), QStringLiteral("zeltar:PASTEDc"));

        edit->deselect();
        // Position 7 is just behind the colon, so the second paste lands in front of the first one
        // and removes nothing.
        edit->setCursorPosition(7);
        paste->click();
        QCOMPARE(dialog.uriText(), QStringLiteral("zeltar:PASTEDPASTEDc"));
    }
};

ZELTAR_GUI_TEST(OpenURIDialogTests)

#include "openuridialog_tests.moc"
