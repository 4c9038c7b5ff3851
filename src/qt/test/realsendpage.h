// The send page over a real regtest wallet (own keys, watch-only or the test signer's device key),
// with options and a client model over a fake node at the wallet's tip. For the send-page tests
// that run real wallets; and the answers to the boxes of a send through a signing device.
// Made and used on the GUI thread.
#ifndef ZELTAR_QT_TEST_REALSENDPAGE_H
#define ZELTAR_QT_TEST_REALSENDPAGE_H

#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/sendcoinsdialog.h>
#include <qt/test/realwalletfixture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>

#include <QDialog>
#include <QMessageBox>
#include <QSettings>
#include <QString>

#include <functional>
#include <memory>

struct RealSendPage {
    RealWallet real;
    WalletFakeNode node;
    WalletFakeNode options_node;
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<WalletModel> model;
    std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
    std::unique_ptr<SendCoinsDialog> page;

    explicit RealSendPage(RealWallet::Keys keys = RealWallet::Keys::OWN) : real{keys}
    {
        QSettings().clear();
        node.tip_hash = real.tip->GetBlockHash();
        options = std::make_unique<OptionsModel>(options_node);
        client = std::make_unique<ClientModel>(node, options.get());
        model = std::make_unique<WalletModel>(wallet::MakeWalletInterface(real.context, real.wallet), *client, nullptr);
        model->pollBalanceChanged();
        page = std::make_unique<SendCoinsDialog>(style.get());
        page->attachWalletModel(model.get());
    }
    ~RealSendPage()
    {
        page.reset();
        model.reset();
        client->stopNotifications();
    }
};

/** Yes to the confirmation, Discard to the offered PSBT, Ok to any other box, whose "title|text" it keeps. */
struct DeviceSendAnswers {
    int confirmations{0};
    bool offered{false};
    QString critical;

    std::function<int(QDialog&)> answer()
    {
        return [this](QDialog& dialog) {
            if (dialog.windowTitle() == "Confirm send coins") {
                ++confirmations;
                return int(QMessageBox::Yes);
            }
            if (dialog.objectName() == "psbt_copied_message") {
                offered = true;
                return int(QMessageBox::Discard);
            }
            critical = dialog.windowTitle() + "|" + static_cast<QMessageBox&>(dialog).text();
            return int(QMessageBox::Ok);
        };
    }
};

#endif // ZELTAR_QT_TEST_REALSENDPAGE_H
