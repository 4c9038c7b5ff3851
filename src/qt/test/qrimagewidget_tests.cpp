// The QR code label: encoding limits and failures, the symbol sampled at module centres, the
// caption's layout and font fallback, and save, copy, context menu and drag with and without a code.
#include <qt/test/guitest.h>

#include <chainparams.h>
#include <qt/guiutil.h>
#include <qt/qrimagewidget.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/test/plantedfiles.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QDrag>
#include <QMimeData>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QMessageBox>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

const QString TOO_LONG{QStringLiteral("Resulting URI too long, try to reduce the text for label / message.")};

bool IsDark(const QImage& image, int x, int y)
{
    return qGray(image.pixel(x, y)) < 128;
}

/** "zeltar:A" is one 21-module symbol at level L: 29 modules with the quiet zone over 300 pixels. */
bool ModuleIsDark(const QImage& image, int left, int mx, int my)
{
    constexpr double MODULE{300.0 / 29.0};
    return IsDark(image, left + static_cast<int>((mx + 0.5) * MODULE), static_cast<int>((my + 0.5) * MODULE));
}

/** The caption is drawn over the bottom of the quiet zone, so with one only the other sides are sampled. */
void CheckQuietZoneAndFinder(const QImage& image, int left, bool with_caption)
{
    for (int a{0}; a < 29; ++a) {
        for (int b : {0, 1, 2, 3, 25, 26, 27, 28}) {
            if (!with_caption || b < 25) QVERIFY2(!ModuleIsDark(image, left, a, b), qPrintable(QStringLiteral("quiet module %1,%2").arg(a).arg(b)));
            if (!with_caption || a < 25) QVERIFY2(!ModuleIsDark(image, left, b, a), qPrintable(QStringLiteral("quiet module %1,%2").arg(b).arg(a)));
        }
    }
    // The top-left finder: a dark 7 x 7 frame, a light ring and a dark 3 x 3 core.
    for (int i{4}; i <= 10; ++i) {
        QVERIFY(ModuleIsDark(image, left, i, 4));
        QVERIFY(ModuleIsDark(image, left, i, 10));
        QVERIFY(ModuleIsDark(image, left, 4, i));
        QVERIFY(ModuleIsDark(image, left, 10, i));
    }
    for (int i{5}; i <= 9; ++i) {
        QVERIFY(!ModuleIsDark(image, left, i, 5));
        QVERIFY(!ModuleIsDark(image, left, i, 9));
    }
    QVERIFY(ModuleIsDark(image, left, 7, 7));
}

QFont CaptionFont()
{
    QFont font{GUIUtil::monospaceFont(false)};
    font.setStretch(QFont::SemiCondensed);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    return font;
}

/** The caption as the widget draws it, at a given point size. */
QImage CaptionAt(const QImage& like, const QString& caption, qreal point_size)
{
    QImage image{like.size(), like.format()};
    image.fill(0xffffff);
    QPainter painter{&image};
    QFont font{CaptionFont()};
    font.setPointSizeF(point_size);
    painter.setFont(font);
    painter.drawText(QRect{0, 0, 340, 310}, Qt::AlignBottom | Qt::AlignHCenter, caption);
    return image;
}

QImage CaptionRows(const QImage& image)
{
    return image.copy(0, 300, image.width(), 10);
}

/** Answers the save dialog with a name, or cancels it, and keeps what it was asked. */
struct SaveDialogAnswer {
    explicit SaveDialogAnswer(QString name)
    {
        GUIUtil::SetFileDialogHandlerForTesting([this, name](const GUIUtil::FileDialogRequest& request) {
            requests.push_back(request);
            return GUIUtil::FileDialogAnswer{name, request.filter};
        });
    }
    ~SaveDialogAnswer() { GUIUtil::SetFileDialogHandlerForTesting({}); }
    SaveDialogAnswer(const SaveDialogAnswer&) = delete;
    SaveDialogAnswer& operator=(const SaveDialogAnswer&) = delete;
    std::vector<GUIUtil::FileDialogRequest> requests;
};

/** A payment request as the receive dialog shows it: its URI, the address as the caption. */
SendCoinsRecipient Request()
{
    SendCoinsRecipient request;
    request.address = QStringLiteral("zlt1qexampleaddress");
    request.amount = 150000000;
    request.label = QStringLiteral("Rent, March");
    request.message = QStringLiteral("Thanks & see you");
    return request;
}

const GuiView qr_view{"qrimagewidget", [] {
                          SelectChainParams(ChainType::MAIN);
                          auto* widget{new QRImageWidget};
                          widget->showCode(GUIUtil::formatUri(Request()), Request().address);
                          return widget;
                      }};

} // namespace

class QRImageWidgetTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Payment URIs look at the network's address prefix.
        SelectChainParams(ChainType::MAIN);
    }

    void encodingLimitsAndFailures()
    {
        QRImageWidget widget;
        QVERIFY(!widget.showCode(QString(256, QLatin1Char('a')), QStringLiteral("caption")));
        QCOMPARE(widget.text(), TOO_LONG);
        QVERIFY(!GUIUtil::labelHasPixmap(&widget));
        QVERIFY(widget.currentImage().isNull());

        // A failure's text gives way to the image.
        QVERIFY(widget.showCode(QString(255, QLatin1Char('a')), QStringLiteral("caption")));
        QVERIFY(GUIUtil::labelHasPixmap(&widget));
        QVERIFY(widget.text().isEmpty());

        // Empty data removes the previous code and says nothing.
        QVERIFY(!widget.showCode(QString{}, QStringLiteral("caption")));
        QVERIFY(widget.text().isEmpty());
        QVERIFY(!GUIUtil::labelHasPixmap(&widget));
    }

    void symbolWithQuietZone()
    {
        QRImageWidget widget;
        QVERIFY(widget.showCode(QStringLiteral("zeltar:A"), QStringLiteral("A")));
        CheckQuietZoneAndFinder(widget.currentImage(), 20, true);
        QVERIFY(widget.showCode(QStringLiteral("zeltar:A"), QString{}));
        CheckQuietZoneAndFinder(widget.currentImage(), 0, false);
    }

    void layoutWithAndWithoutCaption()
    {
        QRImageWidget widget;
        const QString caption{Request().address};
        QVERIFY(widget.showCode(GUIUtil::formatUri(Request()), caption));
        const QImage image{widget.currentImage()};
        QCOMPARE(image.size(), QSize(340, 340));
        // The margins left and right of the code are white; the code starts at x = 20.
        for (int y{0}; y < 300; y += 7) {
            for (int x{0}; x < 20; ++x) {
                QVERIFY(!IsDark(image, x, y));
                QVERIFY(!IsDark(image, 339 - x, y));
            }
        }
        // The caption sits under the code, above row 310, centred.
        int dark_left{340};
        int dark_right{-1};
        int dark_bottom{-1};
        for (int y{300}; y < 340; ++y) {
            for (int x{0}; x < 340; ++x) {
                if (!IsDark(image, x, y)) continue;
                QVERIFY2(y < 310, qPrintable(QStringLiteral("dark pixel at row %1").arg(y)));
                dark_left = std::min(dark_left, x);
                dark_right = std::max(dark_right, x);
                dark_bottom = std::max(dark_bottom, y);
            }
        }
        QVERIFY(dark_right >= 0);
        QVERIFY(dark_bottom >= 305);
        QVERIFY(std::abs((dark_left + dark_right) - 339) <= 4);

        QVERIFY(widget.showCode(QStringLiteral("zeltar:A"), QString{}));
        QCOMPARE(widget.currentImage().size(), QSize(300, 300));
    }

    void tooWideCaptionAtThreeAndAHalfPoints()
    {
        QRImageWidget widget;
        const QString caption(200, QLatin1Char('W'));
        QVERIFY(widget.showCode(QStringLiteral("zeltar:A"), caption));
        const QImage image{widget.currentImage()};
        QCOMPARE(CaptionRows(image), CaptionRows(CaptionAt(image, caption, 3.5)));
        // At 96 dpi 3.5 and 4 points both make a 5-pixel font, so the pixels only show that the
        // search went below 4.5 points; which size it stopped at is the font's own search.
        QVERIFY(CaptionRows(image) != CaptionRows(CaptionAt(image, caption, 4.5)));
        QCOMPARE(GUIUtil::fittingFontSize(320, caption, CaptionFont(), 4, 14), 3.5);
    }

    void contextMenuTexts()
    {
        QRImageWidget widget;
        QMenu* menu{widget.findChild<QMenu*>()};
        QVERIFY(menu);
        const QList<QAction*> actions{menu->actions()};
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions[0]->text(), QStringLiteral("&Save Image\u2026"));
        QCOMPARE(actions[1]->text(), QStringLiteral("&Copy Image"));
    }

    void saveAsksAndWritesPng()
    {
        QTemporaryDir dir;
        const QString path{dir.filePath(QStringLiteral("request.png"))};
        QRImageWidget widget;
        QVERIFY(widget.showCode(QStringLiteral("zeltar:A"), QStringLiteral("A")));
        {
            SaveDialogAnswer answer{path};
            widget.findChild<QMenu*>()->actions()[0]->trigger();
            QCOMPARE(answer.requests.size(), size_t{1});
            QVERIFY(answer.requests[0].save);
            QCOMPARE(answer.requests[0].caption, QStringLiteral("Save QR Code"));
            QCOMPARE(answer.requests[0].filter, QStringLiteral("PNG Image (*.png)"));
        }
        QImage saved;
        QVERIFY(saved.load(path, "PNG"));
        QCOMPARE(saved.size(), QSize(340, 340));

        {
            SaveDialogAnswer cancel{QString{}};
            widget.saveImage();
            QCOMPARE(cancel.requests.size(), size_t{1});
        }
        QCOMPARE(QDir{dir.path()}.entryList(QDir::Files), QStringList{QStringLiteral("request.png")});
    }

    void saveLeavesWhatIsAtTheNameAlone()
    {
        QTemporaryDir dir;
        // What may be at the chosen name: a FIFO would hold the window, the others be written through.
        const PlantedFiles planted{dir.path(), QStringLiteral(".png")};
        QVERIFY(planted.ok);
        QRImageWidget widget;
        QVERIFY(widget.showCode(QStringLiteral("zeltar:A"), QStringLiteral("A")));
        // Each refusal is said, with its reason: a save that failed in silence looked like one done.
        QList<std::pair<QString, QString>> names{{planted.fifo, "it is not a regular file"}, {planted.link, "it is a symbolic link"}, {planted.dangling, "it is a symbolic link"}};
        if (planted.has_foreign) names.append({planted.foreign, "it belongs to another user"});
        for (const auto& [name, reason] : names) {
            SaveDialogAnswer answer{name};
            DialogRecorder boxes;
            widget.saveImage();
            QCOMPARE(answer.requests.size(), size_t{1});
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records().at(0).icon, int(QMessageBox::Critical));
            QCOMPARE(boxes.records().at(0).text, QStringLiteral("The QR code could not be saved to %1: %2.").arg(name, reason));
        }
        QVERIFY(planted.Untouched());
        // An earlier save at the name is replaced.
        const QString path{dir.filePath(QStringLiteral("again.png"))};
        QVERIFY(WriteBytes(path, "old"));
        {
            SaveDialogAnswer answer{path};
            DialogRecorder boxes;
            widget.saveImage();
            QCOMPARE(boxes.count(), size_t{0});
        }
        QImage saved;
        QVERIFY(saved.load(path, "PNG"));
        QCOMPARE(saved.size(), QSize(340, 340));
    }

    void copyPutsTheImageOnTheClipboard()
    {
        QRImageWidget widget;
        QVERIFY(widget.showCode(QStringLiteral("zeltar:A"), QStringLiteral("A")));
        QApplication::clipboard()->clear();
        widget.findChild<QMenu*>()->actions()[1]->trigger();
        const QImage copied{QApplication::clipboard()->image()};
        QCOMPARE(copied.size(), QSize(340, 340));
        QCOMPARE(copied.convertToFormat(QImage::Format_RGB32), widget.currentImage().convertToFormat(QImage::Format_RGB32));
    }

    void nothingWithoutACode()
    {
        QRImageWidget widget;
        QVERIFY(!widget.showCode(QString(256, QLatin1Char('a')), QString{}));
        {
            SaveDialogAnswer answer{QStringLiteral("/nonexistent/never.png")};
            widget.saveImage();
            QVERIFY(answer.requests.empty());
        }
        QApplication::clipboard()->setText(QStringLiteral("before"));
        widget.copyImage();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));

        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QContextMenuEvent menu_event{QContextMenuEvent::Mouse, QPoint{5, 5}, widget.mapToGlobal(QPoint{5, 5})};
        QApplication::sendEvent(&widget, &menu_event);
        QVERIFY(!widget.findChild<QMenu*>()->isVisible());

        // The press falls through to the label, which leaves it unhandled: no drag starts.
        QMouseEvent press{QEvent::MouseButtonPress, QPointF{5, 5}, widget.mapToGlobal(QPointF{5, 5}), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier};
        QApplication::sendEvent(&widget, &press);
        QVERIFY(!press.isAccepted());
    }

    void contextMenuWithACode()
    {
        QRImageWidget widget;
        QVERIFY(widget.showCode(QStringLiteral("zeltar:A"), QStringLiteral("A")));
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QContextMenuEvent menu_event{QContextMenuEvent::Mouse, QPoint{5, 5}, widget.mapToGlobal(QPoint{5, 5})};
        QApplication::sendEvent(&widget, &menu_event);
        QMenu* menu{widget.findChild<QMenu*>()};
        QVERIFY(menu->isVisible());
        menu->hide();
    }

    void leftPressDragsTheImage()
    {
        QRImageWidget widget;
        QVERIFY(widget.showCode(QStringLiteral("zeltar:A"), QStringLiteral("A")));
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        // The offscreen platform ends every drag at once; the drag object stays until deleted later.
        QMouseEvent press{QEvent::MouseButtonPress, QPointF{5, 5}, widget.mapToGlobal(QPointF{5, 5}), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier};
        QApplication::sendEvent(&widget, &press);
        QVERIFY(press.isAccepted());
        const QDrag* drag{widget.findChild<QDrag*>()};
        QVERIFY(drag);
        QCOMPARE(drag->supportedActions(), Qt::MoveAction);
        QCOMPARE(qvariant_cast<QImage>(drag->mimeData()->imageData()), widget.currentImage());
    }
};

ZELTAR_GUI_TEST(QRImageWidgetTests)

#include "qrimagewidget_tests.moc"
