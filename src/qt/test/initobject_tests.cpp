// zeltar-qt's Init object. CreateGuiInit may run once per process, so one case holds it all.
#include <qt/test/guitest.h>

#include <interfaces/init.h>
#include <interfaces/node.h>
#include <qt/zeltarqtinit.h>

#include <QTest>

#include <memory>
#include <stdexcept>
#include <string>

class InitObjectTests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void factories()
    {
        // main's argv is of type char*, so the name sits in a writable array instead of a literal.
        // The nullptr after it is the usual argv[argc] terminator and is not counted in the 1
        // passed below.
        char program[]{"zeltar-qt"};
        char* argv[]{program, nullptr};
        const std::unique_ptr<interfaces::Init> init{interfaces::CreateGuiInit(1, argv)};
        QCOMPARE(std::string{init->exeName()}, std::string{"zeltar-qt"});
        QVERIFY(!init->canListenForIpc());
        QVERIFY(init->ipcHandle() == nullptr);

        const std::unique_ptr<interfaces::Node> first{init->makeNode()};
        const std::unique_ptr<interfaces::Node> second{init->makeNode()};
        QVERIFY(first && second);
        QVERIFY(first.get() != second.get());
        QVERIFY(first->context() != nullptr);
        // Two makeNode calls give two objects over one context, so state reached through either
        // node is shared with the other.
        QCOMPARE(first->context(), second->context());
        QVERIFY(init->makeEcho() != nullptr);

        try {
            init->makeMiningLegacy();
            // Reached when nothing is thrown: QFAIL records the failure and returns. An exception
            // other than a runtime_error passes the catch below.
            QFAIL("makeMiningLegacy returned");
        } catch (const std::runtime_error& e) {
            QCOMPARE(std::string{e.what()}, std::string{"Old mining interface (@2) not supported. Please update your client!"});
        }
    }
};

ZELTAR_GUI_TEST(InitObjectTests)

#include "initobject_tests.moc"
