// The overview page, wallet view and wallet frame tests' set-up: a real regtest descriptor wallet
// with options, a client model over a fake node whose download state and warnings the test sets,
// a second wallet on the same chain, and helpers that add received, immature or conflicted
// transactions at chosen times. GUI thread.
#ifndef ZELTAR_QT_TEST_WALLETPAGESFIXTURE_H
#define ZELTAR_QT_TEST_WALLETPAGESFIXTURE_H

#include <key.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/test/descriptorwallethelper.h>
#include <qt/test/realwalletfixture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <script/script.h>
#include <test/wallet/wallet_tx_records.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <QSettings>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

/** Answers every file dialog with one name (empty: cancelled) and keeps the last request. */
struct FileAnswer {
    QString name;
    GUIUtil::FileDialogRequest request;
    int asked{0};
    /** With once, the dialog is cancelled every time after the first. */
    explicit FileAnswer(QString name_in, bool once = false) : name{std::move(name_in)}
    {
        GUIUtil::SetFileDialogHandlerForTesting([this, once](const GUIUtil::FileDialogRequest& question) {
            request = question;
            ++asked;
            return once && asked > 1 ? GUIUtil::FileDialogAnswer{} : GUIUtil::FileDialogAnswer{name, question.filter};
        });
    }
    ~FileAnswer() { GUIUtil::SetFileDialogHandlerForTesting({}); }
    FileAnswer(const FileAnswer&) = delete;
    FileAnswer& operator=(const FileAnswer&) = delete;
};

class PagesFakeNode : public WalletFakeNode
{
public:
    std::atomic<bool> initial_download{false};
    bool inInitialBlockDownload() override { return initial_download; }
};

struct RealWalletPages {
    RealWallet real;
    PagesFakeNode node;
    WalletFakeNode options_node;
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<WalletModel> model;
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};

    RealWalletPages()
    {
        QSettings().clear();
        node.tip_hash = real.tip->GetBlockHash();
        options = std::make_unique<OptionsModel>(options_node);
        client = std::make_unique<ClientModel>(node, options.get());
        model = std::make_unique<WalletModel>(wallet::MakeWalletInterface(real.context, real.wallet), *client, nullptr);
        model->pollBalanceChanged();
    }
    ~RealWalletPages()
    {
        model.reset();
        client->stopNotifications();
    }

    TransactionTableModel& table() const { return *model->transactionTableModel(); }

    /** A new receiving address of the wallet. */
    CTxDestination NewDestination(const std::string& label = "")
    {
        std::lock_guard lock{real.wallet->cs_wallet};
        auto dest{real.wallet->GetNewDestination(OutputType::BECH32, label)};
        if (!dest) qFatal("no receiving address");
        return *dest;
    }

    /**
     * A payment to dest with the clock at seconds after the tip's time, in the given state; a coinbase
     * when mined. tag tells the payments apart. The table learns of it through the wallet's notice.
     */
    Txid Receive(const CTxDestination& dest, CAmount amount, unsigned char tag, const wallet::TxState& state, int64_t seconds = 60, bool mined = false)
    {
        real.clock.Set(std::chrono::seconds{int64_t{real.tip->nTime} + seconds});
        CMutableTransaction mtx;
        if (mined) {
            mtx.vin.emplace_back();
            mtx.vin[0].scriptSig = CScript() << tag << OP_0;
        } else {
            mtx.vin.emplace_back(wallet::Foreign(tag, 0));
        }
        mtx.vout.emplace_back(amount, GetScriptForDestination(dest));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        std::lock_guard lock{real.wallet->cs_wallet};
        if (!real.wallet->AddToWallet(tx, state)) qFatal("payment not added");
        return tx->GetHash();
    }

    /** Confirmed nine blocks below the tip. */
    wallet::TxStateConfirmed Confirmed() const
    {
        const int height{REAL_WALLET_HEIGHT - 9};
        return wallet::TxStateConfirmed{real.tip->GetAncestor(height)->GetBlockHash(), height, 1};
    }
    /** Conflicted by a block nine below the tip. */
    wallet::TxStateBlockConflicted Conflicted() const
    {
        const int height{REAL_WALLET_HEIGHT - 9};
        return wallet::TxStateBlockConflicted{real.tip->GetAncestor(height)->GetBlockHash(), height};
    }

    /** A second descriptor wallet on the same chain, with receiving keys of its own, and its model. */
    std::unique_ptr<WalletModel> MakeOtherWallet(const std::string& name, std::shared_ptr<wallet::CWallet>& wallet_out)
    {
        wallet_out = real.fx.MakeWallet(name);
        wallet_out->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        std::vector<std::byte> seed(32, std::byte{0x61});
        CExtKey master;
        master.SetSeed(seed);
        AddActiveDescriptor(*wallet_out, "wpkh(" + EncodeExtKey(master) + "/84h/1h/0h/0/*)", OutputType::BECH32, /*internal=*/false);
        {
            std::lock_guard lock{wallet_out->cs_wallet};
            wallet_out->m_last_block_processed_height = REAL_WALLET_HEIGHT;
            wallet_out->m_last_block_processed = real.tip->GetBlockHash();
        }
        return std::make_unique<WalletModel>(wallet::MakeWalletInterface(real.context, wallet_out), *client, nullptr);
    }

    /** The balances polled again now. */
    void Repoll()
    {
        model->updateTransaction();
        model->pollBalanceChanged();
    }
};

#endif // ZELTAR_QT_TEST_WALLETPAGESFIXTURE_H
