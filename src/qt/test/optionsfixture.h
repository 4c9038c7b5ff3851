// A real node interface over the process-wide option registry, with a temporary regtest data
// directory, an optional configuration text and settings.json, for the options model and dialog
// tests; and an empty GUI store per test. GUI thread only; one fixture at a time.
#ifndef ZELTAR_QT_TEST_OPTIONSFIXTURE_H
#define ZELTAR_QT_TEST_OPTIONSFIXTURE_H

#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <init/node_options.h>
#include <interfaces/node.h>
#include <node/context.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

struct OptionsFixture {
    QTemporaryDir dir;
    node::NodeContext context;
    std::unique_ptr<interfaces::Node> node;
    fs::path net_dir;
    fs::path settings_path;

    /** settings_json is the file's whole text; empty writes no file. */
    explicit OptionsFixture(const std::vector<std::string>& command_line = {}, const std::string& config = {}, const std::string& settings_json = {})
    {
        QSettings().clear();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
        RegisterNodeOptions(globalArgs, /*can_listen_ipc=*/false, /*total_memory=*/size_t{4} << 30);
        const std::string datadir{"-datadir=" + dir.path().toStdString()};
        std::vector<const char*> argv{"zeltar-qt", "-regtest", datadir.c_str()};
        for (const std::string& word : command_line) argv.push_back(word.c_str());
        std::string error;
        if (!globalArgs.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) qFatal("%s", error.c_str());
        if (!config.empty()) {
            std::istringstream stream{config};
            if (!globalArgs.ReadConfigStream(stream, "zeltar.conf", error)) qFatal("%s", error.c_str());
        }
        globalArgs.SelectNetworkSection(ChainTypeName(globalArgs.GetSelectedChainType()));
        SelectChainParams(globalArgs.GetSelectedChainType());
        net_dir = globalArgs.GetNetDataDir();
        fs::create_directories(net_dir);
        settings_path = net_dir / "settings.json";
        if (!settings_json.empty()) writeFile(settings_path, settings_json);
        if (globalArgs.SettingsFilePath(nullptr) && !globalArgs.ReadSettingsFile()) qFatal("unreadable settings.json");
        context.args = &globalArgs;
        node = interfaces::MakeNode(context);
    }
    ~OptionsFixture()
    {
        node.reset();
        QSettings().clear();
        globalArgs.ResetAll();
        globalArgs.ForgetCachedPaths();
    }

    static void writeFile(const fs::path& path, const std::string& text)
    {
        QFile file{QString::fromStdString(fs::PathToUtf8String(path))};
        if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), qint64(text.size())) != qint64(text.size())) qFatal("cannot write");
    }
    /** What settings.json holds; empty when it is missing. */
    common::SettingsMap stored() const
    {
        common::SettingsMap values;
        std::vector<std::string> errors;
        if (fs::exists(settings_path)) common::ReadSettingsJson(settings_path, values, errors);
        return values;
    }
    /** The stored value as its JSON text ("\"450\"", "false"); empty when absent. */
    std::string storedJson(const std::string& name) const
    {
        const common::SettingsMap values{stored()};
        const auto it{values.find(name)};
        return it == values.end() ? std::string{} : it->second.Write();
    }
    /** A file or directory that cannot be replaced, even by the superuser: a directory with content. */
    static void block(const fs::path& path)
    {
        fs::create_directories(path);
        writeFile(path / "keep", "x");
    }
};

#endif // ZELTAR_QT_TEST_OPTIONSFIXTURE_H
