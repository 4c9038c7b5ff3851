// The options dialog, its proxy address check and the money-font chooser.
#include <qt/optionsdialog.h>

#include <common/args.h>
#include <common/system.h>
#include <interfaces/node.h>
#include <netbase.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/guiutil_widgets.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <qt/zeltarunits.h>
#include <util/strencodings.h>

#include "ui_optionsdialog.h"

#include <QCheckBox>
#include <QDataWidgetMapper>
#include <QDir>
#include <QFontInfo>
#include <QIntValidator>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

namespace {

// Carries settings from the options model to the form and back. The constructor sets up ranges,
// validators and signals; attachModel() maps the rows, loads them and only then connects the
// restart warnings; the OK handler submits the mapper, while Cancel writes nothing. The money font
// travels outside the mapper: the free functions at the end fill and steer its combo box, and the
// OK handler stores the selected entry itself. Restart warnings and the proxy check share one
// status label, where clearStatusLabel() puts a pending restart notice back.
const QString PACKAGE_DISPLAY_NAME{QStringLiteral("Zeltar Core")};
const QString RED_LABEL{QStringLiteral("QLabel { color: red; }")};

// Tells a real font entry from "Custom…", which carries no data and so gives nullopt. The type is
// compared first because QVariant::value() answers a default-constructed choice when it cannot
// convert, and that would pass for a font the user had picked.
std::optional<OptionsModel::FontChoice> ChoiceOf(const QVariant& data)
{
    if (data.metaType() != QMetaType::fromType<OptionsModel::FontChoice>()) return std::nullopt;
    return data.value<OptionsModel::FontChoice>();
}

QString FamilyName(const QFont& font)
{
    // QFontInfo names the family actually used for drawing, which can differ from the one the
    // QFont asked for.
    return QFontInfo(font).family();
}

} // namespace

ProxyAddressValidator::ProxyAddressValidator(QObject* parent) : QValidator(parent)
{
}

QValidator::State ProxyAddressValidator::validate(QString& input, int& /*pos*/) const
{
    const std::string text{input.toStdString()};
    uint16_t port{0};
    std::string host;
    // The port has a field of its own.
    if (!SplitHostAndPort(text, port, host) || port != 0) return QValidator::Invalid;
    Proxy proxy;
    proxy.proxy = LookupNumeric(text, 9050);
    proxy.m_randomize_credentials = true;
    return proxy.IsValid() ? QValidator::Acceptable : QValidator::Invalid;
}

OptionsDialog::OptionsDialog(QWidget* parent, bool enableWallet)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      ui(new Ui::OptionsDialog)
{
    // Besides building the widgets, setupUi connects the on_<object>_<signal> slots by name, which
    // is why no connect call for them appears below. Renaming such a slot or its widget breaks the
    // connection without a compile error.
    ui->setupUi(this);
    ui->verticalLayout->setStretchFactor(ui->tabWidget, 1);

    ui->databaseCache->setRange(4, INT_MAX);
    ui->threadsScriptVerif->setMinimum(-GetProcessorCount());
    ui->threadsScriptVerif->setMaximum(15);

    ui->pruneWarning->setVisible(false);
    ui->pruneWarning->setStyleSheet(RED_LABEL);
    ui->pruneSize->setEnabled(false);
    // toggled also fires when the mapper loads the stored value, so the size field follows the box
    // from the start; clicked would report the user's own clicks only.
    connect(ui->prune, &QCheckBox::toggled, ui->pruneSize, &QWidget::setEnabled);

    ui->proxyIp->setEnabled(false);
    ui->proxyPort->setEnabled(false);
    ui->proxyPort->setValidator(new QIntValidator(1, 65535, this));
    ui->proxyIpTor->setEnabled(false);
    ui->proxyPortTor->setEnabled(false);
    ui->proxyPortTor->setValidator(new QIntValidator(1, 65535, this));

    // Plain enabling: the address is checked again only when it reports a change.
    connect(ui->connectSocks, &QCheckBox::toggled, ui->proxyIp, &QWidget::setEnabled);
    connect(ui->connectSocks, &QCheckBox::toggled, ui->proxyPort, &QWidget::setEnabled);
    // Slots run in the order they were connected. The check must come after the two enabling
    // connections, because it skips the port test for a disabled field and would otherwise judge
    // the port by its former state.
    connect(ui->connectSocks, &QCheckBox::toggled, this, &OptionsDialog::updateProxyValidationState);
    connect(ui->connectSocksTor, &QCheckBox::toggled, ui->proxyIpTor, &QWidget::setEnabled);
    connect(ui->connectSocksTor, &QCheckBox::toggled, ui->proxyPortTor, &QWidget::setEnabled);
    connect(ui->connectSocksTor, &QCheckBox::toggled, this, &OptionsDialog::updateProxyValidationState);

    if (!enableWallet) {
        // removeTab takes the page out of view but does not delete it, so the wallet controls
        // still exist when mapControlsToOptions() maps them.
        ui->tabWidget->removeTab(ui->tabWidget->indexOf(ui->tabWallet));
        ui->thirdPartyTxUrlsLabel->setVisible(false);
        ui->thirdPartyTxUrls->setVisible(false);
    }

    ui->externalSignerPath->setToolTip(ui->externalSignerPath->toolTip().arg(PACKAGE_DISPLAY_NAME));
    ui->zeltarAtStartup->setToolTip(ui->zeltarAtStartup->toolTip().arg(PACKAGE_DISPLAY_NAME));
    ui->zeltarAtStartup->setText(ui->zeltarAtStartup->text().arg(PACKAGE_DISPLAY_NAME));
    ui->openZeltarConfButton->setToolTip(ui->openZeltarConfButton->toolTip().arg(PACKAGE_DISPLAY_NAME));
    ui->lang->setToolTip(ui->lang->toolTip().arg(PACKAGE_DISPLAY_NAME));

    ui->lang->addItem(QStringLiteral("(") + tr("default") + QStringLiteral(")"), QString{});
    // The resource entries are named after locales, and the name itself is the item's data. A name
    // with an underscore, such as pt_BR, also shows its territory, so that variants of one
    // language can be told apart.
    for (const QString& name : QDir(QStringLiteral(":translations")).entryList()) {
        const QLocale locale{name};
        if (name.contains(QLatin1Char('_'))) {
            ui->lang->addItem(locale.nativeLanguageName() + QStringLiteral(" - ") + locale.nativeTerritoryName() + QStringLiteral(" (") + name + QStringLiteral(")"), name);
        } else {
            ui->lang->addItem(locale.nativeLanguageName() + QStringLiteral(" (") + name + QStringLiteral(")"), name);
        }
    }
    ui->unit->setModel(new ZeltarUnits(this));

    m_mapper = new QDataWidgetMapper(this);
    // Edits stay in the widgets until the OK handler calls submit(); an automatic policy would
    // write each one as its field is left, and Cancel could not take it back.
    m_mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    // Each option is a row of the model, so the mapper's sections must be rows. Changing the
    // orientation clears existing mappings, so this has to precede them.
    m_mapper->setOrientation(Qt::Vertical);
    auto* delegate{new GUIUtil::ItemDelegate(m_mapper)};
    // The delegate filters the key events of the mapped widgets, so Escape pressed in one of them
    // has to be passed on for the dialog to close.
    connect(delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &OptionsDialog::reject);
    m_mapper->setItemDelegate(delegate);

    ui->proxyIp->setFocusOutValidator(new ProxyAddressValidator(this));
    ui->proxyIpTor->setFocusOutValidator(new ProxyAddressValidator(this));
    connect(ui->proxyIp, &QValidatedLineEdit::validationDidChange, this, &OptionsDialog::updateProxyValidationState);
    connect(ui->proxyIpTor, &QValidatedLineEdit::validationDidChange, this, &OptionsDialog::updateProxyValidationState);
    connect(ui->proxyPort, &QLineEdit::textChanged, this, &OptionsDialog::updateProxyValidationState);
    connect(ui->proxyPortTor, &QLineEdit::textChanged, this, &OptionsDialog::updateProxyValidationState);

    // Without a tray both boxes are forced off, whatever the model holds. mapControlsToOptions()
    // therefore leaves these two rows unmapped, or OK would overwrite the stored choices with
    // these values.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        ui->showTrayIcon->setChecked(false);
        ui->showTrayIcon->setEnabled(false);
        ui->minimizeToTray->setChecked(false);
        ui->minimizeToTray->setEnabled(false);
    }

    fillMoneyFontCombo(ui->moneyFont, ui->moneyFont_preview);
    GUIUtil::addCloseShortcut(this);
}

OptionsDialog::~OptionsDialog()
{
    delete ui;
}

void OptionsDialog::attachClientModel(ClientModel* clientModel)
{
    m_client_model = clientModel;
}

void OptionsDialog::attachModel(OptionsModel* model)
{
    m_model = model;
    if (m_model) {
        if (m_model->restartRequired()) showRestartWarning(true);
        // Must precede the loading: a spin box clamps what it is given, and its default range ends
        // at 99, so a stored size of 550 would be shown, and later saved, as 99.
        ui->pruneSize->setRange(1, INT_MAX);
        const QString overridden{m_model->overriddenByCommandLine()};
        ui->overriddenByCommandLineLabel->setText(overridden.isEmpty() ? tr("none") : overridden);

        // The order of these three calls matters: setting a new model clears the mappings, and
        // toFirst() fills only the widgets mapped by then.
        m_mapper->setModel(m_model);
        mapControlsToOptions();
        m_mapper->toFirst();

        // The font row is not mapped, so it is loaded by hand; data that holds no font choice
        // falls back to the embedded font.
        const std::optional<OptionsModel::FontChoice> font_choice{ChoiceOf(m_model->data(m_model->index(OptionsModel::FontForMoney, 0), Qt::EditRole))};
        selectFontChoiceEntry(ui->moneyFont, font_choice.value_or(OptionsModel::FontChoiceAbstract::Embedded));
        // Reads the proxy address and port from their fields, so it has to follow toFirst().
        updateDefaultProxyNets();
        // Comes after the loading, because loading a ticked proxy or prune box fires toggled,
        // which would enable the dependent fields again.
        if (!m_model->nodeSettingsWritable()) disableNodeSettingControls();
    }

    // Made after the loading, which must not set them off.
    connect(ui->prune, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    connect(ui->prune, &QCheckBox::clicked, this, &OptionsDialog::togglePruneWarning);
    for (QSpinBox* spin_box : {ui->pruneSize, ui->databaseCache, ui->threadsScriptVerif}) {
        connect(spin_box, &QSpinBox::valueChanged, this, [this](int value) { showRestartWarning(value != 0); });
    }
    for (QCheckBox* box : {ui->spendZeroConfChange, ui->allowIncoming, ui->enableServer, ui->connectSocks, ui->connectSocksTor}) {
        connect(box, &QCheckBox::clicked, this, &OptionsDialog::showRestartWarning);
    }
    connect(ui->externalSignerPath, &QLineEdit::textChanged, [this] { showRestartWarning(); });
    connect(ui->thirdPartyTxUrls, &QLineEdit::textChanged, [this] { showRestartWarning(); });
    connect(ui->lang, &QValueComboBox::valueChanged, [this] { showRestartWarning(); });
}

void OptionsDialog::mapControlsToOptions()
{
    m_mapper->addMapping(ui->zeltarAtStartup, OptionsModel::RunAtStartup);
    m_mapper->addMapping(ui->threadsScriptVerif, OptionsModel::ThreadsScriptVerif);
    m_mapper->addMapping(ui->databaseCache, OptionsModel::DatabaseCache);
    m_mapper->addMapping(ui->prune, OptionsModel::Prune);
    m_mapper->addMapping(ui->pruneSize, OptionsModel::PruneSize);
    m_mapper->addMapping(ui->spendZeroConfChange, OptionsModel::SpendZeroConfChange);
    m_mapper->addMapping(ui->coinControlFeatures, OptionsModel::CoinControlFeatures);
    m_mapper->addMapping(ui->subFeeFromAmount, OptionsModel::SubFeeFromAmount);
    m_mapper->addMapping(ui->externalSignerPath, OptionsModel::ExternalSignerPath);
    m_mapper->addMapping(ui->m_enable_psbt_controls, OptionsModel::EnablePsbtControls);
    m_mapper->addMapping(ui->mapPortNatpmp, OptionsModel::MapPortNatpmp);
    m_mapper->addMapping(ui->allowIncoming, OptionsModel::Listen);
    m_mapper->addMapping(ui->enableServer, OptionsModel::Server);
    m_mapper->addMapping(ui->connectSocks, OptionsModel::UseProxy);
    m_mapper->addMapping(ui->proxyIp, OptionsModel::ProxyIp);
    m_mapper->addMapping(ui->proxyPort, OptionsModel::ProxyPort);
    m_mapper->addMapping(ui->connectSocksTor, OptionsModel::UseSeparateProxyTor);
    m_mapper->addMapping(ui->proxyIpTor, OptionsModel::ProxyIpTor);
    m_mapper->addMapping(ui->proxyPortTor, OptionsModel::ProxyPortTor);
    // The same condition as in the constructor, so that a submit leaves the stored tray options
    // alone when there is no tray.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_mapper->addMapping(ui->showTrayIcon, OptionsModel::ShowTrayIcon);
        m_mapper->addMapping(ui->minimizeToTray, OptionsModel::MinimizeToTray);
    }
    m_mapper->addMapping(ui->minimizeOnClose, OptionsModel::MinimizeOnClose);
    m_mapper->addMapping(ui->lang, OptionsModel::Language);
    m_mapper->addMapping(ui->unit, OptionsModel::DisplayUnit);
    m_mapper->addMapping(ui->thirdPartyTxUrls, OptionsModel::ThirdPartyTxUrls);
}

void OptionsDialog::disableNodeSettingControls()
{
    const QString reason{tr("Disabled: the node was started with -nosettings.")};
    for (QWidget* control : std::initializer_list<QWidget*>{
             ui->threadsScriptVerif, ui->databaseCache, ui->prune, ui->pruneSize, ui->spendZeroConfChange, ui->externalSignerPath,
             ui->mapPortNatpmp, ui->allowIncoming, ui->enableServer, ui->connectSocks, ui->proxyIp, ui->proxyPort,
             ui->connectSocksTor, ui->proxyIpTor, ui->proxyPortTor, ui->lang}) {
        control->setEnabled(false);
        control->setToolTip(reason);
    }
}

void OptionsDialog::showPage(Page page)
{
    QWidget* tab{nullptr};
    switch (page) {
    case MainPage: tab = ui->tabMain; break;
    case NetworkPage: tab = ui->tabNetwork; break;
    }
    if (tab && ui->tabWidget->currentWidget() != tab) ui->tabWidget->setCurrentWidget(tab);
}

void OptionsDialog::setOkButtonState(bool fState)
{
    ui->okButton->setEnabled(fState);
}

void OptionsDialog::showError(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, tr("Error"), text, QMessageBox::Ok, this);
    GUIUtil::execMessageBox(box);
}

void OptionsDialog::on_resetButton_clicked()
{
    if (!m_model) return;
    const QString data_dir{GUIUtil::pathToText(globalArgs.GetNetDataDir())};
    const QString question{tr("Client restart required to activate changes.") + QStringLiteral("<br><br>") +
                           tr("Current settings will be backed up at \"%1\".").arg(data_dir) + QStringLiteral("<br><br>") +
                           tr("Client will be shut down. Do you want to proceed?")};
    QMessageBox box(QMessageBox::Question, tr("Confirm options reset"), question, QMessageBox::Yes | QMessageBox::Cancel, this);
    // A stray Enter must not wipe the settings.
    box.setDefaultButton(QMessageBox::Cancel);
    if (GUIUtil::execMessageBox(box) != QMessageBox::Yes) return;

    // Shutting down without the promised copy would lose the user's settings for good.
    const OptionsModel::ResetOutcome outcome{m_model->resetToDefaults()};
    if (!outcome.reset) {
        showError(tr("The settings could not be backed up; nothing was reset: %1.").arg(outcome.failure));
        return;
    }
    // Here the reset has already happened; the user is told about the backup before the program
    // goes down.
    if (!outcome.backup_refusal.isEmpty()) {
        QMessageBox warning(QMessageBox::Warning, tr("Options reset"), outcome.backup_refusal, QMessageBox::Ok, this);
        GUIUtil::execMessageBox(warning);
    }
    // Even for a dialog deleted on close, close() only posts the deletion, so the object still
    // exists to emit the signal.
    close();
    Q_EMIT quitOnReset();
}

void OptionsDialog::on_openZeltarConfButton_clicked()
{
    QMessageBox box(QMessageBox::Information, tr("Configuration options"),
                    tr("The configuration file is used to specify advanced user options which override GUI settings. "
                       "Additionally, any command-line options will override this configuration file."),
                    QMessageBox::NoButton, this);
    QPushButton* continue_button{box.addButton(tr("Continue"), QMessageBox::ActionRole)};
    box.addButton(tr("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(continue_button);
    GUIUtil::execMessageBox(box);
    // Buttons added with a text and a role have no standard result code, so the clicked button
    // itself is compared. Escape counts as the button with the reject role and ends here as well.
    if (box.clickedButton() != continue_button) return;

    if (const std::optional<QString> why{GUIUtil::openConfigurationFile()}) {
        showError(tr("The configuration file %1 could not be opened: %2.").arg(GUIUtil::pathToText(globalArgs.GetConfigFilePath()), *why));
    }
}

void OptionsDialog::on_okButton_clicked()
{
    if (!m_model) return;
    const QModelIndex font_index{m_model->index(OptionsModel::FontForMoney, 0)};
    // Both writes are made before either result is looked at, so a failed font write does not keep
    // the mapped rows from being submitted.
    const bool font_written{m_model->setData(font_index, ui->moneyFont->itemData(ui->moneyFont->currentIndex()), Qt::EditRole)};
    const bool rows_written{m_mapper->submit()};
    if (!font_written || !rows_written) {
        std::set<OptionsModel::OptionRow> failed{m_model->lastFailedWrites()};
        // erase() both tests for the login entry and takes it out, so the second message covers
        // the other rows only. If RunAtStartup alone failed, just the first message appears; if
        // Prune failed as well, both do. The dialog closes in either case.
        if (failed.erase(OptionsModel::RunAtStartup)) {
            showError(tr("The start-on-login entry %1 could not be written: %2.")
                          .arg(GUIUtil::pathToText(GUIUtil::startOnLoginShortcutPath()), m_model->startOnLoginError()));
        }
        if (!font_written || !failed.empty()) showError(tr("The settings file could not be written; changes will be lost at restart."));
    }
    accept();
}

void OptionsDialog::on_cancelButton_clicked()
{
    reject();
}

void OptionsDialog::on_showTrayIcon_stateChanged(int state)
{
    if (state == Qt::Checked) {
        ui->minimizeToTray->setEnabled(true);
    } else {
        // Minimizing to the tray needs a visible icon to come back from, so the option is cleared
        // as well as disabled.
        ui->minimizeToTray->setChecked(false);
        ui->minimizeToTray->setEnabled(false);
    }
}

void OptionsDialog::togglePruneWarning(bool /*enabled*/)
{
    // Runs once per user click, so the warning shows after an odd number of clicks and hides once
    // the box is back at its loaded value. isVisibleTo() is used because isVisible() would also be
    // false merely because a parent is hidden.
    ui->pruneWarning->setVisible(!ui->pruneWarning->isVisibleTo(this));
}

void OptionsDialog::showRestartWarning(bool fPersistent)
{
    ui->statusLabel->setStyleSheet(RED_LABEL);
    if (fPersistent) {
        ui->statusLabel->setText(tr("Client restart required to activate changes."));
    } else {
        ui->statusLabel->setText(tr("This change would require a client restart."));
        // Each warning has its own timer; an earlier one is left to fire.
        QTimer::singleShot(m_restart_warning_interval, Qt::CoarseTimer, this, &OptionsDialog::clearStatusLabel);
    }
}

void OptionsDialog::clearStatusLabel()
{
    ui->statusLabel->clear();
    // Passing true selects the branch without a timer, so this call does not lead back here.
    if (m_model && m_model->restartRequired()) showRestartWarning(true);
}

void OptionsDialog::updateProxyValidationState()
{
    // toInt() gives 0 for an empty or non-numeric text, so such a port fails along with a literal
    // 0. A disabled field passes, as its proxy is not in use.
    const bool port_ok{!ui->proxyPort->isEnabled() || ui->proxyPort->text().toInt() > 0};
    const bool tor_port_ok{!ui->proxyPortTor->isEnabled() || ui->proxyPortTor->text().toInt() > 0};
    if (ui->proxyIp->isInputValid() && port_ok && tor_port_ok) {
        setOkButtonState(ui->proxyIpTor->isInputValid());
        clearStatusLabel();
    } else {
        setOkButtonState(false);
        ui->statusLabel->setStyleSheet(RED_LABEL);
        ui->statusLabel->setText(tr("The supplied proxy address is invalid."));
    }
}

void OptionsDialog::updateDefaultProxyNets()
{
    if (!m_model) return;
    std::string proxy_text{ui->proxyIp->text().toStdString()};
    if (!IsUnixSocketPath(proxy_text)) {
        // With lookups disallowed a host name is not resolved, so the GUI thread does not wait for
        // DNS. A text that is no address leaves an empty one.
        const std::optional<CNetAddr> address{LookupHost(proxy_text, /*allow_lookup=*/false)};
        bool port_ok{false};
        // toUShort() fails on an empty text and on anything above 65535; port 0 is used then.
        const ushort port{ui->proxyPort->text().toUShort(&port_ok)};
        proxy_text = CService{address.value_or(CNetAddr{}), port_ok ? port : ushort{0}}.ToStringAddrPort();
    }
    const std::pair<Network, QCheckBox*> networks[]{{NET_IPV4, ui->proxyReachIPv4}, {NET_IPV6, ui->proxyReachIPv6}, {NET_ONION, ui->proxyReachTor}};
    for (const auto& [network, box] : networks) {
        const std::optional<Proxy> proxy{m_model->node().readProxySettings(network)};
        box->setChecked(proxy && proxy->ToString() == proxy_text);
    }
}

void fillMoneyFontCombo(QComboBox* combo, QLabel* preview)
{
    combo->addItem(QObject::tr("Embedded \"%1\"").arg(FamilyName(GUIUtil::monospaceFont(true))),
                   QVariant::fromValue(OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::Embedded}));
    combo->addItem(QObject::tr("Default system font \"%1\"").arg(FamilyName(GUIUtil::monospaceFont(false))),
                   QVariant::fromValue(OptionsModel::FontChoice{OptionsModel::FontChoiceAbstract::BestSystem}));
    // Has no data on purpose: that is how the index handler recognises the entry that opens the
    // font chooser.
    combo->addItem(QObject::tr("Custom…"));
    QObject::connect(combo, &QComboBox::currentIndexChanged, [combo, preview](int index) { onMoneyFontIndexChanged(combo, preview, index); });
    // The first addItem already made entry 0 current, before the handler was connected. This call
    // sets the preview and also resets the remembered index, which may still come from an earlier
    // dialog.
    onMoneyFontIndexChanged(combo, preview, combo->currentIndex());
}

int selectFontChoiceEntry(QComboBox* combo, const OptionsModel::FontChoice& choice)
{
    int index{-1};
    for (int i{combo->count() - 1}; i >= 0; --i) {
        const std::optional<OptionsModel::FontChoice> entry{ChoiceOf(combo->itemData(i))};
        if (entry && *entry == choice) {
            index = i;
            break;
        }
    }
    if (index == -1) {
        // Inserting at the top shifts the current entry, which the combo box would signal. With
        // "Custom…" current at index 2, it moves to 3, and the handler would open the chooser a
        // second time.
        const QSignalBlocker blocker{combo};
        combo->insertItem(0, FamilyName(OptionsModel::fontForChoice(choice)), QVariant::fromValue(choice));
        index = 0;
    }
    // The blocker's scope has ended, so this change is signalled and the handler updates the
    // preview and the remembered index.
    combo->setCurrentIndex(index);
    return index;
}

void onMoneyFontIndexChanged(QComboBox* combo, QLabel* preview, int index)
{
    // One remembered entry for the whole program, as the chooser is one at a time.
    static int previous_index{-1};
    QFont font;
    if (const std::optional<OptionsModel::FontChoice> choice{ChoiceOf(combo->itemData(index))}) {
        font = OptionsModel::fontForChoice(*choice);
    } else {
        const std::optional<QFont> chosen{GUIUtil::askFont(GUIUtil::monospaceFont(false), combo->parentWidget())};
        if (!chosen) {
            // This runs the handler again for the former entry. That entry is never "Custom…",
            // because a picked font replaces the index before it is remembered, so going back does
            // not reopen the chooser.
            combo->setCurrentIndex(previous_index);
            return;
        }
        font = *chosen;
        // Continues with the index of the font's own entry, found or newly inserted. The nested
        // handler call has already stored the same index, so the lines below repeat its result.
        index = selectFontChoiceEntry(combo, *chosen);
    }
    if (preview) preview->setFont(font);
    previous_index = index;
}
