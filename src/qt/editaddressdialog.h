// The small modal dialog that adds a sending address or edits an address-book row's label (and,
// for a sending row, its address) through the address table model, and explains a refusal.
// Opened by the address book page and the transaction view; GUI thread. The model is not owned.
#ifndef ZELTAR_QT_EDITADDRESSDIALOG_H
#define ZELTAR_QT_EDITADDRESSDIALOG_H

#include <QDialog>
#include <QString>

class AddressTableModel;
class QDataWidgetMapper;

namespace Ui {
class EditAddressDialog;
} // namespace Ui

class EditAddressDialog : public QDialog
{
    Q_OBJECT

public:
    enum Mode {
        NewSendingAddress = 0,
        EditReceivingAddress = 1,
        EditSendingAddress = 2,
    };

    explicit EditAddressDialog(Mode mode, QWidget* parent = nullptr);
    ~EditAddressDialog() override;

    void setModel(AddressTableModel* model);
    /** Fills the fields from a row of the address table model. */
    void showRow(int row);
    void setAddress(const QString& address);
    /** After an accepted dialog: the new or edited address. */
    QString address() const;

public Q_SLOTS:
    /** Stays open, with the reason shown, when the model refuses the change. */
    void accept() override;

private:
    class SubmitDelegate;

    bool commitEdit();
    QString duplicateAddressMessage() const;

    Ui::EditAddressDialog* ui;
    QDataWidgetMapper* m_mapper;
    Mode m_mode;
    AddressTableModel* m_model{nullptr};
    QString m_address;
    SubmitDelegate* m_delegate;
};

#endif // ZELTAR_QT_EDITADDRESSDIALOG_H
