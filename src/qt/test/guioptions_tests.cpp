// The GUI-only options as the help lists them.
#include <qt/test/guitest.h>

#include <common/args.h>
#include <qt/zeltar.h>

#include <QTest>

#include <string>

// Checks how registerGuiOptions sets up the GUI's command-line options. One case compares the
// complete help text before and after -help-debug is set, the other the flags stored for each
// option name. Both fill an ArgsManager of their own, so neither depends on what the process
// itself was started with.
class GuiOptionsTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void listedUnderUiOptions()
    {
        // The text is compared as a whole, so the heading, the order, the wording and each stated
        // default have to match.
        const std::string always{FormatHelpHeading("UI Options:") +
                                 FormatHelpOption("-choosedatadir", "Choose data directory on startup (default: 0)") +
                                 FormatHelpOption("-lang=<lang>", "Set language, for example \"de_DE\" (default: system locale)") +
                                 FormatHelpOption("-min", "Start minimized") +
                                 FormatHelpOption("-resetguisettings", "Reset all settings changed in the GUI") +
                                 FormatHelpOption("-splash", "Show splash screen on startup (default: 1)")};
        const std::string debug_only{FormatHelpOption("-uiplatform", "Select platform to customize UI for (one of windows, macosx, other; default: other)")};

        ArgsManager args;
        registerGuiOptions(args);
        QCOMPARE(args.BuildHelpMessage(), always);
        args.ForceSetOption("-help-debug", "1");
        // The debug option can simply be appended here because it sorts after -splash.
        QCOMPARE(args.BuildHelpMessage(), always + debug_only);
    }

    void everyOptionTakesAnyValue()
    {
        ArgsManager args;
        registerGuiOptions(args);
        for (const char* name : {"-choosedatadir", "-lang", "-min", "-resetguisettings", "-splash"}) {
            QCOMPARE(args.GetOptionFlags(name), std::optional<uint32_t>{ANY_VALUE});
        }
        QCOMPARE(args.GetOptionFlags("-uiplatform"), std::optional<uint32_t>{ANY_VALUE | HELP_DEBUG_ONLY});
    }
};

ZELTAR_GUI_TEST(GuiOptionsTests)

#include "guioptions_tests.moc"
