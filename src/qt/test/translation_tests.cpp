// Which translation files the loader asks for, and that a language without files loads nothing.
#include <qt/test/guitest.h>

#include <common/args.h>
#include <qt/zeltar.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTest>
#include <QTranslator>

// Checks which four translation files are asked for, in order and with their directories, and that
// loading for "de_DE" leaves the program's own translators empty. The loader takes its language
// from the global arguments, so that test clears them before and after.
class TranslationTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fileNames_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("language and territory") << "de_DE" << QStringList{"qt_de", "qt_de_DE", "de", "de_DE"};
        // With no underscore to cut at, nothing is left for the short form, and the first name is
        // the bare prefix "qt_".
        QTest::newRow("language alone") << "de" << QStringList{"qt_", "qt_de", "", "de"};
        QTest::newRow("last underscore cuts") << "sr_Latn_RS" << QStringList{"qt_sr_Latn", "qt_sr_Latn_RS", "sr_Latn", "sr_Latn_RS"};
    }
    void fileNames()
    {
        QFETCH(QString, lang);
        QFETCH(QStringList, names);
        const auto files{translationFiles(lang)};
        const QString qt_dir{QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
        for (int i{0}; i < 4; ++i) {
            QCOMPARE(files[i].first, names[i]);
            // The first two files come from Qt's own directory, the last two from the resources
            // built into the program.
            QCOMPARE(files[i].second, i < 2 ? qt_dir : QStringLiteral(":/translations/"));
        }
    }

    void noProgramTranslationShips()
    {
        globalArgs.ResetAll();
        globalArgs.ForceSetOption("-lang", "de_DE");
        QTranslator qt_base, qt_full, base, full;
        loadTranslations(qt_base, qt_full, base, full);
        QVERIFY(base.isEmpty());
        QVERIFY(full.isEmpty());
        // A second call, as after the configuration was read, replaces rather than stacks.
        loadTranslations(qt_base, qt_full, base, full);
        QVERIFY(base.isEmpty());
        globalArgs.ResetAll();
    }
};

ZELTAR_GUI_TEST(TranslationTests)

#include "translation_tests.moc"
