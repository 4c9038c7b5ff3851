// The node's warning list: change signals only on a real change, the kept message of an active
// warning, identifier order (chain-state kind first), the two RPC forms, and a change handler that
// lists the warnings itself.
#include <node/warnings.h>

#include <kernel/notifications_interface.h>
#include <node/interface_ui.h>
#include <kyxsignals.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/** Counts NotifyAlertsChanged and records what a handler sees when it lists the warnings. */
class AlertsRecorder
{
public:
    explicit AlertsRecorder(const node::Warnings& warnings)
        : m_connection{g_node_ui_interface.ConnectNotifyAlertsChanged([this, &warnings] {
              ++m_signals;
              m_seen = warnings.ListMessages().size();
          })}
    {
    }
    int signals() const { return m_signals; }
    size_t seen() const { return m_seen; }

private:
    int m_signals{0};
    size_t m_seen{0};
    kyxsignals::scoped_connection m_connection;
};

TEST(NodeWarnings, SignalOnlyOnChangeAndActiveMessageKept)
{
    node::Warnings warnings;
    const AlertsRecorder recorder{warnings};

    EXPECT_TRUE(warnings.Raise(node::WarningCode::CLOCK_SKEW, UntranslatedText("first")));
    EXPECT_EQ(recorder.signals(), 1);
    // The handler listed the warnings while the signal ran: no lock is held then.
    EXPECT_EQ(recorder.seen(), 1U);

    EXPECT_FALSE(warnings.Raise(node::WarningCode::CLOCK_SKEW, UntranslatedText("second")));
    EXPECT_EQ(recorder.signals(), 1);
    EXPECT_EQ(warnings.ListMessages(), std::vector<bilingual_str>{UntranslatedText("first")});

    EXPECT_FALSE(warnings.Clear(node::WarningCode::FATAL_ERROR));
    EXPECT_EQ(recorder.signals(), 1);

    EXPECT_TRUE(warnings.Clear(node::WarningCode::CLOCK_SKEW));
    EXPECT_EQ(recorder.signals(), 2);
    EXPECT_EQ(recorder.seen(), 0U);
    EXPECT_FALSE(warnings.Clear(node::WarningCode::CLOCK_SKEW));
    EXPECT_EQ(recorder.signals(), 2);
}

TEST(NodeWarnings, ChainStateWarningsListFirstAndRpcForms)
{
    node::Warnings warnings;
    EXPECT_EQ(node::FormatWarningsForRPC(warnings, /*use_deprecated=*/true).Write(), R"("")");
    const UniValue none{node::FormatWarningsForRPC(warnings, /*use_deprecated=*/false)};
    EXPECT_TRUE(none.IsArray());
    EXPECT_EQ(none.Write(), "[]");

    // Raised node kind first, in descending code order: the list still follows the identifiers.
    const bilingual_str fatal{"fatal", "T:fatal"};
    ASSERT_TRUE(warnings.Raise(node::WarningCode::FATAL_ERROR, fatal));
    ASSERT_TRUE(warnings.Raise(node::WarningCode::CLOCK_SKEW, UntranslatedText("clock")));
    ASSERT_TRUE(warnings.Raise(kernel::WarningCode::INVALID_CHAIN_AHEAD, UntranslatedText("invalid chain")));
    ASSERT_TRUE(warnings.Raise(kernel::WarningCode::NEW_RULES_ACTIVE, UntranslatedText("new rules")));
    EXPECT_EQ(warnings.ListMessages(), (std::vector<bilingual_str>{UntranslatedText("new rules"), UntranslatedText("invalid chain"),
                                                                   UntranslatedText("clock"), fatal}));

    // Untranslated texts only; the deprecated form keeps just the last one.
    EXPECT_EQ(node::FormatWarningsForRPC(warnings, /*use_deprecated=*/true).Write(), R"("fatal")");
    EXPECT_EQ(node::FormatWarningsForRPC(warnings, /*use_deprecated=*/false).Write(), R"(["new rules","invalid chain","clock","fatal"])");
}

} // namespace
