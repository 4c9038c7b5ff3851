// The wallet model's spending operations over a fake wallet handle: the recipient checks and
// their order, creation failures, the fee limit, the commit with its address-book updates and
// the commit failure, and the fee bump's question, its answers and its failures. Also the
// pending transaction's amounts after the fee was subtracted.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <key_io.h>
#include <psbt.h>
#include <qt/optionsmodel.h>
#include <qt/pendingtransaction.h>
#include <qt/test/fakewallet.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>
#include <streams.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Third argument expected on WalletModel::message for both creation failures and commit failures,
// compared as an unsigned integer.
constexpr unsigned int ERROR_STYLE{0x10000402};

// The text depends on the chain parameters selected at the time of the call, so SelectChainParams
// has to run first. The same byte gives the same text again, which is how tests build duplicate
// recipients and later match them against DestinationOf(byte).
QString AddressOf(uint8_t byte)
{
    return QString::fromStdString(EncodeDestination(DestinationOf(byte)));
}

// Label and message default to empty, which matters when sending: an empty message adds no order
// form entry. The fee is taken from the amount only when subtract is passed as true.
SendCoinsRecipient Recipient(const QString& address, CAmount amount, const QString& label = {}, const QString& message = {}, bool subtract = false)
{
    SendCoinsRecipient recipient;
    recipient.address = address;
    recipient.amount = amount;
    recipient.label = label;
    recipient.message = message;
    recipient.subtractFeeFromAmount = subtract;
    return recipient;
}

/** Outputs of these values; with a witness on its one input, so the two encodings differ. */
CTransactionRef TxPaying(const std::vector<CAmount>& values)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(HashOf(0x31)), 0});
    // Without this stack, serializing with and without witness would give the same bytes, and the
    // byte comparison in sendingCommitsRecordsAndAnnounces could not tell which encoding the
    // signal carried.
    mtx.vin[0].scriptWitness.stack.push_back({0x01, 0x02});
    // Output i pays values[i]. The outputs share one script, so position and value are what tell
    // them apart.
    for (const CAmount value : values) mtx.vout.emplace_back(value, GetScriptForDestination(DestinationOf(0x32)));
    return MakeTransactionRef(std::move(mtx));
}

/** Builds a transaction paying the recipients, with a change output at change_position when given. */
FakeWallet::CreateFn Builder(CAmount fee, std::optional<unsigned int> change_position = std::nullopt)
{
    // The fee and position are captured by copy because the returned function is stored in the
    // fake wallet and runs after Builder has returned. The coin control and the sign flag are
    // ignored.
    return [fee, change_position](const std::vector<wallet::CRecipient>& recipients, const wallet::CCoinControl&, bool) {
        std::vector<CAmount> values;
        // A flagged recipient loses the whole fee: 2'000 with a fee of 100 becomes 1'900. The fee
        // is not split between several flagged recipients, so a test that flags two would see it
        // deducted twice.
        for (const wallet::CRecipient& r : recipients) values.push_back(r.subtract_fee ? r.amount - fee : r.amount);
        // The position indexes the finished output list and may be at most the number of
        // recipients. With position 0, {1'000, 1'900} becomes {12'345, 1'000, 1'900}.
        if (change_position) values.insert(values.begin() + *change_position, 12'345);
        return util::Result<wallet::CreatedTransactionResult>{wallet::CreatedTransactionResult{TxPaying(values), fee, {}, change_position}};
    };
}

/** A model whose cached spendable balance is the given amount. */
struct SendFixture : ModelFixture {
    explicit SendFixture(CAmount spendable = 100'000, OptionsModel* options = nullptr) : ModelFixture{options}
    {
        // The wallet's figure has to be in place before the poll, since the poll copies it into
        // the model's cache and the model checks amounts against that cache when no coins are
        // selected.
        wallet->balances = {spendable, 0, 0};
        model->pollBalanceChanged();
        // The poll itself leaves entries in the call log. Clearing them lets a test count from
        // zero, or require an empty log as noRecipientsAsksNothingAndReleasesTheOldTransaction
        // does.
        wallet->clearCalls();
    }
};

// Reads the amounts the transaction holds now, which differ from the entered ones once they have
// been reassigned from the outputs.
std::vector<CAmount> Amounts(const PendingTransaction& tx)
{
    std::vector<CAmount> amounts;
    for (const SendCoinsRecipient& r : tx.recipients()) amounts.push_back(r.amount);
    return amounts;
}

/** Runs a confirmation box's countdown to its end, as its timer would. */
void FinishCountdown(QDialog& dialog)
{
    // The method is called by name through the meta-object, and the call returns false if no such
    // invokable method exists. Three ticks match the opening label "Send (3)". A failed QVERIFY
    // leaves just this helper: the test is marked failed, but the caller runs on.
    for (int tick{0}; tick < 3; ++tick) QVERIFY(QMetaObject::invokeMethod(&dialog, "countDown"));
}

} // namespace

// Each test builds its own fixture, so wallet state does not pass from one to the next; the
// settings store and the chain parameters are shared by the process. Results are read from three
// places: the model's return values and signals, the calls and requests recorded by the fake
// wallet, and the boxes caught by DialogRecorder.
class WalletModelSendTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Needed before the first address is encoded or decoded, because the address format comes
        // from the chain parameters.
        SelectChainParams(ChainType::REGTEST);
        // A default QSettings object picks its store by these two names. They have to be set
        // before the clear below, or it would empty some other store.
        QCoreApplication::setOrganizationName(QStringLiteral("ZeltarTest"));
        QCoreApplication::setApplicationName(QStringLiteral("WalletModelSendTests"));
        // Values left by an interrupted earlier run could otherwise switch options on for tests
        // that expect the defaults.
        QSettings().clear();
    }
    void cleanupTestCase() { QSettings().clear(); }

    // Most cases carry two faults at once, and the status returned shows which check came first.
    void recipientChecksComeInTheirOrder()
    {
        const QString a{AddressOf(0x41)};
        const QString b{AddressOf(0x42)};
        const QString bad{"not-an-address"};
        struct Case {
            const char* name;
            QList<SendCoinsRecipient> recipients;
            WalletModel::StatusCode status;
        };
        // The first recipient {bad, 0} gives InvalidAddress, so the address is checked before the
        // amount. {a, 0} followed by a bad address gives InvalidAmount, so recipients are walked
        // one by one. A fault placed after a duplicate still wins, so duplicates are judged after
        // the walk. The balance may be met but not passed: 60'000 + 40'000 equals the cached
        // 100'000, and one more is refused.
        const std::vector<Case> cases{
            {"invalid address before a zero amount", {Recipient(bad, 0), Recipient(a, 0)}, WalletModel::InvalidAddress},
            {"zero amount", {Recipient(a, 0), Recipient(bad, 10)}, WalletModel::InvalidAmount},
            {"negative amount", {Recipient(a, -5)}, WalletModel::InvalidAmount},
            {"invalid address after a duplicate", {Recipient(a, 10), Recipient(a, 10), Recipient(bad, 10)}, WalletModel::InvalidAddress},
            {"zero amount after a duplicate", {Recipient(a, 10), Recipient(a, 10), Recipient(b, 0)}, WalletModel::InvalidAmount},
            {"duplicate", {Recipient(a, 10), Recipient(b, 10), Recipient(a, 10)}, WalletModel::DuplicateAddress},
            // The text compares exactly: another case is another text, which the wallet would not decode.
            {"balance exactly spent", {Recipient(a, 60'000), Recipient(b, 40'000)}, WalletModel::OK},
            {"one zlettin over the balance", {Recipient(a, 60'000), Recipient(b, 40'001)}, WalletModel::AmountExceedsBalance},
        };
        for (const Case& c : cases) {
            SendFixture f;
            // The fee of 100 comes on top of the amounts. The case that spends exactly 100'000
            // still expects OK, so the model's own check compares the amounts without the fee.
            f.wallet->on_create = Builder(100);
            PendingTransaction tx{c.recipients};
            QVERIFY2(f.model->prepareTransaction(tx, {}).status == c.status, c.name);
            // A refused list must stop before the wallet is asked to create anything, and must
            // leave the pending transaction empty.
            QVERIFY2(f.wallet->count("createTransaction") == (c.status == WalletModel::OK ? 1u : 0u), c.name);
            QVERIFY2((tx.transaction() != nullptr) == (c.status == WalletModel::OK), c.name);
        }
    }

    void noRecipientsAsksNothingAndReleasesTheOldTransaction()
    {
        SendFixture f;
        PendingTransaction tx{{}};
        // A transaction is planted first, so that the null check below proves prepareTransaction
        // dropped it.
        tx.setTransaction(TxPaying({1}));
        const WalletModel::SendCoinsReturn result{f.model->prepareTransaction(tx, {})};
        QCOMPARE(result.status, WalletModel::OK);
        QVERIFY(result.reasonCommitFailed.isEmpty());
        QVERIFY(!tx.transaction());
        // The fixture emptied the log, so this also rules out a balance query for an empty list.
        QVERIFY(f.wallet->calls().empty());
    }

    void selectedCoinsUseTheWalletsFigure()
    {
        // The cached 100'000 would cover both payments below, so refusing 501 can only come from
        // the wallet's figure for the selected coins.
        SendFixture f{100'000};
        f.wallet->on_create = Builder(100);
        f.wallet->selected_coins_balance = 500;
        wallet::CCoinControl control;
        // One selected input is enough to make the model ask the wallet instead of using its
        // cache. The outpoint itself is arbitrary.
        control.SelectInput(COutPoint{Txid::FromUint256(HashOf(0x43)), 0});
        PendingTransaction over{{Recipient(AddressOf(0x41), 501)}};
        QCOMPARE(f.model->prepareTransaction(over, control).status, WalletModel::AmountExceedsBalance);
        // The limit is inclusive here as well: 500 against 500 passes, while 501 did not.
        PendingTransaction exact{{Recipient(AddressOf(0x41), 500)}};
        QCOMPARE(f.model->prepareTransaction(exact, control).status, WalletModel::OK);
        // One query for each prepareTransaction call: the figure for selected coins is asked
        // afresh and not kept from the first call.
        QCOMPARE(f.wallet->count("getAvailableBalance"), size_t{2});
    }

    // The wallet can fail by returning an error or by throwing. Both have to end in the same
    // status and the same kind of message, with no exception leaving prepareTransaction.
    void creationFailuresAreReportedAsSendCoinsMessages()
    {
        struct Case {
            const char* name;
            FakeWallet::CreateFn create;
            QString text;
        };
        // The error result carries an original and a translated text, and the translated one is
        // expected. The return types are spelled out because a lambda that just throws would
        // deduce void, and one returning util::Error would deduce that type instead of the result
        // type.
        const std::vector<Case> cases{
            {"error result",
             [](const auto&, const auto&, bool) -> util::Result<wallet::CreatedTransactionResult> {
                 return util::Error{bilingual_str{"Insufficient funds", "Insufficient funds (translated)"}};
             },
             "Insufficient funds (translated)"},
            {"runtime error",
             [](const auto&, const auto&, bool) -> util::Result<wallet::CreatedTransactionResult> { throw std::runtime_error{"signer went away"}; },
             "signer went away"},
        };
        for (const Case& c : cases) {
            SendFixture f;
            f.wallet->on_create = c.create;
            // The spy has to be attached before the call, since a signal emitted earlier is not
            // recorded.
            QSignalSpy messages{f.model.get(), &WalletModel::message};
            PendingTransaction tx{{Recipient(AddressOf(0x41), 1'000)}};
            QVERIFY2(f.model->prepareTransaction(tx, {}).status == WalletModel::TransactionCreationFailed, c.name);
            QCOMPARE(messages.count(), 1);
            QCOMPARE(messages.at(0).at(0).toString(), QString{"Send Coins"});
            QCOMPARE(messages.at(0).at(1).toString(), c.text);
            QCOMPARE(messages.at(0).at(2).toUInt(), ERROR_STYLE);
        }
    }

    // A fee equal to the limit is accepted and one above it is refused: 2'000 passes and 2'001
    // gives AbsurdFee.
    void theFeeLimitIsStrictAndKeepsTheTransaction()
    {
        for (const CAmount over : {CAmount{0}, CAmount{1}}) {
            SendFixture f;
            f.wallet->max_tx_fee = 2'000;
            f.wallet->on_create = Builder(2'000 + over);
            QSignalSpy messages{f.model.get(), &WalletModel::message};
            PendingTransaction tx{{Recipient(AddressOf(0x41), 1'000)}};
            QCOMPARE(f.model->prepareTransaction(tx, {}).status, over ? WalletModel::AbsurdFee : WalletModel::OK);
            // Checked in both rounds. Unlike the recipient checks, an excessive fee leaves the
            // created transaction and its fee in place, so a caller must go by the status and not
            // by whether a transaction exists.
            QVERIFY(tx.transaction());
            QCOMPARE(tx.fee(), 2'000 + over);
            // AbsurdFee is reported through the status alone. A caller that wants to tell the user
            // has to do so itself.
            QCOMPARE(messages.count(), 0);
        }
    }

    // Looks at the request the wallet received. Signing is asked for unless the wallet has its
    // private keys disabled.
    void creationRequestFollowsTheWalletKind()
    {
        for (const bool keys_disabled : {false, true}) {
            SendFixture f;
            f.wallet->private_keys_disabled = keys_disabled;
            f.wallet->on_create = Builder(100);
            // One plain and one fee-subtracting recipient, so that a flag applied to the wrong
            // entry or to both would show.
            PendingTransaction tx{{Recipient(AddressOf(0x41), 1'000), Recipient(AddressOf(0x42), 2'000, {}, {}, true)}};
            QCOMPARE(f.model->prepareTransaction(tx, {}).status, WalletModel::OK);
            QCOMPARE(f.wallet->create_requests.size(), size_t{1});
            const FakeWallet::CreateRequest& request{f.wallet->create_requests[0]};
            QCOMPARE(request.sign, !keys_disabled);
            // No position is requested, which leaves the placement of a change output to the
            // wallet.
            QVERIFY(!request.change_position);
            QCOMPARE(request.recipients.size(), size_t{2});
            QVERIFY(request.recipients[0].destination == DestinationOf(0x41));
            QCOMPARE(request.recipients[0].amount, CAmount{1'000});
            QVERIFY(!request.recipients[0].subtract_fee);
            QVERIFY(request.recipients[1].subtract_fee);
        }
    }

    void subtractFeeRecipientsShowWhatTheyArePaid()
    {
        SendFixture f;
        // The created outputs are {12'345, 1'000, 1'900}. Index 0 has to be skipped when amounts
        // are read back, or the first recipient would show the change.
        f.wallet->on_create = Builder(100, /*change_position=*/0);
        PendingTransaction tx{{Recipient(AddressOf(0x41), 1'000), Recipient(AddressOf(0x42), 2'000, {}, {}, true)}};
        QCOMPARE(f.model->prepareTransaction(tx, {}).status, WalletModel::OK);
        QCOMPARE(Amounts(tx), (std::vector<CAmount>{1'000, 1'900}));
        // The total follows the reassigned amounts: 1'000 + 1'900, not the 3'000 that was entered.
        QCOMPARE(tx.totalAmount(), CAmount{2'900});
    }

    // Three recipients cover the three address book outcomes: an address not yet stored, one
    // stored under another label, and one whose label already matches.
    void sendingCommitsRecordsAndAnnounces()
    {
        SendFixture f;
        const QString fresh{AddressOf(0x51)};
        const QString renamed{AddressOf(0x52)};
        const QString same{AddressOf(0x53)};
        // The purpose is Receive on purpose: it shows below that renaming an entry does not turn
        // it into a sending address.
        f.wallet->address_book[DecodeDestination(renamed.toStdString())] = {"old name", wallet::AddressPurpose::Receive};
        f.wallet->address_book[DecodeDestination(same.toStdString())] = {"kept", wallet::AddressPurpose::Send};
        // The second recipient has no message, so three recipients should give two order form
        // entries.
        PendingTransaction tx{{Recipient(fresh, 1'000, "new shop", "first order"), Recipient(renamed, 2'000, "new name"),
                               Recipient(same, 3'000, "kept", "third order")}};
        tx.setTransaction(TxPaying({1'000, 2'000, 3'000}));
        // Changed after the fixture's poll, so the cache still holds 100'000. The new figures can
        // reach it only if sendCoins itself polls again.
        f.wallet->balances = {94'000, 6'000, 0};
        QSignalSpy sent{f.model.get(), &WalletModel::coinsSent};
        QSignalSpy changed{f.model.get(), &WalletModel::balanceChanged};

        QVERIFY(f.model->sendCoins(tx));

        QCOMPARE(f.wallet->commits.size(), size_t{1});
        const FakeWallet::Commit& commit{f.wallet->commits[0]};
        QCOMPARE(commit.tx, tx.transaction());
        QVERIFY(commit.values.empty());
        // One "Message" pair for each recipient with a message, in recipient order. The key
        // repeats, so the form has to be a list and not a map.
        const interfaces::WalletOrderForm order_form{{"Message", "first order"}, {"Message", "third order"}};
        QCOMPARE(commit.order_form, order_form);

        // Two writes for three recipients: the entry whose label already matches is left alone.
        QCOMPARE(f.wallet->address_book_writes.size(), size_t{2});
        QVERIFY(f.wallet->address_book_writes[0].dest == DecodeDestination(fresh.toStdString()));
        QCOMPARE(f.wallet->address_book_writes[0].label, std::string{"new shop"});
        // A new entry needs a purpose, because there is no stored one to fall back on.
        QCOMPARE(f.wallet->address_book_writes[0].purpose, std::optional{wallet::AddressPurpose::Send});
        QVERIFY(f.wallet->address_book_writes[1].dest == DecodeDestination(renamed.toStdString()));
        QCOMPARE(f.wallet->address_book_writes[1].label, std::string{"new name"});
        // An absent purpose means "leave it as it is". The stored entry is still Receive
        // afterwards, as the last check of this group confirms.
        QVERIFY(!f.wallet->address_book_writes[1].purpose);
        QVERIFY(f.wallet->address_book.at(DecodeDestination(renamed.toStdString())).purpose == wallet::AddressPurpose::Receive);

        // The expected bytes include the witness. TxPaying adds one, so a signal carrying the
        // stripped encoding would fail the comparison.
        DataStream stream;
        stream << TX_SER_WITH_WITNESS(*tx.transaction());
        const QByteArray expected(reinterpret_cast<const char*>(stream.data()), qsizetype(stream.size()));
        // One signal for each recipient, in their order, and each of them carries the bytes of the
        // same whole transaction.
        QCOMPARE(sent.count(), 3);
        for (int i{0}; i < 3; ++i) {
            QCOMPARE(sent.at(i).at(0).value<WalletModel*>(), f.model.get());
            QCOMPARE(sent.at(i).at(1).value<SendCoinsRecipient>().address, tx.recipients().at(i).address);
            QCOMPARE(sent.at(i).at(2).toByteArray(), expected);
        }

        // The spent balance shows at once, not at the next poll.
        QCOMPARE(f.model->cachedBalances(), (interfaces::WalletBalances{94'000, 6'000, 0}));
        // The poll runs once for the send, not once for each recipient.
        QCOMPARE(changed.count(), 1);
    }

    void aFailedCommitIsReportedAndRecordsNothing()
    {
        struct Case {
            const char* what;
            std::function<void(FakeWallet&)> fail;
            QString text;
        };
        // Declared before the cases because the commit hook refers to it by reference and runs
        // later, inside sendCoins.
        const QString store_failure{"CommitTransaction: Wallet db error, transaction commit failed"};
        // The first wallet throws and its text is shown unchanged. The second refuses with a
        // reason, which is wrapped as "Could not commit transaction" with the reason in brackets
        // on a new line.
        const Case cases[]{
            {"the wallet cannot store it", [&](FakeWallet& w) { w.on_commit = [&](const CTransactionRef&) { throw std::runtime_error{store_failure.toStdString()}; }; },
             store_failure},
            {"the pool refuses it", [](FakeWallet& w) { w.commit_refusal = "txn-mempool-conflict"; }, "Could not commit transaction\n(txn-mempool-conflict)"},
        };
        for (const Case& c : cases) {
            SendFixture f;
            // Records boxes to show that there are none: a failed send is reported through the
            // message signal.
            DialogRecorder boxes;
            c.fail(*f.wallet);
            PendingTransaction tx{{Recipient(AddressOf(0x51), 1'000, "shop", "order")}};
            tx.setTransaction(TxPaying({1'000}));
            QSignalSpy sent{f.model.get(), &WalletModel::coinsSent};
            QSignalSpy messages{f.model.get(), &WalletModel::message};
            QSignalSpy changed{f.model.get(), &WalletModel::balanceChanged};
            // Starts as true, so the check for false depends on sendCoins really having returned
            // it.
            bool result{true};
            // The model has to handle the wallet's exception itself. One that escapes is turned
            // into a failure that shows its text.
            try {
                result = f.model->sendCoins(tx);
            } catch (const std::exception& e) {
                QFAIL(e.what());
            }
            QVERIFY2(!result, c.what);
            QCOMPARE(messages.count(), 1);
            QCOMPARE(messages.at(0).at(0).toString(), QString{"Send Coins"});
            QCOMPARE(messages.at(0).at(1).toString(), c.text);
            QCOMPARE(messages.at(0).at(2).toUInt(), ERROR_STYLE);
            QCOMPARE(sent.count(), 0);
            QCOMPARE(changed.count(), 0);
            QVERIFY(f.wallet->commits.empty());
            QVERIFY(f.wallet->address_book_writes.empty());
            // The address book is not even read, so the recording step must come after a
            // successful commit.
            QCOMPARE(f.wallet->count("getAddressEntry"), size_t{0});
            QCOMPARE(boxes.count(), size_t{0});
        }
    }

    void feeBumpAsksWithTheFeesAndTheButtons()
    {
        for (const bool coin_control : {false, true}) {
            // Declaration order matters: the options refer to this node and the fixture refers to
            // the options, and locals are destroyed in reverse order.
            WalletFakeNode options_node;
            OptionsModel options{options_node};
            options.writeOption(OptionsModel::CoinControlFeatures, coin_control);
            SendFixture f{100'000, &options};
            QString question;
            QStringList buttons;
            bool send_enabled{false};
            QString counting_text;
            bool counting_enabled{true};
            // Runs while the box is open and returns the answer for it. The widgets may be gone
            // once bumpFee returns, so what the checks need is copied into the locals here.
            DialogRecorder boxes{[&](QDialog& dialog) {
                auto& box{static_cast<QMessageBox&>(dialog)};
                question = box.text();
                counting_text = box.button(QMessageBox::Yes)->text();
                counting_enabled = box.button(QMessageBox::Yes)->isEnabled();
                // The label and the enabled state are read before the countdown, the list of
                // buttons after it. Collected earlier, the list would hold "Send (3)" and the
                // later check for "Send" would fail.
                FinishCountdown(dialog);
                for (QAbstractButton* button : box.buttons()) buttons << button->text();
                send_enabled = box.button(QMessageBox::Yes)->isEnabled();
                return int(QMessageBox::Cancel);
            }};
            // Filled with a known hash, so that the comparison after the call proves a cancelled
            // bump leaves the caller's id untouched.
            Txid new_txid{Txid::FromUint256(HashOf(0x61))};
            QVERIFY(!f.model->bumpFee(Txid::FromUint256(HashOf(0x60)), new_txid));
            QCOMPARE(new_txid, Txid::FromUint256(HashOf(0x61)));
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records()[0].title, QString{"Confirm fee bump"});
            QCOMPARE(boxes.records()[0].class_name, QString{"SendConfirmationDialog"});
            // The question opens counting down from 3 seconds.
            QCOMPARE(counting_text, QString{"Send (3)"});
            QVERIFY(!counting_enabled);
            // The replacement must itself be requested as replaceable, so that its fee can be
            // raised again.
            QCOMPARE(f.wallet->bump_replaceable, std::optional{true});
            const auto html{[](CAmount amount) { return ZeltarUnits::formatAmountHtml(ZeltarUnit::ZLT, amount); }};
            // The three figures have to agree: current 1000 plus increase 1500 gives the new fee
            // 2500. The whole text is compared, so a change of markup or wording in the question
            // has to be repeated here.
            QString expected{"Do you want to increase the fee?<br /><table style=\"text-align: left;\"><tr><td>Current fee:</td><td>" + html(1000) +
                             "</td></tr><tr><td>Increase:</td><td>" + html(1500) + "</td></tr><tr><td>New fee:</td><td>" + html(2500) +
                             "</td></tr></table>"};
            if (coin_control) {
                expected += "<br><br>Warning: This may pay the additional fee by reducing change outputs or adding inputs, when necessary. It may "
                            "add a new change output if one does not already exist. These changes may potentially leak privacy.";
            }
            QCOMPARE(question, expected);
            QVERIFY(buttons.contains("Send"));
            QVERIFY(buttons.contains("Cancel"));
            QVERIFY(send_enabled);
            // After Cancel neither path may have begun: no signing for Send and no PSBT for a
            // draft.
            QCOMPARE(f.wallet->count("signFeeBump") + f.wallet->count("fillPsbt"), size_t{0});
        }
    }

    // Yes is the Send button and Save is the "Create Unsigned" button.
    void feeBumpOffersUnsignedOnlyWhereItApplies()
    {
        struct Case {
            const char* name;
            bool psbt_controls;
            bool keys_disabled;
            bool external_signer;
            bool send_enabled;
            bool unsigned_shown;
        };
        // Send is usable when the wallet has its keys or an external signer. The unsigned choice
        // appears when PSBT controls are on, or when the wallet can sign in neither way. Disabled
        // keys with an external signer therefore give Send without the unsigned button.
        const std::vector<Case> cases{
            {"keys", false, false, false, true, false},
            {"keys, PSBT controls", true, false, false, true, true},
            {"watch-only", false, true, false, false, true},
            {"external signer", false, true, true, true, false},
        };
        for (const Case& c : cases) {
            WalletFakeNode options_node;
            OptionsModel options{options_node};
            options.writeOption(OptionsModel::EnablePsbtControls, c.psbt_controls);
            SendFixture f{100'000, &options};
            f.wallet->private_keys_disabled = c.keys_disabled;
            f.wallet->external_signer = c.external_signer;
            bool send_enabled{false};
            bool unsigned_shown{false};
            QString unsigned_text;
            DialogRecorder boxes{[&](QDialog& dialog) {
                auto& box{static_cast<QMessageBox&>(dialog)};
                // Send starts out disabled in any case. Its state says something about the wallet
                // only once the countdown has run out.
                FinishCountdown(dialog);
                send_enabled = box.button(QMessageBox::Yes)->isEnabled();
                // button() returns null for a button the box does not have, so the text may be
                // read only behind this check.
                unsigned_shown = box.button(QMessageBox::Save) != nullptr;
                if (unsigned_shown) unsigned_text = box.button(QMessageBox::Save)->text();
                return int(QMessageBox::Cancel);
            }};
            Txid new_txid;
            QVERIFY2(!f.model->bumpFee(Txid{}, new_txid), c.name);
            QVERIFY2(send_enabled == c.send_enabled, c.name);
            QVERIFY2(unsigned_shown == c.unsigned_shown, c.name);
            if (unsigned_shown) QCOMPARE(unsigned_text, QString{"Create Unsigned"});
        }
    }

    void feeBumpFailuresShowTheirBoxes()
    {
        struct Case {
            const char* name;
            std::function<void(FakeWallet&)> set_up;
            int answer;
            QString text;
        };
        // Yes leads to signing and commit, Save to the draft. Only the first error's translated
        // text is shown, so "second" must not appear, and an empty list gives "()". A PSBT that
        // comes back complete counts as a failed draft.
        const std::vector<Case> cases{
            {"creation fails",
             [](FakeWallet& w) {
                 w.create_bump_result = false;
                 w.create_bump_errors = {bilingual_str{"Transaction has descendants", "Transaction has descendants (translated)"},
                                         UntranslatedText("second")};
             },
             QMessageBox::Yes, "Increasing transaction fee failed<br />(Transaction has descendants (translated))"},
            {"creation fails without a reason", [](FakeWallet& w) { w.create_bump_result = false; }, QMessageBox::Yes,
             "Increasing transaction fee failed<br />()"},
            {"draft comes back complete", [](FakeWallet& w) { w.fill_psbt_complete = true; }, QMessageBox::Save, "Can't draft transaction."},
            {"draft fails", [](FakeWallet& w) { w.fill_psbt_error = common::PSBTError::MISSING_INPUTS; }, QMessageBox::Save,
             "Can't draft transaction."},
            {"signing fails", [](FakeWallet& w) { w.sign_bump_result = false; }, QMessageBox::Yes, "Can't sign transaction."},
            {"commit fails",
             [](FakeWallet& w) {
                 w.commit_bump_result = false;
                 w.commit_bump_errors = {UntranslatedText("insufficient fee")};
             },
             QMessageBox::Yes, "Could not commit transaction<br />(insufficient fee)"},
        };
        for (const Case& c : cases) {
            SendFixture f;
            c.set_up(*f.wallet);
            // The question and the error box both pass through here. They are told apart by title,
            // so the case's answer goes to the question alone.
            DialogRecorder boxes{[&](QDialog& dialog) { return dialog.windowTitle() == "Confirm fee bump" ? c.answer : int(QMessageBox::Ok); }};
            Txid new_txid;
            QVERIFY2(!f.model->bumpFee(Txid{}, new_txid), c.name);
            const auto records{boxes.records()};
            QVERIFY2(!records.empty(), c.name);
            // The last box is the one checked, because the question may have been recorded before
            // it.
            QCOMPARE(records.back().title, QString{"Fee bump error"});
            QCOMPARE(records.back().icon, int(QMessageBox::Critical));
            QCOMPARE(records.back().text, c.text);
            // The id stays null even when the failure comes at the commit, after signing has
            // succeeded.
            QVERIFY2(new_txid.IsNull(), c.name);
        }
    }

    void feeBumpDraftNeverUnlocksAndCopiesThePsbt()
    {
        SendFixture f;
        // Encrypted and locked, so that any attempt to unlock would show up in the requireUnlock
        // spy.
        f.wallet->encrypted = true;
        f.wallet->locked = true;
        // Gives the bump one input and one output of its own, so the PSBT compared below is not
        // that of an empty transaction.
        f.wallet->bump_tx.vin.emplace_back(COutPoint{Txid::FromUint256(HashOf(0x62)), 1});
        f.wallet->bump_tx.vout.emplace_back(7'000, GetScriptForDestination(DestinationOf(0x63)));
        QSignalSpy asked{f.model.get(), &WalletModel::requireUnlock};
        QSignalSpy messages{f.model.get(), &WalletModel::message};
        DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Save); }};
        // Old clipboard text must not be able to satisfy the comparison.
        QGuiApplication::clipboard()->clear();
        Txid new_txid;

        QVERIFY(f.model->bumpFee(Txid::FromUint256(HashOf(0x60)), new_txid));

        // A draft succeeds without broadcasting anything. A caller of bumpFee must therefore
        // expect true together with a null id.
        QVERIFY(new_txid.IsNull());
        QCOMPARE(asked.count(), 0);
        QCOMPARE(f.wallet->count("unlock") + f.wallet->count("signFeeBump") + f.wallet->count("commitFeeBump"), size_t{0});
        QCOMPARE(f.wallet->fill_requests.size(), size_t{1});
        // The request asks the wallet to add key derivations but not to sign, which is why a
        // locked wallet is enough.
        QVERIFY(!f.wallet->fill_requests[0].sign);
        QVERIFY(f.wallet->fill_requests[0].derivations);
        QVERIFY(!f.wallet->fill_requests[0].with_sighash);
        // The expected text is built separately: the bump transaction is wrapped as a PSBT,
        // serialized and encoded as Base64.
        DataStream stream;
        PartiallySignedTransaction{f.wallet->bump_tx}.Serialize(stream);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(Base64Encode(MakeUCharSpan(stream))));
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(0).toString(), QString{"PSBT copied"});
        QCOMPARE(messages.at(0).at(1).toString(), QString{"Fee-bump PSBT copied to clipboard"});
        QCOMPARE(messages.at(0).at(2).toUInt(), 0x10000000u);
        // The question is the only box; success is announced through the message signal.
        QCOMPARE(boxes.count(), size_t{1});
    }

    void feeBumpSendUnlocksForTheBumpAndLocksAgain()
    {
        // In the first round the receiver does nothing, which is what a cancelled passphrase
        // prompt looks like to the model.
        for (const bool unlock_given : {false, true}) {
            SendFixture f;
            f.wallet->encrypted = true;
            f.wallet->locked = true;
            f.wallet->bumped_txid = Txid::FromUint256(HashOf(0x64));
            // Sender and receiver live on the same thread, so the slot runs inside the emission
            // and the wallet is already unlocked when bumpFee goes on. A queued connection would
            // come too late.
            connect(f.model.get(), &WalletModel::requireUnlock, f.model.get(), [&] {
                if (unlock_given) f.model->setWalletLocked(false, f.wallet->passphrase);
            });
            DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Yes); }};
            Txid new_txid;
            QCOMPARE(f.model->bumpFee(Txid::FromUint256(HashOf(0x60)), new_txid), unlock_given);
            // Cancelled: no box beyond the question, nothing signed.
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(new_txid, unlock_given ? Txid::FromUint256(HashOf(0x64)) : Txid{});
            QCOMPARE(f.wallet->count("signFeeBump"), unlock_given ? size_t{1} : size_t{0});
            // Holds in both rounds for different reasons: the wallet was either never unlocked, or
            // unlocked for the bump and locked again. The count of lock calls below tells the two
            // apart.
            QVERIFY(f.wallet->locked);
            QCOMPARE(f.wallet->count("lock"), unlock_given ? size_t{1} : size_t{0});
        }
    }
};

// These tests use PendingTransaction by itself, without a model or a wallet.
class PendingTransactionTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void reassignSkipsTheChangeOutputAndStopsAtTheLast()
    {
        struct Case {
            const char* name;
            std::vector<CAmount> entered;
            std::vector<CAmount> outputs;
            int change_position;
            std::vector<CAmount> amounts;
        };
        // A change position of -1 means no change output. For "change between", recipient 0 takes
        // 10 from index 0, index 1 is skipped, and recipient 1 takes 20 from index 2. When the
        // outputs run out, the remaining recipients keep what was entered: {1'000, 2'000} with the
        // single output 10 becomes {10, 2'000}.
        const std::vector<Case> cases{
            {"no change", {1, 2, 3}, {10, 20, 30}, -1, {10, 20, 30}},
            {"change first", {1'000, 2'000}, {99, 10, 20}, 0, {10, 20}},
            {"change between", {1'000, 2'000}, {10, 99, 20}, 1, {10, 20}},
            {"change last", {1'000, 2'000}, {10, 20, 99}, 2, {10, 20}},
            {"fewer outputs than recipients", {1'000, 2'000}, {10}, -1, {10, 2'000}},
            {"only the change output", {1'000, 2'000}, {99}, 0, {1'000, 2'000}},
        };
        for (const Case& c : cases) {
            QList<SendCoinsRecipient> recipients;
            // Each recipient gets its own address, counting up from 0x71.
            for (size_t i{0}; i < c.entered.size(); ++i) recipients << Recipient(AddressOf(uint8_t(0x71 + i)), c.entered[i]);
            PendingTransaction tx{recipients};
            tx.setTransaction(TxPaying(c.outputs));
            tx.reassignAmounts(c.change_position);
            QVERIFY2(Amounts(tx) == c.amounts, c.name);
        }
    }

    void aNewPendingTransactionHasNoFeeAndTheEnteredTotal()
    {
        PendingTransaction tx{{Recipient(AddressOf(0x71), 1'500), Recipient(AddressOf(0x72), 2'500)}};
        QCOMPARE(tx.fee(), CAmount{0});
        QCOMPARE(tx.totalAmount(), CAmount{4'000});
        QVERIFY(!tx.transaction());
        QCOMPARE(tx.virtualSize(), int64_t{0});
        // Without a transaction there are no outputs to read, so this call must change nothing.
        tx.reassignAmounts(-1);
        QCOMPARE(tx.totalAmount(), CAmount{4'000});

        // Without witness data the virtual size is the serialized size.
        CMutableTransaction mtx;
        // Built by hand because TxPaying adds a witness. Witness bytes count for less in the
        // virtual size, so it would no longer equal the serialized size.
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(HashOf(0x74)), 0});
        mtx.vout.emplace_back(1'500, GetScriptForDestination(DestinationOf(0x75)));
        const CTransactionRef plain{MakeTransactionRef(mtx)};
        tx.setTransaction(plain);
        DataStream stream;
        stream << TX_SER_WITH_WITNESS(*plain);
        QCOMPARE(tx.virtualSize(), int64_t(stream.size()));
        tx.setFee(321);
        QCOMPARE(tx.fee(), CAmount{321});
    }

    // Qt Test runs this slot before the others wherever it stands in the class.
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }
};

// Both classes are declared in a source file and not in a header, so the moc output has to be
// included at the end. Without it their meta-objects would be missing at link time.
ZELTAR_GUI_TEST(WalletModelSendTests)
ZELTAR_GUI_TEST(PendingTransactionTests)

#include "walletmodel_send_tests.moc"
