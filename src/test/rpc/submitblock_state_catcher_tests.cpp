// The submission listener: which notifications it keeps, and that the handler's read after
// unregistration does not race with a delivery still running on another thread.
#include <rpc/submitblock_state_catcher.h>

#include <consensus/validation.h>
#include <primitives/block.h>
#include <scheduler.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

std::shared_ptr<const CBlock> BlockWithNonce(uint32_t nonce)
{
    auto block{std::make_shared<CBlock>()};
    block->nNonce = nonce;
    return block;
}

BlockValidationState Invalid(const std::string& reason, const std::string& debug = "")
{
    BlockValidationState state;
    state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, reason, debug);
    return state;
}

/** Signals whose queue nobody services: block-checked notifications are delivered on the calling thread anyway. */
struct Signals {
    CScheduler scheduler;
    ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
};

} // namespace

TEST(SubmitblockStateCatcher, KeepsOnlyItsOwnBlockAndTheLastCheckWins)
{
    Signals s;
    const std::shared_ptr<const CBlock> awaited{BlockWithNonce(7)};
    const auto catcher{std::make_shared<submitblock_StateCatcher>(awaited->GetHash())};
    s.signals.RegisterSharedValidationInterface(catcher);

    s.signals.BlockChecked(awaited, Invalid("bad-cb-amount", "first"));
    s.signals.BlockChecked(BlockWithNonce(8), Invalid("bad-txnmrklroot"));
    submitblock_StateCatcher::CheckedOutcome outcome{catcher->Outcome()};
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.state.ToString(), "bad-cb-amount, first") << "another block's check changes nothing";

    s.signals.BlockChecked(awaited, BlockValidationState{});
    outcome = catcher->Outcome();
    EXPECT_TRUE(outcome.found);
    EXPECT_TRUE(outcome.state.IsValid());
    EXPECT_EQ(outcome.state.GetRejectReason(), "") << "the whole state is replaced, not merged";

    s.signals.UnregisterSharedValidationInterface(catcher);
    s.signals.BlockChecked(awaited, Invalid("late"));
    EXPECT_TRUE(catcher->Outcome().state.IsValid()) << "nothing reaches it after unregistration";
}

// Run under ThreadSanitizer: the registry calls listeners with its own lock released, so a
// delivery may still be writing the outcome after unregistration returned.
TEST(SubmitblockStateCatcherThreads, UnregisterAndReadWhileAnotherThreadDelivers)
{
    Signals s;
    const std::shared_ptr<const CBlock> awaited{BlockWithNonce(7)};
    for (int round = 0; round < 20; ++round) {
        const auto catcher{std::make_shared<submitblock_StateCatcher>(awaited->GetHash())};
        s.signals.RegisterSharedValidationInterface(catcher);
        std::atomic<bool> stop{false};
        std::thread validator{[&] {
            for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                s.signals.BlockChecked(awaited, i % 2 ? Invalid("bad-cb-amount", "odd") : Invalid("high-hash"));
            }
        }};
        while (!catcher->Outcome().found) std::this_thread::yield();
        s.signals.UnregisterSharedValidationInterface(catcher);
        for (int read = 0; read < 100; ++read) {
            const submitblock_StateCatcher::CheckedOutcome outcome{catcher->Outcome()};
            ASSERT_TRUE(outcome.found);
            // A torn copy would mix the two states' reasons and debug texts.
            const std::string text{outcome.state.ToString()};
            ASSERT_TRUE(text == "bad-cb-amount, odd" || text == "high-hash") << text;
        }
        stop = true;
        validator.join();
    }
}
