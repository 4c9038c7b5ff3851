// A combo box read and written through one value (an item data role) instead of an index; the
// unit selector and the options dialog's choices. GUI thread only.
#ifndef ZELTAR_QT_QVALUECOMBOBOX_H
#define ZELTAR_QT_QVALUECOMBOBOX_H

#include <QComboBox>
#include <QVariant>

class QValueComboBox : public QComboBox
{
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY valueChanged USER true)

public:
    explicit QValueComboBox(QWidget* parent = nullptr);

    /** Invalid when no item is current. */
    QVariant value() const;
    /** The first item holding the value becomes current; none does when no item holds it. */
    void setValue(const QVariant& value);
    void setValueRole(int role);

Q_SIGNALS:
    /** On every change of the current index, by the user or by setValue. */
    void valueChanged();

private Q_SLOTS:
    void handleSelectionChanged(int idx);

private:
    int value_role{Qt::UserRole};
};

#endif // ZELTAR_QT_QVALUECOMBOBOX_H
