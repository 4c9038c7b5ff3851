// The recipient row over a wallet model whose fake wallet holds an address book: validation and
// its markings, the values it shows and returns, its buttons and signals, the tab chain and the
// unit following the options.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/addressbookpage.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <qt/sendcoinsentry.h>
#include <qt/test/addressbookfixture.h>
#include <qt/walletmodel.h>
#include <qt/zeltaramountfield.h>
#include <qt/zeltarunits.h>
#include <util/chaintype.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

const QString INVALID_ADDRESS_STYLE{"QValidatedLineEdit { border: 3px solid #FF8080}"};
const QString INVALID_AMOUNT_STYLE{"border: 3px solid #FF8080"};

/** Counts the dust rate reads, so a test sees whether the dust check ran. */
class DustCountingNode : public WalletFakeNode
{
public:
    int dust_rate_reads{0};
    CFeeRate dustRelayFeeRate() override
    {
        ++dust_rate_reads;
        return WalletFakeNode::dustRelayFeeRate();
    }
};

/** A wallet model over the address book fixture's wallet, with options; the book holds "Alice" at a key-hash address. */
struct EntryFixture {
    // The chain's parameters are chosen after static initialisation.
    static QString Alice() { return AddressOf(AddressBookFixture::SEND_A); }
    static QString Stranger() { return AddressOf(AddressBookFixture::OTHER); }

    DustCountingNode node;
    WalletFakeNode options_node;
    OptionsModel options{options_node};
    std::unique_ptr<ClientModel> client;
    AddressBookWallet* wallet;
    std::unique_ptr<WalletModel> model;
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
    SendCoinsEntry entry{style.get()};

    explicit EntryFixture(bool with_model = true)
    {
        client = std::make_unique<ClientModel>(node, &options);
        auto handle{std::make_unique<AddressBookWallet>()};
        wallet = handle.get();
        wallet->add(AddressBookFixture::SEND_A, "Alice", wallet::AddressPurpose::Send);
        model = std::make_unique<WalletModel>(std::move(handle), *client, nullptr);
        if (with_model) entry.setModel(model.get());
    }
    ~EntryFixture()
    {
        model.reset();
        client->stopNotifications();
    }

    QValidatedLineEdit* payTo() { return entry.findChild<QValidatedLineEdit*>("payTo"); }
    QLineEdit* label() { return entry.findChild<QLineEdit*>("addAsLabel"); }
    ZeltarAmountField* amount() { return entry.findChild<ZeltarAmountField*>("payAmount"); }
    QAbstractSpinBox* amountBox() { return amount()->findChild<QAbstractSpinBox*>(); }
    QValueComboBox* unit() { return amount()->findChild<QValueComboBox*>(); }
    QCheckBox* subtractFee() { return entry.findChild<QCheckBox*>("checkboxSubtractFeeFromAmount"); }
    QLabel* messageLabel() { return entry.findChild<QLabel*>("messageLabel"); }
    QLabel* messageText() { return entry.findChild<QLabel*>("messageTextLabel"); }
    QToolButton* toolButton(const char* name) { return entry.findChild<QToolButton*>(name); }
    bool addressMarked() { return payTo()->styleSheet() == INVALID_ADDRESS_STYLE; }
    bool amountMarked() { return amountBox()->styleSheet() == INVALID_AMOUNT_STYLE; }
    /** Types the amount as a user would, in the field's unit. */
    void typeAmount(const QString& text)
    {
        amountBox()->findChild<QLineEdit*>()->clear();
        QTest::keyClicks(amountBox()->findChild<QLineEdit*>(), text);
    }
};

QString Zlettins(CAmount amount)
{
    return ZeltarUnits::formatAmount(ZeltarUnit::ZLT, amount);
}

const GuiView entry_view{"sendcoinsentry", [] {
    static const std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("windows")};
    auto* entry{new SendCoinsEntry(style.get())};
    SendCoinsRecipient recipient;
    recipient.address = EntryFixture::Alice();
    recipient.label = "Alice";
    recipient.amount = 1'250'000;
    recipient.message = "Invoice 17";
    entry->setValue(recipient);
    return entry;
}};

} // namespace

class SendCoinsEntryTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        SelectChainParams(ChainType::REGTEST);
        QCoreApplication::setOrganizationName(QStringLiteral("ZeltarTest"));
        QCoreApplication::setApplicationName(QStringLiteral("SendCoinsEntryTests"));
        QSettings().clear();
    }
    void cleanupTestCase() { QSettings().clear(); }

    void validationMarksTheBadFields()
    {
        struct Case {
            const char* name;
            QString address;
            /** Typed into the amount field; empty leaves it empty. */
            QString amount;
            bool valid;
            bool address_marked;
            bool amount_marked;
            bool dust_checked;
        };
        const std::vector<Case> cases{
            {"bad address, zero amount", "nonsense", Zlettins(0), false, true, true, false},
            {"bad address, good amount", "nonsense", Zlettins(10'000), false, true, false, false},
            {"good address, no amount", EntryFixture::Alice(), "", false, false, true, false},
            {"good address, zero amount", EntryFixture::Alice(), Zlettins(0), false, false, true, false},
            // 546 zlettins is the dust threshold of a key-hash output at 3000 zlettins per 1000 virtual bytes.
            {"dust", EntryFixture::Alice(), Zlettins(545), false, false, true, true},
            {"just above dust", EntryFixture::Alice(), Zlettins(546), true, false, false, true},
        };
        for (const Case& c : cases) {
            EntryFixture f;
            // Typed, not set: setting the text runs the field's own check.
            QTest::keyClicks(f.payTo(), c.address);
            QVERIFY2(!f.addressMarked(), c.name);
            if (!c.amount.isEmpty()) f.typeAmount(c.amount);
            QVERIFY2(f.entry.validate(f.node) == c.valid, c.name);
            QVERIFY2(f.addressMarked() == c.address_marked, c.name);
            QVERIFY2(f.amountMarked() == c.amount_marked, c.name);
            QVERIFY2((f.node.dust_rate_reads > 0) == c.dust_checked, c.name);
        }

        // A marked address clears as soon as its text changes.
        EntryFixture f;
        QTest::keyClicks(f.payTo(), "nonsense");
        QVERIFY(!f.entry.validate(f.node));
        QVERIFY(f.addressMarked());
        QTest::keyClick(f.payTo(), Qt::Key_Backspace);
        QVERIFY(!f.addressMarked());

        // Without a model nothing is checked or marked.
        EntryFixture bare{/*with_model=*/false};
        QTest::keyClicks(bare.payTo(), "nonsense");
        QVERIFY(!bare.entry.validate(bare.node));
        QVERIFY(!bare.addressMarked());
        QVERIFY(!bare.amountMarked());
        QCOMPARE(bare.node.dust_rate_reads, 0);
    }

    void labelsComeFromTheAddressBook()
    {
        EntryFixture f;
        QTest::keyClicks(f.payTo(), EntryFixture::Alice());
        QCOMPARE(f.label()->text(), QString{"Alice"});

        // An address outside the book keeps what was typed.
        f.entry.clear();
        QTest::keyClicks(f.label(), "typed");
        QTest::keyClicks(f.payTo(), EntryFixture::Stranger());
        QCOMPARE(f.label()->text(), QString{"typed"});

        SendCoinsRecipient recipient;
        recipient.address = EntryFixture::Alice();
        f.entry.setValue(recipient);
        QCOMPARE(f.label()->text(), QString{"Alice"});
        recipient.label = "Bob";
        f.entry.setValue(recipient);
        QCOMPARE(f.label()->text(), QString{"Bob"});
        recipient.address = EntryFixture::Stranger();
        recipient.label.clear();
        f.entry.setValue(recipient);
        QVERIFY(f.label()->text().isEmpty());

        // Without a model there is no book to look in.
        EntryFixture bare{/*with_model=*/false};
        QVERIFY(!bare.entry.updateLabel(EntryFixture::Alice()));
        QVERIFY(bare.label()->text().isEmpty());
    }

    void valuesRoundTripThroughTheRecord()
    {
        EntryFixture f;
        SendCoinsRecipient recipient;
        recipient.address = EntryFixture::Stranger();
        recipient.label = "rent";
        recipient.amount = 123'456;
        recipient.message = "March <b>rent</b>";
        recipient.paymentRequest = std::string{"\x01\x00request", 9};
        recipient.merchant = "Landlord Ltd";
        recipient.subtractFeeFromAmount = true;
        recipient.version = 7;
        f.entry.setValue(recipient);
        QVERIFY(!f.messageLabel()->isHidden());
        QVERIFY(!f.messageText()->isHidden());
        QCOMPARE(f.messageLabel()->text(), QString{"Message:"});
        QCOMPARE(f.messageText()->text(), recipient.message);
        QCOMPARE(f.messageText()->textFormat(), Qt::PlainText);
        // The record's flag is not shown; the check box decides.
        QVERIFY(!f.subtractFee()->isChecked());

        SendCoinsRecipient value{f.entry.getValue()};
        QCOMPARE(value.address, recipient.address);
        QCOMPARE(value.label, recipient.label);
        QCOMPARE(value.amount, recipient.amount);
        QCOMPARE(value.message, recipient.message);
        QCOMPARE(value.paymentRequest, recipient.paymentRequest);
        QCOMPARE(value.merchant, recipient.merchant);
        QCOMPARE(value.version, 7);
        QVERIFY(!value.subtractFeeFromAmount);

        f.subtractFee()->setChecked(true);
        f.label()->setText("edited");
        value = f.entry.getValue();
        QVERIFY(value.subtractFeeFromAmount);
        QCOMPARE(value.label, QString{"edited"});

        // Clearing empties the widgets but leaves the record's request fields alone.
        f.entry.clear();
        QVERIFY(f.messageLabel()->isHidden());
        QVERIFY(f.messageText()->isHidden());
        value = f.entry.getValue();
        QVERIFY(value.address.isEmpty());
        QVERIFY(value.label.isEmpty());
        QCOMPARE(value.amount, CAmount{0});
        QVERIFY(value.message.isEmpty());
        QCOMPARE(value.paymentRequest, recipient.paymentRequest);
        QCOMPARE(value.merchant, recipient.merchant);
        QCOMPARE(value.version, 7);
    }

    void isClearLooksOnlyAtTheAddress()
    {
        EntryFixture f;
        QVERIFY(f.entry.isClear());
        f.label()->setText("only a label");
        QVERIFY(f.entry.isClear());
        f.entry.setAmount(5000);
        QCOMPARE(f.amount()->value(), CAmount{5000});
        QVERIFY(f.entry.isClear());
        f.entry.setAddress(EntryFixture::Stranger());
        QVERIFY(!f.entry.isClear());
    }

    void clearTakesTheSubtractFeeDefault()
    {
        for (const bool default_on : {false, true}) {
            EntryFixture f;
            f.options.writeOption(OptionsModel::SubFeeFromAmount, default_on);
            f.subtractFee()->setChecked(!default_on);
            QSignalSpy toggled{&f.entry, &SendCoinsEntry::subtractFeeFromAmountChanged};
            f.entry.clear();
            QCOMPARE(f.subtractFee()->isChecked(), default_on);
            QCOMPARE(toggled.count(), 1);
            f.entry.checkSubtractFeeFromAmount();
            QVERIFY(f.subtractFee()->isChecked());
        }
        // Without a model the box keeps its state.
        EntryFixture bare{/*with_model=*/false};
        bare.options.writeOption(OptionsModel::SubFeeFromAmount, false);
        bare.subtractFee()->setChecked(true);
        bare.entry.clear();
        QVERIFY(bare.subtractFee()->isChecked());
    }

    void buttonsEmitForTheRow()
    {
        EntryFixture f;
        SendCoinsRecipient recipient;
        recipient.address = EntryFixture::Stranger();
        recipient.amount = 4000;
        f.entry.setValue(recipient);
        QSignalSpy balance{&f.entry, &SendCoinsEntry::useAvailableBalance};
        QSignalSpy removed{&f.entry, &SendCoinsEntry::removeEntry};
        QSignalSpy amount_changed{&f.entry, &SendCoinsEntry::payAmountChanged};

        f.entry.findChild<QPushButton*>("useAvailableBalanceButton")->click();
        QCOMPARE(balance.count(), 1);
        QCOMPARE(balance.at(0).at(0).value<SendCoinsEntry*>(), &f.entry);
        QCOMPARE(f.entry.getValue().amount, CAmount{4000});
        QCOMPARE(f.entry.getValue().address, EntryFixture::Stranger());
        QVERIFY(!f.subtractFee()->isChecked());
        QCOMPARE(removed.count(), 0);

        f.toolButton("deleteButton")->click();
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.at(0).at(0).value<SendCoinsEntry*>(), &f.entry);

        QCOMPARE(amount_changed.count(), 0);
        f.typeAmount("1");
        QVERIFY(amount_changed.count() > 0);

        QGuiApplication::clipboard()->setText(EntryFixture::Alice());
        f.toolButton("pasteButton")->click();
        QCOMPARE(f.payTo()->text(), EntryFixture::Alice());
        QCOMPARE(f.label()->text(), QString{"Alice"});

        QCOMPARE(f.toolButton("addressBookButton")->shortcut(), QKeySequence{"Alt+A"});
        QCOMPARE(f.toolButton("pasteButton")->shortcut(), QKeySequence{"Alt+P"});
        for (const char* name : {"addressBookButton", "pasteButton", "deleteButton"}) QVERIFY2(!f.toolButton(name)->icon().isNull(), name);

        // A palette change draws the icons again for the new colours.
        const qint64 before{f.toolButton("pasteButton")->icon().cacheKey()};
        QPalette palette{f.entry.palette()};
        palette.setColor(QPalette::Highlight, Qt::darkGreen);
        f.entry.setPalette(palette);
        QVERIFY(f.toolButton("pasteButton")->icon().cacheKey() != before);
    }

    void addressBookPicksTheAddress()
    {
        for (const bool accept : {true, false}) {
            EntryFixture f;
            f.entry.show();
            f.entry.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&f.entry));
            f.payTo()->setFocus();
            QTest::keyClicks(f.payTo(), "before");
            QString title;
            DialogRecorder dialogs{[&](QDialog& dialog) {
                auto& page{static_cast<AddressBookPage&>(dialog)};
                title = page.windowTitle();
                if (!accept) return int(QDialog::Rejected);
                QTableView* table{page.findChild<QTableView*>("tableView")};
                for (int row{0}; row < table->model()->rowCount(); ++row) {
                    if (table->model()->index(row, AddressTableModel::Address).data().toString() == EntryFixture::Alice()) {
                        table->selectRow(row);
                    }
                }
                page.done(QDialog::Accepted);
                return page.result();
            }};
            f.toolButton("addressBookButton")->click();
            QCOMPARE(dialogs.count(), size_t{1});
            QCOMPARE(dialogs.records()[0].class_name, QString{"AddressBookPage"});
            QCOMPARE(title, QString{"Choose the address to send coins to"});
            if (accept) {
                QCOMPARE(f.payTo()->text(), EntryFixture::Alice());
                QCOMPARE(f.label()->text(), QString{"Alice"});
                QVERIFY(f.amount()->hasFocus());
            } else {
                QCOMPARE(f.payTo()->text(), QString{"before"});
                QVERIFY(f.payTo()->hasFocus());
            }
        }

        // Without a model the button opens nothing.
        EntryFixture bare{/*with_model=*/false};
        DialogRecorder dialogs;
        bare.toolButton("addressBookButton")->click();
        QCOMPARE(dialogs.count(), size_t{0});
    }

    void tabChainRunsThroughTheRow()
    {
        EntryFixture f;
        QLineEdit before{&f.entry};
        before.setObjectName("before");
        QWidget* last{f.entry.setupTabChain(&before)};
        QCOMPARE(last, static_cast<QWidget*>(f.toolButton("deleteButton")));
        const std::vector<QWidget*> expected{f.payTo(),       f.label(), f.amountBox(), f.unit(), f.subtractFee(), f.toolButton("addressBookButton"),
                                             f.toolButton("pasteButton"), f.toolButton("deleteButton")};
        // Follow the chain from the preceding widget, skipping the spin box's own line edit.
        std::vector<QWidget*> seen;
        QWidget* w{&before};
        for (int step{0}; step < 40 && seen.size() < expected.size(); ++step) {
            w = w->nextInFocusChain();
            if (std::find(expected.begin(), expected.end(), w) != expected.end() && std::find(seen.begin(), seen.end(), w) == seen.end()) {
                seen.push_back(w);
            } else if (w->parentWidget() != f.amountBox() && w != &before) {
                // Anything else interleaved means a link of the chain is missing.
                break;
            }
        }
        QCOMPARE(seen, expected);
    }

    void unitFollowsTheOptionsOnlyWithAModel()
    {
        EntryFixture f{/*with_model=*/false};
        f.options.writeOption(OptionsModel::DisplayUnit, QVariant::fromValue(ZeltarUnit::mZLT));
        QCOMPARE(f.unit()->value().value<ZeltarUnit>(), ZeltarUnit::ZLT);
        f.entry.setModel(f.model.get());
        QCOMPARE(f.unit()->value().value<ZeltarUnit>(), ZeltarUnit::mZLT);
        f.options.writeOption(OptionsModel::DisplayUnit, QVariant::fromValue(ZeltarUnit::uZLT));
        QCOMPARE(f.unit()->value().value<ZeltarUnit>(), ZeltarUnit::uZLT);
        // Clearing resets the field and then selects the display unit again.
        f.entry.clear();
        QCOMPARE(f.unit()->value().value<ZeltarUnit>(), ZeltarUnit::uZLT);
    }
};

ZELTAR_GUI_TEST(SendCoinsEntryTests)

#include "sendcoinsentry_tests.moc"
