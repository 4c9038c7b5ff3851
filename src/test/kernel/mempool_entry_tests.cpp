/*
 * Checks the memory figure, size and fee arithmetic of a mempool entry. The memory test sends a
 * transaction through serialization and back, recomputes its usage from vector capacities and
 * compares that with what the entry reports. The fee test runs a table of extreme amounts, then
 * applies stored deltas to an entry.
 */
#include <kernel/mempool_entry.h>

#include <coins.h>
#include <consensus/amount.h>
#include <policy/virtual_size.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <tx_ser_params.h>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

constexpr CAmount AMOUNT_MAX{std::numeric_limits<CAmount>::max()};
constexpr CAmount AMOUNT_MIN{std::numeric_limits<CAmount>::min()};

// Deserialized, so the capacities are what a transaction from the network has.
CTransactionRef RoundTrip(const CMutableTransaction& mtx)
{
    DataStream stream;
    // Both directions use the witness form; without it the witness stack would be lost and its
    // buffers would drop out of the count.
    stream << TX_SER_WITH_WITNESS(mtx);
    CMutableTransaction read;
    stream >> TX_SER_WITH_WITNESS(read);
    return MakeTransactionRef(std::move(read));
}

size_t ExpectedUsage(const CTransaction& tx)
{
    size_t usage{192};
    usage += HeapAllocationUsage(tx.vin.capacity() * sizeof(CTxIn)) + HeapAllocationUsage(tx.vout.capacity() * sizeof(CTxOut));
    for (const CTxIn& in : tx.vin) {
        // Scripts up to 36 bytes live inside the script object.
        if (in.scriptSig.size() > 36) usage += HeapAllocationUsage(in.scriptSig.capacity());
        usage += HeapAllocationUsage(in.scriptWitness.stack.capacity() * sizeof(std::vector<unsigned char>));
        for (const auto& item : in.scriptWitness.stack) usage += HeapAllocationUsage(item.capacity());
    }
    for (const CTxOut& out : tx.vout) {
        if (out.scriptPubKey.size() > 36) usage += HeapAllocationUsage(out.scriptPubKey.capacity());
    }
    return usage;
}

} // namespace

TEST(MempoolEntry, MemoryUsageCountsCapacitiesPlusFixedPart)
{
    // The scripts fall on both sides of the 36-byte limit: the 107-byte push takes two more bytes
    // for its opcode and length, 109 in all, OP_RETURN with 78 bytes makes 1 + 2 + 78 = 81, and
    // OP_TRUE is a single byte.
    CMutableTransaction mtx;
    mtx.vin.resize(2);
    mtx.vin[0].scriptSig = CScript{} << std::vector<unsigned char>(107, 0x51);
    mtx.vin[1].scriptWitness.stack = {std::vector<unsigned char>(72, 1), std::vector<unsigned char>(33, 2), {}};
    mtx.vout.resize(3);
    mtx.vout[0].scriptPubKey = CScript{} << OP_TRUE;
    mtx.vout[1].scriptPubKey = CScript{} << OP_RETURN << std::vector<unsigned char>(78, 0x6a);
    const CTransactionRef tx{RoundTrip(mtx)};

    // Seven buffers hold something: the input and output arrays, two scripts, one stack array and
    // two witness items. The bound below is 192 + 224 = 416.
    const size_t expected{ExpectedUsage(*tx)};
    // Two heap scripts, three witness items of which one is empty, the stack arrays: well above the fixed part.
    EXPECT_GT(expected, 192u + 7 * 32);
    const CTxMemPoolEntry entry{tx, 1000, 10, 1, 100, false, 4, LockPoints{}};
    EXPECT_EQ(entry.DynamicMemoryUsage(), expected);
    EXPECT_EQ(entry.GetTxWeight(), TransactionWeight(*tx));
    EXPECT_EQ(entry.GetTxSize(), VirtualSizeFromWeight(entry.GetTxWeight(), 4, 20));

    CMutableTransaction empty;
    EXPECT_EQ(TransactionMemoryUsage(CTransaction{empty}), 192u);
    EXPECT_EQ(RecursiveDynamicUsage(*tx), expected - 192);
    EXPECT_EQ(RecursiveDynamicUsage(CTransaction{empty}), 0u);
}

TEST(MempoolEntry, FeeWithDeltaIsExactAndClampedToMoneyRange)
{
    struct Case {
        CAmount fee, delta, expected;
    };
    // Plain 64-bit addition would overflow for -1 with AMOUNT_MIN. The cases around MAX_MONEY -
    // 1000 sit on the edge: the first sums to exactly MAX_MONEY, the next to one more and is
    // clamped.
    for (const Case& c : {Case{1000, 0, 1000}, Case{1000, -1500, -500}, Case{1000, AMOUNT_MAX, MAX_MONEY},
                          Case{-1, AMOUNT_MIN, -MAX_MONEY}, Case{1000, MAX_MONEY - 1000, MAX_MONEY},
                          Case{1000, MAX_MONEY - 999, MAX_MONEY}, Case{AMOUNT_MAX, AMOUNT_MAX, MAX_MONEY}}) {
        EXPECT_EQ(FeeWithDelta(c.fee, c.delta), c.expected) << c.fee << " " << c.delta;
    }

    CMutableTransaction mtx;
    mtx.vin.resize(1);
    CTxMemPoolEntry entry{MakeTransactionRef(mtx), 1000, 0, 0, 0, false, 0, LockPoints{}};
    EXPECT_EQ(entry.GetModifiedFee(), 1000);
    entry.ApplyStoredDelta(AMOUNT_MAX);
    EXPECT_EQ(entry.GetModifiedFee(), 2'100'000'000'000'000);
    // The delta replaces the earlier one and is applied to the original fee; adding to the clamped
    // value would leave MAX_MONEY here.
    entry.ApplyStoredDelta(0);
    EXPECT_EQ(entry.GetModifiedFee(), 1000);
    EXPECT_EQ(entry.GetFee(), 1000);
}
