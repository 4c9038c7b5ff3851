// The overview page and the painting of its recent-transaction rows.
#include <qt/overviewpage.h>
#include <qt/forms/ui_overviewpage.h>

#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionoverviewwidget.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <QEvent>
#include <QPainter>
#include <QRect>
#include <QStatusTipEvent>
#include <QStyleOptionViewItem>

namespace {

/** Five rows of icon height, two pixels each between them. */
constexpr int LIST_MINIMUM_HEIGHT{OverviewPage::NUM_ITEMS * (TxViewDelegate::DECORATION_SIZE + 2)};

} // namespace

TxViewDelegate::TxViewDelegate(const PlatformStyle* platform_style, QObject* parent)
    : QAbstractItemDelegate(parent), m_platform_style{platform_style}
{
}

// Everything drawn comes from the index's roles, so the delegate keeps no transaction data. As a
// side effect, painting measures the row's text and records the width that sizeHint later reports.
void TxViewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The view reuses one painter for its rows; the pen changes below must be undone by the
    // matching restore.
    painter->save();

    const QVariant icon_value{index.data(TransactionTableModel::RawIconRole)};
    QIcon icon{icon_value.canConvert<QIcon>() ? qvariant_cast<QIcon>(icon_value) : QIcon{}};
    const QDateTime date{index.data(TransactionTableModel::TxDateRole).toDateTime()};
    const QString address{index.data(Qt::DisplayRole).toString()};
    const qint64 amount{index.data(TransactionTableModel::NetAmountRole).toLongLong()};
    const bool confirmed{index.data(TransactionTableModel::IsConfirmedRole).toBool()};
    const QVariant foreground_value{index.data(Qt::ForegroundRole)};

    const QRect& row{option.rect};
    const QRect icon_rect{row.topLeft(), QSize{DECORATION_SIZE, DECORATION_SIZE}};
    const int half{(row.height() - 2 * TEXT_MARGIN) / 2};
    const QRect amount_rect{row.left() + TEXT_LEFT, row.top() + TEXT_MARGIN, row.width() - TEXT_LEFT, half};
    const QRect address_rect{row.left() + TEXT_LEFT, row.top() + TEXT_MARGIN + half, row.width() - TEXT_LEFT, half};

    if (m_platform_style) icon = m_platform_style->textColoredIcon(icon);
    icon.paint(painter, icon_rect, Qt::AlignCenter, QIcon::Normal, QIcon::Off);

    QColor foreground{option.palette.color(QPalette::Text)};
    // The model's brush colours the address only, since the pen is set again for the amount and
    // for the date.
    if (foreground_value.canConvert<QBrush>()) foreground = qvariant_cast<QBrush>(foreground_value).color();
    painter->setPen(foreground);
    painter->drawText(address_rect, Qt::AlignLeft | Qt::AlignVCenter, address);

    // The sign is tested before confirmation, so an unconfirmed outgoing amount is red, not grey;
    // its brackets still mark it as unconfirmed.
    if (amount < 0) {
        painter->setPen(QColor(255, 0, 0));
    } else if (!confirmed) {
        painter->setPen(QColor(128, 128, 128));
    } else {
        painter->setPen(option.palette.color(QPalette::Text));
    }
    QString amount_text{ZeltarUnits::formatAmountWithUnit(unit, amount, /*plus_sign=*/true, ZeltarUnits::DigitGrouping::Always)};
    if (!confirmed) amount_text = QStringLiteral("[") + amount_text + QStringLiteral("]");
    QRect amount_bounds;
    // Amount and date share one rectangle, aligned to opposite sides. The bounds each call returns
    // feed the minimum width that keeps them from overlapping.
    painter->drawText(amount_rect, Qt::AlignRight | Qt::AlignVCenter, amount_text, &amount_bounds);

    painter->setPen(option.palette.color(QPalette::Text));
    QRect date_bounds;
    painter->drawText(amount_rect, Qt::AlignLeft | Qt::AlignVCenter, GUIUtil::dateTimeText(date), &date_bounds);

    // The extra 0.4 of the date's width is the gap between the two texts: a date of 100 pixels and
    // an amount of 80 need 140 + 80 = 220.
    const int minimum_width{static_cast<int>(1.4 * date_bounds.width() + amount_bounds.width())};
    // try_emplace leaves an existing entry alone, so the old width can be compared. The signal
    // goes out only for a new or changed width; emitting it on every paint would have layout and
    // painting trigger each other endlessly.
    const auto [entry, inserted]{rowMinimumWidths.try_emplace(index.row(), minimum_width)};
    if (inserted || entry->second != minimum_width) {
        entry->second = minimum_width;
        Q_EMIT width_changed(index);
    }

    painter->restore();
}

// A row not painted yet has no entry and asks for the icon and its gap alone, 62 by 54 pixels. Its
// first paint stores the text width and signals the view to ask again.
QSize TxViewDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const auto it{rowMinimumWidths.find(index.row())};
    const int text_width{it == rowMinimumWidths.end() ? 0 : it->second};
    return {TEXT_LEFT + text_width, DECORATION_SIZE};
}

OverviewPage::OverviewPage(const PlatformStyle* platform_style, QWidget* parent)
    : QWidget(parent), ui{std::make_unique<Ui::OverviewPage>()}, m_platform_style{platform_style},
      m_tx_delegate{new TxViewDelegate(platform_style, this)}
{
    // The base class's sizeHintChanged is not const, so the const paint cannot emit it; its own
    // signal is forwarded here, and the view then lays the rows out anew.
    connect(m_tx_delegate, &TxViewDelegate::width_changed, m_tx_delegate, &TxViewDelegate::sizeHintChanged);

    // The widgets behind ui exist only after this call, so whatever touches them has to follow it.
    ui->setupUi(this);

    setWarningIcons();

    ui->listTransactions->setItemDelegate(m_tx_delegate);
    ui->listTransactions->setIconSize(QSize{TxViewDelegate::DECORATION_SIZE, TxViewDelegate::DECORATION_SIZE});
    ui->listTransactions->setMinimumHeight(LIST_MINIMUM_HEIGHT);
    ui->listTransactions->setAttribute(Qt::WA_MacShowFocusRect, false);

    connect(ui->listTransactions, &TransactionOverviewWidget::clicked, this, &OverviewPage::handleTransactionClicked);

    // The page starts out marked as out of sync and stays so until a caller of
    // showOutOfSyncWarning clears it.
    showOutOfSyncWarning(true);
    connect(ui->labelWalletStatus, &QPushButton::clicked, this, &OverviewPage::outOfSyncWarningClicked);
    connect(ui->labelTransactionsStatus, &QPushButton::clicked, this, &OverviewPage::outOfSyncWarningClicked);
}

// Defined here because the unique_ptr members need the complete Ui and proxy types to delete them;
// the header only declares those.
OverviewPage::~OverviewPage() = default;

void OverviewPage::setWarningIcons()
{
    if (!m_platform_style) return;
    const QIcon warning{m_platform_style->singleColorIconFromFile(QStringLiteral(":/icons/warning"))};
    ui->labelTransactionsStatus->setIcon(warning);
    ui->labelWalletStatus->setIcon(warning);
}

// The warning icons are built once as finished icons, so a new palette needs them made again. The
// base class still gets every event.
void OverviewPage::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) setWarningIcons();
    QWidget::changeEvent(e);
}

// The clicked index belongs to the sorted proxy, where row 0 is the newest transaction. It is
// mapped back because receivers expect a row of the transaction table model.
void OverviewPage::handleTransactionClicked(const QModelIndex& index)
{
    if (m_filter) Q_EMIT transactionClicked(m_filter->mapToSource(index));
}

void OverviewPage::setPrivacy(bool privacy)
{
    // Set before the balances are redrawn, as setBalance reads this flag to decide on masking.
    m_privacy = privacy;
    if (m_client_model && m_client_model->optionsModel()) m_client_model->optionsModel()->writeOption(OptionsModel::MaskValues, privacy);
    if (m_wallet_model) {
        const interfaces::WalletBalances balances{m_wallet_model->cachedBalances()};
        // A cached balance of -1 is not drawn; the labels keep the text they have.
        if (balances.balance != -1) setBalance(balances);
    }

    ui->listTransactions->setVisible(!m_privacy);

    const QString status_tip{m_privacy ? tr("Privacy mode activated for the Overview tab. To unmask the values, uncheck Settings->Mask values.") : QString()};
    setStatusTip(status_tip);
    // setStatusTip only stores the text for the next hover. Sending the event shows it at once, or
    // clears it with the empty string when privacy mode ends.
    QStatusTipEvent event{status_tip};
    QApplication::sendEvent(this, &event);
}

// Amounts are formatted afresh from the current unit and privacy flag, so the same balances may be
// passed again after either changes. With 5 available, 2 unconfirmed and 0 immature, the total is
// 7 and the immature row is hidden.
void OverviewPage::setBalance(const interfaces::WalletBalances& balances)
{
    if (!m_wallet_model || !m_wallet_model->optionsModel()) return;
    const ZeltarUnit unit{m_wallet_model->optionsModel()->displayUnit()};
    const auto format{[&](CAmount amount) {
        return ZeltarUnits::formatAmountMasked(unit, amount, ZeltarUnits::DigitGrouping::Always, m_privacy);
    }};
    ui->labelBalance->setText(format(balances.balance));
    ui->labelUnconfirmed->setText(format(balances.unconfirmed_balance));
    ui->labelImmature->setText(format(balances.immature_balance));
    ui->labelTotal->setText(format(balances.balance + balances.unconfirmed_balance + balances.immature_balance));

    const bool show_immature{balances.immature_balance != 0};
    ui->labelImmature->setVisible(show_immature);
    ui->labelImmatureText->setVisible(show_immature);
}

void OverviewPage::setClientModel(ClientModel* model)
{
    m_client_model = model;
    if (!model) return;
    connect(model, &ClientModel::alertsChanged, this, &OverviewPage::updateAlerts);
    // The signal reports later changes only, so the present warnings are fetched once here; the
    // money font below is handled the same way.
    updateAlerts(model->warningsText());
    if (OptionsModel* options{model->optionsModel()}) {
        connect(options, &OptionsModel::fontForMoneyChanged, this, &OverviewPage::setMonospacedFont);
        setMonospacedFont(options->moneyFont());
    }
}

void OverviewPage::setWalletModel(WalletModel* model)
{
    m_wallet_model = model;
    if (model && model->optionsModel()) {
        m_filter = std::make_unique<TransactionFilterProxy>();
        m_filter->setSourceModel(model->transactionTableModel());
        m_filter->setDynamicSortFilter(true);
        // Sorting compares the edit-role values of the date column, not its display text.
        m_filter->setSortRole(Qt::EditRole);
        m_filter->setShowConflicted(false);
        m_filter->sort(TransactionTableModel::DateColumn, Qt::DescendingOrder);

        // The list must have the proxy before LimitTransactionRows runs, which otherwise returns
        // at once. Connecting the row signals afterwards also lets the view's own handlers update
        // first.
        ui->listTransactions->setModel(m_filter.get());
        ui->listTransactions->setModelColumn(TransactionTableModel::AddressColumn);

        connect(m_filter.get(), &TransactionFilterProxy::rowsInserted, this, &OverviewPage::LimitTransactionRows);
        connect(m_filter.get(), &TransactionFilterProxy::rowsRemoved, this, &OverviewPage::LimitTransactionRows);
        connect(m_filter.get(), &TransactionFilterProxy::rowsMoved, this, &OverviewPage::LimitTransactionRows);
        LimitTransactionRows();

        setBalance(model->cachedBalances());
        connect(model, &WalletModel::balanceChanged, this, &OverviewPage::setBalance);

        connect(model->optionsModel(), &OptionsModel::displayUnitChanged, this, &OverviewPage::updateDisplayUnit);
    }
    // The delegate starts with its default unit and takes the user's choice here. With a null
    // model the call returns without doing anything.
    updateDisplayUnit();
}


void OverviewPage::updateDisplayUnit()
{
    if (!m_wallet_model || !m_wallet_model->optionsModel()) return;
    const interfaces::WalletBalances balances{m_wallet_model->cachedBalances()};
    if (balances.balance != -1) setBalance(balances);
    // paint has no access to the options, so the delegate holds its own copy of the unit, and the
    // list is repainted to use it.
    m_tx_delegate->unit = m_wallet_model->optionsModel()->displayUnit();
    ui->listTransactions->update();
}

// The proxy keeps all its rows; the view merely hides those from row 5 on. Each pass also unhides:
// when row 0 goes, the former row 5 becomes row 4 and must appear.
void OverviewPage::LimitTransactionRows()
{
    if (!m_filter || ui->listTransactions->model() != m_filter.get()) return;
    for (int i{0}; i < m_filter->rowCount(); ++i) ui->listTransactions->setRowHidden(i, i >= NUM_ITEMS);
}

void OverviewPage::updateAlerts(const QString& warnings)
{
    ui->labelAlerts->setVisible(!warnings.isEmpty());
    ui->labelAlerts->setText(warnings);
}

void OverviewPage::showOutOfSyncWarning(bool show)
{
    ui->labelWalletStatus->setVisible(show);
    ui->labelTransactionsStatus->setVisible(show);
}

// The four amounts share one font so that they stay alike when the user changes it.
void OverviewPage::setMonospacedFont(const QFont& font)
{
    ui->labelBalance->setFont(font);
    ui->labelUnconfirmed->setFont(font);
    ui->labelImmature->setFont(font);
    ui->labelTotal->setFont(font);
}
