// The main window with a wallet controller over real wallets: the open and migrate menus built
// from the wallet directory, opening a listed wallet, and masking values with a current wallet.
#include <qt/test/guitest.h>

#include <qt/modaloverlay.h>
#include <qt/platformstyle.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/test/walletcontrollerfixture.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <qt/zeltargui.h>

#include <QAction>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <string>

namespace {

// The window is declared last because it is built on raw pointers into the members above it: the
// node and controller from wallets, and the style.
struct WalletWindowFixture {
    ControllerFixture wallets;
    const std::unique_ptr<PlatformStyle> style{PlatformStyle::create(QStringLiteral("other"))};
    std::unique_ptr<ZeltarGUI> window;

    // Reuses a controller that a test already made and otherwise has the fixture make one. Wallets
    // can therefore be laid out on disk first; action, opened and showInFrame dereference window
    // and need this call before them.
    void makeWindow()
    {
        WalletController& controller{wallets.controller ? *wallets.controller : wallets.makeController()};
        window = std::make_unique<ZeltarGUI>(wallets.node, style.get(), nullptr);
        window->setWalletController(&controller, false);
    }
    // The window goes first, while the controller and style it points to still exist.
    ~WalletWindowFixture() { window.reset(); }

    /** Adopts the wallet and shows it in the window's frame as the current one; null on failure. */
    WalletModel* showInFrame(std::unique_ptr<interfaces::Wallet>& wallet)
    {
        WalletModel* model{wallets.controller->adoptWallet(wallet)};
        auto* frame{qobject_cast<WalletFrame*>(window->centralWidget())};
        if (!model || !frame) return nullptr;
        // makeWindow gives the window no client model, so the frame gets one here, before the view
        // is added.
        frame->setClientModel(wallets.client.get());
        if (!frame->addView(new WalletView(model, style.get(), frame))) return nullptr;
        frame->setCurrentWallet(model);
        return model;
    }

    // Compares the exact text, so a caller must include any mnemonic ampersand and the "…"
    // character. The first match in the whole object tree wins; null means no such action, which
    // opened does not check for.
    QAction* action(const QString& text) const
    {
        for (QAction* found : window->findChildren<QAction*>()) {
            if (found->text() == text) return found;
        }
        return nullptr;
    }
    /** The sub-menu of the action, filled as when it opens. */
    QMenu* opened(const QString& text) const
    {
        QMenu* menu{action(text)->menu()};
        // The signal is emitted by hand because the entries are built in answer to it; no popup
        // has to appear on the screen.
        Q_EMIT menu->aboutToShow();
        return menu;
    }
    /** The unnamed wallet, which the loader does not create: a made wallet's file moved to the directory's top. */
    void defaultWallet()
    {
        // The handle from create is a temporary that ends with this statement, so the test holds
        // none when the file is moved.
        wallets.create("seed")->removeWallet();
        fs::rename(wallets.wallet_dir / "seed" / "wallet.dat", wallets.wallet_dir / "wallet.dat");
        fs::remove_all(wallets.wallet_dir / "seed");
    }
    /** A directory holding a file with the legacy database's magic number, as the loader lists it. */
    void legacyWallet(const std::string& name) const
    {
        const fs::path dir{wallets.wallet_dir / name};
        fs::create_directories(dir);
        QByteArray bytes(4096, '\0');
        // Read low byte first, with byte 15 left at zero, offset 12 holds 0x00053162.
        bytes[12] = char(0x62);
        bytes[13] = char(0x31);
        bytes[14] = char(0x05);
        QFile file{QString::fromStdString(fs::PathToUtf8String(dir / "wallet.dat"))};
        // On failure these macros mark the test as failed but return from this helper only, so the
        // calling test runs on.
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64{4096});
    }
};

struct Entry {
    QString text;
    bool enabled;
    // QCOMPARE on a list of entries needs this; text and enabled state must both match.
    bool operator==(const Entry& other) const { return text == other.text && enabled == other.enabled; }
};

QList<Entry> Entries(const QMenu* menu)
{
    QList<Entry> entries;
    // A separator has no text of its own to compare, so a dash stands in for it and the expected
    // lists also pin down where separators sit.
    for (const QAction* entry : menu->actions()) entries.append({entry->isSeparator() ? QStringLiteral("—") : entry->text(), entry->isEnabled()});
    return entries;
}

} // namespace

namespace QTest {
// QCOMPARE prints a mismatch through this. It releases the result with delete[], which is why the
// text is copied with qstrdup, and the specialization has to be declared before the tests that use
// it.
template <>
char* toString(const Entry& entry)
{
    return qstrdup(qPrintable(entry.text + (entry.enabled ? " (enabled)" : " (disabled)")));
}
} // namespace QTest

class ZeltarGUIWalletTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QSettings without arguments picks its storage by application name, so the geometry removed
    // and saved here stays apart from that of other programs.
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("ZeltarGUIWalletTests")); }

    void walletMenusFollowTheDirectory()
    {
        WalletWindowFixture f;
        std::unique_ptr<interfaces::Wallet> loaded{f.wallets.create("w&1")};
        f.defaultWallet();
        f.legacyWallet("old");
        f.makeWindow();
        // Adopting gives "w&1" a model, so the directory now holds a closed wallet, a legacy one
        // and an open one.
        f.wallets.controller->adoptWallet(loaded);
        for (const char* text : {"Create Wallet…", "Open Wallet", "Restore Wallet…", "Migrate Wallet"}) QVERIFY2(f.action(text)->isEnabled(), text);

        // The open wallet and the legacy one are listed but disabled. The ampersand is doubled
        // because Qt reads a single one in an action's text as a mnemonic mark.
        QCOMPARE(Entries(f.opened("Open Wallet")),
                 (QList<Entry>{{"[default wallet]", true}, {"old (needs migration)", false}, {"w&&1", false}}));
        QCOMPARE(Entries(f.opened("Migrate Wallet")), (QList<Entry>{{"old", true}, {"—", true}, {"Restore and Migrate Wallet File…", true}}));
        // Opening again rebuilds rather than appends.
        QCOMPARE(f.opened("Open Wallet")->actions().size(), 3);

        // Taken from the latest filling, with no further one before the trigger, since a rebuild
        // may do away with earlier entries.
        QAction* default_wallet{f.opened("Open Wallet")->actions().first()};
        QVERIFY(!f.wallets.loaded(""));
        default_wallet->trigger();
        // Opening finishes after trigger returns, so the test polls while the event loop runs. Two
        // models are then expected: the adopted wallet and the default one.
        QTRY_VERIFY_WITH_TIMEOUT(f.wallets.loaded("") != nullptr, 30000);
        QTRY_COMPARE(f.wallets.models().size(), size_t{2});
        QCOMPARE(Entries(f.opened("Open Wallet")).first(), (Entry{"[default wallet]", false}));
    }

    void emptyDirectoryMenus()
    {
        WalletWindowFixture f;
        f.makeWindow();
        // The placeholder is disabled so it cannot be chosen, while the restore entry below stays
        // usable without any wallet.
        QCOMPARE(Entries(f.opened("Open Wallet")), (QList<Entry>{{"No wallets available", false}}));
        QCOMPARE(Entries(f.opened("Migrate Wallet")),
                 (QList<Entry>{{"No wallets available", false}, {"—", true}, {"Restore and Migrate Wallet File…", true}}));
    }

    void theFirstStartSizeFitsTheOverlayAndTheSendPage()
    {
        // A geometry saved by an earlier window would replace the first-start size under test.
        QSettings().remove("MainWindowGeometry");
        WalletWindowFixture f;
        std::unique_ptr<interfaces::Wallet> wallet{f.wallets.create("first")};
        f.makeWindow();
        QVERIFY(f.showInFrame(wallet));
        const QRect screen{QGuiApplication::primaryScreen()->availableGeometry()};
        // On a 1920x1080 area the bound is 1880x1040 and the size stays 900x640; on 800x600 it
        // becomes 760x560.
        QCOMPARE(f.window->size(), QSize(900, 640).boundedTo(screen.size() - QSize(40, 40)));
        f.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));

        // A label shows all of its text when it has the height its text needs and none of it is clipped.
        const auto fully_shown{[](const QWidget* widget) {
            // A hidden widget passes, as there is nothing to clip. A wrapped label that needs 48
            // pixels at its width but has 32 fails, even if its whole rectangle is visible.
            if (!widget->isVisible()) return true;
            if (const auto* label{qobject_cast<const QLabel*>(widget)}; label && label->wordWrap() && label->heightForWidth(label->width()) > label->height()) return false;
            return widget->visibleRegion() == QRegion(widget->rect());
        }};

        auto* overlay{f.window->findChild<ModalOverlay*>()};
        QVERIFY(overlay);
        overlay->toggleVisibility();
        QTRY_COMPARE(overlay->pos(), QPoint(0, 0));
        // Without this the loop below would pass on an overlay where no labels were found.
        QVERIFY(overlay->findChildren<QLabel*>().size() > 5);
        for (const QLabel* label : overlay->findChildren<QLabel*>()) {
            QVERIFY2(fully_shown(label), qPrintable(label->objectName() + ": " + label->text()));
        }
        overlay->toggleVisibility();
        // Closing may end with the overlay hidden or slid down by its own height. The hide that
        // follows settles it, because visibleRegion leaves out what other widgets cover.
        QTRY_VERIFY(!overlay->isVisible() || overlay->pos().y() >= overlay->height());
        overlay->hide();

        f.window->gotoSendCoinsPage();
        auto* send{f.window->findChild<SendCoinsDialog*>()};
        QVERIFY(send);
        auto* choose_fee{send->findChild<QPushButton*>("buttonChooseFee")};
        QVERIFY(choose_fee);
        // The opened fee choices take height from the page, which makes the amount field the one
        // at risk of being cut off.
        choose_fee->click();
        auto* fee_selection{send->findChild<QFrame*>("frameFeeSelection")};
        QVERIFY(fee_selection);
        QTRY_VERIFY(fee_selection->isVisible());
        auto* amount{send->findChild<SendCoinsEntry*>()->findChild<QWidget*>("payAmount")};
        QVERIFY(amount);
        QTRY_VERIFY2(fully_shown(amount), qPrintable(QStringLiteral("amount field %1 of %2 shown").arg(amount->visibleRegion().boundingRect().height()).arg(amount->height())));
    }

    void maskValuesWithACurrentWallet()
    {
        WalletWindowFixture f;
        std::unique_ptr<interfaces::Wallet> wallet{f.wallets.create("masked")};
        f.makeWindow();
        WalletModel* model{f.showInFrame(wallet)};
        QVERIFY(model);
        auto* frame{qobject_cast<WalletFrame*>(f.window->centralWidget())};
        QCOMPARE(frame->currentWalletModel(), model);

        QAction* history{f.action("&Transactions")};
        QAction* overview{f.action("&Overview")};
        // showInFrame puts the view straight into the frame, so the test enables the action itself
        // to have a page to be moved away from.
        history->setEnabled(true);
        f.window->gotoHistoryPage();
        QVERIFY(history->isChecked());
        QSignalSpy privacy{f.window.get(), &ZeltarGUI::setPrivacy};
        f.action("&Mask values")->setChecked(true);
        QCOMPARE(privacy.count(), 1);
        QVERIFY(privacy.first().first().toBool());
        QVERIFY(!history->isEnabled());
        QVERIFY(overview->isChecked());
        QVERIFY(f.window->isPrivacyModeOn());
        f.action("&Mask values")->setChecked(false);
        QVERIFY(history->isEnabled());
        // Unmasking gives the transactions page back but does not return to it.
        QVERIFY(overview->isChecked());
        QVERIFY(!f.window->isPrivacyModeOn());
    }
};

ZELTAR_GUI_TEST(ZeltarGUIWalletTests)

#include "zeltargui_wallet_tests.moc"
