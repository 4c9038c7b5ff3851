// The shared small widgets and event filters.
#include <qt/guiutil_widgets.h>

#include <qt/guiutil.h>
#include <qt/platformstyle.h>

#include <QDialog>
#include <QEvent>
#include <QFocusEvent>
#include <QFontDialog>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

#include <cassert>
#include <cmath>
#include <utility>

namespace GUIUtil {
namespace {

/** Halves away from zero. */
QPoint roundedPosition(const QMouseEvent* event)
{
    const QPointF position{event->position()};
    return QPoint{static_cast<int>(std::lround(position.x())), static_cast<int>(std::lround(position.y()))};
}

std::function<std::optional<QFont>(const QFont&)>& FontDialogHandler()
{
    static std::function<std::optional<QFont>(const QFont&)> handler;
    return handler;
}

/** Whether the window's frame lies within the available area of its screen. */
bool fitsScreen(const QWidget* window)
{
    const QScreen* screen{window->screen()};
    return !screen || screen->availableGeometry().contains(window->frameGeometry());
}

} // namespace

ThemedLabel::ThemedLabel(const PlatformStyle* platform_style, QWidget* parent) : QLabel{parent}, m_platform_style{platform_style}
{
    assert(m_platform_style);
}

void ThemedLabel::setIconImage(const QString& icon_file, int width, int height)
{
    m_icon_file = icon_file;
    m_icon_width = width;
    m_icon_height = height;
    refreshPixmap();
}

void ThemedLabel::refreshPixmap()
{
    setPixmap(m_platform_style->singleColorIconFromFile(m_icon_file).pixmap(m_icon_width, m_icon_height, QIcon::Normal, QIcon::Off));
}

void ThemedLabel::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) refreshPixmap();
    QLabel::changeEvent(e);
}

ClickableLabel::ClickableLabel(const PlatformStyle* platform_style, QWidget* parent) : ThemedLabel{platform_style, parent}
{
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event)
{
    Q_EMIT clicked(roundedPosition(event));
}

ClickableProgressBar::ClickableProgressBar(QWidget* parent) : QProgressBar{parent}
{
}

void ClickableProgressBar::mouseReleaseEvent(QMouseEvent* event)
{
    Q_EMIT clicked(roundedPosition(event));
}

ItemDelegate::ItemDelegate(QObject* parent) : QItemDelegate{parent}
{
}

bool ItemDelegate::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        Q_EMIT keyEscapePressed();
    }
    return QItemDelegate::eventFilter(object, event);
}

ToolTipToRichTextFilter::ToolTipToRichTextFilter(int length_threshold, QObject* parent)
    : QObject{parent}, m_length_threshold{length_threshold}
{
}

bool ToolTipToRichTextFilter::eventFilter(QObject* watched, QEvent* event)
{
    auto* widget{qobject_cast<QWidget*>(watched)};
    if (widget && event->type() == QEvent::ToolTipChange) {
        const QString tooltip{widget->toolTip()};
        if (tooltip.size() > m_length_threshold && !tooltip.startsWith(QLatin1String{"<qt"}) && !Qt::mightBeRichText(tooltip)) {
            // The new tool tip starts with "<qt", so its own change event passes untouched.
            widget->setToolTip(QStringLiteral("<qt>") + htmlEscapeText(tooltip, true) + QStringLiteral("</qt>"));
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

LabelOutOfFocusEventFilter::LabelOutOfFocusEventFilter(QObject* parent) : QObject{parent}
{
}

bool LabelOutOfFocusEventFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut && static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
        if (auto* label{qobject_cast<QLabel*>(watched)}) {
            // Switching the interaction off and on again drops the selection.
            const Qt::TextInteractionFlags flags{label->textInteractionFlags()};
            label->setTextInteractionFlags(Qt::NoTextInteraction);
            label->setTextInteractionFlags(flags);
        }
    }
    return QObject::eventFilter(watched, event);
}

DialogScreenFitFilter::DialogScreenFitFilter(QObject* parent) : QObject{parent}
{
}

bool DialogScreenFitFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show || event->type() == QEvent::Resize) {
        auto* dialog{qobject_cast<QDialog*>(watched)};
        if (dialog && dialog->isWindow()) {
            // Content that grows after the show (a long status, a wrapped row) may push the dialog
            // past the edge again; a dialog that still fits is left where the user put it.
            const bool shown{event->type() == QEvent::Show};
            if (shown || (dialog->isVisible() && !fitsScreen(dialog))) fitWindowToScreen(dialog);
        }
    }
    return QObject::eventFilter(watched, event);
}

std::optional<QFont> askFont(const QFont& initial, QWidget* parent)
{
    if (FontDialogHandler()) return FontDialogHandler()(initial);
    bool ok{false};
    const QFont font{QFontDialog::getFont(&ok, initial, parent)};
    if (!ok) return std::nullopt;
    return font;
}

void SetFontDialogHandlerForTesting(std::function<std::optional<QFont>(const QFont& initial)> handler)
{
    FontDialogHandler() = std::move(handler);
}

} // namespace GUIUtil
