/*
 * Walks a path from the root on O_PATH descriptors, with the names still to come on a stack.
 * Next() looks the top name up in the folder held; the caller then goes on with FollowLink(),
 * which stacks the link's target, or Enter(), which makes the name's descriptor the folder held.
 */
#include <util/way_walk.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>

WayWalk::WayWalk(const fs::path& path)
{
    std::error_code code;
    m_absolute = std::filesystem::absolute(path, code);
    if (code) {
        m_failed = true;
        return;
    }
    Push(m_absolute);
    m_folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

WayWalk::~WayWalk()
{
    ResetFolder(-1);
    if (m_step != -1) ::close(m_step);
}

void WayWalk::Push(const fs::path& way)
{
    std::vector<fs::path> parts;
    for (const std::filesystem::path& part : way.relative_path()) parts.emplace_back(part);
    // Reversed, so that the next name is at the back: pushing "a/b" onto [c] leaves [c, b, a].
    m_rest.insert(m_rest.end(), parts.rbegin(), parts.rend());
}

void WayWalk::ResetFolder(int fd)
{
    // The caller's argument is opened before this close, so ".." can still be looked up in the old
    // folder.
    if (m_folder != -1) ::close(m_folder);
    m_folder = fd;
}

bool WayWalk::Next()
{
    if (m_step != -1) ::close(std::exchange(m_step, -1));
    while (!m_failed && !m_rest.empty()) {
        if (m_folder == -1) {
            m_failed = true;
            return false;
        }
        const fs::path part{std::move(m_rest.back())};
        m_rest.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // What has been walked holds no link: its parent is the folder above.
            ResetFolder(::openat(m_folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            m_at = m_at.parent_path();
            continue;
        }
        if (::fstat(m_folder, &m_folder_st) != 0) {
            m_failed = true;
            return false;
        }
        m_next = m_at / part;
        m_step = ::openat(m_folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        // A failed look-up does not end the walk: Next() still returns true, with Found() false.
        m_error = m_step == -1 ? errno : 0;
        if (m_step != -1 && ::fstat(m_step, &m_st) != 0) {
            m_error = errno;
            ::close(std::exchange(m_step, -1));
        }
        return true;
    }
    return false;
}

bool WayWalk::FollowLink()
{
    std::string target(PATH_MAX, '\0');
    const ssize_t length{::readlinkat(m_step, "", target.data(), target.size())};
    // A length that fills the buffer may belong to a cut-off target, so it counts as unreadable.
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
        m_failed = true;
        return false;
    }
    target.resize(static_cast<size_t>(length));
    ++m_links;
    const fs::path followed{std::filesystem::path{target}};
    if (followed.is_absolute()) {
        ResetFolder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        m_at = "/";
    }
    // A relative target is walked from the folder that holds the link, which is still m_folder.
    Push(followed);
    return true;
}

void WayWalk::Enter()
{
    // The descriptor that was judged becomes the folder; opening the name again could reach
    // something else.
    ResetFolder(std::exchange(m_step, -1));
    m_at = m_next;
}

int WayWalk::TakeFolder()
{
    // Next() fails after this if names are left to walk.
    return std::exchange(m_folder, -1);
}
