#include <util/rbf.h>

#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

CTransaction WithSequences(const std::vector<uint32_t>& sequences)
{
    CMutableTransaction tx;
    for (const uint32_t sequence : sequences) tx.vin.emplace_back(COutPoint{}, CScript{}, sequence);
    return CTransaction{tx};
}

TEST(SignalsOptInReplacement, AnyInputAtOrBelowTheThresholdSignals)
{
    struct Case {
        std::vector<uint32_t> sequences;
        bool signals;
    };
    const Case cases[]{
        {{}, false},
        {{0xffffffff}, false},
        {{0xffffffff, 0xfffffffe}, false},
        {{0xfffffffd}, true},
        {{0}, true},
        {{0xffffffff, 0xfffffffe, 0xfffffffd}, true},
        {{0x7fffffff, 0xffffffff}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SignalsOptInReplacement(WithSequences(c.sequences)), c.signals) << ::testing::PrintToString(c.sequences);
    }
}

} // namespace
