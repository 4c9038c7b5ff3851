#include <policy/rbf.h>

#include <gtest/gtest.h>

#include <string>
#include <uint256.h>

TEST(CheckReplacementFees, BothFeeRulesWithExactSurplus)
{
    uint256 id_bytes;
    id_bytes.begin()[0] = 0x5c;
    const Txid txid{Txid::FromUint256(id_bytes)};
    const std::string id{txid.ToString()};
    const CFeeRate incremental{100, 1000};
    struct Case {
        const char* name;
        CAmount evicted, replacement;
        CFeeRate rate;
        std::string message; //!< empty: passes
    };
    const Case cases[] = {
        {"less than evicted", 1000, 999, incremental, "rejecting replacement " + id + ", less fees than conflicting txs; 0.00000999 < 0.00001"},
        {"equal fees", 1000, 1000, incremental, "rejecting replacement " + id + ", not enough additional fees to relay; 0.00 < 0.0000002"},
        {"surplus 19", 1000, 1019, incremental, "rejecting replacement " + id + ", not enough additional fees to relay; 0.00000019 < 0.0000002"},
        {"surplus 20", 1000, 1020, incremental, ""},
        {"equal fees at a zero rate", 1000, 1000, CFeeRate{0, 1000}, ""},
        // Far-apart amounts: the surplus leaves the 64-bit range and must not overflow.
        {"huge surplus", -9'000'000'000'000'000'000, 1'000'000'000'000'000'000, incremental, ""},
        {"huge deficit", 1'000'000'000'000'000'000, -9'000'000'000'000'000'000, incremental,
         "rejecting replacement " + id + ", less fees than conflicting txs; -90000000000.00 < 10000000000.00"},
    };
    for (const Case& c : cases) {
        const auto message{CheckReplacementFees(c.evicted, c.replacement, 200, c.rate, txid)};
        EXPECT_EQ(message.value_or(""), c.message) << c.name;
    }
}
