/*
 * Checks the streams that work in memory: reading from DataStream and SpanReader, writing through
 * DataStream and ByteVectorWriter, and the wiping of the storage behind DataStream. Integers are
 * stored with the low byte first, so 01 02 reads as 0x0201, and a vector or string is preceded by
 * its length. A read or ignore past the end raises a StreamError and consumes nothing, so the
 * stream can be used further. Reading a DataStream to its end puts the position back to the front
 * of the same buffer.
 */
#include <streams.h>

#include <test/util/hexbytes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ios>
#include <memory>
#include <type_traits>
#include <limits>
#include <string>
#include <vector>

namespace {

std::span<std::byte> Buffer(std::vector<std::byte>& v) { return v; }

TEST(DataStream, ReadToTheEndStartsAgainAtTheFront)
{
    DataStream ds{HexBytes("01 02 03 04")};
    const std::byte* front{ds.data()};
    uint16_t first, second;
    ds >> first;
    EXPECT_EQ(ds.size(), 2u);
    EXPECT_EQ(ds.data(), front + 2);
    ds >> second;
    EXPECT_EQ(first, 0x0201);
    EXPECT_EQ(second, 0x0403);
    EXPECT_TRUE(ds.empty());
    EXPECT_EQ(ds.size(), 0u);

    ds << uint8_t{0xaa};
    EXPECT_EQ(ds.data(), front) << "the write lands at offset 0 of the kept buffer";
    EXPECT_EQ(ToHexText(ds), "aa");

    DataStream skipped{HexBytes("01 02 03")};
    const std::byte* skipped_front{skipped.data()};
    // Skipping to the end has to reset the position just as reading does.
    skipped.ignore(3);
    EXPECT_TRUE(skipped.empty());
    skipped << uint8_t{0xbb};
    EXPECT_EQ(skipped.data(), skipped_front);
}

TEST(DataStream, FailedReadsChangeNothing)
{
    DataStream ds{HexBytes("01 02 03")};
    uint8_t one;
    ds >> one;
    std::vector<std::byte> three(3);
    EXPECT_TRUE(FailsWithStreamError([&] { ds.read(Buffer(three)); }, "DataStream::read(): end of data"));
    EXPECT_TRUE(FailsWithStreamError([&] { ds.ignore(3); }, "DataStream::ignore(): end of data"));
    // A count that would wrap the 64-bit position must not pass the bounds check.
    EXPECT_TRUE(FailsWithStreamError([&] { ds.ignore(std::numeric_limits<size_t>::max()); }, "DataStream::ignore(): end of data"));
    // From position 1 the largest count wraps to 0, while this one reaches 2^64 - 1 without
    // wrapping; both lie beyond the end.
    EXPECT_TRUE(FailsWithStreamError([&] { ds.ignore(std::numeric_limits<size_t>::max() - 1); }, "DataStream::ignore(): end of data"));
    EXPECT_EQ(ToHexText(ds), "0203");

    // Exactly the remaining bytes succeed.
    std::vector<std::byte> two(2);
    ds.read(Buffer(two));
    EXPECT_EQ(ToHexText(two), "0203");
    EXPECT_TRUE(ds.empty());

    std::vector<std::byte> none;
    ds.read(Buffer(none));
    ds.ignore(0);
    EXPECT_TRUE(FailsWithStreamError([&] { ds >> one; }, "DataStream::read(): end of data"));

    DataStream boundary{HexBytes("01 02")};
    boundary.ignore(2);
    EXPECT_TRUE(boundary.empty());
}

TEST(DataStream, WritesAppendBehindUnreadBytes)
{
    DataStream ds;
    ds << uint32_t{1} << std::string{"ab"};
    uint8_t b;
    // Takes the low byte 01 of the number, so three zero bytes remain in front of the string.
    ds >> b;
    ds << uint8_t{9};
    EXPECT_EQ(ToHexText(ds), "000000" "026162" "09");
    // The length is given because the text contains zero bytes. The literal is split since \x02ab
    // would be read as one long hex escape.
    EXPECT_EQ(ds.str(), std::string("\0\0\0\x02" "ab\x09", 7));
    EXPECT_EQ(ds[0], std::byte{0});
    ds.clear();
    EXPECT_TRUE(ds.empty());
}

TEST(SpanReader, ConsumesFromTheFrontAndFailsAtTheBoundary)
{
    const auto bytes{HexBytes("01 02 03 04 05")};
    SpanReader sr{bytes};
    uint16_t value;
    sr >> value;
    EXPECT_EQ(value, 0x0201);
    sr.ignore(1);
    EXPECT_EQ(sr.size(), 2u);
    std::vector<std::byte> three(3);
    EXPECT_TRUE(FailsWithStreamError([&] { sr.read(Buffer(three)); }, "SpanReader::read(): end of data"));
    EXPECT_TRUE(FailsWithStreamError([&] { sr.ignore(3); }, "SpanReader::ignore(): end of data"));
    EXPECT_EQ(sr.size(), 2u);
    sr >> value;
    EXPECT_EQ(value, 0x0504);
    EXPECT_TRUE(sr.empty());
    sr.ignore(0);
    std::vector<std::byte> none;
    sr.read(Buffer(none));
    EXPECT_TRUE(FailsWithStreamError([&] { sr >> value; }, "SpanReader::read(): end of data"));
}

TEST(StreamError, IsAnIosFailureWithTheBareText)
{
    const StreamError error{"DataStream::read(): end of data"};
    const std::ios_base::failure& base{error};
    // The standard class adds the text of its error code to what(); seen through the base, the
    // message must still come out alone.
    EXPECT_STREQ(base.what(), "DataStream::read(): end of data");
    EXPECT_EQ(base.code(), std::io_errc::stream);
    const StreamError copy{error};
    EXPECT_STREQ(copy.what(), error.what());
}

TEST(ByteVectorWriter, OverwritesThenAppends)
{
    std::vector<unsigned char> target{HexBytes("aa bb cc")};
    ByteVectorWriter writer{target, 1};
    writer << uint8_t{0x11};
    EXPECT_EQ(ToHexText(target), "aa11cc");
    // 22 replaces cc, then 33 and 44 are appended, as the position moves from 2 to 5.
    writer << uint16_t{0x3322} << uint8_t{0x44};
    EXPECT_EQ(ToHexText(target), "aa11223344");

    std::vector<unsigned char> fresh;
    // Values after the position are written by the constructor itself: 01, then the length 02 and
    // the bytes 02 03.
    ByteVectorWriter{fresh, 0, uint8_t{1}, std::vector<unsigned char>{2, 3}};
    EXPECT_EQ(ToHexText(fresh), "01020203");
}

TEST(ByteVectorWriter, RefillsAReusedBufferFromTheFront)
{
    std::vector<unsigned char> buffer(3, 0xee);
    {
        ByteVectorWriter writer{buffer, 0};
        writer << uint8_t{0x11} << std::vector<unsigned char>(20, 0x22) << uint32_t{0x33445566};
        // One byte, the vector's length byte, its 20 bytes and the 4 of the integer make 26, with
        // the vector ending at index 21.
        ASSERT_EQ(writer.pos(), 1u + 1 + 20 + 4);
        ASSERT_EQ(buffer.size(), writer.pos());
        EXPECT_EQ(buffer[0], 0x11);
        EXPECT_EQ(buffer[1], 20);
        EXPECT_EQ(buffer[21], 0x22);
        EXPECT_EQ(buffer[22], 0x66);
        EXPECT_EQ(buffer[25], 0x33);
    }
    // A shorter refill overwrites from the front and leaves the rest of the buffer as it was.
    ByteVectorWriter again{buffer, 0};
    again << uint16_t{0x0201};
    // The bytes of this fill are those before pos(); the buffer's size stays 26 and says nothing
    // about it.
    EXPECT_EQ(again.pos(), 2u);
    EXPECT_EQ(buffer.size(), 26u);
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[1], 0x02);
    EXPECT_EQ(buffer[2], 0x22);
}

TEST(ByteVectorWriterDeathTest, PositionBeyondTheVectorIsAnInternalError)
{
    std::vector<unsigned char> target(2);
    // Position 2, the size, would append; 3 would leave a gap. The parentheses are escaped as the
    // expected text is a regular expression.
    EXPECT_DEATH(ByteVectorWriter(target, 3) << uint8_t{1}, "Assertion `nPos <= vchData.size\\(\\)' failed");
}

} // namespace

namespace {

/** Records, for every block handed back, whether all its bytes were zero. */
template <typename T>
struct InspectingAllocator {
    using value_type = T;
    // Shared by all allocators of the same T, so a test has to clear it first.
    static inline std::vector<bool> blocks_zero_at_release;

    InspectingAllocator() noexcept = default;
    template <typename U>
    InspectingAllocator(const InspectingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, size_t n) noexcept
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        // The bytes are inspected before the block is given back, as they may not be read after
        // that.
        blocks_zero_at_release.push_back(std::all_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b == 0; }));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    friend bool operator==(const InspectingAllocator&, const InspectingAllocator<U>&) noexcept { return true; }
};

TEST(DataStream, StorageIsWipedWhenReleasedOrRegrown)
{
    // Ties the result to DataStream: the part below tests its allocator template on top of the
    // inspecting one.
    static_assert(std::is_same_v<DataStream::vector_type::allocator_type, zero_after_free_allocator<std::byte>>);
    auto& released = InspectingAllocator<std::byte>::blocks_zero_at_release;
    released.clear();
    {
        std::vector<std::byte, zero_after_free_allocator<std::byte, InspectingAllocator<std::byte>>> buffer;
        for (int i = 0; i < 1000; i++) buffer.push_back(std::byte{0x5a}); // regrows several times
        buffer.clear();
        buffer.shrink_to_fit();
        for (int i = 0; i < 10; i++) buffer.push_back(std::byte{0xa5});
    }
    // The minimum keeps the next check from passing on an empty or nearly empty list.
    ASSERT_GE(released.size(), 5u);
    EXPECT_TRUE(std::all_of(released.begin(), released.end(), [](bool zero) { return zero; }));
}

} // namespace
