// The notifier without a tray (as offscreen and plain Xvfb are): warnings and errors become a
// modal box, information is dropped; the same while the program's tray icon is hidden; and the
// balloon icon each class would get in tray mode.
#include <qt/test/guitest.h>

#include <qt/notificator.h>

#include <QDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

// Drives the notifier with and without a tray icon and checks where a message ends up. A
// DialogRecorder stands in for the user: it catches the boxes that notify opens, answers them and
// keeps a record, so a count of zero means that no box was opened. What the platform's tray can do
// is asked through QSystemTrayIcon::supportsMessages, so the expectations adapt or the slot is
// skipped. The choice of balloon icon is a static function and is tested without a tray.
class NotificatorTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void modeNeedsATrayThatShowsMessages()
    {
        QWidget window;
        const Notificator without_icon{"Zeltar-Qt", nullptr, &window};
        QCOMPARE(without_icon.mode(), Notificator::None);
        QCOMPARE(without_icon.parent(), &window);
        QSystemTrayIcon tray;
        const Notificator with_icon{"Zeltar-Qt", &tray, &window};
        QCOMPARE(with_icon.mode(), QSystemTrayIcon::supportsMessages() ? Notificator::QSystemTray : Notificator::None);
    }

    void withoutTrayWarningsAndErrorsReachTheUser_data()
    {
        QTest::addColumn<int>("cls");
        QTest::addColumn<int>("icon");
        // An icon of -1 stands for no box at all; the QMessageBox icons start at 0, so it cannot
        // be mistaken for one.
        QTest::newRow("information is dropped") << int(Notificator::Information) << -1;
        QTest::newRow("warning") << int(Notificator::Warning) << int(QMessageBox::Warning);
        QTest::newRow("critical") << int(Notificator::Critical) << int(QMessageBox::Critical);
        // A value outside the three classes must be dropped like information, not shown with some
        // fallback icon.
        QTest::newRow("no class is dropped") << 7 << -1;
    }
    void withoutTrayWarningsAndErrorsReachTheUser()
    {
        QFETCH(int, cls);
        QFETCH(int, icon);
        QWidget window;
        Notificator notificator{"Zeltar-Qt", nullptr, &window};
        struct Seen {
            QWidget* parent{nullptr};
            bool modal{false};
            QMessageBox::StandardButtons buttons;
            QMessageBox::StandardButton default_button{QMessageBox::NoButton};
        } seen;
        // The properties are copied out while the box is open, since it need not exist any more
        // when notify returns.
        DialogRecorder recorder{[&](QDialog& dialog) {
            auto& box{static_cast<QMessageBox&>(dialog)};
            seen.parent = box.parentWidget();
            seen.modal = box.isModal();
            seen.buttons = box.standardButtons();
            // Gives NoButton when the box has no default button, so the check below fails instead
            // of reading a null pointer.
            seen.default_button = box.standardButton(box.defaultButton());
            return int(QMessageBox::Ok);
        }};
        notificator.notify(static_cast<Notificator::Class>(cls), "Zeltar Core - Something", "it happened", QIcon(), 500);
        if (icon < 0) {
            QCOMPARE(recorder.count(), size_t{0});
            return;
        }
        QCOMPARE(recorder.count(), size_t{1});
        const DialogRecorder::Record record{recorder.records().front()};
        QCOMPARE(record.icon, icon);
        QCOMPARE(record.title, QStringLiteral("Zeltar Core - Something"));
        QCOMPARE(record.text, QStringLiteral("it happened"));
        QCOMPARE(seen.parent, &window);
        QVERIFY(seen.modal);
        QCOMPARE(seen.buttons, QMessageBox::StandardButtons{QMessageBox::Ok});
        QCOMPARE(seen.default_button, QMessageBox::Ok);
    }

    void confirmationsFollowTheTrayIconsVisibility()
    {
        QWidget window;
        const Notificator without_icon{"Zeltar-Qt", nullptr, &window};
        QCOMPARE(without_icon.confirmationStyle(), 0x10000400u);

        // Offscreen the tray shows no icon, yet the icon keeps its own shown state.
        if (!QSystemTrayIcon::supportsMessages()) QSKIP("the platform's tray cannot show messages");
        QPixmap pixmap{16, 16};
        pixmap.fill(Qt::blue);
        QSystemTrayIcon tray{QIcon{pixmap}};
        Notificator notificator{"Zeltar-Qt", &tray, &window};
        QCOMPARE(notificator.mode(), Notificator::QSystemTray);
        DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Ok); }};
        struct Case {
            bool shown;
            unsigned int style;
            // A running total, not a count per case: the hidden icon gives one box, the shown one
            // sends the error to the tray and leaves the total at 1, hiding it again makes it 2.
            size_t boxes_after_error;
        };
        // "Show tray icon" unticked: a confirmation or an error as a balloon would never be seen.
        for (const Case& c : {Case{false, 0x10000400u, 1}, Case{true, 0u, 1}, Case{false, 0x10000400u, 2}}) {
            // The icon changes after the notifier was built, so the notifier has to look at its
            // visibility on each call; the mode checked above does not tell.
            tray.setVisible(c.shown);
            QCOMPARE(notificator.confirmationStyle(), c.style);
            notificator.notify(Notificator::Critical, "Zeltar Core - Error", "it failed");
            QCOMPARE(boxes.count(), c.boxes_after_error);
        }
    }

    void notifySlotTakesTheShorterForms()
    {
        const QMetaObject& meta{Notificator::staticMetaObject};
        // moc registers one more slot for each default argument left out. Code that invokes the
        // slot by name needs these exact signatures, normalised as Qt does it: no spaces, no const
        // references.
        QVERIFY(meta.indexOfSlot("notify(Class,QString,QString,QIcon,int)") >= 0);
        QVERIFY(meta.indexOfSlot("notify(Class,QString,QString,QIcon)") >= 0);
        QVERIFY(meta.indexOfSlot("notify(Class,QString,QString)") >= 0);
    }

    void trayMessageIconFollowsTheClass_data()
    {
        QTest::addColumn<int>("cls");
        QTest::addColumn<int>("icon");
        QTest::newRow("information") << 0 << int(QSystemTrayIcon::Information);
        QTest::newRow("warning") << 1 << int(QSystemTrayIcon::Warning);
        QTest::newRow("critical") << 2 << int(QSystemTrayIcon::Critical);
        QTest::newRow("beyond") << 3 << int(QSystemTrayIcon::NoIcon);
        // A value below the range must fall to NoIcon just as one above it does.
        QTest::newRow("negative") << -1 << int(QSystemTrayIcon::NoIcon);
    }
    void trayMessageIconFollowsTheClass()
    {
        QFETCH(int, cls);
        QTEST(int(Notificator::trayMessageIcon(static_cast<Notificator::Class>(cls))), "icon");
    }
};

ZELTAR_GUI_TEST(NotificatorTests)

#include "notificator_tests.moc"
