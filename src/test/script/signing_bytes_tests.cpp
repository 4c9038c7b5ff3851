/*
 * Checks two byte helpers: serializing a public key, and a map lookup that writes its output only
 * when the key is present.
 */
#include <script/signing_bytes.h>

#include <pubkey.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

TEST(PubKeyToBytes, LengthFollowsTheHeaderByte)
{
    // A header of 0x05 marks no valid key, so CPubKey ends with size 0 and the result is empty.
    const std::pair<unsigned char, size_t> rows[]{{0x02, 33}, {0x04, 65}, {0x06, 65}, {0x05, 0}};
    for (const auto& [header, expected] : rows) {
        // The 0x05 row also gets 65 bytes, so its empty result comes from the header and not from
        // a short input.
        std::vector<unsigned char> bytes(expected == 33 ? 33 : 65, 0x11);
        bytes[0] = header;
        const std::vector<unsigned char> out{PubKeyToBytes(CPubKey{bytes})};
        EXPECT_EQ(out.size(), expected) << int{header};
        if (expected > 0) {
            EXPECT_EQ(out, bytes);
        }
    }
}

TEST(LookupBytesMap, CopiesAPresentValueAndLeavesOutAloneOtherwise)
{
    const std::map<std::vector<unsigned char>, std::vector<unsigned char>> map{{{1, 2}, {9, 9, 9}}, {{1}, {7}}};
    std::vector<unsigned char> out{0x55};
    // {1, 2, 3} extends the stored key {1, 2}, so only an exact match may count.
    EXPECT_FALSE(LookupBytesMap(map, {1, 2, 3}, out));
    EXPECT_EQ(out, std::vector<unsigned char>{0x55});
    EXPECT_TRUE(LookupBytesMap(map, {1, 2}, out));
    EXPECT_EQ(out, (std::vector<unsigned char>{9, 9, 9}));
    EXPECT_TRUE(LookupBytesMap(map, {1}, out));
    EXPECT_EQ(out, std::vector<unsigned char>{7});
}
