// The permission words, their listing, and the parsers of -whitebind and -whitelist values
// (permissions, then for a whitelist the directions, before the address or subnet).
#include <net_permissions.h>

#include <common/messages.h>
#include <netbase.h>
#include <util/translation.h>

#include <optional>
#include <utility>

namespace {

/** The words in listing order, each with the member it names. */
constexpr std::array<std::pair<std::string_view, NetPermissionFlags>, 7> PERMISSION_WORDS{{
    {"bloomfilter", NetPermissionFlags::BloomFilter},
    {"noban", NetPermissionFlags::NoBan},
    {"forcerelay", NetPermissionFlags::ForceRelay},
    {"relay", NetPermissionFlags::Relay},
    {"mempool", NetPermissionFlags::Mempool},
    {"download", NetPermissionFlags::Download},
    {"addr", NetPermissionFlags::Addr},
}};

// Two words have no entry in PERMISSION_WORDS: "bloom" is a shorter spelling of "bloomfilter", and
// "all" gives the whole set, which leaves out Implicit. Neither is listed by
// NetPermissionsToStrings. Matching is exact and case-sensitive, and nullopt becomes an error in
// the parser.
std::optional<NetPermissionFlags> PermissionOfWord(std::string_view token)
{
    if (token == "bloom") return NetPermissionFlags::BloomFilter;
    if (token == "all") return NetPermissionFlags::All;
    for (const auto& [word, member] : PERMISSION_WORDS) {
        if (token == word) return member;
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> NetPermissionsToStrings(NetPermissionFlags flags)
{
    std::vector<std::string> words;
    for (const auto& [word, member] : PERMISSION_WORDS) {
        // NoBan yields both "noban" and "download", because it carries the Download bit; Download
        // by itself yields only "download".
        if (HasPermission(flags, member)) words.emplace_back(word);
    }
    return words;
}

// Works on local flags and direction and copies them out at the end, so an error leaves the
// caller's values alone; offset moves during the scan and has a meaning only on success. For
// "noban,out@" plus an address, offset goes from 0 to 6 to 9, the step over "@" makes it 10, and
// the address starts there.
bool ParsePermissionPrefix(const std::string& value, NetPermissionFlags& output, PeerDirection* output_direction, size_t& offset, bilingual_str& error)
{
    NetPermissionFlags flags{NetPermissionFlags::None};
    PeerDirection direction{PeerDirection::None};
    offset = 0;

    const size_t at{value.find('@')};
    if (at == std::string::npos) {
        // No "@" at all differs from an empty list before it: a value that begins with "@" ends up
        // with None, not Implicit.
        flags = NetPermissionFlags::Implicit;
        direction = PeerDirection::In;
    } else {
        const std::string_view list{std::string_view{value}.substr(0, at)};
        while (offset < list.size()) {
            const size_t comma{list.find(',', offset)};
            const std::string_view token{list.substr(offset, comma == std::string_view::npos ? std::string_view::npos : comma - offset)};
            // The comma is counted only if there was one, so after the last word offset equals the
            // list length and the loop ends.
            offset += token.size() + (comma == std::string_view::npos ? 0 : 1);

            // Doubled and trailing commas are tolerated: "relay,,addr" gives the same set as
            // "relay,addr".
            if (token.empty()) continue;
            if (token == "in") {
                direction = direction | PeerDirection::In;
            } else if (token == "out") {
                if (output_direction == nullptr) {
                    error = util::TranslateLiteral(util::TranslatableLiteral{"whitebind may only be used for incoming connections (\"out\" was passed)", &g_translation_hook});
                    return false;
                }
                direction = direction | PeerDirection::Out;
            } else if (const auto member{PermissionOfWord(token)}) {
                flags = flags | *member;
            } else {
                error = tinyformat::FormatBilingual("Invalid P2P permission: '%s'", std::string{token});
                return false;
            }
        }
        ++offset;

        // Without a direction word the entry applies to incoming peers. An empty list passes
        // through here too, while a direction word alone, as in "in@", is refused below.
        if (direction == PeerDirection::None) {
            direction = PeerDirection::In;
        } else if (flags == NetPermissionFlags::None) {
            error = tinyformat::FormatBilingual("Only direction was set, no permissions: '%s'", value);
            return false;
        }
    }

    output = flags;
    if (output_direction) *output_direction = direction;
    error = bilingual_str{};
    return true;
}

bool ParseWhitebindPermissions(const std::string& value, WhitebindPermissions& output, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t offset;
    // The null direction makes "out" an error, since a listening address has no outgoing side.
    if (!ParsePermissionPrefix(value, flags, /*output_direction=*/nullptr, offset, error)) return false;

    const std::string address{value.substr(offset)};
    // With 0 as the default port, the test below catches both a missing port and an explicit 0.
    const std::optional<CService> service{LookupService(address, /*default_port=*/0, /*allow_lookup=*/false)};
    if (!service) {
        error = common::CannotResolveAddressMessage("whitebind", address);
        return false;
    }
    if (service->GetPort() == 0) {
        error = tinyformat::FormatBilingual("Need to specify a port with -whitebind: '%s'", address);
        return false;
    }

    output.flags = flags;
    output.service = *service;
    error = bilingual_str{};
    return true;
}

bool ParseWhitelistPermissions(const std::string& value, WhitelistPermissions& output, PeerDirection& output_direction, bilingual_str& error)
{
    NetPermissionFlags flags;
    PeerDirection direction;
    size_t offset;
    if (!ParsePermissionPrefix(value, flags, &direction, offset, error)) return false;

    const std::string address{value.substr(offset)};
    const CSubNet subnet{LookupSubNet(address)};
    // A bad address and a bad mask both arrive here as an invalid subnet, hence one message for
    // the two.
    if (!subnet.IsValid()) {
        error = tinyformat::FormatBilingual("Invalid netmask specified in -whitelist: '%s'", address);
        return false;
    }

    output.flags = flags;
    output.subnet = subnet;
    output_direction = direction;
    error = bilingual_str{};
    return true;
}
