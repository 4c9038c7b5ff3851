// The receive page of one wallet: a form that makes a new receiving address and opens its
// payment request, and the list of earlier requests with show, remove and copy. Placed by the
// wallet view, which calls setModel once; the page never closes itself. GUI thread only; the
// wallet model and platform style are not owned, the request dialogs it opens are its children.
#ifndef ZELTAR_QT_RECEIVECOINSDIALOG_H
#define ZELTAR_QT_RECEIVECOINSDIALOG_H

#include <QDialog>
#include <QItemSelection>
#include <QModelIndex>
#include <QPoint>

#include <optional>

class PlatformStyle;
class QAction;
class QMenu;
class ReceiveRequestEntry;
class WalletModel;

namespace Ui {
class ReceiveCoinsDialog;
} // namespace Ui

class ReceiveCoinsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ReceiveCoinsDialog(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~ReceiveCoinsDialog() override;

    void setModel(WalletModel* model);

public Q_SLOTS:
    void clear();
    /** Clears the form only: the page stays open. */
    void reject() override;
    /** Clears the form only: the page stays open. */
    void accept() override;

private Q_SLOTS:
    void on_receiveButton_clicked();
    void on_showRequestButton_clicked();
    void on_removeRequestButton_clicked();
    void on_recentRequestsView_doubleClicked(const QModelIndex& index);
    void recentRequestsView_selectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    void updateDisplayUnit();
    void showMenu(const QPoint& point);
    void copyURI();
    void copyAddress();
    void copyLabel();
    void copyMessage();
    void copyAmount();

private:
    /** The first selected row, if any. */
    std::optional<QModelIndex> selectedRow() const;
    /** From the stored state, else the default widths. */
    void restoreHeaderState();
    void copyColumnToClipboard(int column);
    void openRequest(const ReceiveRequestEntry& entry);
    void showError(const QString& text);

    Ui::ReceiveCoinsDialog* ui;
    WalletModel* model{nullptr};
    QMenu* contextMenu;
    QAction* copyLabelAction;
    QAction* copyMessageAction;
    QAction* copyAmountAction;
    const PlatformStyle* platformStyle;
};

#endif // ZELTAR_QT_RECEIVECOINSDIALOG_H
