// The wallet model's spending operations: checking recipients and having the wallet build the
// transaction, committing it and recording the recipients, and replacing an unconfirmed
// transaction by one with a higher fee. GUI thread; each call holds it while the wallet works.
#include <qt/walletmodel.h>

#include <interfaces/node.h>
#include <key_io.h>
#include <node/interface_ui.h>
#include <psbt.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/pendingtransaction.h>
#include <qt/sendcoinsdialog.h>
#include <qt/zeltarunits.h>
#include <streams.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>

#include <QMessageBox>
#include <QSet>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned int STYLE_ERROR{CNodeUIInterface::STYLE_ERROR};
/** Seconds the Send button of the fee-bump question stays disabled. */
constexpr int SEND_CONFIRM_DELAY{3};

// Blocks until the user presses OK. The callers join their reason with `<br />`, which the box
// shows as a line break because its text format is left on Qt's automatic detection.
void ShowFeeBumpError(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, WalletModel::tr("Fee bump error"), text, QMessageBox::Ok);
    GUIUtil::execMessageBox(box);
}

// Shows just the first reason when the wallet reports several. An empty list gives an empty
// string, since front() on an empty vector is undefined; the caller's text then ends in "()".
QString FirstErrorText(const std::vector<bilingual_str>& errors)
{
    return errors.empty() ? QString() : QString::fromStdString(errors.front().translated);
}

} // namespace

// Address and amount are checked row by row, duplicates and balance after the loop, so the first
// bad row decides the status: a zero amount in row 1 is reported before a bad address in row 2.
WalletModel::SendCoinsReturn WalletModel::prepareTransaction(PendingTransaction& transaction, const wallet::CCoinControl& coin_control)
{
    // Drops the transaction of an earlier attempt, so a return from any check below cannot leave
    // an outdated one to be committed.
    transaction.setTransaction(nullptr);
    const QList<SendCoinsRecipient> recipients{transaction.recipients()};
    // OK with no recipients leaves the record without a transaction, so the status alone does not
    // prove there is something to send.
    if (recipients.empty()) return OK;

    CAmount total{0};
    bool subtract_fee{false};
    QSet<QString> addresses;
    std::vector<wallet::CRecipient> wallet_recipients;
    int count{0};
    for (const SendCoinsRecipient& rcp : recipients) {
        const std::string address{rcp.address.toStdString()};
        if (!IsValidDestinationString(address)) return InvalidAddress;
        if (rcp.amount <= 0) return InvalidAmount;
        addresses.insert(rcp.address);
        wallet_recipients.push_back(wallet::CRecipient{DecodeDestination(address), rcp.amount, rcp.subtractFeeFromAmount});
        ++count;
        total += rcp.amount;
        if (rcp.subtractFeeFromAmount) subtract_fee = true;
    }
    // The set keeps one copy of a repeated address while count grows with each row: three rows
    // with one address used twice give 2 < 3.
    if (addresses.size() < count) return DuplicateAddress;

    // The total leaves out the fee. With 100 available, a payment of 100 passes here and can still
    // fail in createTransaction when the fee comes on top.
    if (total > getAvailableBalance(&coin_control)) return AmountExceedsBalance;

    try {
        // A wallet without private keys gets an unsigned transaction, as asking it to sign could
        // not succeed. The empty change position leaves the place of the change output to the
        // wallet.
        auto created{m_wallet->createTransaction(wallet_recipients, coin_control, /*sign=*/!m_wallet->privateKeysDisabled(),
                                                 /*change_position=*/std::nullopt)};
        if (!created) {
            Q_EMIT message(tr("Send Coins"), QString::fromStdString(util::ErrorString(created).translated), STYLE_ERROR);
            return TransactionCreationFailed;
        }
        transaction.setTransaction(created->transaction);
        transaction.setFee(created->fee_paid);
        // A fee taken from the recipients makes their outputs smaller than the amounts they
        // entered, so the rows are brought in line with the built transaction. The index tells
        // change apart from payments; -1 means there is no change output.
        if (subtract_fee && transaction.transaction()) {
            transaction.reassignAmounts(created->change_position ? static_cast<int>(*created->change_position) : -1);
        }
        // The transaction stays in the record: the send dialog stops on the status.
        if (created->fee_paid > m_wallet->getMaxTxFeeSetting()) return AbsurdFee;
    } catch (const std::runtime_error& e) {
        Q_EMIT message(tr("Send Coins"), QString::fromStdString(e.what()), STYLE_ERROR);
        return TransactionCreationFailed;
    }
    return OK;
}

// Needs a record in which prepareTransaction left a transaction, because tx is dereferenced below.
// False means nothing was committed; once the commit succeeds the result is true.
bool WalletModel::sendCoins(PendingTransaction& transaction)
{
    // A stop requested while the confirmation was up: nothing is committed after the request.
    if (m_node.shutdownRequested()) return false;
    const QList<SendCoinsRecipient> recipients{transaction.recipients()};
    interfaces::WalletOrderForm order_form;
    for (const SendCoinsRecipient& rcp : recipients) {
        if (!rcp.message.isEmpty()) order_form.emplace_back("Message", rcp.message.toStdString());
    }

    const CTransactionRef tx{transaction.transaction()};
    // Nothing was broadcast on either failure: the user must learn it, and the send rows stay for another try.
    try {
        // The address book and the coinsSent signals wait for this result, so a failed payment
        // leaves no new labels behind.
        const util::Result<void> committed{m_wallet->commitTransaction(tx, /*values=*/{}, std::move(order_form))};
        if (!committed) {
            Q_EMIT message(tr("Send Coins"), tr("Could not commit transaction") + "\n(" + QString::fromStdString(util::ErrorString(committed).translated) + ")",
                           STYLE_ERROR);
            return false;
        }
    } catch (const std::runtime_error& e) {
        Q_EMIT message(tr("Send Coins"), QString::fromStdString(e.what()), STYLE_ERROR);
        return false;
    }

    DataStream stream;
    // Serialized once, witness data included, and the same bytes go out with each recipient's
    // signal.
    stream << TX_SER_WITH_WITNESS(*tx);
    const QByteArray serialized(reinterpret_cast<const char*>(stream.data()), static_cast<qsizetype>(stream.size()));

    for (const SendCoinsRecipient& rcp : recipients) {
        const CTxDestination dest{DecodeDestination(rcp.address.toStdString())};
        const std::string label{rcp.label.toStdString()};
        std::string stored_label;
        // An unknown address is added as a sending one. A known address is written only if its
        // label differs, and without a purpose, as the entry may not be a sending one. An empty
        // label also counts as different: "Bob" becomes "".
        if (!m_wallet->getAddressEntry(dest, &stored_label, /*purpose=*/nullptr)) {
            m_wallet->setAddressBookEntry(dest, label, wallet::AddressPurpose::Send);
        } else if (stored_label != label) {
            m_wallet->setAddressBookEntry(dest, label, /*purpose=*/std::nullopt);
        }
        // Emitted per recipient, not per transaction: a payment to three recipients gives three
        // signals.
        Q_EMIT coinsSent(this, rcp, serialized);
    }

    // Views show the spent balance at once rather than at the next poll.
    checkBalanceChanged(m_wallet->getBalances());
    return true;
}

// True covers two outcomes: a committed replacement, with its id in new_hash, or a PSBT copied to
// the clipboard, with new_hash left as the caller passed it.
bool WalletModel::bumpFee(Txid hash, Txid& new_hash)
{
    wallet::CCoinControl coin_control;
    // The replacement signals that it can be replaced too, so its fee can be raised again later.
    coin_control.m_replaceable = true;
    std::vector<bilingual_str> errors;
    CAmount old_fee{0};
    CAmount new_fee{0};
    CMutableTransaction mtx;
    // Built before the question so that the dialog can show the actual fees. mtx is still unsigned
    // here, and declining simply discards it.
    if (!m_wallet->createFeeBump(hash, coin_control, errors, old_fee, new_fee, mtx)) {
        ShowFeeBumpError(tr("Increasing transaction fee failed") + "<br />(" + FirstErrorText(errors) + ")");
        return false;
    }

    const ZeltarUnit unit{m_options_model ? m_options_model->displayUnit() : ZeltarUnit::ZLT};
    QString question{tr("Do you want to increase the fee?")};
    question.append("<br />");
    question.append("<table style=\"text-align: left;\">");
    question.append("<tr><td>");
    question.append(tr("Current fee:"));
    question.append("</td><td>");
    question.append(ZeltarUnits::formatAmountHtml(unit, old_fee));
    question.append("</td></tr><tr><td>");
    question.append(tr("Increase:"));
    question.append("</td><td>");
    // Only the difference is shown here: an old fee of 1000 and a new one of 1500 give an increase
    // of 500.
    question.append(ZeltarUnits::formatAmountHtml(unit, new_fee - old_fee));
    question.append("</td></tr><tr><td>");
    question.append(tr("New fee:"));
    question.append("</td><td>");
    question.append(ZeltarUnits::formatAmountHtml(unit, new_fee));
    question.append("</td></tr></table>");
    if (m_options_model && m_options_model->coinControlFeaturesOn()) {
        question.append("<br><br>");
        question.append(tr("Warning: This may pay the additional fee by reducing change outputs or adding inputs, when necessary. It may add a new "
                           "change output if one does not already exist. These changes may potentially leak privacy."));
    }

    // Sending needs keys in the wallet or an external signer; without either, the user can only
    // draft.
    const bool enable_send{!m_wallet->privateKeysDisabled() || m_wallet->hasExternalSigner()};
    const bool always_show_unsigned{m_options_model && m_options_model->psbtControlsOn()};
    SendConfirmationDialog confirmation(tr("Confirm fee bump"), question, "", "", SEND_CONFIRM_DELAY, enable_send, always_show_unsigned, nullptr);
    confirmation.setTextFormat(Qt::RichText);
    const int result{confirmation.exec()};
    // Yes signs and sends, Save drafts a PSBT; any other result, such as closing the dialog,
    // cancels.
    if (result != QMessageBox::Yes && result != QMessageBox::Save) return false;

    if (result == QMessageBox::Save) {
        // Drafting never unlocks the wallet and commits nothing.
        PartiallySignedTransaction psbtx(mtx);
        bool complete{false};
        const std::optional<common::PSBTError> err{
            m_wallet->fillPsbt(/*sighash_type=*/std::nullopt, /*sign=*/false, /*kep32_derivations=*/true, /*n_signed=*/nullptr, psbtx, complete)};
        // Nothing was signed, so a draft should still lack signatures; one reported as complete is
        // refused like an error.
        if (err || complete) {
            ShowFeeBumpError(tr("Can't draft transaction."));
            return false;
        }
        DataStream stream;
        psbtx.Serialize(stream);
        GUIUtil::putTextOnClipboards(QString::fromStdString(Base64Encode(MakeUCharSpan(stream))));
        Q_EMIT message(tr("PSBT copied"), tr("Fee-bump PSBT copied to clipboard"), CNodeUIInterface::STYLE_INFORMATION | CNodeUIInterface::STYLE_MODAL);
        return true;
    }

    // Relocks on every return below when it unlocked the wallet.
    const UnlockContext ctx(requestUnlock());
    // A refused unlock ends the bump without an error box. The context has to live through
    // signing, which needs the unlocked wallet.
    if (!ctx.isValid()) return false;
    if (!m_wallet->signFeeBump(mtx)) {
        ShowFeeBumpError(tr("Can't sign transaction."));
        return false;
    }
    // The question and the unlock prompt kept the event loop running, so a stop may have been
    // requested since the bump began.
    if (m_node.shutdownRequested()) return false;
    // mtx is moved from and must not be used afterwards. hash names the transaction being
    // replaced.
    if (!m_wallet->commitFeeBump(hash, std::move(mtx), errors, new_hash)) {
        ShowFeeBumpError(tr("Could not commit transaction") + "<br />(" + FirstErrorText(errors) + ")");
        return false;
    }
    return true;
}
