#include <qt/transactionview.h>

#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>
#include <uint256.h>

#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QDoubleValidator>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTime>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace {

const QString HEADER_STATE_KEY{QStringLiteral("TransactionViewHeaderState-2025")};
constexpr int TYPING_DELAY_MS{200};
/** Error icon, OK button, modal: the style of the node's error messages. */
constexpr unsigned int MESSAGE_STYLE_ERROR{0x10000402};

constexpr int STATUS_COLUMN_WIDTH{30};
constexpr int DATE_COLUMN_WIDTH{120};
constexpr int TYPE_COLUMN_WIDTH{113};
constexpr int AMOUNT_MINIMUM_COLUMN_WIDTH{120};
constexpr int MINIMUM_COLUMN_WIDTH{23};

/**
 * The widest text the date column shows in the metrics: every day of this year (month and weekday
 * names differ in width), every hour and minute, and the same day in the years before.
 */
QString WidestDateTimeText(const QFontMetrics& metrics)
{
    const auto widest_of{[&metrics](QString& widest, int& widest_width, const QDateTime& when) {
        const QString text{GUIUtil::dateTimeText(when)};
        const int width{metrics.horizontalAdvance(text)};
        if (width <= widest_width) return false;
        widest = text;
        widest_width = width;
        return true;
    }};
    QString widest;
    int widest_width{-1};
    const int year{QDate::currentDate().year()};
    QDate widest_day{year, 1, 1};
    for (QDate day{year, 1, 1}; day.year() == year; day = day.addDays(1)) {
        if (widest_of(widest, widest_width, QDateTime(day, QTime(12, 0)))) widest_day = day;
    }
    // Hours and minutes are written apart, so the widest of each makes the widest time.
    QTime widest_time{12, 0};
    for (int hour{0}; hour < 24; ++hour) {
        if (widest_of(widest, widest_width, QDateTime(widest_day, QTime(hour, 0)))) widest_time = QTime(hour, 0);
    }
    for (int minute{0}; minute < 60; ++minute) {
        const QTime time{widest_time.hour(), minute};
        if (widest_of(widest, widest_width, QDateTime(widest_day, time))) widest_time = time;
    }
    // Every last digit of the year.
    for (int back{1}; back < 10; ++back) {
        const QDate day{widest_day.addYears(-back)};
        if (day.isValid()) widest_of(widest, widest_width, QDateTime(day, widest_time));
    }
    return widest;
}

/** What the table needs to show the widest date text whole: the text, the cell's margins and the grid line. */
int DateColumnWidth(const QTableView& table)
{
    QStyleOptionViewItem option;
    option.initFrom(&table);
    option.font = table.font();
    option.fontMetrics = QFontMetrics(option.font);
    option.features = QStyleOptionViewItem::HasDisplay;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.text = WidestDateTimeText(option.fontMetrics);
    const int cell{table.style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), &table).width()};
    return cell + (table.showGrid() ? 1 : 0);
}

QTimer* MakeTypingDelay(QObject* parent, const char* name)
{
    auto* timer{new QTimer(parent)};
    timer->setObjectName(name);
    timer->setSingleShot(true);
    timer->setInterval(TYPING_DELAY_MS);
    return timer;
}

} // namespace

TransactionView::TransactionView(const PlatformStyle* platformStyle, QWidget* parent) : QWidget(parent), m_platform_style{platformStyle}
{
    const bool extra_spacing{platformStyle && platformStyle->usesExtraSpacing()};
    setContentsMargins(0, 0, 0, 0);

    auto* filter_row{new QHBoxLayout()};
    filter_row->setContentsMargins(0, 0, 0, 0);
    filter_row->setSpacing(extra_spacing ? 5 : 0);
    filter_row->addSpacing(extra_spacing ? 26 : 23);

    m_date_filter_box = new QComboBox(this);
    m_date_filter_box->setFixedWidth(extra_spacing ? 121 : 120);
    m_date_filter_box->addItem(tr("All"), All);
    m_date_filter_box->addItem(tr("Today"), Today);
    m_date_filter_box->addItem(tr("This week"), ThisWeek);
    m_date_filter_box->addItem(tr("This month"), ThisMonth);
    m_date_filter_box->addItem(tr("Last month"), LastMonth);
    m_date_filter_box->addItem(tr("This year"), ThisYear);
    m_date_filter_box->addItem(tr("Range…"), Range);
    filter_row->addWidget(m_date_filter_box);

    m_type_filter_box = new QComboBox(this);
    m_type_filter_box->setFixedWidth(extra_spacing ? 121 : 120);
    m_type_filter_box->addItem(tr("All"), TransactionFilterProxy::AllTypes);
    m_type_filter_box->addItem(tr("Received with"), TransactionFilterProxy::typeBit(TransactionRecord::ReceivedWithAddress) |
                                                        TransactionFilterProxy::typeBit(TransactionRecord::ReceivedFromOther));
    m_type_filter_box->addItem(tr("Sent to"),
                               TransactionFilterProxy::typeBit(TransactionRecord::SentToAddress) | TransactionFilterProxy::typeBit(TransactionRecord::SentToOther));
    m_type_filter_box->addItem(tr("Mined"), TransactionFilterProxy::typeBit(TransactionRecord::Mined));
    m_type_filter_box->addItem(tr("Other"), TransactionFilterProxy::typeBit(TransactionRecord::Other));
    filter_row->addWidget(m_type_filter_box);

    m_search_field = new QLineEdit(this);
    m_search_field->setObjectName("searchField");
    m_search_field->setPlaceholderText(tr("Enter address, transaction id, or label to search"));
    filter_row->addWidget(m_search_field);

    m_min_amount_field = new QLineEdit(this);
    m_min_amount_field->setObjectName("minAmountField");
    m_min_amount_field->setPlaceholderText(tr("Min amount"));
    m_min_amount_field->setFixedWidth(extra_spacing ? 97 : 100);
    auto* amount_validator{new QDoubleValidator(0, 1e20, 8, this)};
    QLocale amount_locale{QLocale::C};
    amount_locale.setNumberOptions(QLocale::RejectGroupSeparator);
    amount_validator->setLocale(amount_locale);
    m_min_amount_field->setValidator(amount_validator);
    filter_row->addWidget(m_min_amount_field);

    QTimer* amount_typing_delay{MakeTypingDelay(this, "amountTypingDelay")};
    QTimer* search_typing_delay{MakeTypingDelay(this, "searchTypingDelay")};

    auto* layout{new QVBoxLayout(this)};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(filter_row);

    m_date_range_frame = new QFrame();
    m_date_range_frame->setObjectName("dateRangeFrame");
    m_date_range_frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    m_date_range_frame->setContentsMargins(1, 1, 1, 1);
    auto* range_layout{new QHBoxLayout(m_date_range_frame)};
    range_layout->setContentsMargins(0, 0, 0, 0);
    range_layout->addSpacing(23);
    range_layout->addWidget(new QLabel(tr("Range:")));
    m_date_from_edit = new QDateTimeEdit(this);
    m_date_from_edit->setDisplayFormat("dd/MM/yy");
    m_date_from_edit->setCalendarPopup(true);
    m_date_from_edit->setMinimumWidth(100);
    m_date_from_edit->setDate(QDate::currentDate().addDays(-7));
    range_layout->addWidget(m_date_from_edit);
    range_layout->addWidget(new QLabel(tr("to")));
    m_date_to_edit = new QDateTimeEdit(this);
    m_date_to_edit->setDisplayFormat("dd/MM/yy");
    m_date_to_edit->setCalendarPopup(true);
    m_date_to_edit->setMinimumWidth(100);
    m_date_to_edit->setDate(QDate::currentDate());
    range_layout->addWidget(m_date_to_edit);
    range_layout->addStretch();
    m_date_range_frame->hide();
    connect(m_date_from_edit, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);
    connect(m_date_to_edit, &QDateTimeEdit::dateChanged, this, &TransactionView::dateRangeChanged);
    layout->addWidget(m_date_range_frame);

    m_table = new QTableView(this);
    m_table->setObjectName("transactionView");
    layout->addWidget(m_table);
    filter_row->addSpacing(m_table->verticalScrollBar()->sizeHint().width() + (extra_spacing ? 2 : 0));

    m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_table->setTabKeyNavigation(false);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    m_table->installEventFilter(this);
    m_table->setAlternatingRowColors(true);
    // A date or label cut in two lines makes every row unreadable; a narrow column elides instead.
    m_table->setWordWrap(false);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setSortingEnabled(true);
    m_table->verticalHeader()->hide();

    m_context_menu = new QMenu(this);
    m_context_menu->setObjectName("contextMenu");
    m_copy_address_action = m_context_menu->addAction(tr("&Copy address"), this, &TransactionView::copyAddress);
    m_copy_label_action = m_context_menu->addAction(tr("Copy &label"), this, &TransactionView::copyLabel);
    m_context_menu->addAction(tr("Copy &amount"), this, &TransactionView::copyAmount);
    m_context_menu->addAction(tr("Copy transaction &ID"), this, &TransactionView::copyTxID);
    m_context_menu->addAction(tr("Copy &raw transaction"), this, &TransactionView::copyTxHex);
    m_context_menu->addAction(tr("Copy full transaction &details"), this, &TransactionView::copyTxPlainText);
    m_context_menu->addAction(tr("&Show transaction details"), this, &TransactionView::showDetails);
    m_context_menu->addSeparator();
    m_bump_fee_action = m_context_menu->addAction(tr("Increase transaction &fee"));
    m_bump_fee_action->setObjectName("bumpFeeAction");
    GUIUtil::guardedConnect(m_bump_fee_action, &QAction::triggered, this, &TransactionView::bumpFee);
    m_abandon_action = m_context_menu->addAction(tr("A&bandon transaction"), this, &TransactionView::abandonTx);
    m_context_menu->addAction(tr("&Edit address label"), this, &TransactionView::editLabel);

    connect(m_date_filter_box, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseDate);
    connect(m_type_filter_box, qOverload<int>(&QComboBox::activated), this, &TransactionView::chooseType);
    connect(m_min_amount_field, &QLineEdit::textChanged, amount_typing_delay, qOverload<>(&QTimer::start));
    connect(amount_typing_delay, &QTimer::timeout, this, &TransactionView::changedAmount);
    connect(m_search_field, &QLineEdit::textChanged, search_typing_delay, qOverload<>(&QTimer::start));
    connect(search_typing_delay, &QTimer::timeout, this, &TransactionView::changedSearch);
    connect(m_table, &QTableView::doubleClicked, this, &TransactionView::doubleClicked);
    connect(m_table, &QTableView::customContextMenuRequested, this, &TransactionView::contextualMenu);
    connect(this, &TransactionView::doubleClicked, this, &TransactionView::showDetails);
    connect(this, &TransactionView::bumpedFee, this, qOverload<const Txid&>(&TransactionView::focusTransaction), Qt::DirectConnection);
}

TransactionView::~TransactionView()
{
    QSettings settings;
    settings.setValue(HEADER_STATE_KEY, m_table->horizontalHeader()->saveState());
}

void TransactionView::setModel(WalletModel* model)
{
    m_model = model;
    if (!model) return;

    m_proxy = new TransactionFilterProxy(this);
    m_proxy->setSourceModel(model->transactionTableModel());
    m_proxy->setDynamicSortFilter(true);
    m_proxy->setSortCaseSensitivity(Qt::CaseInsensitive);
    m_proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
    m_proxy->setSortRole(Qt::EditRole);
    m_table->setModel(m_proxy);
    m_table->sortByColumn(TransactionTableModel::DateColumn, Qt::DescendingOrder);

    // The stored state is applied once the model's columns exist, so that it and the widths hold.
    QSettings settings;
    if (!m_table->horizontalHeader()->restoreState(settings.value(HEADER_STATE_KEY).toByteArray())) {
        m_table->setColumnWidth(TransactionTableModel::StatusColumn, STATUS_COLUMN_WIDTH);
        m_table->setColumnWidth(TransactionTableModel::DateColumn, DATE_COLUMN_WIDTH);
        m_table->setColumnWidth(TransactionTableModel::TypeColumn, TYPE_COLUMN_WIDTH);
        m_table->setColumnWidth(TransactionTableModel::AmountColumn, AMOUNT_MINIMUM_COLUMN_WIDTH);
        m_table->horizontalHeader()->setMinimumSectionSize(MINIMUM_COLUMN_WIDTH);
        // The label or address is what grows; an amount needs no more than its minimum.
        m_table->horizontalHeader()->setStretchLastSection(false);
        m_table->horizontalHeader()->setSectionResizeMode(TransactionTableModel::AddressColumn, QHeaderView::Stretch);
    }
    // A width stored or chosen for another locale or font would cut every row's time.
    widenDateColumnToFit();

    if (OptionsModel* options{model->optionsModel()}) {
        bool separator_added{false};
        for (const QString& part : options->thirdPartyTxUrls().split('|', Qt::SkipEmptyParts)) {
            const QString url{part.trimmed()};
            const QString host{QUrl(url, QUrl::StrictMode).host(QUrl::FullyDecoded)};
            if (host.isEmpty()) continue;
            if (!separator_added) {
                m_context_menu->addSeparator();
                separator_added = true;
            }
            m_context_menu->addAction(tr("Show in %1").arg(host), this, [this, url] { openThirdPartyTxUrl(url); });
        }
    }
}

std::pair<std::optional<QDateTime>, std::optional<QDateTime>> TransactionView::periodBounds(DateFilter period, const QDate& today)
{
    const QDate first_of_month{today.year(), today.month(), 1};
    switch (period) {
    case Today:
        return {GUIUtil::dayStartTime(today), std::nullopt};
    case ThisWeek:
        // Weeks begin on Monday.
        return {GUIUtil::dayStartTime(today.addDays(-(today.dayOfWeek() - 1))), std::nullopt};
    case ThisMonth:
        return {GUIUtil::dayStartTime(first_of_month), std::nullopt};
    case LastMonth:
        return {GUIUtil::dayStartTime(first_of_month.addMonths(-1)), GUIUtil::dayStartTime(first_of_month)};
    case ThisYear:
        return {GUIUtil::dayStartTime(QDate(today.year(), 1, 1)), std::nullopt};
    case All:
    case Range:
        break;
    }
    return {std::nullopt, std::nullopt};
}

void TransactionView::chooseDate(int idx)
{
    if (!m_proxy) return;
    m_date_range_frame->setVisible(false);
    const auto period{static_cast<DateFilter>(m_date_filter_box->itemData(idx).toInt())};
    if (period == Range) {
        m_date_range_frame->setVisible(true);
        dateRangeChanged();
        return;
    }
    const auto [from, to]{periodBounds(period, QDate::currentDate())};
    m_proxy->setDateBounds(from, to);
}

void TransactionView::chooseType(int idx)
{
    if (!m_proxy) return;
    m_proxy->setTypeMask(m_type_filter_box->itemData(idx).toUInt());
}

void TransactionView::changedAmount()
{
    if (!m_proxy) return;
    CAmount amount{0};
    const OptionsModel* options{m_model ? m_model->optionsModel() : nullptr};
    const ZeltarUnit unit{options ? options->displayUnit() : ZeltarUnit::ZLT};
    if (!ZeltarUnits::parseAmount(unit, m_min_amount_field->text(), &amount)) amount = 0;
    m_proxy->setMinimumAmount(amount);
}

void TransactionView::changedSearch()
{
    if (!m_proxy) return;
    m_proxy->setSearchText(m_search_field->text());
}

void TransactionView::dateRangeChanged()
{
    if (!m_proxy) return;
    // The proxy's bounds are inclusive: the next day's first second is outside the range.
    m_proxy->setDateBounds(GUIUtil::dayStartTime(m_date_from_edit->date()), GUIUtil::dayStartTime(m_date_to_edit->date().addDays(1)).addSecs(-1));
}

void TransactionView::exportClicked()
{
    if (!m_model || !m_model->optionsModel()) return;
    const QString filename{GUIUtil::askSaveFileName(this, tr("Export Transaction History"), QString(),
                                                    tr("Comma separated file") + QLatin1String(" (*.csv)"), nullptr)};
    if (filename.isEmpty()) return;

    CSVModelWriter writer(filename);
    writer.setSourceModel(m_proxy);
    writer.addExportColumn(tr("Confirmed"), 0, TransactionTableModel::IsConfirmedRole);
    writer.addExportColumn(tr("Date"), 0, TransactionTableModel::TxDateRole);
    writer.addExportColumn(tr("Type"), TransactionTableModel::TypeColumn, Qt::EditRole);
    writer.addExportColumn(tr("Label"), 0, TransactionTableModel::TxLabelRole);
    writer.addExportColumn(tr("Address"), 0, TransactionTableModel::TxAddressRole);
    writer.addExportColumn(ZeltarUnits::amountColumnTitle(m_model->optionsModel()->displayUnit()), 0, TransactionTableModel::AmountTextRole);
    writer.addExportColumn(tr("ID"), 0, TransactionTableModel::TxIdRole);

    if (!writer.writeFile()) {
        Q_EMIT message(tr("Exporting Failed"), tr("There was an error trying to save the transaction history to %1: %2.").arg(filename, writer.error()), MESSAGE_STYLE_ERROR);
    } else {
        Q_EMIT actionSucceeded(tr("Exporting Successful"), tr("The transaction history was successfully saved to %1.").arg(filename));
    }
}

std::optional<Txid> TransactionView::selectedTxid() const
{
    if (!m_table->selectionModel()) return std::nullopt;
    const QModelIndexList selection{m_table->selectionModel()->selectedRows(0)};
    if (selection.isEmpty()) return std::nullopt;
    const std::string text{selection.at(0).data(TransactionTableModel::TxIdRole).toString().toStdString()};
    const auto hash{uint256::FromHex(text)};
    if (!hash) return std::nullopt;
    return Txid::FromUint256(*hash);
}

void TransactionView::contextualMenu(const QPoint& point)
{
    const QModelIndex index{m_table->indexAt(point)};
    if (!m_table->selectionModel() || m_table->selectionModel()->selectedRows(0).isEmpty()) return;
    const std::optional<Txid> txid{selectedTxid()};
    if (!txid || !m_model) return;

    m_abandon_action->setEnabled(m_model->wallet().canAbandonTransaction(*txid));
    m_bump_fee_action->setEnabled(m_model->wallet().canBumpTransaction(*txid));
    m_copy_address_action->setEnabled(GUIUtil::selectedEntryHasData(m_table, 0, TransactionTableModel::TxAddressRole));
    m_copy_label_action->setEnabled(GUIUtil::selectedEntryHasData(m_table, 0, TransactionTableModel::TxLabelRole));

    if (index.isValid()) GUIUtil::showPopupMenu(m_context_menu, m_table->viewport()->mapToGlobal(point));
}

void TransactionView::abandonTx()
{
    // The table holds only 64-digit ids; anything else is left alone.
    const std::optional<Txid> txid{selectedTxid()};
    if (!txid || !m_model) return;
    m_model->wallet().abandonTransaction(*txid);
}

void TransactionView::bumpFee([[maybe_unused]] bool checked)
{
    const std::optional<Txid> txid{selectedTxid()};
    if (!txid || !m_model) return;
    Txid new_hash;
    if (m_model->bumpFee(*txid, new_hash)) {
        m_table->selectionModel()->clearSelection();
        m_model->transactionTableModel()->updateTransaction(QString::fromStdString(txid->ToString()), CT_UPDATED, true);
        qApp->processEvents();
        Q_EMIT bumpedFee(new_hash);
    }
}

void TransactionView::copyAddress()
{
    GUIUtil::copySelectedEntry(m_table, 0, TransactionTableModel::TxAddressRole);
}

void TransactionView::copyLabel()
{
    GUIUtil::copySelectedEntry(m_table, 0, TransactionTableModel::TxLabelRole);
}

void TransactionView::copyAmount()
{
    GUIUtil::copySelectedEntry(m_table, 0, TransactionTableModel::AmountTextRole);
}

void TransactionView::copyTxID()
{
    GUIUtil::copySelectedEntry(m_table, 0, TransactionTableModel::TxIdRole);
}

void TransactionView::copyTxHex()
{
    GUIUtil::copySelectedEntry(m_table, 0, TransactionTableModel::RawTxHexRole);
}

void TransactionView::copyTxPlainText()
{
    GUIUtil::copySelectedEntry(m_table, 0, TransactionTableModel::PlainTextSummaryRole);
}

void TransactionView::editLabel()
{
    if (!m_table->selectionModel() || !m_model || !m_model->addressTableModel()) return;
    const QModelIndexList selection{m_table->selectionModel()->selectedRows()};
    if (selection.isEmpty()) return;
    AddressTableModel* book{m_model->addressTableModel()};
    const QString address{selection.at(0).data(TransactionTableModel::TxAddressRole).toString()};
    if (address.isEmpty()) return;

    const int row{book->rowOf(address)};
    if (row != -1) {
        const bool receiving{book->index(row, AddressTableModel::Label).data(AddressTableModel::RowTypeRole).toString() == AddressTableModel::ReceiveTag};
        auto* dialog{new EditAddressDialog(receiving ? EditAddressDialog::EditReceivingAddress : EditAddressDialog::EditSendingAddress, this)};
        dialog->setModel(book);
        dialog->showRow(row);
        GUIUtil::showModalDialogAndDeleteOnClose(dialog);
    } else {
        auto* dialog{new EditAddressDialog(EditAddressDialog::NewSendingAddress, this)};
        dialog->setModel(book);
        dialog->setAddress(address);
        GUIUtil::showModalDialogAndDeleteOnClose(dialog);
    }
}

void TransactionView::showDetails()
{
    if (!m_table->selectionModel()) return;
    const QModelIndexList selection{m_table->selectionModel()->selectedRows()};
    if (selection.isEmpty()) return;
    auto* dialog{new TransactionDescDialog(selection.at(0))};
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_opened_dialogs.append(dialog);
    connect(dialog, &QObject::destroyed, this, [this, dialog] { m_opened_dialogs.removeOne(dialog); });
    dialog->show();
}

void TransactionView::openThirdPartyTxUrl(const QString& url)
{
    if (!m_table->selectionModel()) return;
    const QModelIndexList selection{m_table->selectionModel()->selectedRows(0)};
    if (selection.isEmpty()) return;
    QString target{url};
    target.replace("%s", selection.at(0).data(TransactionTableModel::TxIdRole).toString());
    QDesktopServices::openUrl(QUrl::fromUserInput(target));
}

bool TransactionView::eventFilter(QObject* obj, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key_event{static_cast<QKeyEvent*>(event)};
        if (key_event->key() == Qt::Key_C && (key_event->modifiers() & Qt::ControlModifier)) {
            GUIUtil::copySelectedEntry(m_table, 0, TransactionTableModel::PlainTextSummaryRole);
            return true;
        }
    }
    if (event->type() == QEvent::EnabledChange && !isEnabled()) closeOpenedDialogs();
    if (obj == m_table && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && m_proxy) widenDateColumnToFit();
    return QWidget::eventFilter(obj, event);
}

void TransactionView::widenDateColumnToFit()
{
    const int needed{DateColumnWidth(*m_table)};
    if (m_table->columnWidth(TransactionTableModel::DateColumn) < needed) m_table->setColumnWidth(TransactionTableModel::DateColumn, needed);
}

void TransactionView::closeOpenedDialogs()
{
    // Closing deletes each dialog, whose destruction edits the list: work on a copy.
    const QList<TransactionDescDialog*> dialogs{m_opened_dialogs};
    m_opened_dialogs.clear();
    for (TransactionDescDialog* dialog : dialogs) dialog->close();
}

void TransactionView::focusTransaction(const QModelIndex& index)
{
    if (!m_proxy) return;
    const QModelIndex target{m_proxy->mapFromSource(index)};
    m_table->scrollTo(target);
    m_table->setCurrentIndex(target);
    m_table->setFocus();
}

void TransactionView::focusTransaction(const Txid& txid)
{
    if (!m_proxy || !m_model) return;
    TransactionTableModel* source{m_model->transactionTableModel()};
    const QModelIndexList results{source->match(source->index(0, 0), TransactionTableModel::TxIdRole, QString::fromStdString(txid.ToString()), -1,
                                                Qt::MatchStartsWith | Qt::MatchWrap)};
    m_table->setFocus();
    m_table->selectionModel()->clearSelection();
    for (const QModelIndex& index : results) {
        const QModelIndex target{m_proxy->mapFromSource(index)};
        m_table->selectionModel()->select(target, QItemSelectionModel::Rows | QItemSelectionModel::Select);
        m_table->scrollTo(target);
    }
}
