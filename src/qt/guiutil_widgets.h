// Small widgets and event filters the windows share: labels that draw a themed icon (one also
// clickable), a clickable progress bar, an item delegate that reports Escape, and the two
// application-wide filters for long tool tips and label selections. GUI thread only; each object
// belongs to the parent it is given. Also the font dialog, which tests answer.
#ifndef ZELTAR_QT_GUIUTIL_WIDGETS_H
#define ZELTAR_QT_GUIUTIL_WIDGETS_H

#include <QFont>
#include <QItemDelegate>
#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QProgressBar>
#include <QString>

#include <functional>
#include <optional>

class PlatformStyle;
class QEvent;
class QMouseEvent;

namespace GUIUtil {

/** Redraws its icon in the style's colour whenever the palette changes. */
class ThemedLabel : public QLabel
{
    Q_OBJECT

public:
    /** The style is required and not owned. */
    explicit ThemedLabel(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    void setIconImage(const QString& icon_file, int width, int height);
    void refreshPixmap();

protected:
    void changeEvent(QEvent* e) override;

private:
    const PlatformStyle* m_platform_style;
    QString m_icon_file;
    int m_icon_width{0};
    int m_icon_height{0};
};

class ClickableLabel : public ThemedLabel
{
    Q_OBJECT

public:
    explicit ClickableLabel(const PlatformStyle* platform_style, QWidget* parent = nullptr);

Q_SIGNALS:
    /** The release position, rounded to whole pixels. */
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class ClickableProgressBar : public QProgressBar
{
    Q_OBJECT

public:
    explicit ClickableProgressBar(QWidget* parent = nullptr);

Q_SIGNALS:
    void clicked(const QPoint& point);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

/** A data-widget mapper's delegate: Escape in any mapped editor can close the dialog. */
class ItemDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    explicit ItemDelegate(QObject* parent = nullptr);

Q_SIGNALS:
    void keyEscapePressed();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
};

/** Plain tool tips longer than the threshold become rich text, which the toolkit wraps. */
class ToolTipToRichTextFilter : public QObject
{
    Q_OBJECT

public:
    ToolTipToRichTextFilter(int length_threshold, QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int m_length_threshold;
};

/** A label that loses the focus (other than to a popup) drops its text selection. */
class LabelOutOfFocusEventFilter : public QObject
{
    Q_OBJECT

public:
    explicit LabelOutOfFocusEventFilter(QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

/**
 * Every dialog, as it is shown and whenever it grows past its screen's edge afterwards, shrinks to
 * fit the screen (fitWindowToScreen): a form's size, a fixed first size or content that grows may
 * be more than a small screen holds. Installed on the application.
 */
class DialogScreenFitFilter : public QObject
{
    Q_OBJECT

public:
    explicit DialogScreenFitFilter(QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

/** The standard font dialog; nothing when cancelled. */
std::optional<QFont> askFont(const QFont& initial, QWidget* parent);
/** Tests answer the font dialog here; an empty handler restores the toolkit's dialog. */
void SetFontDialogHandlerForTesting(std::function<std::optional<QFont>(const QFont& initial)> handler);

} // namespace GUIUtil

#endif // ZELTAR_QT_GUIUTIL_WIDGETS_H
