// The platform style table and the application's choice from -uiplatform.
#include <qt/test/guitest.h>

#include <common/args.h>
#include <qt/platformstyle.h>
#include <qt/zeltarapplication.h>

#include <QTest>

#include <memory>

// Checks PlatformStyle in two data-driven slots: one looks names up directly, the other sends an
// option through globalArgs into the running application and reads back the name of the style it
// settled on. Qt Test runs a slot once for each row that its _data partner adds.
class PlatformStyleTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void create_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("found");
        QTest::addColumn<bool>("images_on_buttons");
        QTest::addColumn<bool>("colorizes_icons");
        QTest::addColumn<bool>("uses_extra_spacing");
        QTest::newRow("macosx") << "macosx" << true << false << true << true;
        QTest::newRow("windows") << "windows" << true << true << false << false;
        QTest::newRow("other") << "other" << true << true << true << false;
        QTest::newRow("letter case differs") << "Windows" << false << false << false << false;
        QTest::newRow("empty") << "" << false << false << false << false;
    }
    void create()
    {
        QFETCH(QString, name);
        QFETCH(bool, found);
        // The unique_ptr takes ownership of the returned style; a null result means the name is
        // not in the table.
        const std::unique_ptr<PlatformStyle> style{PlatformStyle::create(name)};
        QCOMPARE(style != nullptr, found);
        // Rows with found set to false end here, so their three flag columns are placeholders that
        // are never compared.
        if (!style) return;
        QCOMPARE(style->name(), name);
        QTEST(style->imagesOnButtons(), "images_on_buttons");
        QTEST(style->colorizesIcons(), "colorizes_icons");
        QTEST(style->usesExtraSpacing(), "uses_extra_spacing");
    }

    void unknownPlatformOptionFallsBackToOther_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("default") << "" << "other";
        QTest::newRow("known") << "macosx" << "macosx";
        // Names match by exact letter case, as the "Windows" row of create() shows, so "Other"
        // arrives at "other" through the fallback.
        QTest::newRow("letter case differs") << "Other" << "other";
    }
    void unknownPlatformOptionFallsBackToOther()
    {
        QFETCH(QString, option);
        auto* app{static_cast<ZeltarApplication*>(QCoreApplication::instance())};
        // Arguments are global: without the reset, the option forced by one row would still be set
        // in the next.
        globalArgs.ResetAll();
        if (!option.isEmpty()) globalArgs.ForceSetOption("-uiplatform", option.toStdString());
        app->selectPlatformStyle();
        QTEST(app->getPlatformStyle()->name(), "chosen");
    }
};

ZELTAR_GUI_TEST(PlatformStyleTests)

#include "platformstyle_tests.moc"
