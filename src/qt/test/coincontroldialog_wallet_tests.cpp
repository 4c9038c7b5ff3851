// The coin control dialog over a real regtest wallet: its rows in list and tree mode for an own
// coin, the change of a real send and a coin to a second address; and the lock actions, which the
// wallet keeps in its file, with the locked coin disabled and dropped from the choice.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/coincontroldialog.h>
#include <qt/sendcoinsdialog.h>
#include <qt/test/coincontrolhelper.h>
#include <qt/test/realsendpage.h>
#include <qt/zeltarunits.h>
#include <util/chaintype.h>
#include <wallet/coincontrol.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>

#include <memory>
#include <mutex>

namespace {

const CTxDestination OUTSIDE{WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 0x72)}}};

QString Address(const CTxDestination& dest)
{
    return QString::fromStdString(EncodeDestination(dest));
}

/**
 * "Savings" (the funded address) holds the change of a real send of 250,000 and a new coin of
 * 300,000; a second, unlabelled address holds 400,000.
 */
struct WalletCoins {
    RealSendPage f;
    wallet::CCoinControl control;
    CTxDestination savings, second;
    COutPoint change, savings_coin, second_coin;
    CAmount change_value{0};

    WalletCoins()
    {
        WalletModel& model{*f.model};
        const auto groups{model.wallet().listCoinsByAddress()};
        if (groups.size() != 1) qFatal("one funded address expected");
        savings = groups.begin()->first;
        model.wallet().setAddressBookEntry(savings, "Savings", wallet::AddressPurpose::Receive);

        SendCoinsRecipient recipient;
        recipient.address = Address(OUTSIDE);
        recipient.amount = 250'000;
        f.page->acceptPaymentRequest(recipient);
        QSignalSpy sent{f.page.get(), &SendCoinsDialog::coinsSent};
        {
            DialogRecorder boxes{[](QDialog& dialog) { return int(dialog.windowTitle() == "Confirm send coins" ? QMessageBox::Yes : QMessageBox::Ok); }};
            f.page->findChild<QPushButton*>("sendButton")->click();
        }
        if (sent.count() != 1) qFatal("the send did not go through");
        const CTransactionRef tx{model.wallet().getTx(sent[0][0].value<Txid>())};
        for (uint32_t n{0}; n < tx->vout.size(); ++n) {
            if (tx->vout[n].scriptPubKey != GetScriptForDestination(OUTSIDE)) {
                change = COutPoint{tx->GetHash(), n};
                change_value = tx->vout[n].nValue;
            }
        }

        auto dest{model.wallet().getNewDestination(OutputType::BECH32, "")};
        if (!dest) qFatal("no second address");
        second = *dest;
        std::lock_guard lock{f.real.wallet->cs_wallet};
        savings_coin = f.real.Fund(savings, 300'000, 0xf1);
        second_coin = f.real.Fund(second, 400'000, 0xf2);
    }
    std::unique_ptr<CoinControlDialog> open() { return std::make_unique<CoinControlDialog>(control, f.model.get(), f.style.get()); }
};

} // namespace

class CoinControlRealWalletTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void listAndTreeModeRows()
    {
        WalletCoins w;
        QVERIFY(w.change_value > 0);
        auto dialog{w.open()};
        CoinControlTreeWidget* tree{Tree(*dialog)};

        // List mode: the three coins with their own addresses; the change reads as such and names where it came from.
        QCOMPARE(tree->topLevelItemCount(), 3);
        QCOMPARE(RowOf(*dialog, w.savings_coin)->text(2), QString{"Savings"});
        QCOMPARE(RowOf(*dialog, w.savings_coin)->text(3), Address(w.savings));
        QCOMPARE(RowOf(*dialog, w.second_coin)->text(2), QString{"(no label)"});
        QCOMPARE(RowOf(*dialog, w.second_coin)->text(3), Address(w.second));
        QTreeWidgetItem* change{RowOf(*dialog, w.change)};
        QVERIFY(change);
        QCOMPARE(change->text(2), QString{"(change)"});
        QVERIFY(!change->text(3).isEmpty());
        QVERIFY(change->text(3) != Address(w.savings));
        QCOMPARE(change->toolTip(2), QString{"change from Savings (%1)"}.arg(Address(w.savings)));
        QCOMPARE(change->text(1), ZeltarUnits::formatAmount(ZeltarUnit::ZLT, w.change_value));
        QCOMPARE(change->text(5), QString{"0"});
        QCOMPARE(RowOf(*dialog, w.savings_coin)->text(5), QString{"10"});

        // Tree mode: the change sits with the coin of the address it came from.
        dialog->findChild<QRadioButton*>("radioTreeMode")->click();
        QCOMPARE(tree->topLevelItemCount(), 2);
        QTreeWidgetItem* savings{RowOf(*dialog, w.savings_coin)->parent()};
        QVERIFY(savings);
        QCOMPARE(RowOf(*dialog, w.change)->parent(), savings);
        QCOMPARE(savings->text(0), QString{"(2)"});
        QCOMPARE(savings->text(1), ZeltarUnits::formatAmount(ZeltarUnit::ZLT, 300'000 + w.change_value));
        QCOMPARE(savings->text(2), QString{"Savings"});
        QCOMPARE(savings->text(3), Address(w.savings));
        QCOMPARE(RowOf(*dialog, w.savings_coin)->text(3), QString{});
        QCOMPARE(RowOf(*dialog, w.change)->text(2), QString{"(change)"});
        QTreeWidgetItem* second{RowOf(*dialog, w.second_coin)->parent()};
        QCOMPARE(second->text(0), QString{"(1)"});
        QCOMPARE(second->text(2), QString{"(no label)"});
    }

    void locksAreKeptByTheWallet()
    {
        WalletCoins w;
        interfaces::Wallet& wallet{w.f.model->wallet()};
        w.control.SelectInput(w.second_coin);
        w.control.SelectInput(w.savings_coin);
        {
            auto dialog{w.open()};
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
            auto* locked_label{dialog->findChild<QLabel*>("labelLocked")};
            QVERIFY(!locked_label->isVisibleTo(dialog.get()));

            TriggerMenu(*dialog, RowOf(*dialog, w.second_coin), "L&ock unspent");
            QVERIFY(wallet.isOutputLocked(w.second_coin));
            QVERIFY(!w.control.IsInputSelected(w.second_coin));
            QVERIFY(w.control.IsInputSelected(w.savings_coin));
            QVERIFY(RowOf(*dialog, w.second_coin)->isDisabled());
            QVERIFY(!RowOf(*dialog, w.second_coin)->icon(0).isNull());
            QVERIFY(locked_label->isVisibleTo(dialog.get()));
            QCOMPARE(locked_label->text(), QString{"(1 locked)"});

            // Locked and unlocked again: nothing of it stays.
            TriggerMenu(*dialog, RowOf(*dialog, w.savings_coin), "L&ock unspent");
            QCOMPARE(locked_label->text(), QString{"(2 locked)"});
            TriggerMenu(*dialog, RowOf(*dialog, w.savings_coin), "&Unlock unspent");
            QVERIFY(!wallet.isOutputLocked(w.savings_coin));
            QVERIFY(!RowOf(*dialog, w.savings_coin)->isDisabled());
            QVERIFY(RowOf(*dialog, w.savings_coin)->icon(0).isNull());
            QCOMPARE(locked_label->text(), QString{"(1 locked)"});
        }

        // A choice made elsewhere loses the locked coin on the next opening, also by way of its group.
        w.control.SelectInput(w.second_coin);
        auto dialog{w.open()};
        QVERIFY(!w.control.IsInputSelected(w.second_coin));
        QVERIFY(RowOf(*dialog, w.second_coin)->isDisabled());
        dialog->findChild<QRadioButton*>("radioTreeMode")->click();
        RowOf(*dialog, w.second_coin)->parent()->setCheckState(0, Qt::Checked);
        QVERIFY(!w.control.IsInputSelected(w.second_coin));
        QCOMPARE(RowOf(*dialog, w.second_coin)->checkState(0), Qt::Unchecked);
        RowOf(*dialog, w.savings_coin)->parent()->setCheckState(0, Qt::Checked);
        QVERIFY(w.control.IsInputSelected(w.change));
        dialog.reset();

        // In the wallet's file: a reloaded wallet holds the lock, and not the one taken back.
        w.f.page.reset();
        w.f.model.reset();
        w.f.real.fx.Reload(w.f.real.wallet);
        std::lock_guard lock{w.f.real.wallet->cs_wallet};
        QVERIFY(w.f.real.wallet->IsOutpointLocked(w.second_coin));
        QVERIFY(!w.f.real.wallet->IsOutpointLocked(w.savings_coin));
    }
};

ZELTAR_GUI_TEST(CoinControlRealWalletTests)
#include "coincontroldialog_wallet_tests.moc"
