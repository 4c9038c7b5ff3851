// The node's interrupt and shutdown reach every listed index: each is interrupted, then stopped
// after the validation queue's last delivery. Shutdown changes process-wide state, so it runs in a
// child process.
#include <init.h>

#include <common/args.h>
#include <index/base.h>
#include <node/context.h>
#include <scheduler.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** Writes each lifecycle call into a shared journal. */
class ShutdownJournalIndex : public BaseIndex
{
public:
    ShutdownJournalIndex(std::string name, std::vector<std::string>& journal) : BaseIndex{nullptr, name}, m_journal{journal} {}

    void Interrupt() override { m_journal.push_back("interrupt " + GetName()); }
    void Stop() override { m_journal.push_back("stop " + GetName()); }
    bool AllowPrune() const override { return true; }
    IndexDB& GetDB() const override { throw std::logic_error{"no database"}; }

private:
    std::vector<std::string>& m_journal;
};

[[noreturn]] void InterruptAndShutDownWithTwoIndexes()
{
    std::string problems;
    {
        std::vector<std::string> journal;
        ShutdownJournalIndex first{"txindex", journal};
        ShutdownJournalIndex second{"coinstatsindex", journal};
        node::NodeContext node;
        node.args = &globalArgs;
        node.index_list = {&first, &second};
        node.scheduler = std::make_unique<CScheduler>();
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*node.scheduler));
        // The queue is drained before the indexes stop.
        node.validation_signals->CallFunctionInValidationInterfaceQueue([&journal] { journal.push_back("queue drained"); });

        InterruptNode(node);
        if (journal != std::vector<std::string>{"interrupt txindex", "interrupt coinstatsindex"}) problems += "interrupt order\n";
        journal.clear();
        Shutdown(node);
        if (journal != std::vector<std::string>{"queue drained", "stop txindex", "stop coinstatsindex"}) {
            for (const std::string& line : journal) problems += line + "\n";
            problems += "shutdown order\n";
        }
        node.index_list.clear();
    }
    std::fputs(problems.c_str(), stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

} // namespace

TEST(IndexShutdown, InterruptNodeInterruptsAndShutdownStopsEveryIndex)
{
    EXPECT_EXIT(InterruptAndShutDownWithTwoIndexes(), ::testing::ExitedWithCode(0), "");
}
