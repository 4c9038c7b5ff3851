// Test helpers for stores that rewrite one checksummed file: a scope in which every file write
// fails (file-size limit 0, SIGXFSZ ignored), a scope with another umask, the names in a
// directory, file bytes with their double SHA-256 trailer and the log lines of a failed load. Test-only; one thread.
#ifndef ZELTAR_TEST_UTIL_STORE_FILE_FAULTS_H
#define ZELTAR_TEST_UTIL_STORE_FILE_FAULTS_H

#include <hash.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

/** Writes that would grow a regular file beyond allowed_bytes fail with EFBIG while this lives
 *  (root is not exempt); a non-zero allowance makes a write fail part-way. */
class FileWritesFail
{
public:
    explicit FileWritesFail(rlim_t allowed_bytes = 0)
    {
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_old_limit), 0);
        rlimit limited{m_old_limit};
        limited.rlim_cur = allowed_bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileWritesFail()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old_limit);
        std::signal(SIGXFSZ, m_old_handler);
    }
    FileWritesFail(const FileWritesFail&) = delete;
    FileWritesFail& operator=(const FileWritesFail&) = delete;

private:
    rlimit m_old_limit{};
    void (*m_old_handler)(int){nullptr};
};

class UmaskScope
{
public:
    explicit UmaskScope(mode_t mask) : m_old{::umask(mask)} {}
    ~UmaskScope() { ::umask(m_old); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t m_old;
};

inline std::set<std::string> NamesIn(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator{dir}) names.insert(entry.path().filename().native());
    return names;
}

/** body followed by its double SHA-256, as the stores write it. */
inline std::string WithChecksum(std::string_view body)
{
    HashWriter hasher;
    hasher.write(std::as_bytes(std::span{body.data(), body.size()}));
    const uint256 hash{hasher.GetHash()};
    return std::string{body} + std::string(reinterpret_cast<const char*>(hash.begin()), 32);
}

/** The two lines of a failed load: first (its "%s" standing for path; a trailing '*' matches any
 *  rest of the line), then the store's "starting empty" line. */
inline void ExpectFailedLoadLines(const std::vector<std::string>& lines, std::string first, const std::string& path, const std::string& starting_line)
{
    ASSERT_EQ(lines.size(), 2u);
    if (const size_t at{first.find("%s")}; at != std::string::npos) first.replace(at, 2, path);
    if (first.ends_with('*')) {
        EXPECT_EQ(lines[0].rfind(first.substr(0, first.size() - 1), 0), 0u) << lines[0];
    } else {
        EXPECT_EQ(lines[0], first + "\n");
    }
    EXPECT_EQ(lines[1], starting_line + "\n");
}

inline mode_t PermissionBits(const fs::path& p)
{
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

#endif // ZELTAR_TEST_UTIL_STORE_FILE_FAULTS_H
