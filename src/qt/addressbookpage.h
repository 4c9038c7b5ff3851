// The address book window: one tab of a wallet's address book (sending or receiving addresses)
// to manage, or to pick an address from, with search, copy, edit, delete and CSV export; and the
// proxy that shows one tab. Opened by the wallet view, the send entries and the message signing
// dialog; GUI thread. The address table model is not owned and must outlive the page.
#ifndef ZELTAR_QT_ADDRESSBOOKPAGE_H
#define ZELTAR_QT_ADDRESSBOOKPAGE_H

#include <QDialog>
#include <QModelIndex>
#include <QSortFilterProxyModel>
#include <QString>

class AddressTableModel;
class PlatformStyle;
class QMenu;
class QPoint;

namespace Ui {
class AddressBookPage;
} // namespace Ui

/** The rows of one type tag whose address or displayed label matches the filter; never hidden rows. */
class AddressBookSortFilterProxyModel final : public QSortFilterProxyModel
{
public:
    AddressBookSortFilterProxyModel(const QString& type, QObject* parent);

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;

private:
    const QString rowTypeTag;
};

class AddressBookPage : public QDialog
{
    Q_OBJECT

public:
    enum Tabs {
        SendingTab = 0,
        ReceivingTab = 1,
    };

    enum Mode {
        /** Opened to choose an address. */
        ForSelection = 0,
        /** Opened to manage the list. */
        ForEditing = 1,
    };

    explicit AddressBookPage(const PlatformStyle* platformStyle, Mode mode, Tabs tab, QWidget* parent = nullptr);
    ~AddressBookPage() override;

    void setModel(AddressTableModel* model);
    /** The chosen address, once the dialog has finished. */
    const QString& returnValue() const { return m_return_value; }

public Q_SLOTS:
    /** Without a model nothing happens; without a chosen address the dialog finishes rejected. */
    void done(int retval) override;

private Q_SLOTS:
    void on_deleteAddress_clicked();
    void on_newAddress_clicked();
    void on_copyAddress_clicked();
    void onCopyLabelAction();
    void onEditAction();
    void on_exportButton_clicked();
    void selectionChanged();
    void contextualMenu(const QPoint& point);
    /** Selects the address made with New once its row arrives from the wallet. */
    void selectNewAddress(const QModelIndex& parent, int begin, int /*end*/);

private:
    void updateWindowTitle();

    Ui::AddressBookPage* ui;
    AddressTableModel* m_model{nullptr};
    Mode m_mode;
    Tabs m_tab;
    QString m_return_value;
    AddressBookSortFilterProxyModel* m_proxy_model{nullptr};
    QMenu* m_context_menu;
    QString m_new_address_to_select;
};

#endif // ZELTAR_QT_ADDRESSBOOKPAGE_H
