// The start-up refusal of option values the node could not live with later: each bound at and
// beyond its edge, the script cache bound on a small machine, and path values that are not UTF-8
// from the command line or a configuration file, named with their bytes escaped.
#include <init/option_values.h>

#include <common/args.h>
#include <test/util/node_args.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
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
        {{"-mocktime=9223372036"}, std::nullopt},
        {{"-mocktime=9223372037"}, "-mocktime must be at most 9223372036"},
        {{"-mocktime=99999999999999999999"}, "-mocktime must be at most 9223372036"},
        // The first refused option in the table's order is named.
        {{"-mocktime=9223372037", "-rpcthreads=5000"}, "-rpcthreads must be at most 1024"},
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
    for (const char* name : {"-loadblock", "-pid", "-debuglogfile", "-blocksdir", "-walletdir", "-rpccookiefile"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Refusal({std::string{name} + "=" + bad}), std::string{name} + " names a path that is not UTF-8: " + shown);
        EXPECT_EQ(Refusal({}, std::string{name + 1} + "=" + bad + "\n"), std::string{name} + " names a path that is not UTF-8: " + shown);
        EXPECT_EQ(Refusal({std::string{name} + "=/tmp/\xc3\xa9t\xc3\xa9"}), std::nullopt);
    }
    // Every -loadblock file is read, so every one counts; of the others only the last value is used.
    EXPECT_EQ(Refusal({"-loadblock=" + bad, "-loadblock=/tmp/fine"}), "-loadblock names a path that is not UTF-8: " + shown);
    EXPECT_EQ(Refusal({"-pid=" + bad, "-pid=/tmp/fine"}), std::nullopt);
}
