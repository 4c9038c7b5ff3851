// The coin control label figures: input sizes by output script, change and dust, the texts.
#include <qt/coincontroldialog.h>

#include <addresstype.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <qt/optionsmodel.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>
#include <script/script.h>
#include <wallet/coincontrol.h>

#include <QLabel>
#include <QString>

#include <algorithm>
#include <cassert>
#include <variant>
#include <vector>

QList<CAmount> CoinControlDialog::payAmounts;
bool CoinControlDialog::subtractFeeFromAmount{false};

namespace {

constexpr unsigned int OUTPUT_BYTES{34};
/** The largest ordinary input estimate; also taken for scripts the table does not know. */
constexpr unsigned int DEFAULT_INPUT_BYTES{148};

struct InputEstimate {
    unsigned int bytes;
    bool witness;
};

InputEstimate EstimateInput(interfaces::Wallet& wallet, const CScript& script)
{
    int witness_version{0};
    std::vector<unsigned char> witness_program;
    if (script.IsWitnessProgram(witness_version, witness_program)) {
        if (witness_version == 0) return {67, true};
        if (witness_version == 1) return {57, true};
        // A future version (a watch-only import can hold one) is counted as the largest
        // estimate rather than ending the program over a display figure.
        return {DEFAULT_INPUT_BYTES, true};
    }
    CTxDestination destination;
    if (ExtractDestination(script, destination)) {
        if (const auto* key_hash{std::get_if<PKHash>(&destination)}) {
            CPubKey pubkey;
            if (wallet.getPubKey(script, ToKeyID(*key_hash), pubkey)) return {pubkey.IsCompressed() ? 148u : 180u, false};
        }
    }
    return {DEFAULT_INPUT_BYTES, false};
}

QLabel* Label(QDialog* dialog, const char* name)
{
    auto* label{dialog->findChild<QLabel*>(name)};
    assert(label);
    return label;
}

} // namespace

void CoinControlDialog::updateLabels(wallet::CCoinControl& coin_control, WalletModel* model, QDialog* dialog)
{
    if (!model) return;

    CAmount pay_amount{0};
    for (const CAmount amount : payAmounts) pay_amount += amount;
    const auto recipients{static_cast<unsigned int>(payAmounts.size())};

    unsigned int quantity{0};
    CAmount amount{0};
    CAmount fee{0};
    CAmount after_fee{0};
    CAmount change{0};
    unsigned int bytes{0};
    unsigned int input_bytes{0};
    bool witness{false};

    const std::vector<COutPoint> outpoints{coin_control.SelectedInputs()};
    const std::vector<interfaces::WalletTxOutput> outputs{model->wallet().getOutputs(outpoints)};
    for (size_t i{0}; i < outputs.size() && i < outpoints.size(); ++i) {
        const interfaces::WalletTxOutput& out{outputs[i]};
        // Unknown or conflicted: left out of the figures, but the user's choice stands.
        if (out.depth < 0) continue;
        if (out.is_spent) {
            coin_control.DeselectInput(outpoints[i]);
            continue;
        }
        ++quantity;
        amount += out.txout.nValue;
        const InputEstimate estimate{EstimateInput(model->wallet(), out.txout.scriptPubKey)};
        input_bytes += estimate.bytes;
        if (estimate.witness) witness = true;
    }

    if (quantity > 0) {
        // One change output besides the recipients; with no recipients, two outputs.
        bytes = input_bytes + (recipients > 0 ? OUTPUT_BYTES * (recipients + 1) : 2 * OUTPUT_BYTES) + 10;
        if (witness) bytes += 2 + quantity;
        if (subtractFeeFromAmount && amount == pay_amount) bytes -= OUTPUT_BYTES;

        // Computed once: the corrections below do not change it.
        fee = model->wallet().getMinimumFee(bytes, coin_control, nullptr, nullptr);

        if (pay_amount > 0) {
            change = amount - pay_amount;
            if (!subtractFeeFromAmount) change -= fee;
            if (change > 0) {
                // The size of a key-hash output script.
                const CTxOut test_output{change, CScript() << std::vector<unsigned char>(24, 0)};
                if (IsDustOutput(test_output, model->node().dustRelayFeeRate())) {
                    fee += change;
                    change = 0;
                    if (subtractFeeFromAmount) bytes -= OUTPUT_BYTES;
                }
            }
            if (change == 0 && !subtractFeeFromAmount) bytes -= OUTPUT_BYTES;
        }

        after_fee = std::max<CAmount>(amount - fee, 0);
    }

    const ZeltarUnit unit{model->optionsModel() ? model->optionsModel()->displayUnit() : ZeltarUnit::ZLT};

    QLabel* quantity_label{Label(dialog, "labelCoinControlQuantity")};
    QLabel* amount_label{Label(dialog, "labelCoinControlAmount")};
    QLabel* fee_label{Label(dialog, "labelCoinControlFee")};
    QLabel* after_fee_label{Label(dialog, "labelCoinControlAfterFee")};
    QLabel* bytes_label{Label(dialog, "labelCoinControlBytes")};
    QLabel* change_label{Label(dialog, "labelCoinControlChange")};
    QLabel* change_text{Label(dialog, "labelCoinControlChangeText")};
    QLabel* fee_text{Label(dialog, "labelCoinControlFeeText")};
    QLabel* after_fee_text{Label(dialog, "labelCoinControlAfterFeeText")};
    QLabel* bytes_text{Label(dialog, "labelCoinControlBytesText")};

    change_text->setEnabled(pay_amount > 0);
    change_label->setEnabled(pay_amount > 0);

    quantity_label->setText(QString::number(quantity));
    amount_label->setText(ZeltarUnits::formatAmountWithUnit(unit, amount));
    fee_label->setText(ZeltarUnits::formatAmountWithUnit(unit, fee));
    after_fee_label->setText(ZeltarUnits::formatAmountWithUnit(unit, after_fee));
    bytes_label->setText(bytes > 0 ? QString::fromUtf8("≈") + QString::number(bytes) : QStringLiteral("0"));
    change_label->setText(ZeltarUnits::formatAmountWithUnit(unit, change));
    if (fee > 0) {
        fee_label->setText(QString::fromUtf8("≈") + fee_label->text());
        after_fee_label->setText(QString::fromUtf8("≈") + after_fee_label->text());
        if (change > 0 && !subtractFeeFromAmount) change_label->setText(QString::fromUtf8("≈") + change_label->text());
    }

    const double fee_vary{bytes > 0 ? double(fee) / bytes : 0.0};
    const QString tool_tip{tr("Can vary +/- %1 zlettin(s) per input.").arg(QString::number(fee_vary))};
    fee_label->setToolTip(tool_tip);
    after_fee_label->setToolTip(tool_tip);
    change_label->setToolTip(tool_tip);
    fee_text->setToolTip(fee_label->toolTip());
    after_fee_text->setToolTip(after_fee_label->toolTip());
    change_text->setToolTip(change_label->toolTip());
    bytes_text->setToolTip(bytes_label->toolTip());

    if (auto* insufficient{dialog->findChild<QLabel*>("labelCoinControlInsuffFunds")}) insufficient->setVisible(change < 0);
}
