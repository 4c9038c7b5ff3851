// The widget amounts are typed into: a spin box holding the amount as text in a display unit,
// and a unit selector beside it. The send, receive and fee forms place it; it refuses what is
// unreadable while typed and rewrites the text when editing ends. GUI thread only.
#ifndef ZELTAR_QT_ZELTARAMOUNTFIELD_H
#define ZELTAR_QT_ZELTARAMOUNTFIELD_H

#include <consensus/amount.h>
#include <qt/zeltarunits.h>

#include <QWidget>

class AmountSpinBox;
class QValueComboBox;

class ZeltarAmountField : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(qint64 value READ value WRITE setValue NOTIFY valueChanged USER true)

public:
    explicit ZeltarAmountField(QWidget* parent = nullptr);

    /** Valid when the text reads as an amount from 0 to the money maximum; 0 when not valid. */
    CAmount value(bool* valid_out = nullptr) const;
    /** Shown in the current unit, not clamped to the bounds. */
    void setValue(const CAmount& value);

    /** Marks the field as setValidity does, and answers whether the amount is valid. */
    bool validateField();
    /** An invalid field gets a red border until the spin box takes the focus again. */
    void setValidity(bool valid);
    /** Empty text, unit ZLT. */
    void resetField();
    void setFieldEnabled(bool enabled);
    /** The unit selector stays usable. */
    void setFieldReadOnly(bool read_only);
    /** Spin box, then unit selector, after prev; returns the selector for the caller's chain. */
    QWidget* chainTabOrder(QWidget* prev);
    void selectUnit(ZeltarUnit unit);

    // The bounds apply to stepping and to the rewrite when editing ends, never to value().
    void setStepSize(const CAmount& step);
    /** With empty allowed an empty text stays empty when editing ends; otherwise it becomes the minimum. */
    void setEmptyAllowed(bool allow);
    void setMinimumAmount(const CAmount& value);
    void setMaximumAmount(const CAmount& value);

Q_SIGNALS:
    void valueChanged();

protected:
    /** A focus-in of the spin box clears the red border. */
    bool eventFilter(QObject* object, QEvent* event) override;

private Q_SLOTS:
    void unitChanged(int idx);

private:
    AmountSpinBox* amount{nullptr};
    QValueComboBox* unit{nullptr};
};

#endif // ZELTAR_QT_ZELTARAMOUNTFIELD_H
