#include <node/caches.h>

#include <common/args.h>
#include <kernel/caches.h>
#include <test/util/message_box_recorder.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {
constexpr size_t MiB{size_t{1} << 20};
constexpr size_t GiB{size_t{1} << 30};
constexpr size_t SIZE_MAXIMUM{std::numeric_limits<size_t>::max()};

using Options = std::vector<std::pair<std::string, std::string>>;

void Apply(ArgsManager& args, const Options& options)
{
    for (const auto& [name, value] : options) args.ForceSetOption(name, value);
}

std::string Describe(const node::CacheSizes& s)
{
    return "tx " + std::to_string(s.tx_index_bytes) + " filter " + std::to_string(s.filter_index_bytes) + " txospender " +
           std::to_string(s.txospender_index_bytes) + " block tree " + std::to_string(s.kernel.block_tree_db_bytes) + " coins db " +
           std::to_string(s.kernel.coins_db_bytes) + " coins " + std::to_string(s.kernel.coins_bytes);
}
} // namespace

TEST(CacheSizes, DivideTheBudgetInOrderWithCapsAndMinimum)
{
    struct Case {
        const char* name;
        Options options;
        size_t filter_indexes;
        std::optional<size_t> memory;
        node::CacheSizes expected;
    };
    const kernel::CacheSizes minimum{524'288, 1'835'008, 1'835'008};
    const std::vector<Case> cases{
        {"default on 1 GiB", {}, 0, 1 * GiB, {0, 0, 0, {2 * MiB, 8 * MiB, 461'373'440}}},
        {"default just under 4 GiB", {}, 0, 4 * GiB - 1, {0, 0, 0, {2 * MiB, 8 * MiB, 461'373'440}}},
        {"default on 4 GiB", {}, 0, 4 * GiB, {0, 0, 0, {2 * MiB, 8 * MiB, 1'063'256'064}}},
        {"default on 64 GiB", {}, 0, 64 * GiB, {0, 0, 0, {2 * MiB, 8 * MiB, 1'063'256'064}}},
        {"default with unknown memory", {}, 0, std::nullopt, {0, 0, 0, {2 * MiB, 8 * MiB, 461'373'440}}},
        {"zero", {{"-dbcache", "0"}}, 0, 8 * GiB, {0, 0, 0, minimum}},
        {"negative", {{"-dbcache", "-5"}}, 0, 8 * GiB, {0, 0, 0, minimum}},
        {"below the minimum", {{"-dbcache", "3"}}, 0, 8 * GiB, {0, 0, 0, minimum}},
        {"the minimum", {{"-dbcache", "4"}}, 0, 8 * GiB, {0, 0, 0, minimum}},
        {"1024 with a transaction index and a filter index", {{"-dbcache", "1024"}, {"-txindex", "1"}}, 1, 8 * GiB,
         {128 * MiB, 112 * MiB, 0, {2 * MiB, 8 * MiB, 774 * MiB}}},
        {"the spender index takes its eighth after the transaction index", {{"-dbcache", "1024"}, {"-txindex", "1"}, {"-txospenderindex", "1"}}, 2, 8 * GiB,
         {128 * MiB, 49 * MiB, 112 * MiB, {2 * MiB, 8 * MiB, 676 * MiB}}},
        {"the spender index alone", {{"-dbcache", "1024"}, {"-txospenderindex", "1"}}, 0, 8 * GiB,
         {0, 0, 128 * MiB, {2 * MiB, 8 * MiB, 886 * MiB}}},
        {"indexes switched off", {{"-dbcache", "1024"}, {"-txindex", "0"}, {"-txospenderindex", "0"}}, 0, 8 * GiB,
         {0, 0, 0, {2 * MiB, 8 * MiB, 1014 * MiB}}},
        {"index shares are capped at 1 GiB", {{"-dbcache", "16384"}, {"-txindex", "1"}}, 1, 8 * GiB,
         {1 * GiB, 1 * GiB, 0, {2 * MiB, 8 * MiB, 14 * GiB - 10 * MiB}}},
        // One eighth of 1000 MiB is 131,072,000 bytes; the two left by rounding stay in the budget.
        {"three filter indexes split one eighth", {{"-dbcache", "1000"}}, 3, 8 * GiB,
         {0, 43'690'666, 0, {2 * MiB, 8 * MiB, 1000 * MiB - 131'071'998 - 10 * MiB}}},
        {"the largest budget that fits", {{"-dbcache", "17592186044415"}}, 0, 8 * GiB,
         {0, 0, 0, {2 * MiB, 8 * MiB, SIZE_MAXIMUM - MiB + 1 - 10 * MiB}}},
        {"2^44 MiB saturates", {{"-dbcache", "17592186044416"}}, 0, 8 * GiB, {0, 0, 0, {2 * MiB, 8 * MiB, SIZE_MAXIMUM - 10 * MiB}}},
        {"far beyond saturates", {{"-dbcache", "9223372036854775807"}}, 1, 8 * GiB,
         {0, 1 * GiB, 0, {2 * MiB, 8 * MiB, SIZE_MAXIMUM - 1 * GiB - 10 * MiB}}},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        Apply(args, c.options);
        EXPECT_EQ(Describe(node::ComputeCacheSizes(args, c.filter_indexes, c.memory)), Describe(c.expected)) << c.name;
    }
}

TEST(CacheSizes, BudgetInBytes)
{
    EXPECT_EQ(node::GetDefaultDBCache(std::nullopt), 471'859'200u);
    EXPECT_EQ(node::GetDefaultDBCache(4 * GiB - 1), 471'859'200u);
    EXPECT_EQ(node::GetDefaultDBCache(4 * GiB), 1'073'741'824u);
    const std::vector<std::pair<std::string, size_t>> cases{
        {"-1", 4 * MiB}, {"5", 5 * MiB}, {"17592186044415", SIZE_MAXIMUM - MiB + 1}, {"17592186044416", SIZE_MAXIMUM},
        // Text that is no number counts as 0, as everywhere in the option readers.
        {"lots", 4 * MiB},
    };
    for (const auto& [value, bytes] : cases) {
        ArgsManager args;
        args.ForceSetOption("-dbcache", value);
        EXPECT_EQ(node::DbCacheBytes(args, 8 * GiB), bytes) << value;
    }
    ArgsManager unset;
    EXPECT_EQ(node::DbCacheBytes(unset, 8 * GiB), 1 * GiB);
    EXPECT_EQ(node::DbCacheBytes(unset, 2 * GiB), 450 * MiB);
}

TEST(CacheSizes, WarnsWhenTheBudgetIsLargeForTheMemory)
{
    struct Case {
        std::optional<size_t> memory;
        std::optional<std::string> dbcache;
        std::string warning;
    };
    const std::vector<Case> cases{
        {8 * GiB, "6143", ""},
        {8 * GiB, "6144", "A 6144 MiB dbcache may be too large for a system memory of only 8192 MiB."},
        {2'147'483'647, "450", ""},
        {2'147'483'647, "451", "A 451 MiB dbcache may be too large for a system memory of only 2047 MiB."},
        // From 2 GiB on the limit is three quarters of the memory (1,610,612,700 bytes here).
        {2 * GiB, "1535", ""},
        {2 * GiB, "1536", "A 1536 MiB dbcache may be too large for a system memory of only 2048 MiB."},
        {1 * GiB, std::nullopt, ""},
        {std::nullopt, "1000000", ""},
        {std::nullopt, "17592186044416", ""},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        if (c.dbcache) args.ForceSetOption("-dbcache", *c.dbcache);
        MessageBoxRecorder recorder;
        node::WarnIfDbCacheTooLarge(args, c.memory);
        const std::string context{c.dbcache.value_or("default") + " on " + (c.memory ? std::to_string(*c.memory) : "unknown")};
        if (c.warning.empty()) {
            EXPECT_TRUE(recorder.boxes().empty()) << context;
            continue;
        }
        ASSERT_EQ(recorder.boxes().size(), 1u) << context;
        EXPECT_EQ(recorder.boxes()[0].message.original, c.warning);
        EXPECT_EQ(recorder.boxes()[0].style, CNodeUIInterface::STYLE_WARNING);
    }
}
