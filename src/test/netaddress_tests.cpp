#include <netaddress.h>

#include <prevector.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>

namespace {

using AddressBytes = prevector<16, uint8_t>;

AddressBytes CountingBytes(size_t size)
{
    AddressBytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    return bytes;
}

TEST(HasPrefix, ComparesTheFirstSixBytesOfInlineAndHeapAddresses)
{
    constexpr std::array<uint8_t, 6> own{1, 2, 3, 4, 5, 6};
    constexpr std::array<uint8_t, 6> sixth_differs{1, 2, 3, 4, 5, 7};

    const AddressBytes ipv4{CountingBytes(4)};
    EXPECT_FALSE(HasPrefix(ipv4, own));
    EXPECT_FALSE(HasPrefix(ipv4, std::array<uint8_t, 6>{}));

    const AddressBytes inline_16{CountingBytes(16)};
    const AddressBytes heap_32{CountingBytes(32)};
    EXPECT_EQ(inline_16.allocated_memory(), 0u);
    EXPECT_GT(heap_32.allocated_memory(), 0u);
    for (const AddressBytes* address : {&inline_16, &heap_32}) {
        EXPECT_TRUE(HasPrefix(*address, own));
        EXPECT_FALSE(HasPrefix(*address, sixth_differs));
    }

    EXPECT_TRUE(HasPrefix(CountingBytes(6), own));
    EXPECT_FALSE(HasPrefix(CountingBytes(5), own));
}

} // namespace
