// The passphrase dialog: its OK rule per mode, the encrypt confirmation and its two endings, the
// change and unlock refusals, the caps-lock hint, the field limits, and that no passphrase
// reaches the debug log and no field keeps its text after OK.
#include <qt/test/guitest.h>

#include <qt/askpassphrasedialog.h>
#include <qt/test/messagecapture.h>
#include <qt/test/walletmodelfixture.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Mode = AskPassphraseDialog::Mode;

// Finds a field by its object name, passEdit1 to passEdit3: the old passphrase, the new one and
// its repetition. The callers use the pointer unchecked, so renaming a field in the dialog crashes
// these tests.
QLineEdit* Field(AskPassphraseDialog& dialog, int number)
{
    return dialog.findChild<QLineEdit*>(QStringLiteral("passEdit%1").arg(number));
}

QPushButton* OkButton(AskPassphraseDialog& dialog)
{
    return dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
}

QString CapsText(AskPassphraseDialog& dialog)
{
    return dialog.findChild<QLabel*>("capsLabel")->text();
}

/** Fills the three fields (an empty text leaves a field empty) and presses OK. */
void Submit(AskPassphraseDialog& dialog, const QString& old_pass, const QString& new_pass, const QString& repeat)
{
    // accept() is called directly and not through the button, so it runs even where OK is
    // disabled. The dialog itself has to cope with an unwanted submission.
    Field(dialog, 1)->setText(old_pass);
    Field(dialog, 2)->setText(new_pass);
    Field(dialog, 3)->setText(repeat);
    dialog.accept();
}

// Reads the hidden fields too: text left in a field the mode does not show counts as not cleared.
bool FieldsEmpty(AskPassphraseDialog& dialog)
{
    return Field(dialog, 1)->text().isEmpty() && Field(dialog, 2)->text().isEmpty() && Field(dialog, 3)->text().isEmpty();
}

/** Answers the confirmation (titled "Confirm wallet encryption") and "Wallet to be encrypted" with the given buttons. */
std::function<int(QDialog&)> Answers(int confirm, int last = QMessageBox::Yes)
{
    // Both answers are captured by value, so the returned function stays usable after this call
    // has ended. It is called with the box that is open and picks the answer by window title.
    return [confirm, last](QDialog& dialog) {
        if (dialog.windowTitle() == "Confirm wallet encryption") {
            auto& box{static_cast<QMessageBox&>(dialog)};
            // The user sees Continue and Back, and Back is what Enter picks.
            if (box.button(QMessageBox::Yes)->text() != "Continue" || box.button(QMessageBox::Cancel)->text() != "Back") return -1;
            // -1 is the code of no standard button, so a confirmation with the wrong texts or the
            // wrong default button is not answered with the requested one.
            if (box.defaultButton() != box.button(QMessageBox::Cancel)) return -1;
            return confirm;
        }
        if (dialog.windowTitle() == "Wallet to be encrypted") return last;
        // Boxes with other titles, such as the reports of failure or success, are closed with OK.
        return int(QMessageBox::Ok);
    };
}

const QString IMPORTANT_TEXT{"IMPORTANT: Any previous backups you have made of your wallet file should be replaced with the newly generated, encrypted wallet file."};
// Differs from the text for a changed passphrase in two places: it does not say "old", and it ends
// with the advice to set a new passphrase, which would be pointless to someone who is just setting
// one.
const QString NULL_UNLOCK_TEXT{
    "The passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — the first null character. If this is successful, please set a new passphrase to avoid this issue in the future."};
const QString NULL_CHANGE_TEXT{
    "The old passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — the first null character."};
const QString WRONG_TEXT{"The passphrase entered for the wallet decryption was incorrect."};

// Holds a function that builds the dialog, not the dialog itself: this object is created before
// main, when there is no QApplication yet and a widget cannot be constructed.
const GuiView change_passphrase_view{"askpassphrasedialog", [] { return new AskPassphraseDialog(AskPassphraseDialog::ChangePassphrase, nullptr); }};

QString WithZeroByte()
{
    // Seven characters: "sec", a zero, "ret". Code that took the text as a C string would stop
    // after three and try "sec".
    return QStringLiteral("sec") + QChar(0) + QStringLiteral("ret");
}

} // namespace

class AskPassphraseDialogTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void okFollowsTheModeTable()
    {
        // In shown, element 0 stands for field 1, hence the index i - 1 below. In fills, the
        // numbers are those of the fields themselves.
        struct Case {
            Mode mode;
            std::vector<bool> shown;
            // Which fields are filled (1, 2, 3) -> OK enabled.
            std::vector<std::pair<std::vector<int>, bool>> fills;
            QString title;
        };
        // Filling a hidden field must not enable OK: Unlock with 2 and 3 filled stays disabled, as
        // does Encrypt with 1 alone. ChangePassphrase needs all three, so the cases leave out each
        // field in turn.
        const std::vector<Case> cases{
            {Mode::Encrypt, {false, true, true}, {{{}, false}, {{2}, false}, {{3}, false}, {{2, 3}, true}, {{1}, false}}, "Encrypt wallet"},
            {Mode::Unlock, {true, false, false}, {{{}, false}, {{1}, true}, {{2, 3}, false}}, "Unlock wallet"},
            {Mode::UnlockForMigration, {true, false, false}, {{{}, false}, {{1}, true}, {{2, 3}, false}}, "Unlock wallet"},
            {Mode::ChangePassphrase, {true, true, true}, {{{}, false}, {{1, 2}, false}, {{2, 3}, false}, {{1, 3}, false}, {{1, 2, 3}, true}}, "Change passphrase"},
        };
        for (const Case& c : cases) {
            // Declared before the dialog, which gets a pointer to it, so that it is destroyed
            // after the dialog.
            SecureString out;
            AskPassphraseDialog dialog{c.mode, nullptr, &out};
            // isVisible() of a child is false until its window is shown, so without this call the
            // fields expected to be visible would fail the check.
            dialog.show();
            QCOMPARE(dialog.windowTitle(), c.title);
            for (int i{1}; i <= 3; ++i) {
                QCOMPARE(Field(dialog, i)->isVisible(), c.shown[i - 1]);
                QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("passLabel%1").arg(i))->isVisible(), c.shown[i - 1]);
            }
            for (const auto& [filled, enabled] : c.fills) {
                // Sets each of the three fields again, to "x" or to nothing, so no text from the
                // previous combination is left to influence the button.
                for (int i{1}; i <= 3; ++i) Field(dialog, i)->setText(std::count(filled.begin(), filled.end(), i) ? "x" : "");
                QCOMPARE(OkButton(dialog)->isEnabled(), enabled);
            }
        }
    }

    void encryptAsksFirstAndThenComparesOnTheModel()
    {
        ModelFixture f;
        AskPassphraseDialog dialog{Mode::Encrypt, nullptr};
        dialog.setModel(f.model.get());
        dialog.show();

        {
            // Back: nothing compared, nothing encrypted, the dialog stays open with empty fields.
            DialogRecorder boxes{Answers(QMessageBox::Cancel)};
            // The two passphrases differ, yet the confirmation is the one box that appears. So the
            // question comes before the comparison, and Back ends the attempt before a mismatch
            // can be noticed.
            Submit(dialog, "", "one", "two");
            QCOMPARE(boxes.count(), size_t{1});
            const auto confirm{boxes.records()[0]};
            QCOMPARE(confirm.title, QString("Confirm wallet encryption"));
            QCOMPARE(confirm.icon, int(QMessageBox::Question));
            QCOMPARE(confirm.text, QString("Warning: If you encrypt your wallet and lose your passphrase, you will <b>LOSE ALL OF YOUR ZLT</b>!<br><br>Are you sure you wish to encrypt your wallet?"));
            QVERIFY(dialog.isVisible());
            QVERIFY(FieldsEmpty(dialog));
        }
        {
            DialogRecorder boxes{Answers(QMessageBox::Yes)};
            // The same input with Yes now gets past the question: box 0 is the confirmation and
            // box 1 reports the mismatch.
            Submit(dialog, "", "one", "two");
            QCOMPARE(boxes.count(), size_t{2});
            QCOMPARE(boxes.records()[1].title, QString("Wallet encryption failed"));
            QCOMPARE(boxes.records()[1].text, QString("The supplied passphrases do not match."));
            QVERIFY(dialog.isVisible());
            QVERIFY(!f.wallet->encrypted);
        }
        {
            DialogRecorder boxes{Answers(QMessageBox::Yes)};
            // The third attempt on the same dialog goes through, so neither Back nor a mismatch
            // leaves it unusable.
            Submit(dialog, "", "new secret", "new secret");
            QCOMPARE(boxes.count(), size_t{2});
            const auto done{boxes.records()[1]};
            QCOMPARE(done.title, QString("Wallet encrypted"));
            QCOMPARE(done.icon, int(QMessageBox::Warning));
            // The text is checked in three parts, its start, the important notice in bold and its
            // end, so the wording between them can change without failing the test.
            QVERIFY(done.text.startsWith("<qt>Your wallet is now encrypted. Remember that encrypting your wallet cannot fully protect your zeltars"));
            QVERIFY(done.text.contains("<br><br><b>" + IMPORTANT_TEXT));
            QVERIFY(done.text.endsWith("</b></qt>"));
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QVERIFY(f.wallet->encrypted);
            // The result alone would not prove much, because the dialog also accepts when the
            // wallet fails to encrypt. The wallet's own state and passphrase settle it.
            QVERIFY(f.wallet->passphrase == SecureString{"new secret"});
        }
    }

    void encryptFailureInsideTheWalletStillAccepts()
    {
        ModelFixture f;
        f.wallet->encrypted = true; // the fake refuses a second encryption
        AskPassphraseDialog dialog{Mode::Encrypt, nullptr};
        dialog.setModel(f.model.get());
        DialogRecorder boxes{Answers(QMessageBox::Yes)};
        // The two passphrases match, so the attempt gets past the comparison and the failure comes
        // from the wallet.
        Submit(dialog, "", "p", "p");
        QCOMPARE(boxes.count(), size_t{2});
        QCOMPARE(boxes.records()[1].title, QString("Wallet encryption failed"));
        QCOMPARE(boxes.records()[1].text, QString("Wallet encryption failed due to an internal error. Your wallet was not encrypted."));
        // Accepted means here that the attempt is over, not that it worked. Whoever opened the
        // dialog has to ask the wallet whether it is encrypted.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void encryptWithAnOutputHandsThePassphraseOver()
    {
        // Runs the flow twice, with the last box answered by Cancel and then by Yes. No model is
        // set: with an output given, the dialog hands the passphrase over and encrypts nothing
        // itself.
        for (const int last : {int(QMessageBox::Cancel), int(QMessageBox::Yes)}) {
            SecureString out;
            AskPassphraseDialog dialog{Mode::Encrypt, nullptr, &out};
            dialog.show();
            DialogRecorder boxes{Answers(QMessageBox::Yes, last)};
            Submit(dialog, "", "chosen", "chosen");
            QCOMPARE(boxes.count(), size_t{2});
            QCOMPARE(boxes.records()[1].title, QString("Wallet to be encrypted"));
            QVERIFY(boxes.records()[1].text.startsWith("<qt>Your wallet is about to be encrypted. "));
            // The output is filled in both runs, also when the last box is cancelled. The caller
            // must check the result before using the passphrase.
            QVERIFY(out == SecureString{"chosen"});
            QCOMPARE(dialog.result(), last == QMessageBox::Cancel ? int(QDialog::Rejected) : int(QDialog::Accepted));
        }
    }

    void changePassphraseOutcomes()
    {
        // The fixture's wallet starts with the passphrase "secret", and passphrase_after shows
        // whether the change reached it.
        struct Case {
            QString old_pass, new_pass, repeat;
            QString title, text;
            bool accepted;
            std::string passphrase_after;
        };
        // The first case fails on the differing new passphrases, under the title used for
        // encryption. The next two fail on the old one: a wrong text, and one with a zero byte,
        // which gets its own explanation.
        const std::vector<Case> cases{
            {"secret", "a", "b", "Wallet encryption failed", "The supplied passphrases do not match.", false, "secret"},
            {"wrong", "new", "new", "Passphrase change failed", WRONG_TEXT, false, "secret"},
            {WithZeroByte(), "new", "new", "Passphrase change failed", NULL_CHANGE_TEXT, false, "secret"},
            {"secret", "new", "new", "Wallet encrypted", "Wallet passphrase was successfully changed.", true, "new"},
        };
        for (const Case& c : cases) {
            ModelFixture f;
            f.wallet->encrypted = true;
            AskPassphraseDialog dialog{Mode::ChangePassphrase, nullptr};
            dialog.setModel(f.model.get());
            dialog.show();
            DialogRecorder boxes;
            Submit(dialog, c.old_pass, c.new_pass, c.repeat);
            // A change that took ends once the scan after it has answered, off this thread.
            QTRY_COMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records()[0].title, c.title);
            QCOMPARE(boxes.records()[0].text, c.text);
            // A refusal leaves the dialog open for another attempt, while a successful change
            // closes it.
            QCOMPARE(dialog.isVisible(), !c.accepted);
            // The fields are emptied after a refusal as well as after a success, so the user types
            // the passphrases again.
            QVERIFY(FieldsEmpty(dialog));
            // Built from the two iterators because SecureString has an allocator of its own, and a
            // std::string does not convert to it.
            QVERIFY(f.wallet->passphrase == SecureString(c.passphrase_after.begin(), c.passphrase_after.end()));
        }
    }

    void unlockOutcomes()
    {
        struct Case {
            QString given;
            QString text; // empty: unlocked, no box
        };
        for (const Case& c : std::vector<Case>{{"wrong", WRONG_TEXT}, {WithZeroByte(), NULL_UNLOCK_TEXT}, {"secret", ""}}) {
            ModelFixture f;
            f.wallet->encrypted = true;
            // The wallet has to be both encrypted and locked, or there would be nothing to unlock.
            f.wallet->locked = true;
            SecureString out;
            AskPassphraseDialog dialog{Mode::Unlock, nullptr, &out};
            dialog.setModel(f.model.get());
            dialog.show();
            DialogRecorder boxes;
            Submit(dialog, c.given, "", "");
            // Checked before waiting for the result: the passphrase must be gone from the fields
            // once OK has been handled, and not after the scan has ended.
            QVERIFY(FieldsEmpty(dialog));
            if (c.text.isEmpty()) {
                // Success arrives late, when the scan that follows the unlock has answered from
                // another thread, so the test waits for it. The refusals below are reported inside
                // Submit and need no wait.
                QTRY_COMPARE(dialog.result(), int(QDialog::Accepted));
                QCOMPARE(boxes.count(), size_t{0});
                QVERIFY(!f.wallet->locked);
                QVERIFY(out == SecureString{"secret"});
            } else {
                QCOMPARE(boxes.count(), size_t{1});
                QCOMPARE(boxes.records()[0].title, QString("Wallet unlock failed"));
                QCOMPARE(boxes.records()[0].text, c.text);
                QVERIFY(dialog.isVisible());
                QVERIFY(f.wallet->locked);
                // A refused passphrase must not reach the caller's output, which is filled by the
                // successful unlock with "secret".
                QVERIFY(out.empty());
            }
        }
    }

    void theScanAfterAnUnlockEndsTheDialog()
    {
        // The scan waits off this thread until the test lets it answer; meanwhile the dialog is open
        // and disabled, a second OK starts nothing, and a close asks the scan to stop.
        struct Case {
            // fails makes the scan return an error, and closed rejects the dialog while the scan
            // is running. titles lists the expected boxes in order, and result is how the dialog
            // must end.
            Mode mode;
            bool fails;
            bool closed;
            std::vector<QString> titles;
            int result;
        };
        const QString pruned{"The blocks since the wallet's held block are pruned: reindex to scan them."};
        // A failed scan gets a box of its own but does not undo the unlock, so the dialog is still
        // accepted. A close turns the result into Rejected and drops the "Wallet encrypted" box,
        // while the scan's error is still shown: compare the last two cases.
        const std::vector<Case> cases{
            {Mode::Unlock, false, false, {}, QDialog::Accepted},
            {Mode::Unlock, true, false, {"Wallet unlocked"}, QDialog::Accepted},
            {Mode::Unlock, false, true, {}, QDialog::Rejected},
            {Mode::ChangePassphrase, false, false, {"Wallet encrypted"}, QDialog::Accepted},
            {Mode::ChangePassphrase, true, false, {"Wallet unlocked", "Wallet encrypted"}, QDialog::Accepted},
            {Mode::ChangePassphrase, true, true, {"Wallet unlocked"}, QDialog::Rejected},
        };
        for (const Case& c : cases) {
            ModelFixture f;
            f.wallet->encrypted = true;
            f.wallet->locked = true;
            std::promise<void> release;
            std::shared_future<void> released{release.get_future()};
            // Atomic because the scan sets them on its own thread while the test reads them here.
            std::atomic<bool> started{false}, on_gui_thread{false};
            // The function refers to local variables of this loop, so the scan has to be over
            // before the round ends. The wait for the dialog to disappear sees to that.
            f.wallet->on_scan = [&]() -> util::Result<void> {
                on_gui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
                started = true;
                // The limit of 60 seconds lets the scan return even when a failed check leaves the
                // test before the promise is fulfilled.
                released.wait_for(std::chrono::seconds{60});
                if (c.fails) return util::Error{UntranslatedText(pruned.toStdString())};
                return {};
            };
            AskPassphraseDialog dialog{c.mode, nullptr};
            dialog.setModel(f.model.get());
            dialog.show();
            DialogRecorder boxes;
            Submit(dialog, "secret", "new", "new");
            // From here on the scan is known to be waiting, so the checks that follow look at the
            // dialog in the middle of it and not before.
            QTRY_VERIFY(started);
            QVERIFY(!on_gui_thread);
            QVERIFY(!dialog.isEnabled());
            // accept() is called although the dialog is disabled, so it must itself turn a second
            // submission down. The count of one scan, checked at the end, proves it.
            Submit(dialog, "secret", "new", "new");
            if (c.closed) dialog.reject();
            bool fired{false};
            // A timer of zero fires once the event loop turns. This shows that the GUI thread is
            // not blocked by the scan, and gives a close or a box that was queued too early the
            // chance to appear.
            QTimer::singleShot(0, [&] { fired = true; });
            QTRY_VERIFY(fired);
            // Even after reject() the dialog stays up: closing it asks for the stop, and the
            // scan's answer then ends the dialog.
            QVERIFY(dialog.isVisible());
            QCOMPARE(boxes.count(), size_t{0});
            QCOMPARE(f.wallet->count("requestRescanAbort"), size_t(c.closed ? 1 : 0));
            release.set_value();

            QTRY_VERIFY(!dialog.isVisible());
            QCOMPARE(dialog.result(), c.result);
            // The dialog was disabled for the scan and must be usable again afterwards.
            QVERIFY(dialog.isEnabled());
            QCOMPARE(f.wallet->count("scanBlocksPassedWhileLocked"), size_t{1});
            QCOMPARE(boxes.count(), c.titles.size());
            for (size_t i{0}; i < c.titles.size(); ++i) QCOMPARE(boxes.records()[i].title, c.titles[i]);
            // The scan's error comes first, before the box that confirms a changed passphrase.
            if (c.fails) QCOMPARE(boxes.records()[0].text, pruned);
            // Holds for the closed case too: the close stops the scan and makes the result
            // Rejected, but the wallet stays unlocked.
            if (c.mode == Mode::Unlock) QVERIFY(!f.wallet->locked);
        }
    }

    void aCloseBeforeTheScanBeginsStillStopsIt()
    {
        // As the wallet's scan does, this one forgets a stop request made before it began and then
        // runs until it is asked to stop: a close that came before its start must still end it.
        for (const Mode mode : {Mode::Unlock, Mode::ChangePassphrase}) {
            ModelFixture f;
            f.wallet->encrypted = true;
            f.wallet->locked = true;
            std::promise<void> begin;
            std::shared_future<void> may_begin{begin.get_future()};
            std::atomic<bool> waiting{false}, stopped{false};
            f.wallet->on_scan = [&]() -> util::Result<void> {
                waiting = true;
                may_begin.wait_for(std::chrono::seconds{60});
                // Wipes out a stop request that came earlier. The test calls reject() once, before
                // this point, so the loop below can end early just if the stop is requested again
                // after the scan has begun.
                f.wallet->abort_requested = false;
                f.wallet->fireShowProgress("Rescanning…", 0);
                const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
                while (!f.wallet->abort_requested && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds{1});
                }
                // The loop ends either by a stop request or by the deadline. Saving the flag tells
                // the two apart, since the dialog closes in both cases.
                stopped = f.wallet->abort_requested.load();
                return {};
            };
            AskPassphraseDialog dialog{mode, nullptr};
            dialog.setModel(f.model.get());
            dialog.show();
            DialogRecorder boxes;
            Submit(dialog, "secret", "new", "new");
            // Waits until the scan's thread is inside the function but not yet past the reset.
            // That is the moment in which a close could get lost.
            QTRY_VERIFY(waiting);
            // The order of this and the next call is the point of the test: the close comes first,
            // then the scan is allowed to begin.
            dialog.reject();
            begin.set_value();
            QTRY_VERIFY(!dialog.isVisible());
            QVERIFY(stopped);
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
            // A closed dialog shows no box, in ChangePassphrase mode as well, where an undisturbed
            // run would end with "Wallet encrypted".
            QCOMPARE(boxes.count(), size_t{0});
        }
    }

    void withoutAModelOkDoesNothing()
    {
        for (const Mode mode : {Mode::Unlock, Mode::ChangePassphrase}) {
            AskPassphraseDialog dialog{mode, nullptr};
            dialog.show();
            DialogRecorder boxes;
            Submit(dialog, "old", "new", "new");
            QVERIFY(dialog.isVisible());
            // The text is still in the field, unlike after a refusal by the wallet: with no model
            // the submission ends before the fields are cleared.
            QCOMPARE(Field(dialog, 1)->text(), QString("old"));
            QCOMPARE(boxes.count(), size_t{0});
        }
        // The migration prompt hands the passphrase over untried.
        SecureString out;
        // This mode needs no model, because the passphrase is not checked here. Whoever reads the
        // output has to find out whether it is right.
        AskPassphraseDialog dialog{Mode::UnlockForMigration, nullptr, &out};
        Submit(dialog, "legacy pass", "", "");
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(out == SecureString{"legacy pass"});
        QVERIFY(FieldsEmpty(dialog));
    }

    void capsLockHint()
    {
        const QString warning{"Warning: The Caps Lock key is on!"};
        AskPassphraseDialog dialog{Mode::Unlock, nullptr};
        dialog.show();
        QLineEdit* field{Field(dialog, 1)};
        // The steps run in order on the same dialog, so an expected text can depend on the step
        // before. A digit or a dash has no case and leaves the hint as it is: "7" keeps the
        // warning that "A" raised, and "3" keeps it off after "B" with Shift.
        struct Step {
            char key;
            Qt::KeyboardModifiers modifiers;
            QString expected;
        };
        // Characters as the keyboard sends them: an upper-case letter without Shift, or a
        // lower-case one with it, means Caps Lock is on.
        const std::vector<Step> steps{
            {'a', Qt::NoModifier, ""},
            {'A', Qt::NoModifier, warning},
            {'7', Qt::NoModifier, warning},
            {'b', Qt::NoModifier, ""},
            {'a', Qt::ShiftModifier, warning},
            {'-', Qt::ShiftModifier, warning},
            {'B', Qt::ShiftModifier, ""},
            {'3', Qt::NoModifier, ""},
        };
        for (const Step& s : steps) {
            QTest::keyClick(field, s.key, s.modifiers);
            QVERIFY2(CapsText(dialog) == s.expected, &s.key);
        }
        // The keys all arrived in the field in order, so watching them for the hint does not
        // swallow them.
        QCOMPARE(field->text(), QString("aA7ba-B3"));
        // The Caps Lock key itself toggles the hint on the dialog.
        QTest::keyClick(&dialog, Qt::Key_CapsLock);
        // The hint was off after the last typed key, so one press turns it on and the next one off
        // again. The key goes to the dialog and not to the field, so it works wherever the focus
        // is.
        QCOMPARE(CapsText(dialog), warning);
        QTest::keyClick(&dialog, Qt::Key_CapsLock);
        QCOMPARE(CapsText(dialog), QString());
    }

    void fieldLimitsAndShowPassphrase()
    {
        AskPassphraseDialog dialog{Mode::ChangePassphrase, nullptr};
        dialog.show();
        auto* show{dialog.findChild<QCheckBox*>("toggleShowPasswordButton")};
        QCOMPARE(show->text(), QString("Show passphrase"));
        for (int i{1}; i <= 3; ++i) {
            // The text is five characters over the limit and must be cut to exactly the maximum in
            // each of the three fields.
            Field(dialog, i)->setText(QString(AskPassphraseDialog::MaxPassphraseLength + 5, 'x'));
            QCOMPARE(Field(dialog, i)->text().size(), AskPassphraseDialog::MaxPassphraseLength);
            QCOMPARE(Field(dialog, i)->echoMode(), QLineEdit::Password);
        }
        // One checkbox switches all three fields between dots and plain text, and clearing it must
        // hide them again.
        show->setChecked(true);
        for (int i{1}; i <= 3; ++i) QCOMPARE(Field(dialog, i)->echoMode(), QLineEdit::Normal);
        show->setChecked(false);
        for (int i{1}; i <= 3; ++i) QCOMPARE(Field(dialog, i)->echoMode(), QLineEdit::Password);
    }

    void noPassphraseReachesTheLog()
    {
        // Created first and outside the inner block, so it also records what is logged while the
        // dialogs, the model and the recorder are destroyed.
        MessageCapture log;
        {
            ModelFixture f;
            AskPassphraseDialog dialog{Mode::Encrypt, nullptr};
            dialog.setModel(f.model.get());
            DialogRecorder boxes{Answers(QMessageBox::Yes)};
            // The passphrases of this test all contain "Passphrase" with a capital P, so a single
            // case-sensitive search finds each of them, while the dialog's own texts write the
            // word in lower case.
            Submit(dialog, "", "Hunter2Passphrase", "Hunter2Passphrase");
            AskPassphraseDialog change{Mode::ChangePassphrase, nullptr};
            change.setModel(f.model.get());
            // Depends on the step before: the old passphrase is the one that the wallet was just
            // encrypted with.
            Submit(change, "Hunter2Passphrase", "Other3Passphrase", "Other3Passphrase");
            AskPassphraseDialog unlock{Mode::Unlock, nullptr};
            unlock.setModel(f.model.get());
            // A wrong passphrase covers the path of a refusal, where the entered text might slip
            // into an error message.
            Submit(unlock, "Wrong4Passphrase", "", "");
            // Proves that the encryption and the change really took place. Otherwise the log could
            // lack the passphrases simply because nothing had happened.
            QVERIFY(f.wallet->passphrase == SecureString{"Other3Passphrase"});
            for (const auto& record : boxes.records()) {
                QVERIFY(!record.text.contains("Passphrase"));
            }
        }
        // The search is for the bare word, so a log line that names the dialog's class would fail
        // as well.
        for (const QString& message : log.messages()) QVERIFY2(!message.contains("Passphrase"), qPrintable(message));
    }
};

ZELTAR_GUI_TEST(AskPassphraseDialogTests)

#include "askpassphrasedialog_tests.moc"
