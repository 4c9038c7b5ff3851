// Height-for-width of a text view wrapped at any character.
#include <qt/wrappingtextbrowser.h>

#include <QFontMetrics>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {
/** A label's widest preferred line, in average characters. */
constexpr int PREFERRED_LINE_CHARACTERS{80};
} // namespace

WrappingTextBrowser::WrappingTextBrowser(QWidget* parent) : QTextBrowser{parent}
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    viewport()->setAutoFillBackground(false);
    setWordWrapMode(QTextOption::WrapAnywhere);
    // Text flush with the neighbouring labels.
    document()->setDocumentMargin(0);
    connect(document(), &QTextDocument::contentsChanged, this, &QWidget::updateGeometry);
}

QSizeF WrappingTextBrowser::textSize(qreal text_width) const
{
    // A copy keeps the shown layout untouched while the layout asks about other widths.
    const std::unique_ptr<QTextDocument> copy{document()->clone()};
    copy->setTextWidth(text_width);
    return copy->size();
}

int WrappingTextBrowser::heightForWidth(int width) const
{
    const int frame{2 * frameWidth()};
    return static_cast<int>(std::ceil(textSize(std::max(width - frame, 1)).height())) + frame;
}

QSize WrappingTextBrowser::sizeHint() const
{
    const int frame{2 * frameWidth()};
    const int unwrapped{static_cast<int>(std::ceil(textSize(-1).width())) + frame};
    const int width{std::min(unwrapped, QFontMetrics{font()}.averageCharWidth() * PREFERRED_LINE_CHARACTERS)};
    return {width, heightForWidth(width)};
}

QSize WrappingTextBrowser::minimumSizeHint() const
{
    const int frame{2 * frameWidth()};
    const int one_line{static_cast<int>(std::ceil(textSize(-1).height())) + frame};
    return {QTextBrowser::minimumSizeHint().width(), one_line};
}
