// The transaction history view: its period, range, search and amount filters, the context
// menu's explorer entries and copy key, ids it cannot parse, the export and the header state.
#include <qt/test/guitest.h>

#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/transactiondescdialog.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/test/optionsfixture.h>
#include <qt/test/transactionfixture.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/zeltarapplication.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QFile>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

/** An options model over a real node interface, the explorer setting given, and a wallet model over it. */
struct ViewFixture {
    // Members are destroyed in reverse order, so the node declared here outlives the options model
    // built over it, and the options outlive the wallet model that holds a pointer to them.
    OptionsFixture options_fixture;
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<TxModelFixture> f;

    explicit ViewFixture(const QString& explorer_urls = {})
    {
        // Stored before the options model is built and loads its settings, so the views see this
        // explorer list. The default argument also replaces a list that an earlier fixture in the
        // same process left in the settings.
        QSettings().setValue("strThirdPartyTxUrls", explorer_urls);
        options = std::make_unique<OptionsModel>(*options_fixture.node);
        bilingual_str error;
        // A constructor has no result to hand back, so a failed load ends the process here and no
        // test goes on with half-loaded options.
        if (!options->loadSettings(error)) qFatal("options did not load");
        f = std::make_unique<TxModelFixture>(options.get());
    }
    // The wallet model is let go while the options it was given are still alive. Declaration order
    // gives the same result; the explicit reset keeps it so if the members are ever reordered.
    ~ViewFixture() { f.reset(); }
    TxFakeWallet& wallet() { return *f->wallet; }
    /** A confirmed receipt of value at the time. */
    Txid receipt(uint8_t seed, CAmount value, int64_t time)
    {
        // The seed picks both the summary and the address paid, so a test can label the receipt
        // made with seed 1 through DestinationOf(1). Give each receipt in a fixture its own seed.
        return wallet().add({MakeSummary(seed, {false}, {{value, DestinationOf(seed), true, false, true}}, 0, false, time), MakeStatus(7, 90)});
    }
};

// Goes through the same day-start helper that periodBounds is compared with below, so rows placed
// on a boundary agree with the filter in whatever time zone the test runs.
int64_t StartOf(const QDate& date)
{
    return GUIUtil::dayStartTime(date).toSecsSinceEpoch();
}

// QComboBox emits activated when a user picks an entry, not when code sets the index, so the
// signal is sent by hand after the index is in place.
void Choose(QComboBox* box, int index)
{
    box->setCurrentIndex(index);
    Q_EMIT box->activated(index);
}

// The row counts in the model the table shows at that moment, not in the wallet's table model, so
// sorting and filtering matter. Any earlier selection is replaced, and the whole row is selected
// as a click would do.
void SelectRow(TransactionView& view, int row)
{
    view.table()->selectionModel()->select(view.table()->model()->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

/** Why the view's date column cannot show the text whole in its font, or nothing when it can. */
QString DateColumnShortfall(const TransactionView& view, const QString& text)
{
    QTableView* table{view.table()};
    // Item delegates pad text on both sides by the focus frame margin plus one pixel. With a style
    // margin of 2 that makes 2 * (2 + 1) = 6, so a text 130 px wide needs a column of 136.
    const int margins{2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1)};
    const int needed{table->fontMetrics().horizontalAdvance(text) + margins};
    const int width{table->columnWidth(TransactionTableModel::DateColumn)};
    // The null string means the text fits. CheckDateColumn collects these results unfiltered and
    // strips the empty ones at the end.
    if (needed <= width) return {};
    // The first call fills %1 and %2 together; each later call fills the lowest marker left, so
    // the needed width must come before the column width.
    return QStringLiteral("\"%1\" in %2 needs %3 px, the column has %4").arg(text, table->font().toString()).arg(needed).arg(width);
}

/**
 * Run in a process of its own, as the system locale is read once: a row late in every month's last
 * days, in the default font, a large serif font chosen before the model and one set afterwards.
 */
int CheckDateColumn(const char* locale)
{
    // Has to come before the application object and before anything asks for the system locale.
    // LC_ALL overrides the other locale variables, so the caller's environment cannot mix in
    // another date format.
    qputenv("LC_ALL", locale);
    ZeltarApplication app;
    // Proves that Qt took the locale over, as the widths would otherwise be checked against the
    // wrong texts. "ar_EG.UTF-8" is cut at the dot to "ar_EG"; "C" has no dot and is compared
    // whole. Exit codes 3, 4 and 5 mark a setup that failed, 1 a date that does not fit.
    if (QLocale::system().name() != QLatin1String{locale}.left(QLatin1String{locale}.indexOf('.'))) return 3;
    ViewFixture v;
    const int year{QDate::currentDate().year()};
    for (int month{1}; month <= 12; ++month) {
        // Three days before the first of the next month is a two-digit day in every month: 29
        // January, 26 February in a common year, 28 April. The month serves as seed and as amount,
        // which keeps the twelve receipts distinct.
        v.receipt(uint8_t(month), month * ZLT, QDateTime(QDate(year, month, 1).addMonths(1).addDays(-3), QTime(23, 58, 59)).toSecsSinceEpoch());
    }
    v.f->start();
    QStringList shortfalls;
    for (const int step : {0, 1, 2}) {
        // A view leaves its header state in the settings, so without this the second and third
        // steps would start from the widths of the step before and not from freshly worked out
        // ones.
        QSettings().remove("TransactionViewHeaderState-2025");
        TransactionView view{nullptr};
        // Step 1 has the font in place when setModel runs; step 2 below changes it once the
        // columns exist, so the width has to follow a later font change too. Step 0 keeps the
        // default font.
        if (step == 1) view.setFont(QFont("DejaVu Serif", 17, QFont::Bold));
        view.setModel(v.f->model.get());
        if (step == 2) view.setFont(QFont("DejaVu Sans", 21));
        view.resize(719, 700);
        view.show();
        // Measured after the window is exposed, when style, font and layout have settled.
        if (!QTest::qWaitForWindowExposed(&view)) return 4;
        QAbstractItemModel* rows{view.table()->model()};
        // With rows missing, the loop below would check fewer dates and could pass without having
        // looked at the long ones.
        if (rows->rowCount() != 12) return 5;
        for (int row{0}; row < rows->rowCount(); ++row) {
            shortfalls << DateColumnShortfall(view, rows->index(row, TransactionTableModel::DateColumn).data().toString());
        }
        // Also tries a text for each month that no row holds, day 28 at 23:59, so the column
        // cannot pass merely by fitting the dates it happens to contain.
        for (int month{1}; month <= 12; ++month) {
            shortfalls << DateColumnShortfall(view, GUIUtil::dateTimeText(QDateTime(QDate(year, month, 28), QTime(23, 59))));
        }
        // The table's own measure of what its rows need.
        const int hint{static_cast<QAbstractItemView*>(view.table())->sizeHintForColumn(TransactionTableModel::DateColumn)};
        if (hint > view.table()->columnWidth(TransactionTableModel::DateColumn)) shortfalls << QStringLiteral("the rows need %1 px").arg(hint);
    }
    // Drops the entries of the dates that fit, so the list is empty exactly when no check failed.
    shortfalls.removeAll(QString{});
    // The parent test captures this stream and puts it in its failure message, which is how the
    // measured widths reach the test log.
    for (const QString& shortfall : shortfalls) std::fprintf(stderr, "%s: %s\n", locale, qPrintable(shortfall));
    return shortfalls.isEmpty() ? 0 : 1;
}

// Month names in the short date, right-to-left marks with other digits, a trailing word.
const GuiChildCase date_column_c{"date-column-C", [] { return CheckDateColumn("C"); }};
// The names must match the list in theDateColumnShowsTheLongestDateOfTheLocaleWhole, which passes
// them after --child to start these functions in a fresh process.
const GuiChildCase date_column_ar{"date-column-ar_EG", [] { return CheckDateColumn("ar_EG.UTF-8"); }};
const GuiChildCase date_column_bg{"date-column-bg_BG", [] { return CheckDateColumn("bg_BG.UTF-8"); }};

} // namespace

// Qt Test runs each private slot as a test of its own, in the order declared. Those that need a
// wallet build their own ViewFixture, so wallet contents are not shared, but QSettings and the
// clipboard belong to the process and carry over from slot to slot.
class TransactionViewTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void periodsOfTheDateFilter()
    {
        const QDate sunday{2026, 12, 27};
        const QDate monday{2026, 12, 21};
        const QDate january{2027, 1, 15};
        // A day left unset stands for a side of the period that is open.
        struct Case {
            TransactionView::DateFilter period;
            QDate today;
            std::optional<QDate> from;
            std::optional<QDate> to;
        };
        // Weeks start on Monday: from Sunday 27 December 2026 the start is six days back, on the
        // 21st, while a Monday is its own start. Last month seen from January 2027 crosses the
        // year and is the one case here with an end, the exclusive 1 January.
        const std::vector<Case> cases{
            {TransactionView::All, sunday, std::nullopt, std::nullopt},
            {TransactionView::Today, sunday, sunday, std::nullopt},
            {TransactionView::ThisWeek, sunday, monday, std::nullopt},
            {TransactionView::ThisWeek, monday, monday, std::nullopt},
            {TransactionView::ThisMonth, sunday, QDate(2026, 12, 1), std::nullopt},
            {TransactionView::LastMonth, january, QDate(2026, 12, 1), QDate(2027, 1, 1)},
            {TransactionView::ThisYear, january, QDate(2027, 1, 1), std::nullopt},
        };
        for (const Case& c : cases) {
            // The day is passed in and not read from the clock, so the expected bounds hold
            // whenever the test runs.
            const auto [from, to]{TransactionView::periodBounds(c.period, c.today)};
            QCOMPARE(from, c.from ? std::optional{GUIUtil::dayStartTime(*c.from)} : std::nullopt);
            QCOMPARE(to, c.to ? std::optional{GUIUtil::dayStartTime(*c.to)} : std::nullopt);
        }
    }

    void rangeSearchAndAmountFilters()
    {
        ViewFixture v;
        const QDate day{QDate::currentDate().addDays(-3)};
        // The three receipts sit on the edges of the range: the first second of the day, the first
        // second of the next day, and one second before the day begins.
        const Txid at_start{v.receipt(1, 1 * ZLT, StartOf(day))};
        const Txid next_day{v.receipt(2, 3 * ZLT, StartOf(day.addDays(1)))};
        v.receipt(3, 1 * ZLT, StartOf(day) - 1);
        v.f->start();
        TransactionView view{nullptr};
        view.setModel(v.f->model.get());
        QCOMPARE(view.proxy()->rowCount(), 3);

        // The range is [start of the from-date, start of the day after the to-date).
        auto* frame{view.findChild<QFrame*>("dateRangeFrame")};
        // These widgets are found by position: the first combo box is the date filter, the first
        // date edit the from-date and the second the to-date. A widget of the same kind added
        // ahead of them in the view shifts the indexes.
        auto* date_box{view.findChildren<QComboBox*>().at(0)};
        auto edits{view.findChildren<QDateTimeEdit*>()};
        edits.at(0)->setDate(day);
        edits.at(1)->setDate(day);
        Choose(date_box, TransactionView::Range);
        QVERIFY(!frame->isHidden());
        // With both dates on the same day, the receipt at its first second is in, the one a second
        // earlier is out, and the one at the start of the next day falls on the exclusive end.
        QCOMPARE(view.proxy()->rowCount(), 1);
        QCOMPARE(view.proxy()->index(0, 0).data(TransactionTableModel::TxIdRole).toString(), QString::fromStdString(at_start.ToString()));
        // Moving the to-date takes effect without choosing the range again: the end is now the
        // start of day + 2, which lets the second receipt in.
        edits.at(1)->setDate(day.addDays(1));
        QCOMPARE(view.proxy()->rowCount(), 2);
        // The start moves back a whole day, so the receipt one second before the original day is
        // now inside.
        edits.at(0)->setDate(day.addDays(-1));
        QCOMPARE(view.proxy()->rowCount(), 3);
        // The edits keep their dates; leaving the range entry must by itself hide the frame and
        // lift both bounds.
        Choose(date_box, TransactionView::All);
        QVERIFY(frame->isHidden());
        QCOMPARE(view.proxy()->rowCount(), 3);

        // Two edits within the delay filter once, with the second text.
        auto* search{view.findChild<QLineEdit*>("searchField")};
        auto* search_delay{view.findChild<QTimer*>("searchTypingDelay")};
        QCOMPARE(search_delay->interval(), 200);
        search->setText("no such text");
        QVERIFY(search_delay->isActive());
        // Twelve leading characters of an id in upper case, so the search has to match part of an
        // id and ignore case.
        search->setText(QString::fromStdString(next_day.ToString()).left(12).toUpper());
        // No event loop has run since the edits, so neither text has been applied yet. Had the
        // first one been, no row would be left.
        QCOMPARE(view.proxy()->rowCount(), 3);
        // QTRY_COMPARE runs the event loop while it polls, which lets the delay timer fire.
        QTRY_COMPARE(view.proxy()->rowCount(), 1);
        QVERIFY(!search_delay->isActive());
        search->clear();
        // Waits until the empty search is applied, so that the amount checks below start from all
        // three rows.
        QTRY_COMPARE(view.proxy()->rowCount(), 3);

        auto* amount{view.findChild<QLineEdit*>("minAmountField")};
        // Of the amounts 1, 3 and 1 ZLT just one reaches the minimum of 2. Text that is no amount,
        // as in the next step, lifts the minimum and does not hide everything.
        amount->setText("2");
        QTRY_COMPARE(view.proxy()->rowCount(), 1);
        amount->setText("abc");
        QTRY_COMPARE(view.proxy()->rowCount(), 3);
    }

    void explorerEntriesAndCopyKey()
    {
        // Split at the bars, the setting holds three empty fields, one link with a host and one
        // text without. Just the link may become a menu entry, titled by its host.
        ViewFixture v{"|https://a.example/tx/%s||nohost|"};
        const Txid txid{v.receipt(1, 1 * ZLT, 1'700'000'000)};
        v.f->start();
        TransactionView view{nullptr};
        view.setModel(v.f->model.get());
        auto* menu{view.findChild<QMenu*>("contextMenu")};
        int separators{0};
        QAction* explorer{nullptr};
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) ++separators;
            if (action->text().startsWith("Show in")) {
                // A second match fails here, so neither the empty fields nor the text without a
                // host may add an entry.
                QVERIFY(!explorer);
                explorer = action;
            }
        }
        QCOMPARE(separators, 2);
        QVERIFY(explorer);
        QCOMPARE(explorer->text(), QString("Show in a.example"));

        UrlCatcher catcher;
        // The catcher takes the link in place of a browser. It is a local object, so the handler
        // is removed before the first comparison, as a failing QCOMPARE returns at once and would
        // leave the handler pointing at a destroyed object.
        QDesktopServices::setUrlHandler("https", &catcher, "open");
        // The entry acts on the selected row, whose id takes the place of %s in the link.
        SelectRow(view, 0);
        explorer->trigger();
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(catcher.urls.size(), 1);
        QCOMPARE(catcher.urls.at(0).toString(), "https://a.example/tx/" + QString::fromStdString(txid.ToString()));

        // Emptied first, so that text left by an earlier copy cannot pass for the result of the
        // key.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(view.table(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), view.proxy()->index(0, 0).data(TransactionTableModel::PlainTextSummaryRole).toString());
    }

    void unparsableIdsAreLeftAlone()
    {
        ViewFixture v;
        v.f->start();
        TransactionView view{nullptr};
        view.setModel(v.f->model.get());
        QStandardItemModel odd{1, 5};
        odd.setData(odd.index(0, 0), "not a transaction id", TransactionTableModel::TxIdRole);
        // The table gets a new selection model together with the new model, so the row is selected
        // after the swap.
        view.table()->setModel(&odd);
        SelectRow(view, 0);
        // Forgets the calls made while the model loaded, so the count below covers the three
        // actions alone.
        v.wallet().clearCalls();
        view.bumpFee(false);
        view.abandonTx();
        view.contextualMenu(QPoint(1, 1));
        // Even the question whether the fee can be bumped must not reach the wallet: the id has to
        // be rejected before any call.
        QCOMPARE(v.wallet().count("abandonTransaction") + v.wallet().count("canBumpTransaction") + v.wallet().count("createFeeBump"), size_t{0});
        // The stand-alone model was declared after the view and is destroyed before it, so the
        // table gets its proxy back while both still exist.
        view.table()->setModel(view.proxy());
    }

    void detailsAndLabelEditors()
    {
        ViewFixture v;
        const Txid receiving{v.receipt(1, 1 * ZLT, 1'700'000'000)};
        const Txid sending{v.wallet().add({MakeSummary(2, {true}, {{1 * ZLT, DestinationOf(8)}}, 1 * ZLT, false, 1'700'000'100), MakeStatus(7, 90)})};
        // Pays an address that gets no address book entry below, which is why its editor is
        // expected to offer a new sending address and not an edit.
        const Txid unknown{v.wallet().add({MakeSummary(3, {true}, {{1 * ZLT, DestinationOf(9)}}, 1 * ZLT, false, 1'700'000'200), MakeStatus(7, 90)})};
        v.wallet().address_book[DestinationOf(1)] = {"Salary", wallet::AddressPurpose::Receive};
        v.wallet().address_book[DestinationOf(8)] = {"Rent", wallet::AddressPurpose::Send};
        v.f->start();
        TransactionView view{nullptr};
        view.setModel(v.f->model.get());
        // Looks the row up by id, as its position depends on how the proxy sorts. If no row
        // matches, the earlier selection stays.
        const auto select{[&](const Txid& txid) {
            for (int row{0}; row < view.proxy()->rowCount(); ++row) {
                if (view.proxy()->index(row, 0).data(TransactionTableModel::TxIdRole).toString() == QString::fromStdString(txid.ToString())) SelectRow(view, row);
            }
        }};

        for (const auto& [txid, title] : {std::pair{receiving, QString("Edit receiving address")}, std::pair{sending, QString("Edit sending address")},
                                          std::pair{unknown, QString("New sending address")}}) {
            select(txid);
            view.editLabel();
            // The editor is still open when editLabel returns, so it can be found as a child of
            // the view.
            auto* editor{view.findChild<EditAddressDialog*>()};
            QVERIFY(editor);
            QCOMPARE(editor->windowTitle(), title);
            QCOMPARE(editor->windowModality(), Qt::ApplicationModal);
            // Removed before the next round, or findChild could return this editor again and its
            // title would be compared with the wrong case.
            delete editor;
        }

        // Details dialogs close when the view is disabled.
        select(receiving);
        view.showDetails();
        select(sending);
        view.showDetails();
        QStringList titles;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<TransactionDescDialog*>(window) && window->isVisible()) titles.append(window->windowTitle());
        }
        // Showing the second transaction must leave the first dialog open, so both count.
        QCOMPARE(titles.size(), 2);
        QVERIFY(titles.contains("Details for " + QString::fromStdString(sending.ToString())));
        view.setEnabled(false);
        QTRY_VERIFY(std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                                 [](QWidget* window) { return qobject_cast<TransactionDescDialog*>(window) != nullptr; }));
    }

    void exportWritesTheFilteredRows()
    {
        ViewFixture v;
        const Txid big{v.receipt(1, 3 * ZLT, 1'700'000'000)};
        v.receipt(2, 1 * ZLT, 1'700'000'000);
        v.wallet().address_book[DestinationOf(1)] = {"Salary", wallet::AddressPurpose::Receive};
        v.f->start();
        TransactionView view{nullptr};
        view.setModel(v.f->model.get());
        // Set on the proxy directly, which avoids the typing delay. Just the receipt of 3 ZLT
        // passes, so the file shows whether the export follows the filter.
        view.proxy()->setMinimumAmount(2 * ZLT);
        QSignalSpy messages{&view, &TransactionView::message};
        QSignalSpy successes{&view, &TransactionView::actionSucceeded};

        QTemporaryDir dir;
        for (const bool writable : {true, false}) {
            // The second path lies in a directory that does not exist, so opening the file for
            // writing fails.
            const QString path{writable ? dir.filePath("history.csv") : dir.filePath("missing/history.csv")};
            GUIUtil::FileDialogRequest asked;
            GUIUtil::SetFileDialogHandlerForTesting([&](const GUIUtil::FileDialogRequest& request) {
                asked = request;
                return GUIUtil::FileDialogAnswer{path, request.filter};
            });
            view.exportClicked();
            // The handler holds references to variables of this round, so it is taken out before
            // they go out of scope.
            GUIUtil::SetFileDialogHandlerForTesting({});
            QCOMPARE(asked.caption, QString("Export Transaction History"));
            QCOMPARE(asked.filter, QString("Comma separated file (*.csv)"));
            // Exactly one of the two signals may arrive per export. takeFirst then empties that
            // spy, so the sum is 1 again in the second round and the message count is 0 before the
            // cancelled export.
            QCOMPARE(messages.count() + successes.count(), 1);
            const QList<QVariant> sent = writable ? successes.takeFirst() : messages.takeFirst();
            if (writable) {
                QCOMPARE(sent.at(0).toString(), QString("Exporting Successful"));
                QCOMPARE(sent.at(1).toString(), "The transaction history was successfully saved to " + path + ".");
                QFile file{path};
                QVERIFY(file.open(QIODevice::ReadOnly));
                // The empty part after a final line break is skipped, so two lines mean the header
                // and one row.
                const QStringList lines{QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)};
                QCOMPARE(lines.size(), 2);
                QCOMPARE(lines.at(0), QString("\"Confirmed\",\"Date\",\"Type\",\"Label\",\"Address\",\"Amount (ZLT)\",\"ID\""));
                QVERIFY(lines.at(1).startsWith("\"true\","));
                // The label comes from the address book entry for DestinationOf(1), the address
                // that the receipt with seed 1 pays.
                QVERIFY(lines.at(1).contains(",\"Received with\",\"Salary\","));
                QVERIFY(lines.at(1).endsWith(",\"3.00000000\",\"" + QString::fromStdString(big.ToString()) + "\""));
            } else {
                QCOMPARE(sent.at(0).toString(), QString("Exporting Failed"));
                QCOMPARE(sent.at(1).toString(), "There was an error trying to save the transaction history to " + path + ": No such file or directory (2).");
                QCOMPARE(sent.at(2).toUInt(), 0x10000402u);
            }
        }
        // A cancelled dialog writes and reports nothing.
        GUIUtil::SetFileDialogHandlerForTesting([](const GUIUtil::FileDialogRequest&) { return GUIUtil::FileDialogAnswer{}; });
        view.exportClicked();
        GUIUtil::SetFileDialogHandlerForTesting({});
        QCOMPARE(messages.count(), 0);
    }

    void displayUnitChangesRetitleAndReformatTheAmounts()
    {
        ViewFixture v;
        v.receipt(1, 150'000'000, 1'700'000'000);
        TransactionTableModel& table{v.f->start()};
        // The spies are attached after the model has started, so signals from loading are not
        // counted.
        QSignalSpy header{&table, &QAbstractItemModel::headerDataChanged};
        QSignalSpy changed{&table, &QAbstractItemModel::dataChanged};
        v.options->changeDisplayUnit(QVariant::fromValue(ZeltarUnit::mZLT));
        QCOMPARE(header.count(), 1);
        // Argument 0 is the orientation and argument 1 the first section changed.
        QCOMPARE(header[0][1].toInt(), int{TransactionTableModel::AmountColumn});
        QCOMPARE(table.headerData(TransactionTableModel::AmountColumn, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Amount (mZLT)"));
        QCOMPARE(changed.count(), 1);
        // The change must begin at the amount column, so a signal that starts at the first column
        // of the row fails here.
        QCOMPARE(changed[0][0].value<QModelIndex>().column(), int{TransactionTableModel::AmountColumn});
        // 150,000,000 base units are 1.5 ZLT or 1,500 mZLT, shown with five decimals where ZLT has
        // eight.
        QCOMPARE(table.index(0, 0).data(TransactionTableModel::AmountTextRole).toString(), QString("1500.00000"));
    }

    void headerStatePersists()
    {
        ViewFixture v;
        v.receipt(1, 1 * ZLT, 1'700'000'000);
        v.f->start();
        {
            TransactionView view{nullptr};
            view.setModel(v.f->model.get());
            QVERIFY(view.table()->columnWidth(TransactionTableModel::DateColumn) >= 120);
            QCOMPARE(view.table()->columnWidth(TransactionTableModel::TypeColumn), 113);
            // Differs from the default of 113, so a second view that merely used its defaults
            // would not pass.
            view.table()->setColumnWidth(TransactionTableModel::TypeColumn, 171);
            // What an earlier version stored: a date column too narrow for its text.
            view.table()->setColumnWidth(TransactionTableModel::DateColumn, 90);
        }
        // The scope above ended the first view's life, and its header state must be in the
        // settings by now.
        QVERIFY(QSettings().contains("TransactionViewHeaderState-2025"));
        TransactionView again{nullptr};
        again.setModel(v.f->model.get());
        // The stored type width comes back unchanged, while the stored date width of 90 must give
        // way to whatever the date text needs.
        QCOMPARE(again.table()->columnWidth(TransactionTableModel::TypeColumn), 171);
        const QString text{again.table()->model()->index(0, TransactionTableModel::DateColumn).data().toString()};
        QVERIFY(again.table()->columnWidth(TransactionTableModel::DateColumn) >= again.table()->fontMetrics().horizontalAdvance(text));
    }

    void theDateColumnShowsTheLongestDateOfTheLocaleWhole()
    {
        QTemporaryDir home;
        // Each locale needs a new process, as the system locale cannot be switched once it has
        // been read.
        for (const char* child : {"date-column-C", "date-column-ar_EG", "date-column-bg_BG"}) {
            const ChildResult result{RunSelf({"--child", child}, home.path())};
            QVERIFY2(result.finished, child);
            // The message carries the exit code of CheckDateColumn and the shortfalls it printed,
            // which tells a failed setup from a column that is too narrow.
            QVERIFY2(result.exit_code == 0, qPrintable(QStringLiteral("%1 exit %2: %3").arg(child).arg(result.exit_code).arg(result.standard_error)));
        }
    }

    void rowsStayOneLineAndTheLabelTakesTheRoom()
    {
        ViewFixture v;
        // Late in the day and the month, so the date text is as long as it gets.
        v.receipt(1, 1 * ZLT, QDateTime(QDate(2026, 12, 28), QTime(23, 59, 59)).toSecsSinceEpoch());
        // A six-digit amount, so the row is also tried with long text in the amount column.
        v.receipt(2, 123'456 * ZLT, QDateTime(QDate(2026, 11, 30), QTime(22, 58, 58)).toSecsSinceEpoch());
        v.f->start();
        TransactionView view{nullptr};
        view.setModel(v.f->model.get());
        view.resize(719, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTableView* table{view.table()};
        QHeaderView* header{table->horizontalHeader()};
        QVERIFY(!table->wordWrap());
        QVERIFY(!header->stretchLastSection());
        // The address column takes the spare width. With last-section stretching off, the amount
        // column keeps its 120 px and can still be dragged.
        QCOMPARE(header->sectionResizeMode(TransactionTableModel::AddressColumn), QHeaderView::Stretch);
        QCOMPARE(header->sectionResizeMode(TransactionTableModel::AmountColumn), QHeaderView::Interactive);
        QCOMPARE(table->columnWidth(TransactionTableModel::AmountColumn), 120);
        QVERIFY(table->columnWidth(TransactionTableModel::AddressColumn) > table->columnWidth(TransactionTableModel::AmountColumn));
        // Lets each row take the height its content asks for; wrapped text would now show up as a
        // taller row.
        table->resizeRowsToContents();
        const int line{table->fontMetrics().lineSpacing()};
        for (int row{0}; row < table->model()->rowCount(); ++row) {
            // Less than two line heights leaves room for cell padding but not for a second line:
            // with a spacing of 17 px a row must stay below 34.
            QVERIFY2(table->rowHeight(row) < 2 * line, qPrintable(QStringLiteral("row %1: %2 px").arg(row).arg(table->rowHeight(row))));
        }
    }
};

ZELTAR_GUI_TEST(TransactionViewTests)

#include "transactionview_tests.moc"
