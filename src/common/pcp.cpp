#include <common/pcp.h>

#include <tinyformat.h>

#include <algorithm>

namespace {

template <typename Table, typename Code>
std::string ResultText(const Table& table, Code code)
{
    const auto it = std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == code; });
    const std::string_view name = it == table.end() ? std::string_view{"(unknown)"} : it->second;
    // Widened so that a one-byte code prints as a number.
    return tinyformat::FormatToString("%s (code %d)", name, static_cast<unsigned int>(code));
}

} // namespace

std::string NATPMPResultText(uint16_t result_code) { return ResultText(NATPMP_RESULT_NAMES, result_code); }

std::string PCPResultText(uint8_t result_code) { return ResultText(PCP_RESULT_NAMES, result_code); }
