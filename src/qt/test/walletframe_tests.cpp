// The wallet frame with views of two real wallets: adding, switching and removing views, the
// forwarding of page and dialog slots, the no-wallet page, and loading a PSBT from the clipboard
// or a file into the PSBT dialog.
#include <qt/test/guitest.h>

#include <key.h>
#include <key_io.h>
#include <psbt.h>
#include <qt/addressbookpage.h>
#include <qt/askpassphrasedialog.h>
#include <qt/overviewpage.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/signverifymessagedialog.h>
#include <qt/test/walletpagesfixture.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <streams.h>
#include <test/wallet/wallet_tx_records.h>
#include <util/strencodings.h>
#include <wallet/wallet.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned int STYLE_ERROR{0x10000402};

/** Two wallets on one chain, one frame, and a view for each wallet made with the frame as parent. */
struct Frame {
    RealWalletPages w;
    std::shared_ptr<wallet::CWallet> other_wallet;
    std::unique_ptr<WalletModel> other{w.MakeOtherWallet("other", other_wallet)};
    std::unique_ptr<WalletFrame> frame;
    QPointer<WalletView> first;
    QPointer<WalletView> second;

    Frame()
    {
        frame = std::make_unique<WalletFrame>(w.style.get(), nullptr);
        first = new WalletView(w.model.get(), w.style.get(), frame.get());
        second = new WalletView(other.get(), w.style.get(), frame.get());
    }
    ~Frame()
    {
        frame.reset();
        other.reset();
    }
    QStackedWidget* stack() const { return frame->findChild<QStackedWidget*>(); }
    /** Both views added, none current. */
    void AddBoth()
    {
        frame->setClientModel(w.client.get());
        if (!frame->addView(first) || !frame->addView(second)) qFatal("views refused");
    }
};

int SignDialogs(const WalletView* view) { return static_cast<int>(view->findChildren<SignVerifyMessageDialog*>().size()); }
int PassphraseDialogs(const WalletView* view) { return static_cast<int>(view->findChildren<AskPassphraseDialog*>().size()); }
/** Whether the view's address-book window whose title starts so is shown. */
bool AddressBookShown(const WalletView* view, const QString& title_start)
{
    for (const AddressBookPage* page : view->findChildren<AddressBookPage*>()) {
        if (page->isVisible() && page->windowTitle().startsWith(title_start)) return true;
    }
    return false;
}

const QString SENDING{"Sending addresses"};
const QString RECEIVING{"Receiving addresses"};

/** A PSBT that spends one foreign coin, still to be signed, in its binary form. */
std::vector<unsigned char> PsbtBytes()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(wallet::Foreign(0x77, 0));
    mtx.vout.emplace_back(12'345, GetScriptForDestination(DestinationOf(5)));
    PartiallySignedTransaction psbt{mtx};
    // The coin's key is known by its public key and origin, so that only a signature is missing.
    const std::vector<unsigned char> secret(32, 0x2a);
    CKey key;
    key.Set(secret.begin(), secret.end(), /*compressed=*/true);
    const CPubKey pubkey{key.GetPubKey()};
    psbt.inputs[0].witness_utxo = CTxOut{20'000, GetScriptForDestination(WitnessV0KeyHash{pubkey})};
    psbt.inputs[0].hd_keypaths[pubkey] = KeyOrigin{{0x01, 0x02, 0x03, 0x04}, {0x80000054, 0x80000001, 0x80000000, 0, 7}};
    DataStream stream;
    psbt.Serialize(stream);
    std::vector<unsigned char> bytes(stream.size());
    std::memcpy(bytes.data(), stream.data(), stream.size());
    return bytes;
}

void WriteFile(const QString& path, const QByteArray& contents)
{
    QFile file{path};
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size()) qFatal("cannot write %s", qPrintable(path));
}

/** The PSBT dialogs the frame opened, as description and status texts; they are closed and gone afterwards. */
QStringList TakeDialogs(WalletFrame& frame)
{
    QStringList texts;
    for (PSBTOperationsDialog* dialog : frame.findChildren<PSBTOperationsDialog*>()) {
        if (!dialog->testAttribute(Qt::WA_DeleteOnClose) || dialog->windowModality() != Qt::ApplicationModal || !dialog->isVisible()) qFatal("not shown as a modal dialog");
        texts << dialog->findChild<QTextEdit*>("transactionDescription")->toPlainText() + "|" + dialog->findChild<QLabel*>("statusBar")->text();
        dialog->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!frame.findChildren<PSBTOperationsDialog*>().isEmpty()) qFatal("dialog not deleted");
    return texts;
}

} // namespace

class WalletFrameTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void addingViews()
    {
        Frame f;
        WalletFrame& frame{*f.frame};
        QVERIFY(!frame.addView(f.first));
        frame.setClientModel(f.w.client.get());
        frame.showOutOfSyncWarning(false);
        f.first->gotoHistoryPage();
        QVERIFY(frame.addView(f.first));
        QCOMPARE(f.first->getClientModel(), f.w.client.get());
        QVERIFY(f.first->findChild<QPushButton*>("labelWalletStatus")->isHidden());
        // The first view starts on its overview page, and adding shows nothing new.
        QCOMPARE(f.first->currentIndex(), 0);
        QCOMPARE(frame.currentWalletView(), nullptr);
        QCOMPARE(frame.currentWalletModel(), nullptr);

        // The same wallet model twice is refused, and the first view stays.
        auto* again{new WalletView(f.w.model.get(), f.w.style.get(), &frame)};
        QVERIFY(!frame.addView(again));
        QVERIFY(!frame.addView(f.first));
        QCOMPARE(f.stack()->count(), 2);
        QCOMPARE(f.stack()->widget(1), f.first.data());

        frame.setClientModel(nullptr);
        QCOMPARE(f.first->getClientModel(), nullptr);
        QVERIFY(!frame.addView(f.second));
        frame.setClientModel(f.w.client.get());
        QCOMPARE(f.first->getClientModel(), f.w.client.get());

        // A view added while another shows its history starts there.
        QSignalSpy set{&frame, &WalletFrame::currentWalletSet};
        frame.setCurrentWallet(f.w.model.get());
        f.first->gotoHistoryPage();
        QVERIFY(frame.addView(f.second));
        QCOMPARE(f.second->currentIndex(), 1);
        QCOMPARE(frame.currentWalletView(), f.first.data());

        // Every switch is reported, also to the view already shown; an unknown model changes nothing.
        frame.setCurrentWallet(f.w.model.get());
        frame.setCurrentWallet(f.other.get());
        frame.setCurrentWallet(nullptr);
        QCOMPARE(set.count(), 3);
        QCOMPARE(frame.currentWalletView(), f.second.data());
        QCOMPARE(frame.currentWalletModel(), f.other.get());
        QCOMPARE(f.first->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
        QCOMPARE(f.second->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
        QCOMPARE(frame.sizeHint(), OverviewPage(f.w.style.get()).sizeHint());
    }

    void pageSlotsReachEveryViewDialogSlotsOnlyTheCurrent()
    {
        Frame f;
        WalletFrame& frame{*f.frame};
        f.AddBoth();
        const QString address{QString::fromStdString(EncodeDestination(DestinationOf(3)))};
        SendCoinsRecipient recipient;
        recipient.address = address;
        recipient.amount = 1000;

        // The no-wallet page is shown: the dialog slots do nothing.
        QCOMPARE(frame.currentWalletView(), nullptr);
        {
            FileAnswer answer{QString()};
            DialogRecorder boxes;
            frame.gotoSignMessageTab(address);
            frame.gotoVerifyMessageTab(address);
            frame.encryptWallet();
            frame.changePassphrase();
            frame.backupWallet();
            frame.unlockWallet();
            frame.usedSendingAddresses();
            frame.usedReceivingAddresses();
            QCOMPARE(answer.asked, 0);
            QCOMPARE(boxes.count(), size_t{0});
            QVERIFY(!frame.handlePaymentRequest(recipient));
        }
        for (const WalletView* view : {f.first.data(), f.second.data()}) {
            QCOMPARE(SignDialogs(view), 0);
            QCOMPARE(PassphraseDialogs(view), 0);
            QVERIFY(!AddressBookShown(view, SENDING));
            QVERIFY(!AddressBookShown(view, RECEIVING));
        }

        // Page slots switch every view.
        frame.gotoReceiveCoinsPage();
        QCOMPARE(f.first->currentIndex(), 2);
        QCOMPARE(f.second->currentIndex(), 2);
        frame.gotoSendCoinsPage(address);
        QCOMPARE(f.first->currentIndex(), 3);
        QCOMPARE(f.second->currentIndex(), 3);
        for (const WalletView* view : {f.first.data(), f.second.data()}) QCOMPARE(view->findChild<QLineEdit*>("payTo")->text(), address);
        frame.gotoHistoryPage();
        QCOMPARE(f.second->currentIndex(), 1);
        frame.gotoOverviewPage();
        QCOMPARE(f.first->currentIndex(), 0);
        QCOMPARE(f.second->currentIndex(), 0);

        // With a current wallet the dialog slots reach its view alone.
        frame.setCurrentWallet(f.other.get());
        frame.gotoSignMessageTab(address);
        frame.gotoVerifyMessageTab();
        frame.encryptWallet();
        frame.usedSendingAddresses();
        frame.usedReceivingAddresses();
        QCOMPARE(SignDialogs(f.second), 2);
        QCOMPARE(PassphraseDialogs(f.second), 1);
        QVERIFY(AddressBookShown(f.second, SENDING));
        QVERIFY(AddressBookShown(f.second, RECEIVING));
        QCOMPARE(SignDialogs(f.first), 0);
        QCOMPARE(PassphraseDialogs(f.first), 0);
        QVERIFY(!AddressBookShown(f.first, SENDING));
        {
            FileAnswer answer{QString()};
            frame.backupWallet();
            QCOMPARE(answer.asked, 1);
        }
        QVERIFY(frame.handlePaymentRequest(recipient));
        QCOMPARE(f.second->currentIndex(), 0);
        for (AskPassphraseDialog* dialog : f.second->findChildren<AskPassphraseDialog*>()) dialog->reject();
    }

    void noWalletPage()
    {
        Frame f;
        QWidget* page{f.stack()->currentWidget()};
        QCOMPARE(f.stack()->indexOf(page), 0);
        QCOMPARE(page->findChild<QLabel*>()->text(), QStringLiteral("No wallet has been loaded.\nGo to File > Open Wallet to load a wallet.\n- OR -"));
        QSignalSpy create{f.frame.get(), &WalletFrame::createWalletButtonClicked};
        auto* button{page->findChild<QPushButton*>()};
        QCOMPARE(button->text(), QStringLiteral("Create a new wallet"));
        button->click();
        QCOMPARE(create.count(), 1);
    }

    void removingViews()
    {
        Frame f;
        WalletFrame& frame{*f.frame};
        frame.setClientModel(f.w.client.get());
        QVERIFY(frame.addView(f.first));
        frame.setCurrentWallet(f.w.model.get());
        frame.removeWallet(f.other.get());
        QCOMPARE(frame.currentWalletView(), f.first.data());

        // The only wallet gone: its view is deleted and the no-wallet page is back.
        frame.removeWallet(f.w.model.get());
        QVERIFY(!f.first);
        QCOMPARE(frame.currentWalletView(), nullptr);
        QCOMPARE(f.stack()->currentIndex(), 0);
        QCOMPARE(f.stack()->count(), 1);

        // All removed at once: the views live on, and may be added again.
        QVERIFY(frame.addView(f.second));
        frame.setCurrentWallet(f.other.get());
        frame.removeAllWallets();
        QVERIFY(f.second);
        QCOMPARE(f.stack()->count(), 1);
        QCOMPARE(frame.currentWalletView(), nullptr);
        QVERIFY(frame.addView(f.second));
    }

    void loadingAPsbt()
    {
        Frame f;
        WalletFrame& frame{*f.frame};
        frame.setClientModel(f.w.client.get());
        QSignalSpy messages{&frame, &WalletFrame::message};
        QTemporaryDir dir;
        const std::vector<unsigned char> binary{PsbtBytes()};
        const QByteArray raw{reinterpret_cast<const char*>(binary.data()), static_cast<qsizetype>(binary.size())};
        const QByteArray base64{QByteArray::fromStdString(Base64Encode(binary))};

        // An empty clipboard (or one of blanks) is said to hold no PSBT, not to be a short one.
        for (const char* empty : {"", " \n"}) {
            QApplication::clipboard()->setText(QString::fromLatin1(empty));
            frame.gotoLoadPSBT(true);
            QCOMPARE(messages.count(), 1);
            QCOMPARE(messages.takeFirst(), (QList<QVariant>{"Error", "The clipboard holds no PSBT", STYLE_ERROR}));
            QVERIFY(TakeDialogs(frame).isEmpty());
        }

        // The clipboard's text is taken as it is: a final line break is not base64.
        QApplication::clipboard()->setText(QString::fromLatin1(base64 + "\n"));
        frame.gotoLoadPSBT(true);
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.takeFirst(), (QList<QVariant>{"Error", "Unable to decode PSBT from clipboard (invalid base64)", STYLE_ERROR}));
        QVERIFY(TakeDialogs(frame).isEmpty());
        QApplication::clipboard()->setText(QString::fromLatin1(base64));
        frame.gotoLoadPSBT(true);
        const QStringList from_clipboard{TakeDialogs(frame)};
        QCOMPARE(from_clipboard.size(), 1);
        // No wallet view is current: the dialog has no wallet.
        QVERIFY(from_clipboard.front().contains("(But no wallet is loaded.)"));

        // A file: binary, or base64 with or without trailing white space; all open the same dialog.
        const QString path{dir.filePath("tx.psbt")};
        for (const QByteArray& contents : {raw, base64, base64 + "\n", base64 + " \t\r\n\v\f"}) {
            WriteFile(path, contents);
            FileAnswer answer{path};
            frame.gotoLoadPSBT();
            QVERIFY(!answer.request.save);
            QCOMPARE(answer.request.caption, QStringLiteral("Load Transaction Data"));
            QCOMPARE(answer.request.filter, QStringLiteral("Partially Signed Transaction (*.psbt)"));
            QCOMPARE(TakeDialogs(frame), from_clipboard);
        }
        QCOMPARE(messages.count(), 0);

        // With a current wallet the dialog is the wallet's.
        QVERIFY(frame.addView(f.first));
        frame.setCurrentWallet(f.w.model.get());
        {
            WriteFile(path, raw);
            FileAnswer answer{path};
            frame.gotoLoadPSBT();
            const QStringList with_wallet{TakeDialogs(frame)};
            QCOMPARE(with_wallet.size(), 1);
            QVERIFY(!with_wallet.front().contains("(But no wallet is loaded.)"));
        }

        // Bytes after the PSBT.
        {
            WriteFile(path, raw + QByteArray(1, '\0'));
            FileAnswer answer{path};
            frame.gotoLoadPSBT();
        }
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.takeFirst(), (QList<QVariant>{"Error", "Unable to decode PSBT\nextra data after PSBT", STYLE_ERROR}));

        // The file the user chose is read through a link; a FIFO (without a writer, never waited
        // on), a directory or nothing at the name is refused with its reason.
        WriteFile(path, raw);
        const QString linked{dir.filePath("linked.psbt")};
        QVERIFY(QFile::link(path, linked));
        {
            FileAnswer answer{linked};
            frame.gotoLoadPSBT();
            QCOMPARE(TakeDialogs(frame).size(), 1);
        }
        QCOMPARE(messages.count(), 0);
        const QString fifo{dir.filePath("fifo.psbt")};
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const std::pair<QString, QString> unreadable[]{
            {fifo, "it is not a regular file"},
            {dir.path(), "it is a directory"},
            {dir.filePath("gone.psbt"), "it does not exist"},
        };
        for (const auto& [name, reason] : unreadable) {
            FileAnswer answer{name};
            frame.gotoLoadPSBT();
            QCOMPARE(messages.count(), 1);
            QCOMPARE(messages.takeFirst(), (QList<QVariant>{"Error", "Unable to read the PSBT file " + name + ": " + reason, STYLE_ERROR}));
            QVERIFY(TakeDialogs(frame).isEmpty());
        }

        // The size limit: a file of 100,000,000 bytes is refused, one byte less is read (and is no PSBT).
        const QString big{dir.filePath("big.psbt")};
        {
            QFile file{big};
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(100'000'000));
        }
        {
            FileAnswer answer{big};
            frame.gotoLoadPSBT();
        }
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.takeFirst(), (QList<QVariant>{"Error", "PSBT file must be smaller than 100 MiB", STYLE_ERROR}));
        QVERIFY(QFile::resize(big, 99'999'999));
        {
            FileAnswer answer{big};
            frame.gotoLoadPSBT();
        }
        QCOMPARE(messages.count(), 1);
        const QList<QVariant> read_through = messages.takeFirst();
        QVERIFY(read_through.at(1).toString().startsWith("Unable to decode PSBT\n"));
        QVERIFY(TakeDialogs(frame).isEmpty());

        // A cancelled file dialog says nothing.
        {
            FileAnswer cancelled{QString()};
            frame.gotoLoadPSBT(false);
            QCOMPARE(cancelled.asked, 1);
        }
        QCOMPARE(messages.count(), 0);
        QVERIFY(TakeDialogs(frame).isEmpty());
    }
};

ZELTAR_GUI_TEST(WalletFrameTests)

#include "walletframe_tests.moc"
