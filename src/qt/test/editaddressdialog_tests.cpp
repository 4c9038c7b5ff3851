// The edit-address dialog: its modes, the refusal messages for each outcome, the wallet's refused
// writes, the cell order of an edit, and the ways out (OK without a model, Escape, Cancel).
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/addresstablemodel.h>
#include <qt/editaddressdialog.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/test/addressbookfixture.h>

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <vector>

namespace {

using Fixture = AddressBookFixture;

// The name has to match the one the dialog gives its field. findChild returns null when no child
// has both this name and this type, and the tests use the result at once.
QLineEdit* LabelEdit(EditAddressDialog& dialog)
{
    return dialog.findChild<QLineEdit*>("labelEdit");
}

// Asks for the validating type, so a plain line edit under the same name would not be found.
QValidatedLineEdit* AddressEdit(EditAddressDialog& dialog)
{
    return dialog.findChild<QValidatedLineEdit*>("addressEdit");
}

// Sends a mouse click to the button itself, so the dialog's own handling of OK has run when this
// returns. The tests create their DialogRecorder before calling it, so that a message box raised
// by the click is recorded.
void ClickOk(EditAddressDialog& dialog)
{
    QTest::mouseClick(dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

/** A dialog on the fixture's table, shown, with its fields filled from the row of dest when given. */
std::unique_ptr<EditAddressDialog> OpenDialog(Fixture& f, EditAddressDialog::Mode mode, const CTxDestination* dest = nullptr)
{
    auto dialog{std::make_unique<EditAddressDialog>(mode)};
    dialog->setModel(&f.table());
    // The row number belongs to the table set just above. Without dest no row is chosen, and
    // outcomeMessages relies on that state.
    if (dest) dialog->showRow(f.rowOf(*dest));
    dialog->show();
    return dialog;
}

// One text serves a refused new entry, a refused edit and a refused label of a receiving address.
const QString WRITE_FAILED{"The address book could not be written to the wallet."};

const GuiView edit_address_view{"editaddressdialog", [] {
    // The address field's example text follows the chain.
    SelectChainParams(ChainType::REGTEST);
    return new EditAddressDialog(EditAddressDialog::NewSendingAddress);
}};

} // namespace

// The slots share no fixture or dialog, so a write or a refused write in one cannot show in
// another. Only the chain parameters are common to them.
class EditAddressDialogTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this once before the other slots. The chain must be chosen before an address is
    // turned into text, as its encoding depends on the chain.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    // The dialogs are neither shown nor given a model, so the title and the enabled state must
    // come from the constructor alone. address() stays empty until an OK succeeds.
    void modesSetTitleAndAddressField()
    {
        struct Case {
            EditAddressDialog::Mode mode;
            QString title;
            bool address_enabled;
        };
        for (const Case& c : {Case{EditAddressDialog::NewSendingAddress, "New sending address", true},
                              Case{EditAddressDialog::EditReceivingAddress, "Edit receiving address", false},
                              Case{EditAddressDialog::EditSendingAddress, "Edit sending address", true}}) {
            EditAddressDialog dialog{c.mode};
            QCOMPARE(dialog.windowTitle(), c.title);
            QCOMPARE(AddressEdit(dialog)->isEnabled(), c.address_enabled);
            QVERIFY(dialog.address().isEmpty());
        }
    }

    // Both fields change in one OK: the row of SEND_B gets the label "Bob" and then the address
    // OTHER. One entry must come out of it, holding both new values.
    void editSendingAddressWritesLabelThenAddress()
    {
        Fixture f;
        auto dialog{OpenDialog(f, EditAddressDialog::EditSendingAddress, &Fixture::SEND_B)};
        // The edit role: an unlabelled row gives an empty field.
        QCOMPARE(LabelEdit(*dialog)->text(), QString());
        QCOMPARE(AddressEdit(*dialog)->text(), AddressOf(Fixture::SEND_B));
        LabelEdit(*dialog)->setText("Bob");
        AddressEdit(*dialog)->setText(AddressOf(Fixture::OTHER));
        // Created before the click, so that an unexpected message box would be counted.
        DialogRecorder boxes;
        ClickOk(*dialog);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->address(), AddressOf(Fixture::OTHER));
        // The label was stored first, so the moved entry carries the new one.
        QCOMPARE(f.table().labelOf(AddressOf(Fixture::OTHER)), QString("Bob"));
        // A row of -1 means the address is not in the table: the entry was moved, not copied.
        QCOMPARE(f.rowOf(Fixture::SEND_B), -1);
        QCOMPARE(boxes.count(), size_t{0});
    }

    // Each case expects the same four things: the dialog stays visible, address() stays empty,
    // exactly one box appears with the dialog's title, and the table keeps its rows.
    void refusalsKeepTheDialogOpen()
    {
        const QString receiving{AddressOf(Fixture::RECEIVE)};
        const QString sending{AddressOf(Fixture::SEND_A)};
        // Built at run time from the encoded address. "Mine" is the label the fixture gives its
        // receiving entry, as "Alice" is that of SEND_A.
        const QString receiving_duplicate{"Address \"" + receiving +
                                          "\" already exists as a receiving address with label \"Mine\" and so cannot be added as a sending address."};
        constexpr auto NEW{EditAddressDialog::NewSendingAddress};
        constexpr auto EDIT{EditAddressDialog::EditSendingAddress};
        struct Case {
            const char* name;
            EditAddressDialog::Mode mode;
            QString address;
            bool fail_writes;
            int icon;
            QString text;
        };
        // Input the user can correct gives a Warning, a wallet that refuses the write gives a
        // Critical box. In the last case the address stays that of SEND_A, so only the label
        // changes, from "Alice" to "Carol", and it is the label write that is refused.
        const std::vector<Case> cases{
            {"new: not an address", NEW, "zzz", false, QMessageBox::Warning, "The entered address \"zzz\" is not a valid Zeltar address."},
            {"new: held as receiving", NEW, receiving, false, QMessageBox::Warning, receiving_duplicate},
            {"new: held as sending", NEW, sending, false, QMessageBox::Warning,
             "The entered address \"" + sending + "\" is already in the address book with label \"Alice\"."},
            {"new: write refused", NEW, AddressOf(Fixture::OTHER), true, QMessageBox::Critical, WRITE_FAILED},
            {"edit: cleared address", EDIT, "", false, QMessageBox::Warning, "The entered address \"\" is not a valid Zeltar address."},
            {"edit: held as receiving", EDIT, receiving, false, QMessageBox::Warning, receiving_duplicate},
            {"edit: write refused", EDIT, sending, true, QMessageBox::Critical, WRITE_FAILED},
        };
        for (const Case& c : cases) {
            // A fresh fixture for each case, so that fail_writes and any change to the book end
            // with the case.
            Fixture f;
            f.wallet->fail_writes = c.fail_writes;
            // Only the edit cases start from a row; a new address starts with empty fields.
            auto dialog{OpenDialog(f, c.mode, c.mode == EDIT ? &Fixture::SEND_A : nullptr)};
            LabelEdit(*dialog)->setText("Carol");
            AddressEdit(*dialog)->setText(c.address);
            DialogRecorder boxes;
            ClickOk(*dialog);
            // A failed check leaves the whole slot, so the case name is the only sign of how far
            // the loop came.
            QVERIFY2(dialog->isVisible(), c.name);
            QVERIFY2(dialog->address().isEmpty(), c.name);
            QVERIFY2(boxes.count() == 1, c.name);
            QVERIFY2(boxes.records().at(0).icon == c.icon, c.name);
            QCOMPARE(boxes.records().at(0).title, dialog->windowTitle());
            QCOMPARE(boxes.records().at(0).text, c.text);
            // The user's input stays for another try; the book is as it was.
            QCOMPARE(AddressEdit(*dialog)->text(), c.address);
            // The fixture starts with four rows. A fifth would mean that a refused address was
            // added all the same, and a missing SEND_A that a refused edit moved the entry.
            QVERIFY2(f.table().rowCount() == 4, c.name);
            QVERIFY2(f.rowOf(Fixture::SEND_A) >= 0, c.name);
        }
    }

    void newSendingAddressIsAdded()
    {
        Fixture f;
        DialogRecorder boxes;
        auto dialog{OpenDialog(f, EditAddressDialog::NewSendingAddress)};
        LabelEdit(*dialog)->setText("Carol");
        AddressEdit(*dialog)->setText(AddressOf(Fixture::OTHER));
        ClickOk(*dialog);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(dialog->address(), AddressOf(Fixture::OTHER));
        QCOMPARE(f.table().labelOf(AddressOf(Fixture::OTHER)), QString("Carol"));
        QCOMPARE(boxes.count(), size_t{0});
    }

    void editReceivingAddressChangesTheLabelOnly()
    {
        Fixture f;
        auto dialog{OpenDialog(f, EditAddressDialog::EditReceivingAddress, &Fixture::RECEIVE)};
        QVERIFY(!AddressEdit(*dialog)->isEnabled());
        QCOMPARE(LabelEdit(*dialog)->text(), QString("Mine"));
        LabelEdit(*dialog)->setText("Savings");
        DialogRecorder boxes;
        ClickOk(*dialog);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->address(), AddressOf(Fixture::RECEIVE));
        QCOMPARE(f.table().labelOf(AddressOf(Fixture::RECEIVE)), QString("Savings"));
        // Storing a label must not disturb the purpose, or the address would no longer count as a
        // receiving one.
        QCOMPARE(f.table().purposeOf(AddressOf(Fixture::RECEIVE)), std::optional{wallet::AddressPurpose::Receive});

        // A refused label write keeps the dialog open; the duplicate wording is the general one here.
        auto again{OpenDialog(f, EditAddressDialog::EditReceivingAddress, &Fixture::RECEIVE)};
        LabelEdit(*again)->setText("Spare");
        // Set after the dialog has opened, so that only the write made by OK is refused.
        f.wallet->fail_writes = true;
        ClickOk(*again);
        QVERIFY(again->isVisible());
        // The recorder has been in place since before the first OK, so a count of one also shows
        // that the successful save raised no box.
        QCOMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records().at(0).text, WRITE_FAILED);
        QCOMPARE(f.table().labelOf(AddressOf(Fixture::RECEIVE)), QString("Savings"));
    }

    // Each case first brings the model to an outcome, then presses OK in an edit dialog that has
    // no row. Nothing is written by that click, so the message shown is the one for the outcome
    // left behind.
    void outcomeMessages()
    {
        // An edit dialog without a current row leaves the model's last outcome as it was.
        struct Case {
            const char* name;
            std::function<void(Fixture&)> prime;
            int icon;
            QString text;
        };
        const std::vector<Case> cases{
            {"ok", [](Fixture&) {}, 0, ""},
            {"no changes",
             [](Fixture& f) { f.table().setData(f.table().index(f.rowOf(Fixture::SEND_A), 0), "Alice", Qt::EditRole); }, 0, ""},
            {"unlock failed",
             [](Fixture& f) {
                 // Locking is all that sets this case apart from the next one. The same addAddress
                 // call stops at the unlock here, and at the key generation when the wallet is not
                 // locked.
                 f.wallet->encrypted = f.wallet->locked = true;
                 f.table().addAddress("R", "", "", OutputType::BECH32);
             },
             QMessageBox::Critical, "Could not unlock wallet."},
            {"key generation failed", [](Fixture& f) { f.table().addAddress("R", "", "", OutputType::BECH32); }, QMessageBox::Critical,
             "New key generation failed."},
        };
        for (const Case& c : cases) {
            Fixture f;
            // Runs before the recorder exists, so the count below covers only what the dialog
            // shows.
            c.prime(f);
            DialogRecorder boxes;
            auto dialog{OpenDialog(f, EditAddressDialog::EditSendingAddress)};
            ClickOk(*dialog);
            QVERIFY2(dialog->isVisible(), c.name);
            // An empty text stands for an outcome without a box; the icon of such a case is not
            // compared.
            QVERIFY2(boxes.count() == (c.text.isEmpty() ? 0u : 1u), c.name);
            if (!c.text.isEmpty()) {
                QVERIFY2(boxes.records().at(0).icon == c.icon, c.name);
                QCOMPARE(boxes.records().at(0).text, c.text);
            }
        }

        // The duplicate wording for a sending contact, whatever the mode.
        Fixture f;
        // SEND_B has no label, so the message must end in an empty pair of quotes. The mode is an
        // edit, while the same wording is checked for a new address in refusalsKeepTheDialogOpen.
        auto dialog{OpenDialog(f, EditAddressDialog::EditSendingAddress, &Fixture::SEND_A)};
        AddressEdit(*dialog)->setText(AddressOf(Fixture::SEND_B));
        DialogRecorder boxes;
        ClickOk(*dialog);
        QCOMPARE(boxes.records().at(0).text, "The entered address \"" + AddressOf(Fixture::SEND_B) + "\" is already in the address book with label \"\".");
    }

    void waysOut()
    {
        DialogRecorder boxes;
        {
            // No model is set. OK must then neither close the dialog nor complain about "zzz",
            // although that is no valid address; the box count at the end of the slot covers this
            // too.
            EditAddressDialog dialog{EditAddressDialog::NewSendingAddress};
            dialog.show();
            AddressEdit(dialog)->setText("zzz");
            ClickOk(dialog);
            QVERIFY(dialog.isVisible());
            QTest::mouseClick(dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel), Qt::LeftButton);
            QVERIFY(!dialog.isVisible());
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
        }
        Fixture f;
        // Escape is sent to the field, not to the dialog, so each of the two field types must let
        // the key through to its parent.
        for (const char* field : {"labelEdit", "addressEdit"}) {
            auto dialog{OpenDialog(f, EditAddressDialog::EditSendingAddress, &Fixture::SEND_A)};
            auto* edit{dialog->findChild<QLineEdit*>(field)};
            edit->setFocus();
            edit->setText("typed");
            QTest::keyClick(edit, Qt::Key_Escape);
            QVERIFY2(!dialog->isVisible(), field);
            QVERIFY2(dialog->result() == QDialog::Rejected, field);
        }
        // Both rounds used this fixture, so one check shows that neither Escape stored "typed" as
        // the label.
        QCOMPARE(f.table().labelOf(AddressOf(Fixture::SEND_A)), QString("Alice"));
        QCOMPARE(boxes.count(), size_t{0});
    }
};

ZELTAR_GUI_TEST(EditAddressDialogTests)

#include "editaddressdialog_tests.moc"
