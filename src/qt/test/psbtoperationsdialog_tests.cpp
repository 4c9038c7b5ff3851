// The PSBT dialog over real regtest wallets and a real memory pool: what loading shows and
// enables, the summary and status lines, partial and complete signing across two wallets,
// a locked wallet, broadcast into the pool and its refusals with the node's reason, a transaction
// without inputs or outputs, and copy and save.
#include <qt/test/guitest.h>

#include <common/messages.h>
#include <key_io.h>
#include <node/transaction.h>
#include <psbt.h>
#include <psbt_finalize.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/test/descriptorwallethelper.h>
#include <qt/test/plantedfiles.h>
#include <qt/test/realwalletfixture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>
#include <streams.h>
#include <support/allocators/secure.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// Builds PSBTs by hand, hands them to a PSBTOperationsDialog and compares its status text, status
// colour and button states after each operation. PsbtWallets supplies the chain, two wallets,
// their models and a node whose broadcasts reach a pool that the tests can inspect. A PSBT starts
// in spend(), may gain key data in updatedBy() or signatures in signWith(), and is then loaded
// through a DialogView. The fixture is declared first in a test, because the dialogs use its
// models by pointer and must be gone before it. The colour strings are compared as whole style
// sheets, so they must match the dialog's text exactly.
const QString LIGHTGREEN{QStringLiteral("QLabel { background-color : lightgreen }")};
const QString ORANGE{QStringLiteral("QLabel { background-color : orange }")};
const QString RED{QStringLiteral("QLabel { background-color : red }")};
// Tests subtract this from a coin's value to leave the fee. At 10'000 it is far below the cap of
// 10'000'000 (0.1 ZLT) that broadcastRefusals() exceeds.
constexpr CAmount FEE{10'000};

/** Broadcasts into the wallet fixture's real pool, as the node would. */
class PoolNode : public WalletFakeNode
{
public:
    // Only a reference is kept, so the context must outlive this node.
    explicit PoolNode(node::NodeContext& context) : m_context{context} {}
    TransactionError submitTransaction(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) override
    {
        // The call does not wait for validation callbacks. The node's reason for a refusal comes
        // back through err_string, and the refusal tests look for it in the dialog's status line.
        return node::BroadcastTransaction(m_context, std::move(tx), err_string, max_tx_fee, node::TxBroadcast::MEMPOOL_AND_RELAY, /*wait_callback=*/false);
    }

private:
    node::NodeContext& m_context;
};

// An input names only the outpoint it spends, while a witness signature also commits to the amount
// and needs the script, so the two travel together.
struct SpendableCoin {
    COutPoint outpoint;
    CTxOut out;
};

/**
 * Wallet A (RealWallet's own keys, with its funded coin), wallet B with keys of its own on the
 * same chain, a pool, and the models the dialog takes.
 */
struct PsbtWallets {
    // Declaration order matters: node takes its context from real, and client is given node and
    // options. Members are destroyed in reverse, so each is gone before what it refers to.
    RealWallet real;
    PoolNode node{real.fx.context.node};
    WalletFakeNode options_node;
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<ClientModel> client;
    std::shared_ptr<wallet::CWallet> other;
    std::unique_ptr<WalletModel> model_a;
    std::unique_ptr<WalletModel> model_b;
    std::vector<SpendableCoin> coins_a;
    std::vector<SpendableCoin> coins_b;

    explicit PsbtWallets(RealWallet::Keys keys = RealWallet::Keys::OWN) : real{keys}
    {
        // Stored settings outlive a test, so they are cleared before the options model is built;
        // otherwise a display unit or other choice from an earlier test could carry over.
        QSettings().clear();
        // Set before the client model is created, so that the model meets a node that already
        // reports the fixture's tip.
        node.tip_hash = real.tip->GetBlockHash();
        options = std::make_unique<OptionsModel>(options_node);
        client = std::make_unique<ClientModel>(node, options.get());

        other = real.fx.MakeWallet("other");
        other->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        std::vector<std::byte> seed(32);
        // A fixed seed, bytes 0x90 to 0xaf, gives wallet B the same keys and addresses in each
        // run.
        for (size_t i{0}; i < seed.size(); ++i) seed[i] = std::byte(0x90 + i);
        CExtKey master;
        master.SetSeed(seed);
        // Branch 0 serves receiving addresses and branch 1, added next, serves change; the last
        // argument marks the internal one. Without an active receiving descriptor,
        // GetNewDestination() in fund() would have nothing to hand out.
        AddActiveDescriptor(*other, "wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/0/*)", OutputType::BECH32, false);
        AddActiveDescriptor(*other, "wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/1/*)", OutputType::BECH32, true);
        syncToTip(*other);

        // Takes output 0 of each transaction the wallet holds at this moment. Coins added later by
        // fund() do not appear in coins_a, so tests keep the value that fund() returns.
        for (const auto& [txid, wtx] : real.wallet->mapWallet) coins_a.push_back({COutPoint{txid, 0}, wtx.tx->vout[0]});
        model_a = makeModel(real.wallet);
        model_b = makeModel(other);
    }
    ~PsbtWallets()
    {
        // The models refer to the client model and to the wallets, so they go first. The second
        // wallet follows while the fixture that made it still exists.
        model_a.reset();
        model_b.reset();
        other.reset();
        // This runs in the destructor's body, when node and options are still alive, so no
        // notification can reach a member that is already destroyed.
        client->stopNotifications();
    }

    void syncToTip(wallet::CWallet& w)
    {
        std::lock_guard lock{w.cs_wallet};
        // Height and hash must describe the same block. The wallet counts confirmations from this
        // height, so a wallet left without it could not tell how deep its coins are.
        w.m_last_block_processed_height = REAL_WALLET_HEIGHT;
        w.m_last_block_processed = real.tip->GetBlockHash();
    }

    std::unique_ptr<WalletModel> makeModel(const std::shared_ptr<wallet::CWallet>& w)
    {
        auto model{std::make_unique<WalletModel>(wallet::MakeWalletInterface(real.context, w), *client, nullptr)};
        // Polls once by hand, so that the model has looked at the wallet's balance before a test
        // uses it.
        model->pollBalanceChanged();
        return model;
    }

    /** A confirmed coin of amount in w, at a fresh receiving address of w. */
    SpendableCoin fund(wallet::CWallet& w, CAmount amount, unsigned char tag)
    {
        // Held to the end of the function, with cs_main taken inside it further down. Keep that
        // order: two threads taking the same locks in opposite orders can deadlock.
        std::lock_guard lock{w.cs_wallet};
        auto dest{w.GetNewDestination(OutputType::BECH32, "")};
        if (!dest) qFatal("no receiving address");
        CMutableTransaction mtx;
        // The tag makes up the outpoint that the funding transaction claims to spend. Two fundings
        // of one wallet with the same tag would spend the same outpoint and conflict, so each call
        // needs its own.
        mtx.vin.emplace_back(wallet::Foreign(tag, 0));
        mtx.vout.emplace_back(amount, GetScriptForDestination(*dest));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        // Nine blocks below the tip, which makes ten confirmations when the coin's own block is
        // counted.
        const int height{REAL_WALLET_HEIGHT - 9};
        // The wallet is simply told that the transaction sits at position 1 of that block;
        // position 0 belongs to the coinbase. The block itself does not contain it.
        if (!w.AddToWallet(tx, wallet::TxStateConfirmed{real.tip->GetAncestor(height)->GetBlockHash(), height, 1})) qFatal("funding not added");
        std::lock_guard main_lock{cs_main};
        // As no block carries the transaction, its output is put into the chain's coin set
        // directly. Without this the wallet could still sign, but the pool would refuse the spend
        // for missing inputs. The coin is marked as not coming from a coinbase, so no maturity
        // rule applies.
        real.fx.test_chain.chainstate().CoinsTip().InsertCoin(COutPoint{tx->GetHash(), 0}, ::Coin{tx->vout[0], height, false}, false);
        return {COutPoint{tx->GetHash(), 0}, tx->vout[0]};
    }

    CScript ownScript(wallet::CWallet& w)
    {
        // Each call asks for a new receiving address. The script belongs to w, which lets the
        // dialog recognise the output as the wallet's own.
        std::lock_guard lock{w.cs_wallet};
        auto dest{w.GetNewDestination(OutputType::BECH32, "")};
        if (!dest) qFatal("no receiving address");
        return GetScriptForDestination(*dest);
    }
};

/** Spends the coins to the outputs; every input carries its coin as witness data. */
PartiallySignedTransaction spend(const std::vector<SpendableCoin>& coins, const std::vector<CTxOut>& outs)
{
    // Nothing is balanced or checked here. The fee is whatever the coins exceed the outputs by:
    // equal sums give 0, and an empty list on either side gives the malformed transactions that
    // one test needs.
    CMutableTransaction mtx;
    for (const SpendableCoin& c : coins) mtx.vin.emplace_back(c.outpoint);
    mtx.vout = outs;
    PartiallySignedTransaction psbt{mtx};
    // The PSBT constructor creates one input record per transaction input in the same order, so
    // index i means the same coin in both lists.
    for (size_t i{0}; i < coins.size(); ++i) psbt.inputs[i].witness_utxo = coins[i].out;
    return psbt;
}

CScript unrelatedScript(unsigned char fill)
{
    // Twenty bytes is the size of a witness key hash. The hash is a repeated fill byte rather than
    // the hash of a wallet key, so the output counts as foreign, and different fills give
    // different addresses.
    std::array<unsigned char, 20> bytes;
    bytes.fill(fill);
    return GetScriptForDestination(WitnessV0KeyHash{uint160{bytes}});
}

QString addressOf(const CScript& script)
{
    CTxDestination dest;
    // A script without an address, such as a bare OP_RETURN, yields an empty string instead of an
    // error.
    if (!ExtractDestination(script, dest)) return {};
    return QString::fromStdString(EncodeDestination(dest));
}

// The dialog is declared first, so it is fully constructed when the initializers after it search
// for its children by object name. The pointers belong to the dialog and end with it. A renamed
// widget would turn up here as a null pointer.
struct DialogView {
    PSBTOperationsDialog dialog;
    QLabel* status;
    QTextEdit* description;
    QPushButton* sign;
    QPushButton* broadcast;

    DialogView(WalletModel* wallet, ClientModel* client)
        : dialog{nullptr, wallet, client},
          status{dialog.findChild<QLabel*>("statusBar")},
          description{dialog.findChild<QTextEdit*>("transactionDescription")},
          sign{dialog.findChild<QPushButton*>("signTransactionButton")},
          broadcast{dialog.findChild<QPushButton*>("broadcastTransactionButton")}
    {
    }
};

/** What an updater adds: the wallet's key data for its inputs, nothing signed. */
PartiallySignedTransaction updatedBy(WalletModel& model, PartiallySignedTransaction psbt)
{
    bool complete{false};
    size_t n{0};
    // fillPsbt() returns an error, or an empty optional on success, so a set value is the failure.
    // The flags ask for no signing but for key derivation data. The PSBT comes in by value, so the
    // caller's copy stays as it was.
    if (model.wallet().fillPsbt(std::nullopt, false, true, &n, psbt, complete)) qFatal("update failed");
    return psbt;
}

void signWith(WalletModel& model, PartiallySignedTransaction& psbt)
{
    bool complete{false};
    size_t n_signed{0};
    // Signs in place. Whether the PSBT became complete and how many inputs were signed is not
    // checked, so a partly signed result passes here too.
    QVERIFY(!model.wallet().fillPsbt(std::nullopt, true, true, &n_signed, psbt, complete));
}

QString base64Of(const PartiallySignedTransaction& psbt)
{
    // Serializes the whole PSBT, so comparing two of these strings compares every field that is
    // stored, signatures and key data included.
    DataStream stream;
    stream << psbt;
    return QString::fromStdString(Base64Encode(std::span{reinterpret_cast<const unsigned char*>(stream.data()), stream.size()}));
}

} // namespace

// Each slot builds its own PsbtWallets, so pool contents, funded coins and encryption start anew
// and the slots do not depend on their order.
class PSBTOperationsDialogTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Shows the same spend to dialogs whose wallets differ in what they can do, then a damaged
    // one. Each block has a dialog of its own, so no status carries over.
    void loadSetsButtonsAndStatus()
    {
        PsbtWallets w;
        const SpendableCoin& coin{w.coins_a.at(0)};
        const PartiallySignedTransaction unsigned_psbt{spend({coin}, {CTxOut{coin.out.nValue - FEE, unrelatedScript(1)}})};

        {
            DialogView v{w.model_a.get(), w.client.get()};
            // The state before loading is checked so that the enabled button and the colour below
            // can be credited to loadTransaction().
            QVERIFY(!v.sign->isEnabled());
            QVERIFY(!v.broadcast->isEnabled());
            QVERIFY(v.status->styleSheet().isEmpty());
            // The PSBT goes in without key data: the dialog's own wallet adds it on loading, which
            // is why the status speaks of signatures and not of missing information.
            v.dialog.loadTransaction(unsigned_psbt);
            QVERIFY(v.sign->isEnabled());
            QVERIFY(!v.broadcast->isEnabled());
            QCOMPARE(v.status->text(), QStringLiteral("Transaction still needs signature(s)."));
            QCOMPARE(v.status->styleSheet(), LIGHTGREEN);
        }
        {
            PartiallySignedTransaction complete_psbt{unsigned_psbt};
            // Signed outside the dialog, so loading alone has to notice that nothing is left to
            // sign.
            signWith(*w.model_a, complete_psbt);
            DialogView v{w.model_a.get(), w.client.get()};
            v.dialog.loadTransaction(complete_psbt);
            QVERIFY(!v.sign->isEnabled());
            QVERIFY(v.broadcast->isEnabled());
            QCOMPARE(v.status->text(), QStringLiteral("Transaction is fully signed and ready for broadcast."));
            QCOMPARE(v.status->styleSheet(), LIGHTGREEN);
        }
        {
            DialogView v{nullptr, w.client.get()};
            // With no wallet in the dialog, the key data must already be in the PSBT. Without it
            // the status would be the one about missing information, as at the end of
            // summaryListsOutputsFeeAndTotals().
            v.dialog.loadTransaction(updatedBy(*w.model_a, unsigned_psbt));
            QVERIFY(!v.sign->isEnabled());
            QVERIFY(!v.broadcast->isEnabled());
            QCOMPARE(v.status->text(), QStringLiteral("Transaction still needs signature(s). (But no wallet is loaded.)"));
            QCOMPARE(v.status->styleSheet(), ORANGE);
        }
        {
            // A wallet with no keys at all: a blank one, without descriptors.
            std::shared_ptr<wallet::CWallet> blank{w.real.fx.MakeWallet("blank")};
            blank->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK);
            w.syncToTip(*blank);
            std::unique_ptr<WalletModel> blank_model{w.makeModel(blank)};
            DialogView v{blank_model.get(), w.client.get()};
            // Wallet A's key data says which key is needed, so the only thing left to report is
            // that the blank wallet does not hold it.
            v.dialog.loadTransaction(updatedBy(*w.model_a, unsigned_psbt));
            QVERIFY(!v.sign->isEnabled());
            QCOMPARE(v.status->text(), QStringLiteral("Transaction still needs signature(s). (But this wallet does not have the right keys.)"));
            QCOMPARE(v.status->styleSheet(), ORANGE);
        }
        {
            // An input's previous transaction without the output it spends: the wallet's fill fails.
            PartiallySignedTransaction broken{spend({coin}, {CTxOut{coin.out.nValue - FEE, unrelatedScript(1)}})};
            // The witness coin is removed so that the previous transaction added below is the only
            // source for the spent output.
            broken.inputs[0].witness_utxo.SetNull();
            CMutableTransaction prev;
            prev.vout.emplace_back(coin.out);
            // The previous transaction has a single output, index 0, so index 5 points past its
            // end and the fill stops with MISSING_INPUTS.
            broken.tx->vin[0].prevout.n = 5;
            broken.inputs[0].non_witness_utxo = MakeTransactionRef(std::move(prev));
            DialogView v{w.model_a.get(), w.client.get()};
            v.dialog.loadTransaction(broken);
            QCOMPARE(v.status->text(), QStringLiteral("Failed to load transaction: %1")
                                           .arg(QString::fromStdString(common::PSBTErrorText(common::PSBTError::MISSING_INPUTS).translated)));
            QCOMPARE(v.status->styleSheet(), RED);
            // After a failed load no summary is shown, and both buttons stay disabled.
            QVERIFY(v.description->toPlainText().isEmpty());
            QVERIFY(!v.sign->isEnabled());
            QVERIFY(!v.broadcast->isEnabled());
        }
    }

    // Works through clicks, so it covers the connections from the buttons to the operations; most
    // other tests call the dialog's methods directly.
    void buttonsReachTheirOperations()
    {
        PsbtWallets w;
        const SpendableCoin& coin{w.coins_a.at(0)};
        DialogView v{w.model_a.get(), w.client.get()};
        v.dialog.loadTransaction(spend({coin}, {CTxOut{coin.out.nValue - FEE, unrelatedScript(1)}}));
        // The dialog must be visible first, or the last check, that the close button hides it,
        // would pass without any effect of the click.
        v.dialog.show();

        v.sign->click();
        QCOMPARE(v.status->text(), QStringLiteral("Signed transaction successfully. Transaction is ready to broadcast."));
        v.broadcast->click();
        QVERIFY2(v.status->text().startsWith("Transaction broadcast successfully! Transaction ID: "), qPrintable(v.status->text()));
        QCOMPARE(w.real.pool->size(), 1U);
        v.dialog.findChild<QPushButton*>("copyToClipboardButton")->click();
        QCOMPARE(v.status->text(), QStringLiteral("PSBT copied to clipboard."));
        std::vector<GUIUtil::FileDialogRequest> asked;
        // The handler replaces the real file dialog, which would block the test. It captures a
        // local by reference, so it is removed right after the click. The empty answer means that
        // the user cancelled.
        GUIUtil::SetFileDialogHandlerForTesting([&](const GUIUtil::FileDialogRequest& request) {
            asked.push_back(request);
            return GUIUtil::FileDialogAnswer{};
        });
        v.dialog.findChild<QPushButton*>("saveButton")->click();
        GUIUtil::SetFileDialogHandlerForTesting({});
        QCOMPARE(asked.size(), size_t{1});
        QVERIFY(asked.front().save);
        QCOMPARE(asked.front().caption, QStringLiteral("Save Transaction Data"));
        QCOMPARE(asked.front().filter, QStringLiteral("Partially Signed Transaction (Binary) (*.psbt)"));
        v.dialog.findChild<QPushButton*>("closeButton")->click();
        QVERIFY(!v.dialog.isVisible());
    }

    void watchOnlyWalletCannotSign()
    {
        // This wallet knows the coin but holds no private keys, so the message differs from the
        // one for a wallet with the wrong keys.
        PsbtWallets w{RealWallet::Keys::WATCH_ONLY};
        const SpendableCoin& coin{w.coins_a.at(0)};
        DialogView v{w.model_a.get(), w.client.get()};
        v.dialog.loadTransaction(spend({coin}, {CTxOut{coin.out.nValue - FEE, unrelatedScript(1)}}));
        QVERIFY(!v.sign->isEnabled());
        QCOMPARE(v.status->text(), QStringLiteral("Transaction still needs signature(s). (But this wallet cannot sign transactions.)"));
        QCOMPARE(v.status->styleSheet(), ORANGE);
    }

    void summaryListsOutputsFeeAndTotals()
    {
        PsbtWallets w;
        // A display unit other than ZLT separates two rules: the output and fee lines stay in ZLT,
        // while the total uses the chosen unit first.
        w.options->changeDisplayUnit(QVariant::fromValue(ZeltarUnit::mZLT));
        const SpendableCoin& coin{w.coins_a.at(0)};
        const CScript own{w.ownScript(*w.real.wallet)};
        const CScript no_address{CScript{} << OP_RETURN};
        const CAmount to_own{600'000};
        // Inputs and outputs balance: a fee of exactly 0.
        const PartiallySignedTransaction psbt{spend({coin}, {CTxOut{to_own, own}, CTxOut{coin.out.nValue - to_own, no_address}})};

        DialogView v{w.model_a.get(), w.client.get()};
        v.dialog.loadTransaction(psbt);
        // Rich text turns the amounts' non-breaking spaces into U+00A0.
        const QString text{v.description->toPlainText().replace(QChar(0xA0), QLatin1Char(' '))};
        const auto zlt{[](CAmount a) { return ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, a); }};
        // The plain text drops the lines' leading blank.
        QVERIFY2(text.contains("* Sends " + zlt(to_own) + " to " + addressOf(own) + " (own address)\n"), qPrintable(text));
        // An OP_RETURN output has no address, so the line ends right after "to ".
        QVERIFY2(text.contains("\n* Sends " + zlt(coin.out.nValue - to_own) + " to \n"), qPrintable(text));
        QVERIFY2(text.contains("\n* Pays transaction fee: " + zlt(0)), qPrintable(text));
        QVERIFY2(text.contains("Total Amount: "), qPrintable(text));
        QStringList others;
        for (const ZeltarUnit unit : ZeltarUnits::availableUnitList()) {
            // The total is repeated in each remaining unit, in the order of the unit list, so the
            // chosen unit must be left out here.
            if (unit != ZeltarUnit::mZLT) others.append(ZeltarUnits::formatAmountWithUnit(unit, coin.out.nValue));
        }
        // The rich text draws the thin group separators as blanks of a smaller font.
        const QString alternatives{QString{"(=" + others.join(" or ") + ")"}.replace(QChar(0x2009), QLatin1Char(' '))};
        QVERIFY2(text.contains("Total Amount: " + ZeltarUnits::formatAmountWithUnit(ZeltarUnit::mZLT, coin.out.nValue) + "\n"), qPrintable(text));
        QVERIFY2(text.contains(alternatives), qPrintable(text));
        QVERIFY2(text.endsWith("Transaction has 1 unsigned input."), qPrintable(text));

        // An input with no coin data: no fee can be known.
        std::vector<SpendableCoin> with_unknown{coin, SpendableCoin{COutPoint{wallet::Foreign(0x77, 0)}, CTxOut{}}};
        PartiallySignedTransaction missing{spend(with_unknown, {CTxOut{to_own, unrelatedScript(1)}})};
        missing.inputs[1].witness_utxo.SetNull();
        // No wallet is given, so nothing can supply the second coin. One unknown value is enough
        // to make both fee and total impossible, while the count of unsigned inputs still covers
        // both.
        DialogView m{nullptr, w.client.get()};
        m.dialog.loadTransaction(missing);
        QVERIFY(m.description->toPlainText().contains("* Unable to calculate transaction fee or total transaction amount."));
        QVERIFY(m.description->toPlainText().endsWith("Transaction has 2 unsigned inputs."));
        QCOMPARE(m.status->text(), QStringLiteral("Transaction is missing some information about inputs."));
        QCOMPARE(m.status->styleSheet(), ORANGE);
    }

    void signingAcrossTwoWalletsThenBroadcast()
    {
        PsbtWallets w;
        const SpendableCoin second_a{w.fund(*w.real.wallet, 500'000, 0xf1)};
        const SpendableCoin b{w.fund(*w.other, 700'000, 0xf2)};
        const CAmount total{w.coins_a.at(0).out.nValue + second_a.out.nValue + b.out.nValue};
        // Two inputs belong to wallet A and one to wallet B, so neither can finish alone. Only FEE
        // is held back from the sum of all three.
        const PartiallySignedTransaction psbt{spend({w.coins_a.at(0), second_a, b}, {CTxOut{total - FEE, unrelatedScript(3)}})};

        DialogView a{w.model_a.get(), w.client.get()};
        a.dialog.loadTransaction(psbt);
        QVERIFY(a.sign->isEnabled());
        a.dialog.signTransaction();
        // Two of three inputs are signed: this is progress, hence the green status, but broadcast
        // stays disabled.
        QCOMPARE(a.status->text(), QStringLiteral("Signed 2 inputs, but more signatures are still required."));
        QCOMPARE(a.status->styleSheet(), LIGHTGREEN);
        QVERIFY(!a.broadcast->isEnabled());
        QVERIFY(a.description->toPlainText().endsWith("Transaction has 1 unsigned input."));

        // Signing again finds nothing more for wallet A.
        a.dialog.signTransaction();
        QCOMPARE(a.status->text(), QStringLiteral("Could not sign any more inputs."));
        QCOMPARE(a.status->styleSheet(), ORANGE);

        // The copy carries A's signatures to wallet B.
        a.dialog.copyToClipboard();
        QCOMPARE(a.status->text(), QStringLiteral("PSBT copied to clipboard."));
        PartiallySignedTransaction partly;
        std::string error;
        // Decoding what was copied, rather than reusing a PSBT in memory, shows that the clipboard
        // text holds all that the second signer needs.
        QVERIFY(DecodeBase64PSBT(partly, QApplication::clipboard()->text().toStdString(), error));

        DialogView bv{w.model_b.get(), w.client.get()};
        bv.dialog.loadTransaction(partly);
        bv.dialog.signTransaction();
        // B adds only the third signature; the result is complete because A's two came along in
        // the copied data.
        QCOMPARE(bv.status->text(), QStringLiteral("Signed transaction successfully. Transaction is ready to broadcast."));
        QVERIFY(bv.broadcast->isEnabled());

        bv.dialog.broadcastTransaction();
        const QString prefix{QStringLiteral("Transaction broadcast successfully! Transaction ID: ")};
        QVERIFY2(bv.status->text().startsWith(prefix), qPrintable(bv.status->text()));
        // What follows the prefix must be the bare transaction ID: 32 bytes, so 64 hex digits.
        // These checks come before FromHex() below, whose result is dereferenced.
        const QString txid{bv.status->text().mid(prefix.size())};
        QCOMPARE(txid.size(), 64);
        QVERIFY(IsHexString(txid.toStdString()));
        QCOMPARE(bv.status->styleSheet(), LIGHTGREEN);
        QVERIFY(w.real.pool->exists(Txid::FromUint256(*uint256::FromHex(txid.toStdString()))));
    }

    void broadcastRefusals()
    {
        PsbtWallets w;
        const SpendableCoin big{w.fund(*w.real.wallet, 30'000'000, 0xf3)};
        // 0.2 ZLT of fee, above the 0.1 ZLT cap.
        PartiallySignedTransaction expensive{spend({big}, {CTxOut{10'000'000, unrelatedScript(4)}})};
        // The transaction is fully signed, so the fee is the only ground left for refusing it.
        signWith(*w.model_a, expensive);
        DialogView v{w.model_a.get(), w.client.get()};
        v.dialog.loadTransaction(expensive);
        // The fee cap plays no part in enabling the button; it is applied when the transaction is
        // submitted.
        QVERIFY(v.broadcast->isEnabled());
        v.dialog.broadcastTransaction();
        QCOMPARE(v.status->text(), QStringLiteral("Transaction broadcast failed: %1")
                                       .arg(QString::fromStdString(common::TransactionErrorText(TransactionError::MAX_FEE_EXCEEDED).translated)));
        QCOMPARE(v.status->styleSheet(), RED);
        QCOMPARE(w.real.pool->size(), 0U);

        const SpendableCoin& coin{w.coins_a.at(0)};
        DialogView u{nullptr, w.client.get()};
        u.dialog.loadTransaction(spend({coin}, {CTxOut{coin.out.nValue - FEE, unrelatedScript(1)}}));
        // Calling the method directly goes past the button, which is disabled for an unsigned
        // PSBT. The transaction cannot be finalized, so the status is a general error without a
        // reason from the node.
        u.dialog.broadcastTransaction();
        QCOMPARE(u.status->text(), QStringLiteral("Unknown error processing transaction."));
        QCOMPARE(u.status->styleSheet(), RED);
    }

    void transactionWithoutInputsOrOutputsIsNotAnnouncedReady()
    {
        PsbtWallets w;
        const SpendableCoin& coin{w.coins_a.at(0)};
        // With no outputs the whole coin would be fee, yet the expected reason is the empty output
        // list, not the fee.
        PartiallySignedTransaction no_outputs{spend({coin}, {})};
        signWith(*w.model_a, no_outputs);
        struct Case {
            const char* name;
            PartiallySignedTransaction psbt;
            const char* reason;
        };
        // A PSBT without inputs has none left unsigned, so it counts as complete; the third case
        // gets there by a real signature. The status must still not call any of them ready.
        const Case cases[]{
            {"neither inputs nor outputs", spend({}, {}), "bad-txns-vin-empty"},
            {"an output, no input", spend({}, {CTxOut{COIN, unrelatedScript(2)}}), "bad-txns-vin-empty"},
            {"a signed input, no output", no_outputs, "bad-txns-vout-empty"},
        };
        for (const Case& c : cases) {
            DialogView v{w.model_a.get(), w.client.get()};
            v.dialog.loadTransaction(c.psbt);
            QVERIFY2(v.status->text() == QStringLiteral("Transaction status is unknown."), c.name);
            QCOMPARE(v.status->styleSheet(), RED);
            // Broadcast stays offered (the PSBT is complete); the node's refusal names its reason.
            QVERIFY2(v.broadcast->isEnabled(), c.name);
            v.dialog.broadcastTransaction();
            const QString rejected{QStringLiteral("Transaction broadcast failed: %1 (")
                                       .arg(QString::fromStdString(common::TransactionErrorText(TransactionError::MEMPOOL_REJECTED).translated))};
            // The reason is searched for inside the parentheses rather than compared whole, so
            // further detail from the node does not break the test.
            QVERIFY2(v.status->text().startsWith(rejected) && v.status->text().contains(QLatin1String(c.reason)), qPrintable(v.status->text()));
            QCOMPARE(v.status->styleSheet(), RED);
        }
        QCOMPARE(w.real.pool->size(), 0U);
    }

    void lockedWalletAsksAndRelocks()
    {
        PsbtWallets w;
        const SecureString passphrase{"correct horse"};
        QVERIFY(w.model_a->wallet().encryptWallet(passphrase));
        // Encrypting leaves the wallet locked, which is the starting point for both signing
        // attempts.
        QCOMPARE(w.model_a->encryptionStatus(), WalletModel::Locked);
        const SpendableCoin& coin{w.coins_a.at(0)};
        const PartiallySignedTransaction psbt{spend({coin}, {CTxOut{coin.out.nValue - FEE, unrelatedScript(1)}})};

        bool agree{false};
        int asked{0};
        // Takes the place of the passphrase prompt. Sender and receiver live in one thread, so the
        // lambda runs inside the emit, and with agree set the wallet is unlocked before
        // signTransaction() continues.
        connect(w.model_a.get(), &WalletModel::requireUnlock, w.model_a.get(), [&] {
            ++asked;
            if (agree) w.model_a->setWalletLocked(false, passphrase);
        });

        DialogView v{w.model_a.get(), w.client.get()};
        v.dialog.loadTransaction(psbt);
        // Signing is offered although the wallet is locked: which keys it has can be told without
        // decrypting them.
        QVERIFY(v.sign->isEnabled());
        v.dialog.signTransaction();
        QCOMPARE(asked, 1);
        QCOMPARE(v.status->text(), QStringLiteral("Cannot sign inputs while wallet is locked."));
        QCOMPARE(v.status->styleSheet(), ORANGE);
        QVERIFY(!v.broadcast->isEnabled());

        agree = true;
        v.dialog.signTransaction();
        QCOMPARE(asked, 2);
        QCOMPARE(v.status->text(), QStringLiteral("Signed transaction successfully. Transaction is ready to broadcast."));
        // The unlock lasts only for the signing; afterwards the wallet is locked again without any
        // call from the test.
        QCOMPARE(w.model_a->encryptionStatus(), WalletModel::Locked);
    }

    void saveSuggestsNameAndReportsFailures()
    {
        PsbtWallets w;
        w.options->changeDisplayUnit(QVariant::fromValue(ZeltarUnit::mZLT));
        const SpendableCoin& coin{w.coins_a.at(0)};
        const CScript first{unrelatedScript(1)};
        const CScript no_address{CScript{} << OP_RETURN};
        const PartiallySignedTransaction psbt{spend({coin}, {CTxOut{400'000, first}, CTxOut{0, no_address}})};
        // Saving needs no wallet, so the dialog gets none.
        DialogView v{nullptr, w.client.get()};
        v.dialog.loadTransaction(psbt);

        QTemporaryDir dir;
        // Writing to /dev/full fails for lack of space. The expected message names the symbolic
        // link instead, which shows that the save stops before it writes through the link.
        QVERIFY(QFile::link("/dev/full", dir.filePath("full.psbt")));
        // What may be at the chosen name: each is refused and left as it was.
        const PlantedFiles planted{dir.path(), ".psbt"};
        QVERIFY(planted.ok);
        struct Case {
            QString answer;
            QString status;
            QString style;
        };
        const auto refused{[](const QString& path, const QString& reason) { return "The PSBT could not be saved to " + path + ": " + reason + "."; }};
        // The cases run in order on one dialog, and the order counts: the cancelled one expects
        // the status of the save before it, and the last one finds the file that the first one
        // wrote.
        std::vector<Case> cases{
            {dir.filePath("tx.psbt"), "PSBT saved to disk.", LIGHTGREEN},
            // Cancelled: the earlier status stays.
            {QString{}, "PSBT saved to disk.", LIGHTGREEN},
            {dir.filePath("full.psbt"), refused(dir.filePath("full.psbt"), "it is a symbolic link"), RED},
            {planted.link, refused(planted.link, "it is a symbolic link"), RED},
            {planted.dangling, refused(planted.dangling, "it is a symbolic link"), RED},
            {planted.fifo, refused(planted.fifo, "it is not a regular file"), RED},
            {dir.filePath("missing/tx.psbt"), refused(dir.filePath("missing/tx.psbt"), "No such file or directory (2)"), RED},
            // An earlier save is replaced.
            {dir.filePath("tx.psbt"), "PSBT saved to disk.", LIGHTGREEN},
        };
        // The case runs only where the helper could plant a file of another user.
        if (planted.has_foreign) cases.push_back({planted.foreign, refused(planted.foreign, "it belongs to another user"), RED});
        QStringList suggestions;
        for (const Case& c : cases) {
            GUIUtil::SetFileDialogHandlerForTesting([&](const GUIUtil::FileDialogRequest& request) {
                // The suggested name is collected for each request, cancelled or not, and is
                // checked after the loop.
                suggestions.append(request.dir);
                return GUIUtil::FileDialogAnswer{c.answer, request.filter};
            });
            v.dialog.saveTransaction();
            // Removed before the comparisons, since a failing QCOMPARE returns from the test at
            // once and would leave a handler holding references to dead locals.
            GUIUtil::SetFileDialogHandlerForTesting({});
            QCOMPARE(v.status->text(), c.status);
            QCOMPARE(v.status->styleSheet(), c.style);
        }
        // The name joins address and amount of each output with dashes. The second output has no
        // address, so its empty place leaves two dashes in a row.
        QCOMPARE(suggestions.front(), addressOf(first) + "-" + ZeltarUnits::formatAmount(ZeltarUnit::mZLT, 400'000) + "-" + "-" +
                                          ZeltarUnits::formatAmount(ZeltarUnit::mZLT, 0) + ".psbt");

        // Checked after all cases, so one look covers every refused name.
        QVERIFY(planted.Untouched());

        QFile saved(dir.filePath("tx.psbt"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The file holds the binary PSBT, so its bytes are encoded before the comparison. An exact
        // match also shows that the second save replaced the first and did not append to it.
        QCOMPARE(QString::fromStdString(Base64Encode(std::span{reinterpret_cast<const unsigned char*>(saved.readAll().constData()), size_t(saved.size())})),
                 base64Of(psbt));
    }
};

ZELTAR_GUI_TEST(PSBTOperationsDialogTests)

#include "psbtoperationsdialog_tests.moc"
