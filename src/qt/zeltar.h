// The start-up road of zeltar-qt (GuiMain) and the free functions it uses: the GUI-only options,
// the translation loader, the settings-file boxes, the Qt message handler and the name of the
// single-instance server. Main (GUI) thread only, except DebugMessageHandler (any thread).
#ifndef ZELTAR_QT_ZELTAR_H
#define ZELTAR_QT_ZELTAR_H

#include <util/translation.h>

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
class QTranslator;

/** The whole program: start-up, event loop, exit status. Runs once per process. */
int GuiMain(int argc, char* argv[]);

/** The six options only the GUI has, under "UI Options:". */
void registerGuiOptions(ArgsManager& args);

/** The four translation files asked for, as {file name, directory}, in loading order. */
std::array<std::pair<QString, QString>, 4> translationFiles(const QString& lang_territory);
/** Removes the four translators, then installs those whose file exists for the chosen language. */
void loadTranslations(QTranslator& qtTranslatorBase, QTranslator& qtTranslator, QTranslator& translatorBase, QTranslator& translator);

/** Asks whether to reset an unreadable settings file: false resets and goes on, true aborts. */
bool promptUnreadableSettings(const bilingual_str& error, const std::vector<std::string>& details);
void showSettingsWriteError(const bilingual_str& error, const std::vector<std::string>& details);

/** "- " before each item, joined by the separator; empty for an empty list. */
std::string formatBulletList(const std::vector<std::string>& items, const std::string& separator);

/** Qt's diagnostics into the debug log: debug messages under "qt", the others always. */
void DebugMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

/** The local server through which instances of one network data directory find each other. */
QString singleInstanceServerName();

#endif // ZELTAR_QT_ZELTAR_H
