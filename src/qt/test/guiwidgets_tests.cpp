// The shared small widgets and event filters: tool-tip wrapping, Escape through the mapper's
// delegate, label selections on focus loss, rounded click positions and themed icon redraws.
#include <qt/test/guitest.h>

#include <qt/guiutil_widgets.h>
#include <qt/platformstyle.h>

#include <QCoreApplication>
#include <QDataWidgetMapper>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPalette>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QWidget>

#include <memory>

namespace {

// QTest::mouseClick() takes whole pixels only, so a fractional position needs an event built by
// hand. sendEvent() delivers it before returning, so a caller can look at its signal spies
// straight away. No press comes first: the release alone has to count as a click.
void ReleaseMouseAt(QWidget& widget, const QPointF& position)
{
    QMouseEvent release{QEvent::MouseButtonRelease, position, widget.mapToGlobal(position), Qt::LeftButton, Qt::NoButton, Qt::NoModifier};
    QCoreApplication::sendEvent(&widget, &release);
}

} // namespace

class GuiWidgetsTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void longPlainToolTipsBecomeRichText()
    {
        // The limit is inclusive: a tool tip of 80 characters stays plain and one of 81 is
        // converted.
        GUIUtil::ToolTipToRichTextFilter filter{80};
        QWidget widget;
        widget.installEventFilter(&filter);
        const QString special{QStringLiteral("x > y & \"z\"\nnext line ")};
        // Padding by the length of the special part brings the total to exactly 81, one over the
        // limit: 22 characters and 59 times "x".
        const QString long_plain{special + QString(81 - special.size(), QLatin1Char('x'))};
        const QString rich_tags{QStringLiteral("<b>bold</b> ") + QString(80, QLatin1Char('y'))};
        // This begins with "<qt" but never closes the bracket, and must be left alone although it
        // is over the limit.
        const QString already_qt{QStringLiteral("<qtx ") + QString(80, QLatin1Char('z'))};
        const std::pair<QString, QString> cases[]{
            {QString(80, QLatin1Char('x')), QString(80, QLatin1Char('x'))},
            {long_plain, QStringLiteral("<qt>x &gt; y &amp; &quot;z&quot;<br>\nnext line ") + QString(81 - special.size(), QLatin1Char('x')) + QStringLiteral("</qt>")},
            {rich_tags, rich_tags},
            {already_qt, already_qt},
        };
        for (const auto& [tooltip, expected] : cases) {
            // Setting a tool tip sends its change event at once, so the filter has done its work
            // by the time the text is read back.
            widget.setToolTip(tooltip);
            QCOMPARE(widget.toolTip(), expected);
        }
    }

    void escapeThroughTheDelegate()
    {
        QStandardItemModel model{1, 1};
        QLineEdit edit;
        QDataWidgetMapper mapper;
        auto* delegate{new GUIUtil::ItemDelegate(&mapper)};
        mapper.setItemDelegate(delegate);
        mapper.setModel(&model);
        // addMapping() installs the mapper's current delegate as an event filter on the editor,
        // which is how keys typed there reach it. The delegate must therefore be set first, and so
        // must the model, because setModel() clears existing mappings.
        mapper.addMapping(&edit, 0);
        QSignalSpy escape{delegate, &GUIUtil::ItemDelegate::keyEscapePressed};
        QTest::keyClick(&edit, Qt::Key_Escape);
        QCOMPARE(escape.count(), 1);
        QTest::keyClick(&edit, Qt::Key_A);
        QTest::keyClick(&edit, Qt::Key_Return);
        // Neither a letter nor Return may raise the signal, so the count stays at one.
        QCOMPARE(escape.count(), 1);
        QTest::keyClick(&edit, Qt::Key_Escape);
        QCOMPARE(escape.count(), 2);
    }

    void labelSelectionOnFocusLoss()
    {
        GUIUtil::LabelOutOfFocusEventFilter filter;
        QLabel label{QStringLiteral("selectable text")};
        label.setTextInteractionFlags(Qt::TextSelectableByMouse);
        label.installEventFilter(&filter);
        label.setSelection(0, 10);
        QVERIFY(label.hasSelectedText());

        // A popup, such as the label's own context menu, takes the focus only for a while. The
        // selection has to survive it, or a copy command in that menu would have nothing to copy.
        QFocusEvent to_popup{QEvent::FocusOut, Qt::PopupFocusReason};
        QCoreApplication::sendEvent(&label, &to_popup);
        QVERIFY(label.hasSelectedText());

        QFocusEvent elsewhere{QEvent::FocusOut, Qt::TabFocusReason};
        QCoreApplication::sendEvent(&label, &elsewhere);
        QVERIFY(!label.hasSelectedText());
        // Dropping the selection must not cost the label its ability to be selected again.
        QCOMPARE(label.textInteractionFlags(), Qt::TextInteractionFlags{Qt::TextSelectableByMouse});
    }

    void clicksAtRoundedPositions()
    {
        // The label is given a bare pointer to the style, so the style is declared first and is
        // destroyed after it.
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create(QStringLiteral("other"))};
        GUIUtil::ClickableLabel label{style.get()};
        GUIUtil::ClickableProgressBar bar;
        QSignalSpy label_clicks{&label, &GUIUtil::ClickableLabel::clicked};
        QSignalSpy bar_clicks{&bar, &GUIUtil::ClickableProgressBar::clicked};
        // Positions go to the nearest pixel with halves away from zero: 10.5 gives 11 and 3.49
        // gives 3, while -2.5 gives -3 and not -2.
        const std::pair<QPointF, QPoint> cases[]{
            {{10.5, 3.49}, {11, 3}},
            {{-2.5, 0.5}, {-3, 1}},
        };
        for (const auto& [position, expected] : cases) {
            ReleaseMouseAt(label, position);
            ReleaseMouseAt(bar, position);
            // takeFirst() also removes the click from the spy, so the next case reads its own
            // click and not this one.
            QCOMPARE(label_clicks.takeFirst().at(0).toPoint(), expected);
            QCOMPARE(bar_clicks.takeFirst().at(0).toPoint(), expected);
        }
    }

    void paletteChangeRedrawsTheIcon()
    {
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create(QStringLiteral("windows"))};
        GUIUtil::ThemedLabel label{style.get()};
        label.setIconImage(QStringLiteral(":/icons/warning"), 16, 16);
        QCOMPARE(label.pixmap().size(), QSize(16, 16));
        // clear() empties the picture but not the image name and size the label was given. Without
        // this step the last check would pass on the old pixmap, even if the palette change had
        // redrawn nothing.
        label.clear();
        QVERIFY(label.pixmap().isNull());
        label.setPalette(QPalette{Qt::darkBlue});
        QCOMPARE(label.pixmap().size(), QSize(16, 16));
    }
};

ZELTAR_GUI_TEST(GuiWidgetsTests)

#include "guiwidgets_tests.moc"
