/*
 * Checks that TrimHeap hands freed memory back to the kernel and that LimitHeapArenas gives way to
 * arena settings in the environment. The first test has a worker thread fill and free its own
 * arena, then compares resident memory before and after the trim. The second walks a table of
 * environment values, setting and restoring them through ScopedEnv. Both are skipped without glibc
 * or under a sanitizer's allocator.
 */
#include <compat/heap_trim.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

/** The process's resident bytes, from the kernel's page count. */
size_t ResidentBytes()
{
    // The first two fields of statm are total and resident size, both in pages; multiplying by
    // 4096 fits 4 KiB pages.
    std::ifstream statm{"/proc/self/statm"};
    size_t pages{0}, resident{0};
    statm >> pages >> resident;
    return resident * 4096;
}

/** Sets or clears an environment variable for one scope, then restores it. */
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value) : m_name{name}
    {
        // The old value is copied before setenv can invalidate it. A null value unsets the
        // variable, while an empty string sets it to empty.
        if (const char* old{std::getenv(name)}) m_old = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

} // namespace

TEST(HeapTrim, ReturnsWhatAnotherThreadFreedInItsArena)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the C library keeps no per-thread arenas to trim";
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks itself";
#endif
    constexpr size_t BLOCK{200}, TOTAL{size_t{96} << 20};
    // Declared outside the worker so that the surviving block stays allocated until after the
    // trim.
    std::vector<std::unique_ptr<char[]>> kept;
    size_t before_trim{0};
    // A worker's many small values, freed below a survivor that holds its arena's top: the
    // allocator's own trimming at free never reaches them.
    std::thread worker{[&] {
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(TOTAL / BLOCK);
        for (size_t i{0}; i < TOTAL / BLOCK; ++i) {
            blocks.emplace_back(new char[BLOCK]);
            // Writing to the block makes its page resident; untouched memory would not show up in
            // the figures.
            blocks.back()[0] = 1;
        }
        // This has to be allocated after the small blocks and before they are freed, or it would
        // not lie above them.
        kept.push_back(std::make_unique<char[]>(BLOCK));
        blocks.clear();
        blocks.shrink_to_fit();
        before_trim = ResidentBytes();
    }};
    worker.join();
    ASSERT_TRUE(TrimHeap());
    const size_t after_trim{ResidentBytes()};
    // At least half of the 96 MiB must have gone back. Adding to the smaller side avoids an
    // unsigned subtraction that would wrap if memory had grown.
    EXPECT_LT(after_trim + TOTAL / 2, before_trim) << before_trim << " -> " << after_trim;
}

TEST(HeapTrim, ArenaCapLeavesTheOperatorsChoiceAlone)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "only glibc has arenas to cap";
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's and has no arenas to cap";
#endif
    // Any MALLOC_ARENA_MAX in the environment prevents the cap, even an empty one. GLIBC_TUNABLES
    // does so only when it names arena_max, wherever it stands in the list. A count of 0 sets no
    // cap.
    const struct {
        const char* arena_max;
        const char* tunables;
        int count;
        bool capped;
    } cases[]{
        {nullptr, nullptr, DEFAULT_HEAP_ARENAS, true},
        {nullptr, "glibc.malloc.tcache_count=0", 2, true},
        {"8", nullptr, DEFAULT_HEAP_ARENAS, false},
        {"", nullptr, DEFAULT_HEAP_ARENAS, false},
        {nullptr, "glibc.malloc.check=0:glibc.malloc.arena_max=1", DEFAULT_HEAP_ARENAS, false},
        {nullptr, nullptr, 0, false},
    };
    for (const auto& c : cases) {
        // Both variables are set or cleared for each row, so values from the caller's environment
        // cannot influence the result.
        ScopedEnv arena_max{"MALLOC_ARENA_MAX", c.arena_max};
        ScopedEnv tunables{"GLIBC_TUNABLES", c.tunables};
        EXPECT_EQ(LimitHeapArenas(c.count), c.capped) << (c.arena_max ? c.arena_max : "-") << " " << (c.tunables ? c.tunables : "-") << " " << c.count;
    }
}
