// The options dialog over the options model and a real node interface: the form, the proxy
// checks, restart warnings, reset, the configuration file, the money-font chooser, and the
// failures OK and reset now report.
#include <qt/test/fakenode.h>
#include <qt/test/guitest.h>
#include <qt/test/optionsfixture.h>

#include <common/system.h>
#include <netbase.h>
#include <qt/guiutil.h>
#include <qt/guiutil_desktop.h>
#include <qt/guiutil_widgets.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <test/util/file_helpers.h>
#include <util/translation.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QUrl>

#include <climits>
#include <map>
#include <memory>
#include <optional>

namespace {

using Row = OptionsModel::OptionRow;

// Runs the options dialog on the options model and a node interface, and checks both what the form
// shows and what it writes. DialogSetup loads the model before attaching it, so stored values must
// be in place before it is constructed. Node settings come from the fixture, GUI settings from
// QSettings. A DialogRecorder answers the message boxes, and the fixture's block function makes a
// path unwritable to bring about failures. Within a slot the steps build on each other, so their
// order matters.
const QString NOSETTINGS_TIP{QStringLiteral("Disabled: the node was started with -nosettings.")};

/** A model loaded over the fixture's node and a dialog attached to it. */
struct DialogSetup {
    // Declared before the dialog, so it is built first and destroyed last; the dialog keeps
    // working with it until its own end.
    OptionsModel model;
    OptionsDialog dialog;
    explicit DialogSetup(interfaces::Node& node, bool wallets = false) : model{node}, dialog{nullptr, wallets}
    {
        bilingual_str error;
        // A failed QVERIFY would only leave this constructor, and the slot would go on with a
        // model that never loaded, so the whole program ends instead.
        if (!model.loadSettings(error)) qFatal("%s", error.original.c_str());
        // Short enough for a temporary warning to vanish well within the five seconds that
        // QTRY_COMPARE waits by default.
        dialog.setRestartWarningIntervalForTesting(std::chrono::milliseconds{50});
        dialog.showPage(OptionsDialog::MainPage);
        dialog.attachClientModel(nullptr);
        dialog.attachModel(&model);
    }
    // The name is the widget's object name in the form. The result is null when no child has that
    // name and type, and callers use it without asking, so a renamed control needs its name
    // changed here too.
    template <typename T>
    T* get(const char* name) { return dialog.findChild<T*>(QString::fromLatin1(name)); }
    QString status() { return get<QLabel>("statusLabel")->text(); }
    bool okEnabled() { return get<QPushButton>("okButton")->isEnabled(); }
    void ok() { get<QPushButton>("okButton")->click(); }
};

/** Answers message boxes by the text of one of their buttons. */
int Press(QDialog& dialog, const QString& button_text)
{
    auto* box{qobject_cast<QMessageBox*>(&dialog)};
    if (!box) return QDialog::Rejected;
    for (QAbstractButton* button : box->buttons()) {
        // The text is compared with its mnemonic, so "&Cancel" and "Cancel" are different buttons
        // to this function.
        if (button->text() == button_text) {
            button->click();
            // A button added with a text of its own has no standard value and gives NoButton here;
            // for such a box it is the click that records which button was pressed.
            return box->standardButton(button);
        }
    }
    return QMessageBox::NoButton;
}

// Reports the proxies put in the map; a network without an entry has none. Fill the map before the
// dialog is attached, as networksReachedThroughTheProxy does, so that the boxes are set from it.
class ProxyNode : public FakeNode
{
public:
    std::map<Network, Proxy> proxies;
    std::optional<Proxy> readProxySettings(Network net) override
    {
        const auto it{proxies.find(net)};
        if (it == proxies.end()) return std::nullopt;
        return it->second;
    }
};

// Host and port come in one string, such as "[::1]:9050". The lookup is numeric, so no name server
// is asked.
Proxy ProxyAt(const std::string& address)
{
    Proxy proxy;
    proxy.proxy = LookupNumeric(address);
    return proxy;
}

} // namespace

class OptionsDialogTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // QSettings without arguments builds its store from these two names, so the slots keep
        // away from the real program's settings.
        QCoreApplication::setOrganizationName(QStringLiteral("ZeltarTest"));
        QCoreApplication::setApplicationName(QStringLiteral("OptionsDialogTests"));
    }

    void theForm()
    {
        OptionsFixture f{{"-dbcache=500", "-listen=0"}};
        // Set before the model loads. The box still shows unticked because there is no tray, and
        // the last check below needs the stored value to survive that.
        QSettings().setValue("fMinimizeToTray", true);
        DialogSetup s{*f.node};
        QCOMPARE(s.dialog.windowTitle(), QStringLiteral("Options"));
        QCOMPARE(s.dialog.size(), QSize(560, 440));
        auto* tabs{s.get<QTabWidget>("tabWidget")};
        QStringList titles;
        for (int i{0}; i < tabs->count(); ++i) titles << tabs->tabText(i);
        QCOMPARE(titles, (QStringList{"&Main", "&Network", "&Window", "&Display"}));
        QVERIFY(s.get<QLineEdit>("thirdPartyTxUrls")->isHidden());
        QVERIFY(s.get<QLabel>("thirdPartyTxUrlsLabel")->isHidden());
        for (const char* name : {"showTrayIcon", "minimizeToTray"}) {
            QVERIFY2(!s.get<QCheckBox>(name)->isChecked() && !s.get<QCheckBox>(name)->isEnabled(), name);
        }
        QCOMPARE(s.get<QSpinBox>("databaseCache")->minimum(), 4);
        QCOMPARE(s.get<QSpinBox>("databaseCache")->maximum(), INT_MAX);
        // Negative values leave processors free, so the lower end depends on the machine: -8 with
        // eight processors.
        QCOMPARE(s.get<QSpinBox>("threadsScriptVerif")->minimum(), -GetProcessorCount());
        QCOMPARE(s.get<QSpinBox>("threadsScriptVerif")->maximum(), 15);
        QCOMPARE(s.get<QSpinBox>("pruneSize")->minimum(), 1);
        QCOMPARE(s.get<QSpinBox>("pruneSize")->maximum(), INT_MAX);
        auto* lang{s.get<QValueComboBox>("lang")};
        QCOMPARE(lang->count(), 1);
        QCOMPARE(lang->itemText(0), QStringLiteral("(default)"));
        QCOMPARE(s.get<QLabel>("overriddenByCommandLineLabel")->text(), QStringLiteral("-dbcache=500 -listen=0 "));
        QCOMPARE(s.get<QLabel>("moneyFont_preview")->text(), QStringLiteral("111.11111111 ZLT\n909.09090909 ZLT"));
        QCOMPARE(s.get<QCheckBox>("zeltarAtStartup")->text(), QStringLiteral("&Start Zeltar Core on system login"));
        QVERIFY(s.okEnabled());

        // Without a tray the two boxes are not written back.
        DialogRecorder boxes;
        s.ok();
        QCOMPARE(s.dialog.result(), int(QDialog::Accepted));
        QCOMPARE(boxes.count(), size_t{0});
        QCOMPARE(QSettings().value("fHideTrayIcon").toBool(), false);
        // The box was unticked only for want of a tray; writing that back would have turned the
        // stored choice into false.
        QCOMPARE(QSettings().value("fMinimizeToTray").toBool(), true);
    }

    void theFormWithWallets()
    {
        // Numbers are stored here as strings and must be read as numbers. The prune row holds 1907
        // and the form shows 2: 1907 MiB is 1,999,634,432 bytes, just under 2 GB.
        OptionsFixture f{{}, {}, R"({"dbcache": "300", "par": "3", "prune": "1907", "proxy": "10.1.2.3:1080", "lang": ""})"};
        DialogSetup wallets{*f.node, /*wallets=*/true};
        QCOMPARE(wallets.get<QTabWidget>("tabWidget")->count(), 5);
        QCOMPARE(wallets.get<QTabWidget>("tabWidget")->tabText(1), QStringLiteral("W&allet"));
        QCOMPARE(wallets.get<QLabel>("overriddenByCommandLineLabel")->text(), QStringLiteral("none"));
        // The controls show the stored rows.
        QCOMPARE(wallets.get<QSpinBox>("databaseCache")->value(), 300);
        QCOMPARE(wallets.get<QSpinBox>("threadsScriptVerif")->value(), 3);
        QVERIFY(wallets.get<QCheckBox>("prune")->isChecked());
        QCOMPARE(wallets.get<QSpinBox>("pruneSize")->value(), 2);
        QVERIFY(wallets.get<QCheckBox>("connectSocks")->isChecked());
        QCOMPARE(wallets.get<QLineEdit>("proxyIp")->text(), QStringLiteral("10.1.2.3"));
        QCOMPARE(wallets.get<QLineEdit>("proxyPort")->text(), QStringLiteral("1080"));
        QVERIFY(wallets.get<QCheckBox>("spendZeroConfChange")->isChecked());
        QCOMPARE(wallets.get<QValueComboBox>("unit")->value().value<ZeltarUnit>(), ZeltarUnit::ZLT);
        QVERIFY(!wallets.get<QLineEdit>("thirdPartyTxUrls")->isHidden());
        // Escape in a mapped field closes without writing.
        QTest::keyClick(wallets.get<QSpinBox>("databaseCache"), Qt::Key_Escape);
        QCOMPARE(wallets.dialog.result(), int(QDialog::Rejected));
    }

    void proxyAddressValidator()
    {
        ProxyAddressValidator validator{nullptr};
        const std::pair<const char*, QValidator::State> cases[]{
            {"127.0.0.1", QValidator::Acceptable}, {"::1", QValidator::Acceptable}, {"[::1]", QValidator::Acceptable},
            {"127.0.0.1:9050", QValidator::Invalid}, {"[::1]:9050", QValidator::Invalid}, {"localhost", QValidator::Invalid},
            {"0.0.0.0", QValidator::Invalid}, {"2001:db8::1", QValidator::Invalid},
        };
        for (const auto& [text, state] : cases) {
            QString input{QString::fromLatin1(text)};
            int pos{0};
            QVERIFY2(validator.validate(input, pos) == state, text);
        }
    }

    void proxyChecks()
    {
        OptionsFixture f;
        DialogSetup s{*f.node};
        auto* ip{s.get<QValidatedLineEdit>("proxyIp")};
        auto* port{s.get<QLineEdit>("proxyPort")};
        auto* ip_tor{s.get<QValidatedLineEdit>("proxyIpTor")};
        auto* port_tor{s.get<QLineEdit>("proxyPortTor")};
        const QString invalid{QStringLiteral("The supplied proxy address is invalid.")};

        s.get<QCheckBox>("connectSocks")->setChecked(true);
        QVERIFY(s.okEnabled());
        for (const char* bad_port : {"", "0"}) {
            port->setText(QString::fromLatin1(bad_port));
            QVERIFY(!s.okEnabled());
            QCOMPARE(s.status(), invalid);
            QCOMPARE(s.get<QLabel>("statusLabel")->styleSheet(), QStringLiteral("QLabel { color: red; }"));
        }
        // Puts the port right again, so that the address alone decides in the next loop.
        port->setText("9050");
        QVERIFY(s.okEnabled());
        QCOMPARE(s.status(), QString{});
        for (const char* bad : {"127.0.0.1:9050", "localhost", "0.0.0.0"}) {
            ip->setText(QString::fromLatin1(bad));
            QVERIFY2(!s.okEnabled(), bad);
            QCOMPARE(s.status(), invalid);
        }
        ip->setText(QString{});
        QVERIFY(s.okEnabled());
        ip->setText("::1");
        QVERIFY(s.okEnabled());

        // Both proxies in use: both addresses and both ports must pass.
        s.get<QCheckBox>("connectSocksTor")->setChecked(true);
        port_tor->setText(QString{});
        QVERIFY(!s.okEnabled());
        port_tor->setText("9150");
        QVERIFY(s.okEnabled());
        ip_tor->setText("localhost");
        QVERIFY(!s.okEnabled());
        ip_tor->setText("127.0.0.1");
        QVERIFY(s.okEnabled());
        // Unchecked, the port no longer counts.
        port->setText("0");
        // Shown to block while the box is ticked, so the next check proves that unticking is what
        // lifts it. The second proxy is valid at this point.
        QVERIFY(!s.okEnabled());
        s.get<QCheckBox>("connectSocks")->setChecked(false);
        QVERIFY(s.okEnabled());
    }

    void networksReachedThroughTheProxy()
    {
        OptionsFixture f;
        ProxyNode node;
        node.proxies[NET_IPV4] = ProxyAt("127.0.0.1:9050");
        node.proxies[NET_IPV6] = ProxyAt("[::1]:9050");
        node.proxies[NET_ONION] = ProxyAt("127.0.0.1:9050");
        DialogSetup s{node};
        QVERIFY(s.get<QCheckBox>("proxyReachIPv4")->isChecked());
        QVERIFY(!s.get<QCheckBox>("proxyReachIPv6")->isChecked());
        QVERIFY(s.get<QCheckBox>("proxyReachTor")->isChecked());
        QVERIFY(!s.get<QCheckBox>("proxyReachIPv4")->isEnabled());
    }

    void restartWarnings()
    {
        OptionsFixture f;
        DialogSetup s{*f.node};
        const QString persistent{QStringLiteral("Client restart required to activate changes.")};
        const QString transient{QStringLiteral("This change would require a client restart.")};
        auto* incoming{s.get<QCheckBox>("allowIncoming")};
        QVERIFY(incoming->isChecked());

        // Which warning appears depends on the new state of the box, not on a comparison with the
        // stored value: unticking gives the temporary text, ticking the lasting one, even though
        // ticking here only restores the start.
        incoming->click();
        QCOMPARE(s.status(), transient);
        QTRY_COMPARE(s.status(), QString{});
        incoming->click();
        QCOMPARE(s.status(), persistent);

        // A pending restart replaces the transient text when its timer fires.
        s.model.markRestartRequired(true);
        incoming->click();
        QCOMPARE(s.status(), transient);
        QTRY_COMPARE(s.status(), persistent);
        // Without this the status would fall back to the lasting text, and the wait for an empty
        // status below could not succeed.
        s.model.markRestartRequired(false);

        // The earlier timer is not cancelled: it clears the later warning.
        s.get<QLineEdit>("externalSignerPath")->setText("/bin/signer");
        // With ten minutes for the second change, a status that clears within the five seconds of
        // QTRY_COMPARE can only have been cleared by the first change's 50 ms timer.
        s.dialog.setRestartWarningIntervalForTesting(std::chrono::minutes{10});
        s.get<QLineEdit>("externalSignerPath")->setText("/bin/signer2");
        QCOMPARE(s.status(), transient);
        QTRY_COMPARE(s.status(), QString{});
        s.dialog.setRestartWarningIntervalForTesting(std::chrono::milliseconds{50});

        auto* threads{s.get<QSpinBox>("threadsScriptVerif")};
        threads->setValue(2);
        QCOMPARE(s.status(), persistent);
        threads->setValue(0);
        QCOMPARE(s.status(), transient);

        auto* prune{s.get<QCheckBox>("prune")};
        auto* warning{s.get<QLabel>("pruneWarning")};
        // The dialog is never shown in this slot, so isVisible would be false throughout;
        // isVisibleTo tells whether the label would show together with the dialog.
        QVERIFY(!warning->isVisibleTo(&s.dialog));
        QVERIFY(!s.get<QSpinBox>("pruneSize")->isEnabled());
        prune->click();
        QVERIFY(warning->isVisibleTo(&s.dialog));
        QVERIFY(s.get<QSpinBox>("pruneSize")->isEnabled());
        QCOMPARE(s.status(), persistent);
        prune->click();
        QVERIFY(!warning->isVisibleTo(&s.dialog));

        // Without a tray the form disables both; the coupling still holds when enabled.
        auto* tray{s.get<QCheckBox>("showTrayIcon")};
        auto* to_tray{s.get<QCheckBox>("minimizeToTray")};
        tray->setEnabled(true);
        tray->setChecked(true);
        QVERIFY(to_tray->isEnabled());
        to_tray->setChecked(true);
        // Unticking the tray icon clears and disables the box that depends on it; ticking it again
        // only enables that box, and the earlier choice is not restored.
        tray->setChecked(false);
        QVERIFY(!to_tray->isChecked() && !to_tray->isEnabled());
        tray->setChecked(true);
        QVERIFY(to_tray->isEnabled() && !to_tray->isChecked());
    }

    void resetAndConfigurationButtons()
    {
        OptionsFixture f;
        DialogSetup s{*f.node};
        // Written behind the model's back, so that its absence after the reset shows the store
        // itself was cleared.
        QSettings().setValue("fMinimizeOnClose", true);
        QSignalSpy quit{&s.dialog, &OptionsDialog::quitOnReset};
        s.dialog.show();
        {
            DialogRecorder boxes{[](QDialog& d) { return Press(d, QStringLiteral("&Cancel")); }};
            s.get<QPushButton>("resetButton")->click();
            QCOMPARE(boxes.count(), size_t{1});
            const auto record{boxes.records().at(0)};
            QCOMPARE(record.title, QStringLiteral("Confirm options reset"));
            QCOMPARE(record.text, QStringLiteral("Client restart required to activate changes.<br><br>Current settings will be backed up at \"%1\".<br><br>Client will be shut down. Do you want to proceed?")
                                      .arg(GUIUtil::pathToText(f.net_dir)));
            QVERIFY(!QSettings().contains("fReset"));
            QCOMPARE(quit.count(), 0);
        }
        {
            DialogRecorder boxes{[](QDialog&) { return int(QMessageBox::Yes); }};
            s.get<QPushButton>("resetButton")->click();
            QCOMPARE(boxes.count(), size_t{1});
            // fReset is there while fMinimizeOnClose is gone, so the mark must be set after the
            // store is cleared; the other way round it would be wiped with the rest.
            QVERIFY(QSettings().value("fReset").toBool());
            QVERIFY(!QSettings().contains("fMinimizeOnClose"));
            QVERIFY(!s.dialog.isVisible());
            QCOMPARE(quit.count(), 1);
        }

        // The configuration file: created empty on "Continue", untouched on "Cancel".
        UrlCatcher catcher;
        // Hands file URLs to the catcher, so the test can see what would be opened and no editor
        // starts.
        QDesktopServices::setUrlHandler("file", &catcher, "open");
        std::string error;
        // The path of the configuration file is worked out by this call, so it comes before
        // GetConfigFilePath and is repeated after each change of -conf below.
        QVERIFY(globalArgs.ReadConfigFiles(error));
        const QString conf{GUIUtil::pathToText(globalArgs.GetConfigFilePath())};
        QVERIFY(!QFileInfo::exists(conf));
        {
            DialogRecorder boxes{[](QDialog& d) { return Press(d, QStringLiteral("Cancel")); }};
            s.get<QPushButton>("openZeltarConfButton")->click();
            QCOMPARE(boxes.records().at(0).title, QStringLiteral("Configuration options"));
            QVERIFY(!QFileInfo::exists(conf));
            QVERIFY(catcher.urls.isEmpty());
        }
        {
            DialogRecorder boxes{[](QDialog& d) { return Press(d, QStringLiteral("Continue")); }};
            s.get<QPushButton>("openZeltarConfButton")->click();
            QCOMPARE(boxes.count(), size_t{1});
            QVERIFY(QFileInfo::exists(conf));
            QCOMPARE(QFileInfo{conf}.size(), qint64{0});
            QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(conf)});
        }
        {
            // The directory "missing" does not exist, so the file cannot be created and an error
            // box follows the first one.
            globalArgs.ForceSetOption("-conf", (f.dir.path() + "/missing/zeltar.conf").toStdString());
            globalArgs.ReadConfigFiles(error);
            DialogRecorder boxes{[](QDialog& d) { return Press(d, QStringLiteral("Continue")); }};
            s.get<QPushButton>("openZeltarConfButton")->click();
            QCOMPARE(boxes.count(), size_t{2});
            QCOMPARE(boxes.records().at(1).title, QStringLiteral("Error"));
            QVERIFY2(boxes.records().at(1).text.startsWith(QStringLiteral("The configuration file %1/missing/zeltar.conf could not be opened: ").arg(f.dir.path())),
                     qPrintable(boxes.records().at(1).text));
        }
        QDesktopServices::unsetUrlHandler("file");
        {
            // No desktop opener: the box names the file to edit by hand.
            globalArgs.ForceSetOption("-conf", conf.toStdString());
            // This file exists since the "Continue" step above, so the error that follows is about
            // opening it, not about creating it.
            globalArgs.ReadConfigFiles(error);
            DialogRecorder boxes{[](QDialog& d) { return Press(d, QStringLiteral("Continue")); }};
            s.get<QPushButton>("openZeltarConfButton")->click();
            QCOMPARE(boxes.count(), size_t{2});
            QCOMPARE(boxes.records().at(1).text,
                     QStringLiteral("The configuration file %1 could not be opened: the desktop has no program that opens it; open it with a text editor.").arg(conf));
        }
    }

    void moneyFontChooser()
    {
        OptionsFixture f;
        const QFont listed{QStringLiteral("DejaVu Serif"), 11};
        QSettings().setValue("FontForMoney", FontChoiceToText(listed));
        int asked{0};
        std::optional<QFont> answer;
        // Stands in for the font dialog. It reads answer by reference, so a step below sets it
        // before choosing the last entry; empty means the user cancelled.
        GUIUtil::SetFontDialogHandlerForTesting([&](const QFont&) {
            ++asked;
            return answer;
        });
        DialogSetup s{*f.node};
        auto* combo{s.get<QComboBox>("moneyFont")};
        auto* preview{s.get<QLabel>("moneyFont_preview")};
        // The stored font was not listed: it comes first and is selected.
        QCOMPARE(combo->count(), 4);
        // Index 0 is the stored font and index 1 the embedded one; the last entry, index 3, opens
        // the font dialog.
        QCOMPARE(combo->currentIndex(), 0);
        QCOMPARE(combo->itemText(0), QFontInfo(listed).family());
        QCOMPARE(preview->font(), listed);
        QCOMPARE(asked, 0);

        combo->setCurrentIndex(1);
        QCOMPARE(preview->font(), OptionsModel::fontForChoice(OptionsModel::FontChoiceAbstract::Embedded));
        // Cancelled: back to the previous entry.
        combo->setCurrentIndex(3);
        QCOMPARE(asked, 1);
        QCOMPARE(combo->currentIndex(), 1);
        QCOMPARE(combo->count(), 4);
        // A font already listed is selected, not added again.
        answer = listed;
        combo->setCurrentIndex(3);
        QCOMPARE(asked, 2);
        QCOMPARE(combo->currentIndex(), 0);
        QCOMPARE(combo->count(), 4);
        // A new one goes to the top under its family name.
        const QFont fresh{QStringLiteral("DejaVu Sans"), 15};
        answer = fresh;
        // The list still has 4 entries at this point, so the last is 4 - 1 = 3; the new font then
        // moves it to 4.
        combo->setCurrentIndex(4 - 1);
        QCOMPARE(asked, 3);
        QCOMPARE(combo->count(), 5);
        QCOMPARE(combo->currentIndex(), 0);
        QCOMPARE(combo->itemText(0), QFontInfo(fresh).family());
        QCOMPARE(preview->font(), fresh);

        s.ok();
        QVERIFY(s.model.fontChoice() == OptionsModel::FontChoice{fresh});
        QCOMPARE(QSettings().value("FontForMoney").toString(), FontChoiceToText(fresh));
        // The handler refers to locals of this slot, so it must not outlast them.
        GUIUtil::SetFontDialogHandlerForTesting({});
    }

    // OK used to close as if saved when settings.json could not be written.
    void failedWritesAreReportedByOk()
    {
        OptionsFixture f;
        {
            DialogSetup s{*f.node};
            // Changes a node setting, so that OK has something to write to the settings file.
            s.get<QCheckBox>("allowIncoming")->setChecked(false);
            DialogRecorder boxes;
            {
                // The limit lasts only for the click. It ends with the inner block, so the checks
                // and the second half of the slot can write files again.
                const FileSizeLimit full_disk{0};
                s.ok();
            }
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records().at(0).title, QStringLiteral("Error"));
            QCOMPARE(boxes.records().at(0).icon, int(QMessageBox::Critical));
            QCOMPARE(boxes.records().at(0).text, QStringLiteral("The settings file could not be written; changes will be lost at restart."));
            // OK still closes the dialog as accepted; the box is what tells the user of the
            // failure.
            QCOMPARE(s.dialog.result(), int(QDialog::Accepted));
        }
        {
            DialogSetup s{*f.node};
            // Done after the dialog is set up and before the box is ticked, so it is the write
            // made by OK that runs into the directory.
            OptionsFixture::block(GUIUtil::startOnLoginShortcutPath());
            s.get<QCheckBox>("zeltarAtStartup")->setChecked(true);
            DialogRecorder boxes;
            s.ok();
            QCOMPARE(boxes.count(), size_t{1});
            QCOMPARE(boxes.records().at(0).text, QStringLiteral("The start-on-login entry %1 could not be written: it is a directory.")
                                                     .arg(GUIUtil::pathToText(GUIUtil::startOnLoginShortcutPath())));
            // Removes the directory again, so that it does not get in the way of later slots.
            fs::remove_all(GUIUtil::startOnLoginShortcutPath());
        }
    }

    // Under -nosettings a node-setting write used to throw out of the slot and end the program.
    void noSettingsDisablesNodeControls()
    {
        OptionsFixture f{{"-nosettings"}};
        DialogSetup s{*f.node};
        for (const char* name : {"prune", "pruneSize", "databaseCache", "threadsScriptVerif", "enableServer", "mapPortNatpmp", "allowIncoming",
                                 "connectSocks", "proxyIp", "proxyPort", "connectSocksTor", "proxyIpTor", "proxyPortTor", "lang", "spendZeroConfChange",
                                 "externalSignerPath"}) {
            auto* control{s.get<QWidget>(name)};
            QVERIFY2(!control->isEnabled(), name);
            QCOMPARE(control->toolTip(), NOSETTINGS_TIP);
        }
        // This choice is kept in QSettings and not in the node's settings file, so it stays usable
        // and OK still saves it without an error.
        QVERIFY(s.get<QCheckBox>("minimizeOnClose")->isEnabled());
        s.get<QCheckBox>("minimizeOnClose")->setChecked(true);
        DialogRecorder boxes;
        s.ok();
        QCOMPARE(boxes.count(), size_t{0});
        QVERIFY(s.model.minimizeOnClose());
    }

    // Without a copy of the node's settings nothing is reset; without one of the GUI's (a link
    // at its name, say) the reset goes on and says why there is no copy.
    void resetWithoutBackupReports()
    {
        {
            OptionsFixture f;
            DialogSetup s{*f.node};
            // The copy would be written to this path. A directory is in the way, so the backup
            // fails before anything is cleared.
            OptionsFixture::block(f.net_dir / "settings.json.bak");
            QSignalSpy quit{&s.dialog, &OptionsDialog::quitOnReset};
            s.dialog.show();
            // The two boxes are told apart by their icon: the question is answered with Yes, the
            // report that follows with Ok.
            DialogRecorder boxes{[](QDialog& d) { return qobject_cast<QMessageBox*>(&d)->icon() == QMessageBox::Question ? int(QMessageBox::Yes) : int(QMessageBox::Ok); }};
            s.get<QPushButton>("resetButton")->click();
            QCOMPARE(boxes.count(), size_t{2});
            QCOMPARE(boxes.records().at(1).title, QStringLiteral("Error"));
            QCOMPARE(boxes.records().at(1).text, QStringLiteral("The settings could not be backed up; nothing was reset: Unable to open settings file %1 for writing: it is a directory.")
                                                     .arg(GUIUtil::pathToText(f.net_dir / "settings.json.bak")));
            QCOMPARE(quit.count(), 0);
            QVERIFY(s.dialog.isVisible());
            // No mark in the store, no quit signal and an open dialog: a reset that fails at this
            // backup must look as if it had not been started.
            QVERIFY(!QSettings().contains("fReset"));
        }
        {
            OptionsFixture f;
            DialogSetup s{*f.node};
            const fs::path backup{f.net_dir / "guisettings.ini.bak"};
            // The link's target does not exist. Writing through the link would create it, so its
            // absence at the end proves that the link was not followed.
            fs::create_symlink(f.net_dir / "elsewhere.ini", backup);
            QSignalSpy quit{&s.dialog, &OptionsDialog::quitOnReset};
            s.dialog.show();
            DialogRecorder boxes{[](QDialog& d) { return qobject_cast<QMessageBox*>(&d)->icon() == QMessageBox::Question ? int(QMessageBox::Yes) : int(QMessageBox::Ok); }};
            s.get<QPushButton>("resetButton")->click();
            QCOMPARE(boxes.count(), size_t{2});
            QCOMPARE(boxes.records().at(1).title, QStringLiteral("Options reset"));
            QCOMPARE(boxes.records().at(1).text, QStringLiteral("The settings were reset without a backup: nothing was written to \"%1\" because it is a symbolic link.")
                                                     .arg(GUIUtil::pathToText(backup)));
            QCOMPARE(quit.count(), 1);
            QVERIFY(QSettings().value("fReset").toBool());
            QVERIFY(!fs::exists(f.net_dir / "elsewhere.ini"));
        }
    }
};

ZELTAR_GUI_TEST(OptionsDialogTests)

#include "optionsdialog_tests.moc"
