#include <net_permissions.h>

#include <gtest/gtest.h>

#include <string>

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
