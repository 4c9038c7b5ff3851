// The address manager's file and the ban list, both read at start-up from the data directory.
// An address file that was read writes a file that reads back to the same manager: the same
// counts and the same entries in the same slots. (Not the same bytes: entries are written in the
// order of a hash map, which a second read need not repeat.) A ban list that was read writes JSON
// that reads back to the same list.
#include <addrman.h>
#include <addrman_impl.h>
#include <net_types.h>
#include <netgroup.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>
#include <univalue.h>

#include <algorithm>
#include <cstddef>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::unique_ptr<AddrMan> Fresh(const NetGroupManager& netgroup)
{
    return std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*check_ratio=*/0);
}

bool SameStoredFields(const AddrInfo& a, const AddrInfo& b)
{
    return static_cast<const CAddress&>(a) == static_cast<const CAddress&>(b) &&
           a.srcAddr == b.srcAddr && a.timeLastSuccess == b.timeLastSuccess && a.nAttemptCount == b.nAttemptCount;
}

/** Every occupied slot of one table, in slot order, with the entry that holds it. */
void CheckSameTable(AddrMan& read, AddrMan& reread, bool tried)
{
    const auto first{read.ListEntries(tried)};
    const auto second{reread.ListEntries(tried)};
    FUZZ_CHECK(first.size() == second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        FUZZ_CHECK(first[i].second == second[i].second);
        FUZZ_CHECK(SameStoredFields(first[i].first, second[i].first));
    }
}

// Format, compatibility, bucket key, both counts and the bucket count.
constexpr size_t HEADER_SIZE{1 + 1 + 32 + 4 + 4 + 4};
constexpr size_t ASMAP_VERSION_SIZE{32};

} // namespace

FUZZ_TARGET_SETUP(addrman_file, fuzz::SetupMain)
{
    static const NetGroupManager netgroup{{}, {}};
    std::unique_ptr<AddrMan> addrman{Fresh(netgroup)};
    DataStream stream{input};
    try {
        stream >> *addrman;
    } catch (const std::ios_base::failure&) {
        return;
    }
    DataStream first;
    first << *addrman;
    std::unique_ptr<AddrMan> again{Fresh(netgroup)};
    DataStream copy{std::span<const std::byte>{first}};
    copy >> *again;
    FUZZ_CHECK(again->Count() == addrman->Count());
    for (int net = 0; net < NET_MAX; ++net) {
        for (const bool in_new : {true, false}) {
            FUZZ_CHECK(again->Count(static_cast<Network>(net), in_new) == addrman->Count(static_cast<Network>(net), in_new));
        }
    }
    CheckSameTable(*addrman, *again, /*tried=*/false);
    CheckSameTable(*addrman, *again, /*tried=*/true);
    // What does not depend on the order of the entries is written the same.
    DataStream second;
    second << *again;
    const std::span<const std::byte> one{first};
    const std::span<const std::byte> two{second};
    FUZZ_CHECK(one.size() == two.size());
    FUZZ_CHECK(one.size() >= HEADER_SIZE + ASMAP_VERSION_SIZE);
    FUZZ_CHECK(std::ranges::equal(one.first(HEADER_SIZE), two.first(HEADER_SIZE)));
    FUZZ_CHECK(std::ranges::equal(one.last(ASMAP_VERSION_SIZE), two.last(ASMAP_VERSION_SIZE)));
}

FUZZ_TARGET_SETUP(ban_list, fuzz::SetupMain)
{
    const std::string text{input.begin(), input.end()};
    UniValue json;
    if (!json.Read(text)) return;
    banmap_t bans;
    try {
        BanMapFromJson(json, bans);
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(!json.IsArray() && !json.IsObject());
        return;
    }
    const UniValue written{BanMapToJson(bans)};
    banmap_t again;
    BanMapFromJson(written, again);
    FUZZ_CHECK(again.size() == bans.size());
    FUZZ_CHECK(BanMapToJson(again).Write() == written.Write());
}
