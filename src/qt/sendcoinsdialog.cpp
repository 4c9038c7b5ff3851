// The send page and its send flow, fee section and coin control panel; the confirmation box and
// its countdown.
#include <qt/sendcoinsdialog.h>
#include <qt/forms/ui_sendcoinsdialog.h>

#include <chainparams.h>
#include <common/types.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <psbt.h>
#include <psbt_finalize.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/optionsmodel.h>
#include <qt/pendingtransaction.h>
#include <qt/platformstyle.h>
#include <qt/sendcoinsentry.h>
#include <qt/zeltaramountfield.h>
#include <qt/zeltarunits.h>
#include <streams.h>
#include <util/fees.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStringList>

#include <stdexcept>
#include <utility>

namespace {

// Collects recipients and fee choices, builds one transaction from them, has the user confirm it,
// and then sends it, signs it on a device or hands it out as a PSBT. Many handlers return early
// until attachWalletModel has run. Fee and coin choices live in one shared m_spend_control, which
// applyFeeChoices refreshes from the widgets before a transaction is built. While a send is under
// way, payment requests wait in a queue, and openRecipients places them when it ends. The
// confirmation box keeps Send and Save disabled until its countdown reaches zero.
constexpr unsigned int STYLE_INFORMATION{0};
constexpr unsigned int STYLE_WARNING{0x10000401};
constexpr unsigned int STYLE_ERROR{0x10000402};
// Mark that may stand before an estimated value in the coin control labels; the copy actions strip
// it.
const QString ALMOST_EQUAL{QString::fromUtf8("≈")};

// Cuts off the unit: "0.001 ABC" gives "0.001", and a text without a blank comes back whole.
QString BeforeBlank(const QString& text)
{
    const qsizetype blank{text.indexOf(' ')};
    return blank < 0 ? text : text.left(blank);
}

QByteArray SerializedPsbt(const PartiallySignedTransaction& psbt)
{
    DataStream stream;
    psbt.Serialize(stream);
    // QByteArray copies the bytes, so the result outlives the local stream.
    return QByteArray(reinterpret_cast<const char*>(stream.data()), static_cast<qsizetype>(stream.size()));
}

} // namespace

// Clamps instead of failing: -1, the current index of an empty selector, gives the first choice,
// and an index past the end gives the last.
int SendCoinsDialog::confTargetAt(int index)
{
    if (index < 0) return CONF_TARGET_CHOICES.front();
    if (index >= int(CONF_TARGET_CHOICES.size())) return CONF_TARGET_CHOICES.back();
    return CONF_TARGET_CHOICES[index];
}

// Takes the first choice that is at least target, so the list must be ascending. With choices 2, 4
// and 6, a target of 3 gives index 1, and 10 gives index 2, the last.
int SendCoinsDialog::indexForConfTarget(int target)
{
    for (size_t i{0}; i < CONF_TARGET_CHOICES.size(); ++i) {
        if (CONF_TARGET_CHOICES[i] >= target) return int(i);
    }
    return int(CONF_TARGET_CHOICES.size()) - 1;
}

// Sets up everything that needs no model. Saved fee settings go into the widgets here;
// attachWalletModel later raises the fee to the wallet's minimum and selects the confirmation
// target.
SendCoinsDialog::SendCoinsDialog(const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_form{new Ui::SendCoinsDialog},
      m_spend_control{std::make_unique<wallet::CCoinControl>()},
      m_platform_style{platform_style}
{
    m_form->setupUi(this);

    if (m_platform_style->imagesOnButtons()) {
        m_form->addButton->setIcon(m_platform_style->singleColorIconFromFile(":/icons/add"));
        m_form->clearButton->setIcon(m_platform_style->singleColorIconFromFile(":/icons/remove"));
        m_form->sendButton->setIcon(m_platform_style->singleColorIconFromFile(":/icons/send"));
    } else {
        m_form->addButton->setIcon(QIcon());
        m_form->clearButton->setIcon(QIcon());
        m_form->sendButton->setIcon(QIcon());
    }

    GUIUtil::prepareAddressEntry(m_form->lineEditCoinControlChange, this);
    // The page starts with one blank row; prefillAddress and placeRecipient reuse it.
    addEntry();

    connect(m_form->addButton, &QPushButton::clicked, this, &SendCoinsDialog::addEntry);
    connect(m_form->clearButton, &QPushButton::clicked, this, &SendCoinsDialog::clear);

    connect(m_form->pushButtonCoinControl, &QPushButton::clicked, this, &SendCoinsDialog::coinControlButtonClicked);
    // The toolkit this builds on has stateChanged(int) only.
    connect(m_form->checkBoxCoinControlChange, &QCheckBox::stateChanged, this,
            [this](int state) { coinControlChangeChecked(static_cast<Qt::CheckState>(state)); });
    connect(m_form->lineEditCoinControlChange, &QLineEdit::textEdited, this, &SendCoinsDialog::coinControlChangeEdited);

    const std::pair<const char*, void (SendCoinsDialog::*)()> copies[]{
        {QT_TR_NOOP("Copy quantity"), &SendCoinsDialog::coinControlClipboardQuantity},
        {QT_TR_NOOP("Copy amount"), &SendCoinsDialog::coinControlClipboardAmount},
        {QT_TR_NOOP("Copy fee"), &SendCoinsDialog::coinControlClipboardFee},
        {QT_TR_NOOP("Copy after fee"), &SendCoinsDialog::coinControlClipboardAfterFee},
        {QT_TR_NOOP("Copy bytes"), &SendCoinsDialog::coinControlClipboardBytes},
        {QT_TR_NOOP("Copy change"), &SendCoinsDialog::coinControlClipboardChange},
    };
    // Same order as copies, since the loop pairs both arrays by index: a new action needs its
    // label at the same place.
    QLabel* const value_labels[]{m_form->labelCoinControlQuantity,  m_form->labelCoinControlAmount, m_form->labelCoinControlFee,
                                 m_form->labelCoinControlAfterFee, m_form->labelCoinControlBytes,  m_form->labelCoinControlChange};
    for (size_t i{0}; i < std::size(copies); ++i) {
        auto* action{new QAction(tr(copies[i].first), this)};
        connect(action, &QAction::triggered, this, copies[i].second);
        value_labels[i]->addAction(action);
    }

    QSettings settings;
    if (!settings.contains("fFeeSectionMinimized")) settings.setValue("fFeeSectionMinimized", true);
    // A saved custom fee without a saved choice selects the custom radio. This must come before
    // the general default of 0, which would hide the case.
    if (!settings.contains("nFeeRadio") && settings.contains("nTransactionFee") && settings.value("nTransactionFee").toLongLong() > 0) {
        settings.setValue("nFeeRadio", 1);
    }
    if (!settings.contains("nFeeRadio")) settings.setValue("nFeeRadio", 0);
    if (!settings.contains("nSmartFeeSliderPosition")) settings.setValue("nSmartFeeSliderPosition", 0);

    m_form->groupFee->setId(m_form->radioSmartFee, 0);
    m_form->groupFee->setId(m_form->radioCustomFee, 1);
    // Any positive value counts as custom, so the button looked up exists for odd stored numbers
    // too.
    m_form->groupFee->button(settings.value("nFeeRadio").toInt() > 0 ? 1 : 0)->setChecked(true);
    m_form->customFee->setEmptyAllowed(false);
    m_form->customFee->setValue(settings.value("nTransactionFee").toLongLong());
    collapseFeeSection(settings.value("fFeeSectionMinimized").toBool());

    GUIUtil::guardedConnect(m_form->sendButton, &QPushButton::clicked, this, &SendCoinsDialog::sendButtonClicked);
}

// Saves the fee section's state for the next dialog. The widgets are read before m_form is
// deleted, and m_fee_collapsed mirrors the section's visibility.
SendCoinsDialog::~SendCoinsDialog()
{
    QSettings settings;
    settings.setValue("fFeeSectionMinimized", m_fee_collapsed);
    settings.setValue("nFeeRadio", m_form->groupFee->checkedId());
    settings.setValue("nConfTarget", confTargetAt(m_form->confTargetSelector->currentIndex()));
    settings.setValue("nTransactionFee", qint64(m_form->customFee->value()));
    delete m_form;
}

void SendCoinsDialog::attachClientModel(ClientModel* client_model)
{
    // A null model is accepted; updateNumberOfBlocks then does nothing.
    m_client_model = client_model;
    if (m_client_model) connect(m_client_model, &ClientModel::numBlocksChanged, this, &SendCoinsDialog::updateNumberOfBlocks);
}

// Fills the target selector and adds connections without removing earlier ones, so a second run
// with a model would double them.
void SendCoinsDialog::attachWalletModel(WalletModel* wallet_model)
{
    model = wallet_model;
    if (!model || !model->optionsModel()) return;

    // The first row was made by the constructor, before there was a model to give it.
    for (SendCoinsEntry* entry : entryList()) entry->setModel(model);

    connect(model, &WalletModel::balanceChanged, this, &SendCoinsDialog::setBalance);
    connect(model->optionsModel(), &OptionsModel::displayUnitChanged, this, &SendCoinsDialog::refreshBalance);
    refreshBalance();

    connect(model->optionsModel(), &OptionsModel::displayUnitChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(model->optionsModel(), &OptionsModel::coinControlFeaturesChanged, this, &SendCoinsDialog::coinControlFeatureChanged);
    m_form->frameCoinControl->setVisible(model->optionsModel()->coinControlFeaturesOn());
    coinControlUpdateLabels();

    const int64_t spacing{GetChainParams().consensus.powTargetSpacing};
    // Items are added in the order of CONF_TARGET_CHOICES, because confTargetAt maps an item's
    // index back to its target. With a spacing of 600 seconds, target 6 is labelled from 3600
    // seconds. The selector is connected only afterwards, so filling it triggers no fee update.
    for (const int target : CONF_TARGET_CHOICES) {
        m_form->confTargetSelector->addItem(tr("%1 (%2 blocks)").arg(GUIUtil::niceTimeOffsetText(target * spacing)).arg(target));
    }
    connect(m_form->confTargetSelector, &QComboBox::currentIndexChanged, this, &SendCoinsDialog::updateSmartFeeLabel);
    // Connected after updateSmartFeeLabel, and Qt runs slots in that order: the label update
    // clears the custom rate in m_spend_control, and coinControlUpdateLabels puts it back.
    connect(m_form->confTargetSelector, &QComboBox::currentIndexChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(m_form->groupFee, &QButtonGroup::idClicked, this, &SendCoinsDialog::updateFeeSectionControls);
    connect(m_form->groupFee, &QButtonGroup::idClicked, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(m_form->customFee, &ZeltarAmountField::valueChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(m_form->optInRBF, &QCheckBox::stateChanged, this, &SendCoinsDialog::updateSmartFeeLabel);
    connect(m_form->optInRBF, &QCheckBox::stateChanged, this, &SendCoinsDialog::coinControlUpdateLabels);

    // Asked for 1000 bytes, so the result is the lowest allowed rate per kvB. A smaller saved fee
    // is raised to it.
    const CAmount required{model->wallet().getRequiredFee(1000)};
    m_form->customFee->setMinimumAmount(required);
    if (m_form->customFee->value() < required) m_form->customFee->setValue(required);
    m_form->customFee->setStepSize(required);
    updateFeeSectionControls();
    updateSmartFeeLabel();
    m_form->optInRBF->setCheckState(Qt::Checked);

    // Tested before privateKeysDisabled, so a wallet that has a signer but no private keys still
    // offers signing on the device.
    if (model->wallet().hasExternalSigner()) {
        m_form->sendButton->setText(tr("Sign on device"));
        if (model->optionsModel()->signerConfigured()) {
            m_form->sendButton->setEnabled(true);
            m_form->sendButton->setToolTip(tr("Connect your hardware wallet first."));
        } else {
            m_form->sendButton->setEnabled(false);
            m_form->sendButton->setToolTip(tr("Set external signer script path in Options -> Wallet"));
        }
    } else if (model->wallet().privateKeysDisabled()) {
        m_form->sendButton->setText(tr("Cr&eate Unsigned"));
        m_form->sendButton->setToolTip(tr("Creates a Partially Signed Zeltar Transaction (PSBT) for use with e.g. an offline %1 wallet, or a "
                                          "PSBT-compatible hardware wallet.")
                                           .arg(tr("Zeltar Core")));
    }

    QSettings settings;
    // Converts an old slider position once: 15 becomes target 10, and the key is then removed. 0
    // means that there is nothing to convert.
    if (settings.value("nSmartFeeSliderPosition").toInt() != 0) {
        settings.setValue("nConfTarget", 25 - settings.value("nSmartFeeSliderPosition").toInt());
        settings.remove("nSmartFeeSliderPosition");
    }
    // A missing setting reads as 0, which selects the wallet's own confirmation target.
    const int stored_target{settings.value("nConfTarget").toInt()};
    m_form->confTargetSelector->setCurrentIndex(
        indexForConfTarget(stored_target == 0 ? int(model->wallet().getConfirmationTarget()) : stored_target));
}

// A removed row stays in the layout, hidden, until its deferred deletion runs, so callers that add
// up or send rows must skip hidden ones.
QList<SendCoinsEntry*> SendCoinsDialog::entryList() const
{
    QList<SendCoinsEntry*> rows;
    for (int i{0}; i < m_form->entries->count(); ++i) {
        if (auto* entry{qobject_cast<SendCoinsEntry*>(m_form->entries->itemAt(i)->widget())}) rows.append(entry);
    }
    return rows;
}

SendCoinsEntry* SendCoinsDialog::addEntry()
{
    auto* entry{new SendCoinsEntry(m_platform_style, this)};
    entry->setModel(model);
    m_form->entries->addWidget(entry);
    connect(entry, &SendCoinsEntry::removeEntry, this, &SendCoinsDialog::removeEntry);
    connect(entry, &SendCoinsEntry::useAvailableBalance, this, &SendCoinsDialog::useAvailableBalance);
    connect(entry, &SendCoinsEntry::payAmountChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(entry, &SendCoinsEntry::subtractFeeFromAmountChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    entry->clear();
    entry->setFocus();
    m_form->scrollAreaWidgetContents->resize(m_form->scrollAreaWidgetContents->sizeHint());
    // After the layout has settled, so that the new row comes into view.
    QMetaObject::invokeMethod(
        m_form->scrollArea,
        [this] {
            if (QScrollBar* bar{m_form->scrollArea->verticalScrollBar()}) bar->setValue(bar->maximum());
        },
        Qt::QueuedConnection);
    updateTabsAndLabels();
    return entry;
}

void SendCoinsDialog::removeEntry(SendCoinsEntry* entry)
{
    // Once its row is removed, a payment request no longer counts as unsent.
    m_request_rows.removeIf([&](const RequestRow& row) { return row.entry == entry; });
    // Hidden at once, because the deletion comes later and updateTabsAndLabels below must not
    // count the row's amount.
    entry->hide();
    // The count still includes the row being removed, so 1 means it is the last and a blank one
    // takes its place.
    if (m_form->entries->count() == 1) addEntry();
    // Deferred, since this runs inside a signal of the row itself.
    entry->deleteLater();
    updateTabsAndLabels();
}

// Resets the transaction, the coin choice and the rows, but keeps the fee choice.
void SendCoinsDialog::clear()
{
    m_current_transaction.reset();
    m_spend_control->DeselectAll();
    // Unchecking runs coinControlChangeChecked, which drops the change address from
    // m_spend_control. Clearing the text below would not, as textEdited is sent for user edits
    // only.
    m_form->checkBoxCoinControlChange->setChecked(false);
    m_form->lineEditCoinControlChange->clear();
    coinControlUpdateLabels();
    while (m_form->entries->count()) {
        QLayoutItem* item{m_form->entries->takeAt(0)};
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    addEntry();
    updateTabsAndLabels();
}

// Escape ends here: the page is cleared but not closed, since QDialog::reject is not called.
void SendCoinsDialog::reject()
{
    clear();
}

// Like reject, it leaves the dialog open; sendButtonClicked calls it after a successful send.
void SendCoinsDialog::accept()
{
    clear();
}

// Threads prev through the rows, then send, clear and add, and returns the add button so that a
// caller can link what follows. Run again whenever rows change, as the order follows the layout.
QWidget* SendCoinsDialog::chainTabOrder(QWidget* prev)
{
    for (SendCoinsEntry* entry : entryList()) prev = entry->setupTabChain(prev);
    QWidget::setTabOrder(prev, m_form->sendButton);
    QWidget::setTabOrder(m_form->sendButton, m_form->clearButton);
    QWidget::setTabOrder(m_form->clearButton, m_form->addButton);
    return m_form->addButton;
}

void SendCoinsDialog::updateTabsAndLabels()
{
    chainTabOrder(nullptr);
    coinControlUpdateLabels();
}

void SendCoinsDialog::prefillAddress(const QString& address)
{
    const QList<SendCoinsEntry*> rows{entryList()};
    // A single blank row is reused, so a prefilled address does not leave an empty row above it.
    SendCoinsEntry* entry{rows.size() == 1 && rows.front()->isClear() ? rows.front() : addEntry()};
    entry->setAddress(address);
}

void SendCoinsDialog::insertRecipient(const SendCoinsRecipient& recipient)
{
    placeRecipient(recipient);
}

SendCoinsEntry* SendCoinsDialog::placeRecipient(const SendCoinsRecipient& recipient)
{
    // Closed while a send is under way: a row added now would be missing from the question being
    // shown and would be wiped by clear() if the send succeeds.
    if (!m_recipients_open) return nullptr;
    const QList<SendCoinsEntry*> rows{entryList()};
    SendCoinsEntry* entry{rows.size() == 1 && rows.front()->isClear() ? rows.front() : addEntry()};
    entry->setValue(recipient);
    updateTabsAndLabels();
    return entry;
}

// Needs m_recipients_open to be set, as both callers make sure, or entry would be null. The
// recipient is stored beside the row so that takeUnsentPaymentRequests can return it as received.
void SendCoinsDialog::placePaymentRequest(const SendCoinsRecipient& recipient)
{
    SendCoinsEntry* entry{placeRecipient(recipient)};
    // A row the user emptied by hand may take the next request: it holds that one only.
    m_request_rows.removeIf([&](const RequestRow& row) { return !row.entry || row.entry == entry; });
    m_request_rows.append({entry, recipient});
}

bool SendCoinsDialog::acceptPaymentRequest(const SendCoinsRecipient& recipient)
{
    if (!m_recipients_open) {
        m_waiting_recipients.append(recipient);
        return true;
    }
    placePaymentRequest(recipient);
    return true;
}

void SendCoinsDialog::openRecipients()
{
    // The flag comes first, or placeRecipient would refuse the waiting ones. The exchange empties
    // the queue before the rows are added.
    m_recipients_open = true;
    for (const SendCoinsRecipient& recipient : std::exchange(m_waiting_recipients, {})) placePaymentRequest(recipient);
}

// Hands over the pending requests and forgets them, so a second call straight after returns none.
// Each comes back as it was received, without the user's edits to the row.
QList<SendCoinsRecipient> SendCoinsDialog::takeUnsentPaymentRequests()
{
    const QList<SendCoinsEntry*> rows{entryList()};
    QList<SendCoinsRecipient> unsent;
    // Rows first: whatever waits for a send to end came after them.
    for (const RequestRow& row : std::exchange(m_request_rows, {})) {
        // contains() also rules out a row that clear() took from the layout but that is not
        // destroyed yet; such a row was sent or discarded.
        if (row.entry && rows.contains(row.entry.data()) && !row.entry->isClear()) unsent.append(row.recipient);
    }
    unsent.append(std::exchange(m_waiting_recipients, {}));
    return unsent;
}

void SendCoinsDialog::useAvailableBalance(SendCoinsEntry* entry)
{
    // A copy, so that m_add_inputs does not stick to the shared control. With coins selected by
    // hand only those are to count as available.
    wallet::CCoinControl control{*m_spend_control};
    control.m_add_inputs = !control.HasSelectedInputs();
    CAmount amount{model->getAvailableBalance(&control)};
    for (SendCoinsEntry* other : entryList()) {
        // The row's own old amount does not count. With 100 available and 30 in other rows, this
        // one gets 70; with 100 or more in the others it gets 0.
        if (other != entry && !other->isHidden()) amount -= other->getValue().amount;
    }
    if (amount > 0) {
        // Nothing is left over for the fee, so it has to come out of the amount.
        entry->checkSubtractFeeFromAmount();
        entry->setAmount(amount);
    } else {
        entry->setAmount(0);
    }
}

void SendCoinsDialog::setBalance(const interfaces::WalletBalances& balances)
{
    if (!model || !model->optionsModel()) return;
    m_form->labelBalance->setText(ZeltarUnits::formatAmountWithUnit(model->optionsModel()->displayUnit(), balances.balance));
    if (model->wallet().hasExternalSigner()) m_form->labelBalanceName->setText(tr("External balance:"));
}

// Also the slot for a changed display unit: the custom fee field switches its unit and the
// estimate is written anew. model must already be set.
void SendCoinsDialog::refreshBalance()
{
    setBalance(model->cachedBalances());
    m_form->customFee->selectUnit(model->optionsModel()->displayUnit());
    updateSmartFeeLabel();
}

void SendCoinsDialog::sendButtonClicked([[maybe_unused]] bool checked)
{
    if (!model || !model->optionsModel()) return;

    QString question;
    QString informative;
    QString detailed;
    // False has already reopened the recipients, or never closed them, so a plain return is
    // enough.
    if (!composeSendQuestion(question, informative, detailed)) return;

    const bool can_send{!model->wallet().privateKeysDisabled() || model->wallet().hasExternalSigner()};
    auto* confirmation{new SendConfirmationDialog(tr("Confirm send coins"), question, informative, detailed, CONFIRM_COUNTDOWN_SECONDS, can_send,
                                                  model->optionsModel()->psbtControlsOn(), this)};
    confirmation->setAttribute(Qt::WA_DeleteOnClose);
    const auto answer{static_cast<QMessageBox::StandardButton>(confirmation->exec())};

    // Cancel, or closing the box, keeps rows and coin choice for another try.
    if (answer != QMessageBox::Yes && answer != QMessageBox::Save) {
        openRecipients();
        return;
    }

    bool succeeded{false};
    if (answer == QMessageBox::Save) {
        // fillPsbt runs with sign off here: Save means a PSBT to be signed elsewhere.
        PartiallySignedTransaction psbt{CMutableTransaction{*m_current_transaction->transaction()}};
        bool complete{false};
        const std::optional<common::PSBTError> error{
            model->wallet().fillPsbt(/*sighash_type=*/std::nullopt, /*sign=*/false, /*kep32_derivations=*/true, /*n_signed=*/nullptr, psbt, complete)};
        if (error) {
            // A fill of a transaction just built should not fail; never offer a PSBT it left half done.
            reportSendStatus(WalletModel::TransactionCreationFailed);
        } else {
            offerPsbt(psbt);
            succeeded = true;
        }
    } else if (model->wallet().hasExternalSigner()) {
        CMutableTransaction mtx{*m_current_transaction->transaction()};
        PartiallySignedTransaction psbt{mtx};
        bool complete{false};
        const std::optional<common::PSBTError> error{
            model->wallet().fillPsbt(/*sighash_type=*/std::nullopt, /*sign=*/false, /*kep32_derivations=*/true, /*n_signed=*/nullptr, psbt, complete)};
        if (error) {
            reportSendStatus(WalletModel::TransactionCreationFailed);
        } else if (signOnDevice(psbt, mtx, complete)) {
            if (complete) {
                // The signed transaction replaces the unsigned one, so sendCoins commits and
                // coinsSent reports the signed form.
                m_current_transaction->setTransaction(MakeTransactionRef(std::move(mtx)));
                if (model->sendCoins(*m_current_transaction)) {
                    // Emitted before accept() below, which resets m_current_transaction.
                    Q_EMIT coinsSent(m_current_transaction->transaction()->GetHash());
                    succeeded = true;
                }
            } else {
                // The device signed, but the transaction is not complete yet: the PSBT goes to the
                // user for the rest, which counts as success and clears the rows.
                offerPsbt(psbt);
                succeeded = true;
            }
        }
    } else if (model->sendCoins(*m_current_transaction)) {
        Q_EMIT coinsSent(m_current_transaction->transaction()->GetHash());
        succeeded = true;
    }

    // A failed commit has been shown by the wallet model; the rows stay for another try.
    if (succeeded) {
        accept();
        m_spend_control->DeselectAll();
        coinControlUpdateLabels();
    }
    // Must follow accept(): its clear() would wipe waiting requests placed earlier.
    openRecipients();
    m_current_transaction.reset();
}

// Validates the rows, builds the transaction into m_current_transaction and words the question for
// it. On true, recipients stay closed until sendButtonClicked opens them; a failure after closing
// opens them again here.
bool SendCoinsDialog::composeSendQuestion(QString& question, QString& informative, QString& detailed)
{
    QList<SendCoinsRecipient> recipients;
    bool valid{true};
    // The loop goes on after a bad row so that validate() sees all visible rows; only the first
    // bad one is scrolled into view.
    for (SendCoinsEntry* entry : entryList()) {
        if (entry->isHidden()) continue;
        if (entry->validate(model->node())) {
            recipients.append(entry->getValue());
        } else if (valid) {
            m_form->scrollArea->ensureWidgetVisible(entry, 50, 50);
            valid = false;
        }
    }
    if (!valid || recipients.isEmpty()) return false;

    // From here on the rows must match the transaction, so new payment requests wait.
    m_recipients_open = false;
    // Lives until this method returns: it spans the building of the transaction, not the
    // confirmation box.
    const WalletModel::UnlockContext unlock{model->requestUnlock()};
    if (!unlock.isValid()) {
        openRecipients();
        return false;
    }

    m_current_transaction = std::make_unique<PendingTransaction>(recipients);
    // Needed even if the widgets have not changed: updateSmartFeeLabel leaves the shared control
    // without the custom fee rate.
    applyFeeChoices();
    wallet::CCoinControl control{*m_spend_control};
    // Coins picked by hand are then the only inputs; with none picked, the wallet selects them.
    control.m_add_inputs = !control.HasSelectedInputs();
    const WalletModel::SendCoinsReturn outcome{model->prepareTransaction(*m_current_transaction, control)};
    reportSendStatus(outcome);
    if (outcome.status != WalletModel::OK) {
        openRecipients();
        return false;
    }

    const ZeltarUnit unit{model->optionsModel()->displayUnit()};
    QStringList texts;
    for (const SendCoinsRecipient& recipient : m_current_transaction->recipients()) {
        QString amount{ZeltarUnits::formatAmountWithUnit(unit, recipient.amount)};
        // Wallet name and label are escaped because the question is shown as rich text.
        if (model->severalWalletsLoaded()) amount = tr("%1 from wallet '%2'").arg(amount, GUIUtil::htmlEscapeText(model->walletNameString()));
        if (!recipient.label.isEmpty()) {
            // The address goes into a string of its own, so a "%1" typed in a label is not taken
            // for a placeholder.
            texts.append(tr("%1 to '%2'").arg(amount, GUIUtil::htmlEscapeText(recipient.label)) + QStringLiteral(" (%1)").arg(recipient.address));
        } else {
            texts.append(tr("%1 to %2").arg(amount, recipient.address));
        }
    }

    const bool no_keys{model->wallet().privateKeysDisabled() && !model->wallet().hasExternalSigner()};
    question.append(tr("Do you want to create this transaction?"));
    question.append("<br /><span style='font-size:10pt;'>");
    if (no_keys) {
        question.append(tr("Please, review your transaction proposal. This will produce a Partially Signed Zeltar Transaction (PSBT) which you can "
                           "save or copy and then sign with e.g. an offline %1 wallet, or a PSBT-compatible hardware wallet.")
                            .arg(tr("Zeltar Core")));
    } else if (model->optionsModel()->psbtControlsOn()) {
        question.append(tr("Please, review your transaction. You can create and send this transaction or create a Partially Signed Zeltar "
                           "Transaction (PSBT), which you can save or copy and then sign with, e.g., an offline %1 wallet, or a "
                           "PSBT-compatible hardware wallet.")
                            .arg(tr("Zeltar Core")));
    } else {
        question.append(tr("Please, review your transaction."));
    }
    // The recipients' slot, filled by the arg() calls at the end. Text appended until then must
    // contain no other placeholder.
    question.append("</span>%1");

    const CAmount fee{m_current_transaction->fee()};
    if (fee > 0) {
        question.append("<hr /><b>");
        question.append(tr("Transaction fee"));
        question.append("</b>");
        // Three significant digits: 141 vbytes show as 0.141 kvB, 1234 as 1.23 kvB.
        question.append(" (" + tr("%1 kvB", "PSBT transaction creation").arg(double(m_current_transaction->virtualSize()) / 1000, 0, 'g', 3) + "): ");
        question.append("<span style='color:#aa0000; font-weight:bold;'>");
        question.append(ZeltarUnits::formatAmountHtml(unit, fee));
        question.append("</span><br />");
        question.append("<span style='font-size:10pt; font-weight:normal;'>");
        question.append(m_form->optInRBF->isChecked() ? tr("You can increase the fee later (signals Replace-By-Fee, KEP-125).")
                                                      : tr("Not signalling Replace-By-Fee, KEP-125."));
        question.append("</span>");
    }

    question.append("<hr />");
    const CAmount total{m_current_transaction->totalAmount() + fee};
    question.append(QStringLiteral("<b>%1</b>: <b>%2</b>").arg(tr("Total Amount"), ZeltarUnits::formatAmountHtml(unit, total)));
    QStringList alternatives;
    for (const ZeltarUnit other : ZeltarUnits::availableUnitList()) {
        if (other != unit) alternatives.append(ZeltarUnits::formatAmountHtml(other, total));
    }
    question.append(QStringLiteral("<br /><span style='font-size:10pt; font-weight:normal;'>(=%1)</span>").arg(alternatives.join(" " + tr("or") + " ")));

    // One recipient is shown in the question itself. More go to the detailed text, which gives the
    // box its details button, and the slot is emptied.
    if (texts.size() == 1) {
        question = question.arg("<br /><br />" + texts.front());
    } else {
        question = question.arg("");
        informative = tr("To review recipient list click \"Show Details…\"");
        detailed = texts.join("\n\n");
    }
    return true;
}

// Shows its own message on each failure and returns false. True says only that signing ran without
// error; complete tells whether the result can be sent.
bool SendCoinsDialog::signOnDevice(PartiallySignedTransaction& psbt, CMutableTransaction& tx, bool& complete)
{
    std::optional<common::PSBTError> error;
    try {
        error = model->wallet().fillPsbt(/*sighash_type=*/std::nullopt, /*sign=*/true, /*kep32_derivations=*/true, /*n_signed=*/nullptr, psbt, complete);
    } catch (const std::runtime_error& e) {
        QMessageBox box{QMessageBox::Critical, tr("Sign failed"), QString::fromStdString(e.what()), QMessageBox::Ok};
        GUIUtil::execMessageBox(box);
        return false;
    }
    if (error == common::PSBTError::EXTERNAL_SIGNER_NOT_FOUND) {
        const QString text{tr("External signer not found")};
        QMessageBox box{QMessageBox::Critical, text, text, QMessageBox::Ok};
        GUIUtil::execMessageBox(box);
        return false;
    }
    if (error == common::PSBTError::EXTERNAL_SIGNER_FAILED) {
        const QString text{tr("External signer failure")};
        QMessageBox box{QMessageBox::Critical, text, text, QMessageBox::Ok};
        GUIUtil::execMessageBox(box);
        return false;
    }
    if (error) {
        qWarning() << "Failed to sign PSBT";
        reportSendStatus(WalletModel::TransactionCreationFailed);
        return false;
    }
    // Overwrites what fillPsbt put in complete: only a PSBT whose inputs can all be finalized
    // yields a transaction in tx.
    complete = FinalizeAndExtractPSBT(psbt, tx);
    return true;
}

// The PSBT is on the clipboard as Base64 before the box appears, so Discard only skips the file,
// which holds the raw bytes. Reads m_current_transaction for the suggested name, so it must run
// before accept().
void SendCoinsDialog::offerPsbt(PartiallySignedTransaction& psbt)
{
    const QByteArray bytes{SerializedPsbt(psbt)};
    GUIUtil::putTextOnClipboards(QString::fromStdString(Base64Encode(std::span{reinterpret_cast<const unsigned char*>(bytes.constData()),
                                                                                static_cast<size_t>(bytes.size())})));
    QMessageBox box{this};
    box.setText(tr("Unsigned Transaction", "PSBT copied"));
    box.setInformativeText(tr("The PSBT has been copied to the clipboard. You can also save it."));
    box.setStandardButtons(QMessageBox::Save | QMessageBox::Discard);
    box.setDefaultButton(QMessageBox::Discard);
    box.setObjectName("psbt_copied_message");
    if (GUIUtil::execMessageBox(box) != QMessageBox::Save) return;

    const ZeltarUnit unit{model->optionsModel()->displayUnit()};
    QStringList parts;
    for (const SendCoinsRecipient& recipient : m_current_transaction->recipients()) {
        // Label, or address without one, then amount: "rent" with amount A and "food" with amount
        // B suggest "rent-A - food-B.psbt".
        parts.append((recipient.label.isEmpty() ? recipient.address : recipient.label) + "-" + ZeltarUnits::formatAmountWithUnit(unit, recipient.amount));
    }
    const QString suggestion{parts.join(" - ") + ".psbt"};
    const QString file_name{GUIUtil::askSaveFileName(this, tr("Save Transaction Data"), suggestion,
                                                     tr("Partially Signed Transaction (Binary)") + QLatin1String(" (*.psbt)"), nullptr)};
    if (file_name.isEmpty()) return;
    // The user may discard the only copy believing it saved: every step of the write is checked.
    // Made afresh and moved into place: a link, FIFO or device at the name is refused and kept.
    const auto saved{MakeFileWithContents(GUIUtil::textToPath(file_name), std::string_view{bytes.constData(), static_cast<size_t>(bytes.size())})};
    if (!saved) {
        Q_EMIT message(tr("Save Transaction Data"), tr("The PSBT could not be saved to %1: %2.").arg(file_name, QString::fromStdString(saved.error().original)), STYLE_ERROR);
        return;
    }
    Q_EMIT message(tr("PSBT saved"), tr("PSBT saved to disk"), STYLE_INFORMATION);
}

// The warning style is the default; only a failed creation counts as an error. The switch has no
// default branch, so compilers can warn about a status added later.
void SendCoinsDialog::reportSendStatus(const WalletModel::SendCoinsReturn& outcome)
{
    QString text;
    unsigned int style{STYLE_WARNING};
    switch (outcome.status) {
    case WalletModel::OK:
        return;
    case WalletModel::InvalidAmount:
        text = tr("The amount to pay must be larger than 0.");
        break;
    case WalletModel::InvalidAddress:
        text = tr("The recipient address is not valid. Please recheck.");
        break;
    case WalletModel::AmountExceedsBalance:
        text = tr("The amount exceeds your balance.");
        break;
    case WalletModel::DuplicateAddress:
        text = tr("Duplicate address found: addresses should only be used once each.");
        break;
    case WalletModel::TransactionCreationFailed:
        text = tr("Transaction creation failed!");
        style = STYLE_ERROR;
        break;
    case WalletModel::AbsurdFee:
        text = tr("A fee higher than %1 is considered an absurdly high fee.")
                   .arg(ZeltarUnits::formatAmountWithUnit(model->optionsModel()->displayUnit(), model->wallet().getMaxTxFeeSetting()));
        break;
    }
    Q_EMIT message(tr("Send Coins"), text, style);
}

void SendCoinsDialog::collapseFeeSection(bool collapse)
{
    m_form->labelFeeMinimized->setVisible(collapse);
    m_form->buttonChooseFee->setVisible(collapse);
    m_form->buttonMinimizeFee->setVisible(!collapse);
    m_form->frameFeeSelection->setVisible(!collapse);
    m_form->horizontalLayoutSmartFee->setContentsMargins(0, collapse ? 0 : 6, 0, 0);
    m_fee_collapsed = collapse;
}

void SendCoinsDialog::on_buttonChooseFee_clicked()
{
    collapseFeeSection(false);
}

void SendCoinsDialog::on_buttonMinimizeFee_clicked()
{
    // Changes to the custom fee do not update the collapsed text, so it is renewed before it is
    // shown.
    refreshCollapsedFeeText();
    collapseFeeSection(true);
}

void SendCoinsDialog::refreshCollapsedFeeText()
{
    if (!model || !model->optionsModel()) return;
    if (m_form->radioSmartFee->isChecked()) {
        // Copies the estimate's text, so labelSmartFee has to be set first, as updateSmartFeeLabel
        // does.
        m_form->labelFeeMinimized->setText(m_form->labelSmartFee->text());
    } else {
        m_form->labelFeeMinimized->setText(
            tr("%1/kvB").arg(ZeltarUnits::formatAmountWithUnit(model->optionsModel()->displayUnit(), m_form->customFee->value())));
    }
}

// Enables either the estimate's controls or the custom ones. It touches no values, so an unused
// custom fee is kept.
void SendCoinsDialog::updateFeeSectionControls()
{
    const bool smart{m_form->radioSmartFee->isChecked()};
    m_form->confTargetSelector->setEnabled(smart);
    m_form->labelSmartFee->setEnabled(smart);
    m_form->labelSmartFee2->setEnabled(smart);
    m_form->labelSmartFee3->setEnabled(smart);
    m_form->labelFeeEstimation->setEnabled(smart);
    m_form->labelCustomFeeWarning->setEnabled(!smart);
    m_form->labelCustomPerKilobyte->setEnabled(!smart);
    m_form->customFee->setFieldEnabled(!smart);
}

void SendCoinsDialog::applyFeeChoices()
{
    if (m_form->radioCustomFee->isChecked()) {
        m_spend_control->m_fee_rate = CFeeRate(m_form->customFee->value());
    } else {
        // No rate lets the wallet work from the confirmation target, which is set below in either
        // case.
        m_spend_control->m_fee_rate.reset();
    }
    m_spend_control->m_conf_target = confTargetAt(m_form->confTargetSelector->currentIndex());
    m_spend_control->m_replaceable = m_form->optInRBF->isChecked();
}

void SendCoinsDialog::updateSmartFeeLabel()
{
    if (!model || !model->optionsModel()) return;
    applyFeeChoices();
    // The estimate never reflects the custom fee.
    m_spend_control->m_fee_rate.reset();
    int returned_target{0};
    FeeReason reason{FeeReason::NONE};
    // Asked for 1000 bytes, so the fee is also the rate per kvB. The wallet reports back a target,
    // and that one, not the selected one, appears in the estimate text.
    const CAmount fee{model->wallet().getMinimumFee(1000, *m_spend_control, &returned_target, &reason)};
    m_form->labelSmartFee->setText(tr("%1/kvB").arg(ZeltarUnits::formatAmountWithUnit(model->optionsModel()->displayUnit(), fee)));

    if (reason == FeeReason::FALLBACK) {
        m_form->labelSmartFee2->show();
        m_form->labelFeeEstimation->setText("");
        m_form->fallbackFeeWarningLabel->setVisible(true);
        const int lightness{m_form->fallbackFeeWarningLabel->palette().color(QPalette::WindowText).lightness()};
        // Adapts the orange to the text colour in use: black (lightness 0) gives 255, 176, 48, and
        // white (255) gives the darker 204, 91, 30.
        const QColor warning_colour(255 - (lightness / 5), 176 - (lightness / 3), 48 - (lightness / 14));
        m_form->fallbackFeeWarningLabel->setStyleSheet("QLabel { color: " + warning_colour.name() + "; }");
        m_form->fallbackFeeWarningLabel->setIndent(GUIUtil::textAdvanceWidth(QFontMetrics(m_form->fallbackFeeWarningLabel->font()), "x"));
    } else {
        m_form->labelSmartFee2->hide();
        m_form->labelFeeEstimation->setText(tr("Estimated to begin confirmation within %n block(s).", "", returned_target));
        m_form->fallbackFeeWarningLabel->setVisible(false);
    }
    // Last, since the collapsed text may copy the label just written.
    refreshCollapsedFeeText();
}

void SendCoinsDialog::updateNumberOfBlocks(int, const QDateTime&, double, SyncType, SynchronizationState sync_state)
{
    // Skipped until the initial download is over, so the rush of blocks does not recompute the fee
    // each time.
    if (m_client_model && sync_state == SynchronizationState::POST_INITIAL_DOWNLOAD) updateSmartFeeLabel();
}

void SendCoinsDialog::coinControlFeatureChanged(bool on)
{
    m_form->frameCoinControl->setVisible(on);
    // Off discards the choice: pre-selected coins and the change address must not act unseen.
    if (!on && model) m_spend_control = std::make_unique<wallet::CCoinControl>();
    // Also restores the fee choices, which a new control does not have.
    coinControlUpdateLabels();
}

void SendCoinsDialog::coinControlButtonClicked()
{
    // The dialog works on *m_spend_control itself, so the labels are worked out again once it
    // finishes.
    auto* dialog{new CoinControlDialog(*m_spend_control, model, m_platform_style)};
    connect(dialog, &QDialog::finished, this, &SendCoinsDialog::coinControlUpdateLabels);
    GUIUtil::showModalDialogAndDeleteOnClose(dialog);
}

// Checking the box evaluates the address already typed; unchecking drops it from the control but
// leaves the text.
void SendCoinsDialog::coinControlChangeChecked(Qt::CheckState state)
{
    if (state == Qt::Unchecked) {
        m_spend_control->m_change_dest = CNoDestination();
        m_form->labelCoinControlChangeLabel->clear();
    } else {
        coinControlChangeEdited(m_form->lineEditCoinControlChange->text());
    }
    m_form->lineEditCoinControlChange->setEnabled(state == Qt::Checked);
}

void SendCoinsDialog::coinControlChangeEdited(const QString& text)
{
    if (!model || !model->addressTableModel()) return;
    // Reset first, so that a half-typed or refused address does not stay in force; only the two
    // accepting branches set it.
    m_spend_control->m_change_dest = CNoDestination();
    m_form->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:red;}");
    const CTxDestination destination{DecodeDestination(text.toStdString())};
    if (text.isEmpty()) {
        m_form->labelCoinControlChangeLabel->setText("");
    } else if (!IsValidDestination(destination)) {
        m_form->labelCoinControlChangeLabel->setText(tr("Warning: Invalid Zeltar address"));
    } else if (model->wallet().isMineDestination(destination)) {
        m_form->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:black;}");
        const QString label{model->addressTableModel()->labelOf(text)};
        m_form->labelCoinControlChangeLabel->setText(label.isEmpty() ? tr("(no label)") : label);
        m_spend_control->m_change_dest = destination;
    } else {
        // Valid but not in this wallet: it counts only after a Yes, and Cancel is the default.
        m_form->labelCoinControlChangeLabel->setText(tr("Warning: Unknown change address"));
        QMessageBox box{QMessageBox::Question, tr("Confirm custom change address"),
                        tr("The address you selected for change is not part of this wallet. Any or all funds in your wallet may be sent to this "
                           "address. Are you sure?"),
                        QMessageBox::Yes | QMessageBox::Cancel, this};
        box.setDefaultButton(QMessageBox::Cancel);
        if (GUIUtil::execMessageBox(box) == QMessageBox::Yes) {
            m_spend_control->m_change_dest = destination;
        } else {
            // setText does not send textEdited, so this does not come back into the method.
            m_form->lineEditCoinControlChange->setText("");
            m_form->labelCoinControlChangeLabel->setStyleSheet("QLabel{color:black;}");
            m_form->labelCoinControlChangeLabel->setText("");
        }
    }
}

// Rebuilds the amounts that CoinControlDialog keeps as static data, so one call has to reflect all
// visible rows. applyFeeChoices comes first so that the figures use the fee now chosen.
void SendCoinsDialog::coinControlUpdateLabels()
{
    if (!model || !model->optionsModel()) return;
    applyFeeChoices();
    CoinControlDialog::payAmounts.clear();
    CoinControlDialog::subtractFeeFromAmount = false;
    for (SendCoinsEntry* entry : entryList()) {
        if (entry->isHidden()) continue;
        const SendCoinsRecipient recipient{entry->getValue()};
        CoinControlDialog::payAmounts.append(recipient.amount);
        // One row that pays the fee itself is enough to set the flag for the whole transaction.
        if (recipient.subtractFeeFromAmount) CoinControlDialog::subtractFeeFromAmount = true;
    }
    if (m_spend_control->HasSelectedInputs()) {
        CoinControlDialog::updateLabels(*m_spend_control, model, this);
        m_form->labelCoinControlAutomaticallySelected->hide();
        m_form->widgetCoinControl->show();
    } else {
        m_form->labelCoinControlAutomaticallySelected->show();
        m_form->widgetCoinControl->hide();
        m_form->labelCoinControlInsuffFunds->hide();
    }
}

void SendCoinsDialog::coinControlClipboardQuantity()
{
    GUIUtil::putTextOnClipboards(m_form->labelCoinControlQuantity->text());
}

void SendCoinsDialog::coinControlClipboardAmount()
{
    GUIUtil::putTextOnClipboards(BeforeBlank(m_form->labelCoinControlAmount->text()));
}

void SendCoinsDialog::coinControlClipboardFee()
{
    // "≈0.001 ABC" becomes "≈0.001" and then "0.001", a plain number to paste.
    GUIUtil::putTextOnClipboards(BeforeBlank(m_form->labelCoinControlFee->text()).remove(ALMOST_EQUAL));
}

void SendCoinsDialog::coinControlClipboardAfterFee()
{
    GUIUtil::putTextOnClipboards(BeforeBlank(m_form->labelCoinControlAfterFee->text()).remove(ALMOST_EQUAL));
}

void SendCoinsDialog::coinControlClipboardBytes()
{
    GUIUtil::putTextOnClipboards(m_form->labelCoinControlBytes->text().remove(ALMOST_EQUAL));
}

void SendCoinsDialog::coinControlClipboardChange()
{
    GUIUtil::putTextOnClipboards(BeforeBlank(m_form->labelCoinControlChange->text()).remove(ALMOST_EQUAL));
}

// enable_send false leaves Send disabled for good and brings in the Save button, so that the box
// still offers something to confirm.
SendConfirmationDialog::SendConfirmationDialog(const QString& title, const QString& text, const QString& informative_text, const QString& detailed_text,
                                               int secDelay, bool enable_send, bool always_show_unsigned, QWidget* parent)
    : QMessageBox(parent), m_seconds_left{secDelay}, m_confirm_text{tr("Send")}, m_send_enabled{enable_send}, m_unsigned_text{tr("Create Unsigned")}
{
    setIcon(QMessageBox::Question);
    setWindowTitle(title);
    setText(text);
    setInformativeText(informative_text);
    setDetailedText(detailed_text);
    setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    if (always_show_unsigned || !enable_send) addButton(QMessageBox::Save);
    // Enter during the countdown must not send.
    setDefaultButton(QMessageBox::Cancel);
    m_confirm_button = button(QMessageBox::Yes);
    if (m_confirm_text.isEmpty()) m_confirm_text = m_confirm_button->text();
    // Null when no Save button was added, hence the tests in updateButtons.
    m_unsigned_button = button(QMessageBox::Save);

    updateButtons();
    connect(&m_countdown, &QTimer::timeout, this, &SendConfirmationDialog::countDown);
}

int SendConfirmationDialog::exec()
{
    // The seam runs the box through exec again when no test answers it.
    if (m_running) return QMessageBox::exec();
    updateButtons();
    // One tick per second; the countdown starts with exec, not with construction.
    m_countdown.start(1000);
    m_running = true;
    const int result{GUIUtil::execMessageBox(*this)};
    m_running = false;
    return result;
}

// From 3 the caption reads Send (3), (2), (1); the third tick reaches 0, enables the buttons and
// stops the timer.
void SendConfirmationDialog::countDown()
{
    --m_seconds_left;
    updateButtons();
    if (m_seconds_left <= 0) m_countdown.stop();
}

void SendConfirmationDialog::updateButtons()
{
    if (m_seconds_left > 0) {
        m_confirm_button->setEnabled(false);
        // A Send that stays disabled shows no count, since reaching zero would not enable it.
        m_confirm_button->setText(m_send_enabled ? QStringLiteral("%1 (%2)").arg(m_confirm_text).arg(m_seconds_left) : m_confirm_text);
        if (m_unsigned_button) {
            // Creating a PSBT waits for the countdown as well, even when sending is not possible.
            m_unsigned_button->setEnabled(false);
            m_unsigned_button->setText(QStringLiteral("%1 (%2)").arg(m_unsigned_text).arg(m_seconds_left));
        }
    } else {
        m_confirm_button->setEnabled(m_send_enabled);
        m_confirm_button->setText(m_confirm_text);
        if (m_unsigned_button) {
            m_unsigned_button->setEnabled(true);
            m_unsigned_button->setText(m_unsigned_text);
        }
    }
}
