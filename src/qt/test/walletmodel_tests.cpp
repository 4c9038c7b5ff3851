// The wallet model over a fake wallet handle whose events the tests raise from threads of their
// own: the event relay and its connection types, the balance poll, the encryption status and
// locking, unlock contexts and the model's small queries.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/test/fakewallet.h>
#include <qt/test/messagecapture.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletmodel.h>
#include <util/chaintype.h>
#include <util/check.h>

#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

// The tests run on the GUI thread, and FakeWallet::OnWalletThread raises events from another one.
// What such an event queues becomes visible only after processEvents or a QTRY macro has run the
// event loop, so checks placed before that point show the state before delivery.
class WalletModelTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { SelectChainParams(ChainType::REGTEST); }

    void registrationsInOrderAllGoneWithTheModel()
    {
        // Held by pointer so that the test can destroy the model and the wallet halfway through.
        auto f{std::make_unique<ModelFixture>()};
        // The transaction table registers first, as the wallet model creates it before subscribing.
        const std::vector<std::string> order{"handleTransactionChanged", "handleShowProgress", "handleUnload",       "handleStatusChanged", "handleAddressBookChanged",
                                             "handleTransactionChanged", "handleShowProgress", "handleCanGetAddressesChanged"};
        // The first two entries belong to the transaction table and the other six to the wallet
        // model, which makes the eight live subscriptions checked next.
        QCOMPARE(f->wallet->subscriptionOrder(), order);
        QCOMPARE(f->wallet->liveSubscriptions(), size_t{8});

        // The registrations outlive the handle here, so events can still be raised after the model is gone.
        const std::shared_ptr<FakeWalletEvents> events{f->wallet->events()};
        // Queued signals and queued calls are posted as MetaCall events. A filter on the
        // application sees events for every object on this thread, so a call posted to any
        // leftover receiver would be counted.
        EventCounter posted{QEvent::MetaCall};
        qApp->installEventFilter(&posted);
        f.reset();
        QCOMPARE(events->live(), size_t{0});
        // Raised from both threads, because a leftover subscription could act directly on one and
        // through the queue on the other.
        FakeWallet::OnWalletThread([&] { events->fireAll(); });
        events->fireAll();
        QCoreApplication::processEvents();
        qApp->removeEventFilter(&posted);
        QCOMPARE(posted.count, 0);
    }

    void queuedEventsArriveAfterTheRaisingCallReturns()
    {
        ModelFixture f;
        // An unencrypted wallet emits no status signal, so without this the spy would stay at zero
        // even after delivery.
        f.wallet->encrypted = true;
        QSignalSpy status{f.model.get(), &WalletModel::encryptionStatusChanged};
        QSignalSpy progress{f.model.get(), &WalletModel::showProgress};
        // Uses up the first query. From here on a poll asks the wallet only if something forces
        // it.
        f.model->pollBalanceChanged();
        f.wallet->clearCalls();

        // Raised on the GUI thread itself: nothing has happened yet when the wallet call returns.
        f.wallet->fireStatusChanged();
        f.wallet->fireTransactionChanged(Txid{}, CT_NEW);
        f.wallet->fireShowProgress("Rescanning…", 42);
        QCOMPARE(status.count(), 0);
        QCOMPARE(progress.count(), 0);
        // The transaction notification is still waiting in the queue, so the model has not yet
        // been told to check and this poll asks nothing.
        f.model->pollBalanceChanged();
        QCOMPARE(f.wallet->count("tryGetBalances"), size_t{0});

        // Delivers the three queued events. The status and progress signals appear, and the next
        // poll makes the query the transaction asked for.
        QCoreApplication::processEvents();
        QCOMPARE(status.count(), 1);
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.at(0).at(0).toString(), QString::fromUtf8("Rescanning…"));
        QCOMPARE(progress.at(0).at(1).toInt(), 42);
        f.model->pollBalanceChanged();
        QCOMPARE(f.wallet->count("tryGetBalances"), size_t{1});
    }

    void automaticEventsAreDirectOnTheGuiThreadAndQueuedFromOthers()
    {
        ModelFixture f;
        QSignalSpy unload{f.model.get(), &WalletModel::unload};
        QSignalSpy can_get{f.model.get(), &WalletModel::canGetAddressesChanged};
        // Installed on the model, so it counts just the calls posted to that object.
        EventCounter posted{QEvent::MetaCall};
        f.model->installEventFilter(&posted);

        // Raised on the model's own thread, the signals are out before the calls return. The
        // counts are checked before any event is processed, and nothing was posted.
        f.wallet->fireUnload();
        f.wallet->fireCanGetAddressesChanged();
        f.wallet->fireAddressBookChanged(DestinationOf(0x21), "shop", true, wallet::AddressPurpose::Send, CT_NEW);
        QCOMPARE(unload.count(), 1);
        QCOMPARE(can_get.count(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(posted.count, 0);

        FakeWallet::OnWalletThread([&] {
            f.wallet->fireUnload();
            f.wallet->fireCanGetAddressesChanged();
            f.wallet->fireAddressBookChanged(DestinationOf(0x21), "shop", true, wallet::AddressPurpose::Send, CT_NEW);
        });
        // The other thread has already raised its events, but the count is unchanged because
        // delivery waits for this thread's event loop.
        QCOMPARE(unload.count(), 1);
        // Three posted calls, one for each event. The address book event has no spy of its own and
        // is covered by this count.
        QTRY_COMPARE(posted.count, 3);
        QCOMPARE(unload.count(), 2);
        QCOMPARE(can_get.count(), 2);
    }

    void handlersWriteTheirDebugLines()
    {
        ModelFixture f;
        MessageCapture capture;
        const std::string address{EncodeDestination(DestinationOf(0x22))};
        // The second address book event has an empty label, and between them the two events use
        // different values for every printed field.
        FakeWallet::OnWalletThread([&] {
            f.wallet->fireUnload();
            f.wallet->fireStatusChanged();
            f.wallet->fireAddressBookChanged(DestinationOf(0x22), "my label", true, wallet::AddressPurpose::Send, CT_NEW);
            f.wallet->fireAddressBookChanged(DestinationOf(0x22), "", false, wallet::AddressPurpose::Refund, CT_DELETED);
        });
        // The lines are written when the queued handlers run, so the queue has to be emptied
        // before the capture is read.
        QCoreApplication::processEvents();
        const QStringList lines{capture.messages()};
        QVERIFY2(lines.contains("NotifyUnload"), qPrintable(lines.join('\n')));
        QVERIFY(lines.contains("NotifyKeyStoreStatusChanged"));
        // The inner quotes belong to the expected line, because QDebug prints a QString in quotes.
        // In the second line the empty label leaves two spaces after the address.
        QVERIFY(lines.contains(QString::fromStdString("\"NotifyAddressBookChanged: " + address + " my label isMine=1 purpose=1 status=0\"")));
        QVERIFY(lines.contains(QString::fromStdString("\"NotifyAddressBookChanged: " + address + "  isMine=0 purpose=2 status=2\"")));
    }

    void startPollBalanceFillsTheCacheAtOnceThenTicksEvery250ms()
    {
        ModelFixture f;
        f.wallet->balances = {5'000, 600, 70};
        QSignalSpy changed{f.model.get(), &WalletModel::balanceChanged};
        QSignalSpy ticks{f.model.get(), &WalletModel::timerTimeout};
        QCOMPARE(f.model->cachedBalances(), (interfaces::WalletBalances{}));

        // The cache must be filled before the first tick, so the checks that follow run without
        // the event loop.
        f.model->startPollBalance();
        QCOMPARE(f.model->cachedBalances(), (interfaces::WalletBalances{5'000, 600, 70}));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<interfaces::WalletBalances>(), (interfaces::WalletBalances{5'000, 600, 70}));
        // The timer is found by type among the model's children. A second QTimer child would make
        // this lookup ambiguous.
        auto* timer{f.model->findChild<QTimer*>()};
        QVERIFY(timer && timer->isActive());
        QCOMPARE(timer->interval(), 250);

        // The wallet has processed the tip: ticks ask nothing.
        f.wallet->clearCalls();
        // Waits for two ticks so that the zero below means ticks did run and found nothing to ask.
        QTRY_VERIFY(ticks.count() >= 2);
        QCOMPARE(f.wallet->count("tryGetBalances"), size_t{0});

        // A transaction notification forces one query at the next tick.
        f.wallet->balances = {4'000, 600, 70};
        // The new balance alone is not noticed, as the ticks above show. The notification makes
        // the model look.
        FakeWallet::OnWalletThread([&] { f.wallet->fireTransactionChanged(Txid{}, CT_UPDATED); });
        QTRY_COMPARE(changed.count(), 2);
        QCOMPARE(f.model->cachedBalances().balance, CAmount{4'000});
        // Later ticks may already have run by now, so a single query shows that the request is
        // cleared once it is served.
        QCOMPARE(f.wallet->count("tryGetBalances"), size_t{1});

        // Removing the client model stops the timer, so no tick can run without one.
        f.model->setClientModel(nullptr);
        QVERIFY(!timer->isActive());
    }

    void aFailedCheckInATickWarnsAndPollingGoesOn()
    {
        ModelFixture f;
        DialogRecorder boxes;
        // Started before the hook is installed, so the immediate first query succeeds and the
        // failure falls inside a timer tick.
        f.model->startPollBalance();
        bool thrown{false};
        // Throws on the first query only. The later ones go through, which lets the test see
        // polling recover.
        f.wallet->on_try_get_balances = [&] {
            if (thrown) return;
            thrown = true;
            throw NonFatalCheckError{"balances unreadable", std::source_location::current()};
        };
        f.wallet->balances = {3'000, 0, 0};
        // Forces a query at the next tick. With the tip unmoved the hook would otherwise not be
        // reached.
        f.model->updateTransaction();
        QTRY_COMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records()[0].title, QString{"Internal error"});
        // The flag is still set: a later tick takes the balances.
        QTRY_COMPARE(f.model->cachedBalances().balance, CAmount{3'000});
        // The recovery adds no second box.
        QCOMPARE(boxes.count(), size_t{1});
    }

    void pollAsksOnlyWhenForcedOrTheTipMoved()
    {
        ModelFixture f;
        f.wallet->balances = {1'000, 0, 0};
        QSignalSpy changed{f.model.get(), &WalletModel::balanceChanged};
        // The first poll always asks, as the cache knows no block yet.
        f.model->pollBalanceChanged();
        QCOMPARE(changed.count(), 1);
        f.wallet->clearCalls();

        f.model->pollBalanceChanged();
        QCOMPARE(f.wallet->count("tryGetBalances"), size_t{0});

        // Forced with the same amounts: one query, the flag cleared, no signal.
        f.model->updateTransaction();
        f.model->pollBalanceChanged();
        f.model->pollBalanceChanged();
        QCOMPARE(f.wallet->count("tryGetBalances"), size_t{1});
        QCOMPARE(changed.count(), 1);

        // The tip moved and the wallet followed: one query, then quiet again.
        const uint256 next{HashOf(0x72)};
        // The node's tip and the wallet's last processed block are separate values. Both move
        // here, so one query is enough to catch up.
        f.moveTip(next);
        f.wallet->last_processed_block = next;
        f.wallet->balances = {1'500, 0, 0};
        f.model->pollBalanceChanged();
        f.model->pollBalanceChanged();
        // The log was not cleared, so the counts add up: one forced query and one for the new tip.
        QCOMPARE(f.wallet->count("tryGetBalances"), size_t{2});
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.at(1).at(0).value<interfaces::WalletBalances>().balance, CAmount{1'500});

        // While the wallet lags behind the best block, every poll asks.
        f.moveTip(HashOf(0x73));
        for (int i{0}; i < 3; ++i) f.model->pollBalanceChanged();
        QCOMPARE(f.wallet->count("tryGetBalances"), size_t{5});
        QCOMPARE(changed.count(), 2);
    }

    void aBusyWalletChangesNothingAndTheNextPollRetries()
    {
        ModelFixture f;
        // Caches the zero balances and the current tip, so the query under test comes from
        // updateTransaction alone.
        f.model->pollBalanceChanged();
        QSignalSpy changed{f.model.get(), &WalletModel::balanceChanged};
        f.wallet->balances = {9'000, 1, 2};
        f.wallet->busy = true;
        f.model->updateTransaction();
        f.model->pollBalanceChanged();
        // A failed attempt must not emit or overwrite the cache with partial figures.
        QCOMPARE(changed.count(), 0);
        QCOMPARE(f.model->cachedBalances(), (interfaces::WalletBalances{}));

        f.wallet->busy = false;
        f.wallet->clearCalls();
        // No new request is made here. The query happens because the one the busy wallet could not
        // serve is still pending.
        f.model->pollBalanceChanged();
        QCOMPARE(f.wallet->count("tryGetBalances"), size_t{1});
        QCOMPARE(changed.count(), 1);
        QCOMPARE(f.model->cachedBalances(), (interfaces::WalletBalances{9'000, 1, 2}));
    }

    void statusNotificationsEmitForEveryStatusButUnencrypted()
    {
        struct Case {
            const char* name;
            bool encrypted;
            bool locked;
            bool keys_disabled;
            WalletModel::EncryptionStatus status;
            bool emits;
        };
        // A wallet without private keys reports NoKeys and does emit. Only the status Unencrypted
        // stays silent.
        const std::vector<Case> cases{
            {"keys, not encrypted", false, false, false, WalletModel::Unencrypted, false},
            {"no keys", false, false, true, WalletModel::NoKeys, true},
            {"locked", true, true, false, WalletModel::Locked, true},
            {"unlocked", true, false, false, WalletModel::Unlocked, true},
        };
        for (const Case& c : cases) {
            ModelFixture f;
            f.wallet->encrypted = c.encrypted;
            f.wallet->locked = c.locked;
            f.wallet->private_keys_disabled = c.keys_disabled;
            QCOMPARE(f.model->encryptionStatus(), c.status);
            QSignalSpy changed{f.model.get(), &WalletModel::encryptionStatusChanged};
            // Two events with the status unchanged between them give two signals, so the model
            // does not compare with the status it last reported.
            FakeWallet::OnWalletThread([&] {
                f.wallet->fireStatusChanged();
                f.wallet->fireStatusChanged();
            });
            QCoreApplication::processEvents();
            QVERIFY2(changed.count() == (c.emits ? 2 : 0), c.name);
        }
    }

    void lockingAndPassphraseChangesGoThroughTheWallet()
    {
        ModelFixture f;
        QVERIFY(f.model->setWalletEncrypted(SecureString{"first"}));
        // Encrypting leaves the wallet locked, so the next steps start from there.
        QCOMPARE(f.model->encryptionStatus(), WalletModel::Locked);
        QVERIFY(!f.model->setWalletLocked(false, SecureString{"wrong"}));
        QVERIFY(f.model->setWalletLocked(false, SecureString{"first"}));
        QCOMPARE(f.model->encryptionStatus(), WalletModel::Unlocked);

        // Locking ignores the passphrase.
        f.wallet->clearCalls();
        QVERIFY(f.model->setWalletLocked(true, SecureString{"nonsense"}));
        // The log holds a single call, so the passphrase was not tried against the wallet.
        QCOMPARE(f.wallet->calls(), std::vector<std::string>{"lock"});

        // Unlocked again so that the change of passphrase starts from an open wallet and its first
        // step has something to lock.
        f.model->setWalletLocked(false, SecureString{"first"});
        f.wallet->clearCalls();
        QVERIFY(f.model->changePassphrase(SecureString{"first"}, SecureString{"second"}));
        // The order matters: the wallet is locked before the passphrase is changed, and it stays
        // locked afterwards even though it was open before.
        QCOMPARE(f.wallet->calls(), (std::vector<std::string>{"lock", "changePassphrase"}));
        QCOMPARE(f.model->encryptionStatus(), WalletModel::Locked);
        // The old passphrase no longer works, which shows that the change took effect.
        QVERIFY(!f.model->changePassphrase(SecureString{"first"}, SecureString{"third"}));
    }

    void unlockContextsRelockOnlyWhatTheyUnlocked()
    {
        // The destructor may lock the wallet. Two copies of one context would do so twice, the
        // first while the other was still in use.
        static_assert(!std::is_copy_constructible_v<WalletModel::UnlockContext>);
        static_assert(!std::is_copy_assignable_v<WalletModel::UnlockContext>);
        struct Case {
            const char* name;
            bool keys_disabled;
            bool locked;
            bool receiver_unlocks;
            bool valid;
            int asked;
            bool locked_after;
        };
        // asked counts the requireUnlock signals. An unlock is requested only for a locked wallet
        // that has keys; a cancelled request gives an invalid context, while the cases that need
        // no unlock are valid at once.
        const std::vector<Case> cases{
            // Private keys disabled wins over any stored encryption.
            {"no keys", true, true, true, true, 0, true},
            {"locked, cancelled", false, true, false, false, 1, true},
            {"locked, unlocked", false, true, true, true, 1, true},
            {"already unlocked", false, false, true, true, 0, false},
        };
        for (const Case& c : cases) {
            ModelFixture f;
            f.wallet->encrypted = true;
            f.wallet->locked = c.locked;
            f.wallet->private_keys_disabled = c.keys_disabled;
            int asked{0};
            bool unlocked_inside{false};
            // The slot runs inside requestUnlock, so the wallet's state has already changed when
            // the context is created.
            connect(f.model.get(), &WalletModel::requireUnlock, f.model.get(), [&] {
                ++asked;
                if (c.receiver_unlocks) f.model->setWalletLocked(false, f.wallet->passphrase);
            });
            {
                // The inner scope ends the context before the checks below, so that what its
                // destructor does can be seen.
                const WalletModel::UnlockContext ctx{f.model->requestUnlock()};
                QVERIFY2(ctx.isValid() == c.valid, c.name);
                unlocked_inside = !f.wallet->locked;
                // Cleared while the context is alive: any lock call counted later comes from the
                // destructor.
                f.wallet->clearCalls();
            }
            QVERIFY2(asked == c.asked, c.name);
            QVERIFY2(f.wallet->locked == c.locked_after, c.name);
            // Only a context that unlocked the wallet locks it again.
            QVERIFY2(f.wallet->count("lock") == (c.asked == 1 && c.valid ? 1u : 0u), c.name);
            // Compared as std::string because two character pointers would be compared by address.
            if (c.name == std::string{"locked, unlocked"}) QVERIFY(unlocked_inside);
        }
    }

    void accessorsAnswerFromTheWalletAndTheNode()
    {
        ModelFixture f;
        f.wallet->name = "";
        QCOMPARE(f.model->walletNameString(), QString{});
        // The empty name is kept as it is by walletNameString; the placeholder is for display
        // only.
        QCOMPARE(f.model->displayName(), QString{"[default wallet]"});
        f.wallet->name = "savings";
        QCOMPARE(f.model->displayName(), QString{"savings"});

        QVERIFY(!f.model->severalWalletsLoaded());
        f.node.loader.loaded = 2;
        QVERIFY(f.model->severalWalletsLoaded());

        QCOMPARE(&f.model->node(), static_cast<interfaces::Node*>(&f.node));
        QCOMPARE(&f.model->wallet(), static_cast<interfaces::Wallet*>(f.wallet));
        QCOMPARE(f.model->clientModel(), f.client.get());
        QCOMPARE(f.model->lastBlockProcessed(), ModelFixture::TIP);
        // Without a client model there is no tip to report, and the answer is a null hash.
        f.model->setClientModel(nullptr);
        QCOMPARE(f.model->lastBlockProcessed(), uint256{});

        QVERIFY(f.model->validateAddress(QString::fromStdString(EncodeDestination(DestinationOf(0x23)))));
        QVERIFY(!f.model->validateAddress("not an address"));

        // No selected coins: the cached figure, without asking the wallet.
        f.wallet->selected_coins_balance = 77;
        wallet::CCoinControl control;
        f.wallet->clearCalls();
        QCOMPARE(f.model->getAvailableBalance(&control), CAmount{0});
        QCOMPARE(f.model->getAvailableBalance(nullptr), CAmount{0});
        QCOMPARE(f.wallet->count("getAvailableBalance"), size_t{0});
        // One selected coin switches the same call from the cached figure to the wallet's 77.
        control.SelectInput(COutPoint{Txid{}, 1});
        QCOMPARE(f.model->getAvailableBalance(&control), CAmount{77});
    }

    void displayAddressShowsTheSignersFailures()
    {
        ModelFixture f;
        const std::string address{EncodeDestination(DestinationOf(0x24))};
        DialogRecorder boxes;
        CTxDestination asked;
        // Keeps the destination it was given, which shows that the address text was decoded before
        // the wallet was asked.
        f.wallet->on_display_address = [&](const CTxDestination& dest) -> util::Result<void> {
            asked = dest;
            return {};
        };
        f.model->displayAddress(address);
        QCOMPARE(boxes.count(), size_t{0});
        QVERIFY(asked == DestinationOf(0x24));

        // A returned error and a thrown exception take different paths: the first ends in a
        // warning titled "Signer error", the second in a critical box titled "Can't display
        // address".
        f.wallet->on_display_address = [](const CTxDestination&) -> util::Result<void> {
            return util::Error{UntranslatedText("There is no ScriptPubKeyManager for this address")};
        };
        f.model->displayAddress(address);
        f.wallet->on_display_address = [](const CTxDestination&) -> util::Result<void> { throw std::runtime_error{"No external signer found"}; };
        f.model->displayAddress(address);
        const auto records{boxes.records()};
        // The successful call added no box, so the two records are the two failures in the order
        // they were raised.
        QCOMPARE(records.size(), size_t{2});
        QCOMPARE(records[0].icon, int(QMessageBox::Warning));
        QCOMPARE(records[0].title, QString{"Signer error"});
        QCOMPARE(records[0].text, QString{"There is no ScriptPubKeyManager for this address"});
        QCOMPARE(records[1].icon, int(QMessageBox::Critical));
        QCOMPARE(records[1].title, QString{"Can't display address"});
        QCOMPARE(records[1].text, QString{"No external signer found"});
    }

    void walletSupportFollowsDisablewallet()
    {
        // These arguments are shared by the whole process. They are reset first so that earlier
        // settings do not count, and again at the end so that "-disablewallet" does not reach
        // later tests.
        globalArgs.ResetAll();
        QVERIFY(WalletModel::walletSupportEnabled());
        globalArgs.ForceSetOption("-disablewallet", "1");
        QVERIFY(!WalletModel::walletSupportEnabled());
        globalArgs.ResetAll();
    }

};

// The moc output included below supplies the meta-object for this class, as it is declared in a
// source file and not in a header.
ZELTAR_GUI_TEST(WalletModelTests)

#include "walletmodel_tests.moc"
