// The QR code label: libqrencode makes the symbol, this file lays out code and caption and
// handles save, copy, drag and the context menu.
#include <qt/qrimagewidget.h>

#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <util/fs_helpers.h>
#include <util/result.h>
#include <util/translation.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QFont>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include <qrencode.h>

namespace {

// Draws a text as a QR code into the label's pixmap, which is also the state the rest depends on:
// saving, copying, dragging and the menu first ask whether the label holds one. showCode encodes
// the text, paints the symbol at one pixel per module, enlarges it and adds the caption. The other
// methods read the picture back through currentImage, so what leaves the widget is what is shown,
// caption included.
constexpr int MAX_URI_LENGTH{255};
constexpr int QR_IMAGE_SIZE{300};
constexpr int QR_IMAGE_TEXT_MARGIN{20};
// In modules, not pixels. Scanners need this light border, four modules wide in the QR standard,
// to find the symbol.
constexpr int QR_QUIET_ZONE{4};
/** The caption's area ends here, just under the code. */
constexpr int QR_TEXT_AREA_HEIGHT{310};

} // namespace

QRImageWidget::QRImageWidget(QWidget* parent) : QLabel{parent}, context_menu{new QMenu{this}}
{
    QAction* save_action{new QAction{tr("&Save Image…"), this}};
    connect(save_action, &QAction::triggered, this, &QRImageWidget::saveImage);
    context_menu->addAction(save_action);
    QAction* copy_action{new QAction{tr("&Copy Image"), this}};
    connect(copy_action, &QAction::triggered, this, &QRImageWidget::copyImage);
    context_menu->addAction(copy_action);
}

bool QRImageWidget::showCode(const QString& data, const QString& caption)
{
    // clear(), not setText(""): the text is already empty while a code is shown, and QLabel then
    // leaves the old pixmap in place.
    clear();
    if (data.isEmpty()) return false;
    // Counts UTF-16 units, not encoded bytes: 255 pass and 256 are refused, while the UTF-8 form
    // of an accepted text can take up to 765 bytes.
    if (data.size() > MAX_URI_LENGTH) {
        setText(tr("Resulting URI too long, try to reduce the text for label / message."));
        return false;
    }

    // Version 0 lets the library pick the smallest symbol that fits, and the final 1 keeps upper
    // and lower case distinct. The result belongs to this method until QRcode_free.
    QRcode* code{QRcode_encodeString(data.toUtf8().constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)};
    if (!code) {
        setText(tr("Error encoding URI into QR Code."));
        return false;
    }
    const int width{code->width};
    // One pixel per module: the smallest symbol, 21 modules wide, gives 21 + 2 * 4 = 29 pixels a
    // side.
    QImage symbol{width + 2 * QR_QUIET_ZONE, width + 2 * QR_QUIET_ZONE, QImage::Format_RGB32};
    symbol.fill(0xffffff);
    const unsigned char* module{code->data};
    for (int y{0}; y < width; ++y) {
        for (int x{0}; x < width; ++x) {
            // Only the lowest bit of each byte says dark or light; the others carry details of the
            // encoding and must be masked off. The bytes run row by row without padding.
            symbol.setPixel(x + QR_QUIET_ZONE, y + QR_QUIET_ZONE, (*module & 1) ? 0x000000 : 0xffffff);
            ++module;
        }
    }
    QRcode_free(code);

    const bool with_caption{!caption.isEmpty()};
    // With a caption the image grows to 300 + 2 * 20 = 340 pixels a side, and the code keeps its
    // size.
    const int image_size{with_caption ? QR_IMAGE_SIZE + 2 * QR_IMAGE_TEXT_MARGIN : QR_IMAGE_SIZE};
    QImage image{image_size, image_size, QImage::Format_RGB32};
    image.fill(0xffffff);
    {
        // The inner scope ends the painter before the image is converted to a pixmap.
        QPainter painter{&image};
        // Fast scaling keeps the edges purely black and white, where smoothing would blur them to
        // grey. From 29 to 300 pixels a module becomes 10 or 11 pixels wide.
        painter.drawImage(with_caption ? QR_IMAGE_TEXT_MARGIN : 0, 0, symbol.scaled(QR_IMAGE_SIZE, QR_IMAGE_SIZE, Qt::IgnoreAspectRatio, Qt::FastTransformation));
        if (with_caption) {
            QRect text_rect{image.rect()};
            text_rect.setHeight(QR_TEXT_AREA_HEIGHT);
            QFont font{GUIUtil::monospaceFont(false)};
            font.setStretch(QFont::SemiCondensed);
            font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
            // Measured after stretch and spacing are set, since both change the width. The caption
            // gets 340 - 20 = 320 pixels.
            font.setPointSizeF(GUIUtil::fittingFontSize(text_rect.width() - QR_IMAGE_TEXT_MARGIN, caption, font, 4, 14));
            painter.setFont(font);
            painter.drawText(text_rect, Qt::AlignBottom | Qt::AlignHCenter, caption);
        }
    }
    setPixmap(QPixmap::fromImage(image));
    return true;
}

QImage QRImageWidget::currentImage() const
{
    if (!GUIUtil::labelHasPixmap(this)) return QImage{};
    return pixmap().toImage();
}

void QRImageWidget::saveImage()
{
    if (!GUIUtil::labelHasPixmap(this)) return;
    const QString file_name{GUIUtil::askSaveFileName(this, tr("Save QR Code"), QString{}, tr("PNG Image") + QLatin1String{" (*.png)"}, nullptr)};
    if (file_name.isEmpty()) return;
    // Encoded in memory first, so a failed encoding never touches the chosen file.
    QByteArray png;
    QBuffer buffer{&png};
    QString failure;
    if (!buffer.open(QIODevice::WriteOnly) || !currentImage().save(&buffer, "PNG")) {
        failure = tr("the image could not be made");
    } else {
        // Made afresh and moved into place, as every save is: a FIFO at the name would hold the
        // window, and a link or another user's file is refused and left as it was.
        const util::Result<MadeFile> made{MakeFileWithContents(GUIUtil::textToPath(file_name), std::string_view{png.constData(), static_cast<size_t>(png.size())})};
        if (!made) failure = QString::fromStdString(util::ErrorString(made).translated);
    }
    if (failure.isEmpty()) return;
    QMessageBox box(QMessageBox::Critical, tr("Save QR Code"), tr("The QR code could not be saved to %1: %2.").arg(file_name, failure), QMessageBox::Ok, this);
    GUIUtil::execMessageBox(box);
}

void QRImageWidget::copyImage()
{
    if (!GUIUtil::labelHasPixmap(this)) return;
    QApplication::clipboard()->setImage(currentImage());
}

void QRImageWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && GUIUtil::labelHasPixmap(this)) {
        event->accept();
        QMimeData* mime_data{new QMimeData};
        mime_data->setImageData(currentImage());
        // The drag takes over the mime data and Qt disposes of the drag, so neither is deleted
        // here.
        QDrag* drag{new QDrag{this}};
        drag->setMimeData(mime_data);
        drag->exec();
    } else {
        QLabel::mousePressEvent(event);
    }
}

void QRImageWidget::contextMenuEvent(QContextMenuEvent* event)
{
    if (!GUIUtil::labelHasPixmap(this)) return;
    GUIUtil::showPopupMenu(context_menu, event->globalPos());
}
