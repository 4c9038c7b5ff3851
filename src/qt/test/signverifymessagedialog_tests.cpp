// The sign and verify dialog: signing on real descriptor wallets (plain, encrypted behind the
// passphrase prompt, watch-only), each verification outcome with its text, colour and marked
// field, the two address books, and the form's field rules without a wallet.
#include <qt/test/guitest.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/signmessage.h>
#include <interfaces/wallet.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/signverifymessagedialog.h>
#include <qt/test/addressbookfixture.h>
#include <qt/test/descriptorwallethelper.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <script/descriptor.h>
#include <test/util/mock_time.h>
#include <test/util/wallet_fixture.h>
#include <util/strencodings.h>
#include <wallet/context.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The tests compare these constants with a label's whole style sheet or text, so a difference of
// one blank in the dialog's own string fails them.
const QString RED{"QLabel { color: red; }"};
const QString GREEN{"QLabel { color: green; }"};
const QString INVALID_ADDRESS{"The entered address is invalid. Please check the address and try again."};
const QString LEGACY_ONLY{"The entered address does not refer to a legacy (P2PKH) key. Message signing for SegWit and other non-P2PKH address types is "
                          "not supported in this version of Zeltar Core. Please check the address and try again."};
// Used for encrypting the wallet and for answering the prompt, so both sides always agree. It is
// kept as a plain C string because one use builds a SecureString from it and the other a QString.
const char* const PASSPHRASE{"correct horse"};

/** The form's widgets by object name. */
struct Form {
    SignVerifyMessageDialog& dialog;

    // The search goes through the whole widget tree and matches both type and name. A miss ends
    // the test program with the name in the message. QVERIFY can't be used here, because on
    // failure it returns without a value.
    template <typename Widget>
    Widget* get(const char* name) const
    {
        Widget* widget{dialog.findChild<Widget*>(name)};
        if (!widget) qFatal("no widget %s", name);
        return widget;
    }
    QValidatedLineEdit* addressSM() const { return get<QValidatedLineEdit>("addressIn_SM"); }
    QPlainTextEdit* messageSM() const { return get<QPlainTextEdit>("messageIn_SM"); }
    // A plain line edit, since the sign tab only puts its result here and tests no validity mark
    // on it. The verify tab's signature is input and can be marked, hence the other type below.
    QLineEdit* signature() const { return get<QLineEdit>("signatureOut_SM"); }
    QLabel* statusSM() const { return get<QLabel>("statusLabel_SM"); }
    QValidatedLineEdit* addressVM() const { return get<QValidatedLineEdit>("addressIn_VM"); }
    QPlainTextEdit* messageVM() const { return get<QPlainTextEdit>("messageIn_VM"); }
    QValidatedLineEdit* signatureVM() const { return get<QValidatedLineEdit>("signatureIn_VM"); }
    QLabel* statusVM() const { return get<QLabel>("statusLabel_VM"); }
    QTabWidget* tabs() const { return get<QTabWidget>("tabWidget"); }
    // Clicks the real button, so the test goes through the dialog's own wiring. Callers read the
    // outcome on the next line, with no event loop run in between.
    void click(const char* button) const { QTest::mouseClick(get<QPushButton>(button), Qt::LeftButton); }

    // Leaves the signature field and the status as the attempt before left them, so a test can see
    // what the dialog itself does with old results.
    void sign(const QString& address, const QString& message) const
    {
        addressSM()->setText(address);
        // Only the dialog's own marks count below, not the entry's check of the text.
        addressSM()->setValid(true);
        messageSM()->setPlainText(message);
        click("signMessageButton_SM");
    }
    void verify(const QString& address, const QString& signature, const QString& message) const
    {
        // Both texts go in before both marks are taken off. The other way round, a check of the
        // new text could leave a mark that looks like the dialog's verdict.
        addressVM()->setText(address);
        signatureVM()->setText(signature);
        addressVM()->setValid(true);
        signatureVM()->setValid(true);
        messageVM()->setPlainText(message);
        click("verifyMessageButton_VM");
    }
};

// Takes a non-empty style sheet on the field as the sign of an invalid mark, so it also tells a
// mark set by setValid(false) from one taken away again.
bool Marked(const QValidatedLineEdit* field)
{
    return !field->styleSheet().isEmpty();
}

// The wallet needs an active descriptor of this type first. The new address also goes into the
// wallet's address book under the label, which is how the address book test finds it among the
// receiving addresses. It ends the program on failure because the fixture's constructor calls it,
// outside a test function.
QString NewAddress(wallet::CWallet& wallet, OutputType type, const std::string& label)
{
    auto dest{wallet.GetNewDestination(type, label)};
    if (!dest) qFatal("no address");
    return QString::fromStdString(EncodeDestination(*dest));
}

/**
 * Three real descriptor wallets from one fixed seed: "plain" with legacy and witness receiving
 * addresses, "locked" (the same keys, encrypted and locked) and "watch" (its legacy keys public only).
 */
struct SigningWallets {
    // Members are built in the order written and destroyed in reverse. Key operations need the
    // signing context, so it comes before the wallets and goes after them. The clock likewise has
    // to be mocked before the constructor body encrypts a wallet.
    SigningContextGuard signing;
    // Mocked, so that the passphrase derivation takes its floor count.
    MockTimeScope clock{std::chrono::seconds{1'700'000'000}};
    // Stands before the wallets because their initialisers call it.
    wallet::WalletFixture fx;
    // Handed by reference to the wallet interface in SigningDialog, so a test must declare its
    // SigningWallets before the dialog.
    wallet::WalletContext context;
    std::shared_ptr<wallet::CWallet> plain{fx.MakeWallet("plain")};
    std::shared_ptr<wallet::CWallet> locked{fx.MakeWallet("locked")};
    std::shared_ptr<wallet::CWallet> watch{fx.MakeWallet("watch")};
    QString legacy;
    QString witness;
    QString locked_legacy;
    QString watch_legacy;

    SigningWallets()
    {
        // Bytes 0x60 to 0x7f, one step apart: a fixed seed gives the same keys on each run, so a
        // failure can be repeated.
        std::vector<std::byte> seed(32);
        for (size_t i{0}; i < seed.size(); ++i) seed[i] = std::byte(0x60 + i);
        CExtKey master;
        master.SetSeed(seed);
        // The text form carries the prefix of the selected chain, so the chain parameters must be
        // chosen before this fixture is built. initTestCase does that.
        const std::string xprv{EncodeExtKey(master)};
        for (wallet::CWallet* wallet : {plain.get(), locked.get()}) {
            wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
            // Steps with an h are hardened and need the private key, which is why the descriptor
            // holds the extended private key itself. The star is the index that moves on with each
            // new address.
            AddActiveDescriptor(*wallet, "pkh(" + xprv + "/44h/1h/0h/0/*)", OutputType::LEGACY, /*internal=*/false);
            AddActiveDescriptor(*wallet, "wpkh(" + xprv + "/84h/1h/0h/0/*)", OutputType::BECH32, /*internal=*/false);
        }
        legacy = NewAddress(*plain, OutputType::LEGACY, "legacy");
        witness = NewAddress(*plain, OutputType::BECH32, "witness");
        // Taken while the wallet is still unencrypted, so that no unlock is needed to set up the
        // test.
        locked_legacy = NewAddress(*locked, OutputType::LEGACY, "legacy");
        // The second check runs only if encryption worked. The unlock test depends on a wallet
        // that starts out locked: an unlocked one would sign without a prompt.
        if (!locked->EncryptWallet(SecureString{PASSPHRASE}) || !locked->IsEncryptedAndLocked()) qFatal("not encrypted");

        // With private keys disabled the wallet can hold public descriptors only, so the key below
        // is reduced to its public half before it goes in.
        watch->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
        CExtKey account;
        master.Derive(account, 0x8000'0000 | 44);
        AddActiveDescriptor(*watch, "pkh(" + EncodeExtPubKey(account.Neuter()) + "/0/*)", OutputType::LEGACY, /*internal=*/false);
        watch_legacy = NewAddress(*watch, OutputType::LEGACY, "watched");
    }
};

/** A wallet model over one real wallet's handle, and the dialog on it. */
struct SigningDialog {
    // The order matters here too: the client takes the node, the model the client, the dialog the
    // style and the form the dialog. On the way out the dialog is destroyed before the model it is
    // attached to.
    WalletFakeNode node;
    ClientModel client{node, nullptr};
    WalletModel model;
    const std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
    SignVerifyMessageDialog dialog{style.get()};
    Form form{dialog};

    SigningDialog(wallet::WalletContext& context, const std::shared_ptr<wallet::CWallet>& wallet)
        : model{wallet::MakeWalletInterface(context, wallet), client, nullptr}
    {
        // The model is attached before the dialog is shown on its sign tab, so the first click of
        // a test already finds a wallet.
        dialog.attachWalletModel(&model);
        dialog.selectSignTab(true);
    }
    // A destructor's body runs before the members are destroyed, so notifications stop while the
    // dialog, the model and the node still exist.
    ~SigningDialog() { client.stopNotifications(); }
};

/** The wallet view's answer to an unlock request: a passphrase prompt, run through the dialog seam. */
void PromptForPassphrase(WalletModel& model)
{
    // The model is also the connection's context, so the connection ends with the object that the
    // lambda holds by reference. Both live in one thread, so the slot runs inside the signal: by
    // the time the emission returns, the wallet has been unlocked or left locked.
    QObject::connect(&model, &WalletModel::requireUnlock, &model, [&model] {
        QInputDialog prompt;
        prompt.setWindowTitle("Unlock wallet");
        prompt.setTextEchoMode(QLineEdit::Password);
        // The passphrase is read from the prompt after it closes, so a recorder answers by setting
        // the text value and returning Accepted. On Rejected nothing is done, and the wallet stays
        // locked.
        if (GUIUtil::execDialog(prompt) == QDialog::Accepted) model.setWalletLocked(false, SecureString{prompt.textValue().toStdString()});
    });
}

/** Answers an address book page by choosing its first row, after noting the addresses it lists. */
struct BookAnswer {
    QStringList listed;
    QString title;
    const AddressTableModel* source{nullptr};
    // The callback holds this object's address, so a BookAnswer must stay where it was built.
    // Declared last, the recorder starts when the fields it fills exist and stops before they are
    // destroyed.
    DialogRecorder recorder{[this](QDialog& dialog) {
        auto* page{qobject_cast<AddressBookPage*>(&dialog)};
        // The return type is deduced, so the returns must agree on one type. The enum value is
        // turned into int to match page->result() at the end.
        if (!page) return int(QDialog::Rejected);
        title = page->windowTitle();
        auto* table{page->findChild<QTableView*>("tableView")};
        // Reads through the view's own model, so the list holds the rows the user would see, in
        // the order shown, and not the whole address table behind it.
        for (int row{0}; row < table->model()->rowCount(); ++row) listed.append(table->model()->index(row, AddressTableModel::Address).data().toString());
        // With no rows there is nothing to select, so the page is refused instead of accepted
        // without a choice.
        if (listed.isEmpty()) return int(QDialog::Rejected);
        table->selectRow(0);
        // The page runs its own accept step, and its result is passed on instead of a fixed
        // Accepted, so a page that turned the choice down would be seen to do so.
        page->accept();
        return page->result();
    }};
};

} // namespace

// Each test builds its wallets first and the dialog second, so the dialog and its model are gone
// before the wallets are. No wallet state passes from one test to the next.
class SignMessageRealWalletTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this once before the other slots. Addresses and extended keys are written and
    // read with the selected chain's prefixes, so it can't wait until the fixtures are built.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void signingOnAPlainWallet()
    {
        SigningWallets wallets;
        SigningDialog d{wallets.context, wallets.plain};
        // The line break, the indented second line and the blank at the end are there to be lost:
        // trimming or joining lines on the way to the signature would make the next check fail.
        const QString message{"I own this.\n  Exactly this "};
        d.form.sign(wallets.legacy, message);
        QCOMPARE(d.form.statusSM()->text(), QString("<nobr>Message signed.</nobr>"));
        QCOMPARE(d.form.statusSM()->styleSheet(), GREEN);
        const std::string signature{d.form.signature()->text().toStdString()};
        QCOMPARE(VerifySignedMessage(wallets.legacy.toStdString(), signature, message.toStdString()), SignedMessageCheck::Ok);
        // Trimming takes off only the last blank here, and that alone must spoil the signature. It
        // proves that the check above did not pass by ignoring blanks at the ends.
        QCOMPARE(VerifySignedMessage(wallets.legacy.toStdString(), signature, message.trimmed().toStdString()) == SignedMessageCheck::Ok, false);

        // Each refusal starts by emptying the signature of the attempt before.
        struct Case {
            QString address;
            QString status;
            bool address_marked;
        };
        // The entry's own cleaning (it drops blanks as they are typed) is taken away, to show that
        // the dialog trims nothing: a blank makes a witness address undecodable. (The Base58
        // decoder itself skips blanks around a legacy address.)
        d.form.addressSM()->setValidator(nullptr);
        // The four cases part three refusals. A witness address decodes but is of the wrong kind,
        // so the field is marked. With a blank before or after it the address doesn't decode, and
        // the dialog adds no mark. The last is a well-formed key-hash address whose key this
        // wallet lacks, so there is nothing to mark.
        for (const Case& c : {Case{wallets.witness, LEGACY_ONLY, true}, Case{wallets.witness + " ", INVALID_ADDRESS, false},
                              Case{" " + wallets.witness, INVALID_ADDRESS, false},
                              Case{AddressOf(KeyHashOf(0x42)), "<nobr>Private key for the entered address is not available.</nobr>", false}}) {
            // A good signature first, so that the empty field checked below is the work of the
            // refusal and not what was there before.
            d.form.sign(wallets.legacy, message);
            QVERIFY(!d.form.signature()->text().isEmpty());
            d.form.sign(c.address, message);
            QVERIFY2(d.form.statusSM()->text() == c.status, qPrintable(c.address));
            QCOMPARE(d.form.statusSM()->styleSheet(), RED);
            QVERIFY(d.form.signature()->text().isEmpty());
            QCOMPARE(Marked(d.form.addressSM()), c.address_marked);
        }
    }

    void signingOnAWatchOnlyWallet()
    {
        SigningWallets wallets;
        SigningDialog d{wallets.context, wallets.watch};
        // Installed before the click so that a dialog opened by it would be counted. The wallet is
        // not encrypted, and the missing key is reported in the status label, so the count stays
        // at zero.
        DialogRecorder prompts;
        // The wallet knows this address as its own but has no private key for it, and the outcome
        // is the same text as for an address it has never seen.
        d.form.sign(wallets.watch_legacy, "hello");
        QCOMPARE(d.form.statusSM()->text(), QString("<nobr>Private key for the entered address is not available.</nobr>"));
        QCOMPARE(d.form.statusSM()->styleSheet(), RED);
        QVERIFY(d.form.signature()->text().isEmpty());
        QCOMPARE(prompts.count(), size_t{0});
    }

    void signingUnlocksForTheAttemptOnly()
    {
        SigningWallets wallets;
        SigningDialog d{wallets.context, wallets.locked};
        // Must be connected before the first attempt: this is what turns the model's unlock
        // request into a prompt.
        PromptForPassphrase(d.model);
        {
            // The inner scope ends this refusing recorder before the answering one is made, so the
            // two counts stay apart.
            DialogRecorder prompts{[](QDialog&) { return int(QDialog::Rejected); }};
            d.form.sign(wallets.locked_legacy, "hello");
            QCOMPARE(prompts.count(), size_t{1});
            QCOMPARE(prompts.records().at(0).title, QString("Unlock wallet"));
            QCOMPARE(d.form.statusSM()->text(), QString("Wallet unlock was cancelled."));
            QCOMPARE(d.form.statusSM()->styleSheet(), RED);
            QVERIFY(d.form.signature()->text().isEmpty());
            QVERIFY(wallets.locked->IsEncryptedAndLocked());
        }

        // Answered: signed, then locked again, whether the attempt succeeds or not.
        DialogRecorder prompts{[](QDialog& dialog) {
            auto* prompt{qobject_cast<QInputDialog*>(&dialog)};
            if (!prompt) return int(QDialog::Rejected);
            prompt->setTextValue(PASSPHRASE);
            return int(QDialog::Accepted);
        }};
        d.form.sign(wallets.locked_legacy, "hello");
        QCOMPARE(d.form.statusSM()->text(), QString("<nobr>Message signed.</nobr>"));
        QCOMPARE(VerifySignedMessage(wallets.locked_legacy.toStdString(), d.form.signature()->text().toStdString(), "hello"), SignedMessageCheck::Ok);
        QVERIFY(wallets.locked->IsEncryptedAndLocked());
        // The wallet is unlocked before the key is looked up, so even an address it doesn't own
        // brings up the prompt. The failed attempt must lock the wallet again just as the
        // successful one did.
        d.form.sign(AddressOf(KeyHashOf(0x42)), "hello");
        QCOMPARE(d.form.statusSM()->text(), QString("<nobr>Private key for the entered address is not available.</nobr>"));
        QVERIFY(wallets.locked->IsEncryptedAndLocked());
        // One prompt for each of the two answered attempts. Had the first left the wallet
        // unlocked, the second would not have asked and the count would be 1.
        QCOMPARE(prompts.count(), size_t{2});
    }

    void addressBooks()
    {
        SigningWallets wallets;
        const QString contact{AddressOf(KeyHashOf(0x21))};
        // Stored before the dialog and its model are made, so the contact is in the address table
        // from the start. The send purpose puts it among the sending addresses.
        if (!wallets.plain->StoreAddressBookEntry(KeyHashOf(0x21), "contact", wallet::AddressPurpose::Send)) qFatal("not stored");
        SigningDialog d{wallets.context, wallets.plain};
        // Kept only to be compared with the table that the sign tab puts in its place.
        AddressTableModel* first_table{d.model.addressTableModel()};

        // The sign tab: receiving addresses, key-hash ones only; the rebuilt table stays.
        {
            BookAnswer answer;
            d.form.click("addressBookButton_SM");
            QCOMPARE(answer.recorder.count(), size_t{1});
            QCOMPARE(answer.title, QString("Choose the address to receive coins with"));
            // Of the wallet's three entries the witness address is left out for its type and the
            // contact for its purpose, so a single row remains.
            QCOMPARE(answer.listed, QStringList{wallets.legacy});
            QCOMPARE(d.form.addressSM()->text(), wallets.legacy);
            QCOMPARE(d.dialog.focusWidget(), d.form.messageSM());
        }
        AddressTableModel* rebuilt{d.model.addressTableModel()};
        QVERIFY(rebuilt != first_table);
        // Checks the rebuilt table against the rules for item models for the rest of the test and
        // reports a breach as a test failure. It is declared after the dialog's fixture, so it
        // goes before the table does.
        QAbstractItemModelTester tester{rebuilt, QAbstractItemModelTester::FailureReportingMode::QtTest};
        QCOMPARE(rebuilt->rowOf(wallets.witness), -1);
        QVERIFY(rebuilt->rowOf(wallets.legacy) >= 0);

        // The verify tab: the sending contacts of the current table, nothing rebuilt.
        d.dialog.selectVerifyTab(false);
        BookAnswer answer;
        d.form.click("addressBookButton_VM");
        QCOMPARE(answer.title, QString("Choose the address to send coins to"));
        // The table rebuilt for signing lost the witness address but kept the sending contacts, so
        // the verify tab can go on using it.
        QCOMPARE(answer.listed, QStringList{contact});
        QCOMPARE(d.model.addressTableModel(), rebuilt);
        QCOMPARE(d.form.addressVM()->text(), contact);
        QCOMPARE(d.dialog.focusWidget(), d.form.messageVM());
    }
};

class SignVerifyMessageDialogTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void form()
    {
        const std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
        SignVerifyMessageDialog dialog{style.get()};
        Form f{dialog};
        QCOMPARE(dialog.objectName(), QString("SignVerifyMessageDialog"));
        QCOMPARE(dialog.windowTitle(), QString("Signatures - Sign / Verify a Message"));
        QVERIFY(dialog.isModal());
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
        QCOMPARE(f.tabs()->currentIndex(), 0);
        QCOMPARE(f.tabs()->tabText(0), QString("&Sign Message"));
        QCOMPARE(f.tabs()->tabText(1), QString("&Verify Message"));
        QVERIFY(f.signature()->isReadOnly());
        QVERIFY(f.statusSM()->font().bold());
        QVERIFY(f.statusVM()->wordWrap());
        for (const char* button : {"addressBookButton_SM", "pasteButton_SM", "copySignatureButton_SM", "signMessageButton_SM", "clearButton_SM",
                                   "addressBookButton_VM", "verifyMessageButton_VM", "clearButton_VM"}) {
            QVERIFY2(!f.get<QPushButton>(button)->icon().isNull(), button);
            // An auto-default button in a dialog is pressed by Enter in a line edit, so these must
            // all have it switched off.
            QVERIFY2(!f.get<QPushButton>(button)->autoDefault(), button);
        }
        QCOMPARE(f.get<QPushButton>("pasteButton_SM")->shortcut(), QKeySequence("Alt+P"));

        dialog.selectVerifyTab(true);
        QCOMPARE(f.tabs()->currentIndex(), 1);
        QVERIFY(dialog.isVisible());
        dialog.presetVerifyAddress("someaddress");
        QCOMPARE(f.addressVM()->text(), QString("someaddress"));
        // focusWidget names the child that last asked for focus within the dialog, so the check
        // holds even if the window is not the active one.
        QCOMPARE(dialog.focusWidget(), f.messageVM());
        dialog.selectSignTab(false);
        QCOMPARE(f.tabs()->currentIndex(), 0);
        dialog.presetSignAddress("another");
        QCOMPARE(f.addressSM()->text(), QString("another"));
        QCOMPARE(dialog.focusWidget(), f.messageSM());
    }

    void iconsFollowThePalette()
    {
        const std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
        SignVerifyMessageDialog dialog{style.get()};
        Form f{dialog};
        const QPalette original{QApplication::palette()};
        // Draws the icon at 32 by 32 and returns the first fully opaque pixel, row by row.
        // Half-transparent edge pixels are passed over because their stored colour may be rounded.
        // An icon without an opaque pixel gives 0, which can't equal the expected colour, whose
        // alpha is 255.
        const auto colour_of{[&](const char* button) {
            const QImage image{f.get<QPushButton>(button)->icon().pixmap(32, 32).toImage()};
            for (int y{0}; y < image.height(); ++y) {
                for (int x{0}; x < image.width(); ++x) {
                    if (qAlpha(image.pixel(x, y)) == 255) return QColor{image.pixel(x, y)}.rgb();
                }
            }
            return QRgb{0};
        }};
        QPalette palette{original};
        palette.setColor(QPalette::WindowText, QColor{0, 0, 0});
        // The single colour is the one nearer the text in lightness (and readable on the window).
        palette.setColor(QPalette::Highlight, QColor{200, 80, 0});
        // Worked through with black text at lightness 0: the highlight has (200 + 0) / 2 = 100 and
        // white has 255. The highlight is nearer, so the icons should turn to (200, 80, 0).
        palette.setColor(QPalette::HighlightedText, QColor{255, 255, 255});
        // If the icons already had the new colour, the waiting comparison below would pass without
        // a change having happened.
        const QRgb before{colour_of("addressBookButton_SM")};
        QVERIFY(before != QColor(200, 80, 0).rgb());
        // The change reaches the windows as a posted event.
        QApplication::setPalette(palette);
        for (const char* button : {"addressBookButton_SM", "pasteButton_SM", "copySignatureButton_SM", "signMessageButton_SM", "clearButton_SM",
                                   "addressBookButton_VM", "verifyMessageButton_VM", "clearButton_VM"}) {
            // Runs the event loop until the colour matches or the time is up, since the icons are
            // redrawn only when the posted event is handled.
            QTRY_COMPARE(colour_of(button), QColor(200, 80, 0).rgb());
        }
        QApplication::setPalette(original);
    }

    void verificationOutcomes()
    {
        SigningContextGuard signing;
        CKey key;
        // Made anew on each run and compressed, as a witness key hash requires. One key can then
        // stand behind both address forms below.
        key.MakeNewKey(true);
        CKey other;
        other.MakeNewKey(true);
        const std::string message{"pay the bearer"};
        std::string signature;
        std::string other_signature;
        QVERIFY(SignMessageWithKey(key, message, signature));
        QVERIFY(SignMessageWithKey(other, message, other_signature));
        const QString key_hash{AddressOf(PKHash{key.GetPubKey()})};
        const QString witness{AddressOf(WitnessV0KeyHash{key.GetPubKey()})};
        const QString script_hash{AddressOf(ScriptHash{uint160{std::vector<unsigned char>(20, 0x33)}})};
        // 65 bytes is the length of a compact signature, so this one gets past decoding and fails
        // only at recovering a public key. That sets it apart from the text that isn't Base64.
        const QString no_key_signature{QString::fromStdString(Base64Encode(std::vector<unsigned char>(65, 0)))};
        const QString good{QString::fromStdString(signature)};
        const QString msg{QString::fromStdString(message)};

        enum Marks { NONE, ADDRESS, SIGNATURE };
        struct Case {
            QString address;
            QString signature;
            QString message;
            QString status;
            Marks marked;
        };
        // The failing rows each spoil one input. The other key's signature is well formed and
        // yields a public key, only not the one behind the address, so neither field is marked.
        // The witness address of the same key verifies here although the sign tab refuses such
        // addresses.
        const std::vector<Case> cases{
            {"not an address", good, msg, INVALID_ADDRESS, NONE},
            {script_hash, good, msg, LEGACY_ONLY, ADDRESS},
            {key_hash, "not base64!", msg, "The signature could not be decoded. Please check the signature and try again.", SIGNATURE},
            {key_hash, no_key_signature, msg, "The signature did not match the message digest. Please check the signature and try again.", SIGNATURE},
            {key_hash, QString::fromStdString(other_signature), msg, "<nobr>Message verification failed.</nobr>", NONE},
            {key_hash, good, msg, "<nobr>Message verified.</nobr>", NONE},
            {witness, good, msg, "<nobr>Message verified.</nobr>", NONE},
            {witness + " ", good, msg, INVALID_ADDRESS, NONE},
        };
        for (const Case& c : cases) {
            // A new dialog for each case, so a mark or status seen below can't be left over from
            // the case before. Verifying needs neither a style nor a wallet.
            SignVerifyMessageDialog dialog{nullptr};
            Form f{dialog};
            // Without the entry's cleaning of blanks, as above.
            f.addressVM()->setValidator(nullptr);
            f.verify(c.address, c.signature, c.message);
            QVERIFY2(f.statusVM()->text() == c.status, qPrintable(c.address + " " + c.signature));
            QCOMPARE(f.statusVM()->styleSheet(), c.status == "<nobr>Message verified.</nobr>" ? GREEN : RED);
            QCOMPARE(Marked(f.addressVM()), c.marked == ADDRESS);
            QCOMPARE(Marked(f.signatureVM()), c.marked == SIGNATURE);
        }

        // The message is checked exactly as typed.
        SignVerifyMessageDialog dialog{nullptr};
        Form f{dialog};
        // Only the absence of success is checked, not one fixed text: a changed message changes
        // the digest, and what is recovered from the signature then is not settled in advance.
        for (const QString& changed : {msg + "\n", msg + " ", QString("pay  the bearer")}) {
            f.verify(key_hash, good, changed);
            QVERIFY2(f.statusVM()->text() != "<nobr>Message verified.</nobr>", qPrintable(changed));
            QCOMPARE(f.statusVM()->styleSheet(), RED);
        }
    }

    void signingResultsOfTheWallet()
    {
        // The fake wallet's signing always fails: the third result's text.
        ModelFixture f;
        SignVerifyMessageDialog dialog{nullptr};
        Form form{dialog};
        dialog.attachWalletModel(f.model.get());
        form.sign(AddressOf(KeyHashOf(0x42)), "hello");
        QCOMPARE(form.statusSM()->text(), QString("<nobr>Message signing failed.</nobr>"));
        QCOMPARE(form.statusSM()->styleSheet(), RED);
        QVERIFY(form.signature()->text().isEmpty());
    }

    void withoutAWalletModel()
    {
        SignVerifyMessageDialog dialog{nullptr};
        Form f{dialog};
        dialog.show();
        DialogRecorder boxes;
        // Old text that must survive: without a model the attempt stops before it touches the
        // form, unlike a refusal by a wallet, which empties this field.
        f.signature()->setText("old signature");
        f.sign(AddressOf(KeyHashOf(0x42)), "hello");
        QVERIFY(f.statusSM()->text().isEmpty());
        QCOMPARE(f.signature()->text(), QString("old signature"));
        f.click("addressBookButton_SM");
        dialog.selectVerifyTab(false);
        f.click("addressBookButton_VM");
        QCOMPARE(boxes.count(), size_t{0});
        dialog.selectSignTab(false);

        f.click("copySignatureButton_SM");
        QCOMPARE(QApplication::clipboard()->text(), QString("old signature"));
        QApplication::clipboard()->setText("pastedaddress");
        f.click("pasteButton_SM");
        QCOMPARE(f.addressSM()->text(), QString("pastedaddress"));
        QCOMPARE(dialog.focusWidget(), f.messageSM());
        f.signature()->clear();
        f.click("copySignatureButton_SM");
        // Copying an empty signature still replaces the clipboard: the address put there for the
        // paste check is gone.
        QCOMPARE(QApplication::clipboard()->text(), QString());

        dialog.selectVerifyTab(false);
        // Verification is pure computation on the three inputs, so this tab gives its outcome even
        // with no model attached.
        f.verify("not an address", "x", "y");
        QCOMPARE(f.statusVM()->text(), INVALID_ADDRESS);
    }

    void clickingAndClearing()
    {
        SignVerifyMessageDialog dialog{nullptr};
        Form f{dialog};
        dialog.show();

        // A click into the signature selects all of it and clears the sign tab's status.
        f.signature()->setText("c2lnbmF0dXJl");
        f.statusSM()->setText("earlier outcome");
        // An ordinary click would only place the cursor, so the full selection must come from the
        // dialog's own handling of the click.
        QTest::mouseClick(f.signature(), Qt::LeftButton, {}, QPoint{3, 3});
        QCOMPARE(f.signature()->selectedText(), QString("c2lnbmF0dXJl"));
        QVERIFY(f.statusSM()->text().isEmpty());
        f.statusSM()->setText("earlier outcome");
        QTest::mouseClick(f.messageSM(), Qt::LeftButton);
        QVERIFY(f.statusSM()->text().isEmpty());

        // Clear All: that tab's fields, status and marks, and the focus on its address.
        f.addressSM()->setText("x");
        // Marked after the text is set, so that there is surely a mark for Clear All to remove.
        // The signature field still holds its text from the first part of this test.
        f.addressSM()->setValid(false);
        f.messageSM()->setPlainText("m");
        f.statusSM()->setText("s");
        f.click("clearButton_SM");
        for (const QString& text : {f.addressSM()->text(), f.messageSM()->toPlainText(), f.signature()->text(), f.statusSM()->text()}) QVERIFY(text.isEmpty());
        QVERIFY(!Marked(f.addressSM()));
        QCOMPARE(dialog.focusWidget(), f.addressSM());

        dialog.selectVerifyTab(false);
        f.verify(AddressOf(KeyHashOf(0x42)), "not base64!", "m");
        // The failed verification has marked the signature only. The address is marked by hand, so
        // that clearing has a mark to take from this field too.
        f.addressVM()->setValid(false);
        QVERIFY(Marked(f.signatureVM()));
        QTest::mouseClick(f.messageVM(), Qt::LeftButton);
        QVERIFY(f.statusVM()->text().isEmpty());
        f.statusVM()->setText("s");
        // Set while the verify tab is in use, to show at the end that its Clear All leaves the
        // other tab alone.
        f.statusSM()->setText("sign tab status");
        f.click("clearButton_VM");
        for (const QString& text : {f.addressVM()->text(), f.messageVM()->toPlainText(), f.signatureVM()->text(), f.statusVM()->text()}) QVERIFY(text.isEmpty());
        QVERIFY(!Marked(f.addressVM()));
        QVERIFY(!Marked(f.signatureVM()));
        QCOMPARE(dialog.focusWidget(), f.addressVM());
        QCOMPARE(f.statusSM()->text(), QString("sign tab status"));
    }
};

// The test classes are declared in a source file, so the meta-object code included below must come
// after them.
ZELTAR_GUI_TEST(SignMessageRealWalletTests)
ZELTAR_GUI_TEST(SignVerifyMessageDialogTests)

#include "signverifymessagedialog_tests.moc"
