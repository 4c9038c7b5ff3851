// The IPFS links dialog: its widgets, the three RPC calls and their error texts, the listing into
// the table, the gateway address and the CID form check.
#include <qt/ipfslinksdialog.h>

#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <univalue.h>

#include <QAbstractItemView>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace {

// These values are the table's column indexes, so their order must match the header labels and the
// four columns set up in the constructor. The cell readers further down rely on the same numbers.
enum Column { TIMESTAMP = 0, TXID = 1, CID = 2, DESCRIPTION = 3 };

/** Every call addresses the node's own table: the endpoint text is empty, so no wallet. */
UniValue CallNode(interfaces::Node& node, const std::string& method, const UniValue& params)
{
    // Failures leave here as exceptions, either a UniValue error object or a std::exception, so a
    // caller has to handle both kinds, as refresh and CallFailureText do.
    return node.runRpcCommand(method, params, std::string{});
}

// Builds positional parameters: the texts become JSON strings in the order given, so {txid, cid}
// puts the txid at index 0 and the CID at index 1. Nothing is trimmed or checked here.
UniValue StringParams(std::initializer_list<QString> texts)
{
    UniValue params{UniValue::VARR};
    for (const QString& text : texts) params.PushBack(UniValue{text.toStdString()});
    return params;
}

/** The node's own message where it gave one as a string, else the whole error object. */
QString ErrorMessageText(const UniValue& error)
{
    const UniValue& message{error["message"]};
    if (message.IsStr()) return QString::fromStdString(message.GetStr());
    return QString::fromStdString(error.Write());
}

/** None when the call worked; else the node's message, else its whole error object, else the exception's text. */
std::optional<QString> CallFailureText(interfaces::Node& node, const std::string& method, const UniValue& params)
{
    // The call's result is dropped, since storing and removing only need to know whether it
    // worked. UniValue is not a std::exception, so it needs a handler of its own.
    try {
        CallNode(node, method, params);
    } catch (const UniValue& error) {
        return ErrorMessageText(error);
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    }
    // Success is the missing value, not an empty text: a failure whose message is empty still
    // returns a filled optional and is reported as a failure.
    return std::nullopt;
}

QString StringMember(const UniValue& link, const std::string& name)
{
    // A member that is not a string gives an empty cell instead of an error. For the txid this
    // matters later, because a row with an empty txid cell cannot be removed.
    const UniValue& value{link[name]};
    return value.IsStr() ? QString::fromStdString(value.GetStr()) : QString();
}

/** Local ISO time for a positive whole number of seconds; an em dash for anything else. */
QString TimestampText(const UniValue& link)
{
    const QString none{QStringLiteral("\u2014")};
    const UniValue& value{link["timestamp"]};
    if (!value.IsNum()) return none;
    int64_t seconds;
    try {
        // IsNum also accepts numbers that do not fit the type, such as 1.5 or a value beyond 64
        // bits. GetInt throws for those, and the row then shows the dash instead of breaking the
        // whole listing.
        seconds = value.GetInt<int64_t>();
    } catch (const std::exception&) {
        return none;
    }
    if (seconds <= 0) return none;
    // The table sorts cells as text, and the year-first ISO form makes that order follow the time.
    // On a machine set to UTC, 1700000000 shows as 2023-11-14T22:13:20.
    return QDateTime::fromSecsSinceEpoch(seconds).toString(Qt::ISODate);
}

} // namespace

// Only builds and connects the widgets; no RPC call is made until attachClientModel supplies a
// model. The Qt parents own the widgets, so the raw member pointers are never deleted by hand.
IPFSLinksDialog::IPFSLinksDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("Zeltar — IPFS Links"));
    resize(820, 560);

    auto* layout{new QVBoxLayout(this)};

    auto* store_group{new QGroupBox(tr("Store a new IPFS link"), this)};
    auto* form{new QFormLayout(store_group)};
    m_txid_edit = new QLineEdit(store_group);
    m_txid_edit->setPlaceholderText(tr("64-hex transaction id"));
    m_cid_edit = new QLineEdit(store_group);
    m_cid_edit->setPlaceholderText(tr("QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG  or  bafy…"));
    m_description_edit = new QLineEdit(store_group);
    m_description_edit->setPlaceholderText(tr("optional human-readable description (≤ 256 chars)"));
    m_store_button = new QPushButton(tr("Store link"), store_group);
    // QDialog passes Enter from a line edit to its default button, so this is the button that the
    // key presses.
    m_store_button->setDefault(true);
    form->addRow(tr("Txid:"), m_txid_edit);
    form->addRow(tr("CID:"), m_cid_edit);
    form->addRow(tr("Description:"), m_description_edit);
    form->addRow(new QLabel(store_group), m_store_button);
    layout->addWidget(store_group, 0);

    auto* list_group{new QGroupBox(tr("Stored links on this node"), this)};
    auto* list_layout{new QVBoxLayout(list_group)};
    m_table = new QTableWidget(0, 4, list_group);
    m_table->setHorizontalHeaderLabels({tr("Timestamp"), tr("Txid"), tr("CID"), tr("Description")});
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->horizontalHeader()->setSectionResizeMode(TIMESTAMP, QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setSectionResizeMode(TXID, QHeaderView::Interactive);
    m_table->horizontalHeader()->setSectionResizeMode(CID, QHeaderView::Interactive);
    m_table->verticalHeader()->hide();
    // Selecting whole rows is required by selectedCell: selectedRows reports a row only when all
    // its columns are selected. Single selection then makes the first reported row the only one.
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    // The cells are also the source of the txid sent for removal and of the CID opened in the
    // gateway, so they must stay as the node listed them.
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSortingEnabled(true);
    list_layout->addWidget(m_table);
    auto* buttons{new QHBoxLayout};
    m_refresh_button = new QPushButton(tr("Refresh"), list_group);
    m_open_button = new QPushButton(tr("Open in IPFS gateway"), list_group);
    // Both row buttons start disabled because nothing is selected yet; onSelectionChanged switches
    // them from then on.
    m_open_button->setEnabled(false);
    m_remove_button = new QPushButton(tr("Remove selected"), list_group);
    m_remove_button->setEnabled(false);
    buttons->addWidget(m_refresh_button);
    buttons->addStretch();
    buttons->addWidget(m_open_button);
    buttons->addWidget(m_remove_button);
    list_layout->addLayout(buttons);
    // This group alone has a stretch factor above zero, so the table takes the extra height when
    // the dialog grows.
    layout->addWidget(list_group, 1);

    auto* inspector_group{new QGroupBox(tr("Inspect a CID"), this)};
    auto* inspector{new QHBoxLayout(inspector_group)};
    m_inspector_edit = new QLineEdit(inspector_group);
    m_inspector_edit->setPlaceholderText(tr("paste a CID to classify"));
    m_inspect_button = new QPushButton(tr("Inspect"), inspector_group);
    m_inspector_result = new QLabel(inspector_group);
    m_inspector_result->setStyleSheet(QStringLiteral("color: #888;"));
    inspector->addWidget(m_inspector_edit, 2);
    inspector->addWidget(m_inspect_button, 0);
    inspector->addWidget(m_inspector_result, 3);
    layout->addWidget(inspector_group);

    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    auto* button_box{new QDialogButtonBox(QDialogButtonBox::Close, this)};
    layout->addWidget(button_box);

    connect(m_store_button, &QPushButton::clicked, this, &IPFSLinksDialog::onStoreClicked);
    connect(m_refresh_button, &QPushButton::clicked, this, &IPFSLinksDialog::refresh);
    connect(m_remove_button, &QPushButton::clicked, this, &IPFSLinksDialog::onRemoveClicked);
    connect(m_open_button, &QPushButton::clicked, this, &IPFSLinksDialog::onOpenGatewayClicked);
    connect(m_inspect_button, &QPushButton::clicked, this, &IPFSLinksDialog::onCheckCIDClicked);
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &IPFSLinksDialog::onSelectionChanged);
    // The Close button has the reject role, so the box announces it through rejected and not
    // accepted.
    connect(button_box, &QDialogButtonBox::rejected, this, &QWidget::close);
}

void IPFSLinksDialog::attachClientModel(ClientModel* model)
{
    m_client_model = model;
    if (m_client_model) refresh();
}

// On false the status line already tells the user why and node is left unchanged, so callers
// simply return. The node belongs to the client model and is fetched again for each action instead
// of being kept.
bool IPFSLinksDialog::requireNode(interfaces::Node*& node)
{
    if (!m_client_model) {
        setStatus(tr("Not connected to a node yet."), true);
        return false;
    }
    node = &m_client_model->node();
    return true;
}

void IPFSLinksDialog::setStatus(const QString& text, bool error)
{
    m_status->setText(text);
    m_status->setStyleSheet(error ? QStringLiteral("color: #b00020;") : QStringLiteral("color: #388e3c;"));
}

void IPFSLinksDialog::refresh()
{
    interfaces::Node* node{nullptr};
    if (!requireNode(node)) return;

    UniValue links;
    try {
        // The listing is fetched before the table is touched, so a failed call leaves the earlier
        // rows and selection in place. A reply that is not an array, by contrast, is noticed only
        // after the rows are cleared.
        links = CallNode(*node, "listipfslinks", UniValue{UniValue::VARR});
    } catch (const UniValue& error) {
        // Unlike a store or removal, the listing shows the whole error object.
        setStatus(tr("listipfslinks failed: %1").arg(QString::fromStdString(error.Write())), true);
        return;
    } catch (const std::exception& e) {
        setStatus(tr("listipfslinks failed: %1").arg(QString::fromStdString(e.what())), true);
        return;
    }

    // Sorting stays off while rows go in, or each insertion would move the rows already placed.
    m_table->setSortingEnabled(false);
    m_table->setRowCount(0);
    if (!links.IsArray()) {
        setStatus(tr("Unexpected RPC response shape."), true);
        // This early return must switch sorting back on too, or the headers would stay unsortable
        // until a later refresh succeeded.
        m_table->setSortingEnabled(true);
        return;
    }
    for (const UniValue& link : links.GetValues()) {
        // The row count before the insertion is the index of the new last row: 0 for an empty
        // table, then 1, and so on. This holds only while sorting is off.
        const int row{m_table->rowCount()};
        m_table->insertRow(row);
        // setItem hands the new item to the table, which deletes it when the rows are cleared by
        // the next refresh.
        m_table->setItem(row, TIMESTAMP, new QTableWidgetItem(TimestampText(link)));
        m_table->setItem(row, TXID, new QTableWidgetItem(StringMember(link, "txid")));
        m_table->setItem(row, CID, new QTableWidgetItem(StringMember(link, "cid")));
        m_table->setItem(row, DESCRIPTION, new QTableWidgetItem(StringMember(link, "description")));
    }
    // Turning sorting on sorts at once by the column and order the header currently shows, so the
    // user's choice survives a refresh.
    m_table->setSortingEnabled(true);
    m_table->resizeColumnsToContents();
    setStatus(tr("%1 link(s) listed.").arg(m_table->rowCount()), false);
    // Called directly so that the buttons match the rebuilt table whether or not the table itself
    // reported a selection change.
    onSelectionChanged();
}

void IPFSLinksDialog::onStoreClicked()
{
    interfaces::Node* node{nullptr};
    if (!requireNode(node)) return;

    // Pasted ids often carry blanks or a line end; trimming comes first so that they do not count
    // towards the 64 characters tested below.
    const QString txid{m_txid_edit->text().trimmed()};
    const QString cid{m_cid_edit->text().trimmed()};
    // A description may begin or end with blanks on purpose.
    const QString description{m_description_edit->text()};
    // Only the length: the node refuses a txid that is not hexadecimal with its own message.
    if (txid.size() != 64) {
        setStatus(tr("Txid must be 64 hex characters."), true);
        return;
    }
    if (cid.isEmpty()) {
        setStatus(tr("CID is required."), true);
        return;
    }
    UniValue params{StringParams({txid, cid})};
    // The description is an optional third parameter: when it is empty the array keeps two entries
    // and no empty text is sent.
    if (!description.isEmpty()) params.PushBack(UniValue{description.toStdString()});

    // On failure the method returns before the fields are cleared, so the user can correct the
    // input and try again.
    if (const std::optional<QString> failure{CallFailureText(*node, "storeipfslink", params)}) {
        setStatus(tr("Store failed: %1").arg(*failure), true);
        return;
    }
    m_txid_edit->clear();
    m_cid_edit->clear();
    m_description_edit->clear();
    // Replaced at once by the listing's own status.
    setStatus(tr("Stored link for %1…").arg(txid.left(16)), false);
    refresh();
}

void IPFSLinksDialog::onRemoveClicked()
{
    interfaces::Node* node{nullptr};
    if (!requireNode(node)) return;
    const QString txid{selectedTxid()};
    // The button is disabled without a txid, but this is a public slot that can be called at other
    // times, so an empty selection ends it quietly. The txid alone tells the node which link to
    // remove.
    if (txid.isEmpty()) return;

    if (const std::optional<QString> failure{CallFailureText(*node, "removeipfslink", StringParams({txid}))}) {
        setStatus(tr("Remove failed: %1").arg(*failure), true);
        return;
    }
    setStatus(tr("Removed link for %1…").arg(txid.left(16)), false);
    refresh();
}

QString IPFSLinksDialog::selectedCell(int column) const
{
    const QItemSelectionModel* selection{m_table->selectionModel()};
    if (!selection) return {};
    // The column given here only picks which index stands for the row. The index carries the row's
    // current place after sorting, which is also how item() counts, so no mapping back to the
    // listing order is needed.
    const QModelIndexList rows{selection->selectedRows(TIMESTAMP)};
    if (rows.isEmpty()) return {};
    const QTableWidgetItem* item{m_table->item(rows.first().row(), column)};
    return item ? item->text() : QString();
}

QString IPFSLinksDialog::selectedTxid() const
{
    return selectedCell(TXID);
}

QString IPFSLinksDialog::selectedCid() const
{
    return selectedCell(CID);
}

void IPFSLinksDialog::onSelectionChanged()
{
    // Both follow the txid cell, opening the CID included.
    const bool selected{!selectedTxid().isEmpty()};
    m_remove_button->setEnabled(selected);
    m_open_button->setEnabled(selected);
}

void IPFSLinksDialog::onOpenGatewayClicked()
{
    const QString cid{selectedCid()};
    // The button follows the txid cell, so a row can be selected with an empty CID; without this
    // check the bare gateway address would be opened.
    if (cid.isEmpty()) return;
    // The CID is appended without escaping. Tolerant parsing lets QUrl encode characters that do
    // not belong in an address, such as a blank as %20.
    const QUrl url{QString::fromLatin1(IPFS_GATEWAY_BASE) + cid, QUrl::TolerantMode};
    // True means that the desktop accepted the address, not that the page was found or loaded.
    if (QDesktopServices::openUrl(url)) {
        setStatus(tr("Opened %1 in the default browser.").arg(url.toString()), false);
    } else {
        setStatus(tr("Could not open %1").arg(url.toString()), true);
    }
}

void IPFSLinksDialog::onCheckCIDClicked()
{
    // The text is trimmed here because classifyCid goes by its exact length and first character.
    // No node is needed, so this works without a client model.
    m_inspector_result->setText(classifyCid(m_inspector_edit->text().trimmed()));
}

QString IPFSLinksDialog::classifyCid(const QString& cid)
{
    // Must come first: the lookup below reads cid.front(), which requires a text that is not
    // empty.
    if (cid.isEmpty()) return QObject::tr("empty");
    // A "Qm" text of another length is not accepted by the later steps either, because 'Q' is not
    // among the multibase prefixes.
    if (cid.size() == 46 && cid.startsWith(QLatin1String("Qm"))) return QObject::tr("looks like CIDv0 (base58 / dag-pb / sha2-256)");

    const QString unrecognised{QObject::tr("unrecognised — expected CIDv0 'Qm…' or a multibase prefix")};
    // The multibase prefixes of the text forms, their names never translated.
    static constexpr std::array<std::pair<char16_t, const char*>, 5> MULTIBASES{{
        {u'b', "base32 lower"},
        {u'B', "base32 upper"},
        {u'z', "base58"},
        {u'f', "base16 (hex) lower"},
        {u'F', "base16 (hex) upper"},
    }};
    // The comparison respects case, since 'b' and 'B' or 'f' and 'F' name different alphabets.
    const auto multibase{std::find_if(MULTIBASES.begin(), MULTIBASES.end(), [&](const auto& row) { return row.first == cid.front().unicode(); })};
    if (multibase == MULTIBASES.end()) return unrecognised;
    // A known prefix is not enough, or ordinary words would pass: "bafy" alone has 4 characters
    // and is refused, while any text of 20 or more starting with 'b' is reported as base32 lower.
    if (cid.size() < 20) return unrecognised;
    return QObject::tr("looks like CIDv1 (multibase=%1)").arg(QLatin1String(multibase->second));
}
