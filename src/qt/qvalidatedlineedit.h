// A line edit that shows a red border while its content is not valid and can ask a second
// validator about the complete text when it loses the focus: address, proxy and other entry
// fields. Does not own the second validator. GUI thread only.
#ifndef ZELTAR_QT_QVALIDATEDLINEEDIT_H
#define ZELTAR_QT_QVALIDATEDLINEEDIT_H

#include <QLineEdit>

class QFocusEvent;
class QValidator;

class QValidatedLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit QValidatedLineEdit(QWidget* parent = nullptr);
    /** Marks the field valid, then empties it. */
    void clearField();
    /** Checks the current text at once. */
    void setFocusOutValidator(const QValidator* validator);
    /** The second validator's verdict when it accepts; otherwise the marking, which a disabled field keeps valid. */
    bool isInputValid() const;

protected:
    void focusInEvent(QFocusEvent* evt) override;
    void focusOutEvent(QFocusEvent* evt) override;

public Q_SLOTS:
    void setText(const QString& text);
    void setValid(bool valid);
    /** A disabled field never shows the red border; enabling checks it again. */
    void setEnabled(bool enabled);

Q_SIGNALS:
    /** After every check, whether or not the marking changed. */
    void validationDidChange(QValidatedLineEdit* validatedLineEdit);

private Q_SLOTS:
    void markValid();
    void checkValidity();

private:
    bool valid{true};
    const QValidator* focus_out_validator{nullptr};
};

#endif // ZELTAR_QT_QVALIDATEDLINEEDIT_H
