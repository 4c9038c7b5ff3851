// The IPFS links dialog against a node whose RPC table answers from the test's own handlers
// (every call recorded with its parameters and endpoint), and once against the node's real link
// commands over an open link store: listing, storing, removal, the gateway and the CID check.
#include <qt/test/guitest.h>

#include <interfaces/node.h>
#include <ipfslink.h>
#include <node/context.h>
#include <qt/clientmodel.h>
#include <qt/ipfslinksdialog.h>
#include <qt/test/rpcfakenode.h>
#include <rpc/ipfs.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/mock_time.h>
#include <univalue.h>

#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The tests compare whole style sheet strings, so the dialog has to use exactly this text; even a
// changed space or letter case makes them fail.
const QString ERROR_STYLE{"color: #b00020;"};
const QString SUCCESS_STYLE{"color: #388e3c;"};
const QString NOT_CONNECTED{"Not connected to a node yet."};
const QString UNRECOGNISED{"unrecognised — expected CIDv0 'Qm…' or a multibase prefix"};
// 46 characters, "Qm" and 44 more, which is the exact length the CIDv0 check in classifyingCids()
// asks for.
const QString CID_V0{"QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"};
const QString CID_V1{"bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi"};

// A fill from 0-9 or a-f gives valid hex, and distinct fills give distinct ids that sort by their
// fill character. Such an id reads the same with its bytes reversed, so it cannot show a byte
// order mistake.
QString TxidText(char fill)
{
    return QString(64, QLatin1Char(fill));
}

// Builds one listing element. The timestamp goes in as a JSON number of seconds since the epoch;
// listing() swaps it for other values to see what the dialog does with them.
UniValue Link(const QString& txid, const QString& cid, const QString& description, int64_t timestamp)
{
    UniValue link{UniValue::VOBJ};
    link.AppendKeyValue("txid", UniValue{txid.toStdString()});
    link.AppendKeyValue("cid", UniValue{cid.toStdString()});
    link.AppendKeyValue("description", UniValue{description.toStdString()});
    link.AppendKeyValue("timestamp", UniValue{timestamp});
    return link;
}

/** The dialog's widgets, found by what they show: none has an object name. */
struct Widgets {
    // Held by reference, so the dialog has to outlive this object; the users declare the dialog
    // first.
    IPFSLinksDialog& dialog;

    // Needs the exact caption. With no match there is nothing to return, so qFatal() aborts the
    // whole test program instead of failing one check. A renamed button therefore shows up as an
    // abort that quotes the missing caption.
    QPushButton* button(const QString& text) const
    {
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == text) return button;
        }
        qFatal("no button %s", qPrintable(text));
    }
    // Matches the start of the placeholder and returns the first hit, so each prefix used below
    // has to fit one line edit only. Changing the opening words of a placeholder in the dialog
    // means changing them here too.
    QLineEdit* edit(const QString& placeholder_start) const
    {
        for (QLineEdit* edit : dialog.findChildren<QLineEdit*>()) {
            if (edit->placeholderText().startsWith(placeholder_start)) return edit;
        }
        qFatal("no line edit %s", qPrintable(placeholder_start));
    }
    QLineEdit* txid() const { return edit("64-hex"); }
    QLineEdit* cid() const { return edit("QmYw"); }
    QLineEdit* description() const { return edit("optional"); }
    QLineEdit* inspector() const { return edit("paste a CID"); }
    QTableWidget* table() const { return dialog.findChild<QTableWidget*>(); }
    // Looks at direct children only, so labels nested in other containers are passed over. The
    // status label has to stay an immediate child of the dialog.
    QLabel* status() const { return dialog.findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly); }
    // The result label is known by its grey style alone. It has to keep that style whatever it
    // shows, which classifyingCids() checks after each input; otherwise the next lookup aborts.
    QLabel* inspectorResult() const
    {
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
            if (label->styleSheet() == "color: #888;") return label;
        }
        qFatal("no inspector result");
    }

    /** Each row as "timestamp|txid|cid|description", in the table's order. */
    QStringList rows() const
    {
        QStringList texts;
        for (int row{0}; row < table()->rowCount(); ++row) {
            QStringList cells;
            for (int column{0}; column < 4; ++column) {
                const QTableWidgetItem* item{table()->item(row, column)};
                cells.append(item ? item->text() : QString("(none)"));
            }
            texts.append(cells.join('|'));
        }
        return texts;
    }
    void selectRow(int row) const { table()->selectRow(row); }
    // The two buttons that act on the selected row have to be switched together. One answer stands
    // for both, and a disagreement aborts.
    bool selectionButtonsEnabled() const
    {
        const bool open{button("Open in IPFS gateway")->isEnabled()};
        const bool remove{button("Remove selected")->isEnabled()};
        if (open != remove) qFatal("the selection buttons disagree");
        return open;
    }
    // Sends a real mouse click, which a disabled button ignores. Tests that want a slot to run
    // without a selection therefore invoke the slot itself.
    void click(const QString& text) const { QTest::mouseClick(button(text), Qt::LeftButton); }
};

/** A node whose link commands answer from a list kept here, newest first, as the node's store does. */
struct FakeStoreNode : RpcFakeNode {
    // Tests also change this list directly, behind the dialog's back, to act out a link that
    // vanished between two listings.
    std::vector<UniValue> links;
    // Given to the next stored link and then raised by one, so the first link stored in a new node
    // has exactly this time and later ones are each a second newer.
    int64_t clock{1'747'479'789};

    // The handlers capture this and work on the members above, so they are bound to this object's
    // address and lifetime. A test may replace an entry of methods later to make one command fail.
    FakeStoreNode()
    {
        methods["listipfslinks"] = [this](const UniValue&) {
            UniValue list{UniValue::VARR};
            for (const UniValue& link : links) list.PushBack(link);
            return list;
        };
        methods["storeipfslink"] = [this](const UniValue& params) {
            const QString txid{QString::fromStdString(params[0].GetStr())};
            // The duplicate check runs before the insertion, so a refused store leaves the list
            // and the clock untouched. What is thrown is the JSON error object, the form whose
            // message the dialog is expected to pick out.
            for (const UniValue& link : links) {
                if (link["txid"].GetStr() == params[0].GetStr()) {
                    throw MakeJSONRPCErrorObject(-8, "Failed to store link — record may already exist for this txid.");
                }
            }
            // The description is an optional third parameter; when it is left out the link gets an
            // empty one.
            const QString description{params.Size() > 2 ? QString::fromStdString(params[2].GetStr()) : QString()};
            links.insert(links.begin(), Link(txid, QString::fromStdString(params[1].GetStr()), description, clock++));
            return links.front();
        };
        methods["removeipfslink"] = [this](const UniValue& params) {
            for (auto it{links.begin()}; it != links.end(); ++it) {
                if ((*it)["txid"].GetStr() == params[0].GetStr()) {
                    // Erasing invalidates the iterator, so the handler returns at once instead of
                    // going on with the loop.
                    links.erase(it);
                    return UniValue{true};
                }
            }
            throw MakeJSONRPCErrorObject(-5, "No IPFS link found for txid " + params[0].GetStr());
        };
    }
};

// Member order matters: each member uses the one before it, and destruction runs backwards, so the
// dialog goes before the client model and the model before the node.
struct Fixture {
    FakeStoreNode node;
    ClientModel client{node, nullptr};
    IPFSLinksDialog dialog;
    Widgets w{dialog};

    explicit Fixture(std::vector<UniValue> links = {})
    {
        // The links have to be in place before the model is attached, because attaching sends the
        // first listing straight away. Filled in afterwards, they would be missing until a
        // refresh.
        node.links = std::move(links);
        dialog.attachClientModel(&client);
        dialog.show();
    }
    // The body of a destructor runs before the members are destroyed, so notifications stop while
    // the dialog, the model and the node all still exist.
    ~Fixture() { client.stopNotifications(); }

    // One text per recorded call, the method name followed by its parameters as JSON, such as
    // "listipfslinks []".
    QStringList calls() const { return node.rpcCallTexts(); }
    void typeLink(const QString& txid, const QString& cid, const QString& description) const
    {
        w.txid()->setText(txid);
        w.cid()->setText(cid);
        w.description()->setText(description);
    }
};

/** Stands in for the browser: records the address, or refuses it when told. */
class BrowserCatcher : public UrlCatcher
{
public:
    // Qt calls the handler's slot by name. With a name that no slot has, the call fails and
    // opening the address reports failure, which gives the refusing browser without a second
    // class.
    explicit BrowserCatcher(bool refuse) { QDesktopServices::setUrlHandler("https", this, refuse ? "noSuchSlot" : "open"); }
    // The handler registration is process-wide, so it has to end with this object. It is removed
    // by scheme, whichever object is registered at that moment.
    ~BrowserCatcher() override { QDesktopServices::unsetUrlHandler("https"); }
};

const GuiView ipfs_links_view{"ipfslinksdialog", [] { return new IPFSLinksDialog; }};

} // namespace

// Qt Test runs each private slot as a test, with initTestCase() first. The tests build their own
// nodes and dialogs, so they do not depend on each other's order.
class IPFSLinksDialogTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Three hours east of UTC, so that a local time cannot pass for UTC.
        qputenv("TZ", "UTC-3");
        // POSIX counts the offset westwards, so "UTC-3" is three hours ahead: 1747479789 is
        // 11:03:09 UTC and has to be shown as 14:03:09. tzset() makes the C library read the
        // changed variable.
        tzset();
    }

    void form()
    {
        IPFSLinksDialog dialog;
        Widgets w{dialog};
        QCOMPARE(dialog.windowTitle(), QString("Zeltar — IPFS Links"));
        QCOMPARE(dialog.size(), QSize(820, 560));
        QVERIFY(w.button("Store link")->isDefault());
        QCOMPARE(w.cid()->placeholderText(), QString("QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG  or  bafy…"));
        QCOMPARE(w.description()->placeholderText(), QString("optional human-readable description (≤ 256 chars)"));
        QStringList headers;
        for (int column{0}; column < 4; ++column) headers.append(w.table()->horizontalHeaderItem(column)->text());
        QCOMPARE(headers, (QStringList{"Timestamp", "Txid", "CID", "Description"}));
        QVERIFY(w.table()->isSortingEnabled());
        QCOMPARE(w.table()->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(w.table()->selectionMode(), QAbstractItemView::SingleSelection);
        // No model and no row yet, so there is nothing for the two selection buttons to act on.
        QVERIFY(!w.selectionButtonsEnabled());
        QCOMPARE(w.inspectorResult()->styleSheet(), QString("color: #888;"));
        QVERIFY(w.status()->text().isEmpty());
        QVERIFY(w.status()->wordWrap());

        // Opened as the main window does it: the button box's Close ends the dialog.
        QPointer<IPFSLinksDialog> opened{new IPFSLinksDialog};
        // With this attribute closing also deletes the dialog. The QPointer turns null when that
        // happens, which is how the test sees it without touching a dead object.
        opened->setAttribute(Qt::WA_DeleteOnClose);
        opened->attachClientModel(nullptr);
        opened->show();
        QTest::mouseClick(opened->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close), Qt::LeftButton);
        // Qt defers the deletion to the event loop, so the check is repeated while events are
        // processed.
        QTRY_VERIFY(opened.isNull());
    }

    void listing()
    {
        {
            Fixture f;
            QCOMPARE(f.w.status()->text(), QString("0 link(s) listed."));
            QCOMPARE(f.w.status()->styleSheet(), SUCCESS_STYLE);
            QVERIFY(!f.w.selectionButtonsEnabled());
            const std::vector<RpcFakeNode::RpcCall> calls{f.node.rpcCalls()};
            // A failed QCOMPARE returns from the test, so calls[0] is not read when nothing was
            // recorded.
            QCOMPARE(calls.size(), size_t{1});
            QCOMPARE(calls[0].method, std::string{"listipfslinks"});
            QVERIFY(calls[0].params.IsArray() && calls[0].params.Empty());
            QCOMPARE(calls[0].path, std::string{});
        }

        // What each element shows.
        // No CID member, and a description that is no string.
        UniValue no_cid{UniValue::VOBJ};
        // The row is expected to keep its time and txid while the CID and description cells stay
        // empty: the number 7 is not turned into the text "7".
        no_cid.AppendKeyValue("txid", UniValue{TxidText('d').toStdString()});
        no_cid.AppendKeyValue("description", UniValue{7});
        no_cid.AppendKeyValue("timestamp", UniValue{1'747'479'789});
        // Sets the number from its JSON text, which allows values an int64_t cannot carry: 1.5,
        // 1e3 and 18446744073709551616, which is 2^64. All three have to show a dash rather than a
        // rounded or wrapped time.
        const auto with_timestamp{[](char fill, const char* number_text) {
            UniValue link{Link(TxidText(fill), CID_V0, "x", 1)};
            UniValue number;
            number.SetNumberText(number_text);
            link.SetKeyValue("timestamp", number);
            return link;
        }};
        // The digits are those of a valid time, but the JSON type is string, so this too is
        // expected to show a dash.
        UniValue text_timestamp{Link(TxidText('9'), CID_V0, "x", 1)};
        text_timestamp.SetKeyValue("timestamp", UniValue{"1747479789"});
        Fixture f{{Link(TxidText('a'), CID_V0, "first doc", 1'747'479'789), Link(TxidText('b'), CID_V1, "", 0), Link(TxidText('c'), CID_V1, " ", -20),
                   no_cid, with_timestamp('e', "1.5"), with_timestamp('f', "1e3"), with_timestamp('1', "18446744073709551616"), text_timestamp}};
        // Shown where there is no usable time. Besides the odd numbers and the string, that covers
        // the timestamps 0 and -20, so a time has to be a whole number above zero.
        const QString dash{"—"};
        // Listed under the header's sort order; by txid here, for a fixed order.
        f.w.table()->sortByColumn(1, Qt::AscendingOrder);
        // Digits sort before letters, so the rows come as 1, 9, then a to f.
        QCOMPARE(f.w.rows(), (QStringList{
                                 dash + "|" + TxidText('1') + "|" + CID_V0 + "|x",
                                 dash + "|" + TxidText('9') + "|" + CID_V0 + "|x",
                                 "2025-05-17T14:03:09|" + TxidText('a') + "|" + CID_V0 + "|first doc",
                                 dash + "|" + TxidText('b') + "|" + CID_V1 + "|",
                                 dash + "|" + TxidText('c') + "|" + CID_V1 + "| ",
                                 "2025-05-17T14:03:09|" + TxidText('d') + "||",
                                 dash + "|" + TxidText('e') + "|" + CID_V0 + "|x",
                                 dash + "|" + TxidText('f') + "|" + CID_V0 + "|x",
                             }));
        QCOMPARE(f.w.status()->text(), QString("8 link(s) listed."));
        // With sorting on, a QTableWidget may move a row while its cells are still being set, so
        // code that fills one usually turns sorting off meanwhile. After a listing it has to be on
        // again.
        QVERIFY(f.w.table()->isSortingEnabled());

        // Sorting on the timestamp column orders by time.
        f.w.table()->sortByColumn(0, Qt::DescendingOrder);
        // Two rows have a time and six a dash, so one sort direction has to begin with a dash and
        // the other with a date. Only the first row is looked at, since nothing fixes the order
        // among equal cells.
        QVERIFY(f.w.rows().first().startsWith(dash));
        f.w.table()->sortByColumn(0, Qt::AscendingOrder);
        QVERIFY(f.w.rows().first().startsWith("2025"));

        // A failing listing keeps the rows; the whole error object is shown.
        const QStringList shown{f.w.rows()};
        // The lambda only throws, so its return type has to be written out; it would otherwise be
        // deduced as void.
        f.node.methods["listipfslinks"] = [](const UniValue&) -> UniValue {
            throw MakeJSONRPCErrorObject(-32603, "IPFS link database not initialised");
        };
        // Selected before the failing refresh, so that the check on the buttons shows that the
        // selection survives along with the rows.
        f.w.selectRow(0);
        f.w.click("Refresh");
        QCOMPARE(f.w.status()->text(), QString(R"(listipfslinks failed: {"code":-32603,"message":"IPFS link database not initialised"})"));
        QCOMPARE(f.w.status()->styleSheet(), ERROR_STYLE);
        QCOMPARE(f.w.rows(), shown);
        QVERIFY(f.w.selectionButtonsEnabled());
        // An ordinary exception carries no error object, so its text alone follows the prefix.
        f.node.methods["listipfslinks"] = [](const UniValue&) -> UniValue { throw std::runtime_error("node stopping"); };
        f.w.click("Refresh");
        QCOMPARE(f.w.status()->text(), QString("listipfslinks failed: node stopping"));
        QCOMPARE(f.w.rows(), shown);

        // Any other shape empties the table.
        f.node.methods["listipfslinks"] = [](const UniValue&) { return UniValue{UniValue::VOBJ}; };
        f.w.click("Refresh");
        QCOMPARE(f.w.status()->text(), QString("Unexpected RPC response shape."));
        QCOMPARE(f.w.status()->styleSheet(), ERROR_STYLE);
        QCOMPARE(f.w.table()->rowCount(), 0);
        QVERIFY(f.w.table()->isSortingEnabled());

        for (const RpcFakeNode::RpcCall& call : f.node.rpcCalls()) QCOMPARE(call.path, std::string{});
    }

    void storing()
    {
        // An empty sent marks a case the dialog refuses by itself: no call may go out and the
        // inputs have to stay as typed. Otherwise it holds the exact parameters expected at the
        // node.
        struct Case {
            const char* name;
            QString txid;
            QString cid;
            QString description;
            /** The call's parameters as JSON; empty: no call. */
            QString sent;
            // After a successful store this is the listing's text, because the refresh that
            // follows writes the status line last.
            QString status;
        };
        const QString a{TxidText('a')};
        const QString quoted_a{"\"" + a + "\""};
        const QString quoted_cid{"\"" + CID_V0 + "\""};
        // The txid and CID are trimmed before they are checked and sent, so a CID of three blanks
        // counts as missing. The description goes out as typed: an empty one is left out, giving
        // two parameters, while two blanks are sent as a third.
        const std::vector<Case> cases{
            {"blanks around the txid and CID", "  " + a + "\t", " " + CID_V0 + " ", "", "[" + quoted_a + "," + quoted_cid + "]", "1 link(s) listed."},
            {"blank description", a, CID_V0, "  ", "[" + quoted_a + "," + quoted_cid + ",\"  \"]", "1 link(s) listed."},
            {"63 characters", a.left(63), CID_V0, "", "", "Txid must be 64 hex characters."},
            {"65 characters", a + "a", CID_V0, "", "", "Txid must be 64 hex characters."},
            {"empty CID", a, "   ", "doc", "", "CID is required."},
        };
        for (const Case& c : cases) {
            Fixture f;
            // Drops the listing sent on attaching, so the recorded calls begin with the click.
            f.node.clearRpcCalls();
            f.typeLink(c.txid, c.cid, c.description);
            f.w.click("Store link");
            QVERIFY2(f.w.status()->text() == c.status, c.name);
            if (c.sent.isEmpty()) {
                QVERIFY2(f.calls().isEmpty(), c.name);
                QCOMPARE(f.w.status()->styleSheet(), ERROR_STYLE);
                // The fields are compared with the untrimmed input: a refusal must not tidy up
                // what the user typed.
                QCOMPARE(f.w.txid()->text(), c.txid);
                QCOMPARE(f.w.cid()->text(), c.cid);
                QCOMPARE(f.w.description()->text(), c.description);
                continue;
            }
            // The order counts too: the link is stored first and the table then filled from a new
            // listing.
            QCOMPARE(f.calls(), (QStringList{"storeipfslink " + c.sent, "listipfslinks []"}));
            QCOMPARE(f.w.status()->styleSheet(), SUCCESS_STYLE);
            for (const QLineEdit* edit : {f.w.txid(), f.w.cid(), f.w.description()}) QVERIFY2(edit->text().isEmpty(), c.name);
            // Each case has a new node whose clock starts afresh, so the expected time is the same
            // in all of them.
            QCOMPARE(f.w.rows(), QStringList{"2025-05-17T14:03:09|" + a + "|" + CID_V0 + "|" + c.description});
            QVERIFY(!f.w.selectionButtonsEnabled());
        }

        // Refusals: the node's message, else its whole error object, else the exception's text.
        Fixture f{{Link(TxidText('b'), CID_V0, "", 1)}};
        // This txid is already in the node's list, so the duplicate branch of the store handler
        // answers. The fields stay filled after the refusal, which lets the next two clicks send
        // the same link without retyping.
        f.typeLink(TxidText('b'), CID_V1, "again");
        f.w.click("Store link");
        QCOMPARE(f.w.status()->text(), QString("Store failed: Failed to store link — record may already exist for this txid."));
        QCOMPARE(f.w.status()->styleSheet(), ERROR_STYLE);
        QCOMPARE(f.w.txid()->text(), TxidText('b'));
        QCOMPARE(f.w.description()->text(), QString("again"));
        f.node.methods["storeipfslink"] = [](const UniValue&) -> UniValue {
            UniValue error{UniValue::VOBJ};
            error.AppendKeyValue("code", UniValue{-1});
            // A message that is not a string cannot be shown as text, so the dialog is expected to
            // fall back to the whole object.
            error.AppendKeyValue("message", UniValue{42});
            throw error;
        };
        f.w.click("Store link");
        QCOMPARE(f.w.status()->text(), QString(R"(Store failed: {"code":-1,"message":42})"));
        f.node.methods["storeipfslink"] = [](const UniValue&) -> UniValue { throw std::runtime_error("disk full"); };
        f.w.click("Store link");
        QCOMPARE(f.w.status()->text(), QString("Store failed: disk full"));
        QCOMPARE(f.w.rows().size(), 1);
    }

    // "Store link" is the default button, so Enter in any of the line edits presses it, even in
    // the CID inspector, where one might expect an inspection.
    void enterInAnyLineEditStores()
    {
        Fixture f;
        for (QLineEdit* edit : {f.w.txid(), f.w.cid(), f.w.description(), f.w.inspector()}) {
            // Every round expects the same text, so it is cleared first; otherwise what the
            // previous round left behind would satisfy the check.
            f.w.status()->clear();
            edit->setFocus();
            QTest::keyClick(edit, Qt::Key_Return);
            QCOMPARE(f.w.status()->text(), QString("Txid must be 64 hex characters."));
        }
        f.typeLink(TxidText('c'), CID_V0, "");
        // Key_Enter is the keypad key and Key_Return the main one; both have to trigger the
        // default button.
        QTest::keyClick(f.w.cid(), Qt::Key_Enter);
        QCOMPARE(f.w.rows().size(), 1);
    }

    void removing()
    {
        // The later timestamp puts the 'a' link in row 0 and the 'b' link in row 1, which is the
        // txid expected in the removal call below.
        Fixture f{{Link(TxidText('a'), CID_V0, "one", 10), Link(TxidText('b'), CID_V1, "two", 5)}};
        DialogRecorder boxes;
        f.node.clearRpcCalls();
        // Nothing selected: nothing sent.
        QMetaObject::invokeMethod(&f.dialog, "onRemoveClicked");
        QVERIFY(f.calls().isEmpty());

        f.w.selectRow(1);
        QVERIFY(f.w.selectionButtonsEnabled());
        f.w.click("Remove selected");
        // No question first, and the refresh empties the selection.
        QCOMPARE(boxes.count(), size_t{0});
        QCOMPARE(f.calls(), (QStringList{"removeipfslink [\"" + TxidText('b') + "\"]", "listipfslinks []"}));
        QCOMPARE(f.w.rows().size(), 1);
        QCOMPARE(f.w.status()->text(), QString("1 link(s) listed."));
        QVERIFY(!f.w.selectionButtonsEnabled());

        // Gone meanwhile: the node's refusal, and the row stays.
        f.node.links.clear();
        f.w.selectRow(0);
        f.w.click("Remove selected");
        QCOMPARE(f.w.status()->text(), "Remove failed: No IPFS link found for txid " + TxidText('a'));
        QCOMPARE(f.w.status()->styleSheet(), ERROR_STYLE);
        QCOMPARE(f.w.rows().size(), 1);
    }

    void withoutAClientModel()
    {
        // A model attached and then taken away: the rows stay for the node-free actions.
        FakeStoreNode node;
        // Set up by hand rather than with Fixture, which would attach the model in its constructor
        // before the unattached state could be checked.
        node.links = {Link(TxidText('a'), CID_V0, "", 1)};
        ClientModel client{node, nullptr};
        IPFSLinksDialog dialog;
        Widgets w{dialog};
        dialog.show();
        dialog.attachClientModel(nullptr);
        QVERIFY(w.status()->text().isEmpty());
        dialog.attachClientModel(&client);
        dialog.attachClientModel(nullptr);
        // Forgets the listing sent while the model was attached, so the empty record at the end
        // shows that none of the three buttons reached the node.
        node.clearRpcCalls();
        // A selected row enables "Remove selected", and the valid txid and CID rule out an input
        // error, so the missing connection is the one thing left to report.
        w.selectRow(0);
        w.txid()->setText(TxidText('b'));
        w.cid()->setText(CID_V0);
        for (const QString button : {"Refresh", "Store link", "Remove selected"}) {
            w.status()->clear();
            w.click(button);
            QVERIFY2(w.status()->text() == NOT_CONNECTED, qPrintable(button));
            QCOMPARE(w.status()->styleSheet(), ERROR_STYLE);
        }
        QVERIFY(node.rpcCalls().empty());
        QCOMPARE(w.rows().size(), 1);

        // Opening a link and inspecting a CID need no node, so both have to work after the model
        // is gone.
        BrowserCatcher browser{false};
        w.click("Open in IPFS gateway");
        QCOMPARE(browser.urls.size(), 1);
        w.inspector()->setText(CID_V0);
        w.click("Inspect");
        QCOMPARE(w.inspectorResult()->text(), QString("looks like CIDv0 (base58 / dag-pb / sha2-256)"));
        client.stopNotifications();
    }

    void openingInTheGateway()
    {
        // "bafy" and 16 more characters, a made-up CID; this test is about how the address is
        // built from the row, not about the CID.
        Fixture f{{Link(TxidText('a'), "bafy" + QString(16, 'x'), "", 1)}};
        {
            BrowserCatcher browser{false};
            // Without a selection the button is off and the slot does nothing.
            QMetaObject::invokeMethod(&f.dialog, "onOpenGatewayClicked");
            QVERIFY(browser.urls.isEmpty());
            f.w.selectRow(0);
            f.w.click("Open in IPFS gateway");
            const QString address{"https://ipfs.io/ipfs/bafy" + QString(16, 'x')};
            QCOMPARE(browser.urls, QList<QUrl>{QUrl{address}});
            QCOMPARE(f.w.status()->text(), "Opened " + address + " in the default browser.");
            QCOMPARE(f.w.status()->styleSheet(), SUCCESS_STYLE);
        }
        // The first catcher has to be gone by now, hence the block around it: its destructor
        // unsets whichever https handler is registered and would take this one away. The row is
        // still selected, so the button still works.
        BrowserCatcher refusing{true};
        f.w.click("Open in IPFS gateway");
        QCOMPARE(f.w.status()->text(), "Could not open https://ipfs.io/ipfs/bafy" + QString(16, 'x'));
        QCOMPARE(f.w.status()->styleSheet(), ERROR_STYLE);
    }

    // No client model is attached, since the classification looks at the text alone.
    void classifyingCids()
    {
        IPFSLinksDialog dialog;
        Widgets w{dialog};
        const QString v1{"looks like CIDv1 (multibase=%1)"};
        // CIDv0 takes "Qm" and exactly 46 characters in all, so "Qm" with 45 more is refused. For
        // CIDv1 the first letter picks the base and the length must reach 20: "bafy" with 15 more
        // is 19 and fails, with 16 more it passes. A "b" text of 46 characters is still CIDv1, so
        // that length alone does not mean CIDv0.
        const std::vector<std::pair<QString, QString>> cases{
            {"", "empty"},
            {"  \t ", "empty"},
            {"Qm" + QString(44, 'a'), "looks like CIDv0 (base58 / dag-pb / sha2-256)"},
            {"  " + CID_V0 + "\n", "looks like CIDv0 (base58 / dag-pb / sha2-256)"},
            {"Qm" + QString(45, 'a'), UNRECOGNISED},
            {"qm" + QString(44, 'a'), UNRECOGNISED},
            {"bafy" + QString(15, 'a'), UNRECOGNISED},
            {"bafy" + QString(16, 'a'), v1.arg("base32 lower")},
            {"b" + QString(45, 'a'), v1.arg("base32 lower")},
            {"B" + QString(19, 'A'), v1.arg("base32 upper")},
            {"z" + QString(19, 'a'), v1.arg("base58")},
            {"f" + QString(19, '0'), v1.arg("base16 (hex) lower")},
            {"F" + QString(30, '0'), v1.arg("base16 (hex) upper")},
            {"x" + QString(45, 'a'), UNRECOGNISED},
            {QString(QChar(0x0100)) + QString(45, 'a'), UNRECOGNISED},
            {QString(QChar(0x0162)) + QString(45, 'a'), UNRECOGNISED},
        };
        // Input is trimmed first, so blanks alone count as empty. The last two inputs begin with
        // characters outside Latin-1: U+0162 has the low byte 0x62, the code of 'b', so cutting it
        // down to eight bits would wrongly yield base32.
        for (const auto& [input, result] : cases) {
            w.inspector()->setText(input);
            w.click("Inspect");
            QVERIFY2(w.inspectorResult()->text() == result, qPrintable(input));
            QCOMPARE(w.inspectorResult()->styleSheet(), QString("color: #888;"));
        }
        // Inspecting writes to its own label and has to leave the status line alone.
        QVERIFY(w.status()->text().isEmpty());
    }
};

/** The node's real link commands, dispatched through its RPC table, over a store in a temporary directory. */
class IPFSLinksRealNodeTests : public QObject
{
    Q_OBJECT

    /** The ClientModel's polls stay on the fake; only the RPC calls reach the real node interface. */
    struct ForwardingNode : FakeNode {
        // Not owned: the real node interface has to outlive this wrapper, so the test declares it
        // first.
        interfaces::Node& real;
        explicit ForwardingNode(interfaces::Node& real_in) : real{real_in} {}
        UniValue runRpcCommand(const std::string& method, const UniValue& params, const std::string& path) override
        {
            return real.runRpcCommand(method, params, path);
        }
    };

private Q_SLOTS:
    void againstTheLinkStore()
    {
        // Set again here because this is a separate test class, which does not run the other one's
        // initTestCase().
        qputenv("TZ", "UTC-3");
        tzset();
        QTemporaryDir dir;
        InitIPFSLinkDB(fs::PathFromUtf8String(dir.path().toStdString()), /*memory_only=*/false);
        // The store has to be open, the commands registered and the warmup ended before a model is
        // attached, because attaching sends a listing at once.
        RegisterIPFSRPCCommands(g_rpc_table);
        EndRPCWarmup();
        // Fixes the time at which the store command stamps its links, so the row's text can be
        // compared exactly.
        MockTimeScope clock{std::chrono::seconds{1'747'479'789}};
        // Left empty: the link commands find their store through a global, not through this
        // context.
        node::NodeContext context;
        {
            const std::unique_ptr<interfaces::Node> real{interfaces::MakeNode(context)};
            ForwardingNode node{*real};
            ClientModel client{node, nullptr};
            IPFSLinksDialog dialog;
            Widgets w{dialog};
            dialog.attachClientModel(&client);
            dialog.show();
            QCOMPARE(w.status()->text(), QString("0 link(s) listed."));

            // Unlike the ids made by TxidText(), this one differs when its bytes are reversed, so
            // a mix-up of byte order between input, store and listing would show in the row.
            const QString a{"ab" + QString(62, '0')};
            w.txid()->setText(" " + a + " ");
            w.cid()->setText(CID_V0);
            w.description()->setText(" notes ");
            w.click("Store link");
            QCOMPARE(w.status()->text(), QString("1 link(s) listed."));
            QCOMPARE(w.rows(), QStringList{"2025-05-17T14:03:09|" + a + "|" + CID_V0 + "| notes "});

            // A second CID for a stored txid is refused instead of replacing the first. The
            // expected text is the same as the fake node's, which ties the fake to the real
            // command.
            w.txid()->setText(a);
            w.cid()->setText(CID_V1);
            w.click("Store link");
            QCOMPARE(w.status()->text(), QString("Store failed: Failed to store link — record may already exist for this txid."));
            // 64 characters long, so it passes the dialog's length check and goes out; the refusal
            // comes from the node, which parses the hex.
            const QString not_hex{QString(64, 'z')};
            w.txid()->setText(not_hex);
            w.click("Store link");
            QCOMPARE(w.status()->text(), "Store failed: txid must be hexadecimal string (not '" + not_hex + "')");
            QCOMPARE(w.txid()->text(), not_hex);

            // Gone meanwhile, then the row goes with the next listing.
            w.selectRow(0);
            // Goes straight to the store, so the dialog knows nothing of it and still shows the
            // row.
            QVERIFY(GetIPFSLinkDB()->RemoveLinkForTx(*uint256::FromHex(a.toStdString())));
            w.click("Remove selected");
            QCOMPARE(w.status()->text(), "Remove failed: No IPFS link found for txid " + a);
            w.click("Refresh");
            QCOMPARE(w.table()->rowCount(), 0);

            // A removed txid is free again, so the same id can be stored with another CID.
            w.txid()->setText(a);
            w.cid()->setText(CID_V1);
            w.description()->clear();
            w.click("Store link");
            w.selectRow(0);
            w.click("Remove selected");
            QCOMPARE(w.status()->text(), QString("0 link(s) listed."));
            // Asks the store itself, so the removal is shown to have happened there and not just
            // in the table.
            QVERIFY(!GetIPFSLinkDB()->GetLinkForTx(*uint256::FromHex(a.toStdString())));

            // A node without the store.
            w.txid()->setText(a);
            w.cid()->setText(CID_V0);
            w.click("Store link");
            QCOMPARE(w.table()->rowCount(), 1);
            // Destroys the store, after which the commands find none and answer with an error. It
            // also closes the store before the temporary directory, declared earlier, is deleted
            // at the end of the test.
            g_ipfs_link_db.reset();
            w.click("Refresh");
            QCOMPARE(w.status()->text(), QString(R"(listipfslinks failed: {"code":-32603,"message":"IPFS link database not initialised"})"));
            QCOMPARE(w.table()->rowCount(), 1);
            client.stopNotifications();
        }
        // The RPC table is global and outlives this test, so the commands registered above are
        // taken out again; otherwise later tests in the same process would still find them.
        for (const CRPCCommand& command : IPFSRPCCommands()) g_rpc_table.dropCommand(command.name, &command);
    }
};

ZELTAR_GUI_TEST(IPFSLinksDialogTests)
ZELTAR_GUI_TEST(IPFSLinksRealNodeTests)

#include "ipfslinksdialog_tests.moc"
