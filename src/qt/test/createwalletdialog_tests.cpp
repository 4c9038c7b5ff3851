// The create-wallet dialog's option rules as a table of clicks and the states they leave, the
// Create button's rule, and the set-up for one external signer.
#include <qt/test/guitest.h>

#include <interfaces/node.h>
#include <qt/createwalletdialog.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace {

// Drives CreateWalletDialog through its child widgets, which the helpers find by object name, and
// checks the states that clicks and typing leave behind. States() packs the four option boxes into
// one fixed-width text, so optionRules() can compare a whole row at once and then pick single
// letters out of it. Where external signers matter they are handed over with offerSigners() before
// the first click, because that call itself changes the boxes.
class NamedSigner : public interfaces::ExternalSigner
{
public:
    explicit NamedSigner(std::string name) : m_name{std::move(name)} {}
    std::string getName() override { return m_name; }

private:
    std::string m_name;
};

// The name has to match the widget's object name: findChild() gives null otherwise, and the
// callers use the result at once.
QCheckBox* Box(CreateWalletDialog& dialog, const char* name)
{
    return dialog.findChild<QCheckBox*>(name);
}

QPushButton* CreateButton(CreateWalletDialog& dialog)
{
    return dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
}

/** Enabled and checked state of encrypt, no-keys, blank and signer, as "EC" letters per box ("e-" enabled unchecked, "-c" disabled checked). */
QString States(CreateWalletDialog& dialog)
{
    QStringList states;
    // This order fixes where each box stands in the text: the pairs start at 0, 3, 6 and 9, and
    // optionRules() relies on that.
    for (const char* name : {"encrypt_wallet_checkbox", "disable_privkeys_checkbox", "blank_wallet_checkbox", "external_signer_checkbox"}) {
        QCheckBox* box{Box(dialog, name)};
        states.append(QString(box->isEnabled() ? "e" : "-") + (box->isChecked() ? "c" : "-"));
    }
    return states.join(' ');
}

} // namespace

class CreateWalletDialogTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void optionRules()
    {
        struct Case {
            bool signer;
            // Boxes clicked in order (e encrypt, k no-keys, b blank, s signer).
            QString clicks;
            // encrypt no-keys blank signer
            QString states;
        };
        // With a signer the rows start from "-- -c -- ec". In "sb" the first click gives up the
        // signer and frees the other boxes, "e- e- e- e-"; the second checks blank, which locks
        // no-keys: "e- -- ec e-".
        const std::vector<Case> cases{
            {false, "", "e- e- e- --"},
            {false, "e", "ec -- e- --"},
            {false, "ee", "e- e- e- --"},
            {false, "k", "-- ec -- --"},
            {false, "kk", "e- e- e- --"},
            {false, "b", "e- -- ec --"},
            {false, "bb", "e- e- e- --"},
            {false, "eb", "ec -- ec --"},
            // Unchecking blank frees no-keys even while encryption is on; checking it then ends encryption.
            {false, "ebb", "ec e- e- --"},
            {false, "ebbk", "-- ec -- --"},
            {true, "", "-- -c -- ec"},
            {true, "s", "e- e- e- e-"},
            {true, "se", "ec -- e- --"},
            {true, "see", "e- e- e- e-"},
            {true, "sk", "-- ec -- e-"},
            {true, "sb", "e- -- ec e-"},
            {true, "ss", "-- -c -- ec"},
        };
        for (const Case& c : cases) {
            // A new dialog for each row, so no click carries over into the next one.
            CreateWalletDialog dialog{nullptr};
            dialog.show();
            std::vector<std::unique_ptr<interfaces::ExternalSigner>> signers;
            if (c.signer) signers.push_back(std::make_unique<NamedSigner>("Trezor T"));
            dialog.offerSigners(signers);
            for (const QChar click : c.clicks) {
                const char* name{click == 'e' ? "encrypt_wallet_checkbox" : click == 'k' ? "disable_privkeys_checkbox" : click == 'b' ? "blank_wallet_checkbox" : "external_signer_checkbox"};
                // click() does nothing on a disabled box. In "ebbk" the k counts only because the
                // second b has enabled no-keys again.
                Box(dialog, name)->click();
            }
            QVERIFY2(States(dialog) == c.states, qPrintable(c.clicks + ": " + States(dialog)));
            // The checked letters stand at 1, 4, 7 and 10. In "-- -c -- ec" those at 4 and 10 are
            // set, so only no-keys and signer may be reported as wanted.
            QCOMPARE(dialog.wantsEncryption(), c.states[1] == 'c');
            QCOMPARE(dialog.wantsNoPrivateKeys(), c.states[4] == 'c');
            QCOMPARE(dialog.wantsBlank(), c.states[7] == 'c');
            QCOMPARE(dialog.wantsExternalSigner(), c.states[10] == 'c');
        }
    }

    void createNeedsAName()
    {
        CreateWalletDialog dialog{nullptr};
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QString("Create Wallet"));
        QPushButton* create{CreateButton(dialog)};
        QCOMPARE(create->text(), QString("Create"));
        QVERIFY(!create->isEnabled());
        auto* name{dialog.findChild<QLineEdit*>("wallet_name_line_edit")};
        QTest::keyClicks(name, "ab");
        QVERIFY(create->isEnabled());
        QCOMPARE(dialog.chosenName(), QString("ab"));
        // One letter is left after this key, which is still a name; the next one empties the
        // field.
        QTest::keyClick(name, Qt::Key_Backspace);
        QVERIFY(create->isEnabled());
        QTest::keyClick(name, Qt::Key_Backspace);
        QVERIFY(!create->isEnabled());
    }

    void oneSignerSetsTheDialogUp()
    {
        CreateWalletDialog dialog{nullptr};
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> signers;
        // The two escaped bytes are one UTF-8 letter, so the comparison below fails if the name is
        // decoded as anything but UTF-8.
        signers.push_back(std::make_unique<NamedSigner>("Tr\xc3\xa9zor"));
        dialog.offerSigners(signers);
        QCOMPARE(dialog.chosenName(), QString::fromUtf8("Tr\xc3\xa9zor"));
        // Nothing was typed here: the signer's name alone fills the field and enables the button.
        QVERIFY(CreateButton(dialog)->isEnabled());
        QVERIFY(dialog.wantsExternalSigner());
        QVERIFY(dialog.wantsNoPrivateKeys());
        QVERIFY(!Box(dialog, "disable_privkeys_checkbox")->isEnabled());
    }
};

ZELTAR_GUI_TEST(CreateWalletDialogTests)

#include "createwalletdialog_tests.moc"
