#include <common/pcp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(PortMappingResultText, NamesListedCodesAndMarksOthersUnknown)
{
    const char* const natpmp_names[] = {"SUCCESS", "UNSUPP_VERSION", "NOT_AUTHORIZED", "NETWORK_FAILURE", "NO_RESOURCES",
                                        "UNSUPP_OPCODE"};
    for (uint16_t code = 0; code < 6; ++code) {
        EXPECT_EQ(NATPMPResultText(code), std::string{natpmp_names[code]} + " (code " + std::to_string(code) + ")");
    }
    const char* const pcp_names[] = {"SUCCESS", "UNSUPP_VERSION", "NOT_AUTHORIZED", "MALFORMED_REQUEST", "UNSUPP_OPCODE",
                                     "UNSUPP_OPTION", "MALFORMED_OPTION", "NETWORK_FAILURE", "NO_RESOURCES",
                                     "UNSUPP_PROTOCOL", "USER_EX_QUOTA", "CANNOT_PROVIDE_EXTERNAL", "ADDRESS_MISMATCH",
                                     "EXCESSIVE_REMOTE_PEER"};
    for (uint8_t code = 0; code < 14; ++code) {
        EXPECT_EQ(PCPResultText(code), std::string{pcp_names[code]} + " (code " + std::to_string(code) + ")");
    }
    EXPECT_EQ(NATPMP_RESULT_NAMES.size(), 6u);
    EXPECT_EQ(PCP_RESULT_NAMES.size(), 14u);

    EXPECT_EQ(NATPMPResultText(2), "NOT_AUTHORIZED (code 2)");
    EXPECT_EQ(PCPResultText(2), "NOT_AUTHORIZED (code 2)");
    EXPECT_EQ(NATPMPResultText(6), "(unknown) (code 6)");
    EXPECT_EQ(PCPResultText(14), "(unknown) (code 14)");
    EXPECT_EQ(NATPMPResultText(65'535), "(unknown) (code 65535)");
    EXPECT_EQ(PCPResultText(255), "(unknown) (code 255)");
}

} // namespace
