// The options model: row reads and writes over the two stores, loading, upgrade, reset and the
// start-up prune target.
#include <qt/optionsmodel.h>

#include <clientversion.h>
#include <common/args.h>
#include <interfaces/node.h>
#include <node/blockmanager_args.h>
#include <node/caches.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>
#include <util/result.h>
#include <util/translation.h>

#include <QDebug>
#include <QFile>
#include <QFontInfo>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace {

const QString KEY_VERSION{QStringLiteral("nSettingsVersion")};
const QString KEY_RESTART{QStringLiteral("fRestartRequired")};
const QString KEY_RESET{QStringLiteral("fReset")};
const QString KEY_DATA_DIR{QStringLiteral("strDataDir")};
const QString CUSTOM_FONT_PREFIX{QStringLiteral("custom, ")};

int64_t DefaultDbCacheMiB()
{
    return static_cast<int64_t>(node::GetDefaultDBCache() >> 20);
}

bool PruneEnabled(const UniValue& prune_setting)
{
    // 1 asks for manual pruning, which the GUI does not offer.
    return SettingToInteger<int64_t>(prune_setting, 0) > 1;
}

/** The proxy row of a host or port row: UseProxy or UseSeparateProxyTor. */
OptionsModel::OptionRow ProxySwitch(OptionsModel::OptionRow option)
{
    return (option == OptionsModel::ProxyIp || option == OptionsModel::ProxyPort) ? OptionsModel::UseProxy : OptionsModel::UseSeparateProxyTor;
}

OptionsModel::OptionRow ProxyHostRow(OptionsModel::OptionRow option)
{
    return (option == OptionsModel::UseProxy || option == OptionsModel::ProxyIp || option == OptionsModel::ProxyPort) ? OptionsModel::ProxyIp : OptionsModel::ProxyIpTor;
}

OptionsModel::OptionRow ProxyPortRow(OptionsModel::OptionRow option)
{
    return ProxyHostRow(option) == OptionsModel::ProxyIp ? OptionsModel::ProxyPort : OptionsModel::ProxyPortTor;
}

/** Writes the key when missing and answers its value. */
QVariant ValueOrStore(QSettings& settings, const QString& key, const QVariant& default_value)
{
    if (!settings.contains(key)) settings.setValue(key, default_value);
    return settings.value(key);
}

} // namespace

std::string OptionSettingName(OptionsModel::OptionRow option)
{
    switch (option) {
    case OptionsModel::MapPortNatpmp: return "natpmp";
    case OptionsModel::UseProxy:
    case OptionsModel::ProxyIp:
    case OptionsModel::ProxyPort: return "proxy";
    case OptionsModel::UseSeparateProxyTor:
    case OptionsModel::ProxyIpTor:
    case OptionsModel::ProxyPortTor: return "onion";
    case OptionsModel::Language: return "lang";
    case OptionsModel::ThreadsScriptVerif: return "par";
    case OptionsModel::Prune:
    case OptionsModel::PruneSize: return "prune";
    case OptionsModel::DatabaseCache: return "dbcache";
    case OptionsModel::ExternalSignerPath: return "signer";
    case OptionsModel::SpendZeroConfChange: return "spendzeroconfchange";
    case OptionsModel::Listen: return "listen";
    case OptionsModel::Server: return "server";
    default: throw std::logic_error(tinyformat::FormatToString("GUI option %i has no corresponding node setting.", int{option}));
    }
}

bool StoreOptionSetting(interfaces::Node& node, OptionsModel::OptionRow option, const std::string& suffix, const UniValue& value)
{
    // Under -nosettings the node would throw: the change cannot be kept, which the caller reports.
    if (!globalArgs.SettingsFilePath(nullptr)) return false;
    const std::string name{OptionSettingName(option) + suffix};
    const bool integer_row{option == OptionsModel::ThreadsScriptVerif || option == OptionsModel::Prune ||
                           option == OptionsModel::PruneSize || option == OptionsModel::DatabaseCache};
    if (value.IsNum() && integer_row) return node.storeSetting(name, UniValue{value.GetValStr()});
    return node.storeSetting(name, value);
}

std::string MakeProxySetting(bool enabled, const QString& host, const QString& port)
{
    if (!enabled) return {};
    return (host + QLatin1Char(':') + port).toStdString();
}

UniValue MakePruneSetting(bool prune_enabled, int prune_size_gb)
{
    assert(!prune_enabled || prune_size_gb >= 1);
    const int64_t mib{prune_enabled ? int64_t{prune_size_gb} * 1'000'000'000 / 1'048'576 : 0};
    return UniValue{mib};
}

int PruneGBForTheGUI(int64_t prune_mib)
{
    return static_cast<int>(std::min<int64_t>(node::PruneMiBToGB(prune_mib), INT_MAX));
}

int PruneSizeGB(const UniValue& prune_setting)
{
    const int64_t value{SettingToInteger<int64_t>(prune_setting, 0)};
    if (value <= 1) return 2;
    return PruneGBForTheGUI(value);
}

QString FontChoiceToText(const OptionsModel::FontChoice& choice)
{
    if (const auto* abstract{std::get_if<OptionsModel::FontChoiceAbstract>(&choice)}) {
        return *abstract == OptionsModel::FontChoiceAbstract::BestSystem ? QStringLiteral("best_system") : QStringLiteral("embedded");
    }
    return CUSTOM_FONT_PREFIX + std::get<QFont>(choice).toString();
}

OptionsModel::FontChoice FontChoiceFromText(const QString& text)
{
    if (text == QLatin1String{"best_system"}) return OptionsModel::FontChoiceAbstract::BestSystem;
    if (text == QLatin1String{"embedded"}) return OptionsModel::FontChoiceAbstract::Embedded;
    if (text.startsWith(CUSTOM_FONT_PREFIX)) {
        QFont font;
        font.fromString(text.mid(CUSTOM_FONT_PREFIX.size()));
        return font;
    }
    return OptionsModel::FontChoiceAbstract::Embedded;
}

OptionsModel::OptionsModel(interfaces::Node& node, QObject* parent) : QAbstractListModel(parent), m_node{node}
{
}

OptionsModel::~OptionsModel() = default;

QFont OptionsModel::fontForChoice(const FontChoice& choice)
{
    if (const auto* abstract{std::get_if<FontChoiceAbstract>(&choice)}) {
        QFont font{GUIUtil::monospaceFont(*abstract != FontChoiceAbstract::BestSystem)};
        font.setWeight(QFont::Bold);
        return font;
    }
    return std::get<QFont>(choice);
}

bool OptionsModel::nodeSettingsWritable() const
{
    return globalArgs.SettingsFilePath(nullptr);
}

bool OptionsModel::loadSettings(bilingual_str& error)
{
    try {
        m_language = QString::fromStdString(SettingAsText(m_node.readSetting("lang"), ""));
    } catch (const std::exception&) {
        // Reported with the setting's name by the read check below.
    }
    upgradeStoredSettings();
    markRestartRequired(false);

    QSettings settings;
    m_show_tray_icon = !ValueOrStore(settings, QStringLiteral("fHideTrayIcon"), false).toBool();
    Q_EMIT showTrayIconChanged(m_show_tray_icon);
    m_minimize_to_tray = ValueOrStore(settings, QStringLiteral("fMinimizeToTray"), false).toBool() && m_show_tray_icon;
    m_minimize_on_close = ValueOrStore(settings, QStringLiteral("fMinimizeOnClose"), false).toBool();

    const QVariant unit{ValueOrStore(settings, QStringLiteral("DisplayZeltarUnit"), QVariant::fromValue(ZeltarUnit::ZLT))};
    if (unit.metaType() == QMetaType::fromType<ZeltarUnit>()) {
        m_display_unit = unit.value<ZeltarUnit>();
    } else {
        m_display_unit = ZeltarUnit::ZLT;
        settings.setValue(QStringLiteral("DisplayZeltarUnit"), QVariant::fromValue(m_display_unit));
    }
    m_third_party_tx_urls = ValueOrStore(settings, QStringLiteral("strThirdPartyTxUrls"), QString{}).toString();
    m_coin_control_features = ValueOrStore(settings, QStringLiteral("fCoinControlFeatures"), false).toBool();
    m_enable_psbt_controls = ValueOrStore(settings, QStringLiteral("enable_psbt_controls"), false).toBool();

    for (const OptionRow option : {DatabaseCache, ThreadsScriptVerif, SpendZeroConfChange, ExternalSignerPath, MapPortNatpmp,
                                   Listen, Server, Prune, UseProxy, UseSeparateProxyTor, Language}) {
        const std::string name{OptionSettingName(option)};
        if (m_node.settingGivenOnCommandLine(name)) {
            const std::string value{globalArgs.GetOptionStringOr("-" + name, "")};
            // A switch given without a value is on; "-server=" read as off.
            const bool bare_switch{value.empty() && (option == SpendZeroConfChange || option == MapPortNatpmp || option == Listen || option == Server)};
            m_overridden_by_command_line += bare_switch ? QStringLiteral("-%1 ").arg(QString::fromStdString(name))
                                                        : QStringLiteral("-%1=%2 ").arg(QString::fromStdString(name), QString::fromStdString(value));
        }
        try {
            (void)readOption(option);
        } catch (const SettingValueError& e) {
            error.original = e.what();
            error.translated = tr("Could not read setting \"%1\", %2.").arg(QString::fromStdString(e.name()), QString::fromStdString(e.detail())).toStdString();
            return false;
        } catch (const std::exception& e) {
            error.original = tinyformat::FormatToString("Could not read setting \"%s\", %s.", name, e.what());
            error.translated = tr("Could not read setting \"%1\", %2.").arg(QString::fromStdString(name), QString::fromStdString(e.what())).toStdString();
            return false;
        }
    }

    // A start that names -datadir needs no usable home: the default is stored only when it can be named.
    if (!settings.contains(KEY_DATA_DIR)) {
        try {
            settings.setValue(KEY_DATA_DIR, GUIUtil::defaultDataDirectoryText());
        } catch (const std::runtime_error&) {
        }
    }
    m_sub_fee_from_amount = ValueOrStore(settings, QStringLiteral("SubFeeFromAmount"), false).toBool();

    if (settings.contains(QStringLiteral("FontForMoney"))) {
        m_font_money = FontChoiceFromText(settings.value(QStringLiteral("FontForMoney")).toString());
    } else if (settings.contains(QStringLiteral("UseEmbeddedMonospacedFont"))) {
        m_font_money = settings.value(QStringLiteral("UseEmbeddedMonospacedFont")).toBool() ? FontChoice{FontChoiceAbstract::Embedded}
                                                                                             : FontChoice{FontChoiceAbstract::BestSystem};
    }
    Q_EMIT fontForMoneyChanged(fontForChoice(m_font_money));

    m_mask_values = settings.value(QStringLiteral("mask_values"), false).toBool();
    return true;
}

void OptionsModel::upgradeStoredSettings()
{
    QSettings settings;
    if (!settings.contains(KEY_VERSION) || settings.value(KEY_VERSION).toInt() <= 301) {
        if (settings.contains(QStringLiteral("nDatabaseCache")) && settings.value(QStringLiteral("nDatabaseCache")).toLongLong() == 100) {
            settings.setValue(QStringLiteral("nDatabaseCache"), qint64{450});
        }
        settings.setValue(KEY_VERSION, CLIENT_VERSION);
    }

    // A release once stored its translated default "%1:%2" unfilled.
    for (const QString& key : {QStringLiteral("addrProxy"), QStringLiteral("addrSeparateProxyTor")}) {
        if (settings.contains(key) && settings.value(key).toString().endsWith(QLatin1String{"%2"})) {
            settings.setValue(key, defaultProxyAddressText());
        }
    }

    // Without a settings file the legacy keys stay where they are, to be moved by a later run.
    if (!nodeSettingsWritable()) return;
    const std::pair<const char*, OptionRow> legacy_keys[]{
        {"nDatabaseCache", DatabaseCache},
        {"nThreadsScriptVerif", ThreadsScriptVerif},
        {"bSpendZeroConfChange", SpendZeroConfChange},
        {"external_signer_path", ExternalSignerPath},
        {"fUseNatpmp", MapPortNatpmp},
        {"fListen", Listen},
        {"server", Server},
        {"nPruneSize", PruneSize},
        {"bPrune", Prune},
        {"addrProxy", ProxyIp},
        {"fUseProxy", UseProxy},
        {"addrSeparateProxyTor", ProxyIpTor},
        {"fUseSeparateProxyTor", UseSeparateProxyTor},
        {"language", Language},
    };
    for (const auto& [key_name, option] : legacy_keys) {
        const QString key{QString::fromLatin1(key_name)};
        if (!settings.contains(key)) continue;
        if (m_node.readSetting(OptionSettingName(option)).IsNull()) {
            const QVariant value{settings.value(key)};
            if (option == ProxyIp || option == ProxyIpTor) {
                const ProxyTextSetting proxy{parseProxyText(value.toString())};
                writeOption(option, proxy.host);
                writeOption(ProxyPortRow(option), proxy.port);
            } else {
                writeOption(option, value);
            }
        }
        settings.remove(key);
    }
    try {
        m_node.applyParameterInteraction();
    } catch (const std::exception& e) {
        // A stored value of the wrong JSON type; the read check of loading names the setting.
        qWarning() << "Parameter interaction failed:" << e.what();
    }
}

int OptionsModel::rowCount(const QModelIndex& /*parent*/) const
{
    return OptionRowCount;
}

QVariant OptionsModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::EditRole) return {};
    return readOption(static_cast<OptionRow>(index.row()));
}

bool OptionsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    bool successful{true};
    if (role == Qt::EditRole) {
        successful = writeOption(static_cast<OptionRow>(index.row()), value);
        if (!successful) m_failed_writes.insert(static_cast<OptionRow>(index.row()));
    }
    Q_EMIT dataChanged(index, index);
    return successful;
}

bool OptionsModel::submit()
{
    m_last_failed_writes = std::move(m_failed_writes);
    m_failed_writes.clear();
    return m_last_failed_writes.empty();
}

UniValue OptionsModel::nodeValue(OptionRow option, const std::string& suffix) const
{
    return m_node.readSetting(OptionSettingName(option) + suffix);
}

bool OptionsModel::proxyInUse(OptionRow option) const
{
    return readOption(ProxySwitch(option)).toBool();
}

QVariant OptionsModel::readOption(OptionRow option, const std::string& suffix) const
{
    switch (option) {
    case RunAtStartup:
        return GUIUtil::startOnLoginEnabled();
    case ShowTrayIcon:
        return m_show_tray_icon;
    case MinimizeToTray:
        return m_minimize_to_tray;
    case MinimizeOnClose:
        return m_minimize_on_close;
    case MapPortNatpmp:
    case SpendZeroConfChange:
    case Listen:
        return SettingAsFlag(nodeValue(option, suffix), true);
    case Server:
        return SettingAsFlag(nodeValue(option, suffix), false);
    case UseProxy:
    case UseSeparateProxyTor:
        return parseProxyText(SettingAsText(nodeValue(option, suffix), "")).enabled;
    case ProxyIp:
    case ProxyIpTor:
    case ProxyPort:
    case ProxyPortTor: {
        const bool host_row{option == ProxyIp || option == ProxyIpTor};
        const ProxyTextSetting proxy{parseProxyText(SettingAsText(nodeValue(option, suffix), ""))};
        if (proxy.enabled) return host_row ? proxy.host : proxy.port;
        if (suffix.empty()) return readOption(option, "-prev");
        const ProxyTextSetting fallback{parseProxyText(defaultProxyAddressText())};
        return host_row ? fallback.host : fallback.port;
    }
    case DisplayUnit:
        return QVariant::fromValue(m_display_unit);
    case ThirdPartyTxUrls:
        return m_third_party_tx_urls;
    case Language:
    case ExternalSignerPath:
        return QString::fromStdString(SettingAsText(nodeValue(option, suffix), ""));
    case FontForMoney:
        return QVariant::fromValue(m_font_money);
    case CoinControlFeatures:
        return m_coin_control_features;
    case SubFeeFromAmount:
        return m_sub_fee_from_amount;
    case ThreadsScriptVerif:
        return qint64{SettingToInteger<int64_t>(nodeValue(option, suffix), 0)};
    case DatabaseCache:
        return qint64{SettingToInteger<int64_t>(nodeValue(option, suffix), DefaultDbCacheMiB())};
    case Prune:
        return PruneEnabled(nodeValue(option, suffix));
    case PruneSize: {
        const UniValue value{nodeValue(option, suffix)};
        if (PruneEnabled(value)) return PruneSizeGB(value);
        if (suffix.empty()) return readOption(option, "-prev");
        return 2;
    }
    case EnablePsbtControls:
        return QSettings().value(QStringLiteral("enable_psbt_controls"));
    case MaskValues:
        return m_mask_values;
    default:
        return {};
    }
}

bool OptionsModel::writeOption(OptionRow option, const QVariant& value, const std::string& suffix)
{
    const auto changed{[&] { return value.isValid() && value != readOption(option, suffix); }};
    const auto restart{[&] { markRestartRequired(true); }};
    QSettings settings;
    bool ok{true};

    switch (option) {
    case RunAtStartup:
        return GUIUtil::setStartOnLogin(value.toBool(), &m_start_on_login_error);
    case ShowTrayIcon:
        m_show_tray_icon = value.toBool();
        settings.setValue(QStringLiteral("fHideTrayIcon"), !m_show_tray_icon);
        Q_EMIT showTrayIconChanged(m_show_tray_icon);
        break;
    case MinimizeToTray:
        m_minimize_to_tray = value.toBool();
        settings.setValue(QStringLiteral("fMinimizeToTray"), m_minimize_to_tray);
        break;
    case MinimizeOnClose:
        m_minimize_on_close = value.toBool();
        settings.setValue(QStringLiteral("fMinimizeOnClose"), m_minimize_on_close);
        break;
    case SubFeeFromAmount:
        m_sub_fee_from_amount = value.toBool();
        settings.setValue(QStringLiteral("SubFeeFromAmount"), m_sub_fee_from_amount);
        break;
    case EnablePsbtControls:
        m_enable_psbt_controls = value.toBool();
        settings.setValue(QStringLiteral("enable_psbt_controls"), m_enable_psbt_controls);
        break;
    case MaskValues:
        m_mask_values = value.toBool();
        settings.setValue(QStringLiteral("mask_values"), m_mask_values);
        break;
    case CoinControlFeatures:
        m_coin_control_features = value.toBool();
        settings.setValue(QStringLiteral("fCoinControlFeatures"), m_coin_control_features);
        Q_EMIT coinControlFeaturesChanged(m_coin_control_features);
        break;
    case MapPortNatpmp:
        if (changed()) {
            ok = StoreOptionSetting(m_node, option, suffix, UniValue{value.toBool()});
            if (nodeSettingsWritable()) m_node.setPortMapping(value.toBool());
        }
        break;
    case UseProxy:
    case UseSeparateProxyTor:
        if (changed()) {
            if (suffix.empty() && !value.toBool()) ok = writeOption(option, true, "-prev") && ok;
            const std::string address{MakeProxySetting(value.toBool(), readOption(ProxyHostRow(option)).toString(), readOption(ProxyPortRow(option)).toString())};
            ok = StoreOptionSetting(m_node, option, suffix, UniValue{address}) && ok;
            if (suffix.empty() && value.toBool()) ok = StoreOptionSetting(m_node, option, "-prev", UniValue{}) && ok;
            if (suffix.empty()) restart();
        }
        break;
    case ProxyIp:
    case ProxyIpTor:
    case ProxyPort:
    case ProxyPortTor:
        if (changed()) {
            const bool host_row{option == ProxyIp || option == ProxyIpTor};
            if (suffix.empty() && !proxyInUse(option)) {
                ok = writeOption(option, value, "-prev");
            } else {
                const QString host{host_row ? value.toString() : readOption(ProxyHostRow(option)).toString()};
                const QString port{host_row ? readOption(ProxyPortRow(option)).toString() : value.toString()};
                ok = StoreOptionSetting(m_node, option, suffix, UniValue{MakeProxySetting(true, host, port)});
            }
            if (suffix.empty() && proxyInUse(option)) restart();
        }
        break;
    case DisplayUnit:
        changeDisplayUnit(value);
        break;
    case ThirdPartyTxUrls:
        if (m_third_party_tx_urls != value.toString()) {
            m_third_party_tx_urls = value.toString();
            settings.setValue(QStringLiteral("strThirdPartyTxUrls"), m_third_party_tx_urls);
            restart();
        }
        break;
    case Language:
    case ExternalSignerPath:
        if (changed()) {
            ok = StoreOptionSetting(m_node, option, suffix, UniValue{value.toString().toStdString()});
            restart();
        }
        break;
    case FontForMoney: {
        const FontChoice choice{value.metaType() == QMetaType::fromType<FontChoice>() ? value.value<FontChoice>() : FontChoice{FontChoiceAbstract::Embedded}};
        if (choice != m_font_money) {
            settings.setValue(QStringLiteral("FontForMoney"), FontChoiceToText(choice));
            m_font_money = choice;
            Q_EMIT fontForMoneyChanged(fontForChoice(m_font_money));
        }
        break;
    }
    case ThreadsScriptVerif:
    case DatabaseCache:
        if (changed()) {
            ok = StoreOptionSetting(m_node, option, suffix, UniValue{value.toLongLong()});
            restart();
        }
        break;
    case Prune:
        if (changed()) {
            if (suffix.empty() && !value.toBool()) ok = writeOption(option, true, "-prev") && ok;
            ok = StoreOptionSetting(m_node, option, suffix, MakePruneSetting(value.toBool(), readOption(PruneSize).toInt())) && ok;
            if (suffix.empty() && value.toBool()) ok = StoreOptionSetting(m_node, option, "-prev", UniValue{}) && ok;
            if (suffix.empty()) restart();
        }
        break;
    case PruneSize:
        if (changed()) {
            if (suffix.empty() && !readOption(Prune).toBool()) {
                ok = writeOption(option, value, "-prev");
            } else {
                ok = StoreOptionSetting(m_node, option, suffix, MakePruneSetting(true, std::max(1, value.toInt())));
            }
            if (suffix.empty() && readOption(Prune).toBool()) restart();
        }
        break;
    case SpendZeroConfChange:
    case Listen:
    case Server:
        if (changed()) {
            ok = StoreOptionSetting(m_node, option, suffix, UniValue{value.toBool()});
            restart();
        }
        break;
    default:
        break;
    }
    return ok;
}

void OptionsModel::changeDisplayUnit(const QVariant& new_unit)
{
    if (new_unit.isNull()) return;
    const ZeltarUnit unit{new_unit.value<ZeltarUnit>()};
    if (unit == m_display_unit) return;
    m_display_unit = unit;
    QSettings().setValue(QStringLiteral("DisplayZeltarUnit"), QVariant::fromValue(m_display_unit));
    Q_EMIT displayUnitChanged(m_display_unit);
}

bool OptionsModel::restartRequired() const
{
    return QSettings().value(KEY_RESTART, false).toBool();
}

void OptionsModel::markRestartRequired(bool required)
{
    QSettings().setValue(KEY_RESTART, required);
}

bool OptionsModel::signerConfigured() const
{
    return !globalArgs.GetOptionStringOr("-signer", "").empty();
}

namespace {
/**
 * The GUI store in the INI format, as bytes: Qt's writer serializes every value type, but it
 * follows a link and opens a FIFO at the name it writes, so it writes only into a fresh private
 * folder of its own.
 */
std::optional<QByteArray> GuiStoreAsIni(const QSettings& settings)
{
    const QTemporaryDir scratch;
    if (!scratch.isValid()) return std::nullopt;
    const QString path{scratch.filePath(QStringLiteral("guisettings.ini"))};
    {
        QSettings copy{path, QSettings::IniFormat};
        for (const QString& key : settings.allKeys()) copy.setValue(key, settings.value(key));
        copy.sync();
        if (copy.status() != QSettings::NoError) return std::nullopt;
    }
    QFile written{path};
    if (!written.open(QIODevice::ReadOnly)) return std::nullopt;
    return written.readAll();
}
} // namespace

OptionsModel::ResetOutcome OptionsModel::resetToDefaults()
{
    QSettings settings;
    ResetOutcome outcome;
    const fs::path backup_path{globalArgs.GetNetDataDir() / "guisettings.ini.bak"};
    const QString backup_text{GUIUtil::pathToText(backup_path)};
    qInfo() << "Backing up GUI settings to" << backup_text;
    // What is at the name is never written through: a link, a FIFO or another user's file there
    // stays, and the reset goes on without a copy, saying why.
    QString refusal;
    if (settings.allKeys().isEmpty()) {
        // A first start has no GUI settings yet: there is nothing to keep.
        qInfo() << "No GUI settings to back up";
    } else if (const std::optional<QByteArray> contents{GuiStoreAsIni(settings)}) {
        const util::Result<MadeFile> made{MakeFileWithContents(backup_path, std::string_view{contents->constData(), static_cast<size_t>(contents->size())},
                                                               OWNER_ONLY_FILE_PERMS)};
        if (!made) refusal = QString::fromStdString(util::ErrorString(made).translated);
    } else {
        refusal = tr("the settings could not be put in the INI format");
    }
    if (!refusal.isEmpty()) {
        qWarning().noquote() << "No backup of the GUI settings was written to" << backup_text << "because" << refusal;
        outcome.backup_refusal = tr("The settings were reset without a backup: nothing was written to \"%1\" because %2.").arg(backup_text, refusal);
    }
    // The node's settings are not cleared without their own copy.
    if (std::vector<std::string> errors; nodeSettingsWritable() && !m_node.clearStoredSettings(&errors)) {
        QStringList reasons;
        for (const std::string& e : errors) {
            QString reason{QString::fromStdString(e)};
            if (reason.startsWith(QLatin1String{"Error: "})) reason.remove(0, 7);
            reasons.append(reason);
        }
        outcome.failure = reasons.isEmpty() ? tr("the node's settings file could not be written") : reasons.join(QStringLiteral("; "));
        return outcome;
    }

    // Kept as stored; a missing one stays missing, which reads as the default.
    const QVariant data_dir{settings.value(KEY_DATA_DIR)};
    settings.clear();
    if (data_dir.isValid()) settings.setValue(KEY_DATA_DIR, data_dir);
    settings.setValue(KEY_RESET, true);

    if (GUIUtil::startOnLoginEnabled()) GUIUtil::setStartOnLogin(false);
    outcome.reset = true;
    return outcome;
}

void OptionsModel::applyPruneTarget(int prune_target_gb)
{
    const UniValue current{m_node.readSetting("prune")};
    const UniValue target{MakePruneSetting(prune_target_gb > 0, prune_target_gb)};
    m_node.forceSettingValue("prune", target);
    // Without a settings file the target holds for this run only.
    if (!nodeSettingsWritable()) return;

    if (PruneEnabled(current) != PruneEnabled(target) || PruneSizeGB(current) != PruneSizeGB(target)) {
        StoreOptionSetting(m_node, Prune, "", target);
    }
    if (PruneEnabled(current)) {
        StoreOptionSetting(m_node, Prune, "-prev", PruneEnabled(target) ? UniValue{} : current);
    }
}
