// The window onto the node's IPFS link store: store a link from a txid to a CID, list, remove,
// open a listed CID in a public gateway, and classify a pasted CID by its form. Reaches the store
// only through in-process RPC calls on the client model's node. Opened by the main window, one per
// activation; GUI thread. The client model is not owned and must outlive the dialog.
#ifndef ZELTAR_QT_IPFSLINKSDIALOG_H
#define ZELTAR_QT_IPFSLINKSDIALOG_H

#include <QDialog>
#include <QString>

class ClientModel;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace interfaces {
class Node;
} // namespace interfaces

/** The gateway a listed CID is opened in: its path "/ipfs/" is followed directly by the CID. */
inline constexpr const char* IPFS_GATEWAY_BASE{"https://ipfs.io/ipfs/"};

class IPFSLinksDialog : public QDialog
{
    Q_OBJECT

public:
    explicit IPFSLinksDialog(QWidget* parent = nullptr);

    /** A model lists the links at once; null leaves the table empty and the status blank. */
    void attachClientModel(ClientModel* model);

public Q_SLOTS:
    void refresh();
    void onStoreClicked();
    void onRemoveClicked();
    void onOpenGatewayClicked();
    void onCheckCIDClicked();
    void onSelectionChanged();

private:
    bool requireNode(interfaces::Node*& node);
    void setStatus(const QString& text, bool error);
    QString selectedTxid() const;
    QString selectedCid() const;
    QString selectedCell(int column) const;
    /** Judges the outward form of a trimmed text only: nothing is decoded, no checksum checked. */
    static QString classifyCid(const QString& cid);

    ClientModel* m_client_model{nullptr};
    QLineEdit* m_txid_edit;
    QLineEdit* m_cid_edit;
    QLineEdit* m_description_edit;
    QPushButton* m_store_button;
    QTableWidget* m_table;
    QPushButton* m_refresh_button;
    QPushButton* m_remove_button;
    QPushButton* m_open_button;
    QLineEdit* m_inspector_edit;
    QPushButton* m_inspect_button;
    QLabel* m_inspector_result;
    QLabel* m_status;
};

#endif // ZELTAR_QT_IPFSLINKSDIALOG_H
