// The options model over a real node interface: first load, upgrade of old stores, reads and
// writes with the "-prev" memory, font choices, the start-up prune target, reset, and the
// failures the model reports instead of losing changes.
#include <qt/test/fakenode.h>
#include <qt/test/guitest.h>
#include <qt/test/messagecapture.h>
#include <qt/test/optionsfixture.h>

#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/optionsmodel.h>
#include <qt/zeltarapplication.h>
#include <test/util/file_helpers.h>
#include <util/translation.h>

#include <QCoreApplication>
#include <QFontInfo>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStringList>

#include <climits>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Row = OptionsModel::OptionRow;
using Abstract = OptionsModel::FontChoiceAbstract;

// Passes the load's result through and logs the error text first, since a QVERIFY on the result
// would show no more than false.
bool Load(OptionsModel& model)
{
    bilingual_str error;
    const bool ok{model.loadSettings(error)};
    if (!ok) qWarning("%s", error.original.c_str());
    return ok;
}

// Sorted so that key lists from two stores, such as the GUI store and its INI backup, compare
// equal whatever order each one returns them in.
QStringList SortedKeys(const QSettings& settings)
{
    QStringList keys{settings.allKeys()};
    keys.sort();
    return keys;
}

/** A node whose settings file holds a number for "listen"; it keeps what is forced. */
class SettingsNode : public FakeNode
{
public:
    // Last value forced per name; a second write replaces the first, which lets a test check one
    // write after another.
    std::map<std::string, UniValue> forced;
    // The model accepts no number for "listen", so loading over this node fails at that setting.
    // Other names read as null, that is, as not set.
    UniValue readSetting(const std::string& name) override { return name == "listen" ? UniValue{1} : UniValue{}; }
    void forceSettingValue(const std::string& name, const UniValue& value) override { forced[name] = value; }
};

} // namespace

// The fixture is declared before the model in these tests, because the model works on the
// fixture's node and must be destroyed first. Where a test has several cases, a block or loop pass
// gives each its own fixture, so no case sees the stores of the one before. Legacy keys are set
// after the fixture, whose constructor clears the GUI store, and before Load, which moves them.
class OptionsModelTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A default-constructed QSettings finds its store by these two names, so they must be set
    // before the first fixture clears and fills it.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZeltarTest"));
        QCoreApplication::setApplicationName(QStringLiteral("OptionsModelTests"));
    }

    void firstLoadOnEmptyStores()
    {
        OptionsFixture f;
        OptionsModel model{*f.node};
        // Both spies exist before the load because the signals they count are emitted during it.
        QSignalSpy tray{&model, &OptionsModel::showTrayIconChanged};
        QSignalSpy font{&model, &OptionsModel::fontForMoneyChanged};
        QVERIFY(Load(model));

        QSettings settings;
        // The contains check matters: a missing key also converts to false, and the test is that
        // the load writes the defaults out.
        for (const char* key : {"fHideTrayIcon", "fMinimizeToTray", "fMinimizeOnClose", "fCoinControlFeatures", "enable_psbt_controls", "SubFeeFromAmount"}) {
            QVERIFY2(settings.contains(key) && !settings.value(key).toBool(), key);
        }
        QCOMPARE(settings.value("DisplayZeltarUnit").value<ZeltarUnit>(), ZeltarUnit::ZLT);
        // An absent key would read as an empty string too, so its presence is checked apart from
        // its value.
        QVERIFY(settings.contains("strThirdPartyTxUrls"));
        QCOMPARE(settings.value("strThirdPartyTxUrls").toString(), QString{});
        QCOMPARE(settings.value("strDataDir").toString(), GUIUtil::defaultDataDirectoryText());
        QCOMPARE(settings.value("nSettingsVersion").toInt(), 302);
        // Not every default is written: these two keys stay absent, and the font below is the
        // model's own choice for that case.
        QVERIFY(!settings.contains("mask_values"));
        QVERIFY(!settings.contains("FontForMoney"));
        // Loading defaults changes no node setting, so no settings.json comes into being.
        QVERIFY(!fs::exists(f.settings_path));

        QVERIFY(model.showTrayIcon());
        QCOMPARE(tray.count(), 1);
        QCOMPARE(model.moneyFont().weight(), QFont::Bold);
        // Compared through QFontInfo, which gives the family really used, because the requested
        // one may be substituted on the machine running the test.
        QCOMPARE(QFontInfo(model.moneyFont()).family(), QFontInfo(GUIUtil::monospaceFont(true)).family());
        QCOMPARE(font.count(), 1);
        QVERIFY(!model.restartRequired());
        QCOMPARE(model.overriddenByCommandLine(), QString{});
    }

    // "-server" alone turns the server on: shown as "-server=" it read as off.
    void commandLineOverridesAsGiven()
    {
        // The words are given in another order than the model lists them. For the switches, an
        // empty value means on, so "-listen=" is listed as "-listen"; for the proxy an empty value
        // means none, and the "=" stays to show it. Each entry ends in a space, the last one
        // included.
        OptionsFixture f{{"-server", "-listen=", "-spendzeroconfchange=0", "-proxy=", "-dbcache=500"}};
        OptionsModel model{*f.node};
        QVERIFY(Load(model));
        QVERIFY(globalArgs.GetOptionBoolOr("-server", false));
        QCOMPARE(model.overriddenByCommandLine(), QStringLiteral("-dbcache=500 -spendzeroconfchange=0 -listen -server -proxy= "));
    }

    void upgradeOfOldStores()
    {
        {
            // The stored version decides what becomes of a cache size of 100: at 301 it turns into
            // 450, while at 302, in the next block, the same 100 is moved unchanged.
            OptionsFixture f;
            QSettings settings;
            settings.setValue("nSettingsVersion", 301);
            settings.setValue("nDatabaseCache", 100);
            OptionsModel model{*f.node};
            QVERIFY(Load(model));
            // Sizes are stored as JSON strings, hence the inner quotes; switches such as "listen"
            // below are stored as JSON booleans.
            QCOMPARE(f.storedJson("dbcache"), std::string{"\"450\""});
            QVERIFY(!settings.contains("nDatabaseCache"));
            QCOMPARE(settings.value("nSettingsVersion").toInt(), 302);
        }
        {
            OptionsFixture f;
            QSettings settings;
            // With the version already current, 100 counts as the user's own choice and is kept.
            settings.setValue("nSettingsVersion", 302);
            settings.setValue("nDatabaseCache", 100);
            OptionsModel model{*f.node};
            QVERIFY(Load(model));
            QCOMPARE(f.storedJson("dbcache"), std::string{"\"100\""});
        }
        {
            // The configuration already gives the node setting: the legacy key goes unwritten.
            OptionsFixture f{{}, "dbcache=300\n"};
            QSettings settings;
            settings.setValue("nDatabaseCache", 200);
            OptionsModel model{*f.node};
            QVERIFY(Load(model));
            QVERIFY(!settings.contains("nDatabaseCache"));
            // An empty result here means that the key is absent; a stored empty text would come
            // back as two quote characters.
            QCOMPARE(f.storedJson("dbcache"), std::string{});
        }
        {
            // An unfilled "%2" left by an old release, then the use flag.
            OptionsFixture f;
            QSettings settings;
            settings.setValue("addrProxy", "127.0.0.1:%2");
            settings.setValue("fUseProxy", true);
            settings.setValue("fListen", false);
            OptionsModel model{*f.node};
            QVERIFY(Load(model));
            QCOMPARE(f.storedJson("proxy"), std::string{"\"127.0.0.1:9050\""});
            QCOMPARE(f.storedJson("proxy-prev"), std::string{});
            QCOMPARE(f.storedJson("listen"), std::string{"false"});
            QVERIFY(!settings.contains("addrProxy") && !settings.contains("fUseProxy") && !settings.contains("fListen"));
            // The parameter interaction ran over the moved -listen=0.
            QCOMPARE(globalArgs.GetOptionBool("-discover"), std::optional<bool>{false});
            // Moving settings flags no restart for this run.
            QVERIFY(!model.restartRequired());
        }
        {
            // A legacy address before its use flag: the flag then picks it up from "-prev".
            OptionsFixture f;
            QSettings settings;
            settings.setValue("addrSeparateProxyTor", "10.1.2.3:1080");
            settings.setValue("fUseSeparateProxyTor", true);
            // The size comes before its flag, as with the address: 5 GB are 5,000,000,000 bytes,
            // or 4768.37 MiB, stored as 4768. The flag then makes it the active value and the
            // remembered one is dropped.
            settings.setValue("nPruneSize", 5);
            settings.setValue("bPrune", true);
            OptionsModel model{*f.node};
            QVERIFY(Load(model));
            QCOMPARE(f.storedJson("onion"), std::string{"\"10.1.2.3:1080\""});
            QCOMPARE(f.storedJson("prune"), std::string{"\"4768\""});
            QCOMPARE(f.storedJson("prune-prev"), std::string{});
        }
    }

    // A value of the wrong JSON type must end the load with a message naming the setting and both
    // types.
    void unreadableSettingsStopTheLoad()
    {
        const std::pair<std::string, std::string> cases[]{
            {R"({"listen": 1})", "Could not read setting \"listen\", JSON value of type number is not of expected type string."},
            {R"({"dbcache": {}})", "Could not read setting \"dbcache\", JSON value of type object is not of expected type string."},
        };
        for (const auto& [json, text] : cases) {
            OptionsFixture f{{}, {}, json};
            OptionsModel model{*f.node};
            bilingual_str error;
            // Calls the model directly, not through Load, because the error text itself is
            // compared.
            QVERIFY(!model.loadSettings(error));
            QCOMPARE(error.original, text);
            QCOMPARE(error.translated, text);
            // Nothing after the failing read was loaded.
            QVERIFY(!QSettings().contains("strDataDir"));
            // A successful load writes this key and the one before it, as the first test shows, so
            // their absence proves that the load stopped early.
            QVERIFY(!QSettings().contains("SubFeeFromAmount"));
        }
    }

    void readsOfNodeSettings()
    {
        {
            // The values are chosen for their edge cases: "0" and an empty text for switches, an
            // IPv6 host in brackets, an address without a port, and a bare number for pruning.
            OptionsFixture f{{}, {}, R"({"listen": "0", "server": "", "proxy": "[::1]:9050", "onion": "127.0.0.1", "onion-prev": "10.0.0.7:9150", "prune": 1})"};
            OptionsModel model{*f.node};
            QVERIFY(Load(model));
            QCOMPARE(model.readOption(Row::Listen), QVariant{false});
            // An empty text turns a switch on, just as "-server" without a value does on the
            // command line.
            QCOMPARE(model.readOption(Row::Server), QVariant{true});
            QCOMPARE(model.readOption(Row::UseProxy), QVariant{true});
            // The port is what follows the last colon; the colons within the brackets belong to
            // the host, which keeps its brackets.
            QCOMPARE(model.readOption(Row::ProxyIp), QVariant{QStringLiteral("[::1]")});
            QCOMPARE(model.readOption(Row::ProxyPort), QVariant{QStringLiteral("9050")});
            // Without a port the address is off; host and port come from "-prev".
            QCOMPARE(model.readOption(Row::UseSeparateProxyTor), QVariant{false});
            QCOMPARE(model.readOption(Row::ProxyIpTor), QVariant{QStringLiteral("10.0.0.7")});
            QCOMPARE(model.readOption(Row::ProxyPortTor), QVariant{QStringLiteral("9150")});
            // Manual pruning reads as off.
            QCOMPARE(model.readOption(Row::Prune), QVariant{false});
            // The value 1 carries no size and no "prune-prev" is stored, so the row shows the
            // default of 2 GB.
            QCOMPARE(model.readOption(Row::PruneSize), QVariant{2});
        }
        {
            OptionsFixture f{{}, {}, R"({"listen": "", "proxy": "", "prune": "550"})"};
            OptionsModel model{*f.node};
            QVERIFY(Load(model));
            QCOMPARE(model.readOption(Row::Listen), QVariant{true});
            QCOMPARE(model.readOption(Row::UseProxy), QVariant{false});
            QCOMPARE(model.readOption(Row::ProxyIp), QVariant{QStringLiteral("127.0.0.1")});
            QCOMPARE(model.readOption(Row::ProxyPort), QVariant{QStringLiteral("9050")});
            QCOMPARE(model.readOption(Row::Prune), QVariant{true});
            // 550 MiB are 576,716,800 bytes, less than 1 GB, and sizes are rounded up.
            QCOMPARE(model.readOption(Row::PruneSize), QVariant{1});
        }
        // Gigabytes are decimal and the node setting is in MiB, rounded down: 1,000,000,000 /
        // 1,048,576 is 953.67, so 953; 2 GB give 1907.35, so 1907.
        QCOMPARE(MakePruneSetting(true, 1).GetInt<int64_t>(), 953);
        QCOMPARE(MakePruneSetting(true, 2).GetInt<int64_t>(), 1907);
        QCOMPARE(MakePruneSetting(false, 0).GetInt<int64_t>(), 0);
        // Reading rounds up, which makes up for the rounding down on writing: 953 MiB are
        // 999,292,928 bytes and show as 1 GB again. Rounding the same way in both directions would
        // lose a gigabyte on the way.
        QCOMPARE(PruneSizeGB(UniValue{953}), 1);
        QCOMPARE(PruneSizeGB(UniValue{"1907"}), 2);
        // The value for manual pruning is not a size: converted as one it would give 1, not the
        // default 2.
        QCOMPARE(PruneSizeGB(UniValue{1}), 2);
    }

    void hugePruneSizesStopAtTheLargestInt()
    {
        // The largest target that still fits: it comes to 2,147,483,646,999,658,496 bytes, which
        // round up to 2,147,483,647 GB, exactly INT_MAX.
        QCOMPARE(PruneSizeGB(UniValue{int64_t{2'047'999'999'046}}), INT_MAX);
        // One MiB more passes 2,147,483,647 GB by 707,072 bytes; rounded up, that no longer fits
        // an int and is held at INT_MAX.
        QCOMPARE(PruneSizeGB(UniValue{int64_t{2'047'999'999'047}}), INT_MAX);
        // In bytes this is 2^63 less 999,292,928, which still fits 64 signed bits, but adding
        // 999,999,999 to round up would overflow.
        QCOMPARE(PruneSizeGB(UniValue{"8796093021255"}), INT_MAX);
        // Here the multiplication into bytes would already overflow, so the limit has to be
        // applied without computing that product in 64 bits.
        QCOMPARE(PruneSizeGB(UniValue{std::numeric_limits<int64_t>::max()}), INT_MAX);
        QCOMPARE(PruneGBForTheGUI(2'047'999'999'046), INT_MAX);
        QCOMPARE(PruneGBForTheGUI(std::numeric_limits<int64_t>::max()), INT_MAX);
        QCOMPARE(PruneGBForTheGUI(1907), 2);
        // Zero stays zero: no pruning must not become the smallest size.
        QCOMPARE(PruneGBForTheGUI(0), 0);
        // A settings file's value reaches the dialog's row the same way.
        OptionsFixture f{{}, {}, R"({"prune": "9223372036854775807"})"};
        OptionsModel model{*f.node};
        QVERIFY(Load(model));
        QCOMPARE(model.readOption(Row::Prune), QVariant{true});
        QCOMPARE(model.readOption(Row::PruneSize), QVariant{INT_MAX});
    }

    void writesAndTheRememberedValues()
    {
        OptionsFixture f{{}, {}, R"({"proxy": "10.1.2.3:1080", "prune": "1907"})"};
        OptionsModel model{*f.node};
        QVERIFY(Load(model));
        const auto index{[&](Row row) { return model.index(row, 0); }};

        // Turning the proxy off stores an empty text under "proxy" and moves the address to
        // "proxy-prev", so that turning it on again can bring it back.
        QVERIFY(model.setData(index(Row::UseProxy), false));
        QCOMPARE(f.storedJson("proxy"), std::string{"\"\""});
        QCOMPARE(f.storedJson("proxy-prev"), std::string{"\"10.1.2.3:1080\""});
        QVERIFY(model.restartRequired());

        // Cleared so that the check below sees just the effect of the next write.
        model.markRestartRequired(false);
        // While the proxy is off, an edit of the host changes the remembered address alone and
        // keeps its port, 1080. The running node is not affected, so no restart is asked for.
        QVERIFY(model.setData(index(Row::ProxyIp), QStringLiteral("10.9.9.9")));
        QCOMPARE(f.storedJson("proxy"), std::string{"\"\""});
        QCOMPARE(f.storedJson("proxy-prev"), std::string{"\"10.9.9.9:1080\""});
        QVERIFY(!model.restartRequired());

        QVERIFY(model.setData(index(Row::UseProxy), true));
        QCOMPARE(f.storedJson("proxy"), std::string{"\"10.9.9.9:1080\""});
        // The remembered entry is erased once its value is active again.
        QCOMPARE(f.storedJson("proxy-prev"), std::string{});
        QVERIFY(model.restartRequired());

        // Sizes are at least 1 GB.
        QVERIFY(model.setData(index(Row::PruneSize), 0));
        // A size of 0 is raised to 1 GB, which is stored as 953 MiB.
        QCOMPARE(f.storedJson("prune"), std::string{"\"953\""});

        // Unchanged values write nothing and flag nothing.
        model.markRestartRequired(false);
        // With the file gone, any write would create it again, so its absence after these calls
        // proves that none wrote. The values in memory are unaffected by the removal.
        fs::remove(f.settings_path);
        QVERIFY(model.setData(index(Row::Prune), true));
        QVERIFY(model.setData(index(Row::PruneSize), 1));
        QVERIFY(model.setData(index(Row::Listen), true));
        QVERIFY(model.setData(index(Row::ThirdPartyTxUrls), QString{}));
        QVERIFY(!fs::exists(f.settings_path));
        QVERIFY(!model.restartRequired());

        // Other roles write nothing but still report the change.
        QSignalSpy changed{&model, &OptionsModel::dataChanged};
        // The call succeeds and dataChanged is emitted, but the value is dropped: only the edit
        // role stores anything.
        QVERIFY(model.setData(index(Row::Listen), false, Qt::DisplayRole));
        QVERIFY(!fs::exists(f.settings_path));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex(), index(Row::Listen));

        QCOMPARE(model.rowCount(), 27);
        // The row count ignores the parent index, so it is the same 27 below a row.
        QCOMPARE(model.rowCount(index(Row::Listen)), 27);
        // Valid rows are 0 to 26; the first one past the end and a role other than edit must both
        // give an invalid QVariant.
        QVERIFY(!model.data(model.index(27, 0), Qt::EditRole).isValid());
        QVERIFY(!model.data(index(Row::Listen), Qt::DisplayRole).isValid());
        // Asking for the node name of a row kept in the GUI store is a programming error and
        // throws. QFAIL returns from the test if no exception came.
        try {
            (void)OptionSettingName(Row::ShowTrayIcon);
            QFAIL("no exception");
        } catch (const std::logic_error& e) {
            QCOMPARE(std::string{e.what()}, std::string{"GUI option 1 has no corresponding node setting."});
        }
    }

    void fontChoiceTexts()
    {
        QFont custom{QStringLiteral("DejaVu Serif"), 13};
        // Each pair is checked in both directions, so the text written for a choice must parse
        // back to that same choice.
        const std::pair<QString, OptionsModel::FontChoice> round_trips[]{
            {QStringLiteral("best_system"), Abstract::BestSystem},
            {QStringLiteral("embedded"), Abstract::Embedded},
            {QStringLiteral("custom, ") + custom.toString(), custom},
        };
        for (const auto& [text, choice] : round_trips) {
            QCOMPARE(FontChoiceToText(choice), text);
            QVERIFY(FontChoiceFromText(text) == choice);
        }
        // The prefix must match exactly, space included; without it the text is not taken for a
        // custom font and the choice falls back to the embedded one. The next line shows the same
        // fallback for a capital letter.
        QVERIFY(FontChoiceFromText(QStringLiteral("custom,") + custom.toString()) == OptionsModel::FontChoice{Abstract::Embedded});
        QVERIFY(FontChoiceFromText(QStringLiteral("Embedded")) == OptionsModel::FontChoice{Abstract::Embedded});

        {
            OptionsFixture f;
            // The older yes-or-no key is honoured when "FontForMoney" is absent; false selects the
            // best system font.
            QSettings().setValue("UseEmbeddedMonospacedFont", false);
            OptionsModel model{*f.node};
            QVERIFY(Load(model));
            QVERIFY(model.fontChoice() == OptionsModel::FontChoice{Abstract::BestSystem});
            // Written as text, read back as the same font.
            QVERIFY(model.writeOption(Row::FontForMoney, QVariant::fromValue(OptionsModel::FontChoice{custom})));
            QCOMPARE(QSettings().value("FontForMoney").toString(), QStringLiteral("custom, ") + custom.toString());
            // A second model over the same stores has no memory of the write, so it proves that
            // the stored text is enough.
            OptionsModel reloaded{*f.node};
            QVERIFY(Load(reloaded));
            QVERIFY(reloaded.fontChoice() == OptionsModel::FontChoice{custom});
            QCOMPARE(reloaded.moneyFont(), custom);
        }
    }

    void startUpPruneTarget()
    {
        {
            // A prune value from the configuration outranks the target: the running value stays as
            // given and nothing is stored. The 2 GB asked for equal 1907 MiB, so the empty store
            // is what shows it.
            OptionsFixture f{{}, "prune=1907\n"};
            OptionsModel model{*f.node};
            QVERIFY(Load(model));
            model.applyPruneTarget(2);
            QCOMPARE(globalArgs.GetOptionString("-prune"), std::optional<std::string>{"1907"});
            QVERIFY(f.stored().empty());
        }
        {
            // A value from settings.json does not block the target. It is replaced both for this
            // run and in the file, and the old size is remembered as "prune-prev".
            OptionsFixture f{{}, {}, R"({"prune": "1907"})"};
            OptionsModel model{*f.node};
            QVERIFY(Load(model));
            model.applyPruneTarget(0);
            QCOMPARE(globalArgs.GetOptionString("-prune"), std::optional<std::string>{"0"});
            QCOMPARE(f.storedJson("prune"), std::string{"\"0\""});
            QCOMPARE(f.storedJson("prune-prev"), std::string{"\"1907\""});
            // Turning it on again drops the memory.
            model.applyPruneTarget(1);
            QCOMPARE(f.storedJson("prune"), std::string{"\"953\""});
        }
    }

    void resetBacksUpBothStores()
    {
        OptionsFixture f{{}, {}, R"({"listen": false, "dbcache": "300"})"};
        OptionsModel model{*f.node};
        QVERIFY(Load(model));
        QSettings settings;
        settings.setValue("strDataDir", "/some/where");
        settings.setValue("fMinimizeOnClose", true);
        // Taken after the load, so it holds the defaults the load wrote as well as the two keys
        // set here; the backup must contain them all.
        const QStringList earlier{SortedKeys(settings)};
        // Gives the reset a login entry to remove; the last check of the test looks for it.
        QVERIFY(GUIUtil::setStartOnLogin(true));

        MessageCapture log;
        const OptionsModel::ResetOutcome outcome{model.resetToDefaults()};
        QVERIFY(outcome.reset);
        QCOMPARE(outcome.backup_refusal, QString{});

        // The data directory survives a reset, since losing it would make the next start look
        // elsewhere for the user's data. All other keys go, and "fReset" records the reset.
        QCOMPARE(SortedKeys(settings), (QStringList{"fReset", "strDataDir"}));
        QCOMPARE(settings.value("strDataDir").toString(), QStringLiteral("/some/where"));
        QVERIFY(settings.value("fReset").toBool());
        const QString backup_path{GUIUtil::pathToText(f.net_dir / "guisettings.ini.bak")};
        QSettings backup{backup_path, QSettings::IniFormat};
        QCOMPARE(SortedKeys(backup), earlier);
        QCOMPARE(backup.value("fMinimizeOnClose").toBool(), true);
        QVERIFY(f.stored().empty());
        common::SettingsMap kept;
        std::vector<std::string> errors;
        // The += appends to the file name, giving "settings.json.bak"; a slash would name a file
        // below settings.json.
        QVERIFY(common::ReadSettingsJson(fs::path{f.settings_path} += ".bak", kept, errors));
        QCOMPARE(kept.at("dbcache").Write(), std::string{"\"300\""});
        QCOMPARE(kept.at("listen").Write(), std::string{"false"});
        QVERIFY(log.indexOf(QStringLiteral("Backing up GUI settings to \"%1\"").arg(backup_path)) >= 0);
        QVERIFY(!GUIUtil::startOnLoginEnabled());
    }

    // A failed settings.json write used to go unnoticed: the change was then lost at restart.
    void failedSettingsWriteIsReported()
    {
        // Starts with a file on disk, so that its content after the failed writes can be compared
        // with what was there before.
        OptionsFixture f{{}, {}, R"({"listen": true})"};
        OptionsModel model{*f.node};
        QVERIFY(Load(model));
        {
            // The limit ends with this block, so the submit at the end of the test can write
            // again.
            const FileSizeLimit full_disk{0};
            QVERIFY(!model.writeOption(Row::Listen, false));
            QVERIFY(!model.setData(model.index(Row::DatabaseCache, 0), 500));
            // Submit reports failure because a setData since the last submit could not be stored.
            QVERIFY(!model.submit());
        }
        // Just the row written through setData is listed. The direct writeOption call reports its
        // failure by its return value and leaves this set alone.
        QCOMPARE(model.lastFailedWrites(), (std::set<Row>{Row::DatabaseCache}));
        QCOMPARE(f.storedJson("listen"), std::string{"true"});
        // The next round starts clean.
        QVERIFY(model.submit());
    }

    // Under -nosettings the node would throw out of the write and end the program.
    void noSettingsFileRefusesNodeWrites()
    {
        // Without a settings file there is no place for node settings, so the model must refuse
        // such writes itself, while reads and GUI rows go on working.
        OptionsFixture f{{"-nosettings"}};
        QSettings().setValue("fListen", false);
        OptionsModel model{*f.node};
        QVERIFY(Load(model));
        QVERIFY(!model.nodeSettingsWritable());
        QVERIFY(!model.writeOption(Row::Listen, false));
        QVERIFY(!model.writeOption(Row::UseProxy, true));
        QVERIFY(!model.writeOption(Row::PruneSize, 5));
        // Unchanged values need no write.
        QVERIFY(model.writeOption(Row::Listen, true));
        // GUI-store rows are unaffected.
        QVERIFY(model.writeOption(Row::MinimizeOnClose, true));
        // The legacy key waits for a run with a settings file; the target holds for this run.
        QVERIFY(QSettings().contains("fListen"));
        // 2 GB become 1907 MiB in the running arguments, although nothing can be stored for later
        // runs.
        model.applyPruneTarget(2);
        QCOMPARE(globalArgs.GetOptionString("-prune"), std::optional<std::string>{"1907"});
        // With no settings file there is nothing of the node's to copy, so this does not hold up
        // the reset of the GUI store.
        QVERIFY(model.resetToDefaults().reset);
        QVERIFY(QSettings().value("fReset").toBool());
    }

    // Without a copy of the node's settings, nothing may be cleared.
    void resetWithoutNodeBackupClearsNothing()
    {
        OptionsFixture f{{}, {}, R"({"listen": false})"};
        OptionsModel model{*f.node};
        QVERIFY(Load(model));
        QSettings settings;
        const QStringList earlier{SortedKeys(settings)};
        // A directory with content cannot be replaced by the backup file, so the copy fails even
        // when the test runs as root.
        OptionsFixture::block(f.net_dir / "settings.json.bak");
        QVERIFY(!model.resetToDefaults().reset);
        // The node's copy has to succeed before anything is cleared; otherwise the GUI store would
        // already be empty when the failure is found.
        QCOMPARE(SortedKeys(settings), earlier);
        QVERIFY(!settings.contains("fReset"));
        QCOMPARE(f.storedJson("listen"), std::string{"false"});
    }

    // Qt's INI writer followed a link at the backup's name (writing the target), and waited
    // forever on a FIFO there, so the program never started. What is there now stays as it was,
    // and the reset goes on, saying why there is no copy.
    void resetNeverWritesThroughTheBackupName()
    {
        // Each case puts something different at the backup's name and gives the words that must
        // appear in the refusal.
        const struct {
            const char* name;
            // Creates the obstacle at "at"; "target" is an existing file beside it that a link can
            // point to and that must keep its content.
            std::function<void(const fs::path& at, const fs::path& target)> plant;
            const char* reason;
        } cases[]{
            {"link", [](const fs::path& at, const fs::path& target) { fs::create_symlink(target, at); }, "it is a symbolic link"},
            {"dangling link", [](const fs::path& at, const fs::path& target) { fs::create_symlink(target.parent_path() / "nowhere", at); }, "it is a symbolic link"},
            {"FIFO", [](const fs::path& at, const fs::path&) { QCOMPARE(::mkfifo(at.c_str(), 0600), 0); }, "it is not a regular file"},
            {"directory", [](const fs::path& at, const fs::path&) { OptionsFixture::block(at); }, "it is a directory"},
            {"another user's file", [](const fs::path& at, const fs::path&) {
                 OptionsFixture::writeFile(at, "kept");
                 QCOMPARE(::chown(at.c_str(), 65534, 65534), 0);
             }, "it belongs to another user"},
        };
        for (const auto& c : cases) {
            if (std::string_view{c.name} == "another user's file" && ::geteuid() != 0) continue; // only root gives a file away
            OptionsFixture f{{}, {}, R"({"listen": false})"};
            OptionsModel model{*f.node};
            QVERIFY(Load(model));
            QSettings().setValue("fMinimizeOnClose", true);
            const fs::path at{f.net_dir / "guisettings.ini.bak"};
            // Lies in the data directory itself, outside the network's directory, so nothing but a
            // followed link leads the backup there.
            const fs::path target{GUIUtil::textToPath(f.dir.path()) / "elsewhere.ini"};
            OptionsFixture::writeFile(target, "kept");
            c.plant(at, target);
            struct stat before{};
            // Uses lstat, as stat would follow the links and describe their target, and fail on
            // the dangling one. It also stops the test if planting failed, since a QCOMPARE inside
            // a lambda leaves just the lambda.
            QCOMPARE(::lstat(at.c_str(), &before), 0);

            const OptionsModel::ResetOutcome outcome{model.resetToDefaults()};
            QVERIFY2(outcome.reset, c.name);
            QCOMPARE(outcome.backup_refusal, QStringLiteral("The settings were reset without a backup: nothing was written to \"%1\" because %2.")
                                                 .arg(GUIUtil::pathToText(at), QString::fromUtf8(c.reason)));
            QVERIFY(!QSettings().contains("fMinimizeOnClose"));
            QVERIFY(QSettings().value("fReset").toBool());
            QVERIFY(f.stored().empty());
            struct stat after{};
            QCOMPARE(::lstat(at.c_str(), &after), 0);
            // The same inode, mode and owner mean that the entry was neither replaced nor had its
            // permissions changed.
            QVERIFY2(after.st_ino == before.st_ino && after.st_mode == before.st_mode && after.st_uid == before.st_uid, c.name);
            QFile kept{GUIUtil::pathToText(target)};
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray{"kept"});
            // Only a regular file is read back; opening the FIFO for reading would wait for a
            // writer that never comes.
            if (S_ISREG(after.st_mode)) {
                QFile foreign{GUIUtil::pathToText(at)};
                QVERIFY(foreign.open(QIODevice::ReadOnly));
                QCOMPARE(foreign.readAll(), QByteArray{"kept"});
            }
        }
    }

    // The copy holds the settings of a wallet user: nobody else may read it.
    void resetBackupIsOwnerOnly()
    {
        OptionsFixture f;
        OptionsModel model{*f.node};
        QVERIFY(Load(model));
        // Under this mask a file created with default permissions would be 0644, so the 0600 below
        // can come only from the code that makes the backup. The mask belongs to the whole process
        // and is restored before any check can leave the test.
        const mode_t old_mask{::umask(022)};
        const OptionsModel::ResetOutcome outcome{model.resetToDefaults()};
        ::umask(old_mask);
        QVERIFY(outcome.reset);
        struct stat st{};
        QCOMPARE(::stat((f.net_dir / "guisettings.ini.bak").c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: owner read and write,
        // nothing for group and others.
        QCOMPARE(st.st_mode & 0777, mode_t{0600});
    }
};

ZELTAR_GUI_TEST(OptionsModelTests)

/** The application object's part: loading at start-up and the chooser's prune target. */
class OptionsLoadTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // These setters are static and work before an application object exists. The name differs from
    // the other class, so the two do not share a GUI store.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZeltarTest"));
        QCoreApplication::setApplicationName(QStringLiteral("OptionsLoadTests"));
    }

    void unreadableSettingsAreShownWithTheFile()
    {
        // The quote and the ampersand in the file name test the escaping in the message. The file
        // need not exist, as the bad value comes from the fake node.
        OptionsFixture f{{"-settings=odd\"&name.json"}};
        ZeltarApplication app;
        auto node{std::make_unique<SettingsNode>()};
        FakeInit init{std::move(node)};
        app.attachNode(init);
        // Must exist before the load, which shows its error in a message box.
        DialogRecorder boxes;
        QVERIFY(!app.loadOptionsModel(false));
        QCOMPARE(boxes.count(), size_t{1});
        const auto record{boxes.records().at(0)};
        QCOMPARE(record.title, QStringLiteral("Zeltar Core"));
        QCOMPARE(record.icon, int(QMessageBox::Critical));
        // Ampersands are doubled first, then quotes get one in front: odd"&name.json becomes
        // odd"&&name.json and then odd&"&&name.json. In the other order the ampersands added for
        // the quotes would be doubled too.
        const QString path{GUIUtil::pathToText(f.net_dir / "odd\"&name.json").replace("&", "&&").replace("\"", "&\"")};
        QCOMPARE(record.text, QStringLiteral("Could not read setting \"listen\", JSON value of type number is not of expected type string.\n"
                                             "Settings file \"%1\" might be corrupt or invalid.").arg(path));
    }

    // -resetguisettings with a FIFO at the backup's name: the start goes on, and says why no copy was made.
    void startupResetWithoutBackupSaysWhy()
    {
        OptionsFixture f;
        const fs::path backup{f.net_dir / "guisettings.ini.bak"};
        QCOMPARE(::mkfifo(backup.c_str(), 0600), 0);
        QSettings().setValue("fMinimizeOnClose", true);
        ZeltarApplication app;
        FakeInit init{std::make_unique<FakeNode>()};
        app.attachNode(init);
        DialogRecorder boxes;
        // True means that the start goes on: a missing GUI backup is a warning, unlike unreadable
        // settings, which are critical and stop it.
        QVERIFY(app.loadOptionsModel(true));
        QCOMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records().at(0).icon, int(QMessageBox::Warning));
        QCOMPARE(boxes.records().at(0).text, QStringLiteral("The settings were reset without a backup: nothing was written to \"%1\" because it is not a regular file.")
                                                 .arg(GUIUtil::pathToText(backup)));
        QVERIFY(QSettings().value("fReset").toBool());
        // Loading writes the defaults back.
        QVERIFY(!QSettings().value("fMinimizeOnClose").toBool());
        struct stat st{};
        // The FIFO is still there, so the reset neither removed nor replaced it.
        QVERIFY(::lstat(backup.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    }

    // A first start has no GUI settings: nothing to back up, so no warning of a failed copy.
    void startupResetOnAFirstStartWarnsNothing()
    {
        OptionsFixture f;
        QSettings().clear();
        // Writes the emptied store out, so the application starts from a store that is empty on
        // disk as well as in memory.
        QSettings().sync();
        ZeltarApplication app;
        FakeInit init{std::make_unique<FakeNode>()};
        app.attachNode(init);
        DialogRecorder boxes;
        QVERIFY(app.loadOptionsModel(true));
        QCOMPARE(boxes.count(), size_t{0});
        // The reset did take place; an empty store merely leaves nothing to copy and so nothing to
        // warn about.
        QVERIFY(QSettings().value("fReset").toBool());
    }

    // -resetguisettings without a copy of the node's settings: nothing is reset, and the start says why.
    void startupResetWithoutNodeBackupSaysWhy()
    {
        // Stands for a node that cannot copy its settings file: it reports an error and clears
        // nothing.
        class RefusingNode : public FakeNode
        {
        public:
            bool clearStoredSettings(std::vector<std::string>* errors) override
            {
                // The dialog's text drops the "Error: " at the front and adds a full stop, so the
                // message can end the sentence about the reset.
                if (errors) errors->push_back("Error: Unable to open settings file settings.json.bak for writing: No space left on device");
                return false;
            }
        };
        OptionsFixture f;
        QSettings().setValue("fMinimizeOnClose", true);
        ZeltarApplication app;
        FakeInit init{std::make_unique<RefusingNode>()};
        app.attachNode(init);
        DialogRecorder boxes;
        // The start goes on with the settings as they were; a refused reset is no reason to stop.
        QVERIFY(app.loadOptionsModel(true));
        QCOMPARE(boxes.count(), size_t{1});
        QCOMPARE(boxes.records().at(0).text,
                 QStringLiteral("The settings could not be backed up; nothing was reset: Unable to open settings file settings.json.bak for writing: No space left on device."));
        QVERIFY(!QSettings().contains("fReset"));
        // The load that follows writes defaults for missing keys alone, so this value survives it
        // too.
        QVERIFY(QSettings().value("fMinimizeOnClose").toBool());
    }

    void chooserPruneTargetInGigabytes()
    {
        OptionsFixture f;
        ZeltarApplication app;
        auto node{std::make_unique<SettingsNode>()};
        // The node is handed over to the fake init in the next line; this pointer stays valid for
        // as long as that object lives.
        SettingsNode* settings_node{node.get()};
        FakeInit init{std::move(node)};
        app.attachNode(init);
        DialogRecorder boxes;
        // The load fails on the number for "listen", yet the chooser's target below must still
        // reach the node.
        QVERIFY(!app.loadOptionsModel(false));
        // Rounded up: 1,000 MiB are 1.05 GB, so 2 GB.
        app.storeIntroPruneTarget(1000);
        // 1,000 MiB are 1,048,576,000 bytes, so 2 GB, which convert back to 1907 MiB: the stored
        // target may exceed the one asked for, but never falls below it here. If nothing had been
        // forced, at() would throw.
        QCOMPARE(settings_node->forced.at("prune").GetInt<int64_t>(), 1907);
        app.storeIntroPruneTarget(0);
        // Zero is forced as a value of its own, replacing the earlier target, rather than being
        // skipped.
        QCOMPARE(settings_node->forced.at("prune").GetInt<int64_t>(), 0);
    }
};

// The tests of this class construct a ZeltarApplication themselves, and Qt allows one application
// object at a time, so none may exist when they start.
ZELTAR_GUI_TEST_OWN_APP(OptionsLoadTests)

#include "optionsmodel_tests.moc"
