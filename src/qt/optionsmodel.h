// The GUI's preferences: one list-model row per option, kept either in the toolkit's per-user
// settings store or in the node's settings.json, with the upgrade of older stores, the restart
// bookkeeping and the reset with backup. Owned by the application object and read by the windows
// and dialogs; GUI thread only. Every operation opens its own QSettings for the call.
#ifndef ZELTAR_QT_OPTIONSMODEL_H
#define ZELTAR_QT_OPTIONSMODEL_H

#include <qt/zeltarunits.h>
#include <univalue.h>

#include <QAbstractListModel>
#include <QFont>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <set>
#include <string>
#include <variant>

struct bilingual_str;

namespace interfaces {
class Node;
} // namespace interfaces

class OptionsModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit OptionsModel(interfaces::Node& node, QObject* parent = nullptr);
    ~OptionsModel() override;

    enum OptionRow {
        RunAtStartup,        // bool
        ShowTrayIcon,        // bool
        MinimizeToTray,      // bool
        MapPortNatpmp,       // bool
        MinimizeOnClose,     // bool
        UseProxy,            // bool
        ProxyIp,             // QString
        ProxyPort,           // QString, decimal
        UseSeparateProxyTor, // bool
        ProxyIpTor,          // QString
        ProxyPortTor,        // QString, decimal
        DisplayUnit,         // ZeltarUnit
        ThirdPartyTxUrls,    // QString
        Language,            // QString
        FontForMoney,        // FontChoice
        CoinControlFeatures, // bool
        SubFeeFromAmount,    // bool
        ThreadsScriptVerif,  // qint64
        Prune,               // bool
        PruneSize,           // int, GB
        DatabaseCache,       // qint64, MiB
        ExternalSignerPath,  // QString
        SpendZeroConfChange, // bool
        Listen,              // bool
        Server,              // bool
        EnablePsbtControls,  // bool
        MaskValues,          // bool
        OptionRowCount,
    };

    enum class FontChoiceAbstract {
        Embedded = 0,
        BestSystem = 1,
    };
    using FontChoice = std::variant<FontChoiceAbstract, QFont>;
    /** The embedded or the system's fixed-pitch font in bold, or the chosen font itself. */
    static QFont fontForChoice(const FontChoice& choice);

    /** False, with the error filled, when a node setting cannot be read; nothing after it is loaded. */
    bool loadSettings(bilingual_str& error);
    /** What resetToDefaults did. */
    struct ResetOutcome {
        /** False when the node's settings could not be backed up or cleared: then nothing was cleared. */
        bool reset{false};
        /** Why, when reset is false. */
        QString failure;
        /** When no copy of the GUI settings could be written (the reset goes on without it): the user's text saying why. */
        QString backup_refusal;
    };
    /** Backs up and clears both stores. */
    ResetOutcome resetToDefaults();

    interfaces::Node& node() const { return m_node; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    /** False when a setData since the previous submit failed; lastFailedWrites names those rows. */
    bool submit() override;
    const std::set<OptionRow>& lastFailedWrites() const { return m_last_failed_writes; }
    /** Why the start-on-login entry could not be written or removed the last time it failed. */
    const QString& startOnLoginError() const { return m_start_on_login_error; }

    /** Throws when the stored node value has a JSON type the row cannot read. */
    QVariant readOption(OptionRow option, const std::string& suffix = {}) const;
    /** False when a store could not be written (the start-on-login entry or settings.json). */
    bool writeOption(OptionRow option, const QVariant& value, const std::string& suffix = {});
    void changeDisplayUnit(const QVariant& new_unit);

    bool restartRequired() const;
    void markRestartRequired(bool required);
    QString overriddenByCommandLine() const { return m_overridden_by_command_line; }
    bool signerConfigured() const;
    /** For this run, and stored when it differs from what the configuration already gives. */
    void applyPruneTarget(int prune_target_gb);
    /** False under -nosettings: the node-backed rows can then not be changed. */
    bool nodeSettingsWritable() const;

    QFont moneyFont() const { return fontForChoice(m_font_money); }
    ZeltarUnit displayUnit() const { return m_display_unit; }
    bool showTrayIcon() const { return m_show_tray_icon; }
    bool minimizeToTray() const { return m_minimize_to_tray; }
    bool minimizeOnClose() const { return m_minimize_on_close; }
    QString thirdPartyTxUrls() const { return m_third_party_tx_urls; }
    FontChoice fontChoice() const { return m_font_money; }
    bool coinControlFeaturesOn() const { return m_coin_control_features; }
    bool subFeeFromAmountDefault() const { return m_sub_fee_from_amount; }
    bool psbtControlsOn() const { return m_enable_psbt_controls; }
    bool maskValuesOn() const { return m_mask_values; }

Q_SIGNALS:
    void displayUnitChanged(ZeltarUnit unit);
    void coinControlFeaturesChanged(bool enabled);
    void showTrayIconChanged(bool enabled);
    void fontForMoneyChanged(const QFont& font);

private:
    void upgradeStoredSettings();
    UniValue nodeValue(OptionRow option, const std::string& suffix) const;
    bool proxyInUse(OptionRow option) const;

    interfaces::Node& m_node;
    bool m_show_tray_icon{false};
    bool m_minimize_to_tray{false};
    bool m_minimize_on_close{false};
    QString m_language;
    ZeltarUnit m_display_unit{ZeltarUnit::ZLT};
    QString m_third_party_tx_urls;
    FontChoice m_font_money{FontChoiceAbstract::Embedded};
    bool m_coin_control_features{false};
    bool m_sub_fee_from_amount{false};
    bool m_enable_psbt_controls{false};
    bool m_mask_values{false};
    QString m_overridden_by_command_line;
    std::set<OptionRow> m_failed_writes;
    QString m_start_on_login_error;
    std::set<OptionRow> m_last_failed_writes;
};

Q_DECLARE_METATYPE(OptionsModel::FontChoice)

/** The node setting a row is kept under; throws std::logic_error for a GUI-store row. */
std::string OptionSettingName(OptionsModel::OptionRow option);
/** Numbers of the integer rows go in as text; null erases. False when the file was not written. */
bool StoreOptionSetting(interfaces::Node& node, OptionsModel::OptionRow option, const std::string& suffix, const UniValue& value);
/** "host:port" when enabled, else "". */
std::string MakeProxySetting(bool enabled, const QString& host, const QString& port);
/** MiB, or 0 when pruning is off. */
UniValue MakePruneSetting(bool prune_enabled, int prune_size_gb);
/** Rounded up; 2 when the value does not turn pruning on. */
int PruneSizeGB(const UniValue& prune_setting);
/** A prune target in MiB as whole GB, rounded up, at most the largest int the spin boxes hold. */
int PruneGBForTheGUI(int64_t prune_mib);
QString FontChoiceToText(const OptionsModel::FontChoice& choice);
/** Unrecognised texts give the embedded font. */
OptionsModel::FontChoice FontChoiceFromText(const QString& text);

#endif // ZELTAR_QT_OPTIONSMODEL_H
