// The per-chain look of zeltar-qt: application name (and so the GUI settings store), the
// program icon recoloured for the chain, and the window-title suffix. Built once by GuiMain after
// the chain is selected and read by the splash screen and the main window; immutable, so any
// thread may read it.
#ifndef ZELTAR_QT_NETWORKSTYLE_H
#define ZELTAR_QT_NETWORKSTYLE_H

#include <util/chaintype.h>

#include <QIcon>
#include <QString>

#include <string>

class NetworkStyle
{
public:
    /** A new style owned by the caller; null for a chain without a style. */
    static const NetworkStyle* forChain(ChainType chain);

    const QString& applicationName() const { return m_application_name; }
    const QIcon& applicationIcon() const { return m_application_icon; }
    /** The icon scaled to 256 × 256 pixels. */
    const QIcon& trayAndWindowIcon() const { return m_tray_and_window_icon; }
    /** Translated; empty on the main chain. */
    const QString& titleSuffix() const { return m_title_suffix; }

private:
    /** Recolours the icon only when both the hue shift and the saturation reduction are non-zero. */
    NetworkStyle(const QString& application_name, int hue_shift, int saturation_reduction, const std::string& title_text);

    QString m_application_name;
    QIcon m_application_icon;
    QIcon m_tray_and_window_icon;
    QString m_title_suffix;
};

#endif // ZELTAR_QT_NETWORKSTYLE_H
