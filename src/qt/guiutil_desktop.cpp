// Paths, the configuration file, the debug log, start on login and the toolkit diagnostics.
#include <qt/guiutil_desktop.h>

#include <common/args.h>
#include <logging.h>
#include <util/chaintype.h>
#include <util/fs_helpers.h>
#include <util/result.h>
#include <util/translation.h>

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJsonObject>
#include <QPluginLoader>
#include <QScreen>
#include <QStyle>
#include <QSysInfo>
#include <QUrl>
#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace GUIUtil {
namespace {

fs::path autostartDirectory()
{
    // A relative XDG_CONFIG_HOME is to be ignored.
    const char* config_home{std::getenv("XDG_CONFIG_HOME")};
    if (config_home && config_home[0] == '/') return fs::PathFromUtf8String(config_home) / "autostart";
    const char* home{std::getenv("HOME")};
    return fs::PathFromUtf8String(home ? home : "") / ".config" / "autostart";
}

/** The executable itself, not the name it was started by. */
std::string ownExecutablePath()
{
    std::string buffer(4096, '\0');
    const ssize_t length{::readlink("/proc/self/exe", buffer.data(), buffer.size())};
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return {};
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

/** Empty when the own executable cannot be named. */
std::string desktopEntryText()
{
    const std::string program{ownExecutablePath()};
    if (program.empty()) return {};
    const std::string chain_name{globalArgs.GetSelectedChainName()};
    const bool main{globalArgs.GetSelectedChainType() == ChainType::MAIN};
    std::string text{"[Desktop Entry]\nType=Application\n"};
    text += main ? "Name=Zeltar\n" : "Name=Zeltar (" + chain_name + ")\n";
    text += "Exec=" + desktopEntryExecArgument(QString::fromStdString(program)).toStdString() + " -min -chain=" + chain_name + "\n";
    text += "Terminal=false\n";
    return text;
}

} // namespace

QString pathToText(const fs::path& path)
{
    return QString::fromStdString(fs::PathToUtf8String(path));
}

fs::path textToPath(const QString& text)
{
    return fs::PathFromUtf8String(text.toStdString());
}

QString defaultDataDirectoryText()
{
    return pathToText(DefaultDataDir());
}

std::optional<QString> openConfigurationFile()
{
    const fs::path path{globalArgs.GetConfigFilePath()};
    // Appending creates a missing file and leaves an existing one as it is; the operator's link
    // is followed, a FIFO or device is refused, never waited on.
    const auto file{OpenForAppending(path, FinalLink::Follow, AppendTo::RegularFile)};
    if (!file) return QString::fromStdString(util::ErrorString(file).translated);
    if (std::fclose(*file) != 0) return QString::fromLocal8Bit(std::strerror(errno));
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(pathToText(path)))) {
        return QObject::tr("the desktop has no program that opens it; open it with a text editor");
    }
    return std::nullopt;
}

void showDebugLog()
{
    const fs::path path{GetLogger().m_file_path};
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(pathToText(path)));
}

fs::path startOnLoginShortcutPath()
{
    const ChainType chain{globalArgs.GetSelectedChainType()};
    std::string name;
    switch (chain) {
    case ChainType::MAIN:
        name = "zeltar.desktop";
        break;
    case ChainType::TESTNET:
        name = "zeltar-testnet.desktop";
        break;
    default:
        name = "zeltar-" + ChainTypeName(chain) + ".desktop";
        break;
    }
    return autostartDirectory() / fs::PathFromUtf8String(name);
}

bool startOnLoginEnabled()
{
    std::error_code ec;
    return fs::exists(startOnLoginShortcutPath(), ec);
}

bool setStartOnLogin(bool enabled, QString* reason)
{
    const fs::path path{startOnLoginShortcutPath()};
    const auto fail{[&](const QString& why) {
        if (reason) *reason = why;
        return false;
    }};
    // A refused removal is reported like any other failure: the entry would still start us. Only
    // an entry file goes, never a link or anything else put there.
    if (!enabled) {
        const util::Result<void> removed{RemoveRegularFile(path)};
        return removed ? true : fail(QString::fromStdString(util::ErrorString(removed).translated));
    }

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(QObject::tr("the folder %1 cannot be made: %2").arg(pathToText(path.parent_path()), QString::fromStdString(ec.message())));
    const std::string text{desktopEntryText()};
    if (text.empty()) return fail(QObject::tr("the path of this program is not known"));
    // Made afresh beside the entry and moved over it: a link, FIFO or directory there is left alone.
    const util::Result<MadeFile> made{MakeFileWithContents(path, text)};
    return made ? true : fail(QString::fromStdString(util::ErrorString(made).translated));
}

QString desktopEntryExecArgument(const QString& program)
{
    // Inside the quotes these four need a backslash; then the value's own escapes apply.
    QString quoted;
    for (const QChar ch : program) {
        if (ch == QLatin1Char('"') || ch == QLatin1Char('`') || ch == QLatin1Char('$') || ch == QLatin1Char('\\')) quoted += QLatin1Char('\\');
        quoted += ch;
    }
    QString value;
    for (const QChar ch : std::as_const(quoted)) {
        if (ch == QLatin1Char('\\')) {
            value += QLatin1String{"\\\\"};
        } else if (ch == QLatin1Char('\n')) {
            value += QLatin1String{"\\n"};
        } else if (ch == QLatin1Char('\t')) {
            value += QLatin1String{"\\t"};
        } else if (ch == QLatin1Char('\r')) {
            value += QLatin1String{"\\r"};
        } else if (ch == QLatin1Char('%')) {
            // A lone "%" would start a field code.
            value += QLatin1String{"%%"};
        } else {
            value += ch;
        }
    }
    return QLatin1Char('"') + value + QLatin1Char('"');
}

void LogQtInfo()
{
#ifdef QT_STATIC
    const std::string link_kind{"static"};
#else
    const std::string link_kind{"dynamic"};
#endif
    LogInfo("Qt %s (%s), plugin=%s\n", qVersion(), link_kind, QGuiApplication::platformName().toStdString());
    const auto static_plugins{QPluginLoader::staticPlugins()};
    if (static_plugins.isEmpty()) {
        LogInfo("No static plugins.\n");
    } else {
        LogInfo("Static plugins:\n");
        for (const QStaticPlugin& plugin : static_plugins) {
            const QJsonObject meta_data{plugin.metaData()};
            const std::string class_name{meta_data.value(QLatin1String{"className"}).toString().toStdString()};
            const int version{meta_data.value(QLatin1String{"version"}).toInt()};
            LogInfo(" %s, version %d\n", class_name, version);
        }
    }
    LogInfo("Style: %s / %s\n", QApplication::style()->objectName().toStdString(), QApplication::style()->metaObject()->className());
    LogInfo("System: %s, %s\n", QSysInfo::prettyProductName().toStdString(), QSysInfo::buildAbi().toStdString());
    for (const QScreen* screen : QGuiApplication::screens()) {
        LogInfo("Screen: %s %dx%d, pixel ratio=%.1f\n", screen->name().toStdString(), screen->size().width(), screen->size().height(), screen->devicePixelRatio());
    }
}

} // namespace GUIUtil
