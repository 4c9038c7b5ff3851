// A read-only text view for a long unbroken text such as a percent-encoded payment URI: it wraps
// at any character, has no frame, background or scroll bars, and is as tall as its text at the
// width the layout gives it, so it looks like a word-wrapped label. Unlike a label fed with
// invisible break characters, what the user selects and copies is the text itself. GUI thread only.
#ifndef ZELTAR_QT_WRAPPINGTEXTBROWSER_H
#define ZELTAR_QT_WRAPPINGTEXTBROWSER_H

#include <QSize>
#include <QSizeF>
#include <QTextBrowser>

class WrappingTextBrowser : public QTextBrowser
{
    Q_OBJECT

public:
    explicit WrappingTextBrowser(QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

private:
    /** The text's size when laid out at that text width; -1 for no wrapping. */
    QSizeF textSize(qreal text_width) const;
};

#endif // ZELTAR_QT_WRAPPINGTEXTBROWSER_H
