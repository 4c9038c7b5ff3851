// The create-wallet dialog's form and its option rules. A box's rule runs on every change of its
// checked state, programmatic ones too, so one rule's changes may run the others.
#include <qt/createwalletdialog.h>
#include <qt/forms/ui_createwalletdialog.h>

#include <interfaces/node.h>

#include <QPushButton>

// The connections use the boxes themselves as context, so a rule ends with its box. Create stays
// disabled until a name is typed or a signer is offered.
CreateWalletDialog::CreateWalletDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), m_form{new Ui::CreateWalletDialog}
{
    m_form->setupUi(this);
    QPushButton* create{m_form->buttonBox->button(QDialogButtonBox::Ok)};
    create->setText(tr("Create"));
    create->setEnabled(false);
    m_form->wallet_name_line_edit->setFocus(Qt::ActiveWindowFocusReason);

    // textEdited fires for typing but not for setText, so code that fills in the name must enable
    // Create itself, as offerSigners does.
    connect(m_form->wallet_name_line_edit, &QLineEdit::textEdited, m_form->wallet_name_line_edit,
            [create](const QString& text) { create->setEnabled(!text.isEmpty()); });

    // Encryption excludes the two options below. Their enabled states are set first because the
    // clearing reads them. The signer box also needs a connected signer, so unticking encryption
    // with none there leaves it disabled.
    connect(m_form->encrypt_wallet_checkbox, &QCheckBox::toggled, m_form->encrypt_wallet_checkbox, [this](bool checked) {
        m_form->disable_privkeys_checkbox->setEnabled(!checked);
        m_form->external_signer_checkbox->setEnabled(!checked && m_signer_available);
        if (!m_form->disable_privkeys_checkbox->isEnabled()) m_form->disable_privkeys_checkbox->setChecked(false);
        if (!m_form->external_signer_checkbox->isEnabled()) m_form->external_signer_checkbox->setChecked(false);
    });

    // Ticking turns the no-private-keys option on and the encryption and blank ones off; unticking
    // clears all three.
    connect(m_form->external_signer_checkbox, &QCheckBox::toggled, m_form->external_signer_checkbox, [this](bool checked) {
        m_form->encrypt_wallet_checkbox->setEnabled(!checked);
        m_form->blank_wallet_checkbox->setEnabled(!checked);
        m_form->disable_privkeys_checkbox->setEnabled(!checked);
        m_form->encrypt_wallet_checkbox->setChecked(false);
        m_form->disable_privkeys_checkbox->setChecked(checked);
        m_form->blank_wallet_checkbox->setChecked(false);
    });

    // Unticking only enables the two boxes again; it restores no earlier ticks.
    connect(m_form->disable_privkeys_checkbox, &QCheckBox::toggled, m_form->disable_privkeys_checkbox, [this](bool checked) {
        m_form->encrypt_wallet_checkbox->setEnabled(!checked);
        m_form->blank_wallet_checkbox->setEnabled(!checked);
        if (checked) m_form->blank_wallet_checkbox->setChecked(false);
        if (!m_form->encrypt_wallet_checkbox->isEnabled()) m_form->encrypt_wallet_checkbox->setChecked(false);
    });

    // Blank and no-private-keys exclude each other: ticking one clears the other, and that
    // clearing runs the other's rule with false, which enables the box just ticked.
    connect(m_form->blank_wallet_checkbox, &QCheckBox::toggled, m_form->blank_wallet_checkbox, [this](bool checked) {
        m_form->disable_privkeys_checkbox->setEnabled(!checked);
        if (checked) m_form->disable_privkeys_checkbox->setChecked(false);
    });
}

CreateWalletDialog::~CreateWalletDialog()
{
    delete m_form;
}

void CreateWalletDialog::offerSigners(const std::vector<std::unique_ptr<interfaces::ExternalSigner>>& signers)
{
    // Kept for the encryption rule, which would otherwise enable the signer box with no signer
    // there.
    m_signer_available = !signers.empty();
    if (!m_signer_available) {
        m_form->external_signer_checkbox->setEnabled(false);
        return;
    }
    m_form->external_signer_checkbox->setEnabled(true);
    // setChecked runs the box's rule only on a change. The states are therefore also set directly
    // below, so that a repeated offer ends the same way.
    m_form->external_signer_checkbox->setChecked(true);
    m_form->encrypt_wallet_checkbox->setEnabled(false);
    m_form->encrypt_wallet_checkbox->setChecked(false);
    m_form->blank_wallet_checkbox->setEnabled(false);
    m_form->blank_wallet_checkbox->setChecked(false);
    // Disabled after the blank box is cleared, because clearing that one runs a rule that enables
    // this one.
    m_form->disable_privkeys_checkbox->setEnabled(false);
    m_form->disable_privkeys_checkbox->setChecked(true);
    m_form->wallet_name_line_edit->setText(QString::fromStdString(signers.front()->getName()));
    m_form->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(true);
}

QString CreateWalletDialog::chosenName() const
{
    return m_form->wallet_name_line_edit->text();
}

bool CreateWalletDialog::wantsEncryption() const
{
    return m_form->encrypt_wallet_checkbox->isChecked();
}

bool CreateWalletDialog::wantsNoPrivateKeys() const
{
    return m_form->disable_privkeys_checkbox->isChecked();
}

bool CreateWalletDialog::wantsBlank() const
{
    return m_form->blank_wallet_checkbox->isChecked();
}

bool CreateWalletDialog::wantsExternalSigner() const
{
    return m_form->external_signer_checkbox->isChecked();
}
