/*
 * Builds one HTML string from top to bottom out of a single wallet lookup for the row's
 * transaction. The small helpers supply labelled lines, amounts, labels and stored values, while
 * describeHtml() decides which sections appear. Its amounts section takes one of four mutually
 * exclusive routes: immature generated coins, net gain, spending wholly from own inputs, or a
 * mixture. Text from users, peers or stored requests must be escaped before it is appended, since
 * the helpers for lines and blocks insert their value as it is.
 */
#include <qt/transactiondesc.h>

#include <coins.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <policy/virtual_size.h>
#include <qt/guiutil.h>
#include <qt/transactionrecord.h>

#include <QByteArray>

#include <algorithm>
#include <string_view>

namespace {

// The value goes in as markup, which lets the HTML from FormatAmount() through; callers escape
// free text themselves.
QString LabelledLine(const QString& label, const QString& value)
{
    return "<b>" + label + ":</b> " + value + "<br>";
}

QString LabelledBlock(const QString& label, const QString& value)
{
    return "<br><b>" + label + ":</b><br>" + value + "<br>";
}

QString FormatAmount(ZeltarUnit unit, CAmount amount, bool plus_sign = false)
{
    return ZeltarUnits::formatAmountHtml(unit, amount, plus_sign, ZeltarUnits::DigitGrouping::Standard);
}

// A missing key and an empty value look the same to the caller, so one empty() test covers both.
std::string ValueOf(const wallet::mapValue_t& values, const char* key)
{
    const auto it{values.find(key)};
    return it == values.end() ? std::string{} : it->second;
}

/** The escaped label and a blank when the destination has a non-empty label, else nothing. */
QString LabelPrefix(interfaces::Wallet& wallet, const CTxDestination& dest)
{
    std::string name;
    if (wallet.getAddressEntry(dest, &name, nullptr) && !name.empty()) return GUIUtil::htmlEscapeText(name) + " ";
    return QString();
}

} // namespace

// Finds the name by searching for byte patterns, not by parsing the request or its certificates.
// The request must contain one of the two certificate type strings. In an X.509 certificate the
// issuer comes before the subject, so the second common name of the first certificate is its
// subject's. On false, merchant is left untouched.
bool paymentRequestMerchant(const std::string& request, QString& merchant)
{
    const std::string_view data{request};
    static constexpr std::string_view SHA256_TYPE{"\x12\x0bx509+sha256"};
    static constexpr std::string_view SHA1_TYPE{"\x12\x09x509+sha1"};
    if (data.find(SHA256_TYPE) == std::string_view::npos && data.find(SHA1_TYPE) == std::string_view::npos) return false;
    static constexpr std::string_view COMMON_NAME{"\x06\x03\x55\x04\x03", 5};
    const size_t first{data.find(COMMON_NAME)};
    if (first == std::string_view::npos) return false;
    // The search resumes behind the first match, so the same bytes cannot be found twice.
    const size_t second{data.find(COMMON_NAME, first + COMMON_NAME.size())};
    if (second == std::string_view::npos) return false;
    size_t pos{second + COMMON_NAME.size()};
    // Each step forward is checked against the end before the next byte is read, as the request
    // may stop anywhere.
    if (pos >= data.size()) return false;
    const unsigned char tag{static_cast<unsigned char>(data[pos])};
    if (tag != 0x13 && tag != 0x0C) return false;
    if (++pos >= data.size()) return false;
    const unsigned char length{static_cast<unsigned char>(data[pos])};
    // The long form of a DER length would need decoding this does not do: no name rather than a wrong one.
    if (length >= 128) return false;
    ++pos;
    // The length is capped at the bytes that remain: a stated length of 20 with 12 bytes left
    // yields 12. The position is at most data.size() here, which substr() accepts.
    const std::string_view name{data.substr(pos, std::min<size_t>(length, data.size() - pos))};
    merchant = QString::fromUtf8(name.data(), static_cast<int>(name.size()));
    return true;
}

// The sign of the depth picks the wording: -3 reads as a conflict with a transaction that has 3
// confirmations, 0 as unconfirmed, and a positive depth is compared with the recommended count.
// Mempool presence and abandonment matter only at depth 0.
QString TransactionDesc::statusText(const interfaces::WalletTxStatus& status, bool in_mempool)
{
    const int depth{status.depth};
    if (depth < 0) return tr("conflicted with a transaction with %1 confirmations").arg(-depth);
    if (depth == 0) {
        QString text{in_mempool ? tr("0/unconfirmed, in memory pool") : tr("0/unconfirmed, not in memory pool")};
        if (status.is_abandoned) text += QStringLiteral(", ") + tr("abandoned");
        return text;
    }
    if (depth < TransactionRecord::RecommendedConfirmations) return tr("%1/unconfirmed").arg(depth);
    return tr("%1 confirmations").arg(depth);
}

QString TransactionDesc::describeHtml(interfaces::Node& node, interfaces::Wallet& wallet, const TransactionRecord& rec, ZeltarUnit unit)
{
    interfaces::WalletTxStatus status;
    interfaces::WalletOrderForm order_form;
    bool in_mempool{false};
    int num_blocks{0};
    // One call fills the status, order form and mempool flag along with the summary that the rest
    // of the method reads.
    const interfaces::WalletTxSummary wtx{wallet.getWalletTxWithStatus(rec.txid, status, order_form, in_mempool, num_blocks)};

    QString html;
    html.reserve(4000);
    html += "<html><font face='verdana, arial, helvetica, sans-serif'>";
    // This has to come before the dereference of wtx.tx below. The early return closes the same
    // tags as the normal end.
    if (!wtx.tx) {
        // The transaction left the wallet after the row was read (abandoned and removed, for example).
        html += LabelledLine(tr("Transaction ID"), rec.txidString());
        html += tr("The transaction is no longer in the wallet.");
        html += "</font></html>";
        return html;
    }
    const CTransaction& tx{*wtx.tx};
    const CAmount credit{wtx.credit};
    const CAmount debit{wtx.debit};
    const CAmount net{credit - debit};

    html += "<b>" + tr("Status") + ":</b> " + statusText(status, in_mempool);
    html += "<br>";
    // A zero time leaves the date blank.
    html += LabelledLine(tr("Date"), wtx.time ? GUIUtil::dateTimeText(wtx.time) : QString());

    // Origin.
    if (wtx.is_coinbase) {
        html += LabelledLine(tr("Source"), tr("Generated"));
    } else if (!ValueOf(wtx.values, "from").empty()) {
        html += LabelledLine(tr("From"), GUIUtil::htmlEscapeText(ValueOf(wtx.values, "from")));
    } else if (net > 0) {
        // For a net gain the sender is not known, so the row's receiving address is shown instead,
        // and only if the wallet has an entry for it. Otherwise no origin line appears.
        const CTxDestination address{DecodeDestination(rec.address)};
        std::string name;
        if (IsValidDestination(address) && wallet.getAddressEntry(address, &name, nullptr)) {
            html += LabelledLine(tr("From"), tr("unknown"));
            html += "<b>" + tr("To") + ":</b> " + GUIUtil::htmlEscapeText(rec.address);
            const QString own{tr("own address")};
            if (!name.empty()) {
                html += " (" + own + ", " + tr("label") + ": " + GUIUtil::htmlEscapeText(name) + ")";
            } else {
                html += " (" + own + ")";
            }
            html += "<br>";
        }
    }

    // Online destination.
    const std::string to{ValueOf(wtx.values, "to")};
    // A stored destination is printed once here; the loop over outputs below then leaves out its
    // own address lines.
    if (!to.empty()) {
        const CTxDestination dest{DecodeDestination(to)};
        html += "<b>" + tr("To") + ":</b> " + LabelPrefix(wallet, dest) + GUIUtil::htmlEscapeText(to) + "<br>";
    }

    // Amounts.
    const bool all_inputs_mine{std::all_of(wtx.input_is_mine.begin(), wtx.input_is_mine.end(), [](bool mine) { return mine; })};
    // Generated coins with no credit yet would show as zero, so their value is summed from the
    // outputs. This test comes first because such a transaction has no net gain and would fall
    // into a later branch.
    if (wtx.is_coinbase && credit == 0) {
        CAmount unmatured{0};
        for (const CTxOut& txout : tx.vout) unmatured += wallet.getCredit(txout);
        html += "<b>" + tr("Credit") + ":</b> ";
        if (status.is_confirmed) {
            html += FormatAmount(unit, unmatured) + " (" + tr("matures in %n more block(s)", "", status.blocks_to_maturity) + ")";
        } else {
            html += "(" + tr("not accepted") + ")";
        }
        html += "<br>";
    } else if (net > 0) {
        html += LabelledLine(tr("Credit"), FormatAmount(unit, net));
    } else if (all_inputs_mine) {
        for (size_t i{0}; i < tx.vout.size(); ++i) {
            // Own outputs, change among them, are skipped. An output without an ownership flag
            // counts as someone else's.
            if (i < wtx.output_is_mine.size() && wtx.output_is_mine[i]) continue;
            const CTxOut& txout{tx.vout[i]};
            CTxDestination dest;
            // A script without a destination gets no address line, but its amount is still listed.
            if (to.empty() && ExtractDestination(txout.scriptPubKey, dest)) {
                html += "<b>" + tr("To") + ":</b> " + LabelPrefix(wallet, dest) + GUIUtil::htmlEscapeText(EncodeDestination(dest)) + "<br>";
            }
            html += LabelledLine(tr("Debit"), FormatAmount(unit, -txout.nValue));
        }
        // all_of() is true for an empty list, so the size check is needed to keep missing flags
        // from passing as ownership.
        const bool all_outputs_mine{std::all_of(wtx.output_is_mine.begin(), wtx.output_is_mine.end(), [](bool mine) { return mine; }) &&
                                    wtx.output_is_mine.size() >= tx.vout.size()};
        if (all_outputs_mine) {
            // Change is taken out so that only the amount moved is shown. With a debit of 1000, an
            // own output of 700 and change of 290, the credit is 990 and both totals show 700,
            // while the net amount is the fee of 10.
            const CAmount value{credit - wtx.change};
            html += LabelledLine(tr("Total debit"), FormatAmount(unit, -value));
            html += LabelledLine(tr("Total credit"), FormatAmount(unit, value));
        }
        const CAmount fee{debit - tx.GetValueOut()};
        if (fee > 0) html += LabelledLine(tr("Transaction fee"), FormatAmount(unit, -fee));
    } else {
        // Some inputs belong to others, so no fee or payee can be attributed to the wallet. Only
        // its own inputs and outputs are listed, one by one.
        for (size_t i{0}; i < tx.vin.size(); ++i) {
            if (i < wtx.input_is_mine.size() && wtx.input_is_mine[i]) html += LabelledLine(tr("Debit"), FormatAmount(unit, -wallet.getDebit(tx.vin[i])));
        }
        for (size_t i{0}; i < tx.vout.size(); ++i) {
            if (i < wtx.output_is_mine.size() && wtx.output_is_mine[i]) {
                html += LabelledLine(tr("Credit"), FormatAmount(unit, wallet.getCredit(tx.vout[i])));
            }
        }
    }
    // The only amount that asks for a plus sign, so that a gain stands out from a loss.
    html += LabelledLine(tr("Net amount"), FormatAmount(unit, net, true));

    // Notes stored with the transaction.
    const std::string message{ValueOf(wtx.values, "message")};
    if (!message.empty()) html += LabelledBlock(tr("Message"), GUIUtil::htmlEscapeText(message, true));
    const std::string comment{ValueOf(wtx.values, "comment")};
    if (!comment.empty()) html += LabelledBlock(tr("Comment"), GUIUtil::htmlEscapeText(comment, true));

    html += LabelledLine(tr("Transaction ID"), rec.txidString());
    html += "<b>" + tr("Transaction total size") + ":</b> " + QString::number(tx.ComputeSerializedSize()) + " bytes<br>";
    html += "<b>" + tr("Transaction virtual size") + ":</b> " + QString::number(TransactionVirtualSize(tx, 0, g_bytes_per_sigop)) + " bytes<br>";
    html += LabelledLine(tr("Output index"), QString::number(rec.outputIndex()));

    // Entries with other keys are passed over, and a payment request adds a line only when a
    // merchant name can be read from it.
    for (const auto& [key, value] : order_form) {
        if (key == "Message") {
            html += LabelledBlock(tr("Message"), GUIUtil::htmlEscapeText(value, true));
        } else if (key == "PaymentRequest") {
            QString merchant;
            if (paymentRequestMerchant(value, merchant)) {
                // Escaping comes after the name is inserted, because the name consists of bytes
                // taken from the stored request.
                html += LabelledLine(tr("Merchant"), GUIUtil::htmlEscapeText(tr("%1 (Certificate was not verified)").arg(merchant)));
            }
        }
    }

    if (wtx.is_coinbase) {
        html += "<br>" +
                tr("Generated coins must mature %1 blocks before they can be spent. When you generated this block, it was broadcast to the network to "
                   "be added to the block chain. If it fails to get into the chain, its state will change to \"not accepted\" and it won't be "
                   "spendable. This may occasionally happen if another node generates a block within a few seconds of yours.")
                    .arg(QStringLiteral("101")) +
                "<br>";
    }

    // Here ownership is asked of the wallet for each input and output, not read from the flags in
    // the summary.
    if (node.logCategoryMask() != 0) {
        html += "<hr><br>" + tr("Debug information") + "<br><br>";
        for (const CTxIn& txin : tx.vin) {
            if (wallet.inputIsMine(txin)) html += LabelledLine(tr("Debit"), FormatAmount(unit, -wallet.getDebit(txin)));
        }
        for (const CTxOut& txout : tx.vout) {
            if (wallet.outputIsMine(txout)) html += LabelledLine(tr("Credit"), FormatAmount(unit, wallet.getCredit(txout)));
        }
        html += "<br><b>" + tr("Transaction") + ":</b><br>";
        html += GUIUtil::htmlEscapeText(tx.ToString(), true);
        html += "<br><b>" + tr("Inputs") + ":</b>";
        html += "<ul>";
        for (const CTxIn& txin : tx.vin) {
            const std::optional<Coin> coin{node.unspentCoin(txin.prevout)};
            // An input for which the node returns no unspent coin is left out of the list, so the
            // list can be shorter than the transaction's inputs.
            if (!coin) continue;
            html += "<li>";
            CTxDestination dest;
            if (ExtractDestination(coin->out.scriptPubKey, dest)) html += LabelPrefix(wallet, dest) + QString::fromStdString(EncodeDestination(dest));
            html += " " + tr("Amount") + "=" + FormatAmount(unit, coin->out.nValue);
            html += " IsMine=" + (wallet.outputIsMine(coin->out) ? tr("true") : tr("false")) + "</li>";
        }
        html += "</ul>";
    }
    html += "</font></html>";
    return html;
}
