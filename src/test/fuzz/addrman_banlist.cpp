// The address manager's file and the ban list, both read at start-up from the data directory.
// An address file that was read writes a file that reads back to the same bytes; a ban list
// that was read writes JSON that reads back to the same list.
#include <addrman.h>
#include <net_types.h>
#include <netgroup.h>
#include <streams.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>
#include <univalue.h>

#include <ios>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::unique_ptr<AddrMan> Fresh(const NetGroupManager& netgroup)
{
    return std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*check_ratio=*/0);
}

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
    DataStream second;
    second << *again;
    FUZZ_CHECK(std::ranges::equal(first, second));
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
