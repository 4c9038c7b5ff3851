// The wallet activities over the real loader: their busy dialogs, the loader calls on the worker
// thread, each report's boxes and result signals, the migration's passphrase question, the
// create-wallet flow with its dialogs, flags and external signers, and the warnings the
// activities show when the node has no settings file to keep the wallets to load at start-up.
#include <qt/test/guitest.h>

#include <common/args.h>
#include <qt/askpassphrasedialog.h>
#include <qt/createwalletdialog.h>
#include <qt/test/walletcontrollerfixture.h>
#include <script/script.h>
#include <script/solver.h>
#include <test/wallet/legacy_wallet_file.h>
#include <univalue.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs the open, load, restore, migrate and create activities on a recording loader and checks
// both what the user is shown and what the loader was asked to do. Wallets that have to exist
// beforehand are made before the controller. A test then starts an activity, looks at its busy
// dialog at once if it needs to, and waits until the activity has deleted itself. Message boxes
// are answered and recorded by a DialogRecorder, which must exist before the first box. The
// loader's record of methods, threads, flags and passphrases is read afterwards. The limit below
// bounds each wait for an activity's end.
constexpr int TIMEOUT_MS{20'000};

/** An activity of type T on the fixture's controller, watched until it deletes itself. */
template <typename T>
struct Watched {
    // Turns null when the activity deletes itself, which is what gone() waits for. Watched does
    // not delete the activity.
    QPointer<T> activity;
    // Made in the constructor, before any begin call, so no signal is missed. It outlives the
    // activity, so its count can still be read after gone().
    std::unique_ptr<QSignalSpy> finished;
    explicit Watched(WalletController& controller) : activity{new T(&controller, nullptr)}
    {
        finished = std::make_unique<QSignalSpy>(activity.data(), &WalletControllerActivity::finished);
    }
    T* operator->() const { return activity.data(); }
    // Processes events until the activity is deleted or 20 seconds have passed, and returns false
    // on a timeout, so callers check the result. Afterwards operator-> gives null, so spies on the
    // activity's signals have to be set up before.
    bool gone() const { return QTest::qWaitFor([this] { return activity.isNull(); }, TIMEOUT_MS); }
};

// A copy of the dialog's state, which stays readable after the dialog has closed.
struct Busy {
    QString title, label;
    bool minimized{false};
};

/** The busy dialog that is not closed yet (it shows itself at the next event-loop turn). */
std::optional<Busy> BusyNow()
{
    // Closed busy dialogs delete themselves later; let them go first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Visibility is not asked for, because a dialog just created is still hidden until the
        // event loop runs.
        if (auto* dialog{qobject_cast<QProgressDialog*>(widget)}) return Busy{dialog->windowTitle(), dialog->labelText(), dialog->isMinimized()};
    }
    return std::nullopt;
}

// Hidden dialogs are left out, so one that is closed but not yet deleted does not count. The class
// names make a failed comparison readable.
QStringList VisibleDialogs()
{
    QStringList names;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QDialog*>(widget) && widget->isVisible()) names.append(widget->metaObject()->className());
    }
    return names;
}

/** Every loader call but the listing ran on the worker thread. */
bool AllOnWorker(const RecordingLoader& loader)
{
    for (const auto& call : loader.calls()) {
        // The exempt call is isWalletEncrypted, which may come from another thread; listWallets
        // has to run on the worker like the rest.
        if (call.method != "isWalletEncrypted" && call.thread != "qt-walletctrl") return false;
    }
    return true;
}

// Looks through the loader's whole record, so a negated check also covers the earlier blocks of a
// test. Names are compared in full: an entry "restoreWallet unloaded" does not count as
// "restoreWallet".
bool Called(const RecordingLoader& loader, const std::string& method)
{
    const auto methods{loader.methods()};
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

std::string SignerCommand()
{
    return "/usr/bin/python3 " + std::string{ZELTAR_TEST_DATA_DIR} + "/test_signer.py";
}

// Fills the new passphrase and its repetition, which have to agree. The field passEdit1 is left
// alone; the tests use that one to unlock a wallet.
void FillPassphrase(AskPassphraseDialog& prompt, const QString& text)
{
    prompt.findChild<QLineEdit*>("passEdit2")->setText(text);
    prompt.findChild<QLineEdit*>("passEdit3")->setText(text);
}

/** Legacy wallet files the migration converts: keys, a solvable script and a watched script, or one encrypted key. */
const std::string LEGACY_PASSPHRASE{"correct horse"};

// The two kinds migrate differently. The plain file ends up as three wallets: its own, one for the
// watched script and one for the solvable script. The encrypted file holds a single key and no
// scripts, so it stays one wallet.
void WriteLegacy(const fs::path& wallet_dir, const std::string& name, bool encrypted)
{
    wallet::LegacyWalletFile file;
    file.Add(wallet::DBKeys::BESTBLOCK_NOMERKLE, std::make_pair(int32_t{70016}, std::vector<uint256>{}));
    CKey first, second, watched;
    first.MakeNewKey(true);
    second.MakeNewKey(true);
    watched.MakeNewKey(true);
    if (encrypted) {
        // Encryption has two layers: the passphrase encrypts this master key, and the master key
        // encrypts the private key. The file receives both in encrypted form only.
        const wallet::CKeyingMaterial master_key(wallet::WALLET_CRYPTO_KEY_SIZE, 0x5a);
        wallet::CMasterKey stored;
        stored.vchSalt = std::vector<unsigned char>(wallet::WALLET_CRYPTO_SALT_SIZE, 0x02);
        stored.nDeriveIterations = 1000;
        wallet::CCrypter crypter;
        // Salt, iteration count and method are taken from the record that is stored, so the same
        // key can be derived again from the passphrase when the wallet is unlocked.
        if (!crypter.SetKeyFromPassphrase(SecureString{LEGACY_PASSPHRASE}, stored.vchSalt, stored.nDeriveIterations, stored.nDerivationMethod) ||
            !crypter.Encrypt(master_key, stored.vchCryptedKey)) {
            throw std::runtime_error{"master key not made"};
        }
        file.Add(std::make_pair(wallet::DBKeys::MASTER_KEY, uint32_t{1}), stored);
        const wallet::CKeyingMaterial plain{reinterpret_cast<const unsigned char*>(first.begin()), reinterpret_cast<const unsigned char*>(first.end())};
        std::vector<unsigned char> secret;
        // The hash of the public key serves as initialization vector. The public key is stored
        // beside the secret, so decryption can compute the same value.
        if (!wallet::EncryptSecret(master_key, plain, first.GetPubKey().GetHash(), secret)) throw std::runtime_error{"key not encrypted"};
        file.Add(std::make_pair(wallet::DBKeys::CRYPTED_KEY, first.GetPubKey()), secret);
    } else {
        file.AddHdSeed(first, 500);
        // Its P2SH form is spendable, its P2WSH form only solvable.
        file.AddKey(second);
        // The script pays to the second key, which the file holds, but the file does not list it
        // as watched. This is what ends up in the wallet "old_solvables".
        const CScript witness_script{GetScriptForRawPubKey(second.GetPubKey())};
        file.Add(std::make_pair(wallet::DBKeys::CSCRIPT, ScriptHash{witness_script}), witness_script);
        // The private key of this script is not written to the file, so the wallet can watch it
        // but not spend from it. It ends up in "old_watchonly".
        const CScript script{GetScriptForDestination(PKHash{watched.GetPubKey()})};
        file.Add(std::make_pair(wallet::DBKeys::WATCHS, script), uint8_t{'1'});
        file.Add(std::make_pair(wallet::DBKeys::WATCHMETA, script), wallet::KeyMetadata{4444});
    }
    file.Open(wallet_dir, name);
}

/** -nosettings on the loader's node while it lives: every write of the load-on-startup setting raises inside the node. */
class NoSettingsFile
{
public:
    explicit NoSettingsFile(ArgsManager& args) : m_args{args}
    {
        // A forced value takes precedence over other sources of the setting, so it holds whatever
        // the node was started with.
        m_args.WithSettingsStore([](common::SettingsStore& store) { store.forced_values["settings"] = UniValue{false}; });
    }
    // Removes the entry instead of setting it to true, so the arguments are back to having no
    // forced value.
    ~NoSettingsFile()
    {
        m_args.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("settings"); });
    }
    // A copy would lift the setting in its destructor while the first object is still meant to
    // hold it.
    NoSettingsFile(const NoSettingsFile&) = delete;
    NoSettingsFile& operator=(const NoSettingsFile&) = delete;

private:
    // Used again in the destructor, so the arguments have to outlive this object.
    ArgsManager& m_args;
};

// The open and create activities show this text once; a migration repeats it for each extra
// wallet, separated by newlines.
const QString NOT_ADDED_TO_STARTUP{"Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."};

} // namespace

// Each test makes its own fixture, so its loader starts with an empty record. The blocks inside a
// test share the fixture: later ones see the wallets and calls that earlier ones left behind.
class WalletActivityTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void openReportsFailuresAndWarnings()
    {
        ControllerFixture f;
        // Creating and then removing the wallet leaves its file on disk but not loaded, which is
        // what opening needs.
        f.create("closed")->removeWallet();
        WalletController& controller{f.makeController()};
        QSignalSpy added{&controller, &WalletController::walletAdded};

        {
            DialogRecorder boxes;
            Watched<OpenWalletActivity> open{controller};
            QSignalSpy opened{open.activity.data(), &OpenWalletActivity::opened};
            open->beginOpen("missing");
            // Asked before any events are waited for; by the time gone() returns, the activity has
            // ended and its dialog may be closed.
            const auto busy{BusyNow()};
            QVERIFY(busy);
            QCOMPARE(busy->title, QString("Open Wallet"));
            QCOMPARE(busy->label, QString("Opening Wallet <b>missing</b>…"));
            QVERIFY(open.gone());
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records()[0].icon, int(QMessageBox::Critical));
            QCOMPARE(boxes.records()[0].title, QString("Open wallet failed"));
            // The reason comes from the node, so its wording is not fixed here.
            QVERIFY(!boxes.records()[0].text.isEmpty());
            QCOMPARE(opened.count(), 0);
            // The activity finishes after a failure too, only without the opened signal.
            QCOMPARE(open.finished->count(), 1);
            // The dialog may close and be deleted a few event-loop turns after the activity, so
            // this check is repeated.
            QTRY_VERIFY(!BusyNow());
        }
        {
            // The real loader opens this wallet without warnings; these are injected.
            f.loader->extra_warnings = {UntranslatedText("first warning"), UntranslatedText("second warning")};
            DialogRecorder boxes;
            Watched<OpenWalletActivity> open{controller};
            QSignalSpy opened{open.activity.data(), &OpenWalletActivity::opened};
            open->beginOpen("closed");
            QVERIFY(open.gone());
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records()[0].title, QString("Open wallet warning"));
            QCOMPARE(boxes.records()[0].text, QString("first warning\nsecond warning"));
            QCOMPARE(opened.count(), 1);
            // The load callback adopted it first; the activity got the same model.
            QCOMPARE(added.count(), 1);
            // The pointers are compared, not the names: a second model for the same wallet would
            // fail here.
            QCOMPARE(opened.at(0).at(0).value<WalletModel*>(), added.at(0).at(0).value<WalletModel*>());
        }
        QVERIFY(AllOnWorker(*f.loader));
    }

    void loadAdoptsTheLoadedWallets()
    {
        {
            ControllerFixture f;
            WalletController& controller{f.makeController()};
            Watched<LoadWalletsActivity> load{controller};
            // The argument decides whether the busy dialog starts minimized; the second part of
            // the test passes false and expects a normal one.
            load->beginLoad(true);
            const auto busy{BusyNow()};
            QVERIFY(busy);
            QCOMPARE(busy->title, QString("Load Wallets"));
            QCOMPARE(busy->label, QString("Loading wallets…"));
            QVERIFY(busy->minimized);
            QVERIFY(load.gone());
            QCOMPARE(load.finished->count(), 1);
            QTRY_VERIFY(!BusyNow());
        }
        ControllerFixture f;
        // These wallets stay loaded in the node, unlike those that are removed after creation.
        // Loading therefore only has to list and adopt them.
        f.create("one");
        f.create("two");
        WalletController& controller{f.makeController()};
        QSignalSpy added{&controller, &WalletController::walletAdded};
        Watched<LoadWalletsActivity> load{controller};
        load->beginLoad(false);
        QVERIFY(!BusyNow()->minimized);
        QVERIFY(load.gone());
        QCOMPARE(added.count(), 2);
        // A single listing is the complete record: no wallet was opened from disk.
        QCOMPARE(f.loader->methods(), std::vector<std::string>{"listWallets"});
        QVERIFY(AllOnWorker(*f.loader));
    }

    void restoreAndMigrate()
    {
        ControllerFixture f;
        const fs::path backup{f.dir.path() / "backup.dat"};
        const fs::path junk{f.dir.path() / "junk.dat"};
        const fs::path missing{f.dir.path() / "missing.dat"};
        {
            // The backup is taken while the wallet is loaded; afterwards the wallet is removed and
            // the block gives up its handle.
            auto source{f.create("source")};
            QVERIFY(source->backupWallet(fs::PathToUtf8String(backup)));
            source->removeWallet();
            std::ofstream{junk} << "not a wallet";
        }
        // One encrypted and one unencrypted wallet, both unloaded, for the two passphrase cases
        // further down.
        f.create("sealed", "pass phrase")->removeWallet();
        f.create("modern")->removeWallet();
        WalletController& controller{f.makeController()};

        {
            DialogRecorder boxes;
            Watched<RestoreWalletActivity> restore{controller};
            QSignalSpy restored{restore.activity.data(), &RestoreWalletActivity::restored};
            restore->beginRestore(backup, "copy");
            QCOMPARE(BusyNow()->title, QString("Restore Wallet"));
            QCOMPARE(BusyNow()->label, QString("Restoring Wallet <b>copy</b>…"));
            QVERIFY(restore.gone());
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records()[0].icon, int(QMessageBox::Information));
            QCOMPARE(boxes.records()[0].title, QString("Restore wallet message"));
            // The blank and the newline at the end are part of the message, as there is no warning
            // text to follow them.
            QCOMPARE(boxes.records()[0].text, QString("Wallet restored successfully \n"));
            QCOMPARE(restored.count(), 1);
            QCOMPARE(restored.at(0).at(0).value<WalletModel*>()->wallet().getWalletName(), std::string{"copy"});
        }
        {
            DialogRecorder boxes;
            Watched<RestoreWalletActivity> restore{controller};
            QSignalSpy restored{restore.activity.data(), &RestoreWalletActivity::restored};
            restore->beginRestore(junk, "broken");
            QVERIFY(restore.gone());
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records()[0].title, QString("Restore wallet failed"));
            QCOMPARE(restored.count(), 0);
        }
        {
            // A restore that fails ends as a failed migration, and nothing is migrated.
            DialogRecorder boxes{[](QDialog& dialog) { return dialog.windowTitle() == "Restore and Migrate wallet" ? int(QMessageBox::Yes) : int(QMessageBox::Ok); }};
            Watched<MigrateWalletActivity> migrate{controller};
            migrate->beginRestoreAndMigrate(missing, "broken again");
            QVERIFY(migrate.gone());
            // The question comes first and the failure second; a failed restore does not get a box
            // of its own.
            QCOMPARE(boxes.count(), size_t{2});
            QCOMPARE(boxes.records()[0].text, QString("Are you sure you wish to restore the wallet file <i>%1</i> to <i>broken again</i> and migrate it?")
                                                  .arg(QString::fromStdString(fs::PathToUtf8String(missing))));
            QVERIFY(boxes.records()[0].informative.startsWith("Restoring the wallet will copy the backup file to the wallets directory"));
            QCOMPARE(boxes.records()[1].title, QString("Migration failed"));
            // The restore is the last call in the record. A migration would have been recorded
            // after it.
            QCOMPARE(f.loader->methods().back(), std::string{"restoreWallet unloaded"});
            QVERIFY(!Called(*f.loader, "migrateWallet"));
        }
        {
            // An encrypted wallet asks for its passphrase first; declining ends the activity.
            std::vector<QString> prompts;
            DialogRecorder boxes{[&](QDialog& dialog) {
                // The recorder receives the passphrase prompt as well as the message boxes, so the
                // type decides the answer. A hidden passEdit2 means that the prompt asks for an
                // existing passphrase and not for a new one.
                if (auto* prompt{qobject_cast<AskPassphraseDialog*>(&dialog)}) {
                    prompts.push_back(prompt->windowTitle() + (prompt->findChild<QLineEdit*>("passEdit2")->isHidden() ? " one field" : " more fields"));
                    return int(QDialog::Rejected);
                }
                return int(QMessageBox::Yes);
            }};
            Watched<MigrateWalletActivity> migrate{controller};
            migrate->beginMigrate("sealed");
            QVERIFY(migrate.gone());
            QCOMPARE(prompts, std::vector<QString>{"Unlock wallet one field"});
            // The first record is the question whether to migrate, which comes before the
            // passphrase prompt.
            QCOMPARE(boxes.records()[0].title, QString("Migrate wallet"));
            QCOMPARE(boxes.records()[0].text, QString("Are you sure you wish to migrate the wallet <i>sealed</i>?"));
            QVERIFY(boxes.records()[0].informative.startsWith("Migrating the wallet will convert this wallet to one or more descriptor wallets."));
            QVERIFY(!Called(*f.loader, "migrateWallet"));
        }
        {
            // An unencrypted wallet is migrated without a passphrase question (this one is no legacy wallet, so the node refuses).
            DialogRecorder boxes{[](QDialog& dialog) { return dialog.windowTitle() == "Migrate wallet" ? int(QMessageBox::Yes) : int(QMessageBox::Ok); }};
            Watched<MigrateWalletActivity> migrate{controller};
            QSignalSpy migrated{migrate.activity.data(), &MigrateWalletActivity::migrated};
            migrate->beginMigrate("modern");
            QCOMPARE(BusyNow()->title, QString("Migrate Wallet"));
            QCOMPARE(BusyNow()->label, QString("Migrating Wallet <b>modern</b>…"));
            QVERIFY(migrate.gone());
            QCOMPARE(boxes.count(), size_t{2});
            QCOMPARE(boxes.records()[1].title, QString("Migration failed"));
            QCOMPARE(migrated.count(), 0);
            const auto calls{f.loader->calls()};
            // The call did reach the loader, so the refusal came from there and not from a check
            // in front of it. The empty passphrase stands for an unencrypted wallet.
            QCOMPARE(calls.back().method, std::string{"migrateWallet"});
            QVERIFY(calls.back().passphrase.empty());
        }
        {
            // Declining the question does nothing at all.
            const size_t calls_before{f.loader->calls().size()};
            DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Cancel); }};
            // Not wrapped in Watched: a declined question leaves the activity alive, so nothing
            // would end the wait, and the test deletes it itself. This also allows two begin calls
            // on the same object.
            auto* migrate{new MigrateWalletActivity(&controller, nullptr)};
            migrate->beginMigrate("modern");
            migrate->beginRestoreAndMigrate(backup, "never");
            QCOMPARE(boxes.count(), size_t{2});
            QCOMPARE(f.loader->calls().size(), calls_before);
            delete migrate;
        }
        QVERIFY(AllOnWorker(*f.loader));
    }

    void migrateLegacyWallets()
    {
        ControllerFixture f;
        // Both files have to be in place before the migrations below; the names share the start
        // "old" but get different copies.
        WriteLegacy(f.wallet_dir, "old", /*encrypted=*/false);
        WriteLegacy(f.wallet_dir, "old locked", /*encrypted=*/true);
        WalletController& controller{f.makeController()};
        QSignalSpy added{&controller, &WalletController::walletAdded};
        {
            DialogRecorder boxes{[](QDialog& dialog) { return dialog.windowTitle() == "Migrate wallet" ? int(QMessageBox::Yes) : int(QMessageBox::Ok); }};
            Watched<MigrateWalletActivity> migrate{controller};
            QSignalSpy migrated{migrate.activity.data(), &MigrateWalletActivity::migrated};
            migrate->beginMigrate("old");
            QVERIFY(migrate.gone());
            QCOMPARE(boxes.count(), size_t{2});
            QCOMPARE(boxes.records()[1].title, QString("Migration Successful"));
            // The full text names the two extra wallets, one for the watched script and one for
            // the solvable script that WriteLegacy put in the file.
            QCOMPARE(boxes.records()[1].text, QString("The wallet 'old' was migrated successfully. "
                                                      "Watchonly scripts have been migrated to a new wallet named 'old_watchonly'. "
                                                      "Solvable but not watched scripts have been migrated to a new wallet named 'old_solvables'."));
            QCOMPARE(migrated.count(), 1);
            QCOMPARE(migrated.at(0).at(0).value<WalletModel*>()->wallet().getWalletName(), std::string{"old"});
            // The question says where the copy goes, and it is there.
            const QString wallets{QString::fromStdString(fs::PathToUtf8String(f.wallet_dir))};
            QVERIFY2(boxes.records()[0].informative.contains("This backup file will be named <wallet name>_<timestamp>.legacy.bak and can be found at the "
                                                             "top of the wallets directory, " + wallets + "."),
                     qPrintable(boxes.records()[0].informative));
            // The timestamp is not known, so a pattern stands in for it. A copy of "old locked"
            // would not match, since its name has a blank where the pattern has an underscore.
            QCOMPARE(QDir{wallets}.entryList({"old_*.legacy.bak"}, QDir::Files).size(), qsizetype{1});
            // Unencrypted: no passphrase question, an empty passphrase.
            for (const auto& record : boxes.records()) QVERIFY(record.class_name != "AskPassphraseDialog");
            // The migration is the last call recorded so far.
            QVERIFY(f.loader->calls().back().passphrase.empty());
        }
        {
            // A wrong passphrase fails the migration before any copy is made: each try used to leave one.
            DialogRecorder boxes{[&](QDialog& dialog) {
                if (auto* prompt{qobject_cast<AskPassphraseDialog*>(&dialog)}) {
                    // The prompt is in its one-field form here, so the passphrase goes into
                    // passEdit1.
                    prompt->findChild<QLineEdit*>("passEdit1")->setText("not the passphrase");
                    prompt->accept();
                    // Returns what the dialog decided after accept(), so the activity sees its
                    // real result and not an assumed one.
                    return prompt->result();
                }
                return dialog.windowTitle() == "Migrate wallet" ? int(QMessageBox::Yes) : int(QMessageBox::Ok);
            }};
            Watched<MigrateWalletActivity> migrate{controller};
            migrate->beginMigrate("old locked");
            QVERIFY(migrate.gone());
            QCOMPARE(boxes.records().back().title, QString("Migration failed"));
            // This has to run before the successful migration of the same wallet, which would
            // change the file and could leave a copy that matches.
            QCOMPARE(QDir{QString::fromStdString(fs::PathToUtf8String(f.wallet_dir))}.entryList({"old locked_*"}, QDir::Files), QStringList{});
        }
        {
            // The encrypted one asks for its passphrase, which goes to the migration untried.
            std::vector<QString> prompts;
            DialogRecorder boxes{[&](QDialog& dialog) {
                if (auto* prompt{qobject_cast<AskPassphraseDialog*>(&dialog)}) {
                    prompts.push_back(prompt->windowTitle());
                    prompt->findChild<QLineEdit*>("passEdit1")->setText(QString::fromStdString(LEGACY_PASSPHRASE));
                    prompt->accept();
                    return prompt->result();
                }
                return dialog.windowTitle() == "Migrate wallet" ? int(QMessageBox::Yes) : int(QMessageBox::Ok);
            }};
            Watched<MigrateWalletActivity> migrate{controller};
            QSignalSpy migrated{migrate.activity.data(), &MigrateWalletActivity::migrated};
            migrate->beginMigrate("old locked");
            QVERIFY(migrate.gone());
            QCOMPARE(prompts, std::vector<QString>{"Unlock wallet"});
            // No sentence about extra wallets follows, because the encrypted file has no scripts
            // to move.
            QCOMPARE(boxes.records().back().text, QString("The wallet 'old locked' was migrated successfully."));
            QCOMPARE(migrated.count(), 1);
            // The loader received exactly the text that was typed into the prompt.
            QVERIFY(f.loader->calls().back().passphrase == SecureString{LEGACY_PASSPHRASE});
        }
        QVERIFY(AllOnWorker(*f.loader));
    }

    void createPlainEncryptedOrCancelled()
    {
        ControllerFixture f;
        WalletController& controller{f.makeController()};
        QSignalSpy added{&controller, &WalletController::walletAdded};

        // Cancel in the create dialog, then in the passphrase dialog: no loader call.
        {
            Watched<CreateWalletActivity> create{controller};
            create->beginCreate();
            // The create dialog is open when beginCreate returns, without blocking. The test
            // therefore finds it among the top-level widgets and operates it directly, not through
            // a recorder.
            auto* dialog{ControllerFixture::topLevel<CreateWalletDialog>()};
            QVERIFY(dialog);
            // This test sets no signer program, so there is no external signer to offer.
            QVERIFY(!dialog->findChild<QCheckBox*>("external_signer_checkbox")->isEnabled());
            dialog->reject();
            QVERIFY(create.gone());
        }
        {
            Watched<CreateWalletActivity> create{controller};
            create->beginCreate();
            auto* dialog{ControllerFixture::topLevel<CreateWalletDialog>()};
            dialog->findChild<QLineEdit*>("wallet_name_line_edit")->setText("never");
            dialog->findChild<QCheckBox*>("encrypt_wallet_checkbox")->setChecked(true);
            dialog->accept();
            // With encryption ticked, accepting the first dialog opens the passphrase dialog right
            // away, so no wait is needed.
            auto* prompt{ControllerFixture::topLevel<AskPassphraseDialog>()};
            QVERIFY(prompt);
            QCOMPARE(prompt->windowTitle(), QString("Encrypt wallet"));
            prompt->reject();
            // Cancelling the passphrase ends the whole activity; it does not lead back to the
            // create dialog.
            QVERIFY(create.gone());
        }
        // Holds for both cancelled attempts, because the loader's record spans the whole test.
        QVERIFY(f.loader->calls().empty());
        // The dialogs close through the event loop, so the list is checked until it is empty.
        QTRY_COMPARE(VisibleDialogs(), QStringList{});

        // A plain wallet: descriptors only, no passphrase.
        {
            DialogRecorder boxes;
            Watched<CreateWalletActivity> create{controller};
            QSignalSpy created{create.activity.data(), &CreateWalletActivity::created};
            create->beginCreate();
            auto* dialog{ControllerFixture::topLevel<CreateWalletDialog>()};
            // The name contains markup on purpose. In the busy label it has to appear escaped, as
            // "&lt;b&gt;", while the label's own bold tags stay.
            dialog->findChild<QLineEdit*>("wallet_name_line_edit")->setText("plain <b>");
            dialog->accept();
            QCOMPARE(BusyNow()->title, QString("Create Wallet"));
            QCOMPARE(BusyNow()->label, QString("Creating Wallet <b>plain &lt;b&gt;</b>…"));
            QVERIFY(create.gone());
            QCOMPARE(boxes.count(), size_t{0});
            QCOMPARE(created.count(), 1);
            // The spy has been counting since the start of the test, so a value of 1 also shows
            // that the cancelled attempts added no wallet.
            QCOMPARE(added.count(), 1);
            const auto call{f.loader->calls().back()};
            // Equality, not a bit test: no flag besides the descriptor one may be set.
            QCOMPARE(call.flags, wallet::WALLET_FLAG_DESCRIPTORS);
            QVERIFY(call.passphrase.empty());
            QCOMPARE(call.thread, std::string{"qt-walletctrl"});
            QCOMPARE(created.at(0).at(0).value<WalletModel*>()->encryptionStatus(), WalletModel::Unencrypted);
        }
        // Encrypted: the passphrase dialog in the encrypt mode, and the wallet comes out encrypted.
        {
            // Boxes that come up on the way are answered Yes, so the flow does not stop at a
            // confirmation.
            DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Yes); }};
            Watched<CreateWalletActivity> create{controller};
            QSignalSpy created{create.activity.data(), &CreateWalletActivity::created};
            create->beginCreate();
            auto* dialog{ControllerFixture::topLevel<CreateWalletDialog>()};
            dialog->findChild<QLineEdit*>("wallet_name_line_edit")->setText("vault");
            dialog->findChild<QCheckBox*>("encrypt_wallet_checkbox")->setChecked(true);
            dialog->accept();
            auto* prompt{ControllerFixture::topLevel<AskPassphraseDialog>()};
            FillPassphrase(*prompt, "vault pass");
            prompt->accept();
            QVERIFY(create.gone());
            QCOMPARE(created.count(), 1);
            const auto call{f.loader->calls().back()};
            QVERIFY(call.passphrase == SecureString{"vault pass"});
            // Locked says two things: the wallet is encrypted, and creating it did not leave it
            // unlocked.
            QCOMPARE(created.at(0).at(0).value<WalletModel*>()->encryptionStatus(), WalletModel::Locked);
        }
        // A name in use: the node refuses.
        {
            DialogRecorder boxes;
            Watched<CreateWalletActivity> create{controller};
            QSignalSpy created{create.activity.data(), &CreateWalletActivity::created};
            create->beginCreate();
            auto* dialog{ControllerFixture::topLevel<CreateWalletDialog>()};
            // This name was taken by the encrypted wallet of the block above, so the two blocks
            // have to stay in this order.
            dialog->findChild<QLineEdit*>("wallet_name_line_edit")->setText("vault");
            dialog->accept();
            QVERIFY(create.gone());
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records()[0].title, QString("Create wallet failed"));
            QCOMPARE(created.count(), 0);
        }
    }

    void withoutASettingsFileTheActivitiesWarn()
    {
        ControllerFixture f;
        f.create("closed")->removeWallet();
        WriteLegacy(f.wallet_dir, "old", /*encrypted=*/false);
        // Set up after the wallets are prepared, so only the activities run into it. Declared
        // after the fixture, it is destroyed while the fixture's arguments still exist.
        NoSettingsFile nosettings{f.rescan_chain.args};
        WalletController& controller{f.makeController()};
        {
            DialogRecorder boxes;
            Watched<OpenWalletActivity> open{controller};
            QSignalSpy opened{open.activity.data(), &OpenWalletActivity::opened};
            open->beginOpen("closed");
            QVERIFY(open.gone());
            // The wallet is opened in spite of the warning: a setting that could not be written
            // does not turn success into failure.
            QCOMPARE(opened.count(), 1);
            QCOMPARE(opened.at(0).at(0).value<WalletModel*>()->wallet().getWalletName(), std::string{"closed"});
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records()[0].icon, int(QMessageBox::Warning));
            QCOMPARE(boxes.records()[0].title, QString("Open wallet warning"));
            QCOMPARE(boxes.records()[0].text, NOT_ADDED_TO_STARTUP);
        }
        {
            DialogRecorder boxes;
            Watched<CreateWalletActivity> create{controller};
            QSignalSpy created{create.activity.data(), &CreateWalletActivity::created};
            create->beginCreate();
            auto* dialog{ControllerFixture::topLevel<CreateWalletDialog>()};
            dialog->findChild<QLineEdit*>("wallet_name_line_edit")->setText("fresh");
            dialog->accept();
            QVERIFY(create.gone());
            QCOMPARE(created.count(), 1);
            // Asks the fixture as well as the signal, so the wallet has to be loaded and not just
            // reported.
            QVERIFY(f.loaded("fresh"));
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records()[0].icon, int(QMessageBox::Warning));
            QCOMPARE(boxes.records()[0].title, QString("Create wallet warning"));
            QCOMPARE(boxes.records()[0].text, NOT_ADDED_TO_STARTUP);
        }
        {
            // The outcome first, then one warning per extra wallet the setting did not take.
            DialogRecorder boxes{[](QDialog& dialog) { return dialog.windowTitle() == "Migrate wallet" ? int(QMessageBox::Yes) : int(QMessageBox::Ok); }};
            Watched<MigrateWalletActivity> migrate{controller};
            QSignalSpy migrated{migrate.activity.data(), &MigrateWalletActivity::migrated};
            migrate->beginMigrate("old");
            QVERIFY(migrate.gone());
            QCOMPARE(migrated.count(), 1);
            // The three boxes are the question, the outcome and the warning.
            QCOMPARE(boxes.count(), size_t{3});
            QCOMPARE(boxes.records()[1].title, QString("Migration Successful"));
            QVERIFY(boxes.records()[1].text.contains("'old_watchonly'"));
            QCOMPARE(boxes.records()[2].icon, int(QMessageBox::Warning));
            QCOMPARE(boxes.records()[2].title, QString("Migration warning"));
            // The file "old" gives two extra wallets, so the same text stands twice in a single
            // box, separated by a newline.
            QCOMPARE(boxes.records()[2].text, NOT_ADDED_TO_STARTUP + '\n' + NOT_ADDED_TO_STARTUP);
        }
        // Closing removes from the setting, which also cannot be written: the wallet still goes.
        DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Yes); }};
        // Connected before the request, because the removal is reported later through the event
        // loop.
        QSignalSpy removed{&controller, &WalletController::walletRemoved};
        WalletModel* fresh{nullptr};
        // The spy that delivered this model has gone out of scope with its block, so the model is
        // looked up by name.
        for (WalletModel* model : f.models()) {
            if (model->wallet().getWalletName() == "fresh") fresh = model;
        }
        QVERIFY(fresh);
        controller.requestCloseWallet(fresh, nullptr);
        QTRY_COMPARE(removed.count(), 1);
        QVERIFY(!f.loaded("fresh"));
    }

    void createWithExternalSigners()
    {
        ControllerFixture f;
        WalletController& controller{f.makeController()};
        // This command is used by the node when the create dialog lists the signers; the global
        // option below serves the wallet itself.
        f.node.signer_command = SignerCommand();
        // The wallet asks the same program while it is made.
        globalArgs.ForceSetOption("-signer", SignerCommand());

        // The device count is handed to the signer script through the environment, and the title
        // tells which box to expect. The first case is cancelled, so only the second creates a
        // wallet.
        struct Case {
            const char* devices;
            QString box_title; // empty: no box before the dialog
        };
        for (const Case& c : std::vector<Case>{{"2", "Too many external signers found"}, {"1", ""}}) {
            ::setenv("ZELTAR_TEST_SIGNER_DEVICES", c.devices, 1);
            // Has to exist before beginCreate, since the box about too many signers appears during
            // that call.
            DialogRecorder boxes;
            Watched<CreateWalletActivity> create{controller};
            create->beginCreate();
            auto* dialog{ControllerFixture::topLevel<CreateWalletDialog>()};
            auto* signer_box{dialog->findChild<QCheckBox*>("external_signer_checkbox")};
            auto* create_button{dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)};
            if (!c.box_title.isEmpty()) {
                QCOMPARE(boxes.count(), size_t{1});
                QCOMPARE(boxes.records()[0].title, c.box_title);
                QCOMPARE(boxes.records()[0].text, QString("More than one external signer found. Please connect only one at a time."));
                // Two devices are treated like none: the signer cannot be ticked, and the dialog
                // does not start out ready to create.
                QVERIFY(!signer_box->isEnabled());
                QVERIFY(!create_button->isEnabled());
                dialog->reject();
                QVERIFY(create.gone());
                continue;
            }
            QCOMPARE(boxes.count(), size_t{0});
            // A single device fills in the dialog: the signer is ticked, private keys are switched
            // off with their box locked, and the name is the device's. Accepting therefore needs
            // no further input.
            QVERIFY(signer_box->isChecked());
            QVERIFY(dialog->wantsNoPrivateKeys());
            QVERIFY(!dialog->findChild<QCheckBox*>("disable_privkeys_checkbox")->isEnabled());
            QCOMPARE(dialog->chosenName(), QString("zeltar test signer"));
            QVERIFY(create_button->isEnabled());
            dialog->accept();
            QVERIFY(create.gone());
            // The three flags have to be set together and no other: descriptors, no private keys,
            // and the external signer.
            QCOMPARE(f.loader->calls().back().flags,
                     wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_EXTERNAL_SIGNER);
        }
        ::unsetenv("ZELTAR_TEST_SIGNER_DEVICES");
        // ForceSetOption stored the value under the name without its dash. It is erased here
        // because the global arguments are shared with whatever runs later in the process.
        globalArgs.WithSettingsStore([](common::SettingsStore& store) { store.forced_values.erase("signer"); });

        // A signer program that fails: its message, and creation goes on without a signer.
        f.node.signer_command = "/bin/false";
        DialogRecorder boxes;
        Watched<CreateWalletActivity> create{controller};
        create->beginCreate();
        // The box is already recorded when beginCreate returns, so the failure is reported before
        // the user works with the create dialog.
        QCOMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records()[0].title, QString("Can't list signers"));
        // The message names the command that failed; the rest of its wording is left open.
        QVERIFY(boxes.records()[0].text.contains("/bin/false"));
        // The dialog opens despite the failure, with just the signer box disabled.
        auto* dialog{ControllerFixture::topLevel<CreateWalletDialog>()};
        QVERIFY(!dialog->findChild<QCheckBox*>("external_signer_checkbox")->isEnabled());
        dialog->reject();
        QVERIFY(create.gone());
    }
};

ZELTAR_GUI_TEST(WalletActivityTests)

#include "walletactivity_tests.moc"
