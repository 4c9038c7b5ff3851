// The amount spin box (private to the field) and the field that pairs it with a unit selector.
// The spin box's validation is never "acceptable", so the toolkit always runs its fix-up when
// editing ends; only the fix-up and stepping clamp to the bounds.
#include <qt/zeltaramountfield.h>

#include <qt/guiutil.h>
#include <qt/qvaluecombobox.h>

#include <QAbstractSpinBox>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QVariant>

#include <cassert>

namespace {

// Keeps a money amount as the text of a spin box: no number is stored, so each read parses that
// text in the current unit. User edits and showAmount emit the spin box's valueChanged, which the
// field passes on as its own signal. A new choice in the unit selector runs unitChanged, and
// changeUnit then reads the amount in the old unit and writes it again in the new one. The field's
// setters for step, bounds and empty text only store their value; the text shown stays as it is.
const QString INVALID_STYLE{QStringLiteral("border: 3px solid #FF8080")};

// The one format for shown amounts, the placeholder and the width measurement. What it writes is
// later read back by parse, so the two must agree on unit and digit grouping.
QString editText(ZeltarUnit unit, const CAmount& amount)
{
    return ZeltarUnits::formatAmount(unit, amount, false, ZeltarUnits::DigitGrouping::Always);
}

} // namespace

class AmountSpinBox : public QAbstractSpinBox
{
    Q_OBJECT

public:
    explicit AmountSpinBox(QWidget* parent) : QAbstractSpinBox(parent)
    {
        setAlignment(Qt::AlignRight);
        // textEdited fires for the user's edits only, not for setText, which is why showAmount
        // emits valueChanged itself.
        connect(lineEdit(), &QLineEdit::textEdited, this, &AmountSpinBox::valueChanged);
    }

    QValidator::State validate(QString& text, int& /*pos*/) const override
    {
        if (text.isEmpty()) return QValidator::Intermediate;
        bool valid{false};
        parse(text, &valid);
        // Never Acceptable, so the toolkit always asks fixup when editing ends.
        return valid ? QValidator::Intermediate : QValidator::Invalid;
    }

    void fixup(QString& input) const override
    {
        bool valid{false};
        CAmount amount{0};
        // An empty text becomes the minimum only when empty is not allowed; otherwise it goes
        // through parse like any other text.
        if (input.isEmpty() && !empty_allowed) {
            valid = true;
            amount = minimum_amount;
        } else {
            amount = parse(input, &valid);
        }
        // Unreadable text stays as typed, so that validateField can still mark it.
        if (!valid) return;
        amount = qBound(minimum_amount, amount, maximum_amount);
        input = editText(current_unit, amount);
        // The line edit takes a fixed text only when it validates as acceptable, which none does.
        lineEdit()->setText(input);
    }

    CAmount currentAmount(bool* valid_out = nullptr) const
    {
        return parse(text(), valid_out);
    }

    void showAmount(const CAmount& amount)
    {
        lineEdit()->setText(editText(current_unit, amount));
        Q_EMIT valueChanged();
    }

    void stepBy(int steps) override
    {
        // An unreadable text steps from 0.
        CAmount amount{currentAmount()};
        // With the default step of 100000, a minimum of 200000 and an amount of 250000, one step
        // down gives 150000, which the clamp raises to 200000. qBound expects a minimum no greater
        // than the maximum.
        amount += static_cast<CAmount>(steps) * step_size;
        amount = qBound(minimum_amount, amount, maximum_amount);
        showAmount(amount);
    }

    void changeUnit(ZeltarUnit unit)
    {
        bool valid{false};
        // Must be read before current_unit changes, or the old text would be taken as a number of
        // the new unit and the amount would change.
        const CAmount amount{currentAmount(&valid)};
        current_unit = unit;
        lineEdit()->setPlaceholderText(editText(current_unit, minimum_amount));
        if (valid) {
            showAmount(amount);
        } else {
            // Text without a readable amount cannot be converted; once it is cleared, the
            // placeholder shows the minimum in the new unit.
            clear();
        }
    }

    QSize minimumSizeHint() const override
    {
        // A default QSize counts as empty, so the size is worked out on the first call and reused
        // afterwards.
        if (cached_minimum_size.isEmpty()) {
            ensurePolished();
            const QFontMetrics metrics{fontMetrics()};
            const int h{lineEdit()->minimumSizeHint().height()};
            // Room for the widest amount and the text cursor.
            const int w{GUIUtil::textAdvanceWidth(metrics, editText(ZeltarUnit::ZLT, ZeltarUnits::maximumAmount())) + 2};

            QStyleOptionSpinBox option;
            initStyleOption(&option);
            QSize hint{w, h};
            QSize extra{35, 6};
            // The style's frame and buttons around the edit field, refined by a second pass.
            for (int pass{0}; pass < 2; ++pass) {
                option.rect.setSize(hint + extra);
                // Corrects the guess by what the edit field got too much or too little. For a hint
                // 150 wide, the first pass tries 185; if the style leaves 160 for the edit field,
                // extra drops from 35 to 25 and the second pass tries 175.
                extra += hint - style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, this).size();
            }
            hint += extra;
            hint.setHeight(h);
            option.rect = rect();
            cached_minimum_size = style()->sizeFromContents(QStyle::CT_SpinBox, &option, hint, this);
        }
        return cached_minimum_size;
    }

    ZeltarUnit current_unit{ZeltarUnit::ZLT};
    CAmount step_size{100'000};
    mutable QSize cached_minimum_size;
    bool empty_allowed{true};
    CAmount minimum_amount{0};
    CAmount maximum_amount{ZeltarUnits::maximumAmount()};

Q_SIGNALS:
    void valueChanged();

protected:
    bool event(QEvent* event) override
    {
        // A typed comma is a decimal point, whatever the keyboard layout.
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            const auto* key_event{static_cast<QKeyEvent*>(event)};
            if (key_event->key() == Qt::Key_Comma) {
                // Press and release are both replaced, so the base class sees a matching pair; the
                // text "." is what gets inserted.
                QKeyEvent period_event{event->type(), Qt::Key_Period, key_event->modifiers(), QStringLiteral("."),
                                       key_event->isAutoRepeat(), static_cast<quint16>(key_event->count())};
                return QAbstractSpinBox::event(&period_event);
            }
        }
        return QAbstractSpinBox::event(event);
    }

    StepEnabled stepEnabled() const override
    {
        if (isReadOnly()) return StepNone;
        // Empty text counts as 0 in stepBy, so stepping up gives a first amount.
        if (text().isEmpty()) return StepUpEnabled;
        StepEnabled enabled{StepNone};
        bool valid{false};
        const CAmount amount{currentAmount(&valid)};
        // Unreadable text offers no step. An amount outside the bounds can only step back towards
        // them.
        if (valid) {
            if (amount > minimum_amount) enabled |= StepDownEnabled;
            if (amount < maximum_amount) enabled |= StepUpEnabled;
        }
        return enabled;
    }

private:
    CAmount parse(const QString& text, bool* valid_out) const
    {
        CAmount amount{0};
        bool valid{ZeltarUnits::parseAmount(current_unit, text, &amount)};
        if (valid && (amount < 0 || amount > ZeltarUnits::maximumAmount())) valid = false;
        if (valid_out) *valid_out = valid;
        // 0 stands for both a real zero and a failure; only the flag tells them apart.
        return valid ? amount : 0;
    }
};

ZeltarAmountField::ZeltarAmountField(QWidget* parent) : QWidget(parent)
{
    amount = new AmountSpinBox(this);
    amount->setLocale(QLocale::c());
    amount->installEventFilter(this);
    amount->setMaximumWidth(240);

    auto* layout{new QHBoxLayout(this)};
    layout->addWidget(amount);
    unit = new QValueComboBox(this);
    unit->setModel(new ZeltarUnits(this));
    layout->addWidget(unit);
    layout->addStretch(1);
    layout->setContentsMargins(0, 0, 0, 0);
    setLayout(layout);

    setFocusPolicy(Qt::TabFocus);
    setFocusProxy(amount);

    connect(amount, &AmountSpinBox::valueChanged, this, &ZeltarAmountField::valueChanged);
    connect(unit, qOverload<int>(&QComboBox::currentIndexChanged), this, &ZeltarAmountField::unitChanged);
    // The model was set before the signal was connected, so the first unit, its tooltip and the
    // placeholder are applied by hand here.
    unitChanged(unit->currentIndex());
}

CAmount ZeltarAmountField::value(bool* valid_out) const
{
    return amount->currentAmount(valid_out);
}

void ZeltarAmountField::setValue(const CAmount& value)
{
    amount->showAmount(value);
}

bool ZeltarAmountField::validateField()
{
    bool valid{false};
    value(&valid);
    setValidity(valid);
    return valid;
}

void ZeltarAmountField::setValidity(bool valid)
{
    // An empty style sheet takes the border away again.
    amount->setStyleSheet(valid ? QString{} : INVALID_STYLE);
}

void ZeltarAmountField::resetField()
{
    // Cleared before the unit changes, so that changeUnit finds no old amount to convert and show.
    amount->clear();
    unit->setCurrentIndex(0);
}

void ZeltarAmountField::setFieldEnabled(bool enabled)
{
    amount->setEnabled(enabled);
    unit->setEnabled(enabled);
}

void ZeltarAmountField::setFieldReadOnly(bool read_only)
{
    amount->setReadOnly(read_only);
}

QWidget* ZeltarAmountField::chainTabOrder(QWidget* prev)
{
    QWidget::setTabOrder(prev, amount);
    QWidget::setTabOrder(amount, unit);
    return unit;
}

void ZeltarAmountField::selectUnit(ZeltarUnit new_unit)
{
    // Changes the selector only; the spin box follows through currentIndexChanged and unitChanged.
    unit->setValue(QVariant::fromValue(new_unit));
}

void ZeltarAmountField::setStepSize(const CAmount& step)
{
    amount->step_size = step;
}

void ZeltarAmountField::setEmptyAllowed(bool allow)
{
    amount->empty_allowed = allow;
}

void ZeltarAmountField::setMinimumAmount(const CAmount& value)
{
    amount->minimum_amount = value;
}

void ZeltarAmountField::setMaximumAmount(const CAmount& value)
{
    amount->maximum_amount = value;
}

bool ZeltarAmountField::eventFilter(QObject* object, QEvent* event)
{
    // Only watches: the event still goes on to the spin box.
    if (object == amount && event->type() == QEvent::FocusIn) setValidity(true);
    return QWidget::eventFilter(object, event);
}

void ZeltarAmountField::unitChanged(int idx)
{
    unit->setToolTip(unit->itemData(idx, Qt::ToolTipRole).toString());
    const QVariant new_unit{unit->currentData(ZeltarUnits::UnitValueRole)};
    // The unit model gives every row a unit.
    assert(new_unit.isValid());
    amount->changeUnit(new_unit.value<ZeltarUnit>());
}

#include "zeltaramountfield.moc"
