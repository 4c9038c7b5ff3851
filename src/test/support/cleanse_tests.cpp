/*
 * Checks that WipeMemory zeroes the 20 bytes it is given, 10 to 29, leaves those on both sides
 * alone, and writes nothing for a length of zero.
 */
#include <support/cleanse.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(WipeMemory, ZeroesExactlyItsRange)
{
    std::vector<unsigned char> buffer(64, 0xa5);
    WipeMemory(buffer.data() + 10, 20);
    for (size_t i = 0; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], i >= 10 && i < 30 ? 0x00 : 0xa5) << i;
    }
    std::vector<unsigned char> untouched(8, 0xa5);
    WipeMemory(untouched.data() + 4, 0);
    EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](unsigned char b) { return b == 0xa5; }));
}

} // namespace
