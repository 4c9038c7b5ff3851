/*
 * Checks the weight and virtual size functions against sizes worked out by hand, then against the
 * real serializer. The hand-made cases cover rounding, the sigop floor and witness bytes; the last
 * test compares TransactionWeight with the serialized lengths for scripts around the points where
 * a length prefix grows.
 */
#include <policy/virtual_size.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <tx_ser_params.h>

#include <gtest/gtest.h>

#include <vector>

TEST(VirtualSize, WeightRoundsUpAndSigopsCanDominate)
{
    struct Case {
        int64_t weight, sigops;
        uint32_t bytes_per_sigop;
        int64_t adjusted, vsize;
    };
    // The adjusted weight is the larger of weight and sigops × bytes_per_sigop, and the virtual
    // size is a quarter of it, rounded up. 50 × 20 = 1000 beats 400 and gives 250; 401 gives 101.
    for (const Case& c : {Case{400, 50, 20, 1000, 250}, Case{401, 0, 20, 401, 101}, Case{400, 20, 20, 400, 100},
                          Case{0, 0, 20, 0, 0}, Case{1, 0, 0, 1, 1}}) {
        EXPECT_EQ(SigopAdjustedWeight(c.weight, c.sigops, c.bytes_per_sigop), c.adjusted) << c.weight;
        EXPECT_EQ(VirtualSizeFromWeight(c.weight, c.sigops, c.bytes_per_sigop), c.vsize) << c.weight;
    }
    EXPECT_EQ(g_bytes_per_sigop, 20u);
}

TEST(VirtualSize, InputAndTransactionWeights)
{
    CTxIn bare;
    EXPECT_EQ(InputVirtualSize(bare, 0, 20), 42); // 41 bytes × 4 + an empty stack's 1 = 165
    // 10 sigops × 20 = 200 exceeds the weight of 165, so the result is 200 / 4 = 50.
    EXPECT_EQ(InputVirtualSize(bare, 10, 20), 50);

    CTxIn witnessed;
    witnessed.scriptWitness.stack = {std::vector<unsigned char>(71, 1), std::vector<unsigned char>(33, 2)};
    // 164 + 1 (count) + 1 + 71 + 1 + 33 = 271 weight.
    EXPECT_EQ(InputVirtualSize(witnessed, 0, 20), 68);

    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vout.resize(1);
    mtx.vout[0].scriptPubKey = CScript{} << OP_TRUE;
    const CTransaction legacy{mtx};
    // version 4 + count 1 + input 41 + count 1 + output 8+1+1 + locktime 4 = 61 bytes, weight 244.
    EXPECT_EQ(TransactionWeight(legacy), 244);
    EXPECT_EQ(TransactionVirtualSize(legacy, 0, 20), 61);

    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(10, 3)};
    const CTransaction segwit{mtx};
    // Marker and flag (2) and the stack (1 + 1 + 10) count once.
    EXPECT_EQ(TransactionWeight(segwit), 244 + 14);
    EXPECT_EQ(TransactionVirtualSize(segwit, 0, 20), 65);
    EXPECT_EQ(TransactionVirtualSize(segwit, 100, 20), 500);
}

TEST(VirtualSize, WeightMatchesTheSerializedForms)
{
    // Length prefixes of 1, 3 and 5 bytes, with and without witness data, inputs without a witness among them.
    for (size_t script_size : {0, 252, 253, 70'000}) {
        for (bool witnessed : {false, true}) {
            CMutableTransaction mtx;
            // Input 0 stays empty, input 1 carries the script and input 2 the witness. Once one
            // input has a witness, the others each still write a one-byte zero count, which the
            // weight has to include.
            mtx.vin.resize(3);
            const std::vector<unsigned char> bytes(script_size, 0x51);
            mtx.vin[1].scriptSig = CScript(bytes.data(), bytes.data() + bytes.size());
            if (witnessed) mtx.vin[2].scriptWitness.stack = {std::vector<unsigned char>(script_size, 7), {}};
            mtx.vout.resize(2);
            mtx.vout[0].scriptPubKey = mtx.vin[1].scriptSig;
            const CTransaction tx{mtx};
            const size_t stripped{GetSerializeSize(TX_SER_NO_WITNESS(tx))};
            const size_t full{GetSerializeSize(TX_SER_WITH_WITNESS(tx))};
            // Stripped bytes occur in both forms and so count four times, witness bytes only once.
            // Without a witness both sizes are equal and the weight is four times the size.
            EXPECT_EQ(TransactionWeight(tx), static_cast<int32_t>(stripped * 3 + full)) << script_size << witnessed;
        }
    }
}
