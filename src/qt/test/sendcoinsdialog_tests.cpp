// The send page: the question it composes and what each answer does, its refusals, the PSBT it
// hands out for a watch-only wallet and an external signer, the two failures after confirmation,
// the fee settings with their migrations, the custom change address and the recipient rows; and
// one send through a real wallet into its memory pool after the countdown.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <psbt.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/pendingtransaction.h>
#include <qt/platformstyle.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/test/coinwallet.h>
#include <qt/test/plantedfiles.h>
#include <qt/test/realsendpage.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <qt/zeltaramountfield.h>
#include <qt/zeltarunits.h>
#include <streams.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The message tests compare the third argument of the message signals with these two values as
// plain numbers. A refusal the user can correct, such as a duplicate address, is expected with the
// first, and a failed creation or a failed save with the second.
constexpr unsigned int WARNING_STYLE{0x10000401};
constexpr unsigned int ERROR_STYLE{0x10000402};

/** The coin wallet, whose fill can fail or finish only when it signs, as a device does. */
class SendWallet : public CoinWallet
{
public:
    // Handed back by fillPsbt only when it is asked to sign, so a test can let the unsigned fill
    // succeed and fail just the device step.
    std::optional<common::PSBTError> sign_error;
    // The counterpart for a fill without signing. A test that sets this and leaves sign_error
    // empty makes the unsigned fill the step that fails.
    std::optional<common::PSBTError> fill_error;
    // Reported as complete only by a signing fill. With true here, a fill with sign set to false
    // still reports false, because no signature was asked for.
    bool sign_complete{false};
    // One answer for whichever destination is asked about. A test that needs an own and a foreign
    // address changes it between the two steps.
    bool is_mine{false};
    /** The coin control of the last creation. */
    std::optional<wallet::CCoinControl> last_control;

    // The base does the filling, then the outcome is replaced by what the test planted. The error
    // the base returns is dropped, so the result depends on sign_error and fill_error alone.
    std::optional<common::PSBTError> fillPsbt(std::optional<int> sighash_type, bool sign, bool derivations, size_t* n_signed,
                                              PartiallySignedTransaction& psbt, bool& complete) override
    {
        // This has to run before complete is set below, since the base gets the same reference and
        // whatever it writes there must not survive.
        CoinWallet::fillPsbt(sighash_type, sign, derivations, n_signed, psbt, complete);
        complete = sign && sign_complete;
        return sign ? sign_error : fill_error;
    }
    bool isMineDestination(const CTxDestination&) override { return is_mine; }
    // Keeps a copy of the coin control before it passes the call on, so last_control is up to date
    // even when the creation fails. Tests read the change address and the chosen inputs from it
    // after a send that was cancelled at the confirmation.
    util::Result<wallet::CreatedTransactionResult> createTransaction(const std::vector<wallet::CRecipient>& recipients,
                                                                     const wallet::CCoinControl& coin_control, bool sign,
                                                                     std::optional<unsigned int> change_position) override
    {
        last_control = coin_control;
        return CoinWallet::createTransaction(recipients, coin_control, sign, change_position);
    }
};

/** A transaction of exactly size bytes (no witness) paying the recipients, the rest into padding. */
CTransactionRef TransactionOfSize(const std::vector<wallet::CRecipient>& recipients, size_t size)
{
    // The recipients become the first outputs, in their order and with their full amounts, and one
    // more output worth 0 carries the padding. Two recipients therefore give three outputs. The
    // size asked for must be at least that of the transaction with an empty padding script, since
    // the trimming at the end takes bytes from that script.
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(HashOf(0x90)), 0});
    for (const wallet::CRecipient& recipient : recipients) mtx.vout.emplace_back(recipient.amount, GetScriptForDestination(recipient.destination));
    mtx.vout.emplace_back(0, CScript());
    // Measures through PendingTransaction and its virtualSize, so that size is meant in the unit
    // the application's own class reports. The input has no witness, which makes the virtual size
    // equal to the serialized size.
    const auto size_of{[](const CMutableTransaction& tx) {
        PendingTransaction measured{{}};
        measured.setTransaction(MakeTransactionRef(tx));
        return size_t(measured.virtualSize());
    }};
    // Pad the last script; its length prefix may grow with it, so settle in small steps.
    for (size_t now{size_of(mtx)}; now < size; now = size_of(mtx)) {
        // Adds the whole missing length at once. A script that grows from 0 to more than 252 bytes
        // needs a length prefix of 3 bytes instead of 1, so this step can overshoot by 2, and the
        // loop after it takes those bytes off again.
        mtx.vout.back().scriptPubKey.insert(mtx.vout.back().scriptPubKey.end(), size - now, OP_NOP);
    }
    while (size_of(mtx) > size) mtx.vout.back().scriptPubKey.pop_back();
    return MakeTransactionRef(std::move(mtx));
}

// Walks the layout instead of asking for all child rows, so the list follows the order on the page
// and rows()[0] is the top row. Layout items that are no SendCoinsEntry are skipped, and so are
// rows already hidden while they wait for deletion. isHidden is used because isVisible would be
// false for the rows of a page that was never shown.
QList<SendCoinsEntry*> RowsOf(SendCoinsDialog& page)
{
    QList<SendCoinsEntry*> visible;
    auto* entries{page.findChild<QVBoxLayout*>("entries")};
    for (int i{0}; i < entries->count(); ++i) {
        auto* row{qobject_cast<SendCoinsEntry*>(entries->itemAt(i)->widget())};
        if (row && !row->isHidden()) visible.append(row);
    }
    return visible;
}

using RealPage = RealSendPage;

// A send page on a fake wallet, with all it depends on. The page points to the model, the model to
// the client, and the client to the node and the options, so they are built from the bottom up and
// taken down from the top. The creation callback holds a pointer to the fixture, so a fixture must
// stay where it was made.
struct PageFixture {
    static inline const CTxDestination BOB{DestinationOf(0x71)};
    static inline const CTxDestination CAROL{DestinationOf(0x72)};

    WalletFakeNode node;
    // The options get a node of their own, so what a test sets on node, such as the number of
    // loaded wallets, reaches the client and not the options.
    WalletFakeNode options_node;
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<ClientModel> client;
    // Borrowed: the model owns the wallet once it is built. The pointer is valid until the model
    // is reset in the destructor.
    SendWallet* wallet;
    std::unique_ptr<WalletModel> model;
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
    std::unique_ptr<SendCoinsDialog> page;
    // Fee and size are read when the wallet creates a transaction, not when the fixture is made. A
    // test can change them after construction and the next send picks them up.
    CAmount fee{1'410};
    size_t size{141};

    /** settings are stored before the page is made; attach false leaves the page without a model. */
    explicit PageFixture(const std::function<void(SendWallet&)>& setup = {}, bool attach = true, const std::function<void()>& settings = {})
    {
        // Settings outlive a page and are shared by the whole process, so what the previous
        // fixture stored has to go first. The settings callback comes after the clearing, or its
        // values would be wiped, and before the options and the page are built, which may read
        // them.
        QSettings().clear();
        if (settings) settings();
        // The same hash is set as the wallet's last processed block below, so the wallet stands at
        // the node's tip. Change both together.
        node.tip_hash = HashOf(0x71);
        options = std::make_unique<OptionsModel>(options_node);
        client = std::make_unique<ClientModel>(node, options.get());
        auto handle{std::make_unique<SendWallet>()};
        wallet = handle.get();
        // The figure the amount tests count with: 60'000'000 is refused as over the balance, and a
        // row beside one of 20'000'000 can use 30'000'000.
        wallet->balances.balance = 50'000'000;
        wallet->last_processed_block = HashOf(0x71);
        // Stands in for coin selection: a transaction of the set size and the set fee, whatever
        // the recipients ask for. No change position is reported, and the output amounts are not
        // lowered by the fee.
        wallet->on_create = [this](const std::vector<wallet::CRecipient>& recipients, const wallet::CCoinControl&, bool) {
            return util::Result<wallet::CreatedTransactionResult>{wallet::CreatedTransactionResult{TransactionOfSize(recipients, size), fee, {}, std::nullopt}};
        };
        // Runs after the defaults, so a test can replace any of them, and before the model and the
        // page exist, so that flags such as private_keys_disabled or external_signer are in place
        // when those are built.
        if (setup) setup(*wallet);
        model = std::make_unique<WalletModel>(std::move(handle), *client, nullptr);
        // The poll is made by hand here, so a test need not wait for one before its first send.
        model->pollBalanceChanged();
        page = std::make_unique<SendCoinsDialog>(style.get());
        // A page left without a model is what feeSettings uses to see which settings are stored in
        // that state.
        if (attach) page->attachWalletModel(model.get());
    }
    ~PageFixture()
    {
        // The page goes first because it uses the model, then the model because it uses the
        // client. The client's notifications are stopped last, while the client is still alive;
        // its own destruction follows with the members.
        page.reset();
        model.reset();
        client->stopNotifications();
    }

    /** The rows in the page's list that are not hidden; rows taken out wait there for their deletion. */
    QList<SendCoinsEntry*> rows() const { return RowsOf(*page); }
    // Sets the row in one go from a fresh recipient, so fields not named here have their default
    // values, and leaving out the label passes an empty one.
    void fill(SendCoinsEntry* row, const CTxDestination& dest, CAmount amount, const QString& label = {})
    {
        SendCoinsRecipient recipient;
        recipient.address = AddressOf(dest);
        recipient.amount = amount;
        recipient.label = label;
        row->setValue(recipient);
    }
    QPushButton* button(const char* name) const { return page->findChild<QPushButton*>(name); }
    // Finds a child by object name, as a label unless another type is given. A wrong name or type
    // gives a null pointer, which the callers use without a check.
    template <typename T = QLabel>
    T* widget(const char* name) const
    {
        return page->findChild<T*>(name);
    }
    // A click on a disabled button does nothing in Qt, so a test with an external signer sets
    // "-signer" before it makes the page. The click returns after the dialogs have been answered,
    // so results can be checked on the next line.
    void send() { button("sendButton")->click(); }
};

/** Answers the confirmation with one button and every other box with its default. */
std::function<int(QDialog&)> Answer(int confirmation, std::function<void(QDialog&)> inspect = {})
{
    // Both arguments are captured by value, so the returned function can outlive the call. It
    // tells the confirmation from other boxes by the window title; a changed title would send the
    // confirmation to its default answer and skip inspect.
    return [confirmation, inspect](QDialog& dialog) {
        if (dialog.windowTitle() == "Confirm send coins") {
            // Runs while the dialog is still open and the send is under way. That is where tests
            // wait for the countdown, make the wallet's writes fail or deliver a payment request.
            if (inspect) inspect(dialog);
            return confirmation;
        }
        return AnswerWithDefault(dialog);
    };
}

// One emitted message in a form that can be compared field by field, used both for what a test
// expects and for what a spy recorded.
struct Message {
    QString title;
    QString text;
    unsigned int style;
};
// Expects a spy on a signal whose first three arguments are title, text and style. The order of
// the emissions is kept; no emission gives an empty list.
std::vector<Message> Messages(const QSignalSpy& spy)
{
    std::vector<Message> messages;
    for (const QList<QVariant>& args : spy) messages.push_back({args[0].toString(), args[1].toString(), args[2].toUInt()});
    return messages;
}

} // namespace

// Qt Test runs the private slots one after the other, in the order of declaration, in one process.
// Settings, "-signer", the clipboard and the file dialog handler are shared between them, so each
// test sets what it needs and cleanup resets the two that would reach into the next one.
class SendCoinsDialogTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the first test. Addresses are encoded and decoded for the selected chain,
    // so this has to come before any of them is made.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }
    void cleanup()
    {
        // Runs after each test, also after one that failed halfway. The handlers set by the tests
        // capture local variables by reference, so one left installed would refer to variables
        // that are gone.
        GUIUtil::SetFileDialogHandlerForTesting({});
        globalArgs.ForceSetOption("-signer", "");
    }

    // Positions outside the table are drawn to its ends: -1 gives the first target, 2, and 9 gives
    // the last, 1008, as the nine entries end at position 8. The other way round, a target between
    // two entries takes the next larger one: 7 gives position 3, whose target is 12. A target of
    // 2000, beyond the last entry, gives position 8.
    void confTargetTable()
    {
        QCOMPARE(SendCoinsDialog::confTargetAt(-1), 2);
        QCOMPARE(SendCoinsDialog::confTargetAt(3), 12);
        QCOMPARE(SendCoinsDialog::confTargetAt(9), 1008);
        QCOMPARE(SendCoinsDialog::indexForConfTarget(1), 0);
        QCOMPARE(SendCoinsDialog::indexForConfTarget(7), 3);
        QCOMPARE(SendCoinsDialog::indexForConfTarget(2000), 8);
    }

    void sendingThroughARealWallet()
    {
        RealPage f{};
        RealWallet& real{f.real};
        WalletModel& model{*f.model};
        SendCoinsDialog& page{*f.page};

        // Paying an address of the same wallet needs no second party.
        auto own{model.wallet().getNewDestination(OutputType::BECH32, "")};
        QVERIFY(own);
        SendCoinsRecipient recipient;
        recipient.address = AddressOf(*own);
        // The angle brackets are there for the question, which is rich text: they must come out as
        // &lt; and &gt;, not be taken as markup.
        recipient.label = "Me <again>";
        recipient.amount = 250'000;
        QVERIFY(page.acceptPaymentRequest(recipient));

        QSignalSpy sent{&page, &SendCoinsDialog::coinsSent};
        bool waited{false};
        QString question;
        // The user can only press Send once the countdown has ended.
        DialogRecorder boxes{Answer(QMessageBox::Yes, [&](QDialog& dialog) {
            auto& box{static_cast<QMessageBox&>(dialog)};
            // Checked first, so the test fails if the button can be pressed at once and the wait
            // below has nothing to wait for.
            QVERIFY(!box.button(QMessageBox::Yes)->isEnabled());
            // Processes events while it waits, which lets the countdown's timer run inside the
            // open dialog. The limit of 10 seconds is an upper bound; the wait ends as soon as the
            // button is enabled.
            QTRY_VERIFY_WITH_TIMEOUT(box.button(QMessageBox::Yes)->isEnabled(), 10'000);
            waited = true;
            question = box.text();
        })};
        page.findChild<QPushButton*>("sendButton")->click();
        // A failed check inside the callback leaves only the callback, not the test. The flag is
        // set after the wait, so it shows that the dialog did open and that the wait ended with
        // the button enabled.
        QVERIFY(waited);
        QCOMPARE(sent.count(), 1);
        // The signal carries the transaction id as its first argument; the pool and the wallet are
        // then asked for that same id.
        const Txid txid{sent[0][0].value<Txid>()};
        QVERIFY(real.pool->exists(txid));
        QCOMPARE(model.wallet().getTx(txid)->GetHash(), txid);

        const QString recipient_text{QString{"%1 to 'Me &lt;again&gt;' (%2)"}.arg(ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, 250'000), recipient.address)};
        QVERIFY2(question.startsWith("Do you want to create this transaction?<br /><span style='font-size:10pt;'>Please, review your transaction.</span>"
                                     "<br /><br />" + recipient_text + "<hr /><b>Transaction fee</b> ("),
                 qPrintable(question));
        QVERIFY(question.contains("You can increase the fee later (signals Replace-By-Fee, KEP-125)."));
        QVERIFY(question.contains("<b>Total Amount</b>: <b>"));
        // Cleared: one empty row again.
        QCOMPARE(RowsOf(page).size(), 1);
        QVERIFY(RowsOf(page)[0]->isClear());
    }

    void watchOnlyRealWalletHandsOutItsTransaction()
    {
        RealPage f{RealWallet::Keys::WATCH_ONLY};
        RealWallet& real{f.real};
        WalletModel& model{*f.model};
        SendCoinsDialog& page{*f.page};
        QCOMPARE(page.findChild<QPushButton*>("sendButton")->text(), QString{"Cr&eate Unsigned"});

        SendCoinsRecipient recipient;
        recipient.address = AddressOf(PageFixture::BOB);
        recipient.amount = 300'000;
        page.acceptPaymentRequest(recipient);
        QTemporaryDir dir;
        const QString path{dir.filePath("unsigned.psbt")};
        // Answers the save dialog without opening one, with the path chosen here and the filter
        // that was asked for. The handler refers to path, and cleanup removes it after the test.
        GUIUtil::SetFileDialogHandlerForTesting([&](const GUIUtil::FileDialogRequest& request) { return GUIUtil::FileDialogAnswer{path, request.filter}; });
        bool send_enabled{true};
        // Save is the answer to both boxes: in the confirmation it asks for the unsigned
        // transaction, and in the box that follows it asks for the file. The Yes button is looked
        // at on the way, as it must be disabled for a wallet without keys.
        DialogRecorder boxes{[&](QDialog& dialog) {
            if (dialog.windowTitle() == "Confirm send coins") send_enabled = static_cast<QMessageBox&>(dialog).button(QMessageBox::Yes)->isEnabled();
            return int(QMessageBox::Save);
        }};
        QSignalSpy sent{&page, &SendCoinsDialog::coinsSent};
        page.findChild<QPushButton*>("sendButton")->click();
        QVERIFY(!send_enabled);
        QCOMPARE(sent.count(), 0);
        QCOMPARE(real.pool->size(), size_t{0});

        // The clipboard and the file hold the same PSBT: the wallet's coin, unsigned, with its output filled in.
        PartiallySignedTransaction psbt;
        std::string error;
        QVERIFY(DecodeBase64PSBT(psbt, QGuiApplication::clipboard()->text().toStdString(), error));
        QCOMPARE(psbt.tx->vin.size(), size_t{1});
        // The input spends an output of a transaction the wallet knows, so the coin was really
        // chosen from this wallet.
        QVERIFY(model.wallet().getTx(psbt.tx->vin[0].prevout.hash));
        QVERIFY(!psbt.inputs[0].witness_utxo.IsNull());
        QVERIFY(psbt.inputs[0].partial_sigs.empty());
        // The outputs are searched rather than indexed, because the wallet may add change and the
        // payment's place among them is not fixed.
        bool paid{false};
        for (const CTxOut& out : psbt.tx->vout) paid = paid || (out.nValue == 300'000 && out.scriptPubKey == GetScriptForDestination(PageFixture::BOB));
        QVERIFY(paid);
        QFile file{path};
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes{file.readAll()};
        // The file holds the raw bytes and the clipboard their Base64 form, so encoding the file
        // must give the clipboard's text.
        QCOMPARE(bytes.toBase64(), QGuiApplication::clipboard()->text().toLatin1());
    }

    void realWalletWriteFailureKeepsTheRows()
    {
        RealPage f{};
        RealWallet& real{f.real};
        WalletModel& model{*f.model};
        SendCoinsDialog& page{*f.page};
        SendCoinsRecipient recipient;
        recipient.address = AddressOf(PageFixture::BOB);
        recipient.amount = 200'000;
        page.acceptPaymentRequest(recipient);

        QSignalSpy sent{&page, &SendCoinsDialog::coinsSent};
        QSignalSpy messages{&model, &WalletModel::message};
        {
            // The file refuses writes from the confirmation on: the build went through, the commit fails.
            DialogRecorder boxes{Answer(QMessageBox::Yes, [&](QDialog&) { wallet::WalletFixture::SetWritesFail(*real.wallet, true); })};
            page.findChild<QPushButton*>("sendButton")->click();
            // One box only: the question itself. The failure is reported through the model's
            // message signal, not in a dialog of its own.
            QCOMPARE(boxes.count(), size_t{1});
        }
        QCOMPARE(sent.count(), 0);
        QCOMPARE(real.pool->size(), size_t{0});
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages[0][0].toString(), QString{"Send Coins"});
        QCOMPARE(messages[0][1].toString(), QString{"CommitTransaction: Wallet db error, transaction commit failed"});
        QCOMPARE(RowsOf(page).size(), 1);
        QCOMPARE(RowsOf(page)[0]->getValue().address, recipient.address);
        // Open again for the next try.
        recipient.address = AddressOf(PageFixture::CAROL);
        page.acceptPaymentRequest(recipient);
        // The kept row and the new one. Had the page still taken the send as running, the request
        // would have been held back and the count would be 1.
        QCOMPARE(RowsOf(page).size(), 2);
    }

    // Sends with a chosen size, fee and RBF setting, cancels, and compares the question's text.
    // The size is shown in kvB with a limited number of digits: 141 bytes give 0.141, 1234 give
    // 1.23 and 100000 give 100. A fee of 0 leaves out the whole block, with its sentence on
    // Replace-By-Fee.
    void questionFeeBlock()
    {
        struct Case {
            size_t size;
            CAmount fee;
            bool rbf;
            QString block;
        };
        const QString fee_html{ZeltarUnits::formatAmountHtml(ZeltarUnit::ZLT, 1'000)};
        const QString tail{"<br /><span style='font-size:10pt; font-weight:normal;'>"};
        const Case cases[]{
            {141, 1'000, true, "(0.141 kvB): <span style='color:#aa0000; font-weight:bold;'>" + fee_html + "</span>" + tail +
                                   "You can increase the fee later (signals Replace-By-Fee, KEP-125).</span><hr />"},
            {1234, 1'000, true, "(1.23 kvB): "},
            {100000, 1'000, false, "(100 kvB): <span style='color:#aa0000; font-weight:bold;'>" + fee_html + "</span>" + tail +
                                       "Not signalling Replace-By-Fee, KEP-125.</span><hr />"},
            {141, 0, true, ""},
        };
        for (const Case& c : cases) {
            PageFixture f;
            f.size = c.size;
            f.fee = c.fee;
            f.widget<QCheckBox>("optInRBF")->setChecked(c.rbf);
            f.fill(f.rows()[0], PageFixture::BOB, 100'000);
            DialogRecorder boxes{Answer(QMessageBox::Cancel)};
            f.send();
            QCOMPARE(boxes.count(), size_t{1});
            const QString question{boxes.records()[0].text};
            QCOMPARE(question.contains("<hr /><b>Transaction fee</b>"), c.fee > 0);
            // The case without a fee has an empty block, which any text contains, so for that case
            // the checks just before and after this one do the work.
            QVERIFY2(question.contains(c.block), qPrintable(question));
            if (c.fee == 0) QVERIFY(!question.contains("Replace-By-Fee"));
            // The total in the other units, joined by " or ".
            const CAmount total{100'000 + c.fee};
            const QString others{ZeltarUnits::formatAmountHtml(ZeltarUnit::mZLT, total) + " or " + ZeltarUnits::formatAmountHtml(ZeltarUnit::uZLT, total) +
                                 " or " + ZeltarUnits::formatAmountHtml(ZeltarUnit::ZLET, total)};
            QVERIFY(question.contains("<b>Total Amount</b>: <b>" + ZeltarUnits::formatAmountHtml(ZeltarUnit::ZLT, total) + "</b>" + tail + "(=" + others +
                                      ")</span>"));
            // With a single recipient the address stands in the question itself, so there is
            // neither a hint nor a detailed list.
            QVERIFY(boxes.records()[0].informative.isEmpty());
            QVERIFY(boxes.records()[0].detailed.isEmpty());
        }
    }

    void severalRecipientsAndWallets()
    {
        PageFixture f;
        // With more than one wallet loaded, each line of the question must name the wallet the
        // money comes from.
        f.node.loader.loaded = 2;
        f.fill(f.rows()[0], PageFixture::BOB, 100'000, "Bob");
        f.fill(f.page->addEntry(), PageFixture::CAROL, 200'000);
        DialogRecorder boxes{Answer(QMessageBox::Cancel)};
        f.send();
        QCOMPARE(boxes.count(), size_t{1});
        const auto record{boxes.records()[0]};
        // With several recipients the question holds no list, so the introduction is followed
        // directly by the rule before the fee. The recipients move to the detailed text, one
        // paragraph each, with the label where there is one and the bare address otherwise.
        QVERIFY(record.text.contains("</span><hr />"));
        QVERIFY(!record.text.contains("<br /><br />"));
        QCOMPARE(record.informative, QString{"To review recipient list click \"Show Details…\""});
        const QString from{" from wallet 'fake'"};
        QCOMPARE(record.detailed, ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, 100'000) + from + " to 'Bob' (" + AddressOf(PageFixture::BOB) + ")\n\n" +
                                      ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, 200'000) + from + " to " + AddressOf(PageFixture::CAROL));
        // Cancel keeps the rows and opens the page to payment requests again.
        QCOMPARE(f.rows().size(), 2);
        QCOMPARE(f.rows()[0]->getValue().address, AddressOf(PageFixture::BOB));
        SendCoinsRecipient request;
        request.address = AddressOf(DestinationOf(0x73));
        QVERIFY(f.page->acceptPaymentRequest(request));
        QCOMPARE(f.rows().size(), 3);
    }

    // Each case prepares a fresh page, presses Send and expects messages instead of a question.
    // The confirmation would be answered with Yes, so a refusal that let the send through would
    // show up as a box and a commit.
    void refusals()
    {
        struct Case {
            const char* name;
            std::function<void(PageFixture&)> arrange;
            std::vector<Message> messages;
        };
        const QString max_fee{ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, 1'000)};
        const Case cases[]{
            {"all rows empty", [](PageFixture& f) { f.page->addEntry(); }, {}},
            {"same address twice",
             [](PageFixture& f) {
                 f.fill(f.rows()[0], PageFixture::BOB, 1'000);
                 f.fill(f.page->addEntry(), PageFixture::BOB, 2'000);
             },
             {{"Send Coins", "Duplicate address found: addresses should only be used once each.", WARNING_STYLE}}},
            {"over the balance", [](PageFixture& f) { f.fill(f.rows()[0], PageFixture::BOB, 60'000'000); },
             {{"Send Coins", "The amount exceeds your balance.", WARNING_STYLE}}},
            {"absurd fee",
             [](PageFixture& f) {
                 // The limit and the fee lie one unit apart, which places the case just above the
                 // border: 1'001 against a maximum of 1'000.
                 f.wallet->max_tx_fee = 1'000;
                 f.fee = 1'001;
                 f.fill(f.rows()[0], PageFixture::BOB, 1'000);
             },
             {{"Send Coins", "A fee higher than " + max_fee + " is considered an absurdly high fee.", WARNING_STYLE}}},
            {"creation error",
             [](PageFixture& f) {
                 // Without a creation callback the base wallet's own answer is used, an error with
                 // the text "not faked". Two messages are expected: that error and the general one
                 // about the failed creation.
                 f.wallet->on_create = {};
                 f.fill(f.rows()[0], PageFixture::BOB, 1'000);
             },
             {{"Send Coins", "not faked", ERROR_STYLE}, {"Send Coins", "Transaction creation failed!", ERROR_STYLE}}},
        };
        for (const Case& c : cases) {
            PageFixture f;
            c.arrange(f);
            // Counted after the case is arranged, since some cases add a row. A refusal must leave
            // this number as it is.
            const int rows{int(f.rows().size())};
            QSignalSpy page_messages{f.page.get(), &SendCoinsDialog::message};
            QSignalSpy model_messages{f.model.get(), &WalletModel::message};
            DialogRecorder boxes{Answer(QMessageBox::Yes)};
            f.send();
            QCOMPARE(boxes.count(), size_t{0});
            // The model's messages are put before the page's, whichever came first in time, so the
            // expected lists are written in that order and say nothing about the real sequence.
            std::vector<Message> got{Messages(model_messages)};
            for (const Message& m : Messages(page_messages)) got.push_back(m);
            QCOMPARE(got.size(), c.messages.size());
            for (size_t i{0}; i < got.size(); ++i) {
                QCOMPARE(got[i].title, c.messages[i].title);
                QCOMPARE(got[i].text, c.messages[i].text);
                QCOMPARE(got[i].style, c.messages[i].style);
            }
            QCOMPARE(int(f.rows().size()), rows);
            QVERIFY2(f.wallet->commits.empty(), c.name);
            // Still open: a payment request fills in.
            SendCoinsRecipient request;
            request.address = AddressOf(DestinationOf(0x73));
            f.page->acceptPaymentRequest(request);
            bool found{false};
            // The request may fill a clear row or get a new one, depending on the case, so all
            // rows are searched.
            for (SendCoinsEntry* row : f.rows()) found = found || row->getValue().address == request.address;
            QVERIFY2(found, c.name);
        }
        // Empty rows are marked by the rows themselves.
        PageFixture f;
        f.send();
        // The refusal of an empty row has no message; the address field's style is the visible
        // sign of it.
        QVERIFY(!f.rows()[0]->findChild<QWidget*>("payTo")->styleSheet().isEmpty());
    }

    void watchOnlyHandsOutAPsbt()
    {
        // Set in the setup, before the page is made, because the button's text depends on it.
        PageFixture f{[](SendWallet& w) { w.private_keys_disabled = true; }};
        QCOMPARE(f.button("sendButton")->text(), QString{"Cr&eate Unsigned"});
        f.fill(f.rows()[0], PageFixture::BOB, 100'000, "Bob");
        f.fill(f.page->addEntry(), PageFixture::CAROL, 200'000);

        QTemporaryDir dir;
        struct Round {
            QString answer;
            bool written;
            std::vector<Message> messages;
        };
        const QString good{dir.filePath("out.psbt")};
        // The folder in this path does not exist, so opening the file fails with the system's
        // error, which is part of the expected text.
        const QString unwritable{dir.filePath("missing/out.psbt")};
        // Planted at the chosen name: refused and left as it was, never written through.
        const PlantedFiles planted{dir.path(), ".psbt"};
        // If the files could not be planted, the rounds about them would prove nothing, so the
        // test ends here.
        QVERIFY(planted.ok);
        const auto refused{[](const QString& path, const QString& reason) -> Message {
            return {"Save Transaction Data", "The PSBT could not be saved to " + path + ": " + reason + ".", ERROR_STYLE};
        }};
        std::vector<Round> rounds{
            {good, true, {{"PSBT saved", "PSBT saved to disk", 0}}},
            {"", false, {}},
            {unwritable, false, {refused(unwritable, "No such file or directory (2)")}},
            {planted.fifo, false, {refused(planted.fifo, "it is not a regular file")}},
            {planted.link, false, {refused(planted.link, "it is a symbolic link")}},
            {planted.dangling, false, {refused(planted.dangling, "it is a symbolic link")}},
        };
        // A file owned by another user cannot be planted in every environment, so this round is
        // added only when there is one.
        if (planted.has_foreign) rounds.push_back({planted.foreign, false, {refused(planted.foreign, "it belongs to another user")}});
        for (const Round& round : rounds) {
            // The previous round ended with a cleared form, so both recipients are entered again.
            // The second row is added only if it is missing: in the first round it is there
            // already.
            f.fill(f.rows()[0], PageFixture::BOB, 100'000, "Bob");
            if (f.rows().size() < 2) f.fill(f.page->addEntry(), PageFixture::CAROL, 200'000);
            // Removes the file of an earlier round, so that its existence at the end tells about
            // this round alone.
            QFile::remove(good);
            std::vector<GUIUtil::FileDialogRequest> requests;
            GUIUtil::SetFileDialogHandlerForTesting([&](const GUIUtil::FileDialogRequest& request) {
                requests.push_back(request);
                return GUIUtil::FileDialogAnswer{round.answer, request.filter};
            });
            bool send_enabled{true};
            QString psbt_box;
            DialogRecorder boxes{[&](QDialog& dialog) {
                auto& box{static_cast<QMessageBox&>(dialog)};
                // Two boxes appear in turn, first the question and then the offer of the PSBT. The
                // first returns here; the second falls through and leaves its object name and text
                // for the check below.
                if (dialog.windowTitle() == "Confirm send coins") {
                    send_enabled = box.button(QMessageBox::Yes)->isEnabled();
                    return int(QMessageBox::Save);
                }
                psbt_box = dialog.objectName() + "|" + box.text();
                return int(QMessageBox::Save);
            }};
            QSignalSpy messages{f.page.get(), &SendCoinsDialog::message};
            QSignalSpy sent{f.page.get(), &SendCoinsDialog::coinsSent};
            f.send();
            QVERIFY(!send_enabled);
            QCOMPARE(psbt_box, QString{"psbt_copied_message|Unsigned Transaction"});
            QCOMPARE(sent.count(), 0);
            QVERIFY(f.wallet->commits.empty());
            // The last fill must not ask for signatures but must ask for derivations, so the PSBT
            // is handed out without a signature and with the key paths a signer needs.
            QCOMPARE(f.wallet->fill_requests.back().sign, false);
            QCOMPARE(f.wallet->fill_requests.back().derivations, true);

            // The clipboard holds the Base64 PSBT of the built transaction.
            const std::string base64{QGuiApplication::clipboard()->text().toStdString()};
            const auto decoded{Base64Decode(base64)};
            QVERIFY(decoded);
            PartiallySignedTransaction psbt;
            std::string error;
            QVERIFY(DecodeBase64PSBT(psbt, base64, error));
            QVERIFY(psbt.tx);
            // Two recipients and the padding output that TransactionOfSize adds at the end.
            QCOMPARE(psbt.tx->vout.size(), size_t{3});
            QCOMPARE(psbt.tx->vout[1].nValue, CAmount{200'000});

            QCOMPARE(requests.size(), size_t{1});
            QCOMPARE(requests[0].caption, QString{"Save Transaction Data"});
            // The suggested name is made of the recipients in row order, joined by " - ". Bob
            // appears with his label and the second recipient, who has none, with the address.
            QCOMPARE(requests[0].dir, "Bob-" + ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, 100'000) + " - " + AddressOf(PageFixture::CAROL) + "-" +
                                          ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, 200'000) + ".psbt");
            QCOMPARE(requests[0].filter, QString{"Partially Signed Transaction (Binary) (*.psbt)"});
            QCOMPARE(QFile::exists(good), round.written);
            if (round.written) {
                QFile file{good};
                QVERIFY(file.open(QIODevice::ReadOnly));
                const QByteArray bytes{file.readAll()};
                // The file must hold exactly the bytes the clipboard encodes, so the two ways out
                // cannot differ.
                QCOMPARE(std::vector<unsigned char>(bytes.begin(), bytes.end()), *decoded);
            }
            const std::vector<Message> got{Messages(messages)};
            QCOMPARE(got.size(), round.messages.size());
            for (size_t i{0}; i < got.size(); ++i) {
                QCOMPARE(got[i].title, round.messages[i].title);
                QCOMPARE(got[i].text, round.messages[i].text);
                QCOMPARE(got[i].style, round.messages[i].style);
            }
            // The form is cleared after Save.
            QCOMPARE(f.rows().size(), 1);
            QVERIFY(f.rows()[0]->isClear());
        }
        // Checked after all rounds: none of the refused saves may have changed a planted file or
        // what a link points to.
        QVERIFY(planted.Untouched());
    }

    void failedFillOffersNothing()
    {
        // A fill without signing that fails leaves nothing half done to hand out.
        for (const bool signer : {false, true}) {
            // Comes before the page is made, so that the button is enabled and the click is not
            // ignored. The round without a signer runs first and finds the option as cleanup left
            // it.
            if (signer) globalArgs.ForceSetOption("-signer", "signer.py");
            PageFixture f{[&](SendWallet& w) {
                w.private_keys_disabled = !signer;
                w.external_signer = signer;
                // Only a fill without signing returns this error, and sign_error stays empty. The
                // signer's round can therefore fail only if the page makes an unsigned fill in
                // that case too.
                w.fill_error = common::PSBTError::MISSING_INPUTS;
            }};
            f.fill(f.rows()[0], PageFixture::BOB, 100'000);
            QSignalSpy messages{f.page.get(), &SendCoinsDialog::message};
            bool offered{false};
            DialogRecorder boxes{[&](QDialog& dialog) {
                // The question is answered with the button that goes on in each case, Yes for the
                // device and Save for the watch-only wallet. Any other box would be an offer of
                // the PSBT and sets the flag.
                if (dialog.windowTitle() == "Confirm send coins") return int(signer ? QMessageBox::Yes : QMessageBox::Save);
                offered = true;
                return int(QMessageBox::Discard);
            }};
            f.send();
            QVERIFY(!offered);
            QCOMPARE(messages.count(), 1);
            QCOMPARE(messages[0][1].toString(), QString{"Transaction creation failed!"});
            QCOMPARE(messages[0][2].toUInt(), ERROR_STYLE);
            QVERIFY(f.wallet->commits.empty());
            QCOMPARE(f.rows()[0]->getValue().address, AddressOf(PageFixture::BOB));
        }
    }

    void externalSigner()
    {
        {
            PageFixture f{[](SendWallet& w) { w.external_signer = true; }};
            QCOMPARE(f.button("sendButton")->text(), QString{"Sign on device"});
            QVERIFY(!f.button("sendButton")->isEnabled());
            QCOMPARE(f.button("sendButton")->toolTip(), QString{"Set external signer script path in Options -> Wallet"});
            QCOMPARE(f.widget("labelBalanceName")->text(), QString{"External balance:"});
        }
        // Stays set for the cases below, each with a new page, and is reset by cleanup.
        globalArgs.ForceSetOption("-signer", "signer.py");
        struct Case {
            std::optional<common::PSBTError> error;
            bool complete;
            QString box;
            bool psbt_offered;
            bool committed;
        };
        // The device can fail, be absent, or answer without completing the transaction. The first
        // two end in an error box, written here as title and text with a bar between them; the
        // third offers the PSBT for signing elsewhere.
        const Case cases[]{
            {common::PSBTError::EXTERNAL_SIGNER_FAILED, false, "External signer failure|External signer failure", false, false},
            {common::PSBTError::EXTERNAL_SIGNER_NOT_FOUND, false, "External signer not found|External signer not found", false, false},
            {std::nullopt, false, "", true, false},
        };
        for (const Case& c : cases) {
            PageFixture f{[&](SendWallet& w) {
                w.external_signer = true;
                w.sign_error = c.error;
                w.sign_complete = c.complete;
            }};
            QVERIFY(f.button("sendButton")->isEnabled());
            QCOMPARE(f.button("sendButton")->toolTip(), QString{"Connect your hardware wallet first."});
            f.fill(f.rows()[0], PageFixture::BOB, 100'000);
            DeviceSendAnswers answers;
            DialogRecorder boxes{answers.answer()};
            QSignalSpy sent{f.page.get(), &SendCoinsDialog::coinsSent};
            f.send();
            QCOMPARE(answers.critical, c.box);
            QCOMPARE(answers.offered, c.psbt_offered);
            QCOMPARE(sent.count(), 0);
            QVERIFY(f.wallet->commits.empty());
            // Failures keep the rows; a PSBT handed out clears them.
            QCOMPARE(f.rows()[0]->isClear(), c.psbt_offered);
        }
    }

    void failedCommitKeepsTheRows()
    {
        // An exception from the commit must not leave the click. The model is expected to turn it
        // into one message carrying the exception's text, and the form stays as it was.
        PageFixture f{[](SendWallet& w) { w.on_commit = [](const CTransactionRef&) { throw std::runtime_error("Error writing the wallet"); }; }};
        f.fill(f.rows()[0], PageFixture::BOB, 100'000);
        QSignalSpy sent{f.page.get(), &SendCoinsDialog::coinsSent};
        QSignalSpy model_messages{f.model.get(), &WalletModel::message};
        DialogRecorder boxes{Answer(QMessageBox::Yes)};
        f.send();
        QCOMPARE(sent.count(), 0);
        QCOMPARE(model_messages.count(), 1);
        QCOMPARE(model_messages[0][0].toString(), QString{"Send Coins"});
        QCOMPARE(model_messages[0][1].toString(), QString{"Error writing the wallet"});
        QCOMPARE(f.rows().size(), 1);
        QCOMPARE(f.rows()[0]->getValue().address, AddressOf(PageFixture::BOB));
        // Open again for the next try.
        SendCoinsRecipient request;
        request.address = AddressOf(PageFixture::CAROL);
        f.page->acceptPaymentRequest(request);
        QCOMPARE(f.rows().size(), 2);

        // With a commit that works, the next send goes out and clears the form.
        f.wallet->on_commit = {};
        // The request brought no amount, so its row would be refused as incomplete without this
        // line. The first row still has its values from the failed attempt.
        f.rows()[1]->setAmount(5'000);
        f.send();
        QCOMPARE(sent.count(), 1);
        QCOMPARE(f.wallet->commits.size(), size_t{1});
        // The id given to listeners must be that of the transaction the wallet committed.
        QCOMPARE(sent[0][0].value<Txid>(), f.wallet->commits[0].tx->GetHash());
        QCOMPARE(f.rows().size(), 1);
        QVERIFY(f.rows()[0]->isClear());
    }

    void feeSettings()
    {
        // Nothing stored.
        {
            PageFixture f{[](SendWallet&) {}, true};
            QVERIFY(f.widget("labelFeeMinimized")->isVisibleTo(f.page.get()));
            QVERIFY(!f.widget<QWidget>("frameFeeSelection")->isVisibleTo(f.page.get()));
            QVERIFY(f.widget<QRadioButton>("radioSmartFee")->isChecked());
            // An absent key also reads as 0, so this and the next check say that no other value is
            // stored, not that the key exists.
            QCOMPARE(QSettings().value("nSmartFeeSliderPosition").toInt(), 0);
            QCOMPARE(QSettings().value("nFeeRadio").toInt(), 0);
            // The fake's own target is 6 blocks.
            QCOMPARE(f.widget<QComboBox>("confTargetSelector")->currentIndex(), 2);
            QCOMPARE(f.widget<QComboBox>("confTargetSelector")->count(), 9);
            f.widget<QPushButton>("buttonChooseFee")->click();
            QVERIFY(f.widget<QWidget>("frameFeeSelection")->isVisibleTo(f.page.get()));
            // The page stores the fee settings when it is destroyed, so it is ended here, before
            // the fixture, and the settings are read afterwards.
            f.page.reset();
            QCOMPARE(QSettings().value("fFeeSectionMinimized").toBool(), false);
            // Position 2 of the selector is stored as its target, 6 blocks, and not as the
            // position.
            QCOMPARE(QSettings().value("nConfTarget").toInt(), 6);
        }
        struct Case {
            const char* name;
            std::function<void(QSettings&)> stored;
            bool custom;
            int index;
            std::function<void(QSettings&)> check;
        };
        // A stored custom fee without a stored choice selects the custom button and writes that
        // choice back. The old slider value 19 becomes target 6 at position 2, and its key is
        // removed. Targets missing from the table take the next larger entry or the last one: 7
        // gives position 3, 2000 gives position 8.
        const Case cases[]{
            {"custom fee without radio", [](QSettings& s) { s.setValue("nTransactionFee", qint64{5000}); }, true, 2,
             [](QSettings& s) { QCOMPARE(s.value("nFeeRadio").toInt(), 1); }},
            {"old slider", [](QSettings& s) { s.setValue("nSmartFeeSliderPosition", 19); }, false, 2,
             [](QSettings& s) {
                 QCOMPARE(s.value("nConfTarget").toInt(), 6);
                 QVERIFY(!s.contains("nSmartFeeSliderPosition"));
             }},
            {"target 7", [](QSettings& s) { s.setValue("nConfTarget", 7); }, false, 3, {}},
            {"target 2000", [](QSettings& s) { s.setValue("nConfTarget", 2000); }, false, 8, {}},
        };
        for (const Case& c : cases) {
            // The stored values must be written through this argument: the fixture clears all
            // settings first, so values set before it would be lost.
            PageFixture f{{}, true, [&] {
                              QSettings s;
                              c.stored(s);
                          }};
            QCOMPARE(f.widget<QRadioButton>("radioCustomFee")->isChecked(), c.custom);
            QCOMPARE(f.widget<QComboBox>("confTargetSelector")->currentIndex(), c.index);
            QSettings s;
            if (c.check) c.check(s);
        }
        // Without a model the selector is empty and the first target is stored.
        {
            PageFixture f{{}, false};
            f.page.reset();
            // An empty combo box has the current position -1, for which confTargetAt gives the
            // first target, 2.
            QCOMPARE(QSettings().value("nConfTarget").toInt(), 2);
        }
    }

    void feeEstimateLabels()
    {
        // Reports a reason that the test can change, always names 12 blocks as the target and
        // requires at least 700, so each label can be traced to one of these values.
        struct EstimateWallet : public SendWallet {
            FeeReason reason{FeeReason::FALLBACK};
            CAmount getMinimumFee(unsigned int bytes, const wallet::CCoinControl& control, int* target, FeeReason* why) override
            {
                if (target) *target = 12;
                if (why) *why = reason;
                // The base supplies the fee itself. It gets no pointer for the reason, so it
                // cannot replace the one written above.
                return SendWallet::getMinimumFee(bytes, control, target, nullptr);
            }
            CAmount getRequiredFee(unsigned int) override { return 700; }
        };
        // The model takes its wallet handle: build it here.
        QSettings().clear();
        // Below the 700 the wallet requires. The page must raise it, and both the fee field and
        // the collapsed line are expected to show 700.
        QSettings().setValue("nTransactionFee", qint64{10});
        WalletFakeNode node;
        WalletFakeNode options_node;
        OptionsModel options{options_node};
        ClientModel client{node, &options};
        auto handle{std::make_unique<EstimateWallet>()};
        EstimateWallet* wallet{handle.get()};
        WalletModel model{std::move(handle), client, nullptr};
        const std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
        {
            SendCoinsDialog page{style.get()};
            page.attachWalletModel(&model);
            QCOMPARE(page.findChild<ZeltarAmountField*>("customFee")->value(), CAmount{700});
            auto* warning{page.findChild<QLabel*>("fallbackFeeWarningLabel")};
            QVERIFY(warning->isVisibleTo(&page));
            QVERIFY(!page.findChild<QLabel*>("labelSmartFee2")->isHidden());
            QCOMPARE(page.findChild<QLabel*>("labelFeeEstimation")->text(), QString{});
            const int lightness{warning->palette().color(QPalette::WindowText).lightness()};
            // The warning's colour follows the lightness of the text colour, so it can be read on
            // light and dark themes. Black text has lightness 0 and gives 255, 176, 48, which is
            // #ffb030 as expected further down. White has 255 and gives, with whole-number
            // division, 204, 91, 30.
            const QColor colour(255 - lightness / 5, 176 - lightness / 3, 48 - lightness / 14);
            QCOMPARE(warning->styleSheet(), "QLabel { color: " + colour.name() + "; }");
            QPalette dark{warning->palette()};
            dark.setColor(QPalette::WindowText, Qt::black);
            warning->setPalette(dark);
            wallet->reason = FeeReason::FALLBACK;
            // Changing the box makes the page refresh its fee labels, and with them the colour
            // taken from the new palette.
            page.findChild<QCheckBox*>("optInRBF")->setChecked(false);
            QCOMPARE(warning->styleSheet(), QString{"QLabel { color: #ffb030; }"});
            QCOMPARE(page.findChild<QLabel*>("labelSmartFee")->text(), ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, 1000) + "/kvB");
            // The stored custom fee chose "Custom:", and the collapsed line shows it.
            QVERIFY(page.findChild<QRadioButton*>("radioCustomFee")->isChecked());
            QCOMPARE(page.findChild<QLabel*>("labelFeeMinimized")->text(), ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, 700) + "/kvB");

            wallet->reason = FeeReason::CONSERVATIVE;
            // Choosing another target triggers the refresh that reads the new reason. The label
            // then names 12 blocks, the target the wallet returned, and not the one selected: 12
            // stands at position 3, not 5.
            page.findChild<QComboBox*>("confTargetSelector")->setCurrentIndex(5);
            QVERIFY(!warning->isVisibleTo(&page));
            QVERIFY(page.findChild<QLabel*>("labelSmartFee2")->isHidden());
            QCOMPARE(page.findChild<QLabel*>("labelFeeEstimation")->text(), QString{"Estimated to begin confirmation within 12 blocks."});
        }
        // The page is already gone at the end of its block; the notifications stop while the
        // client and the model still exist.
        client.stopNotifications();
    }

    void customChangeAddress()
    {
        PageFixture f{[](SendWallet& w) { w.add(DestinationOf(0x75), "Change pot", wallet::AddressPurpose::Receive); }};
        auto* check{f.widget<QCheckBox>("checkBoxCoinControlChange")};
        auto* field{f.widget<QLineEdit>("lineEditCoinControlChange")};
        auto* label{f.widget("labelCoinControlChangeLabel")};
        QVERIFY(!field->isEnabled());
        check->setChecked(true);
        QVERIFY(field->isEnabled());
        // Sends and cancels at the question. The transaction has been created by then, so
        // last_control holds the change address the page passed on. If a send stopped before the
        // creation, the value of the previous one would be returned.
        const auto change_of_send{[&]() -> CTxDestination {
            f.fill(f.rows()[0], PageFixture::BOB, 1'000);
            DialogRecorder boxes{Answer(QMessageBox::Cancel)};
            f.send();
            return f.wallet->last_control ? f.wallet->last_control->m_change_dest : CTxDestination{};
        }};

        // Typed key by key because the page listens to textEdited, which setText and clear do not
        // emit.
        QTest::keyClicks(field, "nonsense");
        QCOMPARE(label->text(), QString{"Warning: Invalid Zeltar address"});
        QCOMPARE(change_of_send(), CTxDestination{CNoDestination{}});

        // From here any destination counts as the wallet's own, so no question is asked. An
        // address with an entry in the address book shows its label and one without shows "(no
        // label)".
        f.wallet->is_mine = true;
        field->clear();
        QTest::keyClicks(field, AddressOf(DestinationOf(0x75)));
        QCOMPARE(label->text(), QString{"Change pot"});
        QCOMPARE(label->styleSheet(), QString{"QLabel{color:black;}"});
        QCOMPARE(change_of_send(), DestinationOf(0x75));
        field->clear();
        QTest::keyClicks(field, AddressOf(DestinationOf(0x76)));
        QCOMPARE(label->text(), QString{"(no label)"});

        // A foreign address needs the explicit Yes.
        f.wallet->is_mine = false;
        for (const int answer : {int(QMessageBox::Cancel), int(QMessageBox::Yes)}) {
            DialogRecorder boxes{[answer](QDialog&) { return answer; }};
            field->clear();
            field->setText("");
            // Emitted by hand with the whole address, so the page sees one edit and asks once.
            // Typing would emit the signal for each key.
            Q_EMIT field->textEdited(AddressOf(PageFixture::CAROL));
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records()[0].title, QString{"Confirm custom change address"});
            QCOMPARE(boxes.records()[0].text, QString{"The address you selected for change is not part of this wallet. Any or all funds in your wallet "
                                                      "may be sent to this address. Are you sure?"});
            if (answer == QMessageBox::Cancel) {
                QCOMPARE(field->text(), QString{});
                QCOMPARE(label->text(), QString{});
            } else {
                QCOMPARE(label->text(), QString{"Warning: Unknown change address"});
                QCOMPARE(label->styleSheet(), QString{"QLabel{color:red;}"});
            }
        }
        // The last answer of the loop was Yes, so the foreign address is now the one in use.
        QCOMPARE(change_of_send(), PageFixture::CAROL);

        // Unchecking forgets it.
        check->setChecked(false);
        QVERIFY(!field->isEnabled());
        QCOMPARE(label->text(), QString{});
        // Unchecking must reach the coin control as well as the panel, or the next send would
        // still pay change to the foreign address.
        QCOMPARE(change_of_send(), CTxDestination{CNoDestination{}});
    }

    void coinControlPanel()
    {
        PageFixture f{[](SendWallet& w) {
            w.selected_coins_balance = 400'000;
            w.addCoin(DestinationOf(0x77), GetScriptForDestination(DestinationOf(0x77)), 400'000, 9, 0, 4, 1'700'000'000);
        }};
        // The option is changed while the page is open, so this also shows that the page follows
        // the change without being made again.
        f.options->setData(f.options->index(OptionsModel::CoinControlFeatures, 0), true);
        QVERIFY(f.widget<QWidget>("frameCoinControl")->isVisibleTo(f.page.get()));
        QVERIFY(f.widget("labelCoinControlAutomaticallySelected")->isVisibleTo(f.page.get()));
        QVERIFY(!f.widget<QWidget>("widgetCoinControl")->isVisibleTo(f.page.get()));

        // The coin dialog edits the page's coin control; closing it updates the panel.
        f.button("pushButtonCoinControl")->click();
        CoinControlDialog* dialog{nullptr};
        // The click opens the dialog without waiting for it to close, and the page gives no access
        // to it, so it is looked up among the top-level windows.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* found{qobject_cast<CoinControlDialog*>(window)}) dialog = found;
        }
        QVERIFY(dialog);
        dialog->findChild<QPushButton*>("pushButtonSelectAll")->click();
        dialog->done(QDialog::Accepted);
        QVERIFY(!f.widget("labelCoinControlAutomaticallySelected")->isVisibleTo(f.page.get()));
        QVERIFY(f.widget<QWidget>("widgetCoinControl")->isVisibleTo(f.page.get()));
        QCOMPARE(f.widget("labelCoinControlQuantity")->text(), QString{"1"});

        // The bytes copy drops the approximation sign.
        f.widget("labelCoinControlBytes")->actions().front()->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), f.widget("labelCoinControlBytes")->text().remove(QString::fromUtf8("≈")));
        f.widget("labelCoinControlFee")->actions().front()->trigger();
        QVERIFY(!QGuiApplication::clipboard()->text().contains(QString::fromUtf8("≈")));
        // A copied figure must be usable as a plain number, so it has no unit after a space
        // either.
        QVERIFY(!QGuiApplication::clipboard()->text().contains(' '));

        // The row amounts reach the figures: change follows the amount.
        f.fill(f.rows()[0], PageFixture::BOB, 100'000);
        // This list is static and shared with the coin dialog. The page must refill it from its
        // rows when an amount changes, since the figures on the panel are computed from it.
        QCOMPARE(CoinControlDialog::payAmounts, QList<CAmount>{100'000});
        QVERIFY(f.widget("labelCoinControlChange")->isEnabled());

        // The send uses the chosen coin only.
        f.widget<QCheckBox>("checkBoxCoinControlChange")->setChecked(true);
        f.wallet->is_mine = true;
        Q_EMIT f.widget<QLineEdit>("lineEditCoinControlChange")->textEdited(AddressOf(DestinationOf(0x77)));
        {
            DialogRecorder boxes{Answer(QMessageBox::Cancel)};
            f.send();
        }
        QVERIFY(f.wallet->last_control->HasSelectedInputs());
        // With this off, the wallet may not add coins beyond the chosen ones, even if they do not
        // cover the payment.
        QVERIFY(!f.wallet->last_control->m_add_inputs);
        QCOMPARE(f.wallet->last_control->m_change_dest, DestinationOf(0x77));

        // Switching the features off discards the choice and the change address.
        f.options->setData(f.options->index(OptionsModel::CoinControlFeatures, 0), false);
        QVERIFY(!f.widget<QWidget>("frameCoinControl")->isVisibleTo(f.page.get()));
        {
            DialogRecorder boxes{Answer(QMessageBox::Cancel)};
            f.send();
        }
        // Hiding the panel is not enough: a choice that stayed in the coin control would steer
        // later sends with nothing on the page showing it.
        QVERIFY(!f.wallet->last_control->HasSelectedInputs());
        QVERIFY(f.wallet->last_control->m_add_inputs);
        QCOMPARE(f.wallet->last_control->m_change_dest, CTxDestination{CNoDestination{}});
    }

    // What the page hands back for the program's last word or another wallet's page: the payment
    // requests no send used, on their rows or waiting for a send to end, in arrival order.
    void paymentRequestsNoSendUsedAreHandedBack()
    {
        PageFixture f;
        // Gives each request a link of its own made from address and amount. The links are what
        // the checks compare, so they tell which requests came back and in what order.
        const auto request{[](const CTxDestination& dest, CAmount amount) {
            SendCoinsRecipient r;
            r.address = AddressOf(dest);
            r.amount = amount;
            r.link = QStringLiteral("zeltar:%1?amount=%2").arg(r.address).arg(amount);
            return r;
        }};
        const auto links{[](const QList<SendCoinsRecipient>& taken) {
            QStringList out;
            for (const SendCoinsRecipient& r : taken) out.append(r.link);
            return out;
        }};
        const SendCoinsRecipient first{request(PageFixture::BOB, 1'000)};
        const SendCoinsRecipient queued{request(PageFixture::CAROL, 2'000)};
        QVERIFY(f.page->acceptPaymentRequest(first));
        // One comes while the confirmation is open; a stop closes it as cancelled.
        {
            QList<SendCoinsRecipient> during;
            DialogRecorder boxes{Answer(QMessageBox::Cancel, [&](QDialog&) {
                QVERIFY(f.page->acceptPaymentRequest(queued));
                // The request is accepted although the page takes no recipients at this moment: it
                // is queued until the send ends.
                QVERIFY(!f.page->recipientsOpen());
            })};
            f.send();
        }
        // After Cancel the first request is still on its row and the second has been given one, so
        // both come back, the older first.
        QCOMPARE(links(f.page->takeUnsentPaymentRequests()), (QStringList{first.link, queued.link}));
        // Handed back once.
        QCOMPARE(f.page->takeUnsentPaymentRequests().size(), qsizetype{0});

        // Taken while the send is still under way: the row and the one waiting for it.
        f.page->clear();
        QVERIFY(f.page->acceptPaymentRequest(first));
        {
            QStringList during;
            DialogRecorder boxes{Answer(QMessageBox::Cancel, [&](QDialog&) {
                f.page->acceptPaymentRequest(queued);
                // Called from within the open question, when the second request has no row yet.
                // Both sources must be joined, rows first and then the queue, to keep the order of
                // arrival.
                during = links(f.page->takeUnsentPaymentRequests());
            })};
            f.send();
            QCOMPARE(during, (QStringList{first.link, queued.link}));
        }

        // A committed send used its rows; one that came during it is still to be paid.
        f.page->clear();
        QVERIFY(f.page->acceptPaymentRequest(first));
        {
            DialogRecorder boxes{Answer(QMessageBox::Yes, [&](QDialog&) { f.page->acceptPaymentRequest(queued); })};
            f.send();
        }
        QCOMPARE(f.wallet->commits.size(), size_t{1});
        // The first request was paid by the commit, and handing it out again could lead to a
        // second payment. The second arrived during the send and is not part of it.
        QCOMPARE(links(f.page->takeUnsentPaymentRequests()), QStringList{queued.link});

        // A row the user removed, emptied or cleared holds nothing to hand back.
        f.page->clear();
        f.page->acceptPaymentRequest(first);
        // Emits the row's own signal, as its remove button would. The row is then hidden and waits
        // for deletion, which the next line carries out.
        Q_EMIT f.rows()[0]->removeEntry(f.rows()[0]);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        f.page->acceptPaymentRequest(queued);
        // Emptying the row must also drop the link it came with, or the request would still be
        // handed back.
        f.rows()[0]->clear();
        QCOMPARE(f.page->takeUnsentPaymentRequests().size(), qsizetype{0});
        f.page->acceptPaymentRequest(first);
        f.page->clear();
        QCOMPARE(f.page->takeUnsentPaymentRequests().size(), qsizetype{0});
    }

    void rows()
    {
        PageFixture f;
        // A single clear row is filled; otherwise a row is added.
        f.page->prefillAddress(AddressOf(PageFixture::BOB));
        QCOMPARE(f.rows().size(), 1);
        QCOMPARE(f.rows()[0]->getValue().address, AddressOf(PageFixture::BOB));
        f.page->prefillAddress(AddressOf(PageFixture::CAROL));
        QCOMPARE(f.rows().size(), 2);
        QCOMPARE(f.rows()[1]->getValue().address, AddressOf(PageFixture::CAROL));

        // Use available balance: the spendable balance less the other rows, the fee subtracted.
        f.rows()[0]->setAmount(20'000'000);
        Q_EMIT f.rows()[1]->useAvailableBalance(f.rows()[1]);
        // The balance of 50'000'000 less the 20'000'000 in the other row.
        QCOMPARE(f.rows()[1]->getValue().amount, CAmount{30'000'000});
        QVERIFY(f.rows()[1]->getValue().subtractFeeFromAmount);
        f.rows()[0]->setAmount(60'000'000);
        Q_EMIT f.rows()[1]->useAvailableBalance(f.rows()[1]);
        // The other row asks for 60'000'000, more than the balance, so the remainder would be
        // -10'000'000. It is held at 0.
        QCOMPARE(f.rows()[1]->getValue().amount, CAmount{0});

        // Removing rows leaves one fresh row.
        Q_EMIT f.rows()[1]->removeEntry(f.rows()[1]);
        QCOMPARE(f.rows().size(), 1);
        // Qt deletes such rows later, through the event queue. Asking for this event type by name
        // carries the deletion out at once, as the test runs no event loop of its own here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Q_EMIT f.rows()[0]->removeEntry(f.rows()[0]);
        QCOMPARE(f.rows().size(), 1);
        QVERIFY(f.rows()[0]->isClear());

        // A payment request during the confirmation waits for the send to end, then gets its row:
        // beside the kept rows after Cancel, alone in the cleared form after a commit.
        for (const QMessageBox::StandardButton answer : {QMessageBox::Cancel, QMessageBox::Yes}) {
            f.fill(f.rows()[0], PageFixture::BOB, 1'000);
            bool accepted{false};
            int rows_during{0};
            DialogRecorder boxes{Answer(answer, [&](QDialog&) {
                SendCoinsRecipient request;
                request.address = AddressOf(PageFixture::CAROL);
                accepted = f.page->acceptPaymentRequest(request);
                rows_during = int(f.rows().size());
            })};
            f.send();
            QVERIFY(accepted);
            // The request was accepted but has no row yet; a row added now would not be part of
            // the question the user is looking at.
            QCOMPARE(rows_during, 1);
            const QList<SendCoinsEntry*> rows{f.rows()};
            QCOMPARE(rows.size(), answer == QMessageBox::Yes ? 1 : 2);
            QCOMPARE(rows.back()->getValue().address, AddressOf(PageFixture::CAROL));
            if (answer == QMessageBox::Cancel) {
                QCOMPARE(rows.front()->getValue().address, AddressOf(PageFixture::BOB));
                Q_EMIT rows.back()->removeEntry(rows.back());
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            }
        }
        QCOMPARE(f.wallet->commits.size(), size_t{1});
        f.page->clear();

        // Escape empties the form; Enter presses none of the buttons.
        f.page->show();
        // Key events need a window that is really shown, so the test waits until the platform
        // reports it.
        QVERIFY(QTest::qWaitForWindowExposed(f.page.get()));
        for (const char* name : {"sendButton", "clearButton", "addButton"}) {
            QVERIFY(!f.button(name)->isDefault());
            // Qt makes push buttons in a dialog auto-default unless told otherwise, and Enter
            // would then press one of them, perhaps Send.
            QVERIFY(!f.button(name)->autoDefault());
        }
        QTest::keyClick(f.page.get(), Qt::Key_Escape);
        // A row added to a shown page appears with the next events.
        QCoreApplication::processEvents();
        QCOMPARE(f.rows().size(), 1);
        QVERIFY(f.rows()[0]->isClear());
        // Escape closes a plain QDialog. Here it must clear the form and leave the page where it
        // is.
        QVERIFY(f.page->isVisible());
    }
};

// The class with Q_OBJECT is declared in a source file, so its generated code is included below,
// after the full class definition.
ZELTAR_GUI_TEST(SendCoinsDialogTests)

#include "sendcoinsdialog_tests.moc"
