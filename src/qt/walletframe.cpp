// The wallet frame: its views, the forwarding of navigation, and PSBT loading.
#include <qt/walletframe.h>

#include <psbt.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/overviewpage.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/walletview.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/sqlite_open_files.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

namespace {

/** Error icon, OK button, modal. */
constexpr unsigned int MESSAGE_STYLE_ERROR{0x10000402};
/** A file of this size or more is refused. */
constexpr int64_t PSBT_FILE_MAX_BYTES{100'000'000};

// Builds a parentless overview page just to ask its preferred size; the page is destroyed on
// return. The frame thus has a size hint before a wallet view exists.
QSize overviewPageSizeHint(const PlatformStyle* platform_style)
{
    const OverviewPage page{platform_style, nullptr};
    return page.sizeHint();
}

} // namespace

// The size hint is taken once, in the initializer list, and is const, so loading or switching
// wallets never changes what sizeHint reports.
WalletFrame::WalletFrame(const PlatformStyle* platform_style, QWidget* parent)
    : QFrame(parent), platformStyle{platform_style}, m_size_hint{overviewPageSizeHint(platform_style)}
{
    auto* wallet_frame_layout{new QHBoxLayout(this)};
    setContentsMargins(0, 0, 0, 0);
    walletStack = new QStackedWidget(this);
    wallet_frame_layout->setContentsMargins(0, 0, 0, 0);
    wallet_frame_layout->addWidget(walletStack);

    auto* no_wallet_group{new QGroupBox(walletStack)};
    auto* no_wallet_layout{new QVBoxLayout(no_wallet_group)};

    auto* no_wallet_label{new QLabel(tr("No wallet has been loaded.\nGo to File > Open Wallet to load a wallet.\n- OR -"))};
    no_wallet_label->setAlignment(Qt::AlignCenter);
    no_wallet_layout->addWidget(no_wallet_label, 0, Qt::AlignHCenter | Qt::AlignBottom);

    auto* create_wallet_button{new QPushButton(tr("Create a new wallet"), walletStack)};
    // Signal connected to signal: a click is re-emitted by the frame, so listeners need not know
    // the button.
    connect(create_wallet_button, &QPushButton::clicked, this, &WalletFrame::createWalletButtonClicked);
    no_wallet_layout->addWidget(create_wallet_button, 0, Qt::AlignHCenter | Qt::AlignTop);
    no_wallet_group->setLayout(no_wallet_layout);

    // The first page added becomes the stack's current one. It is never entered in mapWalletViews,
    // so loops over the views skip it.
    walletStack->addWidget(no_wallet_group);
}

WalletFrame::~WalletFrame() = default;

// A null client model is passed on to the views as well, and addView then refuses new views until
// another is set.
void WalletFrame::setClientModel(ClientModel* client_model)
{
    clientModel = client_model;
    for (WalletView* view : mapWalletViews) view->setClientModel(client_model);
}

// Both checks come before the view is touched, so on false it is unchanged and still the caller's.
// On success the stack becomes its parent. The view is not shown by this: setCurrentWallet does
// that and finds only views added here.
bool WalletFrame::addView(WalletView* walletView)
{
    if (!clientModel) return false;
    if (mapWalletViews.contains(walletView->getWalletModel())) return false;

    walletView->setClientModel(clientModel);
    // Brings the new view up to the last state reported. bOutOfSync starts true, so a view added
    // before the first report shows the warning.
    walletView->showOutOfSyncWarning(bOutOfSync);

    if (WalletView* current{currentWalletView()}) {
        // The new view opens on the page the user is looking at, so a later switch to it does not
        // change pages.
        walletView->setCurrentIndex(current->currentIndex());
    } else {
        walletView->gotoOverviewPage();
    }

    walletStack->addWidget(walletView);
    mapWalletViews[walletView->getWalletModel()] = walletView;
    return true;
}

void WalletFrame::setCurrentWallet(WalletModel* wallet_model)
{
    if (!mapWalletViews.contains(wallet_model)) return;

    if (WalletView* current{currentWalletView()}) {
        // A stacked layout sizes itself from all its pages, hidden ones included. Ignoring the
        // outgoing view's width keeps a wide hidden wallet from dictating the window's width. If
        // the same wallet is selected again, the lines below restore Preferred.
        current->setSizePolicy(QSizePolicy::Ignored, current->sizePolicy().verticalPolicy());
    }

    WalletView* view{mapWalletViews.value(wallet_model)};
    view->setSizePolicy(QSizePolicy::Preferred, view->sizePolicy().verticalPolicy());
    view->updateGeometry();

    walletStack->setCurrentWidget(view);
    Q_EMIT currentWalletSet();
}

void WalletFrame::removeWallet(WalletModel* wallet_model)
{
    if (!mapWalletViews.contains(wallet_model)) return;
    // Taken out of the map before the delete, so no loop over the views can meet a dangling
    // pointer. If the view was showing, the stack picks a neighbouring page; with pages no-wallet
    // and A, removing A leaves the no-wallet page.
    WalletView* view{mapWalletViews.take(wallet_model)};
    walletStack->removeWidget(view);
    delete view;
}

void WalletFrame::removeAllWallets()
{
    // removeWidget leaves the parent unchanged, so the views remain children of the stack and die
    // with it unless deleted earlier.
    for (WalletView* view : mapWalletViews) walletStack->removeWidget(view);
    mapWalletViews.clear();
}

// Only the wallet being shown gets the request; false tells the caller that no wallet took it.
bool WalletFrame::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    WalletView* view{currentWalletView()};
    if (!view) return false;
    return view->handlePaymentRequest(recipient);
}

QList<SendCoinsRecipient> WalletFrame::takeUnsentPaymentRequests(WalletModel* wallet_model)
{
    // value() gives null for an unknown model and, unlike operator[] on a mutable map, inserts no
    // entry.
    WalletView* view{mapWalletViews.value(wallet_model)};
    return view ? view->takeUnsentPaymentRequests() : QList<SendCoinsRecipient>{};
}

QList<SendCoinsRecipient> WalletFrame::takeAllUnsentPaymentRequests()
{
    QList<SendCoinsRecipient> unsent;
    // QMap iterates by key, here the model's pointer, so the order between wallets is neither load
    // order nor arrival order.
    for (WalletView* view : mapWalletViews) unsent.append(view->takeUnsentPaymentRequests());
    return unsent;
}

void WalletFrame::showOutOfSyncWarning(bool fShow)
{
    // Remembered for views added later, which addView sets from it.
    bOutOfSync = fShow;
    for (WalletView* view : mapWalletViews) view->showOutOfSyncWarning(fShow);
}

// Page changes go to every view, not just the visible one, so all wallets stay on the same page
// when the user switches.
void WalletFrame::gotoOverviewPage()
{
    for (WalletView* view : mapWalletViews) view->gotoOverviewPage();
}

void WalletFrame::gotoHistoryPage()
{
    for (WalletView* view : mapWalletViews) view->gotoHistoryPage();
}

void WalletFrame::gotoReceiveCoinsPage()
{
    for (WalletView* view : mapWalletViews) view->gotoReceiveCoinsPage();
}

void WalletFrame::gotoSendCoinsPage(QString addr)
{
    for (WalletView* view : mapWalletViews) view->gotoSendCoinsPage(addr);
}

void WalletFrame::gotoSignMessageTab(QString addr)
{
    // Unlike the pages, this concerns one wallet, so only the current view gets it; on the
    // no-wallet page nothing happens.
    if (WalletView* view{currentWalletView()}) view->gotoSignMessageTab(addr);
}

void WalletFrame::gotoVerifyMessageTab(QString addr)
{
    if (WalletView* view{currentWalletView()}) view->gotoVerifyMessageTab(addr);
}

// Clipboard and file each fill data with candidate binary bytes, then share one decoder and
// dialog. Every failure emits message and returns before a dialog is made.
void WalletFrame::gotoLoadPSBT(bool from_clipboard)
{
    std::vector<unsigned char> data;

    if (from_clipboard) {
        const std::string raw{QApplication::clipboard()->text().toStdString()};
        // Nothing decodes to no bytes, which the PSBT reader would only call a short read.
        if (raw.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
            Q_EMIT message(tr("Error"), tr("The clipboard holds no PSBT"), MESSAGE_STYLE_ERROR);
            return;
        }
        auto decoded{Base64Decode(raw)};
        if (!decoded) {
            Q_EMIT message(tr("Error"), tr("Unable to decode PSBT from clipboard (invalid base64)"), MESSAGE_STYLE_ERROR);
            return;
        }
        data = std::move(*decoded);
    } else {
        const QString filename{GUIUtil::askOpenFileName(this, tr("Load Transaction Data"), QString(),
                                                        tr("Partially Signed Transaction (*.psbt)"), nullptr)};
        // An empty name means the user cancelled, which is no error.
        if (filename.isEmpty()) return;
        // The file the user chose, through a link too; a FIFO or device is refused, never waited
        // on. The size is the opened file's, so a file swapped in after a check is never read.
        const util::Result<int> opened{OpenDescriptorForReading(GUIUtil::textToPath(filename), Readable::RegularFile, FinalLink::Follow)};
        // Two failures are told apart: an error result carries its own reason, while a descriptor
        // of -1 stands for a missing file.
        if (!opened || *opened == -1) {
            const QString reason{opened ? tr("it does not exist") : QString::fromStdString(opened.error().original)};
            Q_EMIT message(tr("Error"), tr("Unable to read the PSBT file %1: %2").arg(filename, reason), MESSAGE_STYLE_ERROR);
            return;
        }
        // From here the descriptor belongs to this function, and both ways out close it.
        const int fd{*opened};
        struct stat st{};
        // Checked before the buffer is allocated, which bounds its size: 99,999,999 bytes pass,
        // 100,000,000 do not.
        if (::fstat(fd, &st) != 0 || st.st_size >= PSBT_FILE_MAX_BYTES) {
            CloseKeepingSQLiteLocks(fd);
            Q_EMIT message(tr("Error"), tr("PSBT file must be smaller than 100 MiB"), MESSAGE_STYLE_ERROR);
            return;
        }
        data.resize(static_cast<size_t>(st.st_size));
        size_t got{0};
        // A file that grows meanwhile is read only up to the size checked.
        while (got < data.size()) {
            // read may return less than asked. For 1000 bytes with 600 returned first, the next
            // call asks for 400 at offset 600.
            const ssize_t n{::read(fd, data.data() + got, data.size() - got)};
            // A signal interrupted the call before anything was read, so it is simply repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // Should a wallet have been loaded from this very file meanwhile, a plain close would drop its locks.
        CloseKeepingSQLiteLocks(fd);
        // Drops the zero filler left by the first resize if the file shrank: sized 1000 but 900
        // read leaves 900 bytes.
        data.resize(got);

        // The file may hold the base64 text rather than the binary form.
        std::string text(data.begin(), data.end());
        const size_t end{text.find_last_not_of(" \t\n\v\f\r")};
        // Cuts trailing whitespace such as an editor's final newline: for "abcd\n" end is 3 and
        // erasing starts at 4. Text of whitespace alone becomes empty.
        text.erase(end == std::string::npos ? 0 : end + 1);
        // Only the copy was trimmed, so a file that is not base64 keeps its exact bytes in data. A
        // binary PSBT cannot pass for base64, since its magic contains the byte 0xff.
        if (auto decoded{Base64Decode(text)}) data = std::move(*decoded);
    }

    std::string error;
    PartiallySignedTransaction psbt;
    if (!DecodeRawPSBT(psbt, MakeByteSpan(data), error)) {
        Q_EMIT message(tr("Error"), tr("Unable to decode PSBT") + "\n" + QString::fromStdString(error), MESSAGE_STYLE_ERROR);
        return;
    }

    // The wallet model is null on the no-wallet page, so a PSBT can be opened without a wallet.
    // The dialog deletes itself on close, hence the bare pointer.
    auto* dialog{new PSBTOperationsDialog(this, currentWalletModel(), clientModel)};
    dialog->loadTransaction(psbt);
    GUIUtil::showModalDialogAndDeleteOnClose(dialog);
}

void WalletFrame::encryptWallet()
{
    // This and the wallet actions below reach the current view only, and do nothing while the
    // no-wallet page shows.
    if (WalletView* view{currentWalletView()}) view->encryptWallet();
}

void WalletFrame::backupWallet()
{
    if (WalletView* view{currentWalletView()}) view->backupWallet();
}

void WalletFrame::changePassphrase()
{
    if (WalletView* view{currentWalletView()}) view->changePassphrase();
}

void WalletFrame::unlockWallet()
{
    if (WalletView* view{currentWalletView()}) view->unlockWallet();
}

void WalletFrame::usedSendingAddresses()
{
    if (WalletView* view{currentWalletView()}) view->usedSendingAddresses();
}

void WalletFrame::usedReceivingAddresses()
{
    if (WalletView* view{currentWalletView()}) view->usedReceivingAddresses();
}

WalletView* WalletFrame::currentWalletView() const
{
    // The cast yields null for the no-wallet group box, which is how callers learn that no wallet
    // is shown.
    return qobject_cast<WalletView*>(walletStack->currentWidget());
}

WalletModel* WalletFrame::currentWalletModel() const
{
    WalletView* view{currentWalletView()};
    return view ? view->getWalletModel() : nullptr;
}
