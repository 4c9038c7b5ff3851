// The coin control dialog: the coin tree, its menu, locks, sorting and settings; and the label
// figures: input sizes by output script, change and dust, the texts.
#include <qt/coincontroldialog.h>
#include <qt/forms/ui_coincontroldialog.h>

#include <addresstype.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>
#include <script/script.h>
#include <uint256.h>
#include <wallet/coincontrol.h>

#include <QAction>
#include <QCursor>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QString>

#include <algorithm>
#include <cassert>
#include <iterator>
#include <optional>
#include <utility>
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

namespace {

enum Column {
    COLUMN_CHECKBOX = 0,
    COLUMN_AMOUNT,
    COLUMN_LABEL,
    COLUMN_ADDRESS,
    COLUMN_DATE,
    COLUMN_CONFIRMATIONS,
};

const QString ALMOST_EQUAL{QString::fromUtf8("≈")};

/** The outpoint of a coin row; none for a group row, whose address column holds no transaction id. */
std::optional<COutPoint> OutpointOf(const QTreeWidgetItem* item)
{
    const QString text{item->data(COLUMN_ADDRESS, Qt::UserRole).toString()};
    if (text.size() != 64) return std::nullopt;
    const std::optional<uint256> hash{uint256::FromHex(text.toStdString())};
    if (!hash) return std::nullopt;
    return COutPoint{Txid::FromUint256(*hash), item->data(COLUMN_ADDRESS, Qt::UserRole + 1).toUInt()};
}

/** The label text up to its first blank, without the unit. */
QString BeforeBlank(const QString& text)
{
    const qsizetype blank{text.indexOf(' ')};
    return blank < 0 ? text : text.left(blank);
}

} // namespace

bool CCoinControlWidgetItem::operator<(const QTreeWidgetItem& other) const
{
    const int column{treeWidget() ? treeWidget()->sortColumn() : 0};
    if (column == COLUMN_AMOUNT || column == COLUMN_DATE || column == COLUMN_CONFIRMATIONS) {
        return data(column, Qt::UserRole).toLongLong() < other.data(column, Qt::UserRole).toLongLong();
    }
    return QTreeWidgetItem::operator<(other);
}

CoinControlDialog::CoinControlDialog(wallet::CCoinControl& coin_control, WalletModel* wallet_model, const PlatformStyle* platform_style,
                                     QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{new Ui::CoinControlDialog},
      m_coin_control{coin_control},
      model{wallet_model},
      platformStyle{platform_style}
{
    ui->setupUi(this);

    contextMenu = new QMenu(this);
    contextMenu->addAction(tr("&Copy address"), this, &CoinControlDialog::copyAddress);
    contextMenu->addAction(tr("Copy &label"), this, &CoinControlDialog::copyLabel);
    contextMenu->addAction(tr("Copy &amount"), this, &CoinControlDialog::copyAmount);
    copyTransactionOutpointAction = contextMenu->addAction(tr("Copy transaction &ID and output index"), this, &CoinControlDialog::copyTransactionOutpoint);
    contextMenu->addSeparator();
    lockAction = contextMenu->addAction(tr("L&ock unspent"), this, &CoinControlDialog::lockCoin);
    unlockAction = contextMenu->addAction(tr("&Unlock unspent"), this, &CoinControlDialog::unlockCoin);
    connect(ui->treeWidget, &QWidget::customContextMenuRequested, this, &CoinControlDialog::showMenu);

    const std::pair<const char*, void (CoinControlDialog::*)()> copies[]{
        {QT_TR_NOOP("Copy quantity"), &CoinControlDialog::clipboardQuantity}, {QT_TR_NOOP("Copy amount"), &CoinControlDialog::clipboardAmount},
        {QT_TR_NOOP("Copy fee"), &CoinControlDialog::clipboardFee},           {QT_TR_NOOP("Copy after fee"), &CoinControlDialog::clipboardAfterFee},
        {QT_TR_NOOP("Copy bytes"), &CoinControlDialog::clipboardBytes},       {QT_TR_NOOP("Copy change"), &CoinControlDialog::clipboardChange},
    };
    QLabel* const value_labels[]{ui->labelCoinControlQuantity,  ui->labelCoinControlAmount, ui->labelCoinControlFee,
                                 ui->labelCoinControlAfterFee, ui->labelCoinControlBytes,  ui->labelCoinControlChange};
    for (size_t i{0}; i < std::size(copies); ++i) {
        auto* action{new QAction(tr(copies[i].first), this)};
        connect(action, &QAction::triggered, this, copies[i].second);
        value_labels[i]->addAction(action);
    }

    connect(ui->radioTreeMode, &QRadioButton::toggled, this, &CoinControlDialog::radioTreeMode);
    connect(ui->radioListMode, &QRadioButton::toggled, this, &CoinControlDialog::radioListMode);
    connect(ui->treeWidget, &QTreeWidget::itemChanged, this, &CoinControlDialog::viewItemChanged);
    ui->treeWidget->header()->setSectionsClickable(true);
    connect(ui->treeWidget->header(), &QHeaderView::sectionClicked, this, &CoinControlDialog::headerSectionClicked);
    connect(ui->buttonBox, &QDialogButtonBox::clicked, this, &CoinControlDialog::buttonBoxClicked);
    connect(ui->pushButtonSelectAll, &QPushButton::clicked, this, &CoinControlDialog::buttonSelectAllClicked);

    const int widths[]{84, 110, 190, 320, 130, 110};
    for (int column{0}; column < int(std::size(widths)); ++column) ui->treeWidget->setColumnWidth(column, widths[column]);
    sortView(COLUMN_AMOUNT, Qt::DescendingOrder);

    QSettings settings;
    if (settings.contains("nCoinControlMode") && !settings.value("nCoinControlMode").toBool()) ui->radioTreeMode->click();
    if (settings.contains("nCoinControlSortColumn") && settings.contains("nCoinControlSortOrder")) {
        sortView(settings.value("nCoinControlSortColumn").toInt(), static_cast<Qt::SortOrder>(settings.value("nCoinControlSortOrder").toInt()));
    }

    GUIUtil::addCloseShortcut(this);
    // The form's size is more than a small screen holds, which would put the OK button off it.
    GUIUtil::fitWindowToScreen(this);

    if (model && model->optionsModel() && model->addressTableModel()) {
        updateView();
        updateLabelLocked();
        updateLabels(m_coin_control, model, this);
    }
}

CoinControlDialog::~CoinControlDialog()
{
    QSettings settings;
    settings.setValue("nCoinControlMode", ui->radioListMode->isChecked());
    settings.setValue("nCoinControlSortColumn", sortColumn);
    settings.setValue("nCoinControlSortOrder", int(sortOrder));
    delete ui;
}

void CoinControlDialog::buttonBoxClicked(QAbstractButton* button)
{
    if (ui->buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole) done(QDialog::Accepted);
}

void CoinControlDialog::buttonSelectAllClicked()
{
    Qt::CheckState state{Qt::Checked};
    for (int i{0}; i < ui->treeWidget->topLevelItemCount(); ++i) {
        if (ui->treeWidget->topLevelItem(i)->checkState(COLUMN_CHECKBOX) != Qt::Unchecked) {
            state = Qt::Unchecked;
            break;
        }
    }
    // Disabled, the tree computes no labels per row; once at the end is enough.
    ui->treeWidget->setEnabled(false);
    for (int i{0}; i < ui->treeWidget->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item{ui->treeWidget->topLevelItem(i)};
        if (item->checkState(COLUMN_CHECKBOX) != state) item->setCheckState(COLUMN_CHECKBOX, state);
    }
    ui->treeWidget->setEnabled(true);
    if (state == Qt::Unchecked) m_coin_control.DeselectAll();
    updateLabels(m_coin_control, model, this);
}

void CoinControlDialog::showMenu(const QPoint& point)
{
    QTreeWidgetItem* item{ui->treeWidget->itemAt(point)};
    if (!item) return;
    contextMenuItem = item;
    const std::optional<COutPoint> outpoint{OutpointOf(item)};
    copyTransactionOutpointAction->setEnabled(outpoint.has_value());
    if (outpoint) {
        const bool locked{model->wallet().isOutputLocked(*outpoint)};
        lockAction->setEnabled(!locked);
        unlockAction->setEnabled(locked);
    } else {
        lockAction->setEnabled(false);
        unlockAction->setEnabled(false);
    }
    GUIUtil::showPopupMenu(contextMenu, QCursor::pos());
}

void CoinControlDialog::copyAmount()
{
    QString text{contextMenuItem->text(COLUMN_AMOUNT)};
    text.remove(QChar(' '));
    text.remove(QChar(0x2009));
    GUIUtil::putTextOnClipboards(text);
}

void CoinControlDialog::copyLabel()
{
    if (ui->radioTreeMode->isChecked() && contextMenuItem->text(COLUMN_LABEL).isEmpty() && contextMenuItem->parent()) {
        GUIUtil::putTextOnClipboards(contextMenuItem->parent()->text(COLUMN_LABEL));
    } else {
        GUIUtil::putTextOnClipboards(contextMenuItem->text(COLUMN_LABEL));
    }
}

void CoinControlDialog::copyAddress()
{
    if (ui->radioTreeMode->isChecked() && contextMenuItem->text(COLUMN_ADDRESS).isEmpty() && contextMenuItem->parent()) {
        GUIUtil::putTextOnClipboards(contextMenuItem->parent()->text(COLUMN_ADDRESS));
    } else {
        GUIUtil::putTextOnClipboards(contextMenuItem->text(COLUMN_ADDRESS));
    }
}

void CoinControlDialog::copyTransactionOutpoint()
{
    const QString txid{contextMenuItem->data(COLUMN_ADDRESS, Qt::UserRole).toString()};
    const QString index{contextMenuItem->data(COLUMN_ADDRESS, Qt::UserRole + 1).toString()};
    GUIUtil::putTextOnClipboards(QStringLiteral("%1:%2").arg(txid, index));
}

void CoinControlDialog::lockCoin()
{
    const std::optional<COutPoint> outpoint{OutpointOf(contextMenuItem)};
    if (!outpoint) return;
    if (contextMenuItem->checkState(COLUMN_CHECKBOX) == Qt::Checked) contextMenuItem->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);
    model->wallet().lockOutput(*outpoint, /*persist=*/true);
    contextMenuItem->setDisabled(true);
    contextMenuItem->setIcon(COLUMN_CHECKBOX, platformStyle->singleColorIconFromFile(":/icons/lock_closed"));
    updateLabelLocked();
}

void CoinControlDialog::unlockCoin()
{
    const std::optional<COutPoint> outpoint{OutpointOf(contextMenuItem)};
    if (!outpoint) return;
    model->wallet().unlockOutput(*outpoint);
    contextMenuItem->setDisabled(false);
    contextMenuItem->setIcon(COLUMN_CHECKBOX, QIcon());
    updateLabelLocked();
}

void CoinControlDialog::clipboardQuantity()
{
    GUIUtil::putTextOnClipboards(ui->labelCoinControlQuantity->text());
}

void CoinControlDialog::clipboardAmount()
{
    GUIUtil::putTextOnClipboards(BeforeBlank(ui->labelCoinControlAmount->text()));
}

void CoinControlDialog::clipboardFee()
{
    GUIUtil::putTextOnClipboards(BeforeBlank(ui->labelCoinControlFee->text()).remove(ALMOST_EQUAL));
}

void CoinControlDialog::clipboardAfterFee()
{
    GUIUtil::putTextOnClipboards(BeforeBlank(ui->labelCoinControlAfterFee->text()).remove(ALMOST_EQUAL));
}

void CoinControlDialog::clipboardBytes()
{
    GUIUtil::putTextOnClipboards(ui->labelCoinControlBytes->text().remove(ALMOST_EQUAL));
}

void CoinControlDialog::clipboardChange()
{
    GUIUtil::putTextOnClipboards(BeforeBlank(ui->labelCoinControlChange->text()).remove(ALMOST_EQUAL));
}

void CoinControlDialog::sortView(int column, Qt::SortOrder order)
{
    sortColumn = column;
    sortOrder = order;
    ui->treeWidget->sortItems(column, order);
    ui->treeWidget->header()->setSortIndicator(sortColumn, sortOrder);
}

void CoinControlDialog::headerSectionClicked(int logical_index)
{
    if (logical_index == COLUMN_CHECKBOX) {
        ui->treeWidget->header()->setSortIndicator(sortColumn, sortOrder);
        return;
    }
    if (logical_index == sortColumn) {
        sortOrder = sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    } else {
        sortColumn = logical_index;
        sortOrder = (sortColumn == COLUMN_LABEL || sortColumn == COLUMN_ADDRESS) ? Qt::AscendingOrder : Qt::DescendingOrder;
    }
    sortView(sortColumn, sortOrder);
}

void CoinControlDialog::radioTreeMode(bool checked)
{
    if (checked && model) updateView();
}

void CoinControlDialog::radioListMode(bool checked)
{
    if (checked && model) updateView();
}

void CoinControlDialog::viewItemChanged(QTreeWidgetItem* item, int column)
{
    if (column != COLUMN_CHECKBOX) return;
    const std::optional<COutPoint> outpoint{OutpointOf(item)};
    if (!outpoint) return;
    if (item->checkState(COLUMN_CHECKBOX) == Qt::Unchecked) {
        m_coin_control.DeselectInput(*outpoint);
    } else if (item->isDisabled()) {
        // A locked coin ticked by way of its group: the change comes back here and drops it.
        item->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);
    } else {
        m_coin_control.SelectInput(*outpoint);
    }
    if (ui->treeWidget->isEnabled()) updateLabels(m_coin_control, model, this);
}

void CoinControlDialog::updateLabelLocked()
{
    std::vector<COutPoint> locked;
    model->wallet().listLockedOutputs(locked);
    if (locked.empty()) {
        ui->labelLocked->setVisible(false);
    } else {
        ui->labelLocked->setText(tr("(%1 locked)").arg(locked.size()));
        ui->labelLocked->setVisible(true);
    }
}

void CoinControlDialog::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) updateView();
    QDialog::changeEvent(e);
}

void CoinControlDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Only now is the window's own frame known.
    GUIUtil::fitWindowToScreen(this);
}

void CoinControlDialog::updateView()
{
    if (!model || !model->optionsModel() || !model->addressTableModel()) return;

    const bool tree_mode{ui->radioTreeMode->isChecked()};
    ui->treeWidget->clear();
    // Disabled while filled: the check states set here start no label computation.
    ui->treeWidget->setEnabled(false);
    ui->treeWidget->setAlternatingRowColors(!tree_mode);
    const Qt::ItemFlags coin_flags{Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable};
    const Qt::ItemFlags group_flags{coin_flags | Qt::ItemIsAutoTristate};
    const ZeltarUnit unit{model->optionsModel()->displayUnit()};

    for (const auto& [destination, coins] : model->wallet().listCoinsByAddress()) {
        const QString group_address{QString::fromStdString(EncodeDestination(destination))};
        QString group_label{model->addressTableModel()->labelOf(group_address)};
        if (group_label.isEmpty()) group_label = tr("(no label)");

        CCoinControlWidgetItem* group{nullptr};
        if (tree_mode) {
            group = new CCoinControlWidgetItem(ui->treeWidget);
            group->setFlags(group_flags);
            group->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);
            group->setText(COLUMN_LABEL, group_label);
            group->setText(COLUMN_ADDRESS, group_address);
        }

        CAmount sum{0};
        int count{0};
        for (const auto& [outpoint, out] : coins) {
            sum += out.txout.nValue;
            ++count;
            auto* item{group ? new CCoinControlWidgetItem(group) : new CCoinControlWidgetItem(ui->treeWidget)};
            item->setFlags(coin_flags);
            item->setCheckState(COLUMN_CHECKBOX, Qt::Unchecked);

            CTxDestination own;
            const QString own_address{ExtractDestination(out.txout.scriptPubKey, own) ? QString::fromStdString(EncodeDestination(own)) : QString()};
            if (!tree_mode || own_address != group_address) item->setText(COLUMN_ADDRESS, own_address);

            if (own_address != group_address) {
                item->setText(COLUMN_LABEL, tr("(change)"));
                item->setToolTip(COLUMN_LABEL, tr("change from %1 (%2)").arg(group_label, group_address));
            } else if (!tree_mode) {
                const QString label{model->addressTableModel()->labelOf(own_address)};
                item->setText(COLUMN_LABEL, label.isEmpty() ? tr("(no label)") : label);
            }

            item->setText(COLUMN_AMOUNT, ZeltarUnits::formatAmount(unit, out.txout.nValue));
            item->setData(COLUMN_AMOUNT, Qt::UserRole, QVariant(qlonglong(out.txout.nValue)));
            item->setText(COLUMN_DATE, GUIUtil::dateTimeText(out.time));
            item->setData(COLUMN_DATE, Qt::UserRole, QVariant(qlonglong(out.time)));
            item->setText(COLUMN_CONFIRMATIONS, QString::number(out.depth));
            item->setData(COLUMN_CONFIRMATIONS, Qt::UserRole, QVariant(qlonglong(out.depth)));
            item->setData(COLUMN_ADDRESS, Qt::UserRole, QString::fromStdString(outpoint.hash.ToString()));
            item->setData(COLUMN_ADDRESS, Qt::UserRole + 1, outpoint.n);

            if (model->wallet().isOutputLocked(outpoint)) {
                m_coin_control.DeselectInput(outpoint);
                item->setDisabled(true);
                item->setIcon(COLUMN_CHECKBOX, platformStyle->singleColorIconFromFile(":/icons/lock_closed"));
            }
            if (m_coin_control.IsInputSelected(outpoint)) item->setCheckState(COLUMN_CHECKBOX, Qt::Checked);
        }

        if (group) {
            group->setText(COLUMN_CHECKBOX, QStringLiteral("(%1)").arg(count));
            group->setText(COLUMN_AMOUNT, ZeltarUnits::formatAmount(unit, sum));
            group->setData(COLUMN_AMOUNT, Qt::UserRole, QVariant(qlonglong(sum)));
        }
    }

    if (tree_mode) {
        for (int i{0}; i < ui->treeWidget->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item{ui->treeWidget->topLevelItem(i)};
            if (item->checkState(COLUMN_CHECKBOX) == Qt::PartiallyChecked) item->setExpanded(true);
        }
    }

    sortView(sortColumn, sortOrder);
    ui->treeWidget->setEnabled(true);
}
