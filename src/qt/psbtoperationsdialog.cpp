// The PSBT dialog: summary, analysis status, signing, broadcast, copy and save of one PSBT.
#include <qt/psbtoperationsdialog.h>
#include <qt/forms/ui_psbtoperationsdialog.h>

#include <common/messages.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <node/psbt.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <psbt_finalize.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/optionsmodel.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>
#include <streams.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <QPushButton>

#include <memory>
#include <optional>
#include <string>

namespace {

/** The node's default ceiling on a raw transaction's fee rate, taken for 1000 virtual bytes. */
const CAmount BROADCAST_FEE_CAP{CFeeRate{COIN / 10}.GetFee(1000)};

using Unit = ZeltarUnits::Unit;

// Gives an empty string for a script that maps to no address. Both callers insert the result as it
// is, so such an output appears with its amount and nothing where the address would be.
QString outputAddress(const CTxOut& out)
{
    CTxDestination dest;
    if (!ExtractDestination(out.scriptPubKey, dest)) return {};
    return QString::fromStdString(EncodeDestination(dest));
}

// The binary form behind both copy and save, so the two always carry the same encoding. The
// callers hand out views into the returned stream, which therefore has to stay in a named variable
// until the bytes are used.
DataStream serialisePsbt(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    stream << psbt;
    return stream;
}

} // namespace

// Wires the buttons and leaves signing and broadcasting disabled until loadTransaction has judged
// a PSBT. Copy and save have no such gate, and save walks the outputs of the stored transaction,
// so load a PSBT before the user can reach the dialog.
PSBTOperationsDialog::PSBTOperationsDialog(QWidget* parent, WalletModel* walletModel, ClientModel* clientModel)
    : QDialog(parent, Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_ui(new Ui::PSBTOperationsDialog),
      m_wallet_model(walletModel),
      m_client_model(clientModel)
{
    m_ui->setupUi(this);
    connect(m_ui->signTransactionButton, &QPushButton::clicked, this, &PSBTOperationsDialog::signTransaction);
    connect(m_ui->broadcastTransactionButton, &QPushButton::clicked, this, &PSBTOperationsDialog::broadcastTransaction);
    connect(m_ui->copyToClipboardButton, &QPushButton::clicked, this, &PSBTOperationsDialog::copyToClipboard);
    connect(m_ui->saveButton, &QPushButton::clicked, this, &PSBTOperationsDialog::saveTransaction);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &PSBTOperationsDialog::close);
    m_ui->signTransactionButton->setEnabled(false);
    m_ui->broadcastTransactionButton->setEnabled(false);
}

PSBTOperationsDialog::~PSBTOperationsDialog()
{
    // Frees only the structure of widget pointers. The widgets themselves are children of the
    // dialog and go with the QDialog base.
    delete m_ui;
}

// Replaces the stored PSBT, decides which buttons are usable and redraws. The parameter is taken
// by value because it serves as the scratch copy for finalising.
void PSBTOperationsDialog::loadTransaction(PartiallySignedTransaction psbt)
{
    m_transaction_data = psbt;
    // The argument is finalised, not the stored copy: what is shown and saved stays as it came.
    bool complete{FinalizePSBT(psbt)};
    if (m_wallet_model) {
        size_t n_could_sign{0};
        // With sign=false the wallet only reports how many inputs it could sign. The call also
        // writes complete, so with a wallet both buttons follow the wallet's answer, and without
        // one they follow that of FinalizePSBT.
        const std::optional<common::PSBTError> error{
            m_wallet_model->wallet().fillPsbt(std::nullopt, /*sign=*/false, /*kep32_derivations=*/true, &n_could_sign, m_transaction_data, complete)};
        if (error) {
            setStatus(tr("Failed to load transaction: %1").arg(QString::fromStdString(common::PSBTErrorText(*error).translated)), StatusKind::Error);
            // Leaves before the buttons and the description are touched: on a first load both
            // buttons stay disabled, as the constructor set them.
            return;
        }
        // Signing is offered only if it can add something: not for a complete PSBT, not in a
        // wallet without private keys, and not when the wallet could sign 0 inputs.
        m_ui->signTransactionButton->setEnabled(!complete && !m_wallet_model->wallet().privateKeysDisabled() && n_could_sign > 0);
    } else {
        m_ui->signTransactionButton->setEnabled(false);
    }
    m_ui->broadcastTransactionButton->setEnabled(complete);
    refreshDisplay();
}

// Needs a wallet model, which it uses unchecked: loadTransaction enables the button only in its
// wallet branch. Signatures go into m_transaction_data, so a later copy, save or broadcast
// includes them.
void PSBTOperationsDialog::signTransaction()
{
    // Named so that it lives to the end of the method, past the signing call and the isValid()
    // test. A refused unlock does not stop here; it is reported below if the PSBT is still
    // incomplete.
    WalletModel::UnlockContext ctx{m_wallet_model->requestUnlock()};
    bool complete{false};
    size_t n_signed{0};
    const std::optional<common::PSBTError> error{
        m_wallet_model->wallet().fillPsbt(std::nullopt, /*sign=*/true, /*kep32_derivations=*/true, &n_signed, m_transaction_data, complete)};
    if (error) {
        setStatus(tr("Failed to sign transaction: %1").arg(QString::fromStdString(common::PSBTErrorText(*error).translated)), StatusKind::Error);
        return;
    }

    // Has to come before the messages below: it ends in refreshStatus, which writes the same
    // status bar and would otherwise replace the result of the signing.
    refreshDisplay();
    // The order of the tests matters. A complete PSBT is reported as ready even if the unlock was
    // refused, and the locked wallet is named before the count of signatures is looked at.
    if (complete) {
        setStatus(tr("Signed transaction successfully. Transaction is ready to broadcast."), StatusKind::Info);
        m_ui->broadcastTransactionButton->setEnabled(true);
    } else if (!ctx.isValid()) {
        setStatus(tr("Cannot sign inputs while wallet is locked."), StatusKind::Warning);
    } else if (n_signed > 0) {
        // The count picks the plural form through PluralTranslator: 1 reads "Signed 1 input, but
        // more", 2 reads "Signed 2 inputs, but more".
        setStatus(tr("Signed %n input(s), but more signatures are still required.", "", static_cast<int>(n_signed)), StatusKind::Info);
    } else {
        setStatus(tr("Could not sign any more inputs."), StatusKind::Warning);
    }
}

// Finalises and extracts the network transaction from the stored PSBT, then submits it through the
// node. If extraction fails, the node is never asked.
void PSBTOperationsDialog::broadcastTransaction()
{
    CMutableTransaction mtx;
    if (!FinalizeAndExtractPSBT(m_transaction_data, mtx)) {
        setStatus(tr("Unknown error processing transaction."), StatusKind::Error);
        return;
    }
    const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    std::string err_string;
    // The ceiling is passed as an amount, not as a rate: a tenth of a coin per 1000 virtual bytes,
    // taken for 1000 virtual bytes, is a tenth of a coin.
    const TransactionError result{m_client_model->node().submitTransaction(tx, BROADCAST_FEE_CAP, err_string)};
    if (result == TransactionError::OK) {
        setStatus(tr("Transaction broadcast successfully! Transaction ID: %1").arg(QString::fromStdString(tx->GetHash().ToString())), StatusKind::Info);
    } else {
        // The node's reason (a reject code such as "bad-txns-vout-empty") says what to mend.
        QString failure{QString::fromStdString(common::TransactionErrorText(result).translated)};
        if (!err_string.empty()) failure += QStringLiteral(" (%1)").arg(QString::fromStdString(err_string));
        setStatus(tr("Transaction broadcast failed: %1").arg(failure), StatusKind::Error);
    }
}

void PSBTOperationsDialog::copyToClipboard()
{
    const DataStream stream{serialisePsbt(m_transaction_data)};
    GUIUtil::putTextOnClipboards(QString::fromStdString(Base64Encode(std::span{reinterpret_cast<const unsigned char*>(stream.data()), stream.size()})));
    setStatus(tr("PSBT copied to clipboard."), StatusKind::Info);
}

void PSBTOperationsDialog::saveTransaction()
{
    // Serialised before the file dialog opens, so what is written is the PSBT as it stood when
    // saving was requested.
    const DataStream stream{serialisePsbt(m_transaction_data)};

    const Unit display_unit{m_client_model->optionsModel()->displayUnit()};
    QString suggestion;
    bool first{true};
    // Builds the suggested name from address and amount pairs. Outputs to A and B holding 1 and 2
    // give "A-1-B-2.psbt", with the amounts written in the display unit's format.
    for (const CTxOut& out : m_transaction_data.tx->vout) {
        if (!first) suggestion.append(QLatin1Char('-'));
        first = false;
        suggestion.append(outputAddress(out) + QLatin1Char('-') + ZeltarUnits::formatAmount(display_unit, out.nValue));
    }
    suggestion.append(QStringLiteral(".psbt"));

    const QString filter{tr("Partially Signed Transaction (Binary)") + QStringLiteral(" (*.psbt)")};
    const QString filename{GUIUtil::askSaveFileName(this, tr("Save Transaction Data"), suggestion, filter, nullptr)};
    // An empty name means that the user cancelled; the status line then keeps its earlier message.
    if (filename.isEmpty()) return;

    // A file that was not fully written must not be reported as saved: the user may discard the
    // only other copy. Made afresh and moved into place: a link, FIFO or device at the name is
    // refused and left as it was.
    const auto saved{MakeFileWithContents(GUIUtil::textToPath(filename), std::string_view{reinterpret_cast<const char*>(stream.data()), stream.size()})};
    if (saved) {
        setStatus(tr("PSBT saved to disk."), StatusKind::Info);
    } else {
        setStatus(tr("The PSBT could not be saved to %1: %2.").arg(filename, QString::fromStdString(saved.error().original)), StatusKind::Error);
    }
}

// Each call replaces the previous message, so the last caller wins. A new StatusKind needs its own
// case here, or the bar keeps the colour of the message before.
void PSBTOperationsDialog::setStatus(const QString& text, StatusKind kind)
{
    m_ui->statusBar->setText(text);
    switch (kind) {
    case StatusKind::Info:
        m_ui->statusBar->setStyleSheet(QStringLiteral("QLabel { background-color : lightgreen }"));
        break;
    case StatusKind::Warning:
        m_ui->statusBar->setStyleSheet(QStringLiteral("QLabel { background-color : orange }"));
        break;
    case StatusKind::Error:
        m_ui->statusBar->setStyleSheet(QStringLiteral("QLabel { background-color : red }"));
        break;
    }
    m_ui->statusBar->show();
}

// Redraws everything from m_transaction_data. It sets a status of its own, so a caller with a more
// specific message must set that afterwards.
void PSBTOperationsDialog::refreshDisplay()
{
    m_ui->transactionDescription->setText(describeTransaction(m_transaction_data));
    refreshStatus(m_transaction_data);
}

// Builds an HTML fragment: one line per output, then the fee and total if known, then the count of
// unsigned inputs.
QString PSBTOperationsDialog::describeTransaction(const PartiallySignedTransaction& psbt)
{
    QString text;
    // Sums every output, own addresses included, and leaves the fee out: outputs of 3 and 2 with a
    // fee of 0.01 give a total of 5.
    CAmount total{0};
    for (const CTxOut& out : psbt.tx->vout) {
        total += out.nValue;
        text.append(QStringLiteral(" * "));
        // Outputs and the fee are always given in ZLT; only the total follows the display unit
        // chosen in the options.
        text.append(tr("Sends %1 to %2").arg(ZeltarUnits::formatAmountWithUnit(Unit::ZLT, out.nValue), outputAddress(out)));
        if (m_wallet_model && m_wallet_model->wallet().outputIsMine(out)) {
            text.append(QStringLiteral(" (") + tr("own address") + QStringLiteral(")"));
        }
        text.append(QStringLiteral("<br>"));
    }

    const PSBTReport analysis{node::AnalyzePSBT(psbt)};
    text.append(QStringLiteral(" * "));
    // The fee is optional. Without it the total is withheld too, although the sum of the outputs
    // is known, and one sentence stands for both.
    if (analysis.fee) {
        text.append(tr("Pays transaction fee: "));
        text.append(ZeltarUnits::formatAmountWithUnit(Unit::ZLT, *analysis.fee));
        text.append(QStringLiteral("<hr />"));
        const Unit display_unit{m_client_model->optionsModel()->displayUnit()};
        text.append(QStringLiteral("<b>%1</b>: <b>%2</b>").arg(tr("Total Amount"), ZeltarUnits::formatAmountHtml(display_unit, total)));
        QStringList alternatives;
        // Repeats the total in the units not chosen for display: with three units in the list, the
        // line reads "(=x or y)".
        for (const Unit unit : ZeltarUnits::availableUnitList()) {
            if (unit != display_unit) alternatives.append(ZeltarUnits::formatAmountHtml(unit, total));
        }
        text.append(QStringLiteral("<br /><span style='font-size:10pt; font-weight:normal;'>(=%1)</span>")
                        .arg(alternatives.join(QStringLiteral(" ") + tr("or") + QStringLiteral(" "))));
    } else {
        text.append(tr("Unable to calculate transaction fee or total transaction amount."));
    }

    const size_t unsigned_inputs{CountPSBTUnsignedInputs(psbt)};
    if (unsigned_inputs > 0) {
        text.append(QStringLiteral("<br><br>"));
        text.append(tr("Transaction has %n unsigned input(s).", "", static_cast<int>(unsigned_inputs)));
    }
    return text;
}

// Turns the role that must act next into a status line. Pass the stored PSBT: countSignableInputs
// looks at m_transaction_data, not at the argument.
void PSBTOperationsDialog::refreshStatus(const PartiallySignedTransaction& psbt)
{
    const PSBTReport analysis{node::AnalyzePSBT(psbt)};
    const size_t signable{countSignableInputs()};
    // With no input or no output every input is "signed" without one signature, yet no such
    // transaction is valid: its creator's work is not done, whose status is unknown here.
    const PSBTRole next{psbt.tx->vin.empty() || psbt.tx->vout.empty() ? PSBTRole::CREATOR : analysis.next};
    switch (next) {
    case PSBTRole::UPDATER:
        setStatus(tr("Transaction is missing some information about inputs."), StatusKind::Warning);
        break;
    case PSBTRole::SIGNER: {
        // Translated without a count, so PluralTranslator receives -1, declines, and
        // "signature(s)" stays as written.
        QString text{tr("Transaction still needs signature(s).")};
        StatusKind kind{StatusKind::Info};
        // The first reason that applies is the one shown. The null test must lead, because the
        // next one calls into the wallet.
        if (!m_wallet_model) {
            text += QStringLiteral(" ") + tr("(But no wallet is loaded.)");
            kind = StatusKind::Warning;
        } else if (m_wallet_model->wallet().privateKeysDisabled()) {
            text += QStringLiteral(" ") + tr("(But this wallet cannot sign transactions.)");
            kind = StatusKind::Warning;
        } else if (signable == 0) {
            text += QStringLiteral(" ") + tr("(But this wallet does not have the right keys.)");
            kind = StatusKind::Warning;
        }
        setStatus(text, kind);
        break;
    }
    // A PSBT that only lacks finalising counts as ready, because broadcastTransaction finalises it
    // before extracting.
    case PSBTRole::FINALIZER:
    case PSBTRole::EXTRACTOR:
        setStatus(tr("Transaction is fully signed and ready for broadcast."), StatusKind::Info);
        break;
    // CREATOR ends up here, including the one forced above: a PSBT with 0 inputs and 1 output is
    // shown as unknown, not as fully signed.
    default:
        setStatus(tr("Transaction status is unknown."), StatusKind::Error);
        break;
    }
}

// Asks the wallet without signing. No wallet and a wallet error both give 0, so a caller who must
// tell them apart has to test the model first, as refreshStatus does. The complete flag is only
// there to satisfy the call.
size_t PSBTOperationsDialog::countSignableInputs()
{
    if (!m_wallet_model) return 0;
    size_t n_signable{0};
    bool complete{false};
    const std::optional<common::PSBTError> error{
        m_wallet_model->wallet().fillPsbt(std::nullopt, /*sign=*/false, /*kep32_derivations=*/false, &n_signable, m_transaction_data, complete)};
    return error ? 0 : n_signable;
}
