// What the address manager's tests share: a fixed clock value, literal addresses, the deterministic
// bucket key (the value 1 as stored) and a manager grouping by the test asmap.
#ifndef ZELTAR_TEST_UTIL_ADDRMAN_ENTRIES_H
#define ZELTAR_TEST_UTIL_ADDRMAN_ENTRIES_H

#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>
#include <uint256.h>
#include <util/asmap.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace addrman_test {

inline constexpr int64_t NOW{1'700'000'000};

/** A literal address; a text that is not one fails the test. */
inline CNetAddr Ip(const std::string& text)
{
    const std::optional<CNetAddr> addr{LookupHost(text, /*allow_lookup=*/false)};
    EXPECT_TRUE(addr) << text;
    return addr.value_or(CNetAddr{});
}

inline uint256 DeterministicKey()
{
    uint256 key;
    key.begin()[0] = 1;
    return key;
}

inline std::unique_ptr<NetGroupManager> TestAsmapManager()
{
    std::vector<std::byte> loaded{DecodeAsmap(fs::path{ZELTAR_TEST_DATA_DIR} / "asmap_test.map")};
    EXPECT_FALSE(loaded.empty());
    const std::span<const std::byte> view{loaded};
    return std::make_unique<NetGroupManager>(view, std::move(loaded));
}

} // namespace addrman_test

#endif // ZELTAR_TEST_UTIL_ADDRMAN_ENTRIES_H
