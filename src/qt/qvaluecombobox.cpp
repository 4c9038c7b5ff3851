// The value-keyed combo box.
#include <qt/qvaluecombobox.h>

// Translates between the current index and the data that items hold under one role; a role other
// than Qt::UserRole must be set before values are read or written.
QValueComboBox::QValueComboBox(QWidget* parent) : QComboBox(parent)
{
    connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this, &QValueComboBox::handleSelectionChanged);
}

QVariant QValueComboBox::value() const
{
    return itemData(currentIndex(), value_role);
}

void QValueComboBox::setValue(const QVariant& value)
{
    setCurrentIndex(findData(value, value_role));
}

void QValueComboBox::setValueRole(int role)
{
    value_role = role;
}

void QValueComboBox::handleSelectionChanged(int /*idx*/)
{
    Q_EMIT valueChanged();
}
