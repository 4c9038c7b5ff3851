// The system's path type and the only UTF-8 conversions between paths and texts, plus the
// close-on-exec fopen and the exclusive file lock behind the data-directory lock.
// Free functions are thread-safe; an ExclusiveFileLock is owned by one holder.
#ifndef ZELTAR_UTIL_FS_H
#define ZELTAR_UTIL_FS_H

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace fs {
using namespace std::filesystem;

/**
 * A std::filesystem::path whose conversions to and from std::string are only the checked
 * UTF-8 ones below, so no caller can smuggle bytes that are not UTF-8 into or out of a path.
 */
class path : public std::filesystem::path
{
public:
    path() = default;
    path(const std::filesystem::path& p) : std::filesystem::path{p} {}
    path(std::filesystem::path&& p) : std::filesystem::path{std::move(p)} {}
    // Literals written in the code are plain ASCII.
    path(const char* literal) : std::filesystem::path{literal} {}
    path(const std::string&) = delete;
    std::string string() const = delete;
    std::string u8string() const = delete;

    // One overload taking the base type on the right, so joins with literals, fs::path and
    // std::filesystem::path all pick it without ambiguity and stay fs::path.
    friend path operator/(path lhs, const std::filesystem::path& rhs)
    {
        lhs /= rhs;
        return lhs;
    }
};

/** UTF-8 text of the path; raises filesystem_error "Cannot convert character sequence" (EILSEQ). */
std::string PathToUtf8String(const path& p);
/** The path of a UTF-8 text; raises the same error for text that is not UTF-8. */
path PathFromUtf8String(std::string_view utf8);
/** Whether the path's bytes are strict UTF-8, so that PathToUtf8String accepts it. */
bool IsUtf8Path(const path& p);
/** The path's text for logs and messages, never failing: each byte that is not part of UTF-8 as "\xNN". */
std::string PathToEscapedText(const path& p);
/** The form of a path in messages: double quotes, with '"' and '&' escaped by '&'. */
std::string QuotedPath(const path& p);
} // namespace fs

namespace fsbridge {
using FopenFn = std::function<FILE*(const fs::path&, const char*)>;

/**
 * fopen with "e" added to the mode, so no child process inherits the descriptor. Null when
 * the open fails (errno set); raises the UTF-8 conversion error for a path that is not UTF-8.
 */
FILE* fopen(const fs::path& p, const char* mode);

/** An exclusive, non-waiting flock on one existing file; dropped when the object is destroyed. */
class ExclusiveFileLock
{
public:
    explicit ExclusiveFileLock(const fs::path& file);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    /** Takes the lock without waiting; false (and a reason) when it is held elsewhere or the open failed. */
    bool TryAcquire();
    std::string FailureReason() const { return m_reason; }

private:
    std::string m_reason;
    int m_fd{-1};
};
} // namespace fsbridge

#endif // ZELTAR_UTIL_FS_H
