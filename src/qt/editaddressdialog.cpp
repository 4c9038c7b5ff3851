// The edit-address dialog: its modes, the mapper that writes the label cell before the address
// cell, and the message for each refusal the model reports.
#include <qt/editaddressdialog.h>
#include <qt/forms/ui_editaddressdialog.h>

#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/guiutil_widgets.h>

#include <QAbstractItemModel>
#include <QDataWidgetMapper>
#include <QMessageBox>

#include <optional>

/**
 * The mapper's delegate. Escape in a field rejects the dialog. During a submit the fields keep
 * what the user typed: the label write's notification changes the row, and the mapper would
 * otherwise refill the address field from the model before the address cell is written. A cell
 * the model refuses ends the submit, so no later cell is written after a refusal.
 */
class EditAddressDialog::SubmitDelegate : public GUIUtil::ItemDelegate
{
public:
    explicit SubmitDelegate(QObject* parent) : GUIUtil::ItemDelegate{parent} {}

    /** True when a cell was refused. */
    bool submit(QDataWidgetMapper& mapper)
    {
        // Raised only around the mapper's submit, so showRow can still fill the fields at other
        // times.
        m_submitting = true;
        // Cleared for each submit: the dialog stays open after a refusal, and the next OK reuses
        // this delegate.
        m_refused = false;
        const bool submitted{mapper.submit()};
        m_submitting = false;
        // True when the mapper submitted and no cell was refused. The mapper cannot report a
        // refusal itself, because setModelData returns nothing; the flag carries it out.
        return submitted && !m_refused;
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        if (m_submitting) return;
        GUIUtil::ItemDelegate::setEditorData(editor, index);
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        if (m_refused) return;
        GUIUtil::ItemDelegate::setModelData(editor, model, index);
        const auto* table{qobject_cast<const AddressTableModel*>(model)};
        if (!table) return;
        // Asked right after the write, so the outcome is taken for this cell. NoChanges is not a
        // refusal: an unchanged label still lets the address be written.
        switch (table->editOutcome()) {
        case AddressTableModel::InvalidAddress:
        case AddressTableModel::DuplicateAddress:
        case AddressTableModel::WalletWriteFailed:
            m_refused = true;
            break;
        default:
            break;
        }
    }

private:
    bool m_submitting{false};
    // Mutable because setModelData is const in the base class.
    mutable bool m_refused{false};
};

EditAddressDialog::EditAddressDialog(Mode mode, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui{new Ui::EditAddressDialog}, m_mode{mode}
{
    ui->setupUi(this);
    GUIUtil::prepareAddressEntry(ui->addressEdit, this);

    switch (m_mode) {
    case NewSendingAddress:
        setWindowTitle(tr("New sending address"));
        break;
    case EditReceivingAddress:
        setWindowTitle(tr("Edit receiving address"));
        // The mapper submits a disabled field too, so the address cell is still written, with the
        // text shown.
        ui->addressEdit->setEnabled(false);
        break;
    case EditSendingAddress:
        setWindowTitle(tr("Edit sending address"));
        break;
    }

    // Nothing reaches the model before OK.
    m_mapper = new QDataWidgetMapper(this);
    m_mapper->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
    // The mapper does not take ownership of a delegate; as its child, this one is deleted with it.
    m_delegate = new SubmitDelegate(m_mapper);
    connect(m_delegate, &GUIUtil::ItemDelegate::keyEscapePressed, this, &EditAddressDialog::reject);
    m_mapper->setItemDelegate(m_delegate);

    GUIUtil::addCloseShortcut(this);
}

EditAddressDialog::~EditAddressDialog()
{
    delete ui;
}

void EditAddressDialog::setModel(AddressTableModel* model)
{
    m_model = model;
    if (!model) return;
    m_mapper->setModel(model);
    // The mapping order is the submit order: label first, address second.
    m_mapper->addMapping(ui->labelEdit, AddressTableModel::Label);
    m_mapper->addMapping(ui->addressEdit, AddressTableModel::Address);
}

void EditAddressDialog::showRow(int row)
{
    // Needs setModel first. With no model, or a row outside it, the mapper ignores the call and
    // the fields keep their text.
    m_mapper->setCurrentIndex(row);
}

void EditAddressDialog::setAddress(const QString& address)
{
    // address() returns this even before OK; a successful commitEdit replaces it.
    m_address = address;
    ui->addressEdit->setText(address);
}

QString EditAddressDialog::address() const
{
    return m_address;
}

bool EditAddressDialog::commitEdit()
{
    if (!m_model) return false;
    switch (m_mode) {
    case NewSendingAddress:
        // A new entry has no row yet, so the mapper is bypassed. An empty returned address counts
        // as a failure, which the check at the end turns into false.
        m_address = m_model->addAddress(AddressTableModel::SendTag, ui->labelEdit->text(), ui->addressEdit->text(), m_model->defaultOutputType());
        break;
    case EditReceivingAddress:
    case EditSendingAddress:
        // On a refusal m_address keeps its earlier value.
        if (!m_delegate->submit(*m_mapper)) return false;
        m_address = ui->addressEdit->text();
        break;
    }
    return !m_address.isEmpty();
}

void EditAddressDialog::accept()
{
    // With no model, OK does nothing and the dialog stays open.
    if (!m_model) return;
    if (commitEdit()) {
        QDialog::accept();
        return;
    }

    // Stays empty when the outcome gives nothing to explain, as with NoChanges; the dialog then
    // stays open without a message.
    std::optional<QMessageBox::Icon> icon;
    QString text;
    switch (m_model->editOutcome()) {
    case AddressTableModel::Ok:
    case AddressTableModel::NoChanges:
        break;
    case AddressTableModel::InvalidAddress:
        icon = QMessageBox::Warning;
        text = tr("The entered address \"%1\" is not a valid Zeltar address.").arg(ui->addressEdit->text());
        break;
    case AddressTableModel::DuplicateAddress:
        icon = QMessageBox::Warning;
        text = duplicateAddressMessage();
        break;
    case AddressTableModel::UnlockFailed:
        icon = QMessageBox::Critical;
        text = tr("Could not unlock wallet.");
        break;
    case AddressTableModel::KeyGenerationFailed:
        icon = QMessageBox::Critical;
        text = tr("New key generation failed.");
        break;
    case AddressTableModel::WalletWriteFailed:
        icon = QMessageBox::Critical;
        text = tr("The address book could not be written to the wallet.");
        break;
    }
    if (!icon) return;
    QMessageBox box(*icon, windowTitle(), text, QMessageBox::Ok, this);
    box.setDefaultButton(QMessageBox::Ok);
    GUIUtil::execMessageBox(box);
}

QString EditAddressDialog::duplicateAddressMessage() const
{
    const QString address{ui->addressEdit->text()};
    const QString label{m_model->labelOf(address)};
    const std::optional<wallet::AddressPurpose> purpose{m_model->purposeOf(address)};
    // An unknown purpose is an empty optional, which compares unequal to Receive and so gets the
    // general message below. A duplicate met while editing a receiving address gets that one too.
    if (purpose == wallet::AddressPurpose::Receive && (m_mode == NewSendingAddress || m_mode == EditSendingAddress)) {
        // Both values go into one arg call, so a label that itself holds %1 or %2 is not
        // substituted again.
        return tr("Address \"%1\" already exists as a receiving address with label \"%2\" and so cannot be added as a sending address.").arg(address, label);
    }
    return tr("The entered address \"%1\" is already in the address book with label \"%2\".").arg(address, label);
}
