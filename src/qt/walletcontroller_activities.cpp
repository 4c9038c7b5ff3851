// The wallet activities: each shows a busy dialog, makes its loader call on the controller's
// worker thread, adopts the wallet it got, and reports on the GUI thread before it finishes and
// deletes itself. The posted timer events order the worker's writes to the activity's fields
// before the GUI thread's reads.
#include <qt/walletcontroller.h>

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/askpassphrasedialog.h>
#include <qt/createwalletdialog.h>
#include <qt/guiutil.h>
#include <util/result.h>
#include <wallet/walletutil.h>

#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>

#include <chrono>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// Carries out wallet requests as short-lived objects that hop between two threads: questions and
// message boxes on the GUI thread, loader calls on the worker. The base class holds what the two
// sides share, namely the error, the warnings and the resulting model, which the worker part fills
// and the report step reads. Migration can chain a restore, a passphrase prompt and the
// conversion, returning to the GUI thread in between. Creation is driven by dialog signals instead
// of blocking calls. A report emits its result signal before finished, because finished schedules
// the activity's deletion.
void ShowBox(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    GUIUtil::execMessageBox(box);
}

QString Translated(const bilingual_str& text)
{
    return QString::fromStdString(text.translated);
}

/** Asks Yes or Cancel, default Yes; true on Yes. */
bool Confirm(QWidget* parent, const QString& title, const QString& text, const QString& informative)
{
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setText(text);
    box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Yes);
    // Whatever else ends the box, Escape and the window's close button included, counts as a
    // refusal.
    return GUIUtil::execMessageBox(box) == QMessageBox::Yes;
}

} // namespace

// Being a child of the controller, an activity that never finishes is still destroyed with it.
// deleteLater waits for the event loop, so the other receivers of finished, and the code after the
// emit, still find a living object.
WalletControllerActivity::WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : QObject(wallet_controller), m_controller{wallet_controller}, m_dialog_parent{parent_widget}
{
    connect(this, &WalletControllerActivity::finished, this, &QObject::deleteLater);
}

void WalletControllerActivity::showBusyDialog(const QString& title_text, const QString& label_text, bool show_minimized)
{
    auto* dialog{new QProgressDialog(m_dialog_parent)};
    // Closing is also what frees the dialog, so both connections below need only call close. An
    // activity that calls this twice, as restore-and-migrate does, keeps both dialogs until
    // finished.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &WalletControllerActivity::finished, dialog, &QWidget::close);
    // An activity dropped unfinished (the controller goes at shutdown) takes its busy dialog along.
    connect(this, &QObject::destroyed, dialog, &QWidget::close);
    dialog->setWindowTitle(title_text);
    dialog->setLabelText(label_text);
    // An empty range gives a busy indicator without a percentage, as the loader calls report no
    // progress here. With no cancel button either, the dialog offers no way to stop a call already
    // running.
    dialog->setRange(0, 0);
    dialog->setCancelButton(nullptr);
    dialog->setWindowModality(Qt::ApplicationModal);
    GUIUtil::prepareProgressDialog(dialog);
    // The first setValue starts the timer by which QProgressDialog decides when to show itself.
    dialog->setValue(0);
    if (show_minimized) dialog->showMinimized();
}

QString WalletControllerActivity::warningsText() const
{
    QStringList texts;
    for (const bilingual_str& warning : m_warnings) texts.append(Translated(warning));
    return texts.join(QLatin1Char('\n'));
}

// The controller's load handler may have adopted the same wallet already during the loader call.
// Then adoptWallet returns that model and leaves the interface in result, to be destroyed with the
// caller's local. For a new model the announcement is posted before the caller posts its report,
// so walletAdded comes ahead of signals such as opened or created.
void WalletControllerActivity::takeResult(util::Result<std::unique_ptr<interfaces::Wallet>>& result)
{
    if (result) {
        m_result_model = m_controller->adoptWallet(*result);
    } else {
        m_error = util::ErrorString(result);
    }
}

void OpenWalletActivity::beginOpen(const std::string& path)
{
    showBusyDialog(tr("Open Wallet"), tr("Opening Wallet <b>%1</b>…").arg(GUIUtil::htmlEscapeText(GUIUtil::walletDisplayName(path))));
    // The lambda may use this on the worker thread: the activity deletes itself only after
    // finished, which follows the report, and the controller's destructor waits for the worker
    // thread before its children are destroyed. The path is copied because the caller's string may
    // be gone by then.
    QTimer::singleShot(0, workerObject(), [this, path] {
        auto wallet{nodeApi().walletLoader().loadWallet(path, m_warnings)};
        takeResult(wallet);
        QTimer::singleShot(0, this, &OpenWalletActivity::report);
    });
}

void OpenWalletActivity::report()
{
    // The original text decides whether there was an error; the translated one is what the user
    // reads. An error hides warnings gathered in the same call.
    if (!m_error.original.empty()) {
        ShowBox(QMessageBox::Critical, m_dialog_parent, tr("Open wallet failed"), Translated(m_error));
    } else if (!m_warnings.empty()) {
        ShowBox(QMessageBox::Warning, m_dialog_parent, tr("Open wallet warning"), warningsText());
    }
    // The box above blocks until dismissed, so opened comes after the user has read it. After an
    // error there is no model, and just finished is sent.
    if (m_result_model) Q_EMIT opened(m_result_model);
    Q_EMIT finished();
}

void LoadWalletsActivity::beginLoad(bool show_minimized)
{
    showBusyDialog(tr("Load Wallets"), tr("Loading wallets…"), show_minimized);
    QTimer::singleShot(0, workerObject(), [this] {
        // Interfaces of wallets that already have a model are dropped here.
        for (std::unique_ptr<interfaces::Wallet>& wallet : nodeApi().walletLoader().listWallets()) m_controller->adoptWallet(wallet);
        // Posted once the whole list is adopted, so the busy dialog stays until then. The
        // announcements of new models were queued earlier and are delivered first.
        QTimer::singleShot(0, this, [this] { Q_EMIT finished(); });
    });
}

void RestoreWalletActivity::beginRestore(const fs::path& backup_file, const std::string& wallet_name)
{
    showBusyDialog(tr("Restore Wallet"), tr("Restoring Wallet <b>%1</b>…").arg(GUIUtil::htmlEscapeText(wallet_name)));
    QTimer::singleShot(0, workerObject(), [this, backup_file, wallet_name] {
        // With load_after_restore set, success yields a wallet interface that takeResult can
        // adopt; the restore before a migration passes false and adopts nothing at that stage.
        auto wallet{nodeApi().walletLoader().restoreWallet(backup_file, wallet_name, m_warnings, /*load_after_restore=*/true)};
        takeResult(wallet);
        QTimer::singleShot(0, this, &RestoreWalletActivity::report);
    });
}

void RestoreWalletActivity::report()
{
    if (!m_error.original.empty()) {
        ShowBox(QMessageBox::Critical, m_dialog_parent, tr("Restore wallet failed"), Translated(m_error));
    } else if (!m_warnings.empty()) {
        ShowBox(QMessageBox::Warning, m_dialog_parent, tr("Restore wallet warning"), warningsText());
    } else {
        // Unlike opening, a restore without error or warning is confirmed with a box; warnings
        // take the place of that confirmation.
        ShowBox(QMessageBox::Information, m_dialog_parent, tr("Restore wallet message"), QStringLiteral("Wallet restored successfully \n"));
    }
    if (m_result_model) Q_EMIT restored(m_result_model);
    Q_EMIT finished();
}

namespace {

QString MigrationDetails(const std::string& wallet_dir)
{
    return MigrateWalletActivity::tr(
        "Migrating the wallet will convert this wallet to one or more descriptor wallets. A new wallet backup will need to be made.\n"
        "If this wallet contains any watchonly scripts, a new wallet will be created which contains those watchonly scripts.\n"
        "If this wallet contains any solvable but not watched scripts, a different and new wallet will be created which contains those scripts.\n\n"
        "The migration process will create a backup of the wallet before migrating. This backup file will be named <wallet name>_<timestamp>.legacy.bak and can be found at the top of the wallets directory, %1. In the event of an incorrect migration, the backup can be restored with the \"Restore Wallet\" functionality.")
        .arg(QString::fromStdString(wallet_dir));
}

QString RestoreAndMigrationDetails(const std::string& wallet_dir)
{
    return MigrateWalletActivity::tr(
        "Restoring the wallet will copy the backup file to the wallets directory and place it in the standard wallet directory layout. The original file will not be modified.\n\n"
        "Migrating the wallet will convert the restored wallet to one or more descriptor wallets. A new wallet backup will need to be made.\n"
        "If this wallet contains any watchonly scripts, a new wallet will be created which contains those watchonly scripts.\n"
        "If this wallet contains any solvable but not watched scripts, a different and new wallet will be created which contains those scripts.\n\n"
        "The migration process will create a backup of the wallet before migrating. This backup file will be named <wallet name>_<timestamp>.legacy.bak and can be found at the top of the wallets directory, %1. In the event of an incorrect migration, the backup can be restored with the \"Restore Wallet\" functionality.")
        .arg(QString::fromStdString(wallet_dir));
}

// These names are placed inside markup such as <i>%1</i>. Escaping comes last, on the finished
// display name, so a wallet called a<b is shown as typed and not read as a tag.
QString EscapedDisplayName(const std::string& name)
{
    return GUIUtil::htmlEscapeText(GUIUtil::walletDisplayName(name));
}

} // namespace

void MigrateWalletActivity::beginMigrate(const std::string& wallet_name)
{
    if (!Confirm(m_dialog_parent, tr("Migrate wallet"), tr("Are you sure you wish to migrate the wallet <i>%1</i>?").arg(EscapedDisplayName(wallet_name)),
                 MigrationDetails(nodeApi().walletLoader().getWalletDirectory()))) {
        return;
    }
    runMigration(wallet_name);
}

// Restores without loading, then goes on to runMigration. The file and wallet names enter the
// question through one two-argument arg call, which replaces both places in a single pass: a path
// that itself contains "%2" stays intact, where two chained calls would fill it in.
void MigrateWalletActivity::beginRestoreAndMigrate(const fs::path& backup_file, const std::string& wallet_name)
{
    if (!Confirm(m_dialog_parent, tr("Restore and Migrate wallet"),
                 tr("Are you sure you wish to restore the wallet file <i>%1</i> to <i>%2</i> and migrate it?")
                     .arg(GUIUtil::htmlEscapeText(fs::PathToUtf8String(backup_file)), EscapedDisplayName(wallet_name)),
                 RestoreAndMigrationDetails(nodeApi().walletLoader().getWalletDirectory()))) {
        return;
    }
    showBusyDialog(tr("Restore Wallet"), tr("Restoring Wallet <b>%1</b>…").arg(EscapedDisplayName(wallet_name)));
    QTimer::singleShot(0, workerObject(), [this, backup_file, wallet_name] {
        auto wallet{nodeApi().walletLoader().restoreWallet(backup_file, wallet_name, m_warnings, /*load_after_restore=*/false)};
        // A failed restore goes straight to the report; migration is not tried.
        if (!wallet) {
            m_error = util::ErrorString(wallet);
            QTimer::singleShot(0, this, &MigrateWalletActivity::report);
            return;
        }
        // Back to the GUI thread before migrating, because runMigration may open the passphrase
        // prompt and shows a busy dialog.
        QTimer::singleShot(0, this, [this, wallet_name] { runMigration(wallet_name); });
    });
}

// Must run on the GUI thread. For an encrypted wallet the prompt writes into the local passphrase
// through its pointer and blocks until answered; otherwise the passphrase stays empty. Refusing
// the prompt ends the activity, which also closes the busy dialog of a preceding restore.
void MigrateWalletActivity::runMigration(const std::string& wallet_name)
{
    SecureString passphrase;
    if (nodeApi().walletLoader().isWalletEncrypted(wallet_name)) {
        AskPassphraseDialog prompt(AskPassphraseDialog::UnlockForMigration, m_dialog_parent, &passphrase);
        prompt.setWindowModality(Qt::ApplicationModal);
        if (GUIUtil::execDialog(prompt) != QDialog::Accepted) {
            Q_EMIT finished();
            return;
        }
    }
    showBusyDialog(tr("Migrate Wallet"), tr("Migrating Wallet <b>%1</b>…").arg(GUIUtil::htmlEscapeText(wallet_name)));
    // The passphrase is captured by value because the local is gone when the worker runs; the copy
    // is again a SecureString.
    QTimer::singleShot(0, workerObject(), [this, wallet_name, passphrase] {
        auto outcome{nodeApi().walletLoader().migrateWallet(wallet_name, passphrase)};
        if (outcome) {
            m_success_text = tr("The wallet '%1' was migrated successfully.").arg(EscapedDisplayName(wallet_name));
            // Each extra wallet adds one sentence when the migration made it: with both a
            // watch-only and a solvables wallet the text has three sentences, with neither just
            // the first.
            if (outcome->watchonly_wallet_name) {
                m_success_text += QLatin1Char(' ') + tr("Watchonly scripts have been migrated to a new wallet named '%1'.").arg(EscapedDisplayName(*outcome->watchonly_wallet_name));
            }
            if (outcome->solvables_wallet_name) {
                m_success_text += QLatin1Char(' ') + tr("Solvable but not watched scripts have been migrated to a new wallet named '%1'.").arg(EscapedDisplayName(*outcome->solvables_wallet_name));
            }
            // A success may come without a wallet interface; the report then still shows the
            // success text but migrated is not sent.
            if (outcome->wallet) m_result_model = m_controller->adoptWallet(outcome->wallet);
            // Appended, not assigned: a preceding restore may have left warnings that belong in
            // the same report.
            m_warnings.insert(m_warnings.end(), outcome->warnings.begin(), outcome->warnings.end());
        } else {
            m_error = util::ErrorString(outcome);
        }
        QTimer::singleShot(0, this, &MigrateWalletActivity::report);
    });
}

void MigrateWalletActivity::report()
{
    // Reached from a failed restore as well as from the migration itself. On failure the error
    // stands alone, without collected warnings.
    if (!m_error.original.empty()) {
        ShowBox(QMessageBox::Critical, m_dialog_parent, tr("Migration failed"), Translated(m_error));
    } else {
        ShowBox(QMessageBox::Information, m_dialog_parent, tr("Migration Successful"), m_success_text);
        // After the outcome, whose text names the wallets the warnings are about.
        if (!m_warnings.empty()) ShowBox(QMessageBox::Warning, m_dialog_parent, tr("Migration warning"), warningsText());
    }
    if (m_result_model) Q_EMIT migrated(m_result_model);
    Q_EMIT finished();
}

CreateWalletActivity::CreateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget)
    : WalletControllerActivity(wallet_controller, parent_widget)
{
    // With the capacity set up front, text up to that length fits without the string growing into
    // another buffer.
    m_new_passphrase.reserve(AskPassphraseDialog::MaxPassphraseLength);
}

CreateWalletActivity::~CreateWalletActivity()
{
    // Either pointer may be null, when that dialog was never made or is already destroyed;
    // deleting null does nothing.
    delete m_dialog;
    delete m_passphrase_prompt;
}

// Returns as soon as the dialog is shown; the rest is driven by its accepted and rejected signals.
// Signer trouble does not stop creation: if listing throws, the list stays empty, and if two
// signers are found the user is told and the list is emptied, so the dialog is offered either one
// signer or none.
void CreateWalletActivity::beginCreate()
{
    m_dialog = new CreateWalletDialog(m_dialog_parent);

    std::vector<std::unique_ptr<interfaces::ExternalSigner>> signers;
    try {
        signers = nodeApi().externalSignerList();
    } catch (const std::runtime_error& e) {
        ShowBox(QMessageBox::Critical, nullptr, tr("Can't list signers"), QString::fromStdString(e.what()));
    }
    if (signers.size() > 1) {
        ShowBox(QMessageBox::Critical, nullptr, tr("Too many external signers found"),
                QStringLiteral("More than one external signer found. Please connect only one at a time."));
        signers.clear();
    }
    m_dialog->offerSigners(signers);
    signers.clear();

    m_dialog->setWindowModality(Qt::ApplicationModal);
    m_dialog->show();

    // The dialog may be destroyed by its parent before this activity; clearing the pointer keeps
    // the destructor from deleting it a second time.
    connect(m_dialog, &QObject::destroyed, m_dialog, [this] { m_dialog = nullptr; });
    connect(m_dialog, &QDialog::rejected, m_dialog, [this] { Q_EMIT finished(); });
    // Accepting hides the dialog but does not delete it, which submitCreation relies on when it
    // reads the choices back.
    connect(m_dialog, &QDialog::accepted, m_dialog, [this] {
        if (m_dialog->wantsEncryption()) {
            requestNewPassphrase();
        } else {
            submitCreation();
        }
    });
}

void CreateWalletActivity::requestNewPassphrase()
{
    // The prompt stores the passphrase in the member, not a local, because this method returns
    // while the prompt is still open and the worker reads the passphrase later.
    m_passphrase_prompt = new AskPassphraseDialog(AskPassphraseDialog::Encrypt, m_dialog_parent, &m_new_passphrase);
    m_passphrase_prompt->setWindowModality(Qt::ApplicationModal);
    m_passphrase_prompt->show();

    connect(m_passphrase_prompt, &QObject::destroyed, m_passphrase_prompt, [this] { m_passphrase_prompt = nullptr; });
    connect(m_passphrase_prompt, &QDialog::accepted, m_passphrase_prompt, [this] { submitCreation(); });
    // Refusing the passphrase gives up the whole creation; it does not fall back to an unencrypted
    // wallet.
    connect(m_passphrase_prompt, &QDialog::rejected, m_passphrase_prompt, [this] { Q_EMIT finished(); });
}

void CreateWalletActivity::submitCreation()
{
    showBusyDialog(tr("Create Wallet"), tr("Creating Wallet <b>%1</b>…").arg(GUIUtil::htmlEscapeText(m_dialog->chosenName())));

    // The choices are read from the widgets here, on the GUI thread, and travel to the worker as
    // plain values. Flags add up: a blank wallet without private keys gets the descriptor,
    // disable-private-keys and blank bits together.
    const std::string name{m_dialog->chosenName().toStdString()};
    uint64_t flags{wallet::WALLET_FLAG_DESCRIPTORS};
    if (m_dialog->wantsNoPrivateKeys()) flags |= wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    if (m_dialog->wantsBlank()) flags |= wallet::WALLET_FLAG_BLANK;
    if (m_dialog->wantsExternalSigner()) flags |= wallet::WALLET_FLAG_EXTERNAL_SIGNER;

    // With this wait and the equal one before the report, finished comes at least a second after
    // submission, even if creation is instant.
    QTimer::singleShot(500ms, workerObject(), [this, name, flags] {
        // A signer wallet asks the device while it is made, and a device failure is thrown: it
        // is reported like any refusal instead of ending the program from the worker's loop.
        try {
            auto wallet{nodeApi().walletLoader().createWallet(name, m_new_passphrase, flags, m_warnings)};
            takeResult(wallet);
        } catch (const std::exception& e) {
            m_error = UntranslatedText(e.what());
        }
        // Placed after the catch so that success, refusal and exception all reach the report;
        // otherwise the busy dialog would stay up.
        QTimer::singleShot(500ms, this, &CreateWalletActivity::report);
    });
}

// Success without warnings shows no box; created is then the one sign of it.
void CreateWalletActivity::report()
{
    if (!m_error.original.empty()) {
        ShowBox(QMessageBox::Critical, m_dialog_parent, tr("Create wallet failed"), Translated(m_error));
    } else if (!m_warnings.empty()) {
        ShowBox(QMessageBox::Warning, m_dialog_parent, tr("Create wallet warning"), warningsText());
    }
    if (m_result_model) Q_EMIT created(m_result_model);
    Q_EMIT finished();
}
