// The overview page over a real wallet (balances, privacy, the recent list, alerts, icons and
// fonts) and the painting of its rows, recorded by a paint engine that keeps every text it is given.
#include <qt/test/guitest.h>

#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/test/walletpagesfixture.h>
#include <qt/transactionoverviewwidget.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <qt/zeltarunits.h>

#include <QApplication>
#include <QLabel>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTextItem>

#include <cmath>
#include <memory>
#include <vector>

namespace {

/** Keeps the texts drawn, each with its baseline origin and pen colour. */
class RecordingEngine : public QPaintEngine
{
public:
    // One drawn text. The colour is copied from the pen in force at that moment, so later pen
    // changes don't alter it.
    struct Text {
        QString text;
        QPointF origin;
        QColor color;
    };
    // Kept in the order of drawing. PaintRow tells a row's three texts apart by nothing but this
    // order.
    std::vector<Text> texts;

    // Claiming every feature keeps QPainter from emulating missing ones, which could turn a text
    // into other drawing calls before it gets here.
    RecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    // QPainter reports changed state here before the drawing that depends on it, so m_pen is
    // current by the time drawTextItem reads it.
    void updateState(const QPaintEngineState& state) override
    {
        // The pen in the state object counts only when its dirty flag is set; without the check,
        // some other change could overwrite the stored pen.
        if (state.state() & QPaintEngine::DirtyPen) m_pen = state.pen();
    }
    // Pixmaps and polygons are swallowed, so a row's icon leaves no entry and the number of texts
    // stays predictable.
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    // Qt passes the left end of the baseline, not the top of the text's box, which is why expected
    // positions have to add the font's ascent.
    void drawTextItem(const QPointF& origin, const QTextItem& item) override { texts.push_back({item.text(), origin, m_pen.color()}); }
    Type type() const override { return QPaintEngine::User; }

private:
    QPen m_pen;
};

// A surface without pixels: it hands painters the recording engine and answers their questions
// about size and resolution with fixed numbers.
class RecordingDevice : public QPaintDevice
{
public:
    // Mutable because paintEngine() is const in Qt's interface yet has to return a pointer through
    // which the painter changes the engine.
    mutable RecordingEngine engine;
    QPaintEngine* paintEngine() const override { return &engine; }

protected:
    // Fixed at 96 dpi and ratio 1, so text measures don't depend on the screen. Two devices of
    // this class agree, which lets one measure what was painted on the other.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth: return 400;
        case PdmHeight: return 400;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 96;
        case PdmDepth: return 32;
        case PdmDevicePixelRatio: return 1;
        // Qt asks for this ratio as a scaled integer; a ratio of 1 is therefore the scale factor
        // itself, not 1.
        case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
        default: return QPaintDevice::metric(metric);
        }
    }
};

// An unusual, near-black colour: finding it on a text proves that the pen came from the option's
// palette and not from a default black.
const QColor TEXT_COLOR{1, 2, 3};

/** One list row: the roles the delegate reads. */
QStandardItem* TransactionRow(CAmount amount, bool confirmed, const QString& address = QStringLiteral("addr"))
{
    // The caller gets a bare pointer and passes it to appendRow(), whose model then owns and
    // deletes it.
    auto* item{new QStandardItem(address)};
    item->setData(QIcon(QStringLiteral(":/icons/tx_input")), TransactionTableModel::RawIconRole);
    item->setData(QDateTime(QDate(2026, 3, 4), QTime(5, 6)), TransactionTableModel::TxDateRole);
    // The braces convert to a type QVariant holds directly, whichever built-in 64-bit type CAmount
    // is, and would refuse a narrowing conversion.
    item->setData(qlonglong{amount}, TransactionTableModel::NetAmountRole);
    item->setData(confirmed, TransactionTableModel::IsConfirmedRole);
    return item;
}

struct Painted {
    RecordingEngine::Text address, amount, date;
};

/** Paints the row into a 300 × 60 rectangle at y 100 and sorts the three texts out by their order. */
Painted PaintRow(TxViewDelegate& delegate, const QModelIndex& index, QStyleOptionViewItem* option_out = nullptr)
{
    RecordingDevice device;
    QPainter painter{&device};
    QStyleOptionViewItem option;
    option.rect = QRect(10, 100, 300, 60);
    option.palette.setColor(QPalette::Text, TEXT_COLOR);
    delegate.paint(&painter, option, index);
    // Painting has to be finished before the engine's texts are read below.
    painter.end();
    // Gives the caller the same rectangle and palette that were painted with, for a later
    // sizeHint() call.
    if (option_out) *option_out = option;
    // QCOMPARE can't be used here, as it returns without a value on failure. Stopping also
    // protects the three fixed indices below.
    if (device.engine.texts.size() != 3) qFatal("%zu texts painted", device.engine.texts.size());
    return {device.engine.texts[0], device.engine.texts[1], device.engine.texts[2]};
}

// Strips white space at the ends only; the thin spaces between groups of digits remain and are
// compared.
QString Trimmed(const QLabel* label) { return label->text().trimmed(); }

} // namespace

// Qt Test runs each private slot as a test. The class has no fields, so every test builds its own
// delegate or wallet and page.
class OverviewPageTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rowsArePaintedInTheirRectanglesAndColours()
    {
        std::unique_ptr<const PlatformStyle> style{PlatformStyle::create("other")};
        TxViewDelegate delegate{style.get()};
        QStandardItemModel model;
        // Amounts have eight decimals: 50'000'000 is 0.5. The rows cover unconfirmed plus and
        // minus, zero, a grouped figure and a coloured address.
        model.appendRow(TransactionRow(50'000'000, false));
        model.appendRow(TransactionRow(-20'000'000, false));
        model.appendRow(TransactionRow(0, true));
        model.appendRow(TransactionRow(123'450'000'000, true));
        QStandardItem* coloured{TransactionRow(1, true, QStringLiteral("blue address"))};
        coloured->setData(QBrush(Qt::blue), Qt::ForegroundRole);
        model.appendRow(coloured);

        // The amount and the date share the upper half of the text area, the address the lower.
        QStyleOptionViewItem option;
        const Painted first{PaintRow(delegate, model.index(0, 0), &option)};
        RecordingDevice device;
        // Never draws: it measures with the font and resolution that PaintRow's painter had, so
        // expected and painted positions are comparable.
        QPainter measure{&device};
        // The left 62 pixels belong to the icon, so text starts at x 72 and is 238 wide. Padding
        // of 6 above and below leaves 48 of the 60 pixels, two halves of 24: from y 106 and from y
        // 130.
        const QRect amount_rect{10 + 62, 100 + 6, 300 - 62, 24};
        const QRect address_rect{10 + 62, 100 + 30, 300 - 62, 24};
        const QFontMetricsF metrics{measure.font()};
        // Computes where a text's baseline should start: the aligned box gives the left edge and
        // the top, and the ascent leads from the top down to the baseline.
        const auto origin_in{[&](const QRect& rect, int flags, const QString& text) {
            const QRectF bounds{measure.boundingRect(QRectF(rect), flags, text)};
            return QPointF{bounds.left(), bounds.top() + metrics.ascent()};
        }};
        // Half a pixel of tolerance absorbs rounding between measuring and painting.
        const auto near{[](const QPointF& a, const QPointF& b) { return std::abs(a.x() - b.x()) < 0.5 && std::abs(a.y() - b.y()) < 0.5; }};
        QCOMPARE(first.address.text, QStringLiteral("addr"));
        QVERIFY(near(first.address.origin, origin_in(address_rect, Qt::AlignLeft | Qt::AlignVCenter, "addr")));
        // Square brackets mark an unconfirmed amount, and a plus sign a positive one.
        QCOMPARE(first.amount.text, QStringLiteral("[+0.50000000 ZLT]"));
        QVERIFY(near(first.amount.origin, origin_in(amount_rect, Qt::AlignRight | Qt::AlignVCenter, first.amount.text)));
        const QString date{GUIUtil::dateTimeText(QDateTime(QDate(2026, 3, 4), QTime(5, 6)))};
        QCOMPARE(first.date.text, date);
        QVERIFY(near(first.date.origin, origin_in(amount_rect, Qt::AlignLeft | Qt::AlignVCenter, date)));
        QCOMPARE(first.address.color, TEXT_COLOR);
        // Grey stands for unconfirmed, but only while the amount isn't negative: row 1 below is
        // unconfirmed too and is red.
        QCOMPARE(first.amount.color, QColor(128, 128, 128));
        QCOMPARE(first.date.color, TEXT_COLOR);

        // The minimum width: 1.4 times the date's width plus the amount's, cut towards zero.
        const QRect amount_bounds{measure.boundingRect(amount_rect, Qt::AlignRight | Qt::AlignVCenter, first.amount.text)};
        const QRect date_bounds{measure.boundingRect(amount_rect, Qt::AlignLeft | Qt::AlignVCenter, date)};
        // With a date 101 wide and an amount 97 wide, 1.4 × 101 + 97 = 238.4, cut to 238, and the
        // icon's 62 make 300. The widths come from the paint above, so the row must be painted
        // first.
        QCOMPARE(delegate.sizeHint(option, model.index(0, 0)), QSize(62 + static_cast<int>(1.4 * date_bounds.width() + amount_bounds.width()), 54));

        struct Case {
            int row;
            QString amount;
            QColor color;
        };
        // Zero gets neither sign nor brackets, and confirmed amounts from zero up use the
        // palette's text colour. U+2009 is the thin space that groups thousands.
        for (const Case& c : std::vector<Case>{{1, QStringLiteral("[-0.20000000 ZLT]"), QColor(255, 0, 0)},
                                               {2, QStringLiteral("0.00000000 ZLT"), TEXT_COLOR},
                                               {3, QStringLiteral(u"+1\u2009234.50000000 ZLT"), TEXT_COLOR}}) {
            const Painted painted{PaintRow(delegate, model.index(c.row, 0))};
            QCOMPARE(painted.amount.text, c.amount);
            QCOMPARE(painted.amount.color, c.color);
        }
        // A foreground brush colours the address only.
        const Painted blue{PaintRow(delegate, model.index(4, 0))};
        QCOMPARE(blue.address.color, QColor(Qt::blue));
        QCOMPARE(blue.date.color, TEXT_COLOR);
    }

    void widthChangesAreReportedOncePerChange()
    {
        // These rows are painted without a platform style, so the delegate has to cope with a null
        // one.
        TxViewDelegate delegate{nullptr};
        QStandardItemModel model;
        model.appendRow(TransactionRow(50'000'000, true));
        model.appendRow(TransactionRow(50'000'000, true));
        // Before its first paint a row has no recorded text width, which leaves the icon's 62
        // pixels alone.
        QCOMPARE(delegate.sizeHint(QStyleOptionViewItem{}, model.index(0, 0)), QSize(62, 54));

        QSignalSpy changed{&delegate, &TxViewDelegate::width_changed};
        // The first paint records a width and signals it; the second finds the same width and must
        // stay silent, or a view that lays out again on the signal could keep repainting.
        PaintRow(delegate, model.index(0, 0));
        PaintRow(delegate, model.index(0, 0));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>(), model.index(0, 0));
        // Keyed by row: the second row is new, however alike.
        PaintRow(delegate, model.index(1, 0));
        QCOMPARE(changed.count(), 2);
        // A longer amount in the same row is a change.
        model.item(0)->setData(qlonglong{123'450'000'000'000}, TransactionTableModel::NetAmountRole);
        PaintRow(delegate, model.index(0, 0));
        QCOMPARE(changed.count(), 3);
        // Row 1 keeps its own, shorter width, so a change in one row doesn't leak into another.
        QVERIFY(delegate.sizeHint(QStyleOptionViewItem{}, model.index(0, 0)).width() > delegate.sizeHint(QStyleOptionViewItem{}, model.index(1, 0)).width());
    }

    void balancesUnitAndFont()
    {
        RealWalletPages w;
        // The wallet already holds 0.01, so this 1234.5 makes the expected balance 1234.51. The
        // 0.0025 in the mempool counts as pending and enters only the total, 1234.5125.
        w.Receive(w.NewDestination(), 123'450'000'000, 0x01, w.Confirmed());
        w.Receive(w.NewDestination(), 250'000, 0x02, wallet::TxStateInMempool{});
        w.Repoll();

        OverviewPage page{w.style.get()};
        page.setWalletModel(w.model.get());
        page.setClientModel(w.client.get());
        auto* balance{page.findChild<QLabel*>("labelBalance")};
        auto* pending{page.findChild<QLabel*>("labelUnconfirmed")};
        auto* immature{page.findChild<QLabel*>("labelImmature")};
        auto* immature_text{page.findChild<QLabel*>("labelImmatureText")};
        auto* total{page.findChild<QLabel*>("labelTotal")};
        QCOMPARE(Trimmed(balance), QStringLiteral(u"1\u2009234.51000000 ZLT"));
        QCOMPARE(Trimmed(pending), QStringLiteral("0.00250000 ZLT"));
        QCOMPARE(Trimmed(immature), QStringLiteral("0.00000000 ZLT"));
        QCOMPARE(Trimmed(total), QStringLiteral(u"1\u2009234.51250000 ZLT"));
        // isHidden() reads the widget's own flag and works although the page is never shown;
        // isVisible() would be false for every label here.
        QVERIFY(immature->isHidden());
        QVERIFY(immature_text->isHidden());

        // A mined coin still maturing shows the immature row, and the total grows by it.
        w.Receive(w.NewDestination(), 5'000'000'000, 0x03, w.Confirmed(), 60, /*mined=*/true);
        w.Repoll();
        // 50 on top of 1234.5125 gives the new total of 1284.5125.
        QCOMPARE(Trimmed(immature), QStringLiteral("50.00000000 ZLT"));
        QCOMPARE(Trimmed(total), QStringLiteral(u"1\u2009284.51250000 ZLT"));
        QVERIFY(!immature->isHidden());
        QVERIFY(!immature_text->isHidden());

        // Another unit reformats the labels and the rows.
        w.options->changeDisplayUnit(QVariant::fromValue(ZeltarUnit::mZLT));
        // A thousandth unit moves the point by three places: 1234.51 becomes 1 234 510, with five
        // decimals left instead of eight.
        QCOMPARE(Trimmed(balance), QStringLiteral(u"1\u2009234\u2009510.00000 mZLT"));
        QCOMPARE(page.findChild<TxViewDelegate*>()->unit, ZeltarUnit::mZLT);

        // The money font reaches the four amounts, at once and on every change.
        for (const QLabel* label : {balance, pending, immature, total}) QCOMPARE(label->font(), w.options->moneyFont());
        QFont other{QStringLiteral("Serif"), 23};
        // Emitted by hand, without changing the stored option, so the labels must take the font
        // from the signal's argument.
        Q_EMIT w.options->fontForMoneyChanged(other);
        for (const QLabel* label : {balance, pending, immature, total}) QCOMPARE(label->font(), other);
        // The caption beside the amount keeps its font.
        QVERIFY(page.findChild<QLabel*>("labelBalanceText")->font() != other);
    }

    void privacyMasksAndRestores()
    {
        RealWalletPages w;
        OverviewPage page{w.style.get()};
        page.setWalletModel(w.model.get());
        page.setClientModel(w.client.get());
        EventCounter tips{QEvent::StatusTip};
        // Installed before the first switch, so that each setPrivacy() call is seen to send one
        // status tip event besides setting the property.
        page.installEventFilter(&tips);
        auto* list{page.findChild<TransactionOverviewWidget*>("listTransactions")};
        const QStringList names{"labelBalance", "labelUnconfirmed", "labelImmature", "labelTotal"};

        page.setPrivacy(true);
        // The balance is 0.01 and the pending amount is zero, yet all four labels read alike: the
        // mask gives away no digit.
        for (const QString& name : names) QCOMPARE(Trimmed(page.findChild<QLabel*>(name)), QStringLiteral("#.######## ZLT"));
        QVERIFY(list->isHidden());
        QCOMPARE(page.statusTip(), QStringLiteral("Privacy mode activated for the Overview tab. To unmask the values, uncheck Settings->Mask values."));
        QCOMPARE(tips.count, 1);
        // The choice goes to the options model and to the stored settings, so both are checked in
        // either direction.
        QVERIFY(w.options->maskValuesOn());
        QCOMPARE(QSettings().value("mask_values").toBool(), true);

        page.setPrivacy(false);
        QCOMPARE(Trimmed(page.findChild<QLabel*>("labelBalance")), QStringLiteral("0.01000000 ZLT"));
        QCOMPARE(Trimmed(page.findChild<QLabel*>("labelTotal")), QStringLiteral("0.01000000 ZLT"));
        QVERIFY(!list->isHidden());
        QCOMPARE(page.statusTip(), QString());
        QCOMPARE(tips.count, 2);
        QVERIFY(!w.options->maskValuesOn());
        QCOMPARE(QSettings().value("mask_values").toBool(), false);
    }

    void recentListShowsTheFiveNewest()
    {
        RealWalletPages w;
        OverviewPage page{w.style.get()};
        page.setWalletModel(w.model.get());
        page.setClientModel(w.client.get());
        auto* list{page.findChild<TransactionOverviewWidget*>("listTransactions")};
        QCOMPARE(list->iconSize(), QSize(54, 54));
        // Room for five rows of 56 pixels, two more than the icon's 54.
        QCOMPARE(list->minimumHeight(), 280);
        QCOMPARE(list->modelColumn(), int{TransactionTableModel::AddressColumn});
        const QAbstractItemModel* proxy{list->model()};
        // The one transaction the wallet starts with.
        QCOMPARE(proxy->rowCount(), 1);

        std::vector<Txid> received;
        // The last argument rises with i, so the twelfth payment is the newest and sits at
        // received[11].
        for (int i{1}; i <= 12; ++i) received.push_back(w.Receive(w.NewDestination(), 1000 * i, static_cast<unsigned char>(i), wallet::TxStateInMempool{}, 100 * i));
        QTRY_COMPARE(proxy->rowCount(), 13);
        const auto txid_at{[&](int row) { return proxy->index(row, 0).data(TransactionTableModel::TxIdRole).toString(); }};
        // The proxy keeps every row and the list merely hides those past the fifth, so a row count
        // can't tell what is displayed; the hidden flag can.
        const auto shown{[&] {
            QStringList rows;
            for (int row{0}; row < proxy->rowCount(); ++row) {
                if (!list->isRowHidden(row)) rows << txid_at(row);
            }
            return rows;
        }};
        // Newest first: from 11 gives entries 11, 10, 9, 8 and 7. The index is unsigned, so from
        // must be at least 5 or the subtraction wraps around.
        const auto newest{[&](size_t from) {
            QStringList rows;
            for (size_t i{from}; i > from - 5; --i) rows << QString::fromStdString(received[i].ToString());
            return rows;
        }};
        QCOMPARE(shown(), newest(11));

        // A newer payment takes the top; the oldest of the five leaves. A conflicted one never shows.
        received.push_back(w.Receive(w.NewDestination(), 77, 0x40, wallet::TxStateInMempool{}, 5000));
        QTRY_COMPARE(proxy->rowCount(), 14);
        QCOMPARE(shown(), newest(12));
        const Txid conflicted{w.Receive(w.NewDestination(), 88, 0x41, w.Conflicted(), 6000)};
        // Waits on the full table, because the proxy's count isn't meant to move: only once the
        // conflicted payment has arrived does its absence there prove anything.
        QTRY_COMPARE(w.table().rowCount(), 15);
        QCOMPARE(proxy->rowCount(), 14);
        QCOMPARE(shown(), newest(12));
        Q_UNUSED(conflicted);

        // A click hands on the table model's index of the row.
        QSignalSpy clicked{&page, &OverviewPage::transactionClicked};
        page.resize(900, 600);
        page.show();
        // The click needs real geometry, which the list has only after the page is laid out and on
        // screen.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QModelIndex second{proxy->index(1, TransactionTableModel::AddressColumn)};
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(second).center());
        QCOMPARE(clicked.count(), 1);
        const QModelIndex source{clicked.at(0).at(0).value<QModelIndex>()};
        // The list works with proxy indexes, whose row numbers can differ from the table's. The
        // index must therefore belong to the table, and the transaction id shows that it is the
        // same row.
        QCOMPARE(source.model(), &w.table());
        QCOMPARE(source.data(TransactionTableModel::TxIdRole).toString(), txid_at(1));
    }

    void alertsButtonsAndIcons()
    {
        RealWalletPages w;
        OverviewPage page{w.style.get()};
        page.setWalletModel(w.model.get());
        auto* alerts{page.findChild<QLabel*>("labelAlerts")};
        QVERIFY(alerts->isHidden());
        QVERIFY(alerts->styleSheet().contains("qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop:0 #F0D0A0, stop:1 #F8D488); color:#000000;"));

        // The node's warning shows at once; when it is cleared, the label hides.
        page.setClientModel(w.client.get());
        QVERIFY(!alerts->isHidden());
        QCOMPARE(alerts->text(), QStringLiteral("translated warning text"));
        w.node.warnings = {};
        w.node.fireAlerts();
        // Keeps the event loop running until the label hides, so the update needn't arrive within
        // the call above.
        QTRY_VERIFY(alerts->isHidden());
        QCOMPARE(alerts->text(), QString());

        // Both out-of-sync buttons: shown at start, hidden on request, and a click is the page's signal.
        auto* wallet_status{page.findChild<QPushButton*>("labelWalletStatus")};
        auto* transactions_status{page.findChild<QPushButton*>("labelTransactionsStatus")};
        QVERIFY(!wallet_status->isHidden() && !transactions_status->isHidden());
        QSignalSpy out_of_sync{&page, &OverviewPage::outOfSyncWarningClicked};
        wallet_status->click();
        transactions_status->click();
        QCOMPARE(out_of_sync.count(), 2);
        page.showOutOfSyncWarning(false);
        QVERIFY(wallet_status->isHidden() && transactions_status->isHidden());

        // A palette change recolours the warning icon on both buttons.
        const QPalette original{QApplication::palette()};
        // Edge pixels of the icon are partly transparent and may not carry the exact colour, so
        // the first fully opaque pixel decides.
        const auto icon_color{[](const QPushButton* button) {
            const QImage image{button->icon().pixmap(24, 24).toImage()};
            for (int y{0}; y < image.height(); ++y) {
                for (int x{0}; x < image.width(); ++x) {
                    const QColor pixel{image.pixelColor(x, y)};
                    if (pixel.alpha() == 255) return pixel.rgb();
                }
            }
            return QRgb{0};
        }};
        QPalette green{original};
        green.setColor(QPalette::WindowText, QColor(0, 0, 0));
        // Lightness runs from 0 to 255: the text has 0, this green 80 and the highlighted text
        // 255. Green is nearer to the text, so icons take it.
        green.setColor(QPalette::Highlight, QColor(0, 160, 0));
        // Nearer the text in lightness than the highlighted text: the single colour.
        green.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
        // Without a running event loop the application hands no palette change on: the test does.
        const auto change_palette{[&](const QPalette& palette) {
            QApplication::setPalette(palette);
            QEvent change{QEvent::PaletteChange};
            QApplication::sendEvent(&page, &change);
        }};
        change_palette(green);
        QCOMPARE(icon_color(wallet_status), QColor(0, 160, 0).rgb());
        QCOMPARE(icon_color(transactions_status), QColor(0, 160, 0).rgb());
        change_palette(original);
        QVERIFY(icon_color(wallet_status) != QColor(0, 160, 0).rgb());
    }
};

ZELTAR_GUI_TEST(OverviewPageTests)

#include "overviewpage_tests.moc"
