// The start-up refusal of option values the node could not live with later: each bound at and
// beyond its edge, the script cache bound on a small machine, path values that are not UTF-8
// from the command line or a configuration file, named with their bytes escaped, and an RPC port
// that one of the node's own listeners takes.
#include <init/option_values.h>

#include <common/args.h>
#include <test/util/node_args.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

/** The refusal text, or nothing when every value is accepted. */
std::optional<std::string> Refusal(const std::vector<std::string>& command_line, const std::string& config = {},
                                   std::optional<size_t> total_memory = size_t{64} << 30)
{
    ArgsManager args;
    FillNodeArgs(args, command_line, config);
    const util::Result<void> checked{init::CheckOptionValues(args, total_memory)};
    if (checked) return std::nullopt;
    return checked.error().original;
}

} // namespace

TEST(CheckOptionValues, BoundsAtAndBeyondTheirEdges)
{
    const std::string timeout{"-rpcservertimeout must be a number from -1 to 2147483647"};
    const std::string mocktime{"-mocktime must be at most 4294960095"};
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> refusal;
    } cases[]{
        {{}, std::nullopt},
        {{"-rpcservertimeout=-1"}, std::nullopt},
        {{"-rpcservertimeout=0"}, std::nullopt},
        {{"-rpcservertimeout=2147483647"}, std::nullopt},
        {{"-rpcservertimeout=-2"}, timeout},
        {{"-rpcservertimeout=-86400"}, timeout},
        {{"-rpcservertimeout=2147483648"}, timeout},
        {{"-rpcthreads=1024"}, std::nullopt},
        // Values below one keep meaning one thread.
        {{"-rpcthreads=0"}, std::nullopt},
        {{"-rpcthreads=1025"}, "-rpcthreads must be at most 1024"},
        {{"-rpcthreads=2147483648"}, "-rpcthreads must be at most 1024"},
        {{"-maxsigcachesize=4096"}, std::nullopt},
        {{"-maxsigcachesize=4097"}, "-maxsigcachesize must be at most 4096"},
        {{"-maxsigcachesize=99999999999999999999"}, "-maxsigcachesize must be at most 4096"},
        // Two hours below the last block time, so blocks can be made at it.
        {{"-mocktime=4294960095"}, std::nullopt},
        {{"-mocktime=4294960096"}, mocktime},
        {{"-mocktime=9223372036"}, mocktime},
        {{"-mocktime=9223372037"}, mocktime},
        {{"-mocktime=99999999999999999999"}, mocktime},
        // The first refused option in the table's order is named.
        {{"-mocktime=9223372037", "-rpcthreads=5000"}, "-rpcthreads must be at most 1024"},
        // Budgets whose sums in bytes must stay in range; values below the -dbcache minimum mean it.
        {{"-dbcache=100000000000", "-maxmempool=100000000000"}, std::nullopt},
        {{"-dbcache=-1"}, std::nullopt},
        {{"-dbcache=100000000001"}, "-dbcache must be at most 100000000000"},
        {{"-dbcache=8796093022208"}, "-dbcache must be at most 100000000000"},
        {{"-maxmempool=0"}, std::nullopt},
        {{"-maxmempool=100000000001"}, "-maxmempool must be a number from 0 to 100000000000"},
        {{"-maxmempool=9223372036854"}, "-maxmempool must be a number from 0 to 100000000000"},
        {{"-maxmempool=-1"}, "-maxmempool must be a number from 0 to 100000000000"},
        // 40 clusters of the largest size fill the largest pool exactly.
        {{"-limitclustersize=2500000000000", "-maxmempool=100000000000"}, std::nullopt},
        {{"-limitclustersize=2500000000001"}, "-limitclustersize must be a number from 0 to 2500000000000"},
        {{"-limitclustersize=230584300921369"}, "-limitclustersize must be a number from 0 to 2500000000000"},
        {{"-limitclustersize=-1"}, "-limitclustersize must be a number from 0 to 2500000000000"},
        {{"-maxtipage=0"}, std::nullopt},
        {{"-maxtipage=9223372036854775807"}, std::nullopt},
        {{"-maxtipage=-1"}, "-maxtipage must be at least 0"},
        {{"-maxtipage=-9223372036854775808"}, "-maxtipage must be at least 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "defaults" : c.args.front());
        EXPECT_EQ(Refusal(c.args), c.refusal);
    }
}

TEST(CheckOptionValues, ScriptCacheBoundIsHalfOfASmallMachinesMemory)
{
    EXPECT_EQ(init::SigCacheLimitMib(size_t{1} << 30), 512);
    EXPECT_EQ(init::SigCacheLimitMib(size_t{64} << 30), init::MAX_SIG_CACHE_MIB);
    EXPECT_EQ(init::SigCacheLimitMib(std::nullopt), init::MAX_SIG_CACHE_MIB);
    EXPECT_EQ(Refusal({"-maxsigcachesize=513"}, {}, size_t{1} << 30), "-maxsigcachesize must be at most 512");
    EXPECT_EQ(Refusal({"-maxsigcachesize=512"}, {}, size_t{1} << 30), std::nullopt);
}

TEST(CheckOptionValues, PathsThatAreNotUtf8AreNamedWithTheirBytesEscaped)
{
    const std::string bad{"/tmp/a\xff\\b\x01\xc3"};
    const std::string shown{R"("/tmp/a\xff\x5cb\x01\xc3")"};
    for (const char* name : {"-datadir", "-conf", "-settings", "-loadblock", "-pid", "-debuglogfile", "-blocksdir", "-walletdir", "-rpccookiefile",
                             "-asmap", "-dumptxoutsetpause", "-minerauthoritypqkeyfile"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Refusal({std::string{name} + "=" + bad}), std::string{name} + " names a path that is not UTF-8: " + shown);
        // A configuration file cannot name another one with conf=.
        if (std::string_view{name} != "-conf") {
            EXPECT_EQ(Refusal({}, std::string{name + 1} + "=" + bad + "\n"), std::string{name} + " names a path that is not UTF-8: " + shown);
        }
        EXPECT_EQ(Refusal({std::string{name} + "=/tmp/\xc3\xa9t\xc3\xa9"}), std::nullopt);
    }
    // Every -loadblock file is read, so every one counts; of the others only the last value is used.
    EXPECT_EQ(Refusal({"-loadblock=" + bad, "-loadblock=/tmp/fine"}), "-loadblock names a path that is not UTF-8: " + shown);
    EXPECT_EQ(Refusal({"-pid=" + bad, "-pid=/tmp/fine"}), std::nullopt);
}

TEST(CheckOwnPorts, RpcPortTakenByTheNodesOwnListeners)
{
    const std::string onion{"-rpcport=18445 is the port the onion service binds (-port + 1); choose another"};
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> refusal;
    } cases[]{
        {{"-server", "-port=18444", "-rpcport=18443"}, std::nullopt},
        {{"-server", "-port=18444", "-rpcport=18445"}, onion},
        // The onion service's address is bound whether or not the node asks Tor for a service.
        {{"-server", "-port=18444", "-rpcport=18445", "-listenonion=0"}, onion},
        {{"-server", "-port=18444", "-rpcport=18444"}, "-rpcport=18444 is the port the node listens on (-port); choose another"},
        {{"-server", "-rpcport=18445"}, "-rpcport=18445 is the port the onion service binds (-port + 1); choose another"},
        {{"-server", "-port=65535", "-rpcport=1"}, std::nullopt},
        // Without the RPC server, without listening or with addresses of the user's choice, nothing clashes here.
        {{"-port=18444", "-rpcport=18445"}, std::nullopt},
        {{"-server", "-listen=0", "-port=18444", "-rpcport=18445"}, std::nullopt},
        {{"-server", "-bind=127.0.0.1:18444", "-port=18444", "-rpcport=18445"}, std::nullopt},
        {{"-server", "-whitebind=127.0.0.1:18444", "-port=18444", "-rpcport=18444"}, std::nullopt},
        // -rpcbind counts only with -rpcallowip; then only addresses covering 127.0.0.1 at -rpcport clash.
        {{"-server", "-rpcbind=10.0.0.1", "-port=18444", "-rpcport=18445"}, onion},
        {{"-server", "-rpcbind=10.0.0.1", "-rpcallowip=10.0.0.0/8", "-port=18444", "-rpcport=18445"}, std::nullopt},
        {{"-server", "-rpcbind=127.0.0.1:18443", "-rpcallowip=127.0.0.1", "-port=18444", "-rpcport=18445"}, std::nullopt},
        {{"-server", "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1", "-port=18444", "-rpcport=18445"}, onion},
        {{"-server", "-rpcbind=0.0.0.0", "-rpcallowip=0.0.0.0/0", "-port=18444", "-rpcport=18445"}, onion},
        {{"-server", "-rpcbind=::", "-rpcallowip=::/0", "-port=18444", "-rpcport=18444"},
         "-rpcport=18444 is the port the node listens on (-port); choose another"},
        // An -rpcbind address with a port of its own is named as given.
        {{"-server", "-rpcbind=127.0.0.1:18445", "-rpcallowip=127.0.0.1", "-port=18444"},
         "-rpcbind=127.0.0.1:18445 is the port the onion service binds (-port + 1); choose another"},
        {{"-server", "-rpcbind=127.0.0.1:18443", "-rpcbind=[::]:18445", "-rpcallowip=127.0.0.1", "-port=18444"},
         "-rpcbind=[::]:18445 is the port the onion service binds (-port + 1); choose another"},
        {{"-server", "-rpcbind=0.0.0.0:18444", "-rpcallowip=0.0.0.0/0", "-port=18444"},
         "-rpcbind=0.0.0.0:18444 is the port the node listens on (-port); choose another"},
        // Any IPv4 address at -port keeps the node from binding 0.0.0.0 there; the onion service's is 127.0.0.1 only.
        {{"-server", "-rpcbind=10.0.0.1:18444", "-rpcallowip=10.0.0.0/8", "-port=18444"},
         "-rpcbind=10.0.0.1:18444 is the port the node listens on (-port); choose another"},
        {{"-server", "-rpcbind=10.0.0.1:18445", "-rpcallowip=10.0.0.0/8", "-port=18444"}, std::nullopt},
        // IPv6 is bound apart and may fail without ending the start.
        {{"-server", "-rpcbind=[::1]:18444", "-rpcallowip=::1", "-port=18444"}, std::nullopt},
        // -whitebind without -bind: the addresses listed and the onion service's.
        {{"-server", "-whitebind=127.0.0.1:18446", "-port=18444", "-rpcport=18445"}, onion},
        {{"-server", "-whitebind=127.0.0.1:18446", "-rpcbind=127.0.0.1:18445", "-rpcallowip=127.0.0.1", "-port=18444"},
         "-rpcbind=127.0.0.1:18445 is the port the onion service binds (-port + 1); choose another"},
        {{"-server", "-whitebind=127.0.0.1:18446", "-port=18444", "-rpcport=18444"}, std::nullopt},
        {{"-server", "-bind=127.0.0.1:18444", "-rpcbind=127.0.0.1:18445", "-rpcallowip=127.0.0.1", "-port=18444"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-regtest"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        ArgsManager registry;
        FillNodeArgs(registry, args);
        const util::Result<void> checked{init::CheckOwnPorts(registry, 18444, 18443)};
        EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>{checked.error().original}, c.refusal);
    }
}
