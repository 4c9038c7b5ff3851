// The self-marking line edit.
#include <qt/qvalidatedlineedit.h>

#include <QFocusEvent>
#include <QValidator>

namespace {

// Marks a line edit with a red border when its text fails a check, and keeps that marking in one
// flag that changes together with the style sheet. Typing, focusing or disabling the field clears
// the mark; leaving it, setting its text or enabling it runs checkValidity.
const QString INVALID_STYLE{QStringLiteral("QValidatedLineEdit { border: 3px solid #FF8080}")};

// The validator may rewrite its arguments, so it gets a copy. Intermediate counts as not accepted.
bool acceptedBy(const QValidator* validator, const QString& text)
{
    QString copy{text};
    int position{0};
    return validator->validate(copy, position) == QValidator::Acceptable;
}

} // namespace

QValidatedLineEdit::QValidatedLineEdit(QWidget* parent) : QLineEdit(parent)
{
    // The field shows as valid while the user is still typing.
    connect(this, &QValidatedLineEdit::textChanged, this, &QValidatedLineEdit::markValid);
}

void QValidatedLineEdit::setText(const QString& text)
{
    // Emits textChanged on a change, which marks the field valid; the check must therefore follow.
    QLineEdit::setText(text);
    checkValidity();
}

void QValidatedLineEdit::setValid(bool valid_in)
{
    if (valid_in == valid) return;
    setStyleSheet(valid_in ? QString{} : INVALID_STYLE);
    valid = valid_in;
}

void QValidatedLineEdit::focusInEvent(QFocusEvent* evt)
{
    setValid(true);
    QLineEdit::focusInEvent(evt);
}

void QValidatedLineEdit::focusOutEvent(QFocusEvent* evt)
{
    checkValidity();
    QLineEdit::focusOutEvent(evt);
}

void QValidatedLineEdit::markValid()
{
    setValid(true);
}

void QValidatedLineEdit::clearField()
{
    setValid(true);
    clear();
}

void QValidatedLineEdit::setEnabled(bool enabled)
{
    if (enabled) {
        checkValidity();
    } else {
        setValid(true);
    }
    QLineEdit::setEnabled(enabled);
}

void QValidatedLineEdit::checkValidity()
{
    if (text().isEmpty()) {
        setValid(true);
    } else if (hasAcceptableInput()) {
        // The field's own validator and mask come first; the second validator can only withdraw
        // that verdict.
        setValid(true);
        if (focus_out_validator) setValid(acceptedBy(focus_out_validator, text()));
    } else {
        setValid(false);
    }
    Q_EMIT validationDidChange(this);
}

void QValidatedLineEdit::setFocusOutValidator(const QValidator* validator)
{
    focus_out_validator = validator;
    checkValidity();
}

bool QValidatedLineEdit::isInputValid() const
{
    if (focus_out_validator && acceptedBy(focus_out_validator, text())) return true;
    return valid;
}
