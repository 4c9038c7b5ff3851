// File helpers for tests: a fresh temporary directory removed with its contents at the end of
// its scope, raw whole-file writes, the descriptors this process holds on a file, a full disk,
// and the temporaries left in a directory.
// Not shared between threads.
#ifndef ZELTAR_TEST_UTIL_FILE_HELPERS_H
#define ZELTAR_TEST_UTIL_FILE_HELPERS_H

#include <util/fs.h>
#include <util/fs_helpers.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <system_error>
#include <vector>

class TempDir
{
public:
    TempDir()
    {
        std::string pattern{(std::filesystem::temp_directory_path() / "zeltar_test_XXXXXX").native()};
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error{"mkdtemp failed"};
        m_path = std::filesystem::path{pattern};
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

/**
 * While it lives, a write that would make any regular file of this process longer than limit
 * bytes fails with EFBIG, as on a full disk: for files made afresh, which a link to /dev/full
 * cannot stand in for.
 */
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // Without this the kernel's SIGXFSZ would end the test program instead of failing the write.
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lowered{limit, m_old.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error{"setrlimit failed"};
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_old_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_old_handler)(int){SIG_DFL};
};

/** Writes data as the whole file, bypassing the code under test. */
inline bool WriteRaw(const fs::path& p, std::string_view data)
{
    FILE* f{fsbridge::fopen(p, "wb")};
    if (f == nullptr) return false;
    const bool ok{std::fwrite(data.data(), 1, data.size(), f) == data.size()};
    return std::fclose(f) == 0 && ok;
}

/** The whole file, or empty when it cannot be read. */
inline std::string ReadRaw(const fs::path& p)
{
    std::string contents;
    FILE* f{fsbridge::fopen(p, "rb")};
    if (f == nullptr) return contents;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), f)) > 0) contents.append(buffer, got);
    std::fclose(f);
    return contents;
}

/** Descriptors of this process open on the file, found by scanning /proc/self/fd. */
inline std::vector<int> DescriptorsOpenOn(const fs::path& file)
{
    std::vector<int> fds;
    for (const auto& entry : fs::directory_iterator{"/proc/self/fd"}) {
        std::error_code ec;
        const auto target{fs::read_symlink(entry.path(), ec)};
        if (!ec && target == file) fds.push_back(std::stoi(entry.path().filename().native()));
    }
    return fds;
}

/** The names in dir of temporaries that CreateTemporaryFile made and nobody placed or removed. */
inline std::vector<std::string> TemporariesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name{it->path().filename().native()};
        if (name.starts_with(TEMPORARY_FILE_PREFIX)) names.push_back(name);
    }
    return names;
}

#endif // ZELTAR_TEST_UTIL_FILE_HELPERS_H
