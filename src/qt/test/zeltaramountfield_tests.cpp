// The amount field typed into as a user would: what typing refuses, the rewrite when editing
// ends, stepping within the bounds, unit changes and the red border of a failed validation.
#include <qt/test/guitest.h>

#include <qt/guiutil.h>
#include <qt/qvaluecombobox.h>
#include <qt/zeltaramountfield.h>
#include <qt/zeltarunits.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

namespace {

// Matched as a whole string against the spin box's style sheet, so a change to the border style in
// the widget must be repeated here.
const QString INVALID{QStringLiteral("border: 3px solid #FF8080")};

/** A field with handles on its spin box, the spin box's line edit and the unit selector. */
struct FieldFixture {
    // Members are initialised in declaration order: the field must exist before it is searched,
    // and spin must be set before edit is looked up through it. Moving the declarations below
    // would break this.
    FieldFixture()
        : spin{field.findChild<QAbstractSpinBox*>()}, edit{spin->findChild<QLineEdit*>()}, unit{field.findChild<QValueComboBox*>()} {}
    QString text() const { return edit->text(); }
    void type(const QString& keys) { QTest::keyClicks(spin, keys); }
    /** Ends the edit as leaving the field does. */
    void finishEditing()
    {
        // The event is sent by hand, so the field needs neither a visible window nor real focus.
        // sendEvent delivers it before returning, so the rewritten text can be checked at once.
        QFocusEvent out{QEvent::FocusOut, Qt::TabFocusReason};
        QApplication::sendEvent(spin, &out);
    }
    void key(Qt::Key key) { QTest::keyClick(spin, key); }

    ZeltarAmountField field;
    QAbstractSpinBox* spin;
    QLineEdit* edit;
    QValueComboBox* unit;
};

// Lets expected texts be written with plain spaces: each becomes U+2009, the thin space the field
// puts between digit groups.
QString grouped(const char* text)
{
    return QString::fromUtf8(text).replace(QLatin1Char(' '), QChar{0x2009});
}

// The field is created without a parent, so whoever calls the lambda has to take ownership of it.
const GuiView amount_view{"amountfield", [] {
                              auto* field{new ZeltarAmountField};
                              field->setValue(123'456'789);
                              return field;
                          }};

} // namespace

// Qt Test runs each slot as a test, except those ending in _data, which fill the table for the
// slot of the same name. Rename such a pair together.
class AmountFieldTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A refused key is dropped and the next one is tried against the text so far: in "1.2.3" the
    // second point is lost and the 3 joins "1.2" to give "1.23".
    void typing_data()
    {
        QTest::addColumn<ZeltarUnit>("unit");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("text");
        QTest::newRow("comma is a point") << ZeltarUnit::ZLT << "1," << "1.";
        QTest::newRow("eight decimals") << ZeltarUnit::ZLT << "1.12345678" << "1.12345678";
        QTest::newRow("ninth decimal refused") << ZeltarUnit::ZLT << "1.123456789" << "1.12345678";
        QTest::newRow("second point refused") << ZeltarUnit::ZLT << "1.2.3" << "1.23";
        QTest::newRow("letters refused") << ZeltarUnit::ZLT << "1a" << "1";
        QTest::newRow("zlet point alone") << ZeltarUnit::ZLET << "5." << "5.";
        QTest::newRow("zlet no decimal") << ZeltarUnit::ZLET << "5.1" << "5.";
        QTest::newRow("lone minus") << ZeltarUnit::ZLT << "-" << "-";
        // A minus may stand alone while typing, but the digit after it would make a negative
        // amount, so only the minus is left.
        QTest::newRow("minus and digit refused") << ZeltarUnit::ZLT << "-1" << "-";
        QTest::newRow("the maximum") << ZeltarUnit::ZLT << "21000000" << "21000000";
        QTest::newRow("above the maximum refused") << ZeltarUnit::ZLT << "21000001" << "2100000";
        // Seven decimal zeros still equal the maximum. The final 1 would exceed it by the smallest
        // unit, so that key alone is lost.
        QTest::newRow("one zlettin above refused") << ZeltarUnit::ZLT << "21000000.00000001" << "21000000.0000000";
        QTest::newRow("zlet above the maximum refused") << ZeltarUnit::ZLET << "2100000000000001" << "210000000000000";
    }

    void typing()
    {
        QFETCH(ZeltarUnit, unit);
        QFETCH(QString, keys);
        QFETCH(QString, text);
        FieldFixture f;
        f.field.selectUnit(unit);
        // Created after the unit is selected, so that a signal from the unit change cannot enter
        // the count.
        QSignalSpy changed{&f.field, &ZeltarAmountField::valueChanged};
        f.type(keys);
        QCOMPARE(f.text(), text);
        // Every accepted keystroke is an edit the field reports.
        QCOMPARE(changed.count(), text.size());
    }

    void endingTheEdit_data()
    {
        QTest::addColumn<QString>("keys");
        // Test data is matched by exact type, so every row has to stream a qint64. A bare integer
        // literal would not fit the column.
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<QString>("text");
        const qint64 money{ZeltarUnits::maximumAmount()};
        QTest::newRow("decimals filled in") << "1.5" << money << "1.50000000";
        QTest::newRow("digits grouped") << "1000" << money << grouped("1 000.00000000");
        QTest::newRow("lone minus is zero") << "-" << money << "0.00000000";
        // Typing checks the money limit, not the field's own maximum, so the 5 is accepted and
        // only cut to 1.00000000 when editing ends.
        QTest::newRow("clamped to the maximum") << "5" << qint64{100'000'000} << "1.00000000";
        QTest::newRow("empty stays empty") << "" << money << "";
    }

    void endingTheEdit()
    {
        QFETCH(QString, keys);
        QFETCH(qint64, maximum);
        QFETCH(QString, text);
        FieldFixture f;
        f.field.setMaximumAmount(maximum);
        f.type(keys);
        f.finishEditing();
        QCOMPARE(f.text(), text);
    }

    void emptyNotAllowedBecomesTheMinimum()
    {
        FieldFixture f;
        f.field.setEmptyAllowed(false);
        f.field.setMinimumAmount(1'000);
        f.finishEditing();
        QCOMPARE(f.text(), QStringLiteral("0.00001000"));
        // Typed amounts below the minimum are raised to it as well.
        f.edit->clear();
        // This is 100 in the smallest unit, below the minimum of 1,000.
        f.type("0.000001");
        f.finishEditing();
        QCOMPARE(f.text(), QStringLiteral("0.00001000"));
    }

    void stepping()
    {
        FieldFixture f;
        QSignalSpy changed{&f.field, &ZeltarAmountField::valueChanged};
        // Up from empty, by the default step.
        f.key(Qt::Key_Up);
        QCOMPARE(f.text(), QStringLiteral("0.00100000"));
        QCOMPARE(changed.count(), 1);
        f.key(Qt::Key_Down);
        QCOMPARE(f.text(), QStringLiteral("0.00000000"));

        // At the minimum down is disabled: an unformatted text stays as it is.
        f.edit->clear();
        // A step would rewrite the text as "0.00000000", so a bare "0" afterwards proves that none
        // was taken.
        f.type("0");
        const int edits{int(changed.count())};
        f.key(Qt::Key_Down);
        QCOMPARE(f.text(), QStringLiteral("0"));
        QCOMPARE(changed.count(), edits);

        // No step leaves the bounds, however far it goes.
        f.field.setMinimumAmount(100'000);
        f.field.setMaximumAmount(250'000);
        f.field.setValue(200'000);
        // The default step is 100,000, so this would reach 300,000 and is cut to 250,000.
        f.key(Qt::Key_Up);
        QCOMPARE(f.field.value(), CAmount{250'000});
        f.key(Qt::Key_Up);
        f.spin->stepUp();
        QCOMPARE(f.field.value(), CAmount{250'000});
        // Page Down asks for ten steps at once, far more than the range holds, so the value stops
        // at the minimum.
        f.key(Qt::Key_PageDown);
        QCOMPARE(f.field.value(), CAmount{100'000});
        f.spin->stepBy(-1'000);
        QCOMPARE(f.field.value(), CAmount{100'000});

        f.field.setStepSize(1);
        f.spin->stepUp();
        QCOMPARE(f.field.value(), CAmount{100'001});
    }

    void noSteppingOfUnreadableOrReadOnlyText()
    {
        FieldFixture f;
        // Above the money maximum: shown, but not an amount to step from.
        f.field.setValue(ZeltarUnits::maximumAmount() + 1);
        const QString shown{f.text()};
        f.key(Qt::Key_Down);
        f.key(Qt::Key_Up);
        QCOMPARE(f.text(), shown);

        f.field.setValue(500'000);
        f.field.setFieldReadOnly(true);
        f.key(Qt::Key_Up);
        QCOMPARE(f.field.value(), CAmount{500'000});
        // Read-only locks the amount but leaves the unit selector usable.
        QVERIFY(f.unit->isEnabled());
    }

    void changingTheUnit()
    {
        FieldFixture f;
        QCOMPARE(f.edit->placeholderText(), QStringLiteral("0.00000000"));
        QCOMPARE(f.unit->toolTip(), ZeltarUnits::unitDescription(ZeltarUnit::ZLT));
        f.type("1.5");
        // Created after typing, so the single signal counted below comes from the unit change,
        // which is reported although the amount stays 150,000,000.
        QSignalSpy changed{&f.field, &ZeltarAmountField::valueChanged};
        f.field.selectUnit(ZeltarUnit::ZLET);
        QCOMPARE(f.text(), grouped("150 000 000"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(f.field.value(), CAmount{150'000'000});
        QCOMPARE(f.unit->toolTip(), ZeltarUnits::unitDescription(ZeltarUnit::ZLET));

        // An empty field stays empty and shows the minimum in the new unit.
        f.field.resetField();
        QCOMPARE(f.text(), QString{});
        QCOMPARE(f.unit->value().value<ZeltarUnit>(), ZeltarUnit::ZLT);
        f.field.setMinimumAmount(1'000);
        // Resetting put the unit back to ZLT, so it has to be selected again.
        f.field.selectUnit(ZeltarUnit::ZLET);
        QCOMPARE(f.text(), QString{});
        QCOMPARE(f.edit->placeholderText(), grouped("1 000"));
    }

    void valuesOutsideTheBounds()
    {
        FieldFixture f;
        QSignalSpy changed{&f.field, &ZeltarAmountField::valueChanged};
        f.field.setMaximumAmount(100'000'000);
        // Bounds limit typing and stepping, not setValue: an amount above the field's maximum is
        // kept and still reads as valid.
        f.field.setValue(ZeltarUnits::maximumAmount());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(f.text(), grouped("21 000 000.00000000"));
        bool valid{false};
        QCOMPARE(f.field.value(&valid), ZeltarUnits::maximumAmount());
        QVERIFY(valid);

        f.field.setValue(ZeltarUnits::maximumAmount() + 1);
        // Zero is also a real amount, so only the flag tells an unreadable text from an entered
        // zero.
        QCOMPARE(f.field.value(&valid), CAmount{0});
        QVERIFY(!valid);
        f.field.setValue(-1);
        QCOMPARE(f.text(), QStringLiteral("-0.00000001"));
        QCOMPARE(f.field.value(&valid), CAmount{0});
        QVERIFY(!valid);

        // The user property of the field.
        QCOMPARE(f.field.metaObject()->userProperty().name(), "value");
        // setProperty returns true only for a property declared on the class; a merely dynamic one
        // would give false.
        QVERIFY(f.field.setProperty("value", qint64{42}));
        QCOMPARE(f.field.property("value").toLongLong(), qint64{42});
    }

    void validationMarksTheField()
    {
        FieldFixture f;
        // An untouched field is empty, and empty fails validation.
        QVERIFY(!f.field.validateField());
        QCOMPARE(f.spin->styleSheet(), INVALID);
        QFocusEvent in{QEvent::FocusIn, Qt::TabFocusReason};
        // Gaining focus alone removes the border, before any amount is corrected.
        QApplication::sendEvent(f.spin, &in);
        QCOMPARE(f.spin->styleSheet(), QString{});

        f.field.setValue(ZeltarUnits::maximumAmount() + 1);
        QVERIFY(!f.field.validateField());
        QCOMPARE(f.spin->styleSheet(), INVALID);
        f.field.setValue(1);
        QVERIFY(f.field.validateField());
        QCOMPARE(f.spin->styleSheet(), QString{});
    }

    void widgetsAndTabOrder()
    {
        QWidget window;
        auto* field{new ZeltarAmountField(&window)};
        auto* prev{new QLineEdit(&window)};
        auto* spin{field->findChild<QAbstractSpinBox*>()};
        auto* unit{field->findChild<QValueComboBox*>()};
        QCOMPARE(spin->maximumWidth(), 240);
        QCOMPARE(spin->locale(), QLocale::c());
        // Room for the widest amount.
        QVERIFY(spin->minimumSizeHint().width() >
                GUIUtil::textAdvanceWidth(spin->fontMetrics(), ZeltarUnits::formatAmount(ZeltarUnit::ZLT, ZeltarUnits::maximumAmount(), false, ZeltarUnits::DigitGrouping::Always)));

        // The last widget of the chain is returned, so a caller can continue the tab order from
        // it.
        QCOMPARE(field->chainTabOrder(prev), unit);
        window.show();
        window.activateWindow();
        // Focus is only given in an active window, so the Tab checks must wait for this.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        prev->setFocus();
        QTest::keyClick(prev, Qt::Key_Tab);
        QVERIFY(spin->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(unit->hasFocus());

        // Unlike read-only, disabling reaches the unit selector too.
        field->setFieldEnabled(false);
        QVERIFY(!spin->isEnabled());
        QVERIFY(!unit->isEnabled());
        field->setFieldEnabled(true);
        QVERIFY(spin->isEnabled() && unit->isEnabled());
    }
};

ZELTAR_GUI_TEST(AmountFieldTests)

#include "zeltaramountfield_tests.moc"
