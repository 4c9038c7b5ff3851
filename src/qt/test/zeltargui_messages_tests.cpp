// The main window's one road for user-visible messages: the type and prefix an untitled message
// takes from its style, icon and buttons from the bits, a modal box or a notice, the answer
// through ret, a modal node message from a worker thread; and the notice of each transaction.
#include <qt/test/guitest.h>
#include <qt/test/mainwindowfixture.h>

#include <node/interface_ui.h>
#include <qt/guiutil_node_messages.h>
#include <qt/notificator.h>
#include <qt/zeltargui.h>
#include <qt/zeltargui_testing.h>
#include <qt/zeltarunits.h>
#include <test/util/log_capture.h>

#include <QDialog>
#include <QMessageBox>
#include <QTest>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Rows that OR in this bit expect a box; the same call without it must go out as a notice instead,
// as withoutTheModalBitANotice checks.
constexpr unsigned int MODAL{CNodeUIInterface::STYLE_MODAL};

// One notice as the observer received it. NoticeRecorder fills it by position, so the order of the
// fields has to match the braces in its callback.
struct Notice {
    Notificator::Class cls;
    QString title;
    QString text;
    int timeout;
};

/** Records the window's notices while it lives. */
class NoticeRecorder
{
public:
    // The callback captures this, so a recorder has to stay at the address where it was built for
    // as long as it lives. It should be created before the message that is to be recorded.
    NoticeRecorder()
    {
        SetNotificationObserverForTesting([this](Notificator::Class cls, const QString& title, const QString& text, int timeout) {
            notices.push_back({cls, title, text, timeout});
        });
    }
    // An empty function takes the callback out, so a later notice cannot write into a destroyed
    // vector. An observer that was set earlier is not put back, so recorders should not be nested.
    ~NoticeRecorder() { SetNotificationObserverForTesting({}); }
    // Kept in order of arrival: a test that sends several messages reads the first at index 0, the
    // second at index 1.
    std::vector<Notice> notices;
};

} // namespace

// Qt Test runs each private slot as a test, and a slot named x_data supplies the rows for x.
// Because Q_OBJECT stands in a .cpp file, the .moc include at the end is needed to link. Each test
// builds its own MainWindow, so nothing carries over from one row to the next.
class ZeltarGUIMessageTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The type depends on more than the icon bits: 0x10000400 has no icon bit and gets no type in
    // its title, while style 0 in withoutTheModalBitANotice is titled Information. The text
    // carries markup in every row so that its literal display can be checked.
    void modalBoxTakesTypeAndPrefixFromTheStyle_data()
    {
        QTest::addColumn<QString>("title");
        // Row values must have exactly the type of their column, hence the u suffix on the styles
        // and the int() around the icons.
        QTest::addColumn<uint>("style");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("shown_title");
        QTest::addColumn<QString>("shown_text");
        // 0x10000402 is the modal bit, 0x400 for the OK button and 2 for the error icon. With no
        // title given, the type appears twice: behind the window's name and as a prefix of the
        // text.
        QTest::newRow("error") << QString() << 0x10000402u << int(QMessageBox::Critical) << "Zeltar Core - Error" << "Error: disk <b>full</b>";
        QTest::newRow("warning") << QString() << 0x10000401u << int(QMessageBox::Warning) << "Zeltar Core - Warning" << "Warning: disk <b>full</b>";
        // With both icon bits set the critical icon wins, but the style as a whole matches no
        // type, so title and text stay bare.
        QTest::newRow("both icons, no type") << QString() << 0x10000403u << int(QMessageBox::Critical) << "Zeltar Core" << "disk <b>full</b>";
        QTest::newRow("no icon bit") << QString() << 0x10000400u << int(QMessageBox::Information) << "Zeltar Core" << "disk <b>full</b>";
        // The same style as the error row. The caller's own title replaces the type, and the
        // prefix goes with it.
        QTest::newRow("titled: no prefix") << "Backup Failed" << 0x10000402u << int(QMessageBox::Critical) << "Zeltar Core - Backup Failed" << "disk <b>full</b>";
    }
    void modalBoxTakesTypeAndPrefixFromTheStyle()
    {
        QFETCH(QString, title);
        QFETCH(uint, style);
        MainWindow w;
        NoticeRecorder notices;
        // The starting values are all wrong answers: no buttons, no flags, AutoText and no parent.
        // If the callback never ran, the comparisons below would fail.
        struct {
            QMessageBox::StandardButtons buttons;
            Qt::WindowFlags flags;
            Qt::TextFormat format{Qt::AutoText};
            QWidget* parent{nullptr};
        } seen;
        // The callback plays the user: it looks at the box while it is open, and its return value
        // acts as the button pressed. The cast is unchecked and relies on this test opening
        // nothing but message boxes.
        DialogRecorder boxes{[&](QDialog& dialog) {
            auto& box{static_cast<QMessageBox&>(dialog)};
            seen = {box.standardButtons(), box.windowFlags(), box.textFormat(), box.parentWidget()};
            return int(QMessageBox::Ok);
        }};
        // Starts false, so that the true expected after the call can only have been written by it.
        bool ret{false};
        w.window->message(title, "disk <b>full</b>", style, &ret, "the details");
        QCOMPARE(boxes.count(), size_t{1});
        QVERIFY(notices.notices.empty());
        const DialogRecorder::Record box{boxes.records()[0]};
        QTEST(box.icon, "icon");
        QTEST(box.title, "shown_title");
        QTEST(box.text, "shown_text");
        QCOMPARE(box.detailed, QString("the details"));
        QCOMPARE(seen.buttons, QMessageBox::StandardButtons{QMessageBox::Ok});
        // Dialog and fixed size; the toolkit adds its title and close hints to that.
        QCOMPARE(int(seen.flags & (Qt::WindowType_Mask | Qt::MSWindowsFixedSizeDialogHint)), 0x103);
        // With AutoText, Qt would detect the tags and show "full" in bold. PlainText keeps text
        // from elsewhere, such as "<b>full</b>", exactly as it was passed.
        QCOMPARE(seen.format, Qt::PlainText);
        QCOMPARE(seen.parent, w.window.get());
        QVERIFY(ret);

        // No detailed text, no details area.
        w.window->message(title, "again", style);
        // The second call also leaves out ret, so it covers a caller that does not want the
        // answer.
        QCOMPARE(boxes.records()[1].detailed, QString());
    }

    void retIsTrueOnlyForOk_data()
    {
        QTest::addColumn<uint>("style");
        QTest::addColumn<int>("pressed");
        QTest::addColumn<int>("buttons");
        QTest::addColumn<bool>("ret");
        QTest::newRow("no button bits: one OK") << MODAL << int(QMessageBox::Ok) << int(QMessageBox::Ok) << true;
        // 0x400400 is OK, 0x400, plus Cancel, 0x400000: the style uses the same bit values as
        // QMessageBox::StandardButton.
        QTest::newRow("OK of OK and Cancel") << (MODAL | 0x400400u) << int(QMessageBox::Ok) << int(QMessageBox::Ok | QMessageBox::Cancel) << true;
        QTest::newRow("Cancel") << (MODAL | 0x400400u) << int(QMessageBox::Cancel) << int(QMessageBox::Ok | QMessageBox::Cancel) << false;
        QTest::newRow("Yes is not OK") << (MODAL | 0x14000u) << int(QMessageBox::Yes) << int(QMessageBox::Yes | QMessageBox::No) << false;
        // The mask itself: twelve buttons, from OK at 0x400 to Reset at 0x4000000. QMessageBox
        // knows others, such as Save at 0x800 and RestoreDefaults at 0x8000000, which lie outside
        // it.
        QTest::newRow("every button") << (MODAL | 0x7FD4400u) << int(QMessageBox::Reset) << 0x7FD4400 << false;
        // Bits outside the mask are no buttons.
        QTest::newRow("stray bits only") << (MODAL | 0x8000000u | 0x200u | 0x40000000u) << int(QMessageBox::Ok) << int(QMessageBox::Ok) << true;
    }
    void retIsTrueOnlyForOk()
    {
        QFETCH(uint, style);
        QFETCH(int, pressed);
        MainWindow w;
        int buttons{0};
        // The buttons are read while the box is open, and pressed is returned without a real
        // click. That lets a row report any code.
        DialogRecorder boxes{[&](QDialog& dialog) {
            buttons = int(static_cast<QMessageBox&>(dialog).standardButtons());
            return pressed;
        }};
        QFETCH(bool, ret);
        // Starts as the opposite, so an untouched flag shows.
        bool answer{!ret};
        w.window->message("Question", "go on?", style, &answer);
        QTEST(buttons, "buttons");
        QCOMPARE(answer, ret);
    }

    // A notice has no answer, so ret must keep whatever the caller put there. The test proves it
    // both ways: it starts true and stays true, then is set to false and stays false.
    void withoutTheModalBitANotice()
    {
        MainWindow w;
        NoticeRecorder notices;
        DialogRecorder boxes;
        bool ret{true};
        // Style 0 is the plain information type. Its name goes into the title, but unlike a
        // warning or an error the text gets no prefix.
        w.window->message(QString(), "synced", 0, &ret, "ignored details");
        QCOMPARE(notices.notices.size(), size_t{1});
        QCOMPARE(notices.notices[0].cls, Notificator::Information);
        QCOMPARE(notices.notices[0].title, QString("Zeltar Core - Information"));
        QCOMPARE(notices.notices[0].text, QString("synced"));
        QCOMPARE(notices.notices[0].timeout, 10000);
        QVERIFY(ret);
        ret = false;
        // Only the icon bit, not the full warning style, so the notice has the warning class while
        // its title names no type.
        w.window->message(QString(), "low fee", CNodeUIInterface::STYLE_ICON_WARNING, &ret);
        QCOMPARE(notices.notices[1].cls, Notificator::Warning);
        QCOMPARE(notices.notices[1].title, QString("Zeltar Core"));
        QVERIFY(!ret);
        // The notifier without a tray shows the warning and the critical one as its own boxes.
        QCOMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records()[0].icon, int(QMessageBox::Warning));
        QCOMPARE(boxes.records()[0].text, QString("low fee"));
        // Both icon bits again: a notice resolves them as the modal box does, with the critical
        // one winning. The second box recorded is the notifier's own.
        w.window->message("Peer", "misbehaved", CNodeUIInterface::STYLE_ICON_ERROR | CNodeUIInterface::STYLE_ICON_WARNING, &ret);
        QCOMPARE(notices.notices[2].cls, Notificator::Critical);
        QCOMPARE(boxes.count(), size_t{2});
        QCOMPARE(boxes.records()[1].icon, int(QMessageBox::Critical));
        QCOMPARE(boxes.records()[1].title, QString("Zeltar Core - Peer"));
        QCOMPARE(boxes.records()[1].text, QString("misbehaved"));
        QVERIFY(!ret);
    }

    // Four messages go out and three lines are expected: the information message leaves none. The
    // others are logged whether they carry the modal bit or only an icon bit.
    void warningsAndErrorsAreLoggedWithTheirTitle()
    {
        MainWindow w;
        NoticeRecorder notices;
        DialogRecorder boxes;
        // Declared outside the block so that the lines outlive the capture, which ends before the
        // checks start.
        std::vector<std::string> lines;
        {
            LogCapture capture;
            w.window->message(QString(), "synced", CNodeUIInterface::STYLE_INFORMATION);
            w.window->message(QString(), "disk full", CNodeUIInterface::STYLE_ERROR);
            w.window->message("URI handling", "cannot be parsed", CNodeUIInterface::STYLE_ICON_WARNING);
            w.window->message(QString(), "low space", CNodeUIInterface::STYLE_WARNING | MODAL);
            lines = capture.lines();
        }
        // The three boxes are the error, the notifier's own box for the untyped warning, and the
        // modal warning.
        QCOMPARE(boxes.count(), size_t{3});
        // A line is the full title, a colon, the text with its prefix and a newline. For an
        // untitled error the word therefore occurs twice, once from the title and once from the
        // prefix.
        const std::vector<std::string> expected{
            "Zeltar Core - Error: Error: disk full\n",
            "Zeltar Core - URI handling: cannot be parsed\n",
            "Zeltar Core - Warning: Warning: low space\n",
        };
        std::vector<std::string> ours;
        for (const std::string& line : lines) {
            // The capture may hold lines from other code, so only those that start with the
            // window's name are compared. Their order still counts.
            if (line.starts_with("Zeltar Core")) ours.push_back(line);
        }
        QVERIFY(ours == expected);
    }

    // The worker must stay blocked until the box has been answered on the GUI thread. The callback
    // runs while the box is open and notes whether the worker had already got its answer by then.
    void modalNodeMessageFromAWorkerWaits()
    {
        MainWindow w;
        std::atomic<bool> returned{false};
        // Starts true, the failing value, so a callback that never ran cannot pass for a worker
        // that waited.
        std::atomic<bool> returned_while_open{true};
        DialogRecorder boxes{[&](QDialog&) {
            returned_while_open = returned.load();
            return int(QMessageBox::Ok);
        }};
        std::atomic<bool> answer{false};
        std::thread worker{[&] {
            // The answer is stored before returned is set, so once the GUI thread sees returned as
            // true the answer is there to read.
            answer = forwardNodeMessageBox(w.window.get(), UntranslatedText("Disk space is low"), CNodeUIInterface::STYLE_WARNING);
            returned = true;
        }};
        // This wait runs the event loop, which the worker needs for its box to be shown on this
        // thread. Joining first would block the GUI thread while the worker waits for it, and
        // neither would go on.
        QTRY_VERIFY(returned);
        worker.join();
        QVERIFY(!returned_while_open);
        QVERIFY(answer);
        QCOMPARE(boxes.count(), size_t{1});
        QVERIFY(boxes.records()[0].on_gui_thread);
        QCOMPARE(boxes.records()[0].title, QString("Zeltar Core - Warning"));
        QCOMPARE(boxes.records()[0].text, QString("Warning: Disk space is low"));
    }

    // The tail column is what follows the date and amount lines. The rows vary one thing at a
    // time: label or address, number of loaded wallets, wallet name, and sign of the amount.
    void transactionNotices_data()
    {
        QTest::addColumn<qlonglong>("amount");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("wallet");
        QTest::addColumn<int>("wallets_loaded");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("tail");
        // The label already holds an entity, "&amp;", and must arrive unchanged, neither decoded
        // nor escaped a second time.
        QTest::newRow("label wins over address") << 150'000'000ll << "zrt1qaddress" << "Alice &amp; Bob" << "main" << 1 << "Zeltar Core - Incoming transaction"
                                                 << "Type: Received with\nLabel: Alice &amp; Bob\n";
        QTest::newRow("address without label") << 150'000'000ll << "zrt1qaddress" << "" << "" << 1 << "Zeltar Core - Incoming transaction"
                                               << "Type: Received with\nAddress: zrt1qaddress\n";
        QTest::newRow("neither") << 150'000'000ll << "" << "" << "" << 1 << "Zeltar Core - Incoming transaction" << "Type: Received with\n";
        QTest::newRow("one wallet: no wallet line") << 150'000'000ll << "zrt1qaddress" << "" << "main" << 1 << "Zeltar Core - Incoming transaction"
                                                    << "Type: Received with\nAddress: zrt1qaddress\n";
        // The wallet line needs two things at once: more than one wallet loaded and a name that is
        // not empty. The rows before and after this one each take one of them away.
        QTest::newRow("two wallets") << 150'000'000ll << "zrt1qaddress" << "" << "main" << 2 << "Zeltar Core - Incoming transaction"
                                     << "Wallet: main\nType: Received with\nAddress: zrt1qaddress\n";
        QTest::newRow("two wallets, empty name") << 150'000'000ll << "zrt1qaddress" << "" << "" << 2 << "Zeltar Core - Incoming transaction"
                                                 << "Type: Received with\nAddress: zrt1qaddress\n";
        // The title follows the sign of the amount alone. The type text is passed through as
        // given, so it still reads "Received with" here.
        QTest::newRow("sent") << -150'000'000ll << "zrt1qaddress" << "" << "" << 1 << "Zeltar Core - Sent transaction" << "Type: Received with\nAddress: zrt1qaddress\n";
        QTest::newRow("zero is incoming") << 0ll << "" << "" << "" << 1 << "Zeltar Core - Incoming transaction" << "Type: Received with\n";
    }
    void transactionNotices()
    {
        QFETCH(qlonglong, amount);
        QFETCH(QString, address);
        QFETCH(QString, label);
        QFETCH(QString, wallet);
        QFETCH(int, wallets_loaded);
        QFETCH(QString, tail);
        MainWindow w;
        // Set before the call, since the number of loaded wallets decides whether the notice names
        // the wallet.
        w.node.loader.loaded = size_t(wallets_loaded);
        NoticeRecorder notices;
        w.window->incomingTransaction("2026-12-28 15:00", ZeltarUnit::ZLT, amount, "Received with", address, label, wallet);
        QCOMPARE(notices.notices.size(), size_t{1});
        const Notice& notice{notices.notices[0]};
        QCOMPARE(notice.cls, Notificator::Information);
        QTEST(notice.title, "title");
        QCOMPARE(notice.timeout, 10000);
        // Built with the same formatter the window's units use, so the test pins the explicit plus
        // sign and the place of the amount, not the formatting of numbers.
        const QString amount_text{ZeltarUnits::formatAmountWithUnit(ZeltarUnit::ZLT, amount, /*plus_sign=*/true)};
        QCOMPARE(notice.text, "Date: 2026-12-28 15:00\nAmount: " + amount_text + "\n" + tail);
    }
};

ZELTAR_GUI_TEST(ZeltarGUIMessageTests)

#include "zeltargui_messages_tests.moc"
