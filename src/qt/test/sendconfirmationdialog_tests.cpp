// The send confirmation box: its buttons for each wallet kind, the countdown texts tick by tick,
// the answers, Enter during the countdown, and one run of the real one-second timer.
#include <qt/test/guitest.h>

#include <qt/sendcoinsdialog.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <vector>

namespace {

// Folds presence, text and enabled state into one string, so that one comparison covers the three:
// a missing button reads "(none)", a disabled one "Send (3) [off]", an enabled one plain "Send".
QString ButtonText(QMessageBox& box, QMessageBox::StandardButton which)
{
    QAbstractButton* button{box.button(which)};
    if (!button) return "(none)";
    return button->text() + (button->isEnabled() ? "" : " [off]");
}

// Calls the slot by name through the meta-object system, so a tick runs the dialog's own code
// without waiting for its timer. A renamed slot would still compile and show up here as a failed
// QVERIFY, which leaves this helper but not the calling test.
void CountDown(SendConfirmationDialog& dialog)
{
    QVERIFY(QMetaObject::invokeMethod(&dialog, "countDown"));
}

} // namespace

class SendConfirmationDialogTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void buttonsCountDownForEachWalletKind()
    {
        struct Case {
            const char* name;
            bool send_enabled;
            bool always_show_unsigned;
            /** Confirm and unsigned buttons at 3, 2, 1 and 0 seconds left. */
            std::vector<std::pair<QString, QString>> ticks;
        };
        // The rows differ in which button counts. With keys, Send shows the seconds; without them
        // it is off with no number from the start and stays off at zero, while Create Unsigned
        // counts alone.
        const std::vector<Case> cases{
            {"keys, unsigned shown", true, true,
             {{"Send (3) [off]", "Create Unsigned (3) [off]"},
              {"Send (2) [off]", "Create Unsigned (2) [off]"},
              {"Send (1) [off]", "Create Unsigned (1) [off]"},
              {"Send", "Create Unsigned"}}},
            {"keys only", true, false,
             {{"Send (3) [off]", "(none)"}, {"Send (2) [off]", "(none)"}, {"Send (1) [off]", "(none)"}, {"Send", "(none)"}}},
            {"cannot sign", false, false,
             {{"Send [off]", "Create Unsigned (3) [off]"},
              {"Send [off]", "Create Unsigned (2) [off]"},
              {"Send [off]", "Create Unsigned (1) [off]"},
              {"Send [off]", "Create Unsigned"}}},
        };
        for (const Case& c : cases) {
            SendConfirmationDialog dialog{"Confirm send coins", "text", "", "", 3, c.send_enabled, c.always_show_unsigned};
            QCOMPARE(dialog.windowTitle(), QString{"Confirm send coins"});
            QCOMPARE(dialog.icon(), QMessageBox::Question);
            // QCOMPARE needs both sides to have one type: defaultButton() gives a QPushButton*,
            // button() a QAbstractButton*.
            QCOMPARE(static_cast<QAbstractButton*>(dialog.defaultButton()), dialog.button(QMessageBox::Cancel));
            // Yes and Cancel make two; the unsigned button, where the row has one, is the third.
            QCOMPARE(dialog.buttons().size(), c.ticks[0].second == "(none)" ? 2 : 3);
            // Tick 0 reads the box as constructed, so four entries take three calls of
            // CountDown(). No event loop runs in between, so the real timer cannot add a tick.
            for (size_t tick{0}; tick < c.ticks.size(); ++tick) {
                if (tick > 0) CountDown(dialog);
                QVERIFY2(ButtonText(dialog, QMessageBox::Yes) == c.ticks[tick].first, c.name);
                QVERIFY2(ButtonText(dialog, QMessageBox::Save) == c.ticks[tick].second, c.name);
                QVERIFY2(dialog.button(QMessageBox::Cancel)->isEnabled(), c.name);
            }
            // Further ticks change nothing.
            CountDown(dialog);
            QVERIFY2(ButtonText(dialog, QMessageBox::Yes) == c.ticks.back().first, c.name);
            QVERIFY2(ButtonText(dialog, QMessageBox::Save) == c.ticks.back().second, c.name);
        }
    }

    void textsAndDetails()
    {
        SendConfirmationDialog with{"t", "question", "informative", "detailed", 0, true, false};
        QCOMPARE(with.text(), QString{"question"});
        QCOMPARE(with.informativeText(), QString{"informative"});
        QCOMPARE(with.detailedText(), QString{"detailed"});
        SendConfirmationDialog without{"t", "question", "", "", 0, true, false};
        QVERIFY(without.informativeText().isEmpty());
        QVERIFY(without.detailedText().isEmpty());
        // The details toggle is the one extra button a detailed text brings.
        QVERIFY(with.findChildren<QAbstractButton*>().size() > without.findChildren<QAbstractButton*>().size());
    }

    void answersAreTheStandardButtons()
    {
        struct Case {
            QMessageBox::StandardButton clicked;
            int answer;
        };
        // The numbers are Qt's values for Yes, Save and Cancel. A dialog that answered with
        // QDialog's plain Accepted or Rejected, 1 or 0, would fail here.
        for (const Case& c : {Case{QMessageBox::Yes, 0x4000}, Case{QMessageBox::Save, 0x800}, Case{QMessageBox::Cancel, 0x400000}}) {
            SendConfirmationDialog dialog{"t", "text", "", "", 3, true, true};
            bool counting_when_asked{false};
            DialogRecorder boxes{[&](QDialog& asked) {
                auto& box{static_cast<SendConfirmationDialog&>(asked)};
                counting_when_asked = box.isCountingDown();
                // Three ticks take the count from 3 to 0. Without them Yes and Save would still be
                // disabled, and click() on a disabled button does nothing.
                for (int tick{0}; tick < 3; ++tick) CountDown(box);
                box.button(c.clicked)->click();
                return box.result();
            }};
            QCOMPARE(dialog.exec(), c.answer);
            QVERIFY(counting_when_asked);
            QVERIFY(!dialog.isCountingDown());
        }
    }

    // With a delay of 0 the buttons are on before the first tick, yet the timer still runs under
    // exec() and stops when it first fires. So isCountingDown() can be true while Send is already
    // enabled.
    void zeroDelayIsReadyAtOnceAndStopsAtTheFirstTick()
    {
        SendConfirmationDialog dialog{"t", "text", "", "", 0, true, true};
        QCOMPARE(ButtonText(dialog, QMessageBox::Yes), QString{"Send"});
        QCOMPARE(ButtonText(dialog, QMessageBox::Save), QString{"Create Unsigned"});
        bool started{false};
        bool stopped{false};
        DialogRecorder boxes{[&](QDialog&) {
            started = dialog.isCountingDown();
            // qWaitFor() keeps processing events while it waits, which is what lets the timer fire
            // inside this callback.
            stopped = QTest::qWaitFor([&] { return !dialog.isCountingDown(); }, 10000);
            return int(QMessageBox::Cancel);
        }};
        QCOMPARE(dialog.exec(), int(QMessageBox::Cancel));
        QVERIFY(started);
        QVERIFY(stopped);
        QCOMPARE(ButtonText(dialog, QMessageBox::Yes), QString{"Send"});
    }

    void enterDuringTheCountdownCancels()
    {
        // Return and Enter press the default button, which is Cancel, and Escape takes the box's
        // escape button, Cancel again. The result must therefore be the same for the three keys.
        for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Escape)}) {
            SendConfirmationDialog dialog{"t", "text", "", "", 3, true, true};
            // show() returns at once, unlike exec(), so the test can send the key itself.
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QTest::keyClick(&dialog, Qt::Key(key));
            QVERIFY(!dialog.isVisible());
            QCOMPARE(dialog.result(), 0x400000);
        }
    }

    void realTimerCountsDownOncePerSecond()
    {
        SendConfirmationDialog dialog{"t", "text", "", "", 3, true, true};
        QStringList seen;
        DialogRecorder boxes{[&](QDialog&) {
            QAbstractButton* confirm{dialog.button(QMessageBox::Yes)};
            seen << ButtonText(dialog, QMessageBox::Yes);
            // A text that fails to come within ten seconds ends the loop early; the list then
            // stops at the last text reached, and the comparison below shows where.
            for (const QString next : {"Send (2) [off]", "Send (1) [off]", "Send"}) {
                if (!QTest::qWaitFor([&] { return ButtonText(dialog, QMessageBox::Yes) == next; }, 10000)) break;
                seen << next;
            }
            confirm->click();
            return dialog.result();
        }};
        QCOMPARE(dialog.exec(), int(QMessageBox::Yes));
        QCOMPARE(seen, (QStringList{"Send (3) [off]", "Send (2) [off]", "Send (1) [off]", "Send"}));
        QVERIFY(!dialog.isCountingDown());
    }
};

ZELTAR_GUI_TEST(SendConfirmationDialogTests)

#include "sendconfirmationdialog_tests.moc"
