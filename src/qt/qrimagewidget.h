// A label that shows a payment URI as a QR code with the address under it; the user saves it as
// a PNG, copies it or drags it out. The receive-request dialog shows every request through it.
// GUI thread only; the widget owns its context menu.
#ifndef ZELTAR_QT_QRIMAGEWIDGET_H
#define ZELTAR_QT_QRIMAGEWIDGET_H

#include <QImage>
#include <QLabel>

class QContextMenuEvent;
class QMenu;
class QMouseEvent;

class QRImageWidget : public QLabel
{
    Q_OBJECT

public:
    explicit QRImageWidget(QWidget* parent = nullptr);
    /** False when nothing could be shown; the label then holds the reason (or nothing for empty data). */
    bool showCode(const QString& data, const QString& caption);
    /** A null image while the label shows no code. */
    QImage currentImage() const;

public Q_SLOTS:
    void saveImage();
    void copyImage();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QMenu* context_menu;
};

#endif // ZELTAR_QT_QRIMAGEWIDGET_H
