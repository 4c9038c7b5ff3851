/*
 * Checks the descriptor checksum on fixed strings, from appending and verifying down to one step
 * of the polynomial. Appending and DescriptorTextChecksum report failure with an empty string,
 * while verifying returns a flag with an error text and, on success, narrows the caller's span to
 * the payload.
 */
#include <script/descriptor_checksum.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DescriptorChecksum, AppendCoversTheTextAsWritten)
{
    EXPECT_EQ(AppendDescriptorChecksum("raw(deadbeef)"), "raw(deadbeef)#89f8spxm");
    EXPECT_EQ(AppendDescriptorChecksum(""), "#7h0w2xvg");
    // Same bytes as the first payload, but upper-case hex gives another checksum: the text is not
    // normalised first.
    EXPECT_EQ(AppendDescriptorChecksum("raw(DEADBEEF)"), "raw(DEADBEEF)#49w2hhz7");
    // A tab is outside the permitted characters, so the result is empty and not the text without a
    // checksum.
    EXPECT_EQ(AppendDescriptorChecksum("raw(dead\tbeef)"), "");
}

TEST(DescriptorChecksum, VerifyReportsTheFirstFaultInOrder)
{
    struct Case {
        std::string text;
        bool require;
        bool ok;
        // Holds the expected payload when ok is true and the expected error otherwise.
        std::string error_or_payload;
    };
    // Joined from pieces because in one literal the hex escape would swallow the following "beef"
    // as more digits.
    const std::string high_byte = std::string("raw(dead") + char(0x80) + "beef)";
    // Rows with two faults fix the order: "raw(dead\tbeef)##" reports the extra '#' and not the
    // tab. A bare trailing '#' fails even when no checksum is required, since it counts as one of
    // length 0.
    const Case cases[] = {
        {"raw(deadbeef)#89f8spxm", true, true, "raw(deadbeef)"},
        {"raw(deadbeef)#89F8SPXM", true, false, "Provided checksum '89F8SPXM' does not match computed checksum '89f8spxm'"},
        {"raw(deadbeef)#89f8spx", true, false, "Expected 8 character checksum, not 7 characters"},
        {"raw(deadbeef)#", false, false, "Expected 8 character checksum, not 0 characters"},
        {"raw(deadbeef)#89f8spxm#89f8spxm", true, false, "Multiple '#' symbols"},
        {"raw(dead\tbeef)##", false, false, "Multiple '#' symbols"},
        {"raw(dead\tbeef)", false, false, "Invalid characters in payload"},
        {"raw(dead\tbeef)#89f8spxm", true, false, "Invalid characters in payload"},
        {high_byte, false, false, "Invalid characters in payload"},
        {high_byte + "#89f8spxm", true, false, "Invalid characters in payload"},
        {"raw(deadbeef)", true, false, "Missing checksum"},
        {"raw(deadbeef)", false, true, "raw(deadbeef)"},
    };
    for (const auto& c : cases) {
        std::span<const char> sp{c.text};
        std::string error;
        std::string checksum;
        const bool ok = VerifyDescriptorChecksum(sp, c.require, error, &checksum);
        ASSERT_EQ(ok, c.ok) << c.text;
        if (ok) {
            EXPECT_EQ(std::string(sp.begin(), sp.end()), c.error_or_payload);
            // The computed checksum is handed back even if the text carried none.
            EXPECT_EQ(checksum, ComputeDescriptorChecksum(sp));
        } else {
            EXPECT_EQ(error, c.error_or_payload) << c.text;
            // On failure the span must still cover the whole input.
            EXPECT_EQ(sp.size(), c.text.size()) << c.text;
            EXPECT_EQ(checksum, "");
        }
    }
}

TEST(DescriptorChecksum, TextChecksumIsEmptyForWrongOrMalformed)
{
    EXPECT_EQ(DescriptorTextChecksum("raw(deadbeef)"), "89f8spxm");
    EXPECT_EQ(DescriptorTextChecksum("raw(deadbeef)#89f8spxm"), "89f8spxm");
    EXPECT_EQ(DescriptorTextChecksum("raw(deadbeef)#89f8spxq"), "");
    EXPECT_EQ(DescriptorTextChecksum("raw(deadbeef)#89f8"), "");
    EXPECT_EQ(DescriptorTextChecksum("raw(dead beef\t)"), "");
}

TEST(DescriptorChecksum, PolyStepFoldsTheTopBitsThroughTheGenerators)
{
    // The state moves up five bits and the new symbol is XORed in: 1 becomes 32, and 32 ^ 31 is
    // 63.
    EXPECT_EQ(ChecksumPolyStep(1, 0), 32U);
    EXPECT_EQ(ChecksumPolyStep(1, 31), 63U);
    // Only the top bit set: the state shifts out entirely and the fifth generator is left.
    EXPECT_EQ(ChecksumPolyStep(uint64_t{1} << 39, 0), 0x644d626ffdULL);
    // The five bits from 35 to 39 select generators, so bit 35 alone leaves the first one.
    EXPECT_EQ(ChecksumPolyStep(uint64_t{1} << 35, 0), 0xf5dee51989ULL);
}

} // namespace
