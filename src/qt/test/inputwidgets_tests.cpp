// The value combo box, the validated line edit, the plain-copy text edit and the address
// validators, alone and as address entry prepares them.
#include <qt/test/guitest.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <qt/addressvalidators.h>
#include <qt/guiutil.h>
#include <qt/plaincopytextedit.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <uint256.h>

#include <QApplication>
#include <QFocusEvent>
#include <QMimeData>
#include <QRegularExpressionValidator>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <array>
#include <memory>
#include <string>

namespace {

// styleSheet() gives back the text last set, so this must match the widget's string character for
// character, spacing included. The cases read the mark by comparing with it: RED is refused, an
// empty sheet is unmarked.
const QString RED{QStringLiteral("QValidatedLineEdit { border: 3px solid #FF8080}")};

/** Accepts exactly one text, as a check validator does with a complete address. */
class OnlyValidator : public QValidator
{
public:
    explicit OnlyValidator(QString accepted) : m_accepted{std::move(accepted)} {}
    // Never answers Intermediate and leaves both text and cursor alone, so a verdict depends on
    // nothing but the equality.
    State validate(QString& input, int&) const override { return input == m_accepted ? Acceptable : Invalid; }

private:
    QString m_accepted;
};

// Delivers the event synchronously, so the widget's handler has run when this returns. The real
// keyboard focus does not move, which lets the cases work without a shown or active window.
void sendFocus(QWidget& widget, QEvent::Type type)
{
    QFocusEvent event{type, Qt::OtherFocusReason};
    QApplication::sendEvent(&widget, &event);
}

// The text is taken by reference because validate() may rewrite it: the caller gets the verdict as
// the result and the cleaned text in its own variable.
QValidator::State entryVerdict(QString& text)
{
    ZeltarAddressEntryValidator validator{nullptr};
    int pos{0};
    return validator.validate(text, pos);
}

// Fills all 20 bytes (160 bits) with one value, so equal arguments give equal hashes and the
// addresses built from them are the same in each run.
uint160 someHash(unsigned char fill)
{
    std::array<unsigned char, 20> bytes;
    bytes.fill(fill);
    return uint160{bytes};
}

// The using declaration makes the protected Qt hook public, so a case can ask for the copied data
// without going through the system clipboard.
class PlainCopyProbe : public PlainCopyTextEdit
{
public:
    using PlainCopyTextEdit::createMimeDataFromSelection;
};

} // namespace

// Each case builds its own widgets, so nothing carries over between them except the selected
// chain, which is global to the process. It decides how addresses are encoded and which are
// accepted; a case that changes it has to put regtest back.
class InputWidgetsTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this once before the first case and before the data functions, which already
    // encode an address and so need a chain.
    void initTestCase()
    {
        SelectChainParams(ChainType::REGTEST);
    }

    void valueComboBox()
    {
        QValueComboBox box;
        box.addItem("one", 1);
        box.addItem("two", 2);
        // Spying starts after the items are added, because the first addItem selects index 0. The
        // counts below therefore cover the setValue calls alone.
        QSignalSpy changed{&box, &QValueComboBox::valueChanged};
        QCOMPARE(box.value(), QVariant{1});

        box.setValue(2);
        QCOMPARE(box.currentIndex(), 1);
        QCOMPARE(box.value(), QVariant{2});
        QCOMPARE(changed.count(), 1);

        // A value no item holds deselects instead of keeping the old item: the index becomes -1,
        // value() is an invalid QVariant, and the change is still signalled.
        box.setValue(99);
        QCOMPARE(box.currentIndex(), -1);
        QVERIFY(!box.value().isValid());
        QCOMPARE(changed.count(), 2);

        // Another role holds other values.
        box.setItemData(0, "first", Qt::UserRole + 1);
        // Neither the new item data nor the change of role signals: the count goes from 2 to 3
        // with the setValue that follows.
        box.setValueRole(Qt::UserRole + 1);
        box.setValue("first");
        QCOMPARE(box.currentIndex(), 0);
        QCOMPARE(box.value(), QVariant{"first"});
        QCOMPARE(changed.count(), 3);
        // Item delegates and QDataWidgetMapper find the property to read and write through the
        // USER flag, so it has to be "value" and not one inherited from QComboBox.
        QCOMPARE(box.metaObject()->userProperty().name(), "value");
    }

    // Both validators refuse the empty text: \d+ needs at least one digit and so answers
    // Intermediate, and the second accepts another text. The field must stay unmarked all the
    // same, after setText and after losing focus.
    void emptyTextIsValidWhateverTheValidatorsSay()
    {
        QValidatedLineEdit edit;
        edit.setValidator(new QRegularExpressionValidator(QRegularExpression{"\\d+"}, &edit));
        OnlyValidator never{"never typed"};
        edit.setFocusOutValidator(&never);
        edit.setText("");
        QCOMPARE(edit.styleSheet(), QString{});
        sendFocus(edit, QEvent::FocusOut);
        QCOMPARE(edit.styleSheet(), QString{});
        QVERIFY(edit.isInputValid());
    }

    void markingFollowsTypingAndFocus()
    {
        QValidatedLineEdit edit;
        QSignalSpy checked{&edit, &QValidatedLineEdit::validationDidChange};
        OnlyValidator only{"good"};
        edit.setFocusOutValidator(&only);
        // Setting the validator runs a check at once, hence one signal before any text is set. The
        // signal carries the edit itself, so one slot can serve several fields.
        QCOMPARE(checked.count(), 1);
        QCOMPARE(checked.at(0).at(0).value<QValidatedLineEdit*>(), &edit);

        edit.setText("bad");
        QCOMPARE(edit.styleSheet(), RED);
        QVERIFY(!edit.isInputValid());
        QCOMPARE(checked.count(), 2);

        // The first change clears the mark; leaving the field judges it again.
        QTest::keyClick(&edit, Qt::Key_X);
        QCOMPARE(edit.text(), QStringLiteral("badx"));
        QCOMPARE(edit.styleSheet(), QString{});
        sendFocus(edit, QEvent::FocusOut);
        QCOMPARE(edit.styleSheet(), RED);
        // One more than before the key press: typing cleared the mark without a check, and the
        // focus loss made the third. FocusIn below clears without a check too, so the two
        // setText("good") calls bring the count to 5.
        QCOMPARE(checked.count(), 3);
        sendFocus(edit, QEvent::FocusIn);
        QCOMPARE(edit.styleSheet(), QString{});

        edit.setText("good");
        QCOMPARE(edit.styleSheet(), QString{});
        QVERIFY(edit.isInputValid());
        // Every check signals, also when the marking stays.
        edit.setText("good");
        QCOMPARE(checked.count(), 5);

        edit.setText("bad");
        edit.clearField();
        QCOMPARE(edit.styleSheet(), QString{});
        QCOMPARE(edit.text(), QString{});
    }

    // There is no focus-out validator here, so the verdict is that of the edit's ordinary
    // validator. setText can place "12a" in the field although typing the "a" would be refused,
    // which is why the mark is needed.
    void ownValidatorRefusalMarksRed()
    {
        QValidatedLineEdit edit;
        edit.setValidator(new QRegularExpressionValidator(QRegularExpression{"\\d+"}, &edit));
        edit.setText("12a");
        QCOMPARE(edit.styleSheet(), RED);
        edit.setText("12");
        QCOMPARE(edit.styleSheet(), QString{});
    }

    void disablingClearsTheMark()
    {
        QValidatedLineEdit edit;
        OnlyValidator only{"good"};
        edit.setFocusOutValidator(&only);
        edit.setText("bad");
        QCOMPARE(edit.styleSheet(), RED);

        // Disabling takes the mark away but keeps the text, which is still "bad".
        edit.setEnabled(false);
        QVERIFY(!edit.isEnabled());
        QCOMPARE(edit.styleSheet(), QString{});
        // The second validator refuses, so the forced marking answers.
        QVERIFY(edit.isInputValid());
        edit.setText("good");
        QVERIFY(edit.isInputValid());
        // setText judges even a disabled field.
        edit.setText("bad");
        QCOMPARE(edit.styleSheet(), RED);
        QVERIFY(!edit.isInputValid());

        edit.setEnabled(false);
        // Enabling judges the text again: the mark that disabling had cleared comes back without
        // an edit or a focus change.
        edit.setEnabled(true);
        QVERIFY(edit.isEnabled());
        QCOMPARE(edit.styleSheet(), RED);
    }

    // setValid acts on a change of state, not on each call. The field starts valid, so the first
    // true leaves the custom sheet; false replaces it with RED; a repeated false leaves the sheet
    // set in between. Going back to valid empties the sheet and does not restore the custom one.
    void setValidWithTheCurrentValueLeavesTheStyle()
    {
        QValidatedLineEdit edit;
        const QString own{QStringLiteral("QValidatedLineEdit { color: blue }")};
        edit.setStyleSheet(own);
        edit.setValid(true);
        QCOMPARE(edit.styleSheet(), own);
        edit.setValid(false);
        QCOMPARE(edit.styleSheet(), RED);
        edit.setStyleSheet(own);
        edit.setValid(false);
        QCOMPARE(edit.styleSheet(), own);
        edit.setValid(true);
        QCOMPARE(edit.styleSheet(), QString{});
    }

    void plainCopyGivesPlainTextOnly()
    {
        PlainCopyProbe edit;
        edit.setHtml("<p><b>bold</b> and <a href=\"x\">link</a></p>");
        edit.selectAll();
        // The caller owns the returned data, hence the unique_ptr.
        const std::unique_ptr<QMimeData> data{edit.createMimeDataFromSelection()};
        // Comparing the whole list also rules out other rich formats, so a paste into a rich
        // editor carries no markup or link target.
        QCOMPARE(data->formats(), QStringList{"text/plain"});
        QVERIFY(!data->hasHtml());
        QCOMPARE(data->text(), QStringLiteral("bold and link"));
    }

    // Rows for entryValidator, which Qt Test pairs by the _data suffix. The entry validator judges
    // characters and not whole addresses, so "ABCXYZ0189" is Acceptable. Refused rows expect their
    // text unchanged.
    void entryValidator_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("cleaned");
        const QString address{QString::fromStdString(EncodeDestination(WitnessV0KeyHash{someHash(7)}))};
        // The zero-width space is a format character and QChar::isSpace() is false for it, so
        // dropping ordinary blanks would not be enough.
        QTest::newRow("pasted with blank, line break, zero-width space") << (" " + address + "\n" + QChar{0x200B}) << int(QValidator::Acceptable) << address;
        QTest::newRow("tab and byte-order mark") << (QChar{0xFEFF} + QString{"ab\tc"} + QChar{0x2028}) << int(QValidator::Acceptable) << "abc";
        QTest::newRow("hyphen") << "ab-c" << int(QValidator::Invalid) << "ab-c";
        QTest::newRow("capital I") << "abIc" << int(QValidator::Invalid) << "abIc";
        QTest::newRow("capital O") << "O" << int(QValidator::Invalid) << "O";
        QTest::newRow("lowercase i, o, l") << "iol" << int(QValidator::Acceptable) << "iol";
        QTest::newRow("other capitals and digits") << "ABCXYZ0189" << int(QValidator::Acceptable) << "ABCXYZ0189";
        QTest::newRow("non-ASCII letter") << QString::fromUtf8("ab\xC3\xA9") << int(QValidator::Invalid) << QString::fromUtf8("ab\xC3\xA9");
        // Cleans down to an empty text yet is Acceptable, while a text that arrives empty is
        // Intermediate: the two rows keep these cases apart.
        QTest::newRow("blanks only") << "  \n " << int(QValidator::Acceptable) << "";
        QTest::newRow("empty") << "" << int(QValidator::Intermediate) << "";
    }
    void entryValidator()
    {
        QFETCH(QString, text);
        QFETCH(int, state);
        QFETCH(QString, cleaned);
        // Must run before the comparison of text, which it rewrites in place. The cast fits the
        // column, declared as int.
        QCOMPARE(int(entryVerdict(text)), state);
        QCOMPARE(text, cleaned);
    }

    void checkValidatorAndAddressEntry()
    {
        const CTxDestination destination{WitnessV0KeyHash{someHash(9)}};
        const QString regtest{QString::fromStdString(EncodeDestination(destination))};
        // The same hash encoded for another chain: well formed, but not an address of the selected
        // one. The temporary parameters live until the full expression ends, and the encoded
        // string is a copy.
        const QString main{QString::fromStdString(EncodeDestination(destination, *BuildChainParams(globalArgs, ChainType::MAIN)))};
        QVERIFY(regtest != main);

        ZeltarAddressCheckValidator check{nullptr};
        int pos{0};
        QString text{regtest};
        QCOMPARE(check.validate(text, pos), QValidator::Acceptable);
        text = main;
        QCOMPARE(check.validate(text, pos), QValidator::Invalid);
        QCOMPARE(text, main);

        QWidget parent;
        auto* edit{new QValidatedLineEdit(&parent)};
        GUIUtil::prepareAddressEntry(edit, &parent);
        QCOMPARE(parent.focusProxy(), edit);
        QVERIFY(qobject_cast<const ZeltarAddressEntryValidator*>(edit->validator()));
        // The validators are children of the parent widget and are freed with it. The parent also
        // passes its focus on to the edit.
        QCOMPARE(edit->validator()->parent(), &parent);
        QCOMPARE(parent.findChildren<ZeltarAddressCheckValidator*>().size(), 1);

        // Typing and pasting are cleaned; the complete text is judged on leaving the field.
        edit->insert(" " + regtest + "\n" + QChar{0x200B});
        QCOMPARE(edit->text(), regtest);
        sendFocus(*edit, QEvent::FocusOut);
        QCOMPARE(edit->styleSheet(), QString{});
        QVERIFY(edit->isInputValid());

        edit->clear();
        edit->insert(main);
        QCOMPARE(edit->text(), main);
        // An address of the wrong chain has acceptable characters, so the entry validator lets it
        // in unmarked; the check validator refuses it when focus leaves.
        QCOMPARE(edit->styleSheet(), QString{});
        sendFocus(*edit, QEvent::FocusOut);
        QCOMPARE(edit->styleSheet(), RED);
        QVERIFY(!edit->isInputValid());

        // Unlike setText, insert() goes through the entry validator, which refuses the hyphen, so
        // the edit keeps its former text.
        edit->insert("-");
        QCOMPARE(edit->text(), main);
    }

    void placeholderExamplesAreNoAddresses()
    {
        const struct {
            ChainType chain;
            QString prefix;
            int length;
        } chains[]{
            {ChainType::MAIN, "zt1p", 62},
            {ChainType::TESTNET, "tzt1p", 62},
            {ChainType::SIGNET, "tzt1p", 62},
            {ChainType::TESTNET4, "tzt1p", 62},
            {ChainType::REGTEST, "ztrt1p", 64},
        };
        const QString pattern{QStringLiteral("Enter a Zeltar address (e.g. %1)")};
        for (const auto& c : chains) {
            // The selection must come before prepareAddressEntry, since the example is made for
            // the chain selected at that moment.
            SelectChainParams(c.chain);
            QWidget parent;
            auto* edit{new QValidatedLineEdit(&parent)};
            GUIUtil::prepareAddressEntry(edit, &parent);
            const QString placeholder{edit->placeholderText()};
            QVERIFY2(placeholder.startsWith(pattern.left(pattern.indexOf("%1"))) && placeholder.endsWith(")"), qPrintable(placeholder));
            // Cuts out what stands in place of "%1"; the 2 is the length of that marker. The
            // pattern has 32 characters with the marker at 29, so a 62-character example gives a
            // placeholder of 92 and mid(29, 92 - 32 + 2) takes 62.
            const QString example{placeholder.mid(pattern.indexOf("%1"), placeholder.size() - pattern.size() + 2)};
            QCOMPARE(pattern.arg(example), placeholder);
            QVERIFY2(example.startsWith(c.prefix), qPrintable(example));
            QCOMPARE(int(example.size()), c.length);
            // The example looks like an address but must not pass as one, so that a user who
            // copies it cannot pay to it.
            QVERIFY(!IsValidDestinationString(example.toStdString()));
            QCOMPARE(edit->font(), GUIUtil::monospaceFont(false));
        }
        SelectChainParams(ChainType::REGTEST);
    }
};

ZELTAR_GUI_TEST(InputWidgetsTests)

#include "inputwidgets_tests.moc"
