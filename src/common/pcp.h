// Port mapping through NAT-PMP (RFC 6886) and PCP (RFC 6887): the names of the result codes the
// gateways answer with, for the mapping client's log lines. Constant tables; any thread.
#ifndef ZELTAR_COMMON_PCP_H
#define ZELTAR_COMMON_PCP_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

/** NAT-PMP result codes with names, ordered by code. */
inline constexpr std::array<std::pair<uint16_t, std::string_view>, 6> NATPMP_RESULT_NAMES{{
    {0, "SUCCESS"},
    {1, "UNSUPP_VERSION"},
    {2, "NOT_AUTHORIZED"},
    {3, "NETWORK_FAILURE"},
    {4, "NO_RESOURCES"},
    {5, "UNSUPP_OPCODE"},
}};

/** PCP result codes with names, ordered by code. */
inline constexpr std::array<std::pair<uint8_t, std::string_view>, 14> PCP_RESULT_NAMES{{
    {0, "SUCCESS"},
    {1, "UNSUPP_VERSION"},
    {2, "NOT_AUTHORIZED"},
    {3, "MALFORMED_REQUEST"},
    {4, "UNSUPP_OPCODE"},
    {5, "UNSUPP_OPTION"},
    {6, "MALFORMED_OPTION"},
    {7, "NETWORK_FAILURE"},
    {8, "NO_RESOURCES"},
    {9, "UNSUPP_PROTOCOL"},
    {10, "USER_EX_QUOTA"},
    {11, "CANNOT_PROVIDE_EXTERNAL"},
    {12, "ADDRESS_MISMATCH"},
    {13, "EXCESSIVE_REMOTE_PEER"},
}};

/** "NAME (code N)", or "(unknown) (code N)" for a code without a name. */
std::string NATPMPResultText(uint16_t result_code);
std::string PCPResultText(uint8_t result_code);

#endif // ZELTAR_COMMON_PCP_H
