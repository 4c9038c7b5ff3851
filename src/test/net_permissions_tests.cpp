#include <net_permissions.h>

#include <netbase.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(NetPermissionDocs, ComposeTheWhitebindHelp)
{
    std::string help = "Bind to the given address and add permission flags to the peers connecting to it. "
                       "Use [host]:port notation for IPv6. Allowed permissions: ";
    for (size_t i = 0; i < NET_PERMISSION_DOCS.size(); ++i) {
        if (i > 0) help += ", ";
        help += NET_PERMISSION_DOCS[i];
    }
    help += ". Specify multiple permissions separated by commas (default: download,noban,mempool,relay). "
            "Can be specified multiple times.";
    EXPECT_EQ(help,
              "Bind to the given address and add permission flags to the peers connecting to it. Use [host]:port "
              "notation for IPv6. Allowed permissions: "
              "bloomfilter (allow requesting KEP37 filtered blocks and transactions), "
              "noban (do not ban for misbehavior; implies download), "
              "forcerelay (relay transactions that are already in the mempool; implies relay), "
              "relay (relay even in -blocksonly mode, and unlimited transaction announcements), "
              "mempool (allow requesting KEP35 mempool contents), "
              "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit), "
              "addr (responses to GETADDR avoid hitting the cache and contain random records with the most "
              "up-to-date info). Specify multiple permissions separated by commas (default: "
              "download,noban,mempool,relay). Can be specified multiple times.");
}

} // namespace

namespace {

using Flags = NetPermissionFlags;

constexpr Flags FlagsOf(uint32_t bits) { return static_cast<Flags>(bits); }

TEST(NetPermissionsToStrings, ListsHeldPermissionsInFixedOrder)
{
    const std::vector<std::pair<uint32_t, std::vector<std::string>>> cases{
        {0xFE, {"bloomfilter", "noban", "forcerelay", "relay", "mempool", "download", "addr"}},
        {0x50, {"noban", "download"}},
        // A compound member is only held with all of its bits.
        {0x10, {}},
        {0x0C, {"forcerelay", "relay"}},
        {0x04, {}},
        {0x80000000, {}},
        {0x800000FE, {"bloomfilter", "noban", "forcerelay", "relay", "mempool", "download", "addr"}},
    };
    for (const auto& [bits, words] : cases) {
        EXPECT_EQ(NetPermissionsToStrings(FlagsOf(bits)), words) << std::hex << bits;
    }
}

/** An output record that a failed parse must leave as it is. */
WhitebindPermissions SentinelWhitebind()
{
    return WhitebindPermissions{FlagsOf(0x2), CService{LookupNumeric("9.9.9.9", 9)}};
}

TEST(ParseWhitebindPermissions, AcceptsPermissionsAndAddressWithPort)
{
    const struct {
        std::string value;
        uint32_t flags;
        std::string service;
    } cases[]{
        {"[2001:db8::1]:1618", 0x80000000, "[2001:db8::1]:1618"},
        {"in,noban@127.0.0.1:1", 0x50, "127.0.0.1:1"},
        {"bloom,forcerelay@127.0.0.1:2", 0x0E, "127.0.0.1:2"},
        {"@127.0.0.1:3", 0x00, "127.0.0.1:3"},
    };
    for (const auto& c : cases) {
        WhitebindPermissions out;
        bilingual_str error{UntranslatedText("stale")};
        ASSERT_TRUE(ParseWhitebindPermissions(c.value, out, error)) << c.value << ": " << error.original;
        EXPECT_EQ(static_cast<uint32_t>(out.flags), c.flags) << c.value;
        EXPECT_EQ(out.service.ToStringAddrPort(), c.service) << c.value;
        EXPECT_EQ(error, bilingual_str{}) << c.value;
    }
}

TEST(ParseWhitebindPermissions, RejectsWithExactTextAndLeavesOutputAlone)
{
    const std::pair<std::string, std::string> cases[]{
        {"noban@[2001:db8::1]", "Need to specify a port with -whitebind: '[2001:db8::1]'"},
        {"noban@127.0.0.1:0", "Need to specify a port with -whitebind: '127.0.0.1:0'"},
        {"noban@", "Cannot resolve -whitebind address: ''"},
        {"out,noban@127.0.0.1:1", "whitebind may only be used for incoming connections (\"out\" was passed)"},
        // "out" is refused before the missing permission is noticed.
        {"out@127.0.0.1:1", "whitebind may only be used for incoming connections (\"out\" was passed)"},
        {"in@127.0.0.1:1", "Only direction was set, no permissions: 'in@127.0.0.1:1'"},
        {"noban@host.example:1", "Cannot resolve -whitebind address: 'host.example:1'"},
        {"relay,Noban@127.0.0.1:1", "Invalid P2P permission: 'Noban'"},
    };
    for (const auto& [value, text] : cases) {
        WhitebindPermissions out{SentinelWhitebind()};
        bilingual_str error;
        EXPECT_FALSE(ParseWhitebindPermissions(value, out, error)) << value;
        EXPECT_EQ(error, UntranslatedText(text)) << value;
        EXPECT_EQ(out.flags, SentinelWhitebind().flags) << value;
        EXPECT_EQ(out.service, SentinelWhitebind().service) << value;
    }
}

TEST(ParseWhitebindPermissions, NeverResolvesHostNames)
{
    // A resolver that would answer a lookup shows any caller that allows one.
    const ResolverFn saved{g_resolver};
    std::vector<bool> lookups_allowed;
    g_resolver = [&](const std::string& name, bool allow_lookup) -> std::vector<CNetAddr> {
        lookups_allowed.push_back(allow_lookup);
        if (name == "host.example" && allow_lookup) return {LookupNumeric("1.2.3.4")};
        return ResolveWithGetAddrInfo(name, false);
    };
    WhitebindPermissions out;
    bilingual_str error;
    const bool parsed{ParseWhitebindPermissions("noban@host.example:1", out, error)};
    g_resolver = saved;

    EXPECT_FALSE(parsed);
    EXPECT_EQ(error.original, "Cannot resolve -whitebind address: 'host.example:1'");
    EXPECT_EQ(lookups_allowed, std::vector<bool>{false});
}

TEST(ParseWhitebindPermissions, TranslatedHalfCarriesTheTranslation)
{
    const std::map<std::string, std::string> translations{
        {"Invalid P2P permission: '%s'", "Ungültige P2P-Berechtigung: '%s'"},
        {"whitebind may only be used for incoming connections (\"out\" was passed)", "whitebind nur für eingehende Verbindungen (\"out\" angegeben)"},
        {"Cannot resolve -%s address: '%s'", "Adresse von -%s nicht auflösbar: '%s'"},
        {"Need to specify a port with -whitebind: '%s'", "Port für -whitebind fehlt: '%s'"},
    };
    g_translation_hook = [&](const char* text) {
        const auto it{translations.find(text)};
        return it == translations.end() ? std::string{text} : it->second;
    };
    std::vector<bilingual_str> errors;
    for (const char* value : {"bogus@127.0.0.1:1", "out,noban@127.0.0.1:1", "noban@", "noban@127.0.0.1"}) {
        WhitebindPermissions out;
        bilingual_str error;
        EXPECT_FALSE(ParseWhitebindPermissions(value, out, error));
        errors.push_back(error);
    }
    g_translation_hook = nullptr;

    EXPECT_EQ(errors, (std::vector<bilingual_str>{
                          {"Invalid P2P permission: 'bogus'", "Ungültige P2P-Berechtigung: 'bogus'"},
                          {"whitebind may only be used for incoming connections (\"out\" was passed)", "whitebind nur für eingehende Verbindungen (\"out\" angegeben)"},
                          {"Cannot resolve -whitebind address: ''", "Adresse von -whitebind nicht auflösbar: ''"},
                          {"Need to specify a port with -whitebind: '127.0.0.1'", "Port für -whitebind fehlt: '127.0.0.1'"},
                      }));
}

TEST(ParseWhitelistPermissions, AcceptsPermissionsDirectionsAndSubnet)
{
    const struct {
        std::string value;
        uint32_t flags;
        PeerDirection direction;
        std::string subnet;
    } cases[]{
        {"2001:db8::/32", 0x80000000, PeerDirection::In, "2001:db8::/32"},
        {"@1.2.3.4", 0x00, PeerDirection::In, "1.2.3.4/32"},
        {"noban,,mempool@1.2.3.4", 0x70, PeerDirection::In, "1.2.3.4/32"},
        {"noban,@1.2.3.4", 0x50, PeerDirection::In, "1.2.3.4/32"},
        {"in,out,relay@1.2.3.4", 0x08, PeerDirection::Both, "1.2.3.4/32"},
        {"out,relay@1.2.3.4", 0x08, PeerDirection::Out, "1.2.3.4/32"},
        {"all@1.2.3.4", 0xFE, PeerDirection::In, "1.2.3.4/32"},
        {"download@10.0.0.0/255.255.0.0", 0x40, PeerDirection::In, "10.0.0.0/16"},
    };
    for (const auto& c : cases) {
        WhitelistPermissions out;
        PeerDirection direction{PeerDirection::None};
        bilingual_str error{UntranslatedText("stale")};
        ASSERT_TRUE(ParseWhitelistPermissions(c.value, out, direction, error)) << c.value << ": " << error.original;
        EXPECT_EQ(static_cast<uint32_t>(out.flags), c.flags) << c.value;
        EXPECT_EQ(direction, c.direction) << c.value;
        EXPECT_EQ(out.subnet.ToString(), c.subnet) << c.value;
        EXPECT_EQ(error, bilingual_str{}) << c.value;
    }
}

TEST(ParseWhitelistPermissions, RejectsWithExactTextAndLeavesOutputsAlone)
{
    const std::pair<std::string, std::string> cases[]{
        {"in@1.2.3.4", "Only direction was set, no permissions: 'in@1.2.3.4'"},
        {"in,out@1.2.3.4", "Only direction was set, no permissions: 'in,out@1.2.3.4'"},
        {"Noban@1.2.3.4", "Invalid P2P permission: 'Noban'"},
        {" noban@1.2.3.4", "Invalid P2P permission: ' noban'"},
        {"relay,bogus,noban@1.2.3.4", "Invalid P2P permission: 'bogus'"},
        // Tokens after the failing one are not examined.
        {"relay,bogus,Noban@1.2.3.4", "Invalid P2P permission: 'bogus'"},
        {"noban@1.2.3.4@5", "Invalid netmask specified in -whitelist: '1.2.3.4@5'"},
        {"noban@10.0.0.0/33", "Invalid netmask specified in -whitelist: '10.0.0.0/33'"},
        {"noban@", "Invalid netmask specified in -whitelist: ''"},
        {"noban@host.example", "Invalid netmask specified in -whitelist: 'host.example'"},
    };
    const WhitelistPermissions sentinel{FlagsOf(0x2), LookupSubNet("9.9.0.0/16")};
    for (const auto& [value, text] : cases) {
        WhitelistPermissions out{sentinel};
        PeerDirection direction{PeerDirection::Both};
        bilingual_str error;
        EXPECT_FALSE(ParseWhitelistPermissions(value, out, direction, error)) << value;
        EXPECT_EQ(error, UntranslatedText(text)) << value;
        EXPECT_EQ(out.flags, sentinel.flags) << value;
        EXPECT_EQ(out.subnet, sentinel.subnet) << value;
        EXPECT_EQ(direction, PeerDirection::Both) << value;
    }
}

TEST(ParsePermissionPrefix, OffsetPointsPastTheFirstAt)
{
    const std::pair<std::string, size_t> cases[]{{"1.2.3.4", 0}, {"@1.2.3.4", 1}, {"noban,,mempool@x@y", 15}};
    for (const auto& [value, expected] : cases) {
        NetPermissionFlags flags;
        size_t offset{99};
        bilingual_str error;
        ASSERT_TRUE(ParsePermissionPrefix(value, flags, nullptr, offset, error)) << value;
        EXPECT_EQ(offset, expected) << value;
    }
}

} // namespace
