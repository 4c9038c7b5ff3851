// The GUI's desktop integration: path texts, the default data directory text, opening the
// configuration file and the debug log with the user's applications, the XDG autostart entry
// that starts the program on login, and the toolkit diagnostics written at start-up. GUI
// thread only; nothing here holds a lock or keeps state.
#ifndef ZELTAR_QT_GUIUTIL_DESKTOP_H
#define ZELTAR_QT_GUIUTIL_DESKTOP_H

#include <util/fs.h>

#include <QString>

#include <optional>

namespace GUIUtil {

/** Through UTF-8 in both directions. */
QString pathToText(const fs::path& path);
fs::path textToPath(const QString& text);
QString defaultDataDirectoryText();

/**
 * Creates the file when missing (keeping any content) and hands it to the desktop's opener; the
 * reason when either cannot be done (without an opener, the caller names the file to edit).
 */
std::optional<QString> openConfigurationFile();
/** Opens the debug log when the file exists; else nothing. */
void showDebugLog();

/** $XDG_CONFIG_HOME/autostart (or ~/.config/autostart) and a file name per chain. */
fs::path startOnLoginShortcutPath();
bool startOnLoginEnabled();
/**
 * Writes the entry through a temporary file renamed over it, or removes it. False on any
 * failure, which leaves no entry behind; reason then says why.
 */
bool setStartOnLogin(bool enabled, QString* reason = nullptr);
/** A program path as one quoted Exec= argument of a desktop entry, escaped at both levels the format has. */
QString desktopEntryExecArgument(const QString& program);

void LogQtInfo();

} // namespace GUIUtil

#endif // ZELTAR_QT_GUIUTIL_DESKTOP_H
