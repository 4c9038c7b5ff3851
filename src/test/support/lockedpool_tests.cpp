/*
 * Checks how a fixed region is cut into 16-byte-aligned chunks and merged again, and how a pool
 * adds such regions on demand, asks for them to be locked in RAM and gives them back. The chunk
 * tests run over an ordinary buffer and compare returned addresses with its base. Pool tests plug
 * in a page source that records the requested sizes and reports a chosen lock result and limit,
 * except for one that uses the real page allocator in a child process and one on the process-wide
 * pool. The last tests cover the container allocator: wiping on release and refusal of impossible
 * sizes.
 */
#include <support/allocators/secure.h>
#include <support/lockedpool.h>
#include <test/util/error_text.h>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Several expectations below spell out offsets and sizes for a value of 262,144, so they must
// change together with it.
constexpr size_t ARENA_SIZE{LockedPool::ARENA_SIZE};

/** A heap-backed page allocator whose locking result and limit the test chooses. */
struct TestPageAllocator final : LockedPageAllocator {
    // Lives outside the allocator because the pool takes ownership of that and destroys it; a test
    // can still read the sizes afterwards. Entries stay in call order, which the vector
    // comparisons rely on.
    struct Log {
        std::vector<size_t> allocated;
        std::vector<size_t> freed;
    };
    TestPageAllocator(Log& log, bool lock_succeeds, size_t limit) : m_log{log}, m_lock_succeeds{lock_succeeds}, m_limit{limit} {}

    void* AllocateLockedPages(size_t len, bool* locked) override
    {
        // Recorded whatever the lock result is, so a region whose lock is refused still shows up
        // as requested.
        m_log.allocated.push_back(len);
        *locked = m_lock_succeeds;
        // std::aligned_alloc wants a size that is a multiple of the alignment, so the length is
        // rounded up: 65,536 stays as it is, 5,000 would become 8,192. The log keeps the length as
        // asked.
        return std::aligned_alloc(4096, (len + 4095) / 4096 * 4096);
    }
    void FreeLockedPages(void* addr, size_t len) override
    {
        m_log.freed.push_back(len);
        std::free(addr);
    }
    size_t LockingLimit() override { return m_limit; }

    // A reference, so the log must outlive the pool that owns this allocator. The tests declare
    // the log first, which makes it the last to be destroyed.
    Log& m_log;
    const bool m_lock_succeeds;
    const size_t m_limit;
};

// The defaults describe a system where locking works without a limit, so a pool's first region
// gets the full ARENA_SIZE.
std::unique_ptr<LockedPageAllocator> MakeAllocator(TestPageAllocator::Log& log, bool lock_succeeds = true, size_t limit = SIZE_MAX)
{
    return std::make_unique<TestPageAllocator>(log, lock_succeeds, limit);
}

/** An Arena over a real buffer, so addresses can be checked against its base. */
struct ArenaFixture : ::testing::Test {
    // The 16 spare bytes leave room to move the start up to an aligned address, at most 15 bytes
    // on, and still have `size` bytes behind it.
    explicit ArenaFixture(size_t size = ARENA_SIZE) : buffer(size + 16), base{AlignedBase()}, arena{base, size, 16} {}
    // Gives the first address in the buffer that is a multiple of 16. With a remainder of 8 it
    // skips (16 - 8) % 16 = 8 bytes; with a remainder of 0 the outer modulo turns 16 into 0, so
    // nothing is skipped.
    char* AlignedBase() { return buffer.data() + (16 - reinterpret_cast<uintptr_t>(buffer.data()) % 16) % 16; }

    // Must stay declared before `base` and `arena`: members are initialized in declaration order,
    // and AlignedBase() reads this buffer.
    std::vector<char> buffer;
    char* base;
    Arena arena;
};

using ArenaTest = ArenaFixture;

TEST_F(ArenaTest, AllocatesFromTheTopDown)
{
    // Chunks are cut from the upper end of the free space: 262,144 - 16 = 262,128, and the next
    // one lies 16 bytes lower.
    EXPECT_EQ(arena.Alloc(16), base + 262'128);
    EXPECT_EQ(arena.Alloc(16), base + 262'112);
    EXPECT_EQ(arena.Alloc(0), nullptr);
    // Rounding SIZE_MAX up to a multiple of 16 would wrap around to 0, so a size like this must be
    // refused and not mistaken for a tiny one.
    EXPECT_EQ(arena.Alloc(SIZE_MAX), nullptr);
    // 32 bytes are already taken, so the full size no longer fits.
    EXPECT_EQ(arena.Alloc(ARENA_SIZE), nullptr);
}

TEST_F(ArenaTest, StatsCountRoundedChunks)
{
    // Sizes are rounded up to multiples of 16: 1 becomes 16 and 17 becomes 32. That makes 48 bytes
    // used and 262,144 - 48 = 262,096 free.
    ASSERT_NE(arena.Alloc(1), nullptr);
    ASSERT_NE(arena.Alloc(17), nullptr);
    const Arena::Statistics stats{arena.Stats()};
    EXPECT_EQ(stats.used, 48u);
    EXPECT_EQ(stats.free, 262'096u);
    EXPECT_EQ(stats.total, ARENA_SIZE);
    EXPECT_EQ(stats.chunks_used, 2u);
    EXPECT_EQ(stats.chunks_free, 1u);
}

TEST_F(ArenaTest, FreeingMergesNeighboursInAnyOrder)
{
    // Going down from the top, the order is first, second, third, then the free rest. First and
    // third therefore have different neighbours when they are freed.
    void* first{arena.Alloc(32)};
    void* second{arena.Alloc(48)};
    void* third{arena.Alloc(64)};
    arena.Free(first);
    arena.Free(third);
    EXPECT_EQ(arena.Stats().chunks_free, 2u); // the third joined the free space below it
    // The second chunk lies between the two free ones, so freeing it has to merge upwards and
    // downwards in one step.
    arena.Free(second);
    const Arena::Statistics stats{arena.Stats()};
    EXPECT_EQ(stats.chunks_free, 1u);
    EXPECT_EQ(stats.used, 0u);
    EXPECT_EQ(stats.free, ARENA_SIZE);
    // The whole region is one chunk again.
    EXPECT_EQ(arena.Alloc(ARENA_SIZE), base);
}

TEST_F(ArenaTest, BestFitPrefersTheSmallestChunkThatFits)
{
    char* big{static_cast<char*>(arena.Alloc(1024))};
    // The 16-byte chunks stay in use as separators. Without them, `big` and `small` would merge
    // with each other or with the free rest, and there would be no choice of sizes to test.
    ASSERT_NE(arena.Alloc(16), nullptr);
    char* small{static_cast<char*>(arena.Alloc(208))};
    ASSERT_NE(arena.Alloc(16), nullptr);
    arena.Free(big);
    arena.Free(small);
    // 200 rounds up to 208, exactly the size of the freed chunk. The 1,024-byte chunk and the
    // large rest would fit too, but are bigger.
    EXPECT_EQ(arena.Alloc(200), small);
    // 1,000 rounds up to 1,008, and the chunk is cut from the upper end of the 1,024 bytes, so it
    // starts 1,024 - 1,008 = 16 bytes in. The lower 16 bytes stay free.
    EXPECT_EQ(arena.Alloc(1000), big + 16);
}

TEST_F(ArenaTest, InvalidOrDoubleFreeThrowsAndChangesNothing)
{
    char* p{static_cast<char*>(arena.Alloc(64))};
    ASSERT_NE(arena.Alloc(16), nullptr);
    // Aligned and inside a used chunk, but not its start. A chunk can be freed only through the
    // address Alloc() returned.
    EXPECT_EQ(ErrorText([&] { arena.Free(p + 16); }), "Arena: invalid or double free");
    arena.Free(p);
    EXPECT_EQ(ErrorText([&] { arena.Free(p); }), "Arena: invalid or double free");
    const Arena::Statistics stats{arena.Stats()};
    // The separator is what remains in use. It keeps the freed chunk apart from the rest, hence
    // two free chunks; a second free that took effect would disturb these numbers.
    EXPECT_EQ(stats.used, 16u);
    EXPECT_EQ(stats.chunks_free, 2u);
    // Freeing null is accepted by an arena, whereas LockedPool::Free() throws for it.
    arena.Free(nullptr);
}

// 96 bytes hold exactly three 32-byte chunks, so a test can fill the region to the last byte.
struct SmallArenaTest : ArenaFixture {
    SmallArenaTest() : ArenaFixture{96} {}
};

TEST_F(SmallArenaTest, ExactFitLeavesNoTraceOfTheChunk)
{
    char* top{static_cast<char*>(arena.Alloc(32))};
    char* middle{static_cast<char*>(arena.Alloc(32))};
    char* bottom{static_cast<char*>(arena.Alloc(32))};
    ASSERT_EQ(bottom, base);
    arena.Free(middle);
    // Reuses the middle chunk exactly: a stale entry in any of the three free indexes would
    // hand it out twice or merge a neighbour into memory still in use.
    ASSERT_EQ(arena.Alloc(32), middle);
    EXPECT_EQ(arena.Stats().chunks_free, 0u);
    EXPECT_EQ(arena.Alloc(16), nullptr);
    // Bottom and top are separated by the middle chunk still in use, so they must stay two free
    // chunks of 32 bytes, 64 in total.
    arena.Free(bottom);
    arena.Free(top);
    Arena::Statistics stats{arena.Stats()};
    EXPECT_EQ(stats.total, 96u);
    EXPECT_EQ(stats.free, 64u);
    EXPECT_EQ(stats.chunks_free, 2u);
    // Now both neighbours are free and the three chunks become one of 96 bytes.
    arena.Free(middle);
    stats = arena.Stats();
    EXPECT_EQ(stats.free, 96u);
    EXPECT_EQ(stats.chunks_free, 1u);
}

TEST(LockedPoolTest, RefusesEmptyAndOversizedRequests)
{
    TestPageAllocator::Log log;
    LockedPool pool{MakeAllocator(log)};
    EXPECT_EQ(pool.Alloc(0), nullptr);
    EXPECT_EQ(pool.Alloc(ARENA_SIZE + 1), nullptr);
    // Both requests are turned down before a region is fetched: a size above ARENA_SIZE could not
    // be served even by a new arena.
    EXPECT_TRUE(log.allocated.empty());
    void* whole{pool.Alloc(ARENA_SIZE)};
    ASSERT_NE(whole, nullptr);
    // The full arena cannot serve another byte, so a second one is added.
    void* more{pool.Alloc(1)};
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(log.allocated, (std::vector<size_t>{ARENA_SIZE, ARENA_SIZE}));
    pool.Free(whole);
    pool.Free(more);
    const LockedPool::Statistics stats{pool.Stats()};
    EXPECT_EQ(stats.used, 0u);
    // Emptied arenas stay with the pool, so the total does not shrink when the last chunk is
    // freed. The two free chunks are one per arena, since merging stops at a region's edge.
    EXPECT_EQ(stats.total, 2 * ARENA_SIZE);
    EXPECT_EQ(stats.locked, 2 * ARENA_SIZE);
    EXPECT_EQ(stats.chunks_free, 2u);
}

TEST(LockedPoolTest, FreeOutsideEveryArenaThrows)
{
    TestPageAllocator::Log log;
    LockedPool pool{MakeAllocator(log)};
    int outside{0};
    // The pool has no arena yet at this point, so there is no region that could contain the
    // address.
    EXPECT_EQ(ErrorText([&] { pool.Free(&outside); }), "LockedPool: invalid address not pointing to any arena");
    char* p{static_cast<char*>(pool.Alloc(64))};
    EXPECT_EQ(ErrorText([&] { pool.Free(nullptr); }), "LockedPool: invalid address not pointing to any arena");
    // This address does lie in an arena, so the pool passes it on and the error comes from there:
    // p + 8 is not the start of a chunk.
    EXPECT_EQ(ErrorText([&] { pool.Free(p + 8); }), "Arena: invalid or double free");
    pool.Free(p);
    EXPECT_EQ(pool.Stats().used, 0u);
}

TEST(LockedPoolTest, LockingLimitCapsOnlyTheFirstArena)
{
    TestPageAllocator::Log log;
    // The limit is below ARENA_SIZE, so the first region shrinks to 65,536 bytes, the amount that
    // can be locked. Later regions are full-size whatever the limit says.
    LockedPool pool{MakeAllocator(log, true, 65'536)};
    void* small{pool.Alloc(16)};
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(pool.Stats().total, 65'536u);
    void* large{pool.Alloc(100'000)};
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(log.allocated, (std::vector<size_t>{65'536, ARENA_SIZE}));
    const LockedPool::Statistics stats{pool.Stats()};
    EXPECT_EQ(stats.total, 65'536u + ARENA_SIZE);
    // The test allocator reports success for both regions, even though together they exceed the
    // limit it announces.
    EXPECT_EQ(stats.locked, stats.total);
    // 100,000 is a multiple of 16, so rounding adds nothing to the sum.
    EXPECT_EQ(stats.used, 16u + 100'000u);
}

TEST(LockedPoolTest, CappedFirstArenaIsRoundedToWholePages)
{
    // The page size is read at run time because the expected region sizes follow from it.
    const size_t page{static_cast<size_t>(sysconf(_SC_PAGESIZE))};
    const std::pair<size_t, size_t> cases[]{
        {1'000, page},           // below one page: one page, whose locking will fail
        {3 * page + 1, 3 * page}, // a partial page could never be locked with the rest
        {3 * page, 3 * page},
    };
    for (const auto& [limit, first_arena] : cases) {
        TestPageAllocator::Log log;
        LockedPool pool{MakeAllocator(log, true, limit)};
        // Each request takes 32 bytes after rounding, 96 in all. That fits into a single page, so
        // the log must show one region.
        for (int i{0}; i < 3; ++i) {
            void* p{pool.Alloc(24)};
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        }
        EXPECT_EQ(log.allocated, std::vector<size_t>{first_arena}) << "limit " << limit;
    }
}

TEST(LockedPoolTest, FirstRequestLargerThanTheCappedArenaGetsAFullOne)
{
    TestPageAllocator::Log log;
    LockedPool pool{MakeAllocator(log, true, 65'536)};
    // One call fetches two regions: the capped one comes first and is too small for 100,000 bytes,
    // so a full-size one follows before the request is served.
    void* large{pool.Alloc(100'000)};
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(log.allocated, (std::vector<size_t>{65'536, ARENA_SIZE}));
    // The capped arena stays and serves what fits.
    ASSERT_NE(pool.Alloc(16), nullptr);
    EXPECT_EQ(pool.Stats().total, 65'536u + ARENA_SIZE);
    EXPECT_EQ(log.allocated.size(), 2u);
}

/**
 * Runs in a child process under a memory-lock limit of a few pages, with the right to lock beyond
 * the limit (which root holds) dropped. Exits 0 when the real pool behaved; otherwise reports on
 * standard error.
 */
[[noreturn]] void CheckPoolUnderSmallLockingLimit()
{
    const size_t page{static_cast<size_t>(sysconf(_SC_PAGESIZE))};
    std::string failures;
    // Collects the failed checks and carries on, so that one run of the child reports them
    // together.
    const auto check{[&](bool ok, const char* what) { if (!ok) failures += std::string{what} + "\n"; }};

    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    // The present sets are read first because capset replaces them as a whole; only one bit is
    // meant to change.
    check(syscall(SYS_capget, &header, caps) == 0, "capget");
    // The capability sets are spread over 32-bit words: the division picks the word, the remainder
    // the bit within it. While this bit is effective, the kernel does not apply RLIMIT_MEMLOCK.
    caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    check(syscall(SYS_capset, &header, caps) == 0, "capset");
    // The extra 100 bytes do not make up a page, so the first arena must come out at exactly three
    // pages.
    const rlimit limit{3 * page + 100, 3 * page + 100};
    check(setrlimit(RLIMIT_MEMLOCK, &limit) == 0, "setrlimit");
    // AddressSanitizer turns mlock into a no-op that succeeds; then only the sizes can be checked.
    bool limit_binds{true};
    if (void* probe{mmap(nullptr, 8 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)}; probe != MAP_FAILED) {
        // Eight pages exceed the limit of three, so a successful lock means that the limit is not
        // being enforced here. The probe is unlocked and unmapped again so that it does not use up
        // the allowance the pool needs.
        limit_binds = mlock(probe, 8 * page) != 0;
        munlock(probe, 8 * page);
        munmap(probe, 8 * page);
    }

    int refused_locks{0};
    {
        // Returning true tells the pool to go on with memory that could not be locked; the counter
        // shows how often it was asked.
        LockedPool pool{std::make_unique<PosixLockedPageAllocator>(), [&] { ++refused_locks; return true; }};
        check(pool.Alloc(16) != nullptr, "small first request");
        LockedPool::Statistics stats{pool.Stats()};
        check(stats.total == 3 * page && stats.locked == 3 * page, "first arena: three locked pages");
        // More than the first arena has left: a new, full-size arena, which can no longer be locked.
        check(pool.Alloc(3 * page) != nullptr, "request beyond the first arena");
        stats = pool.Stats();
        check(stats.total == 3 * page + ARENA_SIZE, "second arena: full size");
        if (limit_binds) {
            check(stats.locked == 3 * page, "second arena: unlocked");
            check(refused_locks == 1, "callback once");
        }
    }
    {
        // A first request larger than the capped arena.
        LockedPool pool{std::make_unique<PosixLockedPageAllocator>(), [] { return true; }};
        check(pool.Alloc(3 * page + 16) != nullptr, "large first request");
        check(pool.Stats().total == 3 * page + ARENA_SIZE, "large first request: capped plus full arena");
    }
    std::fputs(failures.c_str(), stderr);
    // Ends the child at once, without running exit handlers or static destructors. The exit code
    // is all the parent test looks at.
    std::_Exit(failures.empty() ? 0 : 1);
}

TEST(LockedPoolTest, SmallLockingLimitNeverLeavesARequestWithoutMemory)
{
    // The lowered limit and the dropped capability apply to the process that sets them, so this
    // has to happen in a child to leave the other tests alone. The empty pattern matches whatever
    // is printed on standard error.
    EXPECT_EXIT(CheckPoolUnderSmallLockingLimit(), ::testing::ExitedWithCode(0), "");
}

TEST(LockedPoolTest, RefusedLockIsUsedUnlockedUnlessTheCallbackDeclines)
{
    TestPageAllocator::Log log;
    {
        // With the lock refused, the callback decides: true keeps the region as ordinary memory,
        // which counts towards `total` but not `locked`.
        LockedPool pool{MakeAllocator(log, false), [] { return true; }};
        ASSERT_NE(pool.Alloc(32), nullptr);
        const LockedPool::Statistics stats{pool.Stats()};
        EXPECT_EQ(stats.locked, 0u);
        EXPECT_LT(stats.locked, stats.total);
    }
    // Read after the block, because the region goes back when the pool is destroyed.
    EXPECT_EQ(log.freed, (std::vector<size_t>{ARENA_SIZE}));

    TestPageAllocator::Log declined_log;
    LockedPool declining{MakeAllocator(declined_log, false), [] { return false; }};
    EXPECT_EQ(declining.Alloc(32), nullptr);
    // A declined region is handed back during Alloc() itself, while the pool still exists, and
    // leaves no trace in the statistics.
    EXPECT_EQ(declined_log.freed, (std::vector<size_t>{ARENA_SIZE}));
    EXPECT_EQ(declining.Stats().total, 0u);
}

TEST(LockedPoolTest, DestructionReturnsEveryRegion)
{
    TestPageAllocator::Log log;
    {
        LockedPool pool{MakeAllocator(log, true, 4'096)};
        // With 4 KiB pages this fills the capped first arena completely, which forces a second one
        // for the next request. Both must then be returned with the lengths they were fetched
        // with.
        ASSERT_NE(pool.Alloc(4'096), nullptr);
        ASSERT_NE(pool.Alloc(16), nullptr);
    }
    EXPECT_EQ(log.freed, (std::vector<size_t>{4'096, ARENA_SIZE}));
}

TEST(LockedPoolTest, GlobalPoolServesAndTakesBack)
{
    LockedPool& pool{GlobalLockedPool()};
    EXPECT_EQ(&pool, &GlobalLockedPool());
    // The pool is shared by the whole process and may already hold chunks, so the test compares
    // with this value and not with zero. 4,000 is a multiple of 16, which makes the difference
    // exact.
    const size_t used_before{pool.Stats().used};
    auto* p{static_cast<unsigned char*>(pool.Alloc(4'000))};
    ASSERT_NE(p, nullptr);
    // Writing to the full length shows that the pool handed out usable memory and not just an
    // address.
    for (size_t i{0}; i < 4'000; ++i) p[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(pool.Stats().used, used_before + 4'000);
    pool.Free(p);
    EXPECT_EQ(pool.Stats().used, used_before);
}

TEST(SecureAllocator, WipesBlockBeforeReturningIt)
{
    secure_allocator<uint64_t> allocator;
    uint64_t* p{allocator.allocate(8)};
    // A pattern without zero bytes, so that a zero found later can only come from the wipe.
    for (int i{0}; i < 8; ++i) p[i] = 0xA5A5A5A5A5A5A5A5;
    allocator.deallocate(p, 8);
    // Arenas stay mapped for the life of the pool, so the released bytes can still be read.
    const volatile uint64_t* released{p};
    for (int i{0}; i < 8; ++i) EXPECT_EQ(released[i], 0u) << i;
}

TEST(SecureAllocator, BacksContainersAndRefusesOversizedRequests)
{
    std::vector<unsigned char, secure_allocator<unsigned char>> secret(ARENA_SIZE, 0x11);
    EXPECT_EQ(secret.back(), 0x11);
    // The vector is full and needs a larger block to grow, but its current one already has the
    // maximum size of ARENA_SIZE bytes. The pool's null result has to arrive as std::bad_alloc,
    // since containers do not check for null.
    EXPECT_THROW(secret.push_back(0x22), std::bad_alloc);
    secure_allocator<uint64_t> allocator;
    EXPECT_THROW(allocator.allocate(0), std::bad_alloc);
    // Multiplied by 8 bytes per element this no longer fits into size_t, so the count must be
    // refused and not a wrapped product used.
    EXPECT_THROW(allocator.allocate(SIZE_MAX / 4), std::bad_alloc);
    // Must do nothing, although LockedPool::Free() throws for a null address.
    allocator.deallocate(nullptr, 0);
}

} // namespace
