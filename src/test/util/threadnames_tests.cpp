/*
 * Checks that a thread's internal name is cut at 127 bytes and belongs to that thread alone,
 * setting each name on a thread made for the test.
 */
#include <util/threadnames.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

TEST(ThreadNames, LongNameKeepsFirst127BytesAndUnnamedThreadIsEmpty)
{
    std::string long_name(200, 'x');
    // Cycling letters show which part was kept: the first 127 bytes begin with 'a', the last 127
    // (from index 73) with 'v'.
    for (size_t i = 0; i < long_name.size(); ++i) long_name[i] = static_cast<char>('a' + i % 26);

    std::string named, unnamed{"not read"};
    std::thread{[&] {
        util::SetInternalThreadName(long_name);
        named = util::GetInternalThreadName();
    }}.join();
    std::thread{[&] { unnamed = util::GetInternalThreadName(); }}.join();

    EXPECT_EQ(named, long_name.substr(0, 127));
    EXPECT_EQ(unnamed, "");
}

TEST(ThreadNames, NamesAreOwnedByTheirThread)
{
    std::string seen_by_other;
    std::thread{[&] {
        util::SetCurrentThreadName("scheduler");
        std::thread{[&] { seen_by_other = util::GetInternalThreadName(); }}.join();
        util::SetCurrentThreadName("net");
        EXPECT_EQ(util::GetInternalThreadName(), "net");
    }}.join();
    EXPECT_EQ(seen_by_other, "");
}
