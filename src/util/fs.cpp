#include <util/fs.h>

#include <util/syserror.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <iomanip>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {
/** The length of the strict UTF-8 sequence at p (no overlong forms, no surrogates, nothing above U+10FFFF); 0 when none starts there. */
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end)
{
    const unsigned char c{*p};
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo{0x80}, hi{0xBF};
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return len;
}

bool IsValidUtf8(std::string_view text)
{
    const auto* p{reinterpret_cast<const unsigned char*>(text.data())};
    const auto* const end{p + text.size()};
    while (p < end) {
        const size_t len{Utf8SequenceLength(p, end)};
        if (len == 0) return false;
        p += len;
    }
    return true;
}

void CheckUtf8(std::string_view text)
{
    if (!IsValidUtf8(text)) {
        throw fs::filesystem_error("Cannot convert character sequence", std::make_error_code(std::errc::illegal_byte_sequence));
    }
}
} // namespace

namespace fs {
std::string PathToUtf8String(const path& p)
{
    CheckUtf8(p.native());
    return p.native();
}

bool IsUtf8Path(const path& p) { return IsValidUtf8(p.native()); }

std::string PathToEscapedText(const path& p)
{
    static constexpr char HEX[]{"0123456789abcdef"};
    const auto* pos{reinterpret_cast<const unsigned char*>(p.native().data())};
    const auto* const end{pos + p.native().size()};
    std::string out;
    while (pos < end) {
        const size_t len{Utf8SequenceLength(pos, end)};
        // Control bytes and the backslash are escaped too, so the text is one line and unambiguous.
        if (len == 0 || *pos < 0x20 || *pos == 0x7F || *pos == '\\') {
            const char escaped[4]{'\\', 'x', HEX[*pos >> 4], HEX[*pos & 0xF]};
            out.append(escaped, sizeof(escaped));
            ++pos;
            continue;
        }
        out.append(reinterpret_cast<const char*>(pos), len);
        pos += len;
    }
    return out;
}

std::string QuotedPath(const path& p)
{
    std::ostringstream out;
    out << std::quoted(PathToUtf8String(p), '"', '&');
    return out.str();
}

path PathFromUtf8String(std::string_view utf8)
{
    CheckUtf8(utf8);
    return std::filesystem::path{utf8};
}
} // namespace fs

namespace fsbridge {
FILE* fopen(const fs::path& p, const char* mode)
{
    CheckUtf8(p.native());
    std::string cloexec_mode{mode};
    cloexec_mode += 'e';
    return ::fopen(p.c_str(), cloexec_mode.c_str());
}

ExclusiveFileLock::ExclusiveFileLock(const fs::path& file)
{
    // Never created here: the caller made the file, and a lock on a new inode would exclude no one.
    m_fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_fd == -1) {
        m_reason = FormatSystemError(errno);
        return;
    }
    // Something swapped in since the caller made the file would lock nothing.
    struct stat st{};
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_reason = "it is not a regular file";
        ::close(m_fd);
        m_fd = -1;
    }
}

ExclusiveFileLock::~ExclusiveFileLock()
{
    if (m_fd != -1) ::close(m_fd);
}

bool ExclusiveFileLock::TryAcquire()
{
    if (m_fd == -1) return false;
    // flock, not fcntl: an fcntl lock belongs to the process and vanishes when any descriptor
    // of the file is closed, even one opened elsewhere in the process.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        m_reason = FormatSystemError(errno);
        return false;
    }
    return true;
}
} // namespace fsbridge
